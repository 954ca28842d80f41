// RSA commands: rsa gen|export|sign|verify|encrypt|decrypt|import.
//
// Public keys go out and come in as SubjectPublicKeyInfo (what `openssl pkey
// -pubin` reads), DER or PEM; private keys come in as PKCS #1 or PKCS #8,
// DER or PEM. Signatures and ciphertexts are raw bytes. Data comes from a
// file or standard input. `sign` signs the bytes as they are (at most k - 11
// of them), or with --digest sha1|sha256 the DigestInfo of their hash (what
// `openssl dgst -sha256 -verify` checks). Commands that use the container's
// private key log the user in first.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pem.h"
#include "store_common.h"

namespace skftool {

namespace {

// Carries out the RSA subcommands: RunRsa picks one by its first word, and each Run function
// parses with TakeRsaArgs, reads its files, calls the SKF library and reports or writes the
// result. Commands on a container go through AppSession and OpenContainer, while verify and
// encrypt need only a Device and a public key file. PublicKeyInfo turns the library's key blob
// into DER and BlobOfKeyInfo does the reverse; Pkcs1Of and PrivateKeyBytes prepare a private key
// for import. Sign and verify share ToBeSigned, so both work on the same form of the data.
constexpr const char* kPublicLabel = "PUBLIC KEY";
// PublicKeyInfo writes all 15 bytes, while BlobOfKeyInfo skips the first two and compares the next
// 11. A change here must keep those offsets true.
const Bytes kRsaAlgorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                             0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};  // rsaEncryption, NULL
// ToBeSigned puts the hash straight after this prefix: 15 + 20 = 35 bytes for SHA-1, and 19 + 32 =
// 51 with kSha256Info.
const Bytes kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// ---- Keys ----------------------------------------------------------------------

// A public key's SubjectPublicKeyInfo.
Bytes PublicKeyInfo(const RSAPUBLICKEYBLOB& blob) {
    // The modulus sits at the end of its fixed field, so only the last k bytes are taken: 1024
    // bits give k = 128. BitLen must not exceed the field, or the start pointer would fall before
    // it; RunExport checks this before calling.
    const size_t k = blob.BitLen / 8;
    const Bytes n(blob.Modulus + sizeof(blob.Modulus) - k, blob.Modulus + sizeof(blob.Modulus));
    const Bytes e(blob.PublicExponent, blob.PublicExponent + 4);
    return SubjectPublicKeyInfo(kRsaAlgorithm, Tlv(0x30, Concat({Integer(n), Integer(e)})));
}

// The blob of a SubjectPublicKeyInfo of an RSA key of 1024 or 2048 bits.
bool BlobOfKeyInfo(const Bytes& der, RSAPUBLICKEYBLOB* blob) {
    // These hold pointers into der and copy nothing, so der must stay unchanged until the blob is
    // filled.
    Der algorithm, inner, key, n, e;
    if (!TakeSubjectPublicKeyInfo(der, &algorithm, &inner)) return false;
    // At least 15 - 2 = 13 bytes must be there, but only the first 11, the algorithm identifier,
    // are compared. The parameters after it are not looked at.
    if (algorithm.left < kRsaAlgorithm.size() - 2 ||
        std::memcmp(algorithm.at, kRsaAlgorithm.data() + 2, 11) != 0)
        return false;
    // Each Take moves key past the element it read, so the modulus has to be taken before the
    // exponent.
    if (!inner.Take(0x30, &key) || !key.Take(0x02, &n) || !key.Take(0x02, &e)) return false;
    while (n.left > 0 && n.at[0] == 0) ++n.at, --n.left;
    while (e.left > 0 && e.at[0] == 0) ++e.at, --e.left;
    // DER puts a zero byte before a number whose top bit is set, so a 1024-bit modulus usually
    // arrives as 129 bytes and is 128 once stripped. The exponent must fit the four bytes of its
    // field.
    if ((n.left != 128 && n.left != 256) || e.left == 0 || e.left > 4) return false;
    *blob = {};
    blob->AlgID = SGD_RSA;
    blob->BitLen = static_cast<ULONG>(n.left * 8);
    // Both numbers are aligned to the end of their fields, with zeros from the reset above in
    // front. The exponent 65537 is three bytes, so it lands at offset 1 and reads 00 01 00 01.
    std::memcpy(blob->Modulus + sizeof(blob->Modulus) - n.left, n.at, n.left);
    std::memcpy(blob->PublicExponent + 4 - e.left, e.at, e.left);
    return true;
}

// The RSAPrivateKey inside a PKCS #8 PrivateKeyInfo, or the DER as it is.
Bytes Pkcs1Of(const Bytes& der) {
    Der all{der.data(), der.size()}, info, version, algorithm, key;
    // In PKCS #8 a SEQUENCE follows the version, but in an RSAPrivateKey the modulus, an INTEGER,
    // does. The third Take therefore fails for PKCS #1 and the input is returned unchanged.
    if (all.Take(0x30, &info) && info.Take(0x02, &version) && info.Take(0x30, &algorithm) &&
        info.Take(0x04, &key)) {
        return Bytes(key.at, key.at + key.left);
    }
    return der;
}

// The modulus length in bytes of an RSAPrivateKey (0 when it has none).
size_t PrivateKeyBytes(const Bytes& der) {
    Der all{der.data(), der.size()}, key, version, n;
    // The modulus is the second INTEGER, so the version must be taken first. Only the modulus is
    // examined; the 0 for a failed parse is turned down by RunImport's size check.
    if (!all.Take(0x30, &key) || !key.Take(0x02, &version) || !key.Take(0x02, &n)) return 0;
    while (n.left > 0 && n.at[0] == 0) ++n.at, --n.left;
    return n.left;
}

bool ReadPublicKey(const std::string& path, RSAPUBLICKEYBLOB* blob) {
    Bytes data, der;
    if (!ReadLocal(path, &data)) return false;
    // Broken PEM, another algorithm and an unsupported size all end in this one message. The
    // callers return kExitIo for it.
    if (!FromPem(data, &der) || !BlobOfKeyInfo(der, blob)) {
        Error(path + ": not an RSA public key of 1024 or 2048 bits (SubjectPublicKeyInfo, DER or PEM)");
        return false;
    }
    return true;
}

// ---- Arguments -------------------------------------------------------------------

struct RsaArgs {
    // One structure serves every subcommand. An empty string means the option was not given, and
    // options a subcommand does not list keep these defaults.
    std::string app, container, in, out, pubkey, sig, key, digest;
    ULONG bits = 2048;
    bool pem = false;
    StoreOptions options;
};

// Takes the options named in `options` (the rest must be none) and
// `positional` words.
bool TakeRsaArgs(const char* sub, Args* args, std::initializer_list<const char*> options, bool pins,
                 size_t positional, RsaArgs* out, int* exit_code) {
    std::string error;
    bool found = false;
    for (const char* name : options) {
        std::string* value = nullptr;
        const std::string o = name;
        if (o == "--pem") {
            // Only the subcommands that list --pem take it. Elsewhere it stays in args and fails
            // the word count below.
            out->pem = TakeFlag(args, "--pem");
            continue;
        }
        // Picks the field that receives the value. A new option needs a line here too, because a
        // name without one leaves value null and is passed over below.
        if (o == "--in") value = &out->in;
        if (o == "--out") value = &out->out;
        if (o == "--pubkey") value = &out->pubkey;
        if (o == "--sig") value = &out->sig;
        if (o == "--key") value = &out->key;
        if (o == "--digest") value = &out->digest;
        if (o == "--bits") {
            uint64_t bits = 0;
            if (!TakeCount(args, "--bits", 1024, 2048, &bits, &found, &error)) {
                *exit_code = UsageError("rsa", error);
                return false;
            }
            // TakeCount checks only the range, so 1536 gets through it and is stopped here.
            if (found && bits != 1024 && bits != 2048) {
                *exit_code = UsageError("rsa", "--bits is 1024 or 2048");
                return false;
            }
            // Without --bits the local value is 0, so it is copied only when found and the default
            // of 2048 stands.
            if (found) out->bits = static_cast<ULONG>(bits);
            continue;
        }
        if (value != nullptr && !TakeOption(args, o, value, &found, &error)) {
            *exit_code = UsageError("rsa", error);
            return false;
        }
    }
    if (!out->digest.empty() && out->digest != "sha1" && out->digest != "sha256") {
        *exit_code = UsageError("rsa", "--digest is sha1 or sha256");
        return false;
    }
    // The device and PIN options have to be removed before the words are counted. With pins false,
    // the caller has no login to supply a PIN for.
    if (!TakeStoreOptions("rsa", args, pins, &out->options, exit_code)) return false;
    if (args->size() != positional) {
        *exit_code = UsageError("rsa", std::string("rsa ") + sub + (positional == 2 ? " APP CONTAINER" : "") +
                                           ": unexpected or missing words");
        return false;
    }
    if (positional == 2) {
        out->app = (*args)[0];
        out->container = (*args)[1];
        if (!CheckAppContainer("rsa", out->app, out->container, exit_code)) return false;
    }
    // The prompt and the data would compete for standard input, so the PIN must come another way.
    // gen and import are left out because neither reads --in.
    if (pins && PinFromPrompt(out->options) && IsStandardStream(out->in) && std::string(sub) != "gen" &&
        std::string(sub) != "import") {
        *exit_code = UsageError("rsa", "with the data on standard input, give the PIN with --pin-fd N");
        return false;
    }
    return true;
}

// The bytes to sign or verify: the data, or the DigestInfo of its hash.
bool ToBeSigned(DEVHANDLE dev, const std::string& digest, const Bytes& data, Bytes* out, int* exit_code) {
    // Without a digest the caller's bytes go on as they are, and the device is not used.
    if (digest.empty()) {
        *out = data;
        return true;
    }
    // Any other name means SHA-1 here; TakeRsaArgs has already limited the choice to the two.
    const bool sha256 = digest == "sha256";
    HANDLE h = nullptr;
    ULONG rc = SKF_DigestInit(dev, sha256 ? SGD_SHA256 : SGD_SHA1, nullptr, nullptr, 0, &h);
    if (rc != SAR_OK) {
        *exit_code = CallFailed("SKF_DigestInit", rc);
        return false;
    }
    // Sized for SHA-256. len goes in as the capacity and comes back as the hash length, 20 for
    // SHA-1, so only that much is appended below.
    BYTE hash[32];
    ULONG len = sizeof(hash);
    rc = SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), hash, &len);
    // Closed before rc is examined, so a failed digest does not leave the handle open.
    SKF_CloseHandle(h);
    if (rc != SAR_OK) {
        *exit_code = CallFailed("SKF_Digest", rc);
        return false;
    }
    *out = sha256 ? kSha256Info : kSha1Info;
    out->insert(out->end(), hash, hash + len);
    return true;
}

