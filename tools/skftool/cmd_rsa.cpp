// RSA commands: rsa gen, export, sign, verify, encrypt, decrypt, import.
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

// Carries the RSA commands from command line to key and back. Each handler has TakeRsaArgs fill an
// RsaArgs, reads its input files, opens the device or a container inside an application session,
// makes the SKF calls and writes the result. Small DER helpers translate between the key's
// fixed-size public key blob and SubjectPublicKeyInfo, and find the modulus in a private key file.
// Signing and verifying share ToBeSigned, so both work on identical bytes. Files are read before
// any login, so an unreadable one ends the command early.
constexpr const char* kPublicLabel = "PUBLIC KEY";
const Bytes kRsaAlgorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                             0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};  // rsaEncryption, NULL
// The DigestInfo up to its hash: ToBeSigned appends the hash to one of these prefixes. SHA-1 gives
// 15 + 20 = 35 bytes, SHA-256 19 + 32 = 51.
const Bytes kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// ---- Keys ----------------------------------------------------------------------

// A public key's SubjectPublicKeyInfo.
Bytes PublicKeyInfo(const RSAPUBLICKEYBLOB& blob) {
    // The blob keeps the modulus big-endian at the end of a fixed field, so the last k bytes are
    // taken. For 1024 bits k is 128 and the unused front of the field is skipped. BitLen must
    // already be checked by the caller, since k decides where the copy starts.
    const size_t k = blob.BitLen / 8;
    const Bytes n(blob.Modulus + sizeof(blob.Modulus) - k, blob.Modulus + sizeof(blob.Modulus));
    const Bytes e(blob.PublicExponent, blob.PublicExponent + 4);
    return SubjectPublicKeyInfo(kRsaAlgorithm, Tlv(0x30, Concat({Integer(n), Integer(e)})));
}

// The blob of a SubjectPublicKeyInfo of an RSA key of 1024 or 2048 bits.
bool BlobOfKeyInfo(const Bytes& der, RSAPUBLICKEYBLOB* blob) {
    // The reverse of PublicKeyInfo. Returns false for another algorithm, a malformed key or an
    // unsupported size, and *blob is written once these checks have passed.
    Der algorithm, inner, key, n, e;
    if (!TakeSubjectPublicKeyInfo(der, &algorithm, &inner)) return false;
    // Skips the two bytes of the outer header, then compares the 11 bytes that identify the
    // algorithm. The length test asks for 13, so the comparison stays inside the data; the NULL
    // parameters after the identifier are not compared.
    if (algorithm.left < kRsaAlgorithm.size() - 2 ||
        std::memcmp(algorithm.at, kRsaAlgorithm.data() + 2, 11) != 0)
        return false;
    if (!inner.Take(0x30, &key) || !key.Take(0x02, &n) || !key.Take(0x02, &e)) return false;
    while (n.left > 0 && n.at[0] == 0) ++n.at, --n.left;
    while (e.left > 0 && e.at[0] == 0) ++e.at, --e.left;
    // Sizes are judged after leading zeros are gone. DER puts a 00 before a number whose top bit
    // is set, so a 1024-bit modulus arrives as 129 bytes and counts as 128 here. The exponent has
    // to fit the blob's four bytes.
    if ((n.left != 128 && n.left != 256) || e.left == 0 || e.left > 4) return false;
    *blob = {};
    blob->AlgID = SGD_RSA;
    blob->BitLen = static_cast<ULONG>(n.left * 8);
    std::memcpy(blob->Modulus + sizeof(blob->Modulus) - n.left, n.at, n.left);
    // Right-aligned, with the zeroed blob supplying the front: the exponent 65537 is the three
    // bytes 01 00 01 and is stored as 00 01 00 01.
    std::memcpy(blob->PublicExponent + 4 - e.left, e.at, e.left);
    return true;
}

// The RSAPrivateKey inside a PKCS #8 PrivateKeyInfo, or the DER as it is.
Bytes Pkcs1Of(const Bytes& der) {
    Der all{der.data(), der.size()}, info, version, algorithm, key;
    // Both formats open with a SEQUENCE and a version INTEGER; the third element tells them apart.
    // PKCS #8 has the algorithm SEQUENCE there, while PKCS #1 has the modulus INTEGER, so the
    // chain stops and the input is returned unchanged.
    if (all.Take(0x30, &info) && info.Take(0x02, &version) && info.Take(0x30, &algorithm) &&
        info.Take(0x04, &key)) {
        return Bytes(key.at, key.at + key.left);
    }
    return der;
}

