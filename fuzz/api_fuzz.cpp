// libFuzzer target: the exported functions against a real virtual key, with
// records and arguments from the fuzz input. A vkey started at
// initialisation holds application "APP" (user logged in), file "F1",
// container "CSM2" (an SM2 pair) and container "CRSA" (an RSA-1024 pair).
//
// Input:
//   byte 0      the case (modulo the table's size)
//   byte 1      bit 0: the log is on (written to /dev/null)
//   the rest    the case's bytes: records (RSA and ECC public and private
//               blobs, cipher blobs, envelopes, cipher parameters, a
//               certificate), then numbers and lengths as 32-bit values,
//               and names; missing bytes read as zero
//
// Every buffer handed over is as long as the length stated with it (at most
// kMaxBuffer; a larger stated length gets kMaxBuffer bytes, and the functions
// it is given to refuse such lengths). Where a function takes any length
// (file writes, ciphers, MACs, certificates up to 65535 bytes) the stated
// length itself is kept within kMaxBuffer; the argument table tries the huge
// ones. A certificate that imports must export
// unchanged; a case whose call reports success without its output is a
// finding (abort).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/log.h"
#include "platform/platform.h"
#include "skf.h"

#ifndef SKF_VT_VKEY_PATH
#error "SKF_VT_VKEY_PATH names the vkey program"
#endif