int RunGen(Args args) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs("gen", &args, {"--bits", "--out", "--pem"}, true, 2, &a, &exit_code)) return exit_code;
    // The session is made before the container and destroyed after it, so the container is closed
    // while its application is still open.
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    RSAPUBLICKEYBLOB blob{};
    if (ULONG rc = SKF_GenRSAKeyPair(c.get(), a.bits, &blob); rc != SAR_OK)
        return CallFailed("SKF_GenRSAKeyPair", rc);
    const Bytes der = PublicKeyInfo(blob);
    // The pair is already on the key by now. If the write fails the command returns kExitIo, but
    // the pair stays and rsa export can fetch its public key.
    return WriteLocal(a.out, a.pem ? ToPem(kPublicLabel, der) : der) ? kExitOk : kExitIo;
}

int RunExport(Args args) {
    RsaArgs a;
    int exit_code = kExitOk;
    bool enc = false, sign = false;
    // Taken before TakeRsaArgs, which would count --sign or --enc as unexpected words.
    if (!TakeSignOrEnc("rsa", &args, &enc, &sign, &exit_code)) return exit_code;
    if (!TakeRsaArgs("export", &args, {"--out", "--pem"}, false, 2, &a, &exit_code)) return exit_code;
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    RSAPUBLICKEYBLOB blob{};
    ULONG len = sizeof(blob);
    // The flag is TRUE for the signature pair, so giving neither option exports that one.
    if (ULONG rc = SKF_ExportPublicKey(c.get(), enc ? FALSE : TRUE, reinterpret_cast<BYTE*>(&blob), &len);
        rc != SAR_OK) {
        return CallFailed("SKF_ExportPublicKey", rc);
    }
    // A container with a pair of another kind can return a blob of another size. BitLen is checked
    // as well because PublicKeyInfo computes its offsets from it.
    if (len != sizeof(blob) || (blob.BitLen != 1024 && blob.BitLen != 2048)) {
        Error("the container holds no RSA pair");
        return kExitCallFailed;
    }
    const Bytes der = PublicKeyInfo(blob);
    return WriteLocal(a.out, a.pem ? ToPem(kPublicLabel, der) : der) ? kExitOk : kExitIo;
}