// The modulus length in bytes of an RSAPrivateKey (0 when it has none).
size_t PrivateKeyBytes(const Bytes& der) {
    Der all{der.data(), der.size()}, key, version, n;
    // The modulus is the second INTEGER, after the version. The zero bytes DER may put in front
    // are not counted, so a 2048-bit key gives 256 and not 257.
    if (!all.Take(0x30, &key) || !key.Take(0x02, &version) || !key.Take(0x02, &n)) return 0;
    while (n.left > 0 && n.at[0] == 0) ++n.at, --n.left;
    return n.left;
}

bool ReadPublicKey(const std::string& path, RSAPUBLICKEYBLOB* blob) {
    Bytes data, der;
    if (!ReadLocal(path, &data)) return false;
    // Parsing runs in two stages, PEM to DER and then DER to blob, and a failure of either gives
    // the same message.
    if (!FromPem(data, &der) || !BlobOfKeyInfo(der, blob)) {
        Error(path + ": not an RSA public key of 1024 or 2048 bits (SubjectPublicKeyInfo, DER or PEM)");
        return false;
    }
    return true;
}

// ---- Arguments -------------------------------------------------------------------

struct RsaArgs {
    std::string app, container, in, out, pubkey, sig, key, digest;
    ULONG bits = 2048;
    bool pem = false;
    StoreOptions options;
};

// Takes the options named in `options` (the rest must be none) and
// `positional` words.
bool TakeRsaArgs(Call& call, std::initializer_list<const char*> options, bool pins, RsaArgs* out,
                 int* exit_code) {
    // Options are removed from call.args as they are recognised, and what remains at the end is an
    // error. On false, *exit_code is set and the handler returns it as it stands.
    Args* args = &call.args;
    const std::string sub = call.verb;
    std::string error;
    bool found = false;
    for (const char* name : options) {
        // Points at the field that receives a plain string option. --pem and --bits are handled
        // apart, as a flag and a number, and go on to the next name.
        std::string* value = nullptr;
        const std::string o = name;
        if (o == "--pem") {
            out->pem = TakeFlag(args, "--pem");
            continue;
        }
        if (o == "--in") value = &out->in;
        if (o == "--out") value = &out->out;
        if (o == "--pubkey") value = &out->pubkey;
        if (o == "--sig") value = &out->sig;
        if (o == "--key") value = &out->key;
        if (o == "--digest") value = &out->digest;
        if (o == "--bits") {
            uint64_t bits = 0;
            if (!TakeCount(args, "--bits", 1024, 2048, &bits, &found, &error)) {
                *exit_code = UsageError(call, error);
                return false;
            }
            // TakeCount checks the range alone, so a value such as 1536 gets through it and has to
            // be refused here. Without the option, bits keeps its default of 2048.
            if (found && bits != 1024 && bits != 2048) {
                *exit_code = UsageError(call, "--bits is 1024 or 2048");
                return false;
            }
            if (found) out->bits = static_cast<ULONG>(bits);
            continue;
        }
        if (value != nullptr && !TakeOption(args, o, value, &found, &error)) {
            *exit_code = UsageError(call, error);
            return false;
        }
    }
    // An empty digest means the option was not given and the data is used as it is. ToBeSigned
    // relies on this check: it treats a name other than sha256 as SHA-1.
    if (!out->digest.empty() && out->digest != "sha1" && out->digest != "sha256") {
        *exit_code = UsageError(call, "--digest is sha1 or sha256");
        return false;
    }
    // Must come before NoExtraArguments, which would otherwise refuse the store and PIN options as
    // unknown words.
    if (!TakeStoreOptions(call, pins, &out->options, exit_code)) return false;
    if (int rc = NoExtraArguments(call, *args); rc != kExitOk) {
        *exit_code = rc;
        return false;
    }
    out->app = call.app;
    out->container = call.container;
    // The PIN prompt and the data cannot share standard input. gen and import are exempt because
    // they take no --in, so their empty path does not mean that data is expected there.
    if (pins && PinFromPrompt(out->options) && IsStandardStream(out->in) && sub != "gen" && sub != "import") {
        *exit_code = UsageError(call, "with the data on standard input, give the PIN with --pin-fd N");
        return false;
    }
    return true;
}

