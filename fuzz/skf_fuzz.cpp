// libFuzzer target: the library against a key that answers anything. Every
// feature report a key returns is untrusted input; the exported functions
// that parse responses must never crash, read or write outside a buffer,
// or hand back a length beyond the one the caller stated.
//
// Input:
//   byte 0      flags: bit 0 a second key is attached; bit 1 a HID device
//               that is not a key comes first; bit 2 the device
//               authentication counts as passed (so creation and deletion
//               of applications run); bit 3 the second key's attributes
//               cannot be read; bit 4 the log is on (written to /dev/null),
//               so that the dumps and lines made from responses are formatted
//   byte 1      N, the number of calls (taken modulo 49); 0 runs the fixed
//               sequence below
//   N bytes     the calls: bits 0-4 the call (modulo the table's size),
//               bits 5-7 a parameter
//   the rest    the report stream that both keys answer from, in order. A
//               get-feature read takes a length byte n: n <= 64 gives the
//               next n bytes as the payload (zero-padded to 64, fewer at the
//               input's end), any other value fails the read, and so does
//               the end of the input. A set-feature report fails when the
//               next byte is FE (which it takes); otherwise it takes nothing.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/device_state.h"
#include "api/session_cipher.h"
#include "card/keys.h"
#include "card/status.h"
#include "scripted_key.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "platform/platform.h"
#include "skf.h"
#include "soft/pacing.h"
#include "transport/discovery.h"
#include "transport/exchange.h"

namespace {

constexpr uint8_t kFailSend = 0xFE;
constexpr size_t kMaxCalls = 48;

std::string& MutexNamespace() {
    static std::string ns = "skfvt_fuzz" + std::to_string(getpid()) + "_";
    return ns;
}

void UnlinkMutexes() {
    shm_unlink(("/" + MutexNamespace() + HIDKEY_H_SKF).c_str());
    shm_unlink(("/" + MutexNamespace() + "OP_KEY").c_str());
}

constexpr const char* kNoLogFolder = "/nonexistent/skf_vt_fuzz_no_log";

// A log folder whose day's file (the clock pinned to 1 January 2000) is a
// link to /dev/null: logging runs in full and nothing piles up.
const platform::LocalTime kLogDay{2000, 1, 1, 12, 0, 0, 0};
std::string& LogFolder() {
    static std::string folder;
    return folder;
}
std::string LogFile() {
    return LogFolder() + "/veltrane_20000101.log";
}

void MakeLogFolder() {
    char name[] = "/tmp/skf_fuzz_logXXXXXX";
    if (mkdtemp(name) == nullptr) return;
    LogFolder() = name;
    if (symlink("/dev/null", LogFile().c_str()) != 0) {
        rmdir(name);
        LogFolder().clear();
    }
}

void RemoveLogFolder() {
    if (LogFolder().empty()) return;
    unlink(LogFile().c_str());
    rmdir(LogFolder().c_str());
}

void AtExit() {
    UnlinkMutexes();
    RemoveLogFolder();
}

// The report stream shared by every key of one run.
struct Stream {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
};

struct StreamKey : platform::HidDevice {
    Stream* stream;
    platform::HidAttributes attributes;
    bool attributes_fail;

    StreamKey(Stream* s, platform::HidAttributes a, bool fail)
        : stream(s), attributes(a), attributes_fail(fail) {}