int RunSign(Args args) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs("sign", &args, {"--in", "--out", "--digest"}, true, 2, &a, &exit_code)) return exit_code;
    Bytes data;
    // The input is read before the device is opened or a login made, so an unreadable file costs
    // no PIN entry.
    if (!ReadLocal(a.in, &data)) return kExitIo;
    Bytes tbs;
    {
        // Hashing needs no login, so it has a device of its own. The block closes that device
        // before AppSession opens the key for the login.
        Device dev(a.options.dev);
        if (!dev.ok()) return dev.exit_code();
        if (!ToBeSigned(dev.handle(), a.digest, data, &tbs, &exit_code)) return exit_code;
    }
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    // 256 bytes hold a signature by a 2048-bit key. A 1024-bit key gives 128, and the resize below
    // cuts the buffer to the length reported.
    Bytes sig(256);
    ULONG len = static_cast<ULONG>(sig.size());
    if (ULONG rc = SKF_RSASignData(c.get(), tbs.data(), static_cast<ULONG>(tbs.size()), sig.data(), &len);
        rc != SAR_OK) {
        // Without --digest the data itself must fit in k - 11 bytes, 117 for a 1024-bit key. The
        // 51 bytes of a SHA-256 DigestInfo fit either key size, hence the advice.
        if (rc == SAR_INDATALENERR)
            Error("the data is longer than the signature can hold; try --digest sha256");
        return CallFailed("SKF_RSASignData", rc);
    }
    sig.resize(len);
    return WriteLocal(a.out, sig) ? kExitOk : kExitIo;
}