// The bytes to sign or verify: the data, or the DigestInfo of its hash.
bool ToBeSigned(DEVHANDLE dev, const std::string& digest, const Bytes& data, Bytes* out, int* exit_code) {
    // Signing and verifying both come through here, so a signature made with --digest has to be
    // checked with the same --digest.
    if (digest.empty()) {
        *out = data;
        return true;
    }
    const bool sha256 = digest == "sha256";
    HANDLE h = nullptr;
    // The three empty arguments are the signer's public key and ID with its length, which serve
    // SM3 with SM2 and have no part in a plain SHA hash.
    ULONG rc = SKF_DigestInit(dev, sha256 ? SGD_SHA256 : SGD_SHA1, nullptr, nullptr, 0, &h);
    if (rc != SAR_OK) {
        *exit_code = CallFailed("SKF_DigestInit", rc);
        return false;
    }
    // Large enough for either hash. len goes in as the capacity and comes back as the length
    // written, which is checked below.
    BYTE hash[32];
    ULONG len = sizeof(hash);
    rc = SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), hash, &len);
    // Closed before rc is looked at, so the handle is released on failure too.
    SKF_CloseHandle(h);
    if (rc != SAR_OK) {
        *exit_code = CallFailed("SKF_Digest", rc);
        return false;
    }
    const ULONG expected = sha256 ? 32 : 20;
    if (len != expected) {  // a hash of another length would sign the wrong DigestInfo
        Error("SKF_Digest gave " + std::to_string(len) + " bytes, not the " + std::to_string(expected) +
              " of " + digest);
        *exit_code = kExitCallFailed;
        return false;
    }
    *out = sha256 ? kSha256Info : kSha1Info;
    out->insert(out->end(), hash, hash + len);
    return true;
}

// The public key to --out (standard output by default), DER or PEM, and its
// size in the command's data.
int WritePublicKey(const RsaArgs& a, const RSAPUBLICKEYBLOB& blob) {
    Data().Add("bits", static_cast<uint64_t>(blob.BitLen));
    // PublicKeyInfo trusts BitLen, so both callers check it first: gen against the requested size,
    // export against 1024 and 2048.
    const Bytes der = PublicKeyInfo(blob);
    return WriteLocal(a.out, a.pem ? ToPem(kPublicLabel, der) : der, a.pem) ? kExitOk : kExitIo;
}

int RunGen(Call& call) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs(call, {"--bits", "--out", "--pem"}, true, &a, &exit_code)) return exit_code;
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    // Declared after the session it uses, so it is destroyed before it, also on the early returns.
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    RSAPUBLICKEYBLOB blob{};
    ULONG rc = SAR_OK;
    {
        // The inner block ends the progress display as soon as the call returns, before an error
        // message or the public key is written.
        Working working("generating an RSA-" + std::to_string(a.bits) + " key pair on the key");
        rc = SKF_GenRSAKeyPair(c.get(), a.bits, &blob);
    }
    if (rc != SAR_OK) return CallFailed("SKF_GenRSAKeyPair", rc);
    // A successful call is still checked, because BitLen decides which part of the modulus field
    // PublicKeyInfo copies.
    if (blob.BitLen != a.bits) {
        Error("SKF_GenRSAKeyPair gave a public key of " + std::to_string(blob.BitLen) + " bits, not " +
              std::to_string(a.bits));
        return kExitCallFailed;
    }
    return WritePublicKey(a, blob);
}

int RunExport(Call& call) {
    RsaArgs a;
    int exit_code = kExitOk;
    bool enc = false, sign = false;
    // Has to run before TakeRsaArgs, which refuses anything left over and does not know --sign or
    // --enc.
    if (!TakeSignOrEnc(call, &enc, &sign, &exit_code)) return exit_code;
    if (!TakeRsaArgs(call, {"--out", "--pem"}, false, &a, &exit_code)) return exit_code;
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    RSAPUBLICKEYBLOB blob{};
    ULONG len = sizeof(blob);
    // The flag is TRUE for the signature pair, so leaving out both options exports that one.
    if (ULONG rc = SKF_ExportPublicKey(c.get(), enc ? FALSE : TRUE, reinterpret_cast<BYTE*>(&blob), &len);
        rc != SAR_OK) {
        return CallFailed("SKF_ExportPublicKey", rc);
    }
    // The length is tested first: BitLen means something only if the key filled a whole RSA blob.
    // The size test then limits PublicKeyInfo to 128 or 256 modulus bytes.
    if (len != sizeof(blob) || (blob.BitLen != 1024 && blob.BitLen != 2048)) {
        Error("the container holds no RSA pair");
        return kExitCallFailed;
    }
    return WritePublicKey(a, blob);
}

