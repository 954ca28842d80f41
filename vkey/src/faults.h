// The fault options that change how the card answers (the wire-level ones,
// --stop-after and --report-delay-ms, and the attributes live in options.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vkey {

struct CardFaults {
    bool refuse_named_ef = false;           // --refuse-named-ef: named EF create answers 6A80
    bool refuse_get_data = false;           // --refuse-get-data: GET DATA answers 6A88
    std::map<uint8_t, uint16_t> status;     // --status INS=SW: that instruction answers SW
    std::set<std::string> refuse_key_load;  // --refuse-key-load sm1|ssf33|sm4|3des: 6985
    bool refuse_iv = false;                 // --refuse-iv: WriteIV_RAM answers 6985
    size_t kdf_length = 16;                 // --kdf-length N: the key derivation (88 CB) answers N bytes
};

}  // namespace vkey