int RunVerify(Args args) {
    RsaArgs a;
    int exit_code = kExitOk;
    // No container words and no PIN options: the public key comes from a file and nothing private
    // is used.
    if (!TakeRsaArgs("verify", &args, {"--in", "--pubkey", "--sig", "--digest"}, false, 0, &a, &exit_code))
        return exit_code;
    if (a.pubkey.empty() || a.sig.empty())
        return UsageError("rsa", "rsa verify needs --pubkey FILE and --sig FILE");
    RSAPUBLICKEYBLOB blob{};
    if (!ReadPublicKey(a.pubkey, &blob)) return kExitIo;
    Bytes data, sig;
    if (!ReadLocal(a.in, &data) || !ReadLocal(a.sig, &sig)) return kExitIo;
    Device dev(a.options.dev);
    if (!dev.ok()) return dev.exit_code();
    Bytes tbs;
    if (!ToBeSigned(dev.handle(), a.digest, data, &tbs, &exit_code)) return exit_code;
    // The same --digest as at signing is needed, because the DigestInfo is part of what is
    // compared. A signature that does not match comes back as an error code, so it ends in
    // CallFailed like any other failure.
    const ULONG rc = SKF_RSAVerify(dev.handle(), &blob, tbs.data(), static_cast<ULONG>(tbs.size()),
                                   sig.data(), static_cast<ULONG>(sig.size()));
    if (rc != SAR_OK) return CallFailed("SKF_RSAVerify", rc);
    printf("signature verified\n");
    return kExitOk;
}

int RunEncrypt(Args args) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs("encrypt", &args, {"--in", "--out", "--pubkey"}, false, 0, &a, &exit_code))
        return exit_code;
    // An option that is merely missing passes TakeRsaArgs, so required ones are tested by each
    // command.
    if (a.pubkey.empty()) return UsageError("rsa", "rsa encrypt needs --pubkey FILE");
    RSAPUBLICKEYBLOB blob{};
    if (!ReadPublicKey(a.pubkey, &blob)) return kExitIo;
    Bytes data;
    if (!ReadLocal(a.in, &data)) return kExitIo;
    Device dev(a.options.dev);
    if (!dev.ok()) return dev.exit_code();
    // The ciphertext is as long as the modulus, 128 or 256 bytes, whatever the length of the data.
    // The library reports which in len.
    Bytes out(256);
    ULONG len = static_cast<ULONG>(out.size());
    if (ULONG rc = SKF_RSAPubKeyEncrypt(dev.handle(), &blob, data.data(), static_cast<ULONG>(data.size()),
                                        out.data(), &len);
        rc != SAR_OK) {
        return CallFailed("SKF_RSAPubKeyEncrypt", rc);
    }
    out.resize(len);
    return WriteLocal(a.out, out) ? kExitOk : kExitIo;
}