int RunSign(Call& call) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs(call, {"--in", "--out", "--digest"}, true, &a, &exit_code)) return exit_code;
    Bytes data;
    if (!ReadLocal(a.in, &data)) return kExitIo;
    Bytes tbs;
    {
        // Hashing needs just the device, so it is done in a block of its own. The device object is
        // gone before the session opens, and a failed hash ends the command before the login.
        Device dev(a.options.dev);
        if (!dev.ok()) return dev.exit_code();
        if (!ToBeSigned(dev.handle(), a.digest, data, &tbs, &exit_code)) return exit_code;
    }
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    // Room for the largest signature, 2048 / 8 = 256 bytes. A 1024-bit key returns 128, and the
    // resize below cuts the buffer to that.
    Bytes sig(256);
    ULONG len = static_cast<ULONG>(sig.size());
    if (ULONG rc = SKF_RSASignData(c.get(), tbs.data(), static_cast<ULONG>(tbs.size()), sig.data(), &len);
        rc != SAR_OK) {
        // An extra hint for this one code; the normal failure report still follows and sets the
        // exit code.
        if (rc == SAR_INDATALENERR)
            Error("the data is longer than the signature can hold; try --digest sha256");
        return CallFailed("SKF_RSASignData", rc);
    }
    sig.resize(len);
    return WriteLocal(a.out, sig) ? kExitOk : kExitIo;
}

int RunVerify(Call& call) {
    RsaArgs a;
    int exit_code = kExitOk;
    // No login is requested, since a signature is checked with a public key from a file and the
    // device handle alone.
    if (!TakeRsaArgs(call, {"--in", "--pubkey", "--sig", "--digest"}, false, &a, &exit_code))
        return exit_code;
    if (a.pubkey.empty() || a.sig.empty())
        return UsageError(call, "rsa verify needs --pubkey FILE and --sig FILE");
    RSAPUBLICKEYBLOB blob{};
    if (!ReadPublicKey(a.pubkey, &blob)) return kExitIo;
    Bytes data, sig;
    if (!ReadLocal(a.in, &data) || !ReadLocal(a.sig, &sig)) return kExitIo;
    Device dev(a.options.dev);
    if (!dev.ok()) return dev.exit_code();
    Bytes tbs;
    if (!ToBeSigned(dev.handle(), a.digest, data, &tbs, &exit_code)) return exit_code;
    const ULONG rc = SKF_RSAVerify(dev.handle(), &blob, tbs.data(), static_cast<ULONG>(tbs.size()),
                                   sig.data(), static_cast<ULONG>(sig.size()));
    // A mismatch is recorded as valid = false and then reported like other failures. Other errors
    // leave the field out, because they say nothing about the signature.
    if (rc == SAR_HASHNOTEQUALERR) Data().Add("valid", false);  // the signature is not of this data
    if (rc != SAR_OK) return CallFailed("SKF_RSAVerify", rc);
    Say("signature verified\n");
    Data().Add("valid", true);
    return kExitOk;
}

int RunEncrypt(Call& call) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs(call, {"--in", "--out", "--pubkey"}, false, &a, &exit_code)) return exit_code;
    if (a.pubkey.empty()) return UsageError(call, "rsa encrypt needs --pubkey FILE");
    RSAPUBLICKEYBLOB blob{};
    if (!ReadPublicKey(a.pubkey, &blob)) return kExitIo;
    Bytes data;
    if (!ReadLocal(a.in, &data)) return kExitIo;
    Device dev(a.options.dev);
    if (!dev.ok()) return dev.exit_code();
    // Sized for a 2048-bit key, the largest that ReadPublicKey accepts, and cut to the returned
    // length before writing.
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

int RunDecrypt(Call& call) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs(call, {"--in", "--out"}, true, &a, &exit_code)) return exit_code;
    Bytes data;
    // The ciphertext is read before the session opens, so a missing file does not cost a login.
    if (!ReadLocal(a.in, &data)) return kExitIo;
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    // The plaintext is shorter than the modulus, so 256 bytes are enough for both key sizes; len
    // then gives its real length.
    Bytes out(256);
    ULONG len = static_cast<ULONG>(out.size());
    const ULONG rc =
        SKF_RSAPrvKeyDecrypt(c.get(), data.data(), static_cast<ULONG>(data.size()), out.data(), &len);
    if (rc != SAR_OK) return CallFailed("SKF_RSAPrvKeyDecrypt", rc);
    out.resize(len);
    return WriteLocalAndWipe(a.out, &out) ? kExitOk : kExitIo;
}

