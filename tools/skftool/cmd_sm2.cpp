// SM2 commands: sm2 gen, export, sign, verify, encrypt, decrypt on a container.
//
// Public keys are written as SubjectPublicKeyInfo, PEM (or DER with --der).
// sign hashes the file with SM3 and the signer's Z (the container's
// signature public key and the ID, by default 1234567812345678) through the
// library and writes a DER SM2Signature (SEQUENCE of r and s); verify checks
// one on the key. encrypt writes the GM/T 0009 DER ciphertext (or the raw
// ECCCIPHERBLOB with --blob); decrypt takes either. So openssl checks and
// decrypts what these write, and the other way round. gen, sign and decrypt
// log the user in first; the user PIN comes from a prompt without echo,
// --pin-fd N or --pin-arg PIN.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pem.h"
#include "store_common.h"

namespace skftool {

namespace {

constexpr const char* kDefaultId = "1234567812345678";
constexpr size_t kMaxPlain = 32;  // what the key encrypts at once
// The AlgorithmIdentifier of an SM2 public key: id-ecPublicKey and the
// curve 1.2.156.10197.1.301.
const Bytes kSm2Algorithm = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                             0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// ---- DER ------------------------------------------------------------------

// A 32-byte big-endian value as a DER INTEGER.
Bytes IntegerOf(const uint8_t* v) {
    // The blobs keep 256-bit values in 64-byte big-endian fields, so callers pass the field
    // address plus 32 to reach the half that holds the value. Exactly 32 bytes are read from v.
    return Integer(Bytes(v, v + 32));
}
// An INTEGER's contents as 32 bytes; false for a negative or longer value.
bool Value32(const Der& v, uint8_t out[32]) {
    size_t at = 0;
    // Empty contents are refused, and a set top bit in the first byte means a negative INTEGER. A
    // positive value that begins with 0x80 or more therefore comes as 33 bytes with a leading 00,
    // which the loop below skips.
    if (v.left == 0 || v.at[0] & 0x80) return false;
    while (at < v.left && v.left - at > 32 && v.at[at] == 0) ++at;
    if (v.left - at > 32) return false;
    std::memset(out, 0, 32);
    // Right-aligns the value: the single byte 05 lands in out[31] after 31 zeros, while 00
    // followed by 32 bytes has at == 1 and fills out from its start. out is written only after the
    // length checks, so it is untouched on failure.
    std::memcpy(out + 32 - (v.left - at), v.at + at, v.left - at);
    return true;
}

// The SubjectPublicKeyInfo: the key is the point 04 || X || Y.
Bytes SpkiOf(const ECCPUBLICKEYBLOB& blob) {
    // Made at its full size at once: growing a one-byte vector here makes
    // GCC 12 at -O3 warn falsely (-Warray-bounds) inside the library's copy.
    Bytes point(65, 0);
    point[0] = 0x04;
    std::memcpy(point.data() + 1, blob.XCoordinate + 32, 32);
    std::memcpy(point.data() + 33, blob.YCoordinate + 32, 32);
    return SubjectPublicKeyInfo(kSm2Algorithm, point);
}

// r and s sit in the low halves of 64-byte fields, as the coordinates do. SignatureOfDer reads
// this encoding back.
Bytes SignatureDer(const ECCSIGNATUREBLOB& sig) {
    return Tlv(0x30, Concat({IntegerOf(sig.r + 32), IntegerOf(sig.s + 32)}));
}
bool SignatureOfDer(const Bytes& der, ECCSIGNATUREBLOB* sig) {
    Der all{der.data(), der.size()}, seq, r, s;
    *sig = {};
    // The two tests for left == 0 refuse bytes after the SEQUENCE and further elements after s. A
    // false result can leave r already filled in *sig, so callers must not use it then.
    return all.Take(0x30, &seq) && all.left == 0 && seq.Take(0x02, &r) && seq.Take(0x02, &s) &&
           seq.left == 0 && Value32(r, sig->r + 32) && Value32(s, sig->s + 32);
}

// A cipher blob with room for the longest C2 that the key decrypts.
struct CipherBuffer {
    // ECCCIPHERBLOB declares one byte of Cipher, hence the -1 before the room for C2 is added. The
    // zero fill matters too: CipherOf writes only the low halves of the coordinates for DER input
    // and relies on the high halves being zero.
    Bytes bytes = Bytes(sizeof(ECCCIPHERBLOB) - 1 + kMaxPlain, 0);
    // The pointer leads into bytes, so it is valid only until bytes is reallocated.
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
    // Length of a blob whose C2 has cipherLen bytes. CipherOf demands this exact length of a raw
    // blob, and encrypt --blob writes exactly this many bytes.
    size_t size(ULONG cipherLen) const { return sizeof(ECCCIPHERBLOB) - 1 + cipherLen; }
};

// Reads CipherLen bytes from Cipher, so c must be a filled blob with at least that much room
// behind it. The C2 length is not stored as a field of its own; the last OCTET STRING carries it.
Bytes CipherDer(ECCCIPHERBLOB* c) {
    return Tlv(0x30, Concat({IntegerOf(c->XCoordinate + 32), IntegerOf(c->YCoordinate + 32),
                             Tlv(0x04, Bytes(c->HASH, c->HASH + 32)),
                             Tlv(0x04, Bytes(c->Cipher, c->Cipher + c->CipherLen))}));
}
// A GM/T 0009 DER ciphertext (SEQUENCE of x, y, hash, ciphertext) or a raw
// ECCCIPHERBLOB; false for anything else or a ciphertext above 32 bytes.
bool CipherOf(const Bytes& in, CipherBuffer* c) {
    ECCCIPHERBLOB* b = c->get();
    // The first byte tells the two forms apart: 0x30 is the DER SEQUENCE tag, while a raw blob
    // starts with the high half of XCoordinate, which is zero for a 256-bit value.
    if (!in.empty() && in[0] == 0x30) {
        Der all{in.data(), in.size()}, seq, x, y, hash, c2;
        // The chain stops at the first mismatch. The limits on hash.left and c2.left must hold
        // before the copies below, because they keep those inside HASH and the buffer. Value32
        // writes straight into the blob, so a false result can leave it partly filled.
        if (!all.Take(0x30, &seq) || all.left != 0 || !seq.Take(0x02, &x) || !seq.Take(0x02, &y) ||
            !seq.Take(0x04, &hash) || !seq.Take(0x04, &c2) || seq.left != 0 || hash.left != 32 ||
            c2.left == 0 || c2.left > kMaxPlain || !Value32(x, b->XCoordinate + 32) ||
            !Value32(y, b->YCoordinate + 32)) {
            return false;
        }
        std::memcpy(b->HASH, hash.at, 32);
        b->CipherLen = static_cast<ULONG>(c2.left);
        std::memcpy(b->Cipher, c2.at, c2.left);
        return true;
    }
    if (in.size() < sizeof(ECCCIPHERBLOB) - 1) return false;
    ULONG n = 0;
    // CipherLen is copied out with memcpy because the input bytes need not be aligned for a ULONG.
    // The size check above makes sure that the field is there to read.
    std::memcpy(&n, in.data() + offsetof(ECCCIPHERBLOB, CipherLen), sizeof(n));
    // The range of n is tested before it is used as a length. With n = 16 the input must be
    // exactly 16 bytes longer than the fixed part; a shorter or longer one is refused, so the copy
    // below always fits the buffer.
    if (n == 0 || n > kMaxPlain || in.size() != c->size(n)) return false;
    std::memcpy(c->bytes.data(), in.data(), in.size());
    return true;
}

// ---- Arguments ------------------------------------------------------------

struct Sm2Args {
    std::string app, container, in, out, sig, id = kDefaultId;
    // TRUE selects the signature pair and FALSE the encryption pair, in the form the SKF calls
    // take.
    BOOL sign = TRUE;
    bool der = false, blob = false;
    StoreOptions options;
};

bool TakeSm2Args(Call& call, Sm2Args* a, int* exit_code) {
    const std::string& sub = call.verb;
    Args* args = &call.args;
    std::string error;
    bool found = false;
    bool enc = false, sign = false;
    if (!TakeSignOrEnc(call, &enc, &sign, exit_code)) return false;
    // encrypt and decrypt use the encryption pair unless told otherwise.
    const bool crypt = sub == "encrypt" || sub == "decrypt";
    a->sign = sign || (!enc && !crypt) ? TRUE : FALSE;
    a->der = TakeFlag(args, "--der");
    a->blob = TakeFlag(args, "--blob");
    bool idFound = false;
    if (!TakeOption(args, "--in", &a->in, &found, &error) ||
        !TakeOption(args, "--out", &a->out, &found, &error) ||
        !TakeOption(args, "--sig", &a->sig, &found, &error) ||
        !TakeOption(args, "--id", &a->id, &idFound, &error)) {
        *exit_code = UsageError(call, error);
        return false;
    }
    if (a->id.empty() || a->id.size() > 448) {
        *exit_code = UsageError(call, "--id must be 1 to 448 bytes");
        return false;
    }
    const bool login = sub == "gen" || sub == "sign" || sub == "decrypt";
    if (!TakeStoreOptions(call, login, &a->options, exit_code)) return false;
    if (int rc = NoExtraArguments(call, *args); rc != kExitOk) {
        *exit_code = rc;
        return false;
    }
    a->app = call.app;
    a->container = call.container;
    if ((sub == "sign" || sub == "verify" || sub == "encrypt" || sub == "decrypt") && a->in.empty()) {
        *exit_code = UsageError(call, "sm2 " + sub + " needs --in FILE");
        return false;
    }
    if (sub == "verify" && a->sig.empty()) {
        *exit_code = UsageError(call, "sm2 verify needs --sig FILE");
        return false;
    }
    if (a->in == "-" && a->options.login && PinFromPrompt(a->options)) {
        *exit_code = UsageError(call, "with the input on standard input, give the PIN with --pin-fd N");
        return false;
    }
    return true;
}

// Fetches the public key of the chosen pair and makes sure it is an SM2 key. On false the message
// is printed and *exit_code is set, so the caller just returns.
bool ExportPublic(HCONTAINER h, BOOL sign, ECCPUBLICKEYBLOB* blob, int* exit_code) {
    ULONG type = 0;
    if (ULONG rc = SKF_GetContainerType(h, &type); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_GetContainerType", rc);
        return false;
    }
    // The call takes the room available in len and returns the length written, which is compared
    // with the blob size below.
    ULONG len = sizeof(*blob);
    if (ULONG rc = SKF_ExportPublicKey(h, sign, reinterpret_cast<BYTE*>(blob), &len); rc != SAR_OK) {
        *exit_code = CallFailed("SKF_ExportPublicKey", rc);
        return false;
    }
    // Checked after the export, so a failing library call is reported under its own name. A
    // container of another type, or a key of another size, cannot be read as an ECCPUBLICKEYBLOB.
    if (type != 2 || len != sizeof(*blob)) {
        Error("the container holds no SM2 key pair");
        *exit_code = kExitCallFailed;
        return false;
    }
    return true;
}

// SM3(Z || M) through the library, Z of the public key and the ID.
bool Digest(DEVHANDLE dev, ECCPUBLICKEYBLOB* pub, const std::string& id, const Bytes& msg, uint8_t digest[32],
            int* exit_code) {
    std::string idText = id;
    HANDLE h = nullptr;
    ULONG rc = SKF_DigestInit(dev, SGD_SM3, pub, reinterpret_cast<BYTE*>(idText.data()),
                              static_cast<ULONG>(idText.size()), &h);
    if (rc != SAR_OK) {
        *exit_code = CallFailed("SKF_DigestInit", rc);
        return false;
    }
    ULONG n = 32;
    Bytes data = msg;
    rc = SKF_Digest(h, data.data(), static_cast<ULONG>(data.size()), digest, &n);
    SKF_CloseHandle(h);
    if (rc != SAR_OK) {
        *exit_code = CallFailed("SKF_Digest", rc);
        return false;
    }
    if (n != 32) {  // the call succeeded, so its result code says nothing about this
        Error("SKF_Digest gave " + std::to_string(n) + " bytes, not the 32 of SM3");
        *exit_code = kExitCallFailed;
        return false;
    }
    return true;
}

int RunSm2(Call& call) {
    const std::string sub = call.verb;
    Sm2Args a;
    int exit_code = kExitOk;
    if (!TakeSm2Args(call, &a, &exit_code)) return exit_code;

    Bytes input, sigInput;
    if (!a.in.empty() && !ReadLocal(a.in, &input)) return kExitIo;
    if (!a.sig.empty() && !ReadLocal(a.sig, &sigInput)) return kExitIo;
    CipherBuffer cipher;
    if (sub == "decrypt" && !CipherOf(input, &cipher)) {
        Error("the input is not an SM2 ciphertext of 1 to 32 bytes (GM/T 0009 DER or ECCCIPHERBLOB)");
        return kExitUsage;
    }
    if (sub == "encrypt" && (input.empty() || input.size() > kMaxPlain)) {
        Error("SM2 encryption on the key takes 1 to 32 bytes");
        return kExitUsage;
    }
    ECCSIGNATUREBLOB sig{};
    if (sub == "verify" && !SignatureOfDer(sigInput, &sig)) {
        Error("the signature is not a DER SM2Signature");
        return kExitUsage;
    }

    AppSession s(a.options, a.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer c(s, a.container);
    if (!c.ok()) return c.exit_code();

    ECCPUBLICKEYBLOB pub{};
    if (sub == "gen") {
        if (ULONG rc = SKF_GenECCKeyPair(c.get(), SGD_SM2_1, &pub); rc != SAR_OK)
            return CallFailed("SKF_GenECCKeyPair", rc);
    } else if (sub != "decrypt" && !ExportPublic(c.get(), a.sign, &pub, &exit_code)) {
        return exit_code;
    }
    if (sub == "gen" || sub == "export") {
        const Bytes der = SpkiOf(pub);
        return WriteLocal(a.out, a.der ? der : ToPem("PUBLIC KEY", der), !a.der) ? kExitOk : kExitIo;
    }
    if (sub == "sign" || sub == "verify") {
        uint8_t digest[32];
        if (!Digest(s.dev(), &pub, a.id, input, digest, &exit_code)) return exit_code;
        if (sub == "verify") {
            const ULONG rc = SKF_ECCVerify(s.dev(), &pub, digest, 32, &sig);
            if (rc == SAR_FAIL) {
                Say("signature invalid\n");
                Data().Add("valid", false);
                NoteFailedCall("SKF_ECCVerify", rc, "the signature does not verify");
                return kExitCallFailed;
            }
            if (rc != SAR_OK) return CallFailed("SKF_ECCVerify", rc);
            Say("signature valid\n");
            Data().Add("valid", true);
            return kExitOk;
        }
        if (ULONG rc = SKF_ECCSignData(c.get(), digest, 32, &sig); rc != SAR_OK)
            return CallFailed("SKF_ECCSignData", rc);
        return WriteLocal(a.out, SignatureDer(sig)) ? kExitOk : kExitIo;
    }
    if (sub == "encrypt") {
        if (ULONG rc = SKF_ExtECCEncrypt(s.dev(), &pub, input.data(), static_cast<ULONG>(input.size()),
                                         cipher.get());
            rc != SAR_OK) {
            return CallFailed("SKF_ExtECCEncrypt", rc);
        }
        if (a.blob) {
            cipher.bytes.resize(cipher.size(cipher.get()->CipherLen));
            return WriteLocal(a.out, cipher.bytes) ? kExitOk : kExitIo;
        }
        return WriteLocal(a.out, CipherDer(cipher.get())) ? kExitOk : kExitIo;
    }
    // decrypt: the plaintext is written only where asked (standard output by default).
    Bytes plain(128, 0);
    ULONG n = static_cast<ULONG>(plain.size());
    const ULONG rc = SKF_PrvKeyDecrypt(c.get(), a.sign ? 2 : 1, cipher.get(), plain.data(), &n);
    if (rc != SAR_OK) return CallFailed("SKF_PrvKeyDecrypt", rc);
    plain.resize(n);
    return WriteLocalAndWipe(a.out, &plain) ? kExitOk : kExitIo;
}

#define SKFTOOL_SM2_DETAILS                                                         \
    "Z is made from the signature public key and the ID (default\n"                 \
    "1234567812345678), as `openssl pkeyutl -rawin -digest sm3 -pkeyopt\n"          \
    "distid:ID` expects. Output goes to FILE or standard output; '-' as FILE\n"     \
    "is standard input or output. The user PIN is asked for without echo;\n"        \
    "--pin-fd N reads it from file descriptor N, --pin-arg PIN takes it from the\n" \
    "command line.\n"

const VerbRegistration kGen({"sm2", "gen", Scope::kContainer, "[--out FILE] [--der]",
                             "log the user in, make a new signature pair on the key, write its public key",
                             "--out= --der --pin-fd= --pin-arg=", SKFTOOL_SM2_DETAILS, RunSm2});
const VerbRegistration kExport({"sm2", "export", Scope::kContainer, "[--sign|--enc] [--out FILE] [--der]",
                                "a pair's public key (SubjectPublicKeyInfo, PEM or DER)",
                                "--sign --enc --out= --der", SKFTOOL_SM2_DETAILS, RunSm2});
const VerbRegistration kSign({"sm2", "sign", Scope::kContainer, "--in FILE [--id ID] [--out FILE]",
                              "log the user in and sign SM3(Z || FILE): a DER SM2Signature",
                              "--in= --out= --id= --pin-fd= --pin-arg=", SKFTOOL_SM2_DETAILS, RunSm2});
const VerbRegistration kVerify({"sm2", "verify", Scope::kContainer,
                                "--in FILE --sig FILE [--id ID] [--sign|--enc]",
                                "check a DER SM2Signature of FILE on the key",
                                "--in= --sig= --id= --sign --enc", SKFTOOL_SM2_DETAILS, RunSm2});
const VerbRegistration kEncrypt({"sm2", "encrypt", Scope::kContainer,
                                 "--in FILE [--sign|--enc] [--out FILE] [--der|--blob]",
                                 "encrypt 1 to 32 bytes to a pair: GM/T 0009 DER, or the raw ECCCIPHERBLOB",
                                 "--in= --out= --der --blob --sign --enc", SKFTOOL_SM2_DETAILS, RunSm2});
const VerbRegistration kDecrypt({"sm2", "decrypt", Scope::kContainer, "--in FILE [--sign|--enc] [--out FILE]",
                                 "log the user in and decrypt a GM/T 0009 DER ciphertext or an ECCCIPHERBLOB",
                                 "--in= --out= --sign --enc --pin-fd= --pin-arg=", SKFTOOL_SM2_DETAILS,
                                 RunSm2});

}  // namespace

}  // namespace skftool