    bool GetAttributes(platform::HidAttributes* out) override {
        if (attributes_fail) return false;
        *out = attributes;
        return true;
    }
    bool SetFeature(const uint8_t report[platform::kFeatureReportSize]) override {
        if (report[0] != 0) __builtin_trap();  // report id 0 always
        Stream& s = *stream;
        if (s.at < s.size && s.data[s.at] == kFailSend) {
            ++s.at;
            return false;
        }
        return true;
    }
    bool GetFeature(uint8_t report[platform::kFeatureReportSize]) override {
        Stream& s = *stream;
        if (s.at >= s.size) return false;
        const size_t n = s.data[s.at++];
        if (n > platform::kFeatureReportSize - 1) return false;
        const size_t take = std::min(n, s.size - s.at);
        std::memset(report + 1, 0, platform::kFeatureReportSize - 1);
        std::memcpy(report + 1, s.data + s.at, take);
        s.at += take;
        return true;
    }
};

// Exact-size heap buffers, so that ASan sees any byte written past the
// length the library was given.
using Buffer = std::unique_ptr<uint8_t[]>;
Buffer Exact(size_t n) {
    return Buffer(new uint8_t[n == 0 ? 1 : n]);
}

// What one run keeps between calls.
struct Run {
    DEVHANDLE dev[2] = {};
    int current = 0;  // the device handle the calls use
    HAPPLICATION app = nullptr;
    HANDLE key = nullptr;
    ULONG keyAlg = 0;
};

DEVHANDLE Dev(Run& r) {
    return r.dev[r.current] != nullptr ? r.dev[r.current] : r.dev[1 - r.current];
}

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void EnumDev(Run&, unsigned p) {
    ULONG size = 0;
    const BOOL present = p == 7 ? FALSE : TRUE;
    if (SKF_EnumDev(present, nullptr, &size) != SAR_OK) return;
    Check(size <= 45);
    const ULONG stated = (p & 1) != 0 && size > 0 ? size - 1 : size;  // one short: nothing written
    Buffer list = Exact(stated);
    ULONG s = stated;
    const ULONG rc = SKF_EnumDev(present, reinterpret_cast<char*>(list.get()), &s);
    if (rc == SAR_OK) Check(s <= stated);
}

void ConnectDev(Run& r, unsigned p) {
    const int index = static_cast<int>(p & 1);
    DEVHANDLE h = nullptr;
    char name[32];
    std::strcpy(name, kDeviceNames[index]);
    if (SKF_ConnectDev(name, &h) == SAR_OK) {
        Check(h != nullptr);
        r.dev[index] = h;
        r.current = index;
    }
}

void GetDevState(Run&, unsigned p) {
    char name[32];
    std::strcpy(name, kDeviceNames[p & 1]);
    ULONG state = 7;
    if (SKF_GetDevState(name, &state) == SAR_OK) Check(state <= 1);
}

void GetDevInfo(Run& r, unsigned) {
    auto info = std::make_unique<DEVINFO>();
    SKF_GetDevInfo(Dev(r), info.get());
}

void GenRandom(Run& r, unsigned p) {
    static constexpr ULONG kLengths[] = {8, 2000, 1, 9, 1792, 1793, 16, 3584};
    const ULONG n = kLengths[p];
    Buffer out = Exact(n);
    SKF_GenRandom(Dev(r), out.get(), n);
}

void Transmit(Run& r, unsigned p) {
    static constexpr ULONG kCapacities[] = {2, 10, 64, 3070, 0, 1, 258, 1000};
    uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    const ULONG capacity = kCapacities[p];
    Buffer out = Exact(capacity);
    ULONG length = capacity;
    const ULONG rc = SKF_Transmit(Dev(r), command, sizeof(command), out.get(), &length);
    if (rc == SAR_OK) Check(length <= capacity);
}

void SetLabel(Run& r, unsigned p) {
    char label[40] = {};
    std::memset(label, 'L', p == 7 ? 32 : 5 + p);
    SKF_SetLabel(Dev(r), label);
}

void EnumApplication(Run& r, unsigned p) {
    ULONG size = 0;
    if (SKF_EnumApplication(Dev(r), nullptr, &size) != SAR_OK) return;
    ULONG stated = size;
    if (p == 1 && size > 0) stated = size - 1;
    if (p == 2) stated = 266;
    Buffer list = Exact(stated);
    ULONG s = stated;
    if (SKF_EnumApplication(Dev(r), reinterpret_cast<char*>(list.get()), &s) == SAR_OK) Check(s <= stated);
}

void OpenApplication(Run& r, unsigned p) {
    char name[40] = "APP";
    if (p == 1) std::memset(name, 'N', 32);
    HAPPLICATION h = nullptr;
    if (SKF_OpenApplication(Dev(r), name, &h) == SAR_OK) r.app = h;
}

void CreateApplication(Run& r, unsigned p) {
    char name[] = "APP";
    char admin[] = "admin123";
    char user[] = "123456";
    HAPPLICATION h = nullptr;
    if (SKF_CreateApplication(Dev(r), name, admin, 6 + p, user, 6, SECURE_USER_ACCOUNT, &h) == SAR_OK) {
        r.app = h;
    }
}

void VerifyPIN(Run& r, unsigned p) {
    char user[] = "123456";
    char shortPin[] = "12";
    char admin[] = "admin123";
    ULONG retry = 0;
    if (p & 1) {
        SKF_VerifyPIN(r.app, ADMIN_TYPE, admin, &retry);
    } else {
        SKF_VerifyPIN(r.app, USER_TYPE, (p & 2) ? shortPin : user, &retry);
    }
}

void GetPINInfo(Run& r, unsigned) {
    ULONG max = 0, remain = 0;
    BOOL isDefault = 0;
    SKF_GetPINInfo(r.app, USER_TYPE, &max, &remain, &isDefault);
}

void ChangePIN(Run& r, unsigned p) {
    char oldPin[] = "admin123";
    char newPin[] = "654321ab";
    ULONG retry = 0;
    if (p & 2) {
        SKF_UnblockPIN(r.app, oldPin, newPin, &retry);
    } else {
        SKF_ChangePIN(r.app, (p & 1) ? ADMIN_TYPE : USER_TYPE, oldPin, newPin, &retry);
    }
}

void SetSymmKey(Run& r, unsigned p) {
    static constexpr ULONG kAlgs[] = {SGD_SMS4_ECB, SGD_SM1_CBC, SGD_SSF33_ECB, SGD_3DES_ECB,
                                      SGD_SMS4_CBC, SGD_SM1_ECB, SGD_SSF33_CBC, SGD_SMS4_OFB};
    uint8_t value[32];
    for (int i = 0; i < 32; ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
    HANDLE h = nullptr;
    if (SKF_SetSymmKey(Dev(r), value, kAlgs[p], &h) == SAR_OK) {
        r.key = h;
        r.keyAlg = kAlgs[p];
    }
}

BLOCKCIPHERPARAM Param(unsigned p) {
    BLOCKCIPHERPARAM param{};
    for (int i = 0; i < 16; ++i) param.IV[i] = static_cast<uint8_t>(0xA0 + i);
    param.IVLen = 16;
    param.PaddingType = p & 1;
    return param;
}

constexpr ULONG kDataLengths[] = {16, 32, 5, 1792, 1800, 3600};

void Encrypt(Run& r, unsigned p) {
    if (SKF_EncryptInit(r.key, Param(p)) != SAR_OK) return;
    const ULONG n = kDataLengths[(p >> 1) % 4 + ((p & 1) ? 2 : 0)];
    Buffer in = Exact(n);
    std::memset(in.get(), 0x5C, n);
    ULONG length = 0;
    if (SKF_Encrypt(r.key, in.get(), n, nullptr, &length) != SAR_OK) return;
    const ULONG stated = length;
    Buffer out = Exact(stated);
    ULONG got = stated;
    if (SKF_Encrypt(r.key, in.get(), n, out.get(), &got) == SAR_OK) Check(got <= stated);
}

void Decrypt(Run& r, unsigned p) {
    if (SKF_DecryptInit(r.key, Param(p)) != SAR_OK) return;
    static constexpr ULONG kLengths[] = {16, 32, 1792, 3584};
    const ULONG n = kLengths[(p >> 1) % 4];
    Buffer in = Exact(n);
    std::memset(in.get(), 0x3A, n);
    Buffer out = Exact(n);
    ULONG got = n;
    if (SKF_Decrypt(r.key, in.get(), n, out.get(), &got) == SAR_OK) Check(got <= n);
}

void DevAuth(Run& r, unsigned p) {
    uint8_t challenge[8] = {};
    SKF_GenRandom(Dev(r), challenge, sizeof(challenge));
    const ULONG n = (p & 1) ? 8 : 16;
    Buffer proof = Exact(n);
    std::memset(proof.get(), 0x11, n);
    SKF_DevAuth(Dev(r), proof.get(), n);
}

void Digest(Run& r, unsigned p) {
    static constexpr ULONG kAlgs[] = {SGD_SM3, SGD_SHA1, SGD_SHA256, SGD_SM3};
    const ULONG alg = kAlgs[p & 3];
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    pub.XCoordinate[40] = 1;
    pub.YCoordinate[40] = 2;
    unsigned char id[] = "1234567812345678";
    HANDLE h = nullptr;
    const ULONG idLength = (p & 3) == 3 ? 16 : 0;
    if (SKF_DigestInit(Dev(r), alg, &pub, id, idLength, &h) != SAR_OK) return;
    uint8_t data[100];
    std::memset(data, 'd', sizeof(data));
    const ULONG stated = (p & 4) ? 20 : 32;
    Buffer out = Exact(stated);
    ULONG length = stated;
    if (SKF_Digest(h, data, sizeof(data), out.get(), &length) == SAR_OK) Check(length <= stated);
    SKF_CloseHandle(h);
}

// The multi-part forms, encrypting (p even) or decrypting, then the final
// call with an exact-size length.
void CipherParts(Run& r, unsigned p) {
    const bool encrypt = (p & 1) == 0;
    const BLOCKCIPHERPARAM param = Param(p >> 1);
    if ((encrypt ? SKF_EncryptInit(r.key, param) : SKF_DecryptInit(r.key, param)) != SAR_OK) return;
    const ULONG n = (p & 4) ? 48 : 16;
    Buffer in = Exact(n);
    std::memset(in.get(), 0x77, n);
    const ULONG stated = n + ((p & 2) ? 16 : 0);
    Buffer out = Exact(stated);
    ULONG got = stated;
    const ULONG rc = encrypt ? SKF_EncryptUpdate(r.key, in.get(), n, out.get(), &got)
                             : SKF_DecryptUpdate(r.key, in.get(), n, out.get(), &got);
    if (rc == SAR_OK) Check(got <= stated);
    ULONG last = 0;
    encrypt ? SKF_EncryptFinal(r.key, nullptr, &last) : SKF_DecryptFinal(r.key, nullptr, &last);
}

void DigestParts(Run& r, unsigned p) {
    static constexpr ULONG kAlgs[] = {SGD_SM3, SGD_SHA1, SGD_SHA256, SGD_SM3};
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    unsigned char id[] = "ALICE123@YAHOO.COM";
    HANDLE h = nullptr;
    if (SKF_DigestInit(Dev(r), kAlgs[p & 3], &pub, id, (p & 3) == 3 ? 18 : 0, &h) != SAR_OK) return;
    uint8_t data[300];
    std::memset(data, 'u', sizeof(data));
    SKF_DigestUpdate(h, data, (p & 4) ? sizeof(data) : 3);
    const ULONG stated = (p & 4) ? 32 : 20;
    Buffer out = Exact(stated);
    ULONG length = stated;
    if (SKF_DigestFinal(h, out.get(), &length) == SAR_OK) Check(length <= stated);
    SKF_CloseHandle(h);
}

void AccessState(Run& r, unsigned p) {
    if (p & 1) {
        SKF_ClearSecureState(r.app);
        return;
    }
    uint8_t value[16];
    std::memset(value, 0x42, sizeof(value));
    SKF_ChangeDevAuthKey(Dev(r), value, sizeof(value));
}

void DisConnect(Run& r, unsigned p) {
    if (p & 1) {
        SKF_CloseApplication(r.app);
        return;
    }
    SKF_DisConnectDev(Dev(r));
    r.dev[r.current] = nullptr;
}

using Call = void (*)(Run&, unsigned);
constexpr Call kCalls[] = {EnumDev,     ConnectDev, GetDevState,     GetDevInfo,      GenRandom,
                           Transmit,    SetLabel,   EnumApplication, OpenApplication, CreateApplication,
                           VerifyPIN,   GetPINInfo, ChangePIN,       SetSymmKey,      Encrypt,
                           Decrypt,     DevAuth,    Digest,          DisConnect,      CipherParts,
                           DigestParts, AccessState};
constexpr size_t kCallCount = sizeof(kCalls) / sizeof(kCalls[0]);

// The calls of an input with no list: an application's life on one key.
constexpr uint8_t kFixedSequence[] = {
    0 /*EnumDev*/,           1 /*ConnectDev 0*/,    2 /*GetDevState 0*/, 3 /*GetDevInfo*/,
    4 /*GenRandom 8*/,       4 | 1 << 5 /*2000*/,   5 /*Transmit*/,      6 /*SetLabel*/,
    7 /*EnumApplication*/,   8 /*OpenApplication*/, 9 /*Create*/,        10 /*VerifyPIN*/,
    11 /*GetPINInfo*/,       13 /*SetSymmKey SM4*/, 14 /*Encrypt*/,      15 /*Decrypt*/,
    13 | 1 << 5 /*SM1 CBC*/, 14 | 1 << 5,           15 | 2 << 5,         16 /*DevAuth*/,
    17 /*Digest*/,
};

// Everything the library keeps between calls, back to its state at load
// as far as the internal interface reaches.
void ResetLibrary() {
    ResetSessionTables();
    std::memset(AgreementTable, 0, sizeof(AgreementTable));
    ForgetHidKeysForTest();
    CurrentHidIndex = -1;
    usbkey0_flag = 0;
    usbkey1_flag = 0;
    StoreLastSw(0, 0);
    DevAuthPassed = 0;
    DevAuthChallengeFresh = 0;
    std::memset(DeviceLabel, 0, sizeof(DeviceLabel));
    std::memset(DevAuthChallenge, 0, sizeof(DevAuthChallenge));
}

void NoSleep(unsigned) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SKF_VT_MUTEX_NAMESPACE", MutexNamespace().c_str(), 1);
    setenv("SKF_VT_LOG_DIR", kNoLogFolder, 1);
    unsetenv("SKF_VT_VKEY_DIR");
    unsetenv("SKF_VT_VKEY_TCP");
    SetPaceSleepHook(NoSleep);
    SetLogClockForTest(&kLogDay);
    MakeLogFolder();
    // Once mapped, the lock's object stays mapped for the process: its name
    // can go at once, so that no crash leaves it behind.
    LockHandle lock;
    if (AcquireKeyLock(&lock)) ReleaseKeyLock(&lock);
    UnlinkMutexes();
    atexit(AtExit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    size_t calls = data[1] % (kMaxCalls + 1);
    const uint8_t* list = kFixedSequence;
    size_t at = 2;
    if (calls == 0) {
        calls = sizeof(kFixedSequence);
    } else {
        if (size < at + calls) return 0;
        list = data + at;
        at += calls;
    }

    Stream stream{data + at, size - at, 0};
    const platform::HidAttributes key{kKeyVendorId, kKeyProductId, kKeyRelease};
    const platform::HidAttributes other{0x046D, 0xC52B, 0x1201};
    fakes::FakeBackend backend;
    if (flags & 2) {
        backend.interfaces.push_back(
            {"other", [&] { return std::make_unique<StreamKey>(&stream, other, false); }});
    }
    backend.interfaces.push_back({"key0", [&] { return std::make_unique<StreamKey>(&stream, key, false); }});
    if (flags & 1) {
        const bool fail = (flags & 8) != 0;
        backend.interfaces.push_back(
            {"key1", [&, fail] { return std::make_unique<StreamKey>(&stream, key, fail); }});
    }

    const bool logging = (flags & 16) != 0 && !LogFolder().empty();
    setenv("SKF_VT_LOG_DIR", logging ? LogFolder().c_str() : kNoLogFolder, 1);
    ResetLibrary();
    {
        fakes::BackendScope scope(&backend);
        if (flags & 4) DevAuthPassed = 1;
        Run run;
        for (size_t k = 0; k < calls; ++k) {
            const uint8_t c = list[k];
            kCalls[(c & 0x1F) % kCallCount](run, c >> 5);
            if ((flags & 4) && (c & 0x1F) % kCallCount == 16) DevAuthPassed = 1;  // a refused proof clears it
        }
        ResetLibrary();  // the keys are closed before the backend goes
    }
    return 0;
}
