// agree: an SM2 key agreement between two keys, as a demonstration. Both
// sides' session keys are shown only by their key check values.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "store_common.h"

namespace skftool {

namespace {

// Runs both sides of an SM2 key agreement in one process and reports whether they reach the same
// session key. RunAgree parses the options, logs in to the sponsor and then the responder, and
// fetches each side's signature public key. Three SKF calls follow in a fixed order: the sponsor's
// temporary key, the responder's temporary key and session key, then the sponsor's session key.
// CheckValue reduces each session key to a few bytes, which are compared and printed. The helpers
// return false on failure and leave the process exit code in *exit_code.
constexpr const char* kDefaultId = "1234567812345678";
constexpr size_t kMaxId = 32;
constexpr size_t kCheckValueLength = 3;

struct SessionAlgorithm {
    const char* name;
    ULONG id;
};
// The names are matched exactly, case included. The modes listed are ECB, which is why CheckValue
// can start a cipher without an IV.
const SessionAlgorithm kSessionAlgorithms[] = {
    {"sm4-ecb", SGD_SMS4_ECB}, {"sm1-ecb", SGD_SM1_ECB}, {"ssf33-ecb", SGD_SSF33_ECB}};

// A session key closed on destruction.
struct Closer {
    HANDLE h = nullptr;
    ~Closer() {
        if (h != nullptr) SKF_CloseHandle(h);
    }
};

// The signature public key of one side's container, which must hold an SM2
// pair.
bool SidePublicKey(const OpenContainer& con, const std::string& name, ECCPUBLICKEYBLOB* pub, int* exit_code) {
    ULONG type = 0;
    if (ULONG rc = SKF_GetContainerType(con.get(), &type); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_GetContainerType", rc);
        return false;
    }
    ULONG len = sizeof(*pub);
    // Tested before the export because an RSA container would export a different, larger structure
    // than the ECCPUBLICKEYBLOB the caller provides.
    if (type != 2) {
        Error("container " + name + " holds no SM2 key pair");
        *exit_code = kExitCallFailed;
        return false;
    }
    // TRUE selects the signature pair rather than the encryption pair; the agreement calls below
    // use the same pair on the private side.
    if (ULONG rc = SKF_ExportPublicKey(con.get(), TRUE, reinterpret_cast<BYTE*>(pub), &len); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_ExportPublicKey", rc);
        return false;
    }
    return true;
}

// The key check value: the first bytes of the encryption of a zero block.
bool CheckValue(HANDLE key, uint8_t out[kCheckValueLength], int* exit_code) {
    // All zero means no IV and no padding, so the 16-byte block encrypts to exactly 16 bytes and
    // fits cipher.
    BLOCKCIPHERPARAM param{};
    if (ULONG rc = SKF_EncryptInit(key, param); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_EncryptInit", rc);
        return false;
    }
    uint8_t zeros[16] = {}, cipher[16] = {};
    ULONG n = sizeof(cipher);
    if (ULONG rc = SKF_Encrypt(key, zeros, sizeof(zeros), cipher, &n); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_Encrypt", rc);
        return false;
    }
    std::memcpy(out, cipher, kCheckValueLength);
    return true;
}

std::string Hex(const uint8_t* b, size_t n) {
    std::string s;
    // Two digits and the terminating NUL; the byte 0x0a becomes "0a", so three bytes always print
    // as six digits.
    char digits[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(digits, sizeof(digits), "%02x", b[i]);
        s += digits;
    }
    return s;
}

int RunAgree(const Args& in) {
    const char* command = "agree";
    // A working copy, because the Take functions remove what they recognise and leave the
    // positional arguments behind.
    Args args = in;
    std::string sponsorDev, responderDev, responderApp, responderContainer, alg = "sm4-ecb", error;
    std::string sponsorId = kDefaultId, responderId = kDefaultId, responderPin;
    bool hasSponsor = false, hasResponder = false, found = false, hasResponderApp = false,
         hasResponderContainer = false, hasResponderPin = false;
    StoreOptions sponsorOptions, responderOptions;
    // The chain stops at the first failure, so error holds that option's message. found is shared
    // by options that have a default, where it makes no difference whether they were given.
    if (!TakeOption(&args, "--sponsor", &sponsorDev, &hasSponsor, &error) ||
        !TakeOption(&args, "--responder", &responderDev, &hasResponder, &error) ||
        !TakeOption(&args, "--responder-app", &responderApp, &hasResponderApp, &error) ||
        !TakeOption(&args, "--responder-container", &responderContainer, &hasResponderContainer, &error) ||
        !TakeOption(&args, "--alg", &alg, &found, &error) ||
        !TakeOption(&args, "--id", &sponsorId, &found, &error) ||
        !TakeOption(&args, "--responder-id", &responderId, &found, &error) ||
        !TakeSecretSource(&args, {"--pin-arg"}, &sponsorOptions.secrets, &error) ||
        !TakeOption(&args, "--responder-pin-arg", &responderPin, &hasResponderPin, &error)) {
        return UsageError(command, error);
    }
    if (!hasSponsor || !hasResponder)
        return UsageError(command, "give both --sponsor NAME and --responder NAME");
    if (sponsorId.empty() || sponsorId.size() > kMaxId || responderId.empty() || responderId.size() > kMaxId)
        return UsageError(command, "--id and --responder-id must be 1 to 32 bytes");
    const SessionAlgorithm* a = nullptr;
    for (const auto& s : kSessionAlgorithms) {
        if (alg == s.name) a = &s;
    }
    if (a == nullptr) return UsageError(command, "--alg must be one of sm4-ecb, sm1-ecb, ssf33-ecb");
    // Checked after the options are taken, so a misspelt option still in args also ends here as a
    // usage error.
    if (args.size() != 2) return UsageError(command, "agree APP CONTAINER --sponsor NAME --responder NAME");
    const std::string app = args[0], container = args[1];
    // Defaults are applied only now, since they come from the positional arguments.
    if (!hasResponderApp) responderApp = app;
    if (!hasResponderContainer) responderContainer = container;

    // Both users log in: with --pin-fd, the sponsor's PIN is its first line
    // and the responder's the second; --pin-arg is the sponsor's PIN (and the
    // responder's unless --responder-pin-arg gives another).
    sponsorOptions.dev = sponsorDev;
    sponsorOptions.login = true;
    responderOptions.dev = responderDev;
    responderOptions.login = true;
    // Both sides read from the same descriptor, so the sponsor's session must be built before the
    // responder's. Swapping the two would hand each side the other's PIN.
    responderOptions.secrets.fd = sponsorOptions.secrets.fd;
    responderOptions.secrets.args = {hasResponderPin ? responderPin : sponsorOptions.secrets.args[0]};
    // Has to follow the assignment above, which copies the PIN into responderOptions for the
    // login.
    std::fill(responderPin.begin(), responderPin.end(), '\0');

    AppSession sponsor(sponsorOptions, app);
    if (!sponsor.ok()) return sponsor.exit_code();
    AppSession responder(responderOptions, responderApp);
    if (!responder.ok()) return responder.exit_code();
    ECCPUBLICKEYBLOB sponsorPub{}, responderPub{};
    int exit_code = kExitOk;
    OpenContainer sponsorCon(sponsor, container);
    if (!sponsorCon.ok()) return sponsorCon.exit_code();
    if (!SidePublicKey(sponsorCon, container, &sponsorPub, &exit_code)) return exit_code;
    OpenContainer responderCon(responder, responderContainer);
    if (!responderCon.ok()) return responderCon.exit_code();
    if (!SidePublicKey(responderCon, responderContainer, &responderPub, &exit_code)) return exit_code;

    // The SKF calls take identities as pointers to non-const bytes. The length check above keeps
    // both sizes within 1 to 32, so the casts to ULONG lose nothing.
    std::string sid = sponsorId, rid = responderId;
    BYTE* sidBytes = reinterpret_cast<BYTE*>(sid.data());
    BYTE* ridBytes = reinterpret_cast<BYTE*>(rid.data());
    ECCPUBLICKEYBLOB sponsorTemp{}, responderTemp{};
    HANDLE agreement = nullptr;
    // The first step yields the sponsor's temporary public key for the responder, and a handle
    // that stands for the sponsor's half until the last step.
    if (ULONG rc = SKF_GenerateAgreementDataWithECC(sponsorCon.get(), a->id, &sponsorTemp, sidBytes,
                                                    static_cast<ULONG>(sid.size()), &agreement);
        rc != SAR_OK) {
        return CallFailed("SKF_GenerateAgreementDataWithECC", rc);
    }
    // Declared after the sessions and containers, so on any return the session keys are closed
    // before those objects are destroyed.
    Closer responderKey, sponsorKey;
    // The responder has all it needs from the sponsor and finishes in one call. Its own identity
    // goes first and the sponsor's second; both enter the SM2 derivation, so exchanging them would
    // give the two sides different keys.
    if (ULONG rc = SKF_GenerateAgreementDataAndKeyWithECC(
            responderCon.get(), a->id, &sponsorPub, &sponsorTemp, &responderTemp, ridBytes,
            static_cast<ULONG>(rid.size()), sidBytes, static_cast<ULONG>(sid.size()), &responderKey.h);
        rc != SAR_OK) {
        return CallFailed("SKF_GenerateAgreementDataAndKeyWithECC", rc);
    }
    // The sponsor completes its half with the responder's public keys and identity. responderTemp
    // is filled by the call above, so this one cannot come earlier.
    if (ULONG rc = SKF_GenerateKeyWithECC(agreement, &responderPub, &responderTemp, ridBytes,
                                          static_cast<ULONG>(rid.size()), &sponsorKey.h);
        rc != SAR_OK) {
        return CallFailed("SKF_GenerateKeyWithECC", rc);
    }
    uint8_t sponsorCheck[kCheckValueLength], responderCheck[kCheckValueLength];
    if (!CheckValue(sponsorKey.h, sponsorCheck, &exit_code)) return exit_code;
    if (!CheckValue(responderKey.h, responderCheck, &exit_code)) return exit_code;
    // Compares the three-byte check values, not the keys themselves, which stay behind their
    // handles.
    const bool equal = std::memcmp(sponsorCheck, responderCheck, kCheckValueLength) == 0;
    printf("sponsor   %s: key check value %s\n", sponsorDev.c_str(),
           Hex(sponsorCheck, kCheckValueLength).c_str());
    printf("responder %s: key check value %s\n", responderDev.c_str(),
           Hex(responderCheck, kCheckValueLength).c_str());
    printf("%s\n", equal ? "the two keys are equal" : "the two keys differ");
    // Differing values share the exit code of a failed SKF call, so a script has to read the
    // output to tell the two apart.
    return equal ? kExitOk : kExitCallFailed;
}

// Built during static initialisation, which is how RunAgree becomes reachable without being named
// elsewhere in this code.
const CommandRegistration kAgree(
    {"agree", "agree APP CONTAINER --sponsor NAME --responder NAME [--alg ALG]",
     "an SM2 key agreement between two keys; prints both key check values",
     "The sponsor (the key named by --sponsor, its application APP and container\n"
     "CONTAINER) and the responder (--responder, with --responder-app and\n"
     "--responder-container, by default the same names) agree on a session key\n"
     "with their containers' signature pairs and a fresh temporary pair each. Both\n"
     "users log in: with --pin-fd N the sponsor's PIN is the first line and the\n"
     "responder's the second; --pin-arg PIN and --responder-pin-arg PIN give them\n"
     "on the command line; otherwise they are asked for. --id and --responder-id\n"
     "are the parties' identities (1 to 32 bytes; 1234567812345678 by default);\n"
     "--alg is the session key's algorithm: sm4-ecb (default), sm1-ecb, ssf33-ecb.\n"
     "The keys are never shown: each side's key check value (the first three bytes\n"
     "of a zero block encrypted under its key) is printed, and the command ends with\n"
     "exit code 0 when they are equal, 1 when they differ.\n",
     RunAgree});

}  // namespace

}  // namespace skftool