int RunDecrypt(Args args) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs("decrypt", &args, {"--in", "--out"}, true, 2, &a, &exit_code)) return exit_code;
    Bytes data;
    if (!ReadLocal(a.in, &data)) return kExitIo;
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    // The capacity of the largest supported modulus is enough, since the recovered text is shorter
    // than the modulus.
    Bytes out(256);
    ULONG len = static_cast<ULONG>(out.size());
    const ULONG rc =
        SKF_RSAPrvKeyDecrypt(c.get(), data.data(), static_cast<ULONG>(data.size()), out.data(), &len);
    if (rc != SAR_OK) return CallFailed("SKF_RSAPrvKeyDecrypt", rc);
    out.resize(len);
    // The result is kept so that the decrypted bytes can be overwritten before returning, whether
    // or not the write succeeded.
    const bool written = WriteLocal(a.out, out);
    std::fill(out.begin(), out.end(), 0);
    return written ? kExitOk : kExitIo;
}

// Wraps the private key for the container, as an issuer would, with the
// library's own operations: a random SM4 key under the signature public key
// (--pubkey, the one `rsa gen` wrote), the key's DER under SM4 ECB.
int RunImport(Args args) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs("import", &args, {"--key", "--pubkey"}, true, 2, &a, &exit_code)) return exit_code;
    if (a.key.empty() || a.pubkey.empty())
        return UsageError(
            "rsa", "rsa import needs --key FILE (the private key) and --pubkey FILE (the signature key)");
    RSAPUBLICKEYBLOB signKey{};
    if (!ReadPublicKey(a.pubkey, &signKey)) return kExitIo;
    Bytes data, der;
    if (!ReadLocal(a.key, &data)) return kExitIo;
    // The outcome is saved first so that the file's bytes, which hold the private key, are
    // overwritten on the failure path too.
    const bool pem = FromPem(data, &der);
    std::fill(data.begin(), data.end(), 0);
    if (!pem) {
        Error(a.key + ": the PEM private key is damaged");
        return kExitIo;
    }
    // The import works on the bare RSAPrivateKey, so a PKCS #8 wrapper is removed before the size
    // is measured and the key encrypted.
    der = Pkcs1Of(der);
    const size_t k = PrivateKeyBytes(der);
    // Also catches input that is not an RSA private key, for which PrivateKeyBytes gives 0. The
    // bytes are overwritten before the error return.
    if (k != 128 && k != 256) {
        std::fill(der.begin(), der.end(), 0);
        Error(a.key + ": not an RSA private key of 1024 or 2048 bits (PKCS #1 or PKCS #8, DER or PEM)");
        return kExitIo;
    }
    // ECB takes whole 16-byte blocks, so zeros are added: 1190 bytes become 1205 / 16 = 75 blocks,
    // or 1200. DER carries its own length, so the end of the key can still be found.
    der.resize((der.size() + 15) / 16 * 16, 0);

    // The wrapping needs only the device; the login follows.
    BYTE session[16];
    // encrypted is sized from der after the padding above; sizing it earlier would make it too
    // short for the last block.
    Bytes wrapped(256), encrypted(der.size());
    ULONG wrappedLen = static_cast<ULONG>(wrapped.size()),
          encryptedLen = static_cast<ULONG>(encrypted.size());
    ULONG rc = SAR_OK;
    // Holds the name of the latest call tried. Each step runs only if the one before succeeded, so
    // after the block it names the call that rc belongs to.
    const char* failed = "SKF_GenRandom";
    {
        Device dev(a.options.dev);
        if (!dev.ok()) return dev.exit_code();
        rc = SKF_GenRandom(dev.handle(), session, sizeof(session));
        HANDLE h = nullptr;
        if (rc == SAR_OK) {
            failed = "SKF_RSAPubKeyEncrypt";
            rc = SKF_RSAPubKeyEncrypt(dev.handle(), &signKey, session, sizeof(session), wrapped.data(),
                                      &wrappedLen);
        }
        // The session key that was just wrapped is now loaded to encrypt the private key, so the
        // container can recover it from wrapped.
        if (rc == SAR_OK) {
            failed = "SKF_SetSymmKey";
            rc = SKF_SetSymmKey(dev.handle(), session, SGD_SMS4_ECB, &h);
        }
        if (rc == SAR_OK) {
            failed = "SKF_EncryptInit";
            // ECB uses no initial vector, so the zeroed parameters are enough.
            BLOCKCIPHERPARAM param{};
            rc = SKF_EncryptInit(h, param);
        }
        if (rc == SAR_OK) {
            failed = "SKF_Encrypt";
            rc = SKF_Encrypt(h, der.data(), static_cast<ULONG>(der.size()), encrypted.data(), &encryptedLen);
        }
        // The steps avoid early returns so that failures also reach this cleanup. h is still null
        // when an earlier step failed or no key was set.
        if (h != nullptr) SKF_CloseHandle(h);
        // Both secrets are overwritten before the login; from here on only their encrypted forms
        // are needed.
        std::memset(session, 0, sizeof(session));
        std::fill(der.begin(), der.end(), 0);
    }
    // Checked before AppSession, so a failed wrapping does not ask for a PIN or log in.
    if (rc != SAR_OK) return CallFailed(failed, rc);
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    if (rc == SAR_OK) {
        failed = "SKF_ImportRSAKeyPair";
        // The algorithm id must match the one the private key was encrypted under above. The
        // lengths are those the library returned, not the buffer sizes: wrappedLen is 128 for a
        // 1024-bit signature key.
        rc = SKF_ImportRSAKeyPair(c.get(), SGD_SMS4_ECB, wrapped.data(), wrappedLen, encrypted.data(),
                                  encryptedLen);
    }
    if (rc != SAR_OK) return CallFailed(failed, rc);
    // k is the byte length of the imported modulus, so 256 prints as 2048 bits. It may differ from
    // the size of the signature key.
    printf("imported an encryption pair of %zu bits into %s\n", k * 8, a.container.c_str());
    return kExitOk;
}

