// Command and response of the virtual key, as its handlers see them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vkey {

// The status words the key answers.
namespace sw {
inline constexpr uint16_t kOk = 0x9000;
inline constexpr uint16_t kTriesLeft = 0x63C0;      // | tries left (0 to 15)
inline constexpr uint16_t kMemoryFailure = 0x6581;  // the change could not be stored; nothing changed
inline constexpr uint16_t kLength = 0x6700;
inline constexpr uint16_t kSecurity = 0x6982;
inline constexpr uint16_t kBlocked = 0x6983;
inline constexpr uint16_t kConditions = 0x6985;
inline constexpr uint16_t kData = 0x6A80;
inline constexpr uint16_t kNotFound = 0x6A82;
inline constexpr uint16_t kNoRoom = 0x6A84;
inline constexpr uint16_t kP1P2 = 0x6A86;
inline constexpr uint16_t kNoSuchData = 0x6A88;
inline constexpr uint16_t kInstruction = 0x6D00;
inline constexpr uint16_t kClass = 0x6E00;
inline constexpr uint16_t kDfNotFinished = 0x9303;
}  // namespace sw

// Limits of the wire: a command is below 16384 bytes, a response carries at
// most 3068 data bytes (the stream L(2) || data || SW(2) is at most 3072).
inline constexpr size_t kMaxCommandLength = 16383;
inline constexpr size_t kMaxResponseData = 3068;

// One whole command. `raw` is the command as assembled (its length is what the
// instruction's length rule gave); `data` is the part of it after the length
// field(s), as the rule places it. p3 is the fifth byte (Lc or Le), 0 when the
// command is shorter.
struct Apdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    uint8_t p3 = 0;
    std::span<const uint8_t> data;
    std::span<const uint8_t> raw;
};

struct Response {
    std::vector<uint8_t> data;  // at most kMaxResponseData bytes
    uint16_t sw = sw::kOk;

    static Response Status(uint16_t status) {
        Response r;
        r.sw = status;
        return r;
    }
    static Response Ok(std::vector<uint8_t> bytes) {
        Response r;
        r.data = std::move(bytes);
        return r;
    }
};

}  // namespace vkey
