// Encryption and decryption with a session key on the key: cipher encrypt, decrypt.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "key_input.h"
#include "local_io.h"
#include "store_common.h"

namespace skftool {

namespace {

// Encrypts or decrypts one input, held whole in memory, with a session key supplied by the caller
// and loaded into the device. RunCipher serves both verbs: it finds the Algorithm entry first,
// since that fixes the key length and whether an IV is allowed, then takes the key, reads the
// input and opens the device. ReadInput and WriteOutput treat an empty path or "-" as the standard
// stream. Output is opened only after the cipher has succeeded, so a failed run leaves an existing
// file untouched.
struct Algorithm {
    const char* name;
    ULONG id;
    // In bytes; TakeKey receives it as the required length, so 16 means 32 hexadecimal digits and
    // 24 means 48.
    size_t keyLength;
    bool cbc;
};

// A name added here must also go into the --alg error message and the help text, which list the
// names by hand.
const Algorithm kAlgorithms[] = {
    {"sm1-ecb", SGD_SM1_ECB, 16, false},     {"sm1-cbc", SGD_SM1_CBC, 16, true},
    {"ssf33-ecb", SGD_SSF33_ECB, 16, false}, {"ssf33-cbc", SGD_SSF33_CBC, 16, true},
    {"sm4-ecb", SGD_SMS4_ECB, 16, false},    {"sm4-cbc", SGD_SMS4_CBC, 16, true},
    {"3des-ecb", SGD_3DES_ECB, 24, false},
};

const Algorithm* FindAlgorithm(const std::string& name) {
    for (const auto& a : kAlgorithms) {
        if (name == a.name) return &a;
    }
    return nullptr;
}

// The longest input taken (encrypt, decrypt): it is held whole in memory.
constexpr size_t kMaxInput = 1u << 20;

std::string Described(const std::string& path) {
    return path.empty() || path == "-" ? std::string("standard input") : path;
}

// The whole input, from --in FILE or standard input, at most kMaxInput bytes.
// The buffer is sized once, so no partial copy of the data is left in freed
// memory. False with a message in *error.
bool ReadInput(const std::string& path, SecretBytes* data, std::string* error) {
    const bool fromStdin = path.empty() || path == "-";
    const int fd = fromStdin ? STDIN_FILENO : OpenForReading(path);
    if (fd < 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    // Opening a directory for reading can succeed, so it is caught here with a clear message. If
    // fstat itself fails, the check is skipped and read reports any trouble.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!fromStdin) close(fd);
        *error = "cannot read " + Described(path) + ": it is a directory";
        return false;
    }
    // The extra byte is how excess is noticed: 1048576 bytes leave room for one more read, which
    // returns 0, while a longer input fills that byte and makes total 1048577.
    data->bytes.assign(kMaxInput + 1, 0);
    size_t total = 0;
    bool ok = true;
    while (total <= kMaxInput) {
        const ssize_t n = read(fd, data->bytes.data() + total, data->bytes.size() - total);
        // A read interrupted by a signal has transferred nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + Described(path) + ": " + strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    if (!fromStdin) close(fd);
    if (ok && total > kMaxInput) {
        *error = Described(path) + " is longer than " + std::to_string(kMaxInput) + " bytes";
        ok = false;
    }
    if (ok) data->bytes.resize(total);  // within the buffer: nothing is copied
    return ok;
}

// Writes all of the output to --out FILE or standard output; false with a
// message in *error when any of it could not be written.
bool WriteOutput(const std::string& path, const uint8_t* data, size_t n, bool hex, std::string* error) {
    const bool toStdout = path.empty() || path == "-";
    const std::string name = toStdout ? std::string("standard output") : path;
    FILE* f = toStdout ? stdout : fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + name + ": " + strerror(errno);
        return false;
    }
    bool ok = true;
    if (hex) {
        // Breaks the line after every 32 bytes and after the last one: 40 bytes give a line of 64
        // digits and one of 16. The loop stops at the first failed write.
        for (size_t i = 0; i < n && ok; ++i)
            ok = fprintf(f, "%02x%s", data[i], (i % 32 == 31 || i + 1 == n) ? "\n" : "") > 0;
    } else {
        ok = fwrite(data, 1, n, f) == n;
    }
    // fflush stands first so that it runs even after a failed write. Errors in buffered output,
    // such as a full disk, may surface only here.
    ok = fflush(f) == 0 && ok;
    // Saved before fclose, which can overwrite errno.
    int saved = errno;
    if (!toStdout) {
        // The file is closed in any case, but a failure to close is reported only if nothing
        // failed earlier, so the first cause is kept.
        if (fclose(f) != 0 && ok) {
            ok = false;
            saved = errno;
        }
    }
    if (!ok) *error = "cannot write " + name + ": " + strerror(saved);
    return ok;
}

int RunCipher(Call& call) {
    const bool encrypt = call.verb == "encrypt";
    Args& args = call.args;
    std::string alg, ivHex, inPath, outPath, error;
    bool found = false, hasAlg = false, hasIv = false, pad = false, hex = false;
    if (!TakeOption(&args, "--alg", &alg, &hasAlg, &error) ||
        !TakeOption(&args, "--iv", &ivHex, &hasIv, &error) ||
        !TakeOption(&args, "--in", &inPath, &found, &error) ||
        !TakeOption(&args, "--out", &outPath, &found, &error)) {
        return UsageError(call, error);
    }
    // Removes every occurrence, so repeating a flag is harmless. erase returns the next position,
    // which is why the iterator advances only in the other branch.
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--pad" || *it == "--hex") {
            (*it == "--pad" ? pad : hex) = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    // A missing --alg and an unknown name both end as null and share one message.
    const Algorithm* a = hasAlg ? FindAlgorithm(alg) : nullptr;
    if (a == nullptr) {
        return UsageError(call,
                          "--alg must be one of sm1-ecb, sm1-cbc, ssf33-ecb, ssf33-cbc, sm4-ecb, "
                          "sm4-cbc, 3des-ecb");
    }
    SecretBytes key;
    bool keyGiven = false;
    // Cannot move above the algorithm lookup, as it needs keyLength; the test for leftover
    // arguments has to follow it, or the key options would count as unexpected.
    if (!TakeKey(&args, a->keyLength, &key, &keyGiven, &error)) return UsageError(call, error);
    if (!keyGiven) return UsageError(call, "give the session key with --key HEX or --key-fd N");
    if (!args.empty()) return UsageError(call, "unexpected argument '" + args.front() + "'");
    // Zeroed, so a CBC mode without --iv runs with an all-zero IV field and IVLen 0.
    BLOCKCIPHERPARAM param{};
    if (hasIv) {
        std::vector<uint8_t> iv;
        if (!a->cbc) return UsageError(call, "--iv is for the CBC modes");
        // The length test also protects the copy below, which always takes 16 bytes.
        if (!DecodeHex(ivHex, &iv) || iv.size() != 16)
            return UsageError(call, "--iv takes 32 hexadecimal digits");
        std::memcpy(param.IV, iv.data(), 16);
        param.IVLen = 16;
    }
    // With padding on a 16-byte block, 5 data bytes gain 11 bytes of value 11; decryption needs
    // the same setting to remove them.
    param.PaddingType = pad ? 1 : 0;

    SecretBytes data;
    if (!ReadInput(inPath, &data, &error)) {
        Error(error);
        return kExitIo;
    }
    if (data.bytes.empty()) {
        Error("no input data");
        return kExitUsage;
    }

    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    HANDLE hKey = nullptr;
    if (ULONG rc = SKF_SetSymmKey(d.handle(), key.bytes.data(), a->id, &hKey); rc != SAR_OK) {
        return CallFailed("SKF_SetSymmKey", rc);
    }
    ULONG rc = encrypt ? SKF_EncryptInit(hKey, param) : SKF_DecryptInit(hKey, param);
    if (rc != SAR_OK) {
        SKF_CloseHandle(hKey);
        return CallFailed(encrypt ? "SKF_EncryptInit" : "SKF_DecryptInit", rc);
    }
    // The cast loses nothing, as ReadInput allows at most 1048576 bytes.
    const ULONG inLength = static_cast<ULONG>(data.bytes.size());
    ULONG outLength = 0;
    // A null output buffer makes this a length query; the result sizes out for the real call,
    // which runs only if the query succeeded.
    rc = encrypt ? SKF_Encrypt(hKey, data.bytes.data(), inLength, nullptr, &outLength)
                 : SKF_Decrypt(hKey, data.bytes.data(), inLength, nullptr, &outLength);
    SecretBytes out;
    if (rc == SAR_OK) {
        out.bytes.resize(outLength);
        rc = encrypt ? SKF_Encrypt(hKey, data.bytes.data(), inLength, out.bytes.data(), &outLength)
                     : SKF_Decrypt(hKey, data.bytes.data(), inLength, out.bytes.data(), &outLength);
    }
    // Closed before rc is tested, so success and failure of either call share this one close.
    SKF_CloseHandle(hKey);
    if (rc != SAR_OK) return CallFailed(encrypt ? "SKF_Encrypt" : "SKF_Decrypt", rc);
    // From here on outLength, as set by the second call, is the true size. When padding is removed
    // it can be smaller than out, so out.bytes.size() must not be used instead.
    const bool toStdout = outPath.empty() || outPath == "-";
    // In JSON mode raw bytes would spoil the document on standard output, so the result goes in as
    // a hex field, with or without --hex.
    if (JsonMode() && toStdout) {
        Data().Add("hex", Hex(out.bytes.data(), outLength));
        return kExitOk;
    }
    if (!toStdout) Data().Add("out", outPath).Add("bytes", static_cast<uint64_t>(outLength));
    if (!WriteOutput(outPath, out.bytes.data(), outLength, hex, &error)) {
        Error(error);
        return kExitIo;
    }
    return kExitOk;
}

#define SKFTOOL_CIPHER_DETAILS                                                         \
    "The session key is loaded into the key, which runs the cipher (SM4 and 3DES\n"    \
    "run in the library when the key refuses the key value). --alg is one of\n"        \
    "sm1-ecb, sm1-cbc, ssf33-ecb, ssf33-cbc, sm4-ecb, sm4-cbc, 3des-ecb. The key is\n" \
    "32 hexadecimal digits (48 for 3des-ecb), with --key or as one line read from\n"   \
    "file descriptor N with --key-fd (kept out of the process list). --iv gives\n"     \
    "the CBC initial vector (32 hexadecimal digits; zeros without it). --pad adds\n"   \
    "(encrypt) or removes (decrypt) the padding of n bytes of value n; without it\n"   \
    "the data must be a multiple of 16 bytes. Data is read from --in FILE (or\n"       \
    "standard input), at most 1048576 bytes, and written raw to --out FILE (or\n"      \
    "standard output); --hex writes it in hexadecimal.\n"

// Both verbs register the same handler, which tells them apart by comparing call.verb with
// "encrypt". In the option list a trailing = marks an option that takes a value; --pad and --hex
// take none.
const VerbRegistration kEncrypt(
    {"cipher", "encrypt", Scope::kKey,
     "--alg ALG --key-fd N|--key HEX [--iv HEX] [--pad] [--in FILE] [--out FILE] [--hex]",
     "encrypt data with a session key on the key", "--alg= --key= --key-fd= --iv= --pad --in= --out= --hex",
     SKFTOOL_CIPHER_DETAILS, RunCipher});
const VerbRegistration kDecrypt(
    {"cipher", "decrypt", Scope::kKey,
     "--alg ALG --key-fd N|--key HEX [--iv HEX] [--pad] [--in FILE] [--out FILE] [--hex]",
     "decrypt data with a session key on the key", "--alg= --key= --key-fd= --iv= --pad --in= --out= --hex",
     SKFTOOL_CIPHER_DETAILS, RunCipher});

}  // namespace

}  // namespace skftool