int RunRsa(const Args& in) {
    // Guards front() and begin() + 1 below, which need at least one word.
    if (in.empty())
        return UsageError("rsa", "rsa needs gen, export, sign, verify, encrypt, decrypt or import");
    const std::string sub = in.front();
    Args args(in.begin() + 1, in.end());
    if (sub == "gen") return RunGen(args);
    if (sub == "export") return RunExport(args);
    if (sub == "sign") return RunSign(args);
    if (sub == "verify") return RunVerify(args);
    if (sub == "encrypt") return RunEncrypt(args);
    if (sub == "decrypt") return RunDecrypt(args);
    if (sub == "import") return RunImport(args);
    return UsageError("rsa", "no rsa command '" + sub + "'");
}

// Constructing this object at program start hands over the name, the help text and RunRsa. The
// usage text is kept by hand, so a new subcommand needs changes in RunRsa, its two messages and
// here.
const CommandRegistration rsa_command({
    "rsa",
    "rsa gen|export|sign|verify|encrypt|decrypt|import ... [--dev NAME]",
    "RSA key pairs and operations of a container",
    "  rsa gen APP CONTAINER [--bits 1024|2048] [--out FILE] [--pem]\n"
    "        a new signature pair on the key; its public key to FILE or standard\n"
    "        output (SubjectPublicKeyInfo, DER or PEM)\n"
    "  rsa export APP CONTAINER [--sign|--enc] [--out FILE] [--pem]\n"
    "        the public key of the signature (default) or encryption pair\n"
    "  rsa sign APP CONTAINER [--in FILE] [--out FILE] [--digest sha1|sha256]\n"
    "        the signature (raw bytes) of the data, or of its hash with --digest\n"
    "  rsa verify --pubkey FILE --sig FILE [--in FILE] [--digest sha1|sha256]\n"
    "        checks a signature on the key\n"
    "  rsa encrypt --pubkey FILE [--in FILE] [--out FILE]\n"
    "        PKCS #1 v1.5 encryption of at most k - 11 bytes\n"
    "  rsa decrypt APP CONTAINER [--in FILE] [--out FILE]\n"
    "        decryption with the container's encryption key\n"
    "  rsa import APP CONTAINER --key FILE --pubkey FILE\n"
    "        imports the private key of FILE (PKCS #1 or #8, DER or PEM) as the\n"
    "        container's encryption pair, wrapped under its signature public key\n"
    "\n"
    "Commands with APP CONTAINER but export log the user in: the PIN is asked for without\n"
    "echo; --pin-fd N reads it from file descriptor N, --pin-arg PIN takes it from\n"
    "the command line.\n",
    RunRsa,
});

}  // namespace

}  // namespace skftool
