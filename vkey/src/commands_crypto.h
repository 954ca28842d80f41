// What the cryptographic command files share (commands_cipher.cpp,
// commands_rsa.cpp, commands_sm2.cpp); the arithmetic lives in
// vkey/src/crypto/.
//
// Status words: 6700 a length that does not fit the command, 6A86 P1 P2 not
// of the command, 6982 no user logged in where a private key is used, 6A82 no
// such file, 6985 a file of another type, a key that is not loaded or a key
// file without a usable key, 6A80 data that is not acceptable (a point off the
// curve, an RSA input not below the modulus, a wrong C3, an invalid signature).
// Every check comes before any change, so a refused command changes nothing.
#pragma once

#include <cstdint>
#include <span>

#include "apdu.h"
#include "card.h"

namespace vkey {

// P1 P2 of a command that names a key file.
inline uint16_t FileId(const Apdu& a) {
    return static_cast<uint16_t>(a.p1 << 8 | a.p2);
}

inline bool UserLoggedIn(const Card& card) {
    return (card.login_state() & login::kUser) != 0;
}

inline Response Data(std::span<const uint8_t> bytes) {
    return Response::Ok({bytes.begin(), bytes.end()});
}

// The EF `fid` of the current directory if it has `type`; otherwise the status word.
struct FileLookup {
    Ef* ef = nullptr;
    uint16_t sw = sw::kOk;
};

inline FileLookup FindKeyFile(Card& card, uint16_t fid, uint8_t type) {
    Ef* ef = card.CurrentDf().FindEf(fid);
    if (ef == nullptr) return {nullptr, sw::kNotFound};
    if (ef->type != type) return {nullptr, sw::kConditions};
    return {ef, sw::kOk};
}

}  // namespace vkey