// Wraps the private key for the container, as an issuer would, with the
// library's own operations: a random SM4 key under the signature public key
// (--pubkey, the one `rsa gen` wrote), the key's DER under SM4 ECB.
int RunImport(Call& call) {
    RsaArgs a;
    int exit_code = kExitOk;
    if (!TakeRsaArgs(call, {"--key", "--pubkey"}, true, &a, &exit_code)) return exit_code;
    if (a.key.empty() || a.pubkey.empty())
        return UsageError(
            call, "rsa import needs --key FILE (the private key) and --pubkey FILE (the signature key)");
    RSAPUBLICKEYBLOB signKey{};
    if (!ReadPublicKey(a.pubkey, &signKey)) return kExitIo;
    Bytes data, der;
    if (!ReadLocal(a.key, &data)) return kExitIo;
    const bool pem = FromPem(data, &der);
    // Done before the result is tested, so the file's bytes are overwritten whether or not the
    // decoding worked.
    std::fill(data.begin(), data.end(), 0);
    if (!pem) {
        Error(a.key + ": the PEM private key is damaged");
        return kExitIo;
    }
    der = Pkcs1Of(der);
    // Doubles as the format check: 0 means that no modulus was found. The value is used again for
    // the size reported at the end.
    const size_t k = PrivateKeyBytes(der);
    if (k != 128 && k != 256) {
        std::fill(der.begin(), der.end(), 0);
        Error(a.key + ": not an RSA private key of 1024 or 2048 bits (PKCS #1 or PKCS #8, DER or PEM)");
        return kExitIo;
    }
    // ECB encrypts whole 16-byte blocks, so the key is filled up with zeros: 1190 bytes become
    // 1200, and 1200 stay 1200. The zeros do no harm to the structure, as the DER states its own
    // length.
    der.resize((der.size() + 15) / 16 * 16, 0);

    // The wrapping needs only the device; the login follows.
    BYTE session[16];
    // wrapped holds up to one 2048-bit RSA block. encrypted is as long as the padded key, because
    // the cipher adds nothing to it.
    Bytes wrapped(256), encrypted(der.size());
    ULONG wrappedLen = static_cast<ULONG>(wrapped.size()),
          encryptedLen = static_cast<ULONG>(encrypted.size());
    ULONG rc = SAR_OK;
    // Names the call being tried. Each step below runs only while rc is SAR_OK and sets the name
    // first, so at the end it belongs to the call that gave rc.
    const char* failed = "SKF_GenRandom";
    {
        Device dev(a.options.dev);
        if (!dev.ok()) return dev.exit_code();
        rc = SKF_GenRandom(dev.handle(), session, sizeof(session));
        HANDLE h = nullptr;
        if (rc == SAR_OK) {
            failed = "SKF_RSAPubKeyEncrypt";
            // The session key goes under the signature public key, so the container needs the
            // matching signature pair to unwrap it. A --pubkey from another container does not
            // fit.
            rc = SKF_RSAPubKeyEncrypt(dev.handle(), &signKey, session, sizeof(session), wrapped.data(),
                                      &wrappedLen);
        }
        if (rc == SAR_OK) {
            failed = "SKF_SetSymmKey";
            rc = SKF_SetSymmKey(dev.handle(), session, SGD_SMS4_ECB, &h);
        }
        if (rc == SAR_OK) {
            failed = "SKF_EncryptInit";
            // All zero: ECB uses no IV, and no padding is requested because der was already filled
            // to whole blocks.
            BLOCKCIPHERPARAM param{};
            rc = SKF_EncryptInit(h, param);
        }
        if (rc == SAR_OK) {
            failed = "SKF_Encrypt";
            rc = SKF_Encrypt(h, der.data(), static_cast<ULONG>(der.size()), encrypted.data(), &encryptedLen);
        }
        // h is still null when an earlier step failed before the key was set, and then there is
        // nothing to close.
        if (h != nullptr) SKF_CloseHandle(h);
        // The steps above skip on failure instead of returning, so a failed call still reaches
        // these two wipes.
        std::memset(session, 0, sizeof(session));
        std::fill(der.begin(), der.end(), 0);
    }
    // Returning here keeps a failed wrapping from going on to the login and the container.
    if (rc != SAR_OK) return CallFailed(failed, rc);
    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();
    if (rc == SAR_OK) {
        failed = "SKF_ImportRSAKeyPair";
        // The algorithm must be the one given to SKF_SetSymmKey above, since it tells the key how
        // to decrypt the second buffer with the unwrapped session key.
        rc = SKF_ImportRSAKeyPair(c.get(), SGD_SMS4_ECB, wrapped.data(), wrappedLen, encrypted.data(),
                                  encryptedLen);
    }
    if (rc != SAR_OK) return CallFailed(failed, rc);
    Say("imported an encryption pair of %lu bits into %s\n", static_cast<unsigned long>(k * 8),
        a.container.c_str());
    Data().Add("container", a.container).Add("bits", static_cast<uint64_t>(k * 8));
    return kExitOk;
}