namespace {

using Bytes = std::vector<uint8_t>;
// One more than the 65535 bytes allowed for a certificate, so a length just past that limit is
// still backed by a full buffer.
constexpr size_t kMaxBuffer = 65536;

// The SKF calls take non-const char pointers, so callers copy these PINs into local strings and
// pass the copies.
const std::string kUserPin = "Us3r#Pin";
const std::string kAdminPin = "Adm1n#Pin";

std::string gDir;
// Greater than zero only while there is a child to stop. StopKey relies on this, since kill with
// pid 0 would signal the fuzzer's whole process group.
pid_t gKey = 0;
// Prepare opens this handle and the three below once, and every input shares them. Cases close
// only handles they opened themselves; closing one of these would make the later inputs fail early
// and test little.
DEVHANDLE gDev = nullptr;
HAPPLICATION gApp = nullptr;
HCONTAINER gSm2 = nullptr;
HCONTAINER gRsa = nullptr;
ECCPUBLICKEYBLOB gSm2Pub{};
RSAPUBLICKEYBLOB gRsaPub{};

// The date must agree with the file name veltrane_20000101.log that StartKey links to /dev/null.
// If only one of them changes, the log goes to a real file that grows with every input. The clock
// hook receives this object's address, so it has to have static lifetime.
const platform::LocalTime kLogDay{2000, 1, 1, 12, 0, 0, 0};

// Reads the fuzz input in order; past its end, zeros.
struct Reader {
    const uint8_t* data;
    size_t size;
    // May move beyond size, so code that computes size - at must first test at < size or the
    // unsigned subtraction wraps.
    size_t at = 0;
    // Returns exactly n bytes whatever is left, so callers can use the result without checking.
    // With size 10 and at 8, Take(4) copies two bytes, leaves two zeros and moves at to 12; later
    // reads are all zeros.
    Bytes Take(size_t n) {
        Bytes b(n, 0);
        const size_t k = at < size ? std::min(n, size - at) : 0;
        if (k > 0) std::memcpy(b.data(), data + at, k);
        at += n;
        return b;
    }
    template <typename T>
    T Record() {
        // Copying bytes avoids a misaligned read, since a record can start at any offset of the
        // input. T must be trivially copyable, and its integers are taken in the host's byte
        // order.
        T t;
        const Bytes b = Take(sizeof(T));
        std::memcpy(&t, b.data(), sizeof(T));
        return t;
    }
    ULONG U32() { return Record<ULONG>(); }
    // A stated length: small ones mostly, any value sometimes.
    ULONG Length() {
        // Bytes 0 to 239 are the length itself; the 16 values from 0xF0 up are followed by a
        // 32-bit length. Byte 0x20 gives 32, while F0 00 00 01 00 gives 65536 on a little-endian
        // host.
        const uint8_t kind = Take(1)[0];
        if (kind < 0xF0) return kind;
        return U32();
    }
    Bytes Rest() { return at < size ? Take(size - at) : Bytes{}; }
    std::string Name() {
        // At most 79 input bytes, so a name has up to 80 characters with its leading letter.
        const uint8_t n = Take(1)[0] % 80;
        Bytes b = Take(n);
        // Names begin with 'Z', so a fuzzed delete never reaches the key's
        // own application, file or containers.
        std::string s = "Z";
        // A zero byte would end the C string early, so it becomes a dot: the bytes 03 41 00 42
        // give "ZA.B". Names cut short by the end of the input are padded with dots for the same
        // reason.
        for (uint8_t c : b) s.push_back(c == 0 ? '.' : static_cast<char>(c));
        return s;
    }
};

// A buffer of the stated length (capped), from the input.
Bytes Buffer(Reader& r, ULONG stated) {
    // The callee is still told the uncapped length when the case passes it on: a stated 0x10000000
    // is backed by 65536 bytes. For a stated 0 the vector is empty and its data() may be null.
    return r.Take(std::min<size_t>(stated, kMaxBuffer));
}

// An output buffer for a stated length: never a null pointer (that would be
// a length query).
Bytes OutBuf(size_t n) {
    return Bytes(std::max<size_t>(n, 1));
}

// Aborting makes libFuzzer report and save the input, and unlike assert it also works in builds
// with NDEBUG.
void Check(bool ok) {
    if (!ok) std::abort();
}

void StopKey() {
    if (gKey > 0) {
        kill(gKey, SIGTERM);
        // The child is reaped before its folder is removed, so it cannot write there during the
        // removal. Clearing gKey afterwards keeps a second call from signalling a pid that may
        // have been reused.
        waitpid(gKey, nullptr, 0);
        gKey = 0;
    }
    std::error_code ec;
    if (!gDir.empty()) std::filesystem::remove_all(gDir, ec);
}

void StartKey() {
    char t[] = "/tmp/skf_api_fuzz.XXXXXX";
    if (mkdtemp(t) == nullptr) std::abort();
    gDir = t;
    // Both paths are built before the fork, so the child only has to pass existing strings to
    // execl.
    const std::string state = gDir + "/k0.state", sock = gDir + "/k0.sock";
    gKey = fork();
    if (gKey == 0) {
        // StopKey runs from atexit, which abort skips. This setting survives execl and has the
        // kernel kill the key when the fuzzer dies on a finding.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = open("/dev/null", O_WRONLY);
        // Keeps the key's output out of the fuzzer's own.
        dup2(fd, 1);
        dup2(fd, 2);
        execl(SKF_VT_VKEY_PATH, SKF_VT_VKEY_PATH, "--dir", gDir.c_str(), "--state", state.c_str(), "--name",
              "k0", "--init", "--serial", "0123456789abcdef", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
        // from the fuzzer, which exit would run and flush a second time.
        _exit(127);
    }
    // Waits up to about ten seconds (2000 times 5 ms). A key program that could not be started
    // also shows up here, as a socket that never appears, and the check below then aborts.
    for (int i = 0; i < 2000 && !std::filesystem::exists(sock); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Check(std::filesystem::exists(sock));
    atexit(StopKey);
    setenv("SKF_VT_VKEY_DIR", gDir.c_str(), 1);
    // The process id in the prefix keeps parallel fuzzing processes from sharing the library's
    // named objects.
    setenv("SKF_VT_MUTEX_NAMESPACE", ("skf_api_fuzz_" + std::to_string(getpid()) + "_").c_str(), 1);
    // The log: a folder whose day's file (clock pinned) is /dev/null.
    const std::string log = gDir + "/log";
    std::filesystem::create_directory(log);
    Check(symlink("/dev/null", (log + "/veltrane_20000101.log").c_str()) == 0);
    setenv("SKF_VT_LOG_DIR", log.c_str(), 1);
    SetLogClockForTest(&kLogDay);
}

ULONG Login() {
    ULONG retry = 0;
    // Fresh copies on each call, as the library gets writable pointers to them. The
    // administrator's result is dropped; only the user's is returned, which Prepare insists on.
    std::string admin = kAdminPin, user = kUserPin;
    SKF_VerifyPIN(gApp, ADMIN_TYPE, admin.data(), &retry);
    return SKF_VerifyPIN(gApp, USER_TYPE, user.data(), &retry);
}

// SKF_GenRandom(8), the challenge encrypted by the key under the default
// device-authentication key, SKF_DevAuth.
ULONG DevAuth() {
    // The key supplies 8 random bytes and the rest stays zero, making the single 16-byte block
    // that the cipher needs.
    BYTE challenge[16] = {};
    if (ULONG rc = SKF_GenRandom(gDev, challenge, 8); rc != SAR_OK) return rc;
    BYTE value[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    HANDLE k = nullptr;
    if (ULONG rc = SKF_SetSymmKey(gDev, value, SGD_SSF33_ECB, &k); rc != SAR_OK) return rc;
    BLOCKCIPHERPARAM p{};
    BYTE proof[16] = {};
    ULONG n = sizeof proof;
    ULONG rc = SKF_EncryptInit(k, p);
    // Runs only if the initialisation succeeded. Either way the key handle is closed below before
    // the result is looked at, so no path past this point leaks it.
    if (rc == SAR_OK) rc = SKF_Encrypt(k, challenge, 16, proof, &n);
    SKF_CloseHandle(k);
    return rc == SAR_OK ? SKF_DevAuth(gDev, proof, n) : rc;
}

// The order matters: device authentication comes before the application is created, and the login
// before the file and containers. Every step is checked, so the cases can use the global handles
// without testing them.
void Prepare() {
    StartKey();
    char names[128] = {};
    ULONG size = sizeof names;
    Check(SKF_EnumDev(TRUE, names, &size) == SAR_OK);
    // SKF_EnumDev writes zero-terminated names one after another, so the buffer's start serves as
    // the name of the first device.
    Check(SKF_ConnectDev(names, &gDev) == SAR_OK);
    Check(DevAuth() == SAR_OK);
    std::string app = "APP", admin = kAdminPin, user = kUserPin, sm2 = "CSM2", rsa = "CRSA", file = "F1";
    // The 15 tries for each PIN leave room for the wrong ones that a Pins input makes before Login
    // runs again.
    Check(SKF_CreateApplication(gDev, app.data(), admin.data(), 15, user.data(), 15, SECURE_ANYONE_ACCOUNT,
                                &gApp) == SAR_OK);
    Check(Login() == SAR_OK);
    Check(SKF_CreateFile(gApp, file.data(), 256, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) == SAR_OK);
    Check(SKF_CreateContainer(gApp, sm2.data(), &gSm2) == SAR_OK);
    Check(SKF_GenECCKeyPair(gSm2, SGD_SM2_1, &gSm2Pub) == SAR_OK);
    Check(SKF_CreateContainer(gApp, rsa.data(), &gRsa) == SAR_OK);
    Check(SKF_GenRSAKeyPair(gRsa, 1024, &gRsaPub) == SAR_OK);
}

// The cases. Each reads what it needs from r.
void RsaVerify(Reader& r) {
    RSAPUBLICKEYBLOB blob = r.Record<RSAPUBLICKEYBLOB>();
    // Declarators are initialised from left to right, so dataLen is read before signLen. The order
    // of reads is the input format: changing it gives saved inputs another meaning.
    const ULONG dataLen = r.Length(), signLen = r.Length();
    Bytes data = Buffer(r, dataLen), sig = Buffer(r, signLen);
    // The result is ignored, as fuzzed keys and signatures may rightly be refused. What counts
    // here is that the call returns without a memory error.
    SKF_RSAVerify(gDev, &blob, data.data(), dataLen, sig.data(), signLen);
}

void RsaPublicOperation(Reader& r) {
    RSAPUBLICKEYBLOB blob = r.Record<RSAPUBLICKEYBLOB>();
    const ULONG inLen = r.Length();
    ULONG outLen = r.Length();
    Bytes in = Buffer(r, inLen), out = OutBuf(std::min<size_t>(outLen, kMaxBuffer));
    // The same cap as the buffer above, so the length told to the library never exceeds the bytes
    // behind out, except that a length of 0 still has one byte.
    if (outLen > kMaxBuffer) outLen = kMaxBuffer;
    const ULONG stated = outLen;
    if (SKF_ExtRSAPubKeyOperation(gDev, &blob, in.data(), inLen, out.data(), &outLen) == SAR_OK)
        Check(outLen <= stated);
    // The first call may have overwritten outLen with its result length, so the second is given
    // the full room again. Cases that reuse one output buffer all follow this pattern.
    outLen = stated;
    if (SKF_RSAPubKeyEncrypt(gDev, &blob, in.data(), inLen, out.data(), &outLen) == SAR_OK)
        Check(outLen <= stated);
}

void RsaPrivateOperation(Reader& r) {
    RSAPRIVATEKEYBLOB blob = r.Record<RSAPRIVATEKEYBLOB>();
    const ULONG inLen = r.Length();
    ULONG outLen = std::min<ULONG>(r.Length(), kMaxBuffer);
    Bytes in = Buffer(r, inLen), out = OutBuf(outLen);
    const ULONG stated = outLen;
    if (SKF_ExtRSAPriKeyOperation(gDev, &blob, in.data(), inLen, out.data(), &outLen) == SAR_OK)
        Check(outLen <= stated);
}

void RsaExportSessionKey(Reader& r) {
    const ULONG alg = r.U32();
    RSAPUBLICKEYBLOB blob = r.Record<RSAPUBLICKEYBLOB>();
    ULONG outLen = std::min<ULONG>(r.Length(), kMaxBuffer);
    Bytes out = OutBuf(outLen);
    const ULONG stated = outLen;
    HANDLE key = nullptr;
    if (SKF_RSAExportSessionKey(gRsa, alg, &blob, out.data(), &outLen, &key) == SAR_OK) {
        // Success must bring both a length within the buffer and a handle. Closing the handle
        // keeps session keys from piling up over many inputs.
        Check(outLen <= stated && key != nullptr);
        SKF_CloseHandle(key);
    }
}

void RsaImportPair(Reader& r) {
    const ULONG alg = r.U32();
    const ULONG wrappedLen = r.Length(), dataLen = r.Length();
    Bytes wrapped = Buffer(r, wrappedLen), data = Buffer(r, dataLen);
    // Acts on the shared container, so a pair that is accepted stays there for later inputs, and a
    // finding may then depend on the inputs before it.
    SKF_ImportRSAKeyPair(gRsa, alg, wrapped.data(), wrappedLen, data.data(), dataLen);
}

void RsaContainerCalls(Reader& r) {
    const ULONG dataLen = r.Length();
    ULONG outLen = std::min<ULONG>(r.Length(), kMaxBuffer);
    Bytes data = Buffer(r, dataLen), out = OutBuf(outLen);
    const ULONG stated = outLen;
    // The same bytes are first signed and then, below, decrypted as a ciphertext, both with the
    // container's key.
    if (SKF_RSASignData(gRsa, data.data(), dataLen, out.data(), &outLen) == SAR_OK) Check(outLen <= stated);
    outLen = stated;
    if (SKF_RSAPrvKeyDecrypt(gRsa, data.data(), dataLen, out.data(), &outLen) == SAR_OK)
        Check(outLen <= stated);
}

void EccVerify(Reader& r) {
    ECCPUBLICKEYBLOB blob = r.Record<ECCPUBLICKEYBLOB>();
    ECCSIGNATUREBLOB sig = r.Record<ECCSIGNATUREBLOB>();
    const ULONG dataLen = r.Length();
    Bytes data = Buffer(r, dataLen);
    // Both verify calls get identical arguments, so one input exercises the two entry points;
    // their results are not compared.
    SKF_ECCVerify(gDev, &blob, data.data(), dataLen, &sig);
    SKF_ExtECCVerify(gDev, &blob, data.data(), dataLen, &sig);
}

// A cipher blob from the input, with room for the largest ciphertext the
// library takes (32 bytes) whatever its CipherLen says.
Bytes CipherBlob(Reader& r) {
    // The structure already counts one byte of its trailing ciphertext array, hence the minus one
    // before adding the full 32.
    Bytes b = r.Take(sizeof(ECCCIPHERBLOB) - 1 + 32);
    return b;
}

void EccEncryptDecrypt(Reader& r) {
    ECCPUBLICKEYBLOB pub = r.Record<ECCPUBLICKEYBLOB>();
    ECCPRIVATEKEYBLOB pri = r.Record<ECCPRIVATEKEYBLOB>();
    const ULONG plainLen = r.Length();
    // At least 32 bytes are taken even for a shorter plaintext, so a plainLen of 5 still moves the
    // reader by 32.
    Bytes plain = r.Take(std::max<size_t>(32, std::min<size_t>(plainLen, kMaxBuffer)));
    Bytes out(sizeof(ECCCIPHERBLOB) - 1 + 32);
    // SKF_ExtECCEncrypt is not told how large its output is, and an SM2 ciphertext is as long as
    // its plaintext. More than 32 bytes would run past out, so longer plaintexts skip the call.
    if (plainLen <= 32)
        SKF_ExtECCEncrypt(gDev, &pub, plain.data(), plainLen, reinterpret_cast<ECCCIPHERBLOB*>(out.data()));
    Bytes cipher = CipherBlob(r);
    ULONG outLen = std::min<ULONG>(r.Length(), kMaxBuffer);
    Bytes text = OutBuf(outLen);
    const ULONG stated = outLen;
    if (SKF_ExtECCDecrypt(gDev, &pri, reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()), text.data(),
                          &outLen) == SAR_OK)
        Check(outLen <= stated);
    outLen = stated;
    const ULONG keySpec = r.U32();
    // Takes the same fuzzed blob as the call above, but decrypts with the container's own key
    // instead of one from the input.
    if (SKF_PrvKeyDecrypt(gSm2, keySpec, reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()), text.data(),
                          &outLen) == SAR_OK)
        Check(outLen <= stated);
}

void EccImportPair(Reader& r) {
    // The extra 64 bytes back a ciphertext that runs on past the declared end of the structure.
    Bytes env = r.Take(sizeof(ENVELOPEDKEYBLOB) + 64);
    SKF_ImportECCKeyPair(gSm2, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data()));
}

void EccSessionKeys(Reader& r) {
    const ULONG alg = r.U32();
    ECCPUBLICKEYBLOB pub = r.Record<ECCPUBLICKEYBLOB>();
    Bytes out(sizeof(ECCCIPHERBLOB) - 1 + 32);
    HANDLE key = nullptr;
    if (SKF_ECCExportSessionKey(gSm2, alg, &pub, reinterpret_cast<ECCCIPHERBLOB*>(out.data()), &key) ==
        SAR_OK)
        SKF_CloseHandle(key);
    Bytes wrapped = CipherBlob(r);
    const ULONG wrappedLen = r.Length();
    key = nullptr;
    // The length is capped at the blob's real size, so the library is never told of more bytes
    // than exist. The RSA import further down uses the same stated length uncapped, with a buffer
    // made for it.
    if (SKF_ImportSessionKey(gSm2, alg, wrapped.data(), std::min<ULONG>(wrappedLen, wrapped.size()), &key) ==
        SAR_OK)
        SKF_CloseHandle(key);
    Bytes rsaWrapped = Buffer(r, wrappedLen);
    key = nullptr;
    if (SKF_ImportSessionKey(gRsa, alg, rsaWrapped.data(), wrappedLen, &key) == SAR_OK) SKF_CloseHandle(key);
}

void Agreement(Reader& r) {
    const ULONG alg = r.U32();
    ECCPUBLICKEYBLOB peer = r.Record<ECCPUBLICKEYBLOB>(), peerTemp = r.Record<ECCPUBLICKEYBLOB>();
    const ULONG idLen = r.Length(), peerIdLen = r.Length();
    Bytes id = Buffer(r, idLen), peerId = Buffer(r, peerIdLen);
    ECCPUBLICKEYBLOB temp{};
    HANDLE key = nullptr, agreement = nullptr;
    // The responder's side of the SM2 key agreement: it has both of the peer's public keys
    // already, so one call yields the session key.
    if (SKF_GenerateAgreementDataAndKeyWithECC(gSm2, alg, &peer, &peerTemp, &temp, id.data(), idLen,
                                               peerId.data(), peerIdLen, &key) == SAR_OK)
        SKF_CloseHandle(key);
    // The initiator's side takes two steps: this call makes the temporary key and an agreement
    // handle, and SKF_GenerateKeyWithECC completes it with the peer's keys. temp is overwritten,
    // as the responder's value is no longer needed.
    if (SKF_GenerateAgreementDataWithECC(gSm2, alg, &temp, id.data(), idLen, &agreement) == SAR_OK) {
        key = nullptr;
        if (SKF_GenerateKeyWithECC(agreement, &peer, &peerTemp, peerId.data(), peerIdLen, &key) == SAR_OK)
            SKF_CloseHandle(key);
    }
}

void DigestWithIdentity(Reader& r) {
    // Masked to 0 through 7, so that a random 32-bit value has a fair chance of naming a digest
    // algorithm instead of being refused at once.
    const ULONG alg = r.U32() & 7;
    ECCPUBLICKEYBLOB pub = r.Record<ECCPUBLICKEYBLOB>();
    const ULONG idLen = r.Length();
    Bytes id = Buffer(r, idLen);
    HANDLE hash = nullptr;
    if (SKF_DigestInit(gDev, alg, &pub, id.data(), idLen, &hash) != SAR_OK) return;
    Bytes data = r.Rest();
    BYTE out[64];
    ULONG n = r.Take(1)[0] % 40;
    SKF_Digest(hash, data.data(), static_cast<ULONG>(data.size()), out, &n);
    SKF_CloseHandle(hash);
}

void Certificate(Reader& r) {
    const BOOL sign = r.Take(1)[0] & 1;
    const ULONG certLen = std::min<ULONG>(r.Length(), kMaxBuffer);
    Bytes cert = Buffer(r, certLen);
    // A refused import is an ordinary outcome and ends the case; the strict checks apply only to
    // what the library accepted.
    if (SKF_ImportCertificate(gSm2, sign, cert.data(), certLen) != SAR_OK) return;
    // What imported exports unchanged.
    Bytes back(certLen + 16);
    // The room is 16 bytes more than was imported, so an export that grew slightly succeeds and is
    // caught by the length comparison. One that grew further should fail the call, which the check
    // catches as well.
    ULONG n = static_cast<ULONG>(back.size());
    Check(SKF_ExportCertificate(gSm2, sign, back.data(), &n) == SAR_OK);
    Check(n == certLen && std::memcmp(back.data(), cert.data(), certLen) == 0);
}

void Ciphers(Reader& r) {
    const ULONG alg = r.U32();
    // SKF_SetSymmKey takes no key length, so it reads as many bytes as the algorithm calls for.
    // The buffer is 24 bytes whatever alg says, and must not become shorter than the longest key.
    Bytes value = r.Take(24);
    BLOCKCIPHERPARAM param = r.Record<BLOCKCIPHERPARAM>();
    HANDLE key = nullptr;
    if (SKF_SetSymmKey(gDev, value.data(), alg, &key) != SAR_OK) return;
    const ULONG dataLen = std::min<ULONG>(r.Length(), kMaxBuffer);
    Bytes data = Buffer(r, dataLen);
    ULONG outLen = std::min<ULONG>(r.Length(), kMaxBuffer);
    Bytes out = OutBuf(outLen);
    const ULONG stated = outLen;
    if (SKF_EncryptInit(key, param) == SAR_OK) {
        if (SKF_Encrypt(key, data.data(), dataLen, out.data(), &outLen) == SAR_OK) Check(outLen <= stated);
    }
    outLen = stated;
    if (SKF_DecryptInit(key, param) == SAR_OK) {
        if (SKF_DecryptUpdate(key, data.data(), dataLen, out.data(), &outLen) == SAR_OK)
            Check(outLen <= stated);
        outLen = stated;
        // Runs even when the update failed, so finishing after an error is exercised too. It
        // writes to the start of the same buffer, with the full room restored.
        if (SKF_DecryptFinal(key, out.data(), &outLen) == SAR_OK) Check(outLen <= stated);
    }
    HANDLE mac = nullptr;
    if (SKF_MacInit(key, &param, &mac) == SAR_OK) {
        outLen = stated;
        SKF_Mac(mac, data.data(), dataLen, out.data(), &outLen);
        // The MAC handle was made from the key handle, so it is closed first.
        SKF_CloseHandle(mac);
    }
    SKF_CloseHandle(key);
}

void Files(Reader& r) {
    // An odd byte picks the file that Prepare created, so about half of random inputs reach one
    // that exists; the others use a fuzzed name.
    std::string name = r.Take(1)[0] & 1 ? std::string("F1") : r.Name();
    const ULONG offset = r.Length(), size = std::min<ULONG>(r.Length(), kMaxBuffer);
    ULONG outLen = std::min<ULONG>(r.Length(), kMaxBuffer);
    Bytes out = OutBuf(outLen);
    const ULONG stated = outLen;
    if (SKF_ReadFile(gApp, name.data(), offset, size, out.data(), &outLen) == SAR_OK) Check(outLen <= stated);
    Bytes data = Buffer(r, size);
    // Writes at the same offset and size as the read above, but with bytes from the input, so
    // later inputs can read back what this one stored in F1.
    SKF_WriteFile(gApp, name.data(), offset, data.data(), size);
    FILEATTRIBUTE info{};
    SKF_GetFileInfo(gApp, name.data(), &info);
    std::string other = r.Name();
    SKF_CreateFile(gApp, other.data(), r.Length(), r.U32(), r.U32());
    // Deleting the file straight after creating it keeps the key's storage from filling up over a
    // long run.
    SKF_DeleteFile(gApp, other.data());
    outLen = stated;
    if (SKF_EnumFiles(gApp, reinterpret_cast<char*>(out.data()), &outLen) == SAR_OK) Check(outLen <= stated);
}

void Names(Reader& r) {
    std::string name = r.Name();
    HCONTAINER c = nullptr;
    // One fuzzed name is tried as a container, an application and a device. The container is
    // created, opened and then deleted, so that a valid name leaves nothing behind for the next
    // input.
    if (SKF_CreateContainer(gApp, name.data(), &c) == SAR_OK) SKF_CloseContainer(c);
    if (SKF_OpenContainer(gApp, name.data(), &c) == SAR_OK) SKF_CloseContainer(c);
    SKF_DeleteContainer(gApp, name.data());
    HAPPLICATION a = nullptr;
    if (SKF_OpenApplication(gDev, name.data(), &a) == SAR_OK) SKF_CloseApplication(a);
    SKF_DeleteApplication(gDev, name.data());
    ULONG state = 0;
    SKF_GetDevState(name.data(), &state);
    DEVHANDLE d = nullptr;
    if (SKF_ConnectDev(name.data(), &d) == SAR_OK) SKF_DisConnectDev(d);
    ULONG outLen = std::min<ULONG>(r.Length(), kMaxBuffer);
    Bytes out = OutBuf(outLen);
    const ULONG stated = outLen;
    // From here on the calls share one output buffer and one stated length, which is put back
    // before each of them.
    if (SKF_EnumContainer(gApp, reinterpret_cast<char*>(out.data()), &outLen) == SAR_OK)
        Check(outLen <= stated);
    outLen = stated;
    if (SKF_EnumApplication(gDev, reinterpret_cast<char*>(out.data()), &outLen) == SAR_OK)
        Check(outLen <= stated);
    outLen = stated;
    if (SKF_EnumDev(TRUE, reinterpret_cast<char*>(out.data()), &outLen) == SAR_OK) Check(outLen <= stated);
    outLen = stated;
    if (SKF_ExportPublicKey(gSm2, r.U32(), out.data(), &outLen) == SAR_OK) Check(outLen <= stated);
    outLen = stated;
    if (SKF_ExportCertificate(gSm2, r.U32(), out.data(), &outLen) == SAR_OK) Check(outLen <= stated);
}

void Pins(Reader& r) {
    const ULONG type = r.U32() & 3;
    // Both strings begin with 'Z' and so never equal the real PINs. No change or unblock here can
    // succeed with them, which keeps the constants that Login uses correct.
    std::string pin = r.Name(), other = r.Name();
    ULONG retry = 0, max = 0, left = 0;
    BOOL isDefault = FALSE;
    SKF_VerifyPIN(gApp, type, pin.data(), &retry);
    SKF_ChangePIN(gApp, type, pin.data(), other.data(), &retry);
    SKF_UnblockPIN(gApp, pin.data(), other.data(), &retry);
    SKF_GetPINInfo(gApp, type, &max, &left, &isDefault);
    Bytes value = r.Take(16);
    const ULONG n = r.Length();
    Bytes proof = Buffer(r, n);
    SKF_DevAuth(gDev, proof.data(), n);
    BYTE random[64];
    // The count runs from 1 to 64 and so fits the array: byte 0 or 64 asks for 1, byte 63 for 64.
    SKF_GenRandom(gDev, random, 1 + r.Take(1)[0] % 64);
    (void)value;
}

using Case = void (*)(Reader&);
// The position in this table is part of the input format. With 17 entries, byte 20 selects index
// 3, RsaExportSessionKey. Reordering gives saved inputs another case; appending changes only those
// whose first byte is 17 or more.
constexpr Case kCases[] = {RsaVerify,
                           RsaPublicOperation,
                           RsaPrivateOperation,
                           RsaExportSessionKey,
                           RsaImportPair,
                           RsaContainerCalls,
                           EccVerify,
                           EccEncryptDecrypt,
                           EccImportPair,
                           EccSessionKeys,
                           Agreement,
                           DigestWithIdentity,
                           Certificate,
                           Ciphers,
                           Files,
                           Names,
                           Pins};

}  // namespace

// libFuzzer calls this once before the first input. Prepare aborts on any failure, so returning
// means that the key and all handles are ready.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The case byte and the log byte are both needed; the reader then starts behind them.
    if (size < 2) return 0;
    Reader r{data + 2, size - 2};
    const std::string log = gDir + "/log", off = gDir + "/log.off";
    // The log folder is switched by renaming it: one input logs, the next may not.
    const bool logging = (data[1] & 1) != 0;
    // Renames only when the folder's present state differs from the wanted one. StartKey creates
    // it under the name log, so a first input that logs changes nothing. SKF_VT_LOG_DIR keeps its
    // value throughout; only the existence of the folder it names changes.
    if (logging != std::filesystem::exists(log)) {
        std::error_code ec;
        std::filesystem::rename(logging ? off : log, logging ? log : off, ec);
    }
    kCases[data[0] % (sizeof kCases / sizeof kCases[0])](r);
    // A case may have ended the login or used up PIN tries.
    Login();
    return 0;
}
