// mac compute: the CBC-MAC of a file under a session key, on the key.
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

// Computes a MAC over a file or standard input on the key and prints the 16 bytes in hexadecimal.
// RunMac checks its options and opens the input before it opens the Device, so a malformed option
// is reported without touching the key. It then sets the session key, starts the MAC, passes each
// chunk from ReadFull to SKF_MacUpdate and ends with SKF_MacFinal. MacHandles owns the two handles
// made on the way, and the CommandRegistration at the end ties the command name to RunMac.
constexpr size_t kChunk = 64 * 1024;  // a multiple of 16
constexpr size_t kBlock = 16;

// Pairs the --alg word with the id given to SKF_SetSymmKey. The error message and the help text
// name the choices separately, so a new row needs both changed.
struct MacAlgorithm {
    const char* name;
    ULONG id;
};
const MacAlgorithm kMacAlgorithms[] = {{"sm1", SGD_SM1_MAC}, {"ssf33", SGD_SSF33_MAC}};

// Reads up to n bytes (fewer only at the end of the input).
bool ReadFull(int fd, uint8_t* out, size_t n, size_t* got, std::string* error) {
    *got = 0;
    // A pipe may give fewer bytes than asked, so reading goes on until the buffer is full. RunMac
    // takes a count below n as the end of the input; a short read passed on would end the MAC too
    // early.
    while (*got < n) {
        const ssize_t r = read(fd, out + *got, n - *got);
        // A signal that arrives before any data is no failure; the same read is tried again.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *error = strerror(errno);
            return false;
        }
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return true;
}

// The MAC handle of the command and its session key; closed on
// destruction.
struct MacHandles {
    HANDLE key = nullptr;
    HANDLE mac = nullptr;
    // The MAC handle goes first because it was made from the key handle. The null tests cover a
    // return between the two calls.
    ~MacHandles() {
        if (mac != nullptr) SKF_CloseHandle(mac);
        if (key != nullptr) SKF_CloseHandle(key);
    }
};

int RunMac(Call& call) {
    Args& args = call.args;
    std::string alg = "sm1", ivHex, inPath, error;
    bool found = false, hasIv = false;
    if (!TakeOption(&args, "--alg", &alg, &found, &error) ||
        !TakeOption(&args, "--iv", &ivHex, &hasIv, &error) ||
        !TakeOption(&args, "--in", &inPath, &found, &error)) {
        return UsageError(call, error);
    }
    bool pad = false;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--pad") {
            pad = true;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    const MacAlgorithm* a = nullptr;
    for (const auto& m : kMacAlgorithms) {
        if (alg == m.name) a = &m;
    }
    if (a == nullptr) return UsageError(call, "--alg must be sm1 or ssf33");
    SecretBytes key;
    bool keyGiven = false;
    if (!TakeKey(&args, 16, &key, &keyGiven, &error)) return UsageError(call, error);
    if (!keyGiven) return UsageError(call, "give the session key with --key-fd N (or --key HEX)");
    if (!args.empty()) return UsageError(call, "unexpected argument '" + args.front() + "'");
    BLOCKCIPHERPARAM param{};
    if (hasIv) {
        std::vector<uint8_t> iv;
        if (!DecodeHex(ivHex, &iv) || iv.size() != kBlock)
            return UsageError(call, "--iv takes 32 hexadecimal digits");
        std::memcpy(param.IV, iv.data(), kBlock);
        param.IVLen = kBlock;
    }

    const bool fromStdin = inPath.empty() || inPath == "-";
    const std::string inName = fromStdin ? std::string("standard input") : inPath;
    const int fd = fromStdin ? STDIN_FILENO : OpenForReading(inPath);
    if (fd < 0) {
        Error("cannot read " + inPath + ": " + strerror(errno));
        return kExitIo;
    }
    struct FdCloser {
        int fd;
        bool close_it;
        ~FdCloser() {
            if (close_it) close(fd);
        }
    } closer{fd, !fromStdin};
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        Error("cannot read " + inName + ": it is a directory");
        return kExitIo;
    }

    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    MacHandles h;
    if (ULONG rc = SKF_SetSymmKey(d.handle(), key.bytes.data(), a->id, &h.key); rc != SAR_OK)
        return CallFailed("SKF_SetSymmKey", rc);
    if (ULONG rc = SKF_MacInit(h.key, &param, &h.mac); rc != SAR_OK) return CallFailed("SKF_MacInit", rc);

    // The data goes to the key in whole chunks; the last one is padded when
    // asked (ISO/IEC 9797-1 method 2: 80, then zeros to a whole block). A
    // regular file of known size shows its progress on a terminal.
    Progress progress("MAC over", S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0);
    SecretBytes buffer;
    buffer.bytes.assign(kChunk + kBlock, 0);
    uint64_t total = 0;
    for (;;) {
        size_t got = 0;
        if (!ReadFull(fd, buffer.bytes.data(), kChunk, &got, &error)) {
            Error("cannot read " + inName + ": " + error);
            return kExitIo;
        }
        total += got;
        progress.Update(total);
        const bool last = got < kChunk;
        size_t n = got;
        if (last && pad) {
            buffer.bytes[n++] = 0x80;
            while (n % kBlock != 0) buffer.bytes[n++] = 0x00;
        }
        if (last && n % kBlock != 0) {
            Error(inName + " is " + std::to_string(total) +
                  " bytes, not a multiple of 16; --pad adds the padding of ISO/IEC 9797-1 method 2");
            return kExitUsage;
        }
        if (last && total == 0 && n == 0) {
            Error("no input data");
            return kExitUsage;
        }
        if (n > 0) {
            if (ULONG rc = SKF_MacUpdate(h.mac, buffer.bytes.data(), static_cast<ULONG>(n)); rc != SAR_OK)
                return CallFailed("SKF_MacUpdate", rc);
        }
        if (last) break;
    }
    uint8_t mac[kBlock] = {};
    ULONG macLength = sizeof(mac);
    if (ULONG rc = SKF_MacFinal(h.mac, mac, &macLength); rc != SAR_OK) return CallFailed("SKF_MacFinal", rc);
    if (macLength != kBlock) {
        Error("SKF_MacFinal gave " + std::to_string(macLength) + " bytes, not 16");
        return kExitCallFailed;
    }
    Say("%s\n", Hex(mac, sizeof(mac)).c_str());
    Data().Add("mac", Hex(mac, sizeof(mac))).Add("bytes", static_cast<uint64_t>(total));
    return kExitOk;
}

const VerbRegistration kMac({"mac", "compute", Scope::kKey,
                             "--key-fd N|--key HEX [--alg sm1|ssf33] [--iv HEX] [--pad] [--in FILE]",
                             "the CBC-MAC of a file under a session key, on the key",
                             "--key= --key-fd= --alg= --iv= --in= --pad",
                             "The data is encrypted in CBC mode under the session key on the key (SM1 by\n"
                             "default, or SSF33) from the initial vector --iv (32 hexadecimal digits; zeros\n"
                             "without it), and the last 16-byte block, the MAC, is printed in hexadecimal.\n"
                             "The key is 32 hexadecimal digits, read as one line from file descriptor N\n"
                             "with --key-fd (kept out of the process list), or given with --key. The data\n"
                             "comes from --in FILE (or standard input) and must be a multiple of 16 bytes;\n"
                             "--pad appends 80 and then zeros to a whole block (ISO/IEC 9797-1 method 2).\n"
                             "A file above 4 KiB shows its progress when standard error is a terminal.\n",
                             RunMac});

}  // namespace

}  // namespace skftool