// The PIN options are listed because the handler passes true for pins; verbs that pass false leave
// them out.
const VerbRegistration kGen({"rsa", "gen", Scope::kContainer, "[--bits 1024|2048] [--out FILE] [--pem]",
                             "log the user in, make a new signature pair on the key, write its public key",
                             "--bits= --out= --pem --pin-fd= --pin-arg=",
                             "The public key goes to FILE or standard output as SubjectPublicKeyInfo, DER\n"
                             "(PEM with --pem). Generation shows its progress when standard error is a\n"
                             "terminal.\n" SKFTOOL_USER_PIN_HELP,
                             RunGen});
// --sign and --enc are taken by TakeSignOrEnc, the remaining options by TakeRsaArgs.
const VerbRegistration kExport({"rsa", "export", Scope::kContainer, "[--sign|--enc] [--out FILE] [--pem]",
                                "the public key of the signature (default) or encryption pair",
                                "--sign --enc --out= --pem", nullptr, RunExport});
const VerbRegistration kSign({"rsa", "sign", Scope::kContainer,
                              "[--in FILE] [--out FILE] [--digest sha1|sha256]",
                              "log the user in; the signature (raw bytes) of the data, or of its hash",
                              "--in= --out= --digest= --pin-fd= --pin-arg=",
                              "Without --digest the bytes are signed as they are (at most k - 11 of\n"
                              "them); with it, the DigestInfo of their hash (what `openssl dgst -sha256\n"
                              "-verify` checks).\n" SKFTOOL_USER_PIN_HELP,
                              RunSign});
// Key scope, as the handler opens a Device and no application or container. The names kVerify and
// RunVerify also occur in cmd_pin.cpp; the unnamed namespaces keep them apart.
const VerbRegistration kVerify({"rsa", "verify", Scope::kKey,
                                "--pubkey FILE --sig FILE [--in FILE] [--digest sha1|sha256]",
                                "check a signature on the key", "--pubkey= --sig= --in= --digest=", nullptr,
                                RunVerify});
// Needs no container either: the public key comes from --pubkey.
const VerbRegistration kEncrypt({"rsa", "encrypt", Scope::kKey, "--pubkey FILE [--in FILE] [--out FILE]",
                                 "PKCS #1 v1.5 encryption of at most k - 11 bytes",
                                 "--pubkey= --in= --out=", nullptr, RunEncrypt});
const VerbRegistration kDecrypt({"rsa", "decrypt", Scope::kContainer, "[--in FILE] [--out FILE]",
                                 "log the user in; decryption with the container's encryption key",
                                 "--in= --out= --pin-fd= --pin-arg=", SKFTOOL_USER_PIN_HELP, RunDecrypt});
// --pubkey must be the signature key of the same container, so rsa gen has to come before this
// command.
const VerbRegistration kImport({"rsa", "import", Scope::kContainer, "--key FILE --pubkey FILE",
                                "import a private key as the container's encryption pair",
                                "--key= --pubkey= --pin-fd= --pin-arg=",
                                "The private key of FILE (PKCS #1 or #8, DER or PEM) is wrapped under the\n"
                                "container's signature public key (--pubkey, what rsa gen wrote) and\n"
                                "imported.\n" SKFTOOL_USER_PIN_HELP,
                                RunImport});

}  // namespace

}  // namespace skftool
