/*
 * Maps the library's numeric result codes to a symbolic name and a plain meaning, from one
 * constant table. FindResult scans that table, DescribeResult turns what it finds into message
 * text, and AllResults hands out the whole table for listing. The pointers returned lead into
 * static storage, so they stay valid for the whole run and callers must not free them. Nothing
 * here changes at run time, so the calls need no order.
 */
#include "results.h"

#include <cstdio>

#include "skf.h"

namespace skftool {

namespace {

// `#code` takes the argument as spelled, before macro expansion, so the name stays `SAR_OK` even
// if that is a macro for a number. Code and printed name cannot drift apart.
#define R(code, meaning) \
    { code, #code, meaning }

// A new code needs just one row: lookup, description and count follow from the table. Keep codes
// distinct, since a lookup stops at the first match.
constexpr ResultInfo kResults[] = {
    R(SAR_OK, "success"),
    R(SAR_FAIL, "the operation failed"),
    R(SAR_UNKNOWNERR, "the library could not take its lock, or an unexpected failure"),
    R(SAR_NOTSUPPORTYETERR, "the algorithm or type is not supported"),
    R(SAR_FILEERR, "a file on the key could not be selected, created or deleted"),
    R(SAR_INVALIDHANDLEERR, "the handle is not open (the key may have been pulled out)"),
    R(SAR_INVALIDPARAMERR, "an argument is missing or invalid"),
    R(SAR_READFILEERR, "a file on the key could not be read"),
    R(SAR_WRITEFILEERR, "a file on the key could not be written"),
    R(SAR_NAMELENERR, "a name has a bad length"),
    R(SAR_KEYUSAGEERR, "the key usage is wrong"),
    R(SAR_MODULUSLENERR, "the modulus length is wrong"),
    R(SAR_NOTINITIALIZEERR, "not initialised"),
    R(SAR_OBJERR, "object error"),
    R(SAR_MEMORYERR, "no buffer for the result"),
    R(SAR_TIMEOUTERR, "timed out"),
    R(SAR_INDATALENERR, "a length is out of range (or the buffer is too short)"),
    R(SAR_INDATAERR, "the input data is invalid"),
    R(SAR_GENRANDERR, "the key gave no random bytes"),
    R(SAR_HASHOBJERR, "hash object error"),
    R(SAR_HASHERR, "hash error"),
    R(SAR_GENRSAKEYERR, "RSA key generation failed"),
    R(SAR_RSAMODULUSLENERR, "the RSA modulus length is wrong"),
    R(SAR_CSPIMPRTPUBKEYERR, "the public key could not be imported"),
    R(SAR_RSAENCERR, "RSA encryption failed"),
    R(SAR_RSADECERR, "RSA decryption failed"),
    R(SAR_HASHNOTEQUALERR, "the hashes differ"),
    R(SAR_KEYNOTFOUNTERR, "the key was not found"),
    R(SAR_CERTNOTFOUNTERR, "the certificate was not found"),
    R(SAR_NOTEXPORTERR, "the object cannot be exported"),
    R(SAR_DECRYPTPADERR, "the decrypted padding is wrong"),
    R(SAR_MACLENERR, "the MAC length is wrong"),
    R(SAR_BUFFER_TOO_SMALL, "the buffer is too small"),
    R(SAR_KEYINFOTYPEERR, "the container holds no key of that type"),
    R(SAR_NOT_EVENTERR, "no event"),
    R(SAR_DEVICE_REMOVED, "the key does not answer"),
    R(SAR_PIN_INCORRECT, "the PIN is wrong"),
    R(SAR_PIN_LOCKED, "the PIN is locked"),
    R(SAR_PIN_INVALID, "the PIN is invalid"),
    R(SAR_PIN_LEN_RANGE, "the PIN length is out of range"),
    R(SAR_USER_ALREADY_LOGGED_IN, "the user is already logged in"),
    R(SAR_USER_PIN_NOT_INITIALIZED, "the user PIN is not initialised"),
    R(SAR_USER_TYPE_INVALID, "the PIN type is invalid"),
    R(SAR_APPLICATION_NAME_INVALID, "the application name is invalid"),
    R(SAR_APPLICATION_EXISTS, "the application exists already"),
    R(SAR_USER_NOT_LOGGED_IN, "the user is not logged in"),
    R(SAR_APPLICATION_NOT_EXISTS, "the application does not exist"),
    R(SAR_FILE_ALREADY_EXIST, "the file exists already"),
    R(SAR_NO_ROOM, "no room left on the key"),
    R(SAR_FILE_NOT_EXIST, "the file does not exist"),
    R(SAR_REACH_MAX_CONTAINER_COUNT, "no more containers fit"),
};

#undef R

}  // namespace

const ResultInfo* FindResult(uint32_t code) {
    for (const auto& r : kResults) {
        if (r.code == code) return &r;
    }
    return nullptr;
}

// Works for codes without a row too: if 0x12 has none, the text is `unknown result (0x00000012)`,
// so the number still reaches the user.
std::string DescribeResult(uint32_t code) {
    // `0x`, eight digits and the final zero take 11 bytes, the most a 32-bit code needs.
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08X", code);
    const ResultInfo* r = FindResult(code);
    if (r == nullptr) return std::string("unknown result (") + hex + ")";
    return std::string(r->name) + " (" + hex + "): " + r->meaning;
}

}  // namespace skftool

namespace skftool {

// `count` must not be null; it receives entries, not bytes.
const ResultInfo* AllResults(size_t* count) {
    *count = sizeof(kResults) / sizeof(kResults[0]);
    return kResults;
}

}  // namespace skftool
