// sm2 agree: an SM2 key agreement between two containers, as a demonstration. Both
// sides' session keys are shown only by their key check values.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "store_common.h"

namespace skftool {

namespace {

// Runs one SM2 key agreement inside a single process, playing both parties, and tells whether they
// end with the same session key. RunAgree settles the options, logs into two containers, then
// carries temporary public keys between sponsor and responder through three SKF calls that must
// run in that order. Each party's result is a key handle, not key bytes, so the comparison is
// indirect: CheckValue encrypts a fixed block under each key, and CrossDecrypts sends a random
// block through both. The helpers return false after storing a process exit code, which RunAgree
// returns unchanged.
constexpr const char* kDefaultId = "1234567812345678";
constexpr size_t kMaxId = 32;
// Three bytes are 24 bits, so two different keys would show the same value by chance about once in
// 16.7 million. RunAgree therefore also requires a whole block to cross over.
constexpr size_t kCheckValueLength = 3;

struct SessionAlgorithm {
    const char* name;
    ULONG id;
};
const SessionAlgorithm kSessionAlgorithms[] = {
    {"sm4-ecb", SGD_SMS4_ECB}, {"sm1-ecb", SGD_SM1_ECB}, {"ssf33-ecb", SGD_SSF33_ECB}};

// A session key closed on destruction.
struct Closer {
    // The agreement calls fill this through its address. It stays null until then, and the
    // destructor skips a null handle. Do not copy a Closer: both copies would close the same
    // handle.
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
    // Tested before the export, so that a container of another kind gets a message naming it
    // rather than an SKF error code.
    if (type != 2) {
        Error("container " + name + " holds no SM2 key pair");
        *exit_code = kExitCallFailed;
        return false;
    }
    // TRUE picks the signature pair, the one the agreement calls below expect from both sides; len
    // goes in as the room available at pub.
    if (ULONG rc = SKF_ExportPublicKey(con.get(), TRUE, reinterpret_cast<BYTE*>(pub), &len); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_ExportPublicKey", rc);
        return false;
    }
    return true;
}

// The key check value: the first bytes of the encryption of a zero block.
bool CheckValue(HANDLE key, uint8_t out[kCheckValueLength], int* exit_code) {
    // Value initialisation leaves the IV length and the padding type at 0, so the 16-byte block
    // encrypts to 16 bytes and fits the cipher buffer.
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

// A random block encrypted under one key and decrypted under the other:
// true when it comes back (ECB, one block).
bool CrossDecrypts(DEVHANDLE dev, HANDLE encryptKey, HANDLE decryptKey, bool* same, int* exit_code) {
    uint8_t block[16] = {}, cipher[16] = {}, back[16] = {};
    if (ULONG rc = SKF_GenRandom(dev, block, sizeof(block)); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_GenRandom", rc);
        return false;
    }
    // One parameter block serves both directions, so encryption and decryption cannot differ in
    // padding or IV; only the keys can make the result differ.
    BLOCKCIPHERPARAM param{};
    ULONG n = sizeof(cipher);
    if (ULONG rc = SKF_EncryptInit(encryptKey, param); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_EncryptInit", rc);
        return false;
    }
    if (ULONG rc = SKF_Encrypt(encryptKey, block, sizeof(block), cipher, &n); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_Encrypt", rc);
        return false;
    }
    ULONG m = sizeof(back);
    if (ULONG rc = SKF_DecryptInit(decryptKey, param); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_DecryptInit", rc);
        return false;
    }
    // The length passed in is n, as reported by the encryption. Without padding there is nothing
    // for a wrong key to violate, so a mismatch is expected to show in the bytes of back, not in
    // the return code.
    if (ULONG rc = SKF_Decrypt(decryptKey, cipher, n, back, &m); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_Decrypt", rc);
        return false;
    }
    *same = n == sizeof(block) && m == sizeof(block) && std::memcmp(block, back, sizeof(block)) == 0;
    // True means only that the calls worked. Whether the block came back is in *same, so a caller
    // must look at both.
    return true;
}

// Every option is resolved and checked before the first session opens, so a usage error costs no
// login. From then on each step returns at once on failure, and the objects already built clean up
// as they go out of scope.
int RunAgree(Call& call) {
    Args& args = call.args;
    // The initial values here are the defaults: an option that is absent must leave its variable
    // alone. The flag found is shared by the options whose presence does not matter later.
    std::string sponsorDev, responderDev, responderApp, responderContainer, alg = "sm4-ecb", error;
    std::string sponsorId = kDefaultId, responderId = kDefaultId, responderPin;
    bool hasSponsor = false, hasResponder = false, found = false, hasResponderApp = false,
         hasResponderContainer = false, hasResponderPin = false;
    StoreOptions sponsorOptions, responderOptions;
    if (!TakeOption(&args, "--sponsor", &sponsorDev, &hasSponsor, &error) ||
        !TakeOption(&args, "--responder", &responderDev, &hasResponder, &error) ||
        !TakeOption(&args, "--responder-app", &responderApp, &hasResponderApp, &error) ||
        !TakeOption(&args, "--responder-container", &responderContainer, &hasResponderContainer, &error) ||
        !TakeOption(&args, "--alg", &alg, &found, &error) ||
        !TakeOption(&args, "--id", &sponsorId, &found, &error) ||
        !TakeOption(&args, "--responder-id", &responderId, &found, &error) ||
        !TakeSecretSource(&args, {"--pin-arg"}, &sponsorOptions.secrets, &error) ||
        !TakeOption(&args, "--responder-pin-arg", &responderPin, &hasResponderPin, &error)) {
        return UsageError(call, error);
    }
    // The sponsor is the key of --dev (or the old --sponsor); the responder
    // is that key too unless --responder names another.
    if (hasSponsor && !call.dev.empty() && sponsorDev != call.dev)
        return UsageError(call, "--dev and --sponsor name different keys");
    if (!hasSponsor) sponsorDev = call.dev;
    // Must follow the line above, since it copies the sponsor's resolved key: with --dev A and no
    // --responder, both sides use A.
    if (!hasResponder) responderDev = sponsorDev;
    if (sponsorId.empty() || sponsorId.size() > kMaxId || responderId.empty() || responderId.size() > kMaxId)
        return UsageError(call, "--id and --responder-id must be 1 to 32 bytes");
    const SessionAlgorithm* a = nullptr;
    for (const auto& s : kSessionAlgorithms) {
        if (alg == s.name) a = &s;
    }
    if (a == nullptr) return UsageError(call, "--alg must be one of sm4-ecb, sm1-ecb, ssf33-ecb");
    // Has to come after all the options are taken, because whatever is still in args by now counts
    // as an extra argument.
    if (int rc = NoExtraArguments(call, args); rc != kExitOk) return rc;
    const std::string app = call.app, container = call.container;
    if (!hasResponderApp) responderApp = app;
    if (!hasResponderContainer) responderContainer = container;

    // Both users log in: with --pin-fd, the sponsor's PIN is its first line
    // and the responder's the second; --pin-arg is the sponsor's PIN (and the
    // responder's unless --responder-pin-arg gives another).
    sponsorOptions.dev = sponsorDev;
    sponsorOptions.login = true;
    responderOptions.dev = responderDev;
    responderOptions.login = true;
    // Both sides share one descriptor, so the PIN lines are consumed in the order in which the
    // sessions are built below. Building the responder first would swap the two PINs.
    responderOptions.secrets.fd = sponsorOptions.secrets.fd;
    responderOptions.secrets.args = {hasResponderPin ? responderPin : sponsorOptions.secrets.args[0]};
    // Overwrites this local copy once the options hold their own; moved above the previous line,
    // it would hand zeros over as the responder's PIN.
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

    // The SKF calls take non-const byte pointers, hence these modifiable strings. They must not be
    // resized or reassigned while sidBytes and ridBytes are in use.
    std::string sid = sponsorId, rid = responderId;
    BYTE* sidBytes = reinterpret_cast<BYTE*>(sid.data());
    BYTE* ridBytes = reinterpret_cast<BYTE*>(rid.data());
    ECCPUBLICKEYBLOB sponsorTemp{}, responderTemp{};
    HANDLE agreement = nullptr;
    // First step, by the sponsor: it yields the temporary public key to send over and an agreement
    // handle that keeps the sponsor's side of the state until the third step.
    if (ULONG rc = SKF_GenerateAgreementDataWithECC(sponsorCon.get(), a->id, &sponsorTemp, sidBytes,
                                                    static_cast<ULONG>(sid.size()), &agreement);
        rc != SAR_OK) {
        return CallFailed("SKF_GenerateAgreementDataWithECC", rc);
    }
    // Declared after the sessions and containers, so they are destroyed before them: the session
    // keys are closed while their container and application are still open.
    Closer responderKey, sponsorKey;
    // Second step, by the responder: from the sponsor's two public keys and both identities it
    // makes its own temporary key and, at once, its session key. The identities go in as responder
    // first, then sponsor; swapping them would feed different data into the two derivations.
    if (ULONG rc = SKF_GenerateAgreementDataAndKeyWithECC(
            responderCon.get(), a->id, &sponsorPub, &sponsorTemp, &responderTemp, ridBytes,
            static_cast<ULONG>(rid.size()), sidBytes, static_cast<ULONG>(sid.size()), &responderKey.h);
        rc != SAR_OK) {
        return CallFailed("SKF_GenerateAgreementDataAndKeyWithECC", rc);
    }
    // Third step, by the sponsor: only the responder's values are passed, as the sponsor's own
    // identity and temporary pair were fixed in the first step and are reached through agreement.
    if (ULONG rc = SKF_GenerateKeyWithECC(agreement, &responderPub, &responderTemp, ridBytes,
                                          static_cast<ULONG>(rid.size()), &sponsorKey.h);
        rc != SAR_OK) {
        return CallFailed("SKF_GenerateKeyWithECC", rc);
    }
    uint8_t sponsorCheck[kCheckValueLength], responderCheck[kCheckValueLength];
    if (!CheckValue(sponsorKey.h, sponsorCheck, &exit_code)) return exit_code;
    if (!CheckValue(responderKey.h, responderCheck, &exit_code)) return exit_code;
    const bool equal = std::memcmp(sponsorCheck, responderCheck, kCheckValueLength) == 0;
    bool crosses = false;
    if (!CrossDecrypts(sponsor.dev(), sponsorKey.h, responderKey.h, &crosses, &exit_code)) return exit_code;
    const std::string sponsorCheckHex = Hex(sponsorCheck, kCheckValueLength),
                      responderCheckHex = Hex(responderCheck, kCheckValueLength);
    Say("sponsor   %s: key check value %s\n", sponsor.dev_name().c_str(), sponsorCheckHex.c_str());
    Say("responder %s: key check value %s\n", responder.dev_name().c_str(), responderCheckHex.c_str());
    Say("%s\n", equal ? "the two keys are equal" : "the two keys differ");
    Say("a block encrypted under the sponsor's key %s under the responder's\n",
        crosses ? "decrypts" : "does not decrypt");
    // Filled in before the verdict is tested, so the structured output carries both check values
    // and both results even when the keys differ.
    Data()
        .Add("sponsor", sponsor.dev_name())
        .Add("responder", responder.dev_name())
        .Add("sponsor_check_value", sponsorCheckHex)
        .Add("responder_check_value", responderCheckHex)
        .Add("equal", equal)
        .Add("block_decrypts", crosses);
    // Both tests must pass. Equal check values with a block that does not decrypt still end in
    // kExitCallFailed.
    if (!equal || !crosses) {
        Error("the agreed keys differ");
        return kExitCallFailed;
    }
    return kExitOk;
}

// The handler is reached only through this entry. The help text repeats the default identity, the
// 32-byte limit and the algorithm names, so change it together with kDefaultId, kMaxId and
// kSessionAlgorithms.
const VerbRegistration kAgree(
    {"sm2", "agree", Scope::kContainer, "[--responder NAME] [--alg ALG] [--pin-fd N]",
     "an SM2 key agreement between two containers; prints both key check values",
     "--sponsor= --responder= --responder-app= --responder-container= --alg= --id= --responder-id= "
     "--pin-fd= --pin-arg= --responder-pin-arg=",
     "The sponsor (the key of --dev, its application APP and container CONTAINER)\n"
     "and the responder (--responder NAME, by default the same key, with\n"
     "--responder-app and --responder-container, by default the same names) agree\n"
     "on a session key with their containers' signature pairs and a fresh\n"
     "temporary pair each. Both users log in: with --pin-fd N the sponsor's PIN is\n"
     "the first line and the responder's the second; --pin-arg PIN and\n"
     "--responder-pin-arg PIN give them on the command line; otherwise they are\n"
     "asked for. --id and --responder-id are the parties' identities (1 to 32\n"
     "bytes; 1234567812345678 by default); --alg is the session key's algorithm:\n"
     "sm4-ecb (default), sm1-ecb, ssf33-ecb. The keys are never shown: each side's\n"
     "key check value (the first three bytes of a zero block encrypted under its\n"
     "key) is printed, and a random block encrypted under the sponsor's key is\n"
     "decrypted under the responder's. Exit code 0 when the keys agree, 1 when\n"
     "they differ. --sponsor NAME is the old name of --dev.\n",
     RunAgree});

}  // namespace

}  // namespace skftool
