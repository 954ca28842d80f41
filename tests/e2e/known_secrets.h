// The PINs, key values and a decrypted plaintext the end-to-end tests use,
// in one list: the tests take their values from here, and after a whole run
// with SKF_VT_E2E_LOG_DIR set, scripts/secrets.sh looks for every one of
// them in all that was logged and all that skftool printed (the list comes
// from e2e_known_secrets, which prints it). A value a test adds here must
// be one that no call is meant to log or print: not a plaintext that is also
// encrypted, nor a value that is also used as an initial vector.
#pragma once

#include <cstddef>
#include <cstdint>

namespace e2e {

// PINs.
inline constexpr char kAdminPin[] = "Adm1n#Pin";
inline constexpr char kUserPin[] = "Us3r#Pin";
inline constexpr char kWrongPin[] = "wrong-pin";
inline constexpr char kWrongAdminPin[] = "Wr0ng#Adm";
inline constexpr char kNewUserPin[] = "N3w#User";
inline constexpr char kFreshAdminPin[] = "Fr3sh#Adm";
inline constexpr char kFreshUserPin[] = "Fr3sh#Usr";
inline constexpr char kToolAdminPin[] = "T00l#Admin";
inline constexpr char kToolUserPin[] = "T00l#User";
inline constexpr char kToolNewUserPin[] = "T00l#Fresh";
inline constexpr char kLogNewUserPin[] = "L0g#NewUsr";
inline constexpr char kLogNewAdminPin[] = "L0g#NewAdm";
inline constexpr char kLogCheckAdminPin[] = "Qz7!adminPIN";
inline constexpr char kLogCheckUserPin[] = "Kx9$userPIN";

// Key values. The device-authentication key is the built-in default
// ("1234567812345678"); it is not in the list below, being also the default
// SM2 user ID, which calls log and skftool's help prints.
inline constexpr uint8_t kDefaultDevAuthKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                                   '1', '2', '3', '4', '5', '6', '7', '8'};
// The cipher tests' key (24 bytes: 3DES takes all, the others the first 16).
inline constexpr uint8_t kCipherKey[24] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                           0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C,
                                           0x76, 0x2E, 0x71, 0x60, 0xF3, 0x8B, 0x4D, 0xA9};
// The MAC tests' two keys and their initial vector (not a secret: it is
// logged, and the search's control looks for it).
inline constexpr uint8_t kMacKeyA[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                         0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
inline constexpr uint8_t kMacKeyB[16] = {0x60, 0x3D, 0xEB, 0x10, 0x15, 0xCA, 0x71, 0xBE,
                                         0x2B, 0x73, 0xAE, 0xF0, 0x85, 0x7D, 0x77, 0x81};
inline constexpr uint8_t kMacIv[16] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                                       0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
// skftool's key in its tests, as given on the command line or descriptor 3,
// and the initial vector those tests give with it.
inline constexpr char kToolKeyHex[] = "8899aabbccddeeff0011223344556677";
inline constexpr char kToolIvHex[] = "000102030405060708090a0b0c0d0e0f";

// An SM2 pair whose private key the blob decryption test hands over in an
// ECCPRIVATEKEYBLOB: d, and X || Y.
inline constexpr uint8_t kSm2PrivateKey[32] = {
    0x28, 0xF3, 0x4E, 0x00, 0xAB, 0x2B, 0xE3, 0x8D, 0xD3, 0x0D, 0x0A, 0x8C, 0xF8, 0xB7, 0x9F, 0x07,
    0x4F, 0x46, 0x04, 0xFD, 0xAF, 0x81, 0x82, 0x55, 0xF0, 0x0C, 0x45, 0xD1, 0x78, 0x80, 0xBC, 0x07};
inline constexpr uint8_t kSm2PublicKey[64] = {
    0x5F, 0x80, 0xD9, 0x7B, 0x0F, 0x83, 0xB3, 0x53, 0x0D, 0xFC, 0x99, 0x17, 0x20, 0xCF, 0x1A, 0xDA,
    0xA2, 0x03, 0x49, 0x2E, 0x25, 0x0B, 0x90, 0x84, 0x88, 0xF0, 0x27, 0xBD, 0x3A, 0xF9, 0x10, 0xB2,
    0x67, 0xE1, 0xAE, 0x74, 0x0F, 0xFB, 0x6E, 0x13, 0x7E, 0xC5, 0xA0, 0xB4, 0x39, 0x3C, 0x06, 0x47,
    0xE6, 0x44, 0x88, 0x51, 0xEF, 0x78, 0x4C, 0x29, 0x2B, 0xE0, 0xE2, 0x0B, 0x8E, 0x4F, 0x6E, 0x68};

// A plaintext that only a decryption produces (the SM2 blob decryption
// test's): it is never handed to the library.
inline constexpr char kDecryptedPlaintext[] = "Only#a-decryption-sees-this-text";
static_assert(sizeof(kDecryptedPlaintext) == 33, "32 bytes and the terminator");

struct KnownSecret {
    const char* label;
    const void* value;
    size_t size;
    bool hexText;  // the value is hex text: searched for as the bytes it spells
};

template <size_t N>
constexpr KnownSecret TextSecret(const char* label, const char (&s)[N]) {
    return {label, s, N - 1, false};
}
template <size_t N>
constexpr KnownSecret BytesSecret(const char* label, const uint8_t (&b)[N]) {
    return {label, b, N, false};
}

inline constexpr KnownSecret kKnownSecrets[] = {
    TextSecret("the administrator PIN", kAdminPin),
    TextSecret("the user PIN", kUserPin),
    TextSecret("a wrong PIN", kWrongPin),
    TextSecret("a wrong administrator PIN", kWrongAdminPin),
    TextSecret("a new user PIN", kNewUserPin),
    TextSecret("a fresh administrator PIN", kFreshAdminPin),
    TextSecret("a fresh user PIN", kFreshUserPin),
    TextSecret("skftool's administrator PIN", kToolAdminPin),
    TextSecret("skftool's user PIN", kToolUserPin),
    TextSecret("skftool's new user PIN", kToolNewUserPin),
    TextSecret("a user PIN changed with logging on", kLogNewUserPin),
    TextSecret("an administrator PIN changed with logging on", kLogNewAdminPin),
    TextSecret("the log check's administrator PIN", kLogCheckAdminPin),
    TextSecret("the log check's user PIN", kLogCheckUserPin),
    BytesSecret("the cipher key", kCipherKey),
    BytesSecret("the MAC key A", kMacKeyA),
    BytesSecret("the MAC key B", kMacKeyB),
    KnownSecret{"skftool's key", kToolKeyHex, sizeof(kToolKeyHex) - 1, true},
    BytesSecret("an SM2 private key", kSm2PrivateKey),
    TextSecret("a decrypted plaintext", kDecryptedPlaintext),
};

// Values a run's logs must hold: the search must find each, or it could not
// find a secret either.
inline constexpr KnownSecret kMustBeLogged[] = {
    BytesSecret("the MAC initial vector", kMacIv),
};

}  // namespace e2e
