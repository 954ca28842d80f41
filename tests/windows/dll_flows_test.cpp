// The library as a Windows application uses it, under Wine, against a Linux
// vkey reached over TCP loopback (SKF_VT_VKEY_TCP, set by
// scripts/windows-test.sh): SKF_VT.dll loaded with LoadLibraryA, every
// function found by its plain name. The RSA and SM2 signatures are written
// to SKF_VT_WIN_OUT for the script to verify with openssl on the Linux side.
//
// The bad-transport modes (`--expect-no-key`, `--expect-stop`) are run by
// the script with settings that point at no key or at a key that stops.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "skf_dll.h"
#include "wtest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One SkfDll serves the whole process. The first call loads it through the function-local statics,
// and later calls, also from the thread in WaitForArrival, get the same object. The result of Load
// is dropped, so callers learn of a failure from a null module and of absent functions from the
// missing list.
SkfDll& Dll() {
    static SkfDll dll;
    static bool loaded = dll.Load();
    (void)loaded;
    return dll;
}

constexpr ULONG kOk = SAR_OK;
// 21 characters, 22 with the terminating zero. Calls that take the name through a non-const
// pointer use a local writable copy instead.
const char kDev0[] = "Veltrane UsbKey HID 0";

// Two digits make one byte, and a single digit left at the end is dropped: "0a1" gives just 0A.
// The loop tests hex[i] before hex[i + 1], so it does not read past the terminating zero.
Bytes FromHex(const char* hex) {
    Bytes out;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        unsigned v = 0;
        // The width 2 stops sscanf from taking the rest of the string as one number. If the two
        // characters are not hex digits, v keeps its 0.
        std::sscanf(hex + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

std::string OutPath(const char* name) { return winsys::GetEnv("SKF_VT_WIN_OUT") + "/" + name; }

// Lists the devices first and then connects to key 0 by name. A failure of either step gives
// nullptr and loses the code, so tests that need the code call the functions themselves. The
// caller must disconnect the handle.
DEVHANDLE Connect() {
    SkfDll& s = Dll();
    char list[256] = {};
    ULONG size = sizeof(list);
    if (s.SKF_EnumDev(TRUE, list, &size) != kOk) return nullptr;
    DEVHANDLE h = nullptr;
    char name[] = "Veltrane UsbKey HID 0";
    return s.SKF_ConnectDev(name, &h) == kOk ? h : nullptr;
}

// The challenge encrypted by the key under the default device key (SSF33).
ULONG DevAuth(DEVHANDLE h) {
    SkfDll& s = Dll();
    // SKF_GenRandom fills the first 8 bytes and the rest stay zero, which pads the random number
    // to the cipher's 16-byte block. The whole block is encrypted, not the 8 bytes alone.
    BYTE challenge[16] = {};
    if (ULONG rc = s.SKF_GenRandom(h, challenge, 8); rc != kOk) return rc;
    BYTE key[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    HANDLE hKey = nullptr;
    if (ULONG rc = s.SKF_SetSymmKey(h, key, SGD_SSF33_ECB, &hKey); rc != kOk) return rc;
    BLOCKCIPHERPARAM param{};
    BYTE proof[16] = {};
    // In: the room in proof. Out: the length written, which is then passed to SKF_DevAuth.
    ULONG proofLen = sizeof(proof);
    ULONG rc = s.SKF_EncryptInit(hKey, param);
    if (rc == kOk) rc = s.SKF_Encrypt(hKey, challenge, sizeof(challenge), proof, &proofLen);
    // The key handle is closed whether or not the encryption worked. The proof already lies in a
    // local buffer, so it can still be sent afterwards.
    s.SKF_CloseHandle(hKey);
    // An earlier failure comes back under its own code, and SKF_DevAuth is then not tried with an
    // unfinished proof.
    return rc == kOk ? s.SKF_DevAuth(h, proof, proofLen) : rc;
}

// Writable arrays because the SKF functions take non-const strings. Session and ApplicationAndPins
// share both PINs; the latter changes the user PIN only in its own application, which it deletes
// at the end.
char kAdminPin[] = "Adm1n#Pin";
char kUserPin[] = "Us3r#Pin";

// A fresh application `name` on key 0 with its user logged in.
struct Session {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    // True only once every step through the PIN check has succeeded. After a failure dev or app
    // may still be set, so a test must look at ok and not at the handles.
    bool ok = false;
    explicit Session(const char* name) {
        SkfDll& s = Dll();
        dev = Connect();
        // Device authentication comes before the deletion and creation below, which change the
        // key's applications.
        if (dev == nullptr || DevAuth(dev) != kOk) return;
        std::string n = name;
        // The result is ignored: on a new key there is nothing to delete. After an earlier run
        // this removes the old application with its files, containers and PIN counts, so each
        // Session starts empty.
        s.SKF_DeleteApplication(dev, n.data());
        // The administrator PIN gets 6 tries and the user PIN 4.
        if (s.SKF_CreateApplication(dev, n.data(), kAdminPin, 6, kUserPin, 4, SECURE_ANYONE_ACCOUNT, &app) != kOk)
            return;
        ULONG retry = 0;
        ok = s.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry) == kOk;
    }
    // Releases whatever the constructor got, also after it gave up half way. The application is
    // closed before the device it was opened on. It stays on the key until a Session of the same
    // name deletes it.
    ~Session() {
        if (app != nullptr) Dll().SKF_CloseApplication(app);
        if (dev != nullptr) Dll().SKF_DisConnectDev(dev);
    }
};

// ---- DER for the Linux side's openssl ---------------------------------------

Bytes DerLength(size_t n) {
    // Lengths below 128 take one byte, those up to 255 a leading 81, longer ones 82 and two bytes:
    // 20 is 14, 200 is 81 C8, 257 is 82 01 01. The last form holds at most 65535, which is far
    // above the bodies built here.
    if (n < 128) return {static_cast<uint8_t>(n)};
    if (n < 256) return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}
// Joins tag, length and body. Nested values are built from the inside out, since the length of an
// outer one is known only when its body is complete.
Bytes Der(uint8_t tag, const Bytes& body) {
    const Bytes len = DerLength(body.size());
    Bytes out(1 + len.size() + body.size());
    out[0] = tag;
    std::memcpy(out.data() + 1, len.data(), len.size());
    // The data pointer of an empty vector may be null, and memcpy must not get a null pointer even
    // for zero bytes.
    if (!body.empty()) std::memcpy(out.data() + 1 + len.size(), body.data(), body.size());
    return out;
}
// DER wants the shortest form, so leading zeros go, but one byte always stays: 00 01 00 01 becomes
// 02 03 01 00 01, and a number of only zeros becomes 02 01 00. The first byte is read in any case,
// so n must be at least 1.
Bytes DerInteger(const uint8_t* big_endian, size_t n) {
    while (n > 1 && *big_endian == 0) ++big_endian, --n;
    // With the top bit set DER would read the number as negative, so 80 is written as 00 80. A
    // 2048-bit modulus therefore has a body of 257 bytes.
    const size_t lead = (*big_endian & 0x80) ? 1 : 0;  // stays positive
    Bytes body(lead + n, 0);
    std::memcpy(body.data() + lead, big_endian, n);
    return Der(0x02, body);
}
// Adds up the sizes first, so the result is allocated once, and then copies the parts in the order
// given.
Bytes Cat(std::initializer_list<Bytes> parts) {
    size_t total = 0;
    for (const Bytes& p : parts) total += p.size();
    Bytes out(total);
    size_t at = 0;
    for (const Bytes& p : parts) {
        if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
        at += p.size();
    }
    return out;
}
bool WriteOut(const char* name, const Bytes& b) { return winsys::WriteWholeFile(OutPath(name), b.data(), b.size()); }

// ---- Tests ----------------------------------------------------------------------

WTEST(EveryFunctionFoundByItsPlainName) {
    SkfDll& s = Dll();
    REQUIRE(s.module != nullptr);
    // Each absent function is reported as a failure of its own, so one run names them all.
    for (const std::string& name : s.missing) wtest::Fail(__FILE__, __LINE__, "not exported: " + name);
    CHECK(s.missing.empty());
    // No decorated name is exported beside the plain one.
    CHECK(winsys::Symbol(s.module, "SKF_ConnectDev@8") == nullptr);
    // The 32-bit stdcall decoration: an underscore, the name and the bytes of arguments. Two
    // pointers of 4 bytes give the 8. The line above looks for the same form without the
    // underscore.
    CHECK(winsys::Symbol(s.module, "_SKF_ConnectDev@8") == nullptr);
}

WTEST(DeviceListedConnectedAndDescribed) {
    SkfDll& s = Dll();
    char list[256];
    // Filled with a non-zero byte, so the zeros compared below must have been written by the DLL.
    std::memset(list, 0x5A, sizeof(list));
    ULONG size = sizeof(list);
    REQUIRE(s.SKF_EnumDev(TRUE, list, &size) == kOk);
    // 21 characters, the zero that ends the name and the zero that ends the list.
    CHECK_EQ(size, 23u);
    CHECK(std::memcmp(list, "Veltrane UsbKey HID 0\0\0", 23) == 0);
    // Starts at a value the check below refuses, so the 1 must come from the call.
    ULONG state = 99;
    char name[] = "Veltrane UsbKey HID 0";
    CHECK_EQ(s.SKF_GetDevState(name, &state), kOk);
    CHECK_EQ(state, 1u);
    DEVHANDLE h = Connect();
    REQUIRE(h != nullptr);
    DEVINFO info{};
    CHECK_EQ(s.SKF_GetDevInfo(h, &info), kOk);
    CHECK(std::strlen(info.SerialNumber) > 0);
    char label[] = "WINE LABEL";
    CHECK_EQ(s.SKF_SetLabel(h, label), kOk);
    // The label shows from the next connection on.
    CHECK_EQ(s.SKF_DisConnectDev(h), kOk);
    h = Connect();
    REQUIRE(h != nullptr);
    DEVINFO again{};
    CHECK_EQ(s.SKF_GetDevInfo(h, &again), kOk);
    CHECK(std::strcmp(again.Label, "WINE LABEL") == 0);
    BYTE r1[16] = {}, r2[16] = {};
    CHECK_EQ(s.SKF_GenRandom(h, r1, 16), kOk);
    CHECK_EQ(s.SKF_GenRandom(h, r2, 16), kOk);
    // Two equal 16-byte draws would be a chance of 1 in 2^128, so equality means the output does
    // not change between calls.
    CHECK(std::memcmp(r1, r2, 16) != 0);
    CHECK_EQ(s.SKF_DisConnectDev(h), kOk);
}

WTEST(ApplicationAndPins) {
    SkfDll& s = Dll();
    DEVHANDLE h = Connect();
    REQUIRE(h != nullptr);
    REQUIRE(DevAuth(h) == kOk);
    char appName[] = "WINAPP";
    // Clears what an interrupted run may have left. The result does not matter, as there is
    // usually nothing to delete.
    s.SKF_DeleteApplication(h, appName);
    HAPPLICATION app = nullptr;
    REQUIRE(s.SKF_CreateApplication(h, appName, kAdminPin, 6, kUserPin, 4, SECURE_ANYONE_ACCOUNT, &app) == kOk);
    char apps[256] = {};
    ULONG size = sizeof(apps);
    CHECK_EQ(s.SKF_EnumApplication(h, apps, &size), kOk);
    bool listed = false;
    // Names follow each other, each with its zero, and an empty name ends the list. For "WINAPP"
    // alone, at goes from 0 to 7, finds the closing zero there and stops; size bounds the walk as
    // well.
    for (size_t at = 0; at < size && apps[at] != 0; at += std::strlen(apps + at) + 1)
        listed = listed || std::strcmp(apps + at, "WINAPP") == 0;
    CHECK(listed);
    char wrong[] = "wrong#Pin";
    ULONG retry = 0;
    CHECK_EQ(s.SKF_VerifyPIN(app, USER_TYPE, wrong, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    // The application was created with 4 user tries, and the wrong PIN has used one.
    CHECK_EQ(retry, 3u);
    CHECK_EQ(s.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), kOk);
    ULONG maxRetry = 0, remain = 0;
    BOOL isDefault = 0;
    CHECK_EQ(s.SKF_GetPINInfo(app, USER_TYPE, &maxRetry, &remain, &isDefault), kOk);
    CHECK_EQ(maxRetry, 10u);  // the key's fixed maximum
    CHECK_EQ(remain, 4u);     // the application's count, whole again after the right PIN
    char newPin[] = "N3w#UserPin";
    CHECK_EQ(s.SKF_ChangePIN(app, USER_TYPE, kUserPin, newPin, &retry), kOk);
    // The old PIN must now be refused. This costs a try, so the new PIN is checked after it.
    CHECK_EQ(s.SKF_VerifyPIN(app, USER_TYPE, kUserPin, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    CHECK_EQ(s.SKF_VerifyPIN(app, USER_TYPE, newPin, &retry), kOk);
    CHECK_EQ(s.SKF_CloseApplication(app), kOk);
    CHECK_EQ(s.SKF_DeleteApplication(h, appName), kOk);
    HAPPLICATION gone = nullptr;
    // The creation above succeeded under this name, so a failure to open it now shows that the
    // deletion took effect.
    CHECK(s.SKF_OpenApplication(h, appName, &gone) != kOk);
    s.SKF_DisConnectDev(h);
}

WTEST(FileWrittenReadAndDeleted) {
    SkfDll& s = Dll();
    Session session("WINFILE");
    REQUIRE(session.ok);
    char file[] = "notes";
    // Anyone may read the file, but only the logged-in user may write it, so the write below
    // relies on the login made by Session.
    REQUIRE(s.SKF_CreateFile(session.app, file, 300, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT) == kOk);
    Bytes data(300);
    // Neighbouring bytes differ by 7 modulo 256 (i = 36 gives 253, i = 37 gives 4), and the
    // pattern repeats only after 256 bytes. A chunk stored or read back at a smaller shift would
    // show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    CHECK_EQ(s.SKF_WriteFile(session.app, file, 0, data.data(), 300), kOk);
    Bytes back(300, 0);
    ULONG len = 300;
    CHECK_EQ(s.SKF_ReadFile(session.app, file, 0, 300, back.data(), &len), kOk);
    CHECK_EQ(len, 300u);
    CHECK(back == data);
    FILEATTRIBUTE attr{};
    CHECK_EQ(s.SKF_GetFileInfo(session.app, file, &attr), kOk);
    CHECK_EQ(attr.FileSize, 300u);
    char list[128] = {};
    ULONG size = sizeof(list);
    CHECK_EQ(s.SKF_EnumFiles(session.app, list, &size), kOk);
    // Compares the first name of the list, which is enough because the fresh application holds
    // this one file.
    CHECK(std::strcmp(list, "notes") == 0);
    CHECK_EQ(s.SKF_DeleteFile(session.app, file), kOk);
    CHECK(s.SKF_GetFileInfo(session.app, file, &attr) != kOk);
}

WTEST(ContainerCreatedOpenedAndDeleted) {
    SkfDll& s = Dll();
    Session session("WINCON");
    REQUIRE(session.ok);
    char name[] = "box";
    HCONTAINER c = nullptr;
    REQUIRE(s.SKF_CreateContainer(session.app, name, &c) == kOk);
    ULONG type = 99;
    CHECK_EQ(s.SKF_GetContainerType(c, &type), kOk);
    CHECK_EQ(type, 2u);  // an empty container
    // Closed first, so the later SKF_OpenContainer has to find the container by name on the key.
    CHECK_EQ(s.SKF_CloseContainer(c), kOk);
    char list[128] = {};
    ULONG size = sizeof(list);
    CHECK_EQ(s.SKF_EnumContainer(session.app, list, &size), kOk);
    CHECK(std::strcmp(list, "box") == 0);
    CHECK_EQ(s.SKF_OpenContainer(session.app, name, &c), kOk);
    CHECK_EQ(s.SKF_CloseContainer(c), kOk);
    CHECK_EQ(s.SKF_DeleteContainer(session.app, name), kOk);
    CHECK(s.SKF_OpenContainer(session.app, name, &c) != kOk);
}

// The published SM4 example (GB/T 32907): key = plaintext =
// 0123456789abcdeffedcba9876543210.
WTEST(Sm4PublishedVectorAndCbcRoundTrip) {
    SkfDll& s = Dll();
    DEVHANDLE h = Connect();
    REQUIRE(h != nullptr);
    Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    const Bytes expected = FromHex("681edf34d206965e86b3e94f536e4246");
    HANDLE hKey = nullptr;
    REQUIRE(s.SKF_SetSymmKey(h, key.data(), SGD_SMS4_ECB, &hKey) == kOk);
    BLOCKCIPHERPARAM ecb{};
    // The published example encrypts the key under itself, so the plaintext is a copy of the key.
    Bytes plain = key, cipher(16, 0);
    ULONG len = 16;
    CHECK_EQ(s.SKF_EncryptInit(hKey, ecb), kOk);
    CHECK_EQ(s.SKF_Encrypt(hKey, plain.data(), 16, cipher.data(), &len), kOk);
    CHECK_BYTES(cipher.data(), expected.data(), 16);
    Bytes back(16, 0);
    len = 16;
    CHECK_EQ(s.SKF_DecryptInit(hKey, ecb), kOk);
    CHECK_EQ(s.SKF_Decrypt(hKey, cipher.data(), 16, back.data(), &len), kOk);
    CHECK_BYTES(back.data(), plain.data(), 16);
    s.SKF_CloseHandle(hKey);

    // CBC over four blocks equals ECB of each block XOR the previous one.
    Bytes data(64);
    // The 64 bytes all differ, so blocks that are swapped or repeated would not pass.
    for (size_t i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(0xA5 ^ i);
    BLOCKCIPHERPARAM cbc{};
    for (int i = 0; i < 16; ++i) cbc.IV[i] = static_cast<BYTE>(i + 1);
    cbc.IVLen = 16;
    REQUIRE(s.SKF_SetSymmKey(h, key.data(), SGD_SMS4_CBC, &hKey) == kOk);
    Bytes out(64, 0);
    len = 64;
    CHECK_EQ(s.SKF_EncryptInit(hKey, cbc), kOk);
    CHECK_EQ(s.SKF_Encrypt(hKey, data.data(), 64, out.data(), &len), kOk);
    CHECK_EQ(len, 64u);
    // Holds the block that is XORed into the next plaintext: the IV first, then each ciphertext
    // block in turn.
    Bytes chain(cbc.IV, cbc.IV + 16);
    // A second handle, so that hKey keeps its CBC use open while the ECB blocks are computed. The
    // decryption further down then returns to hKey after another handle has worked on the same
    // device.
    HANDLE hEcb = nullptr;
    REQUIRE(s.SKF_SetSymmKey(h, key.data(), SGD_SMS4_ECB, &hEcb) == kOk);
    for (int b = 0; b < 4; ++b) {
        Bytes block(16), one(16);
        for (int i = 0; i < 16; ++i) block[i] = data[b * 16 + i] ^ chain[i];
        ULONG n = 16;
        // Started anew for every block, so each one is an independent ECB encryption and the
        // chaining is done only by the XOR above.
        CHECK_EQ(s.SKF_EncryptInit(hEcb, ecb), kOk);
        CHECK_EQ(s.SKF_Encrypt(hEcb, block.data(), 16, one.data(), &n), kOk);
        CHECK_BYTES(out.data() + b * 16, one.data(), 16);
        chain = one;
    }
    Bytes round(64, 0);
    len = 64;
    // The IV is given again because decryption has to start from the same chain value as
    // encryption did.
    CHECK_EQ(s.SKF_DecryptInit(hKey, cbc), kOk);
    CHECK_EQ(s.SKF_Decrypt(hKey, out.data(), 64, round.data(), &len), kOk);
    CHECK(round == data);
    s.SKF_CloseHandle(hEcb);
    s.SKF_CloseHandle(hKey);
    s.SKF_DisConnectDev(h);
}

// The second mutex (SKF_LockDev) and the record of what each key holds are
// made with the same access list as the lock: Everyone may only use them.
WTEST(MachineWideObjectsGrantOnlyTheirUse) {
    SkfDll& s = Dll();
    DEVHANDLE h = Connect();
    REQUIRE(h != nullptr);
    // The lock and the encryption below come first, so that both named objects have been used
    // before their access lists are read. The device stays connected until then, because Windows
    // drops a named object when its last handle closes.
    CHECK_EQ(s.SKF_LockDev(h, 1000), kOk);
    CHECK_EQ(s.SKF_UnlockDev(h), kOk);
    BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    HANDLE hKey = nullptr;
    REQUIRE(s.SKF_SetSymmKey(h, key, SGD_SMS4_ECB, &hKey) == kOk);
    BLOCKCIPHERPARAM ecb{};
    BYTE block[16] = {}, out[16] = {};
    ULONG len = 16;
    CHECK_EQ(s.SKF_EncryptInit(hKey, ecb), kOk);
    CHECK_EQ(s.SKF_Encrypt(hKey, block, 16, out, &len), kOk);
    s.SKF_CloseHandle(hKey);
    // The prefix comes from the environment, so the names asked for here must be put together just
    // as the DLL does it.
    const std::string ns = winsys::GetEnv("SKF_VT_MUTEX_NAMESPACE");
    winsys::AclSummary lock, record;
    CHECK(winsys::MutexAcl((ns + "OP_KEY").c_str(), &lock));
    CHECK_EQ(lock.entries, 1);
    CHECK(lock.everyone);
    // Compared for equality and not as a mask test, so any further right, such as changing the
    // access list, fails the check.
    CHECK_EQ(lock.rights, winsys::kSynchronize | winsys::kMutexModifyState);
    CHECK(winsys::MappingAcl((ns + "HIDKEY_H_SKF_LOADS").c_str(), &record));
    CHECK_EQ(record.entries, 1);
    CHECK(record.everyone);
    CHECK_EQ(record.rights, winsys::kFileMapRead | winsys::kFileMapWrite);
    s.SKF_DisConnectDev(h);
}

// Another Windows process loads its own SM4 key into the same key between
// two of this handle's encryptions: the machine-wide record makes this
// handle load its key again, so it still computes under its own key.
WTEST(KeyLoadedByAnotherProcessIsReplacedAgain) {
    SkfDll& s = Dll();
    DEVHANDLE h = Connect();
    REQUIRE(h != nullptr);
    Bytes key = FromHex("0123456789abcdeffedcba9876543210");
    const Bytes expected = FromHex("681edf34d206965e86b3e94f536e4246");
    HANDLE hKey = nullptr;
    REQUIRE(s.SKF_SetSymmKey(h, key.data(), SGD_SMS4_ECB, &hKey) == kOk);
    BLOCKCIPHERPARAM ecb{};
    // Called once, before the loop. The second round has no new start, so the key must be loaded
    // again within SKF_Encrypt itself.
    CHECK_EQ(s.SKF_EncryptInit(hKey, ecb), kOk);
    for (int round = 0; round < 2; ++round) {
        Bytes plain = key, cipher(16, 0);
        ULONG len = 16;
        CHECK_EQ(s.SKF_Encrypt(hKey, plain.data(), 16, cipher.data(), &len), kOk);
        CHECK_BYTES(cipher.data(), expected.data(), 16);
        // Runs between the two encryptions, and its exit code 0 confirms that the other process
        // really encrypted. If the DLL then took its own key to be still loaded, round 1 would
        // give a different ciphertext.
        if (round == 0) CHECK_EQ(winsys::RunSelf({"--load-other-key"}, 30000), 0);
    }
    s.SKF_CloseHandle(hKey);
    s.SKF_DisConnectDev(h);
}

// Published examples: SM3 (GB/T 32905 A.1, A.2), SHA-1 and SHA-256 (FIPS 180).
WTEST(DigestsPublishedVectors) {
    SkfDll& s = Dll();
    DEVHANDLE h = Connect();
    REQUIRE(h != nullptr);
    // 64 bytes, exactly one SM3 block, so the padding needs a second block.
    const std::string abcd16 = [] {
        std::string t;
        for (int i = 0; i < 16; ++i) t += "abcd";
        return t;
    }();
    // The long SHA-256 message has 56 bytes: with the marker byte and the 8-byte length it no
    // longer fits one 64-byte block, so it also takes two.
    struct Case {
        ULONG alg;
        std::string message;
        const char* digest;
    } cases[] = {
        {SGD_SM3, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {SGD_SM3, abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {SGD_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {SGD_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {SGD_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        HANDLE hHash = nullptr;
        // No public key and no ID, so the message is hashed alone. Sm2SignatureForOpenSsl passes
        // both.
        REQUIRE(s.SKF_DigestInit(h, c.alg, nullptr, nullptr, 0, &hHash) == kOk);
        // Larger than the longest digest here, so len has to be set by the call: 20 for SHA-1, 32
        // for the others.
        Bytes out(64, 0);
        ULONG len = 64;
        std::string m = c.message;
        CHECK_EQ(s.SKF_Digest(hHash, reinterpret_cast<BYTE*>(m.data()), static_cast<ULONG>(m.size()), out.data(),
                              &len),
                 kOk);
        const Bytes want = FromHex(c.digest);
        CHECK_EQ(len, want.size());
        CHECK_BYTES(out.data(), want.data(), want.size());
        s.SKF_CloseHandle(hHash);
    }
    s.SKF_DisConnectDev(h);
}

WTEST(Rsa2048SignatureForOpenSsl) {
    SkfDll& s = Dll();
    Session session("WINRSA");
    REQUIRE(session.ok);
    char name[] = "rsa";
    HCONTAINER c = nullptr;
    REQUIRE(s.SKF_CreateContainer(session.app, name, &c) == kOk);
    RSAPUBLICKEYBLOB blob{};
    REQUIRE(s.SKF_GenRSAKeyPair(c, 2048, &blob) == kOk);
    CHECK_EQ(blob.BitLen, 2048u);
    Bytes data(32);
    for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(0x30 + i);
    Bytes sig(256, 0);
    ULONG len = 256;
    REQUIRE(s.SKF_RSASignData(c, data.data(), 32, sig.data(), &len) == kOk);
    CHECK_EQ(len, 256u);
    // The DLL's own check comes first; the files written below let openssl judge the same
    // signature independently.
    CHECK_EQ(s.SKF_RSAVerify(session.dev, &blob, data.data(), 32, sig.data(), 256), kOk);
    // SubjectPublicKeyInfo for openssl pkeyutl -keyform DER.
    const Bytes rsaKey = Der(0x30, Cat({DerInteger(blob.Modulus, 256), DerInteger(blob.PublicExponent, 4)}));
    // Already complete DER with its own tag and length, so it goes into the outer sequence without
    // another Der call.
    const Bytes algorithm = FromHex("300d06092a864886f70d0101010500");
    const Bytes bits = Cat({Bytes(1, 0x00), rsaKey});  // no unused bits
    const Bytes spki = Der(0x30, Cat({algorithm, Der(0x03, bits)}));
    // The three file names are an agreement with the script, so a change here needs the same
    // change there.
    CHECK(WriteOut("rsa_pub.der", spki));
    CHECK(WriteOut("rsa_data.bin", data));
    CHECK(WriteOut("rsa_sig.bin", sig));
    s.SKF_CloseContainer(c);
}

WTEST(Sm2SignatureForOpenSsl) {
    SkfDll& s = Dll();
    Session session("WINSM2");
    REQUIRE(session.ok);
    char name[] = "sm2";
    HCONTAINER c = nullptr;
    REQUIRE(s.SKF_CreateContainer(session.app, name, &c) == kOk);
    ECCPUBLICKEYBLOB pub{};
    REQUIRE(s.SKF_GenECCKeyPair(c, SGD_SM2_1, &pub) == kOk);
    CHECK_EQ(pub.BitLen, 256u);
    // The ID goes into the digest, so whoever verifies the signature has to use this same ID.
    std::string id = "1234567812345678";
    std::string message = "signed through SKF_VT.dll under Wine";
    HANDLE hHash = nullptr;
    // With a public key and an ID, SM3 first takes in the SM2 value Z, a hash over the ID, the
    // curve and the public key. The result is the digest SM2 signs, not the plain SM3 of the
    // message.
    REQUIRE(s.SKF_DigestInit(session.dev, SGD_SM3, &pub, reinterpret_cast<BYTE*>(id.data()),
                             static_cast<ULONG>(id.size()), &hHash) == kOk);
    BYTE digest[32] = {};
    ULONG len = 32;
    REQUIRE(s.SKF_Digest(hHash, reinterpret_cast<BYTE*>(message.data()), static_cast<ULONG>(message.size()), digest,
                         &len) == kOk);
    s.SKF_CloseHandle(hHash);
    ECCSIGNATUREBLOB sig{};
    REQUIRE(s.SKF_ECCSignData(c, digest, 32, &sig) == kOk);
    CHECK_EQ(s.SKF_ECCVerify(session.dev, &pub, digest, 32, &sig), kOk);
    // id-ecPublicKey with the SM2 curve, then the point 04 || X || Y.
    const Bytes spki = Cat({FromHex("3059301306072a8648ce3d020106082a811ccf5501822d03420004"),
                            Bytes(pub.XCoordinate + 32, pub.XCoordinate + 64),
                            Bytes(pub.YCoordinate + 32, pub.YCoordinate + 64)});
    // r and s are right-aligned in 64-byte fields, as X and Y are above, so the number starts at
    // offset 32. Each takes at most 2 + 33 bytes in DER, which makes the signature at most 72
    // bytes long.
    const Bytes der = Der(0x30, Cat({DerInteger(sig.r + 32, 32), DerInteger(sig.s + 32, 32)}));
    CHECK(WriteOut("sm2_pub.der", spki));
    // The message is written, not the digest, so the Linux side repeats the hashing with Z as
    // well.
    CHECK(WriteOut("sm2_data.bin", Bytes(message.begin(), message.end())));
    CHECK(WriteOut("sm2_sig.der", der));
    s.SKF_CloseContainer(c);
}

// ---- Bad transports (run alone by the script) -------------------------------------

// No key behind SKF_VT_VKEY_TCP (not loopback, nobody listening, a host
// name): nothing listed, connecting fails with its code, within the
// exchange's time-out.
int ExpectNoKey() {
    SkfDll& s = Dll();
    // Exit code 2 tells a DLL that did not load apart from 1, a wrong answer.
    if (s.module == nullptr) return 2;
    const uint64_t start = winsys::TickMs();
    char list[256];
    std::memset(list, 0x5A, sizeof(list));
    ULONG size = sizeof(list);
    const ULONG enumRc = s.SKF_EnumDev(TRUE, list, &size);
    DEVHANDLE h = nullptr;
    char name[] = "Veltrane UsbKey HID 0";
    // Called directly and not through Connect, which would stop after a failed listing and hide
    // the code.
    const ULONG connectRc = s.SKF_ConnectDev(name, &h);
    // The limit of 12000 ms covers the listing and the connection attempt together.
    const uint64_t elapsed = winsys::TickMs() - start;
    std::printf("EnumDev %#lx size %lu ConnectDev %#lx in %llu ms\n", static_cast<unsigned long>(enumRc),
                static_cast<unsigned long>(size), static_cast<unsigned long>(connectRc),
                static_cast<unsigned long long>(elapsed));
    // Two answers count as nothing listed: the code for a removed device, or success with an empty
    // list. Since list was filled with 5A, its first byte is zero only if the call wrote it.
    const bool listedNone = enumRc == SAR_DEVICE_REMOVED || (enumRc == kOk && size <= 2 && list[0] == 0);
    return listedNone && connectRc != kOk && h == nullptr && elapsed < 12000 ? 0 : 1;
}

// A key that stops answering mid-command (vkey --stop-after): the call that
// meets it fails with a code, soon.
int ExpectStop() {
    SkfDll& s = Dll();
    if (s.module == nullptr) return 2;
    DEVHANDLE h = Connect();
    if (h == nullptr) return 3;
    const uint64_t start = winsys::TickMs();
    ULONG rc = kOk;
    // Stops at the first failure and keeps its code. If 50 calls pass without one, rc is still kOk
    // and the mode returns 1.
    for (int i = 0; i < 50 && rc == kOk; ++i) {
        BYTE r[16];
        rc = s.SKF_GenRandom(h, r, 16);
    }
    // Includes the calls that succeeded before the key stopped.
    const uint64_t elapsed = winsys::TickMs() - start;
    std::printf("GenRandom %#lx after %llu ms\n", static_cast<unsigned long>(rc),
                static_cast<unsigned long long>(elapsed));
    return rc != kOk && elapsed < 12000 ? 0 : 1;
}

// A wait that began before a key was started on the SKF_VT_VKEY_TCP port
// reports the arrival of key 0 (the TCP keys are listed every second). The
// file "waiting" in SKF_VT_WIN_OUT tells the script when to start the key.
struct ArrivalWait {
    ULONG rc = 0xFFFFFFFF, event = 77, length = 77;
    char name[64] = {};
    // Atomic because one thread sets it while another polls it. Whoever sees true also sees the
    // results stored before it.
    std::atomic<bool> done{false};
};

void WaitForArrival(void* p) {
    auto* w = static_cast<ArrivalWait*>(p);
    w->rc = Dll().SKF_WaitForDevEvent(w->name, &w->length, &w->event);
    // Must stay the last store: set any earlier, the poller could go on before the results are
    // there.
    w->done = true;
}

int ExpectArrival() {
    // Loads the DLL on this thread before the waiting thread asks for it.
    SkfDll& s = Dll();
    if (s.module == nullptr) return 2;
    ArrivalWait w;
    void* t = winsys::StartThread(WaitForArrival, &w);
    winsys::SleepMs(1500);  // the wait has begun and listed the keys present
    if (!WriteOut("waiting", Bytes(1, '1'))) return 3;
    const uint64_t start = winsys::TickMs();
    while (!w.done && winsys::TickMs() - start < 20000) winsys::SleepMs(50);
    // After 20 seconds without an event the wait is cancelled, since the join below would
    // otherwise block for as long as the wait does.
    if (!w.done) s.SKF_CancelWaitForDevEvent();
    winsys::JoinThread(t);
    std::printf("WaitForDevEvent %#lx event %lu name '%s' length %lu\n", static_cast<unsigned long>(w.rc),
                static_cast<unsigned long>(w.event), w.name, static_cast<unsigned long>(w.length));
    // 22 is the name with its one terminating zero; the device list counts 23 because it has a
    // closing zero too.
    return w.rc == kOk && w.event == 1 && w.length == 22 && std::strcmp(w.name, kDev0) == 0 ? 0 : 1;
}

// The second process of KeyLoadedByAnotherProcessIsReplacedAgain: one SM4
// encryption under a key of its own.
int LoadOtherKey() {
    SkfDll& s = Dll();
    DEVHANDLE h = Connect();
    if (h == nullptr) return 2;
    // Has to differ from the key in KeyLoadedByAnotherProcessIsReplacedAgain. With the same key
    // the parent would get the expected ciphertext even without loading its own again.
    BYTE key[16] = {0xA5, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    HANDLE hKey = nullptr;
    BLOCKCIPHERPARAM ecb{};
    BYTE block[16] = {}, out[16] = {};
    ULONG len = 16;
    // The steps stop at the first failure, and the encryption is part of the result, so 0 means
    // that this key was really used. 2 means no connection and 1 a failed step.
    const bool ok = s.SKF_SetSymmKey(h, key, SGD_SMS4_ECB, &hKey) == kOk && s.SKF_EncryptInit(hKey, ecb) == kOk &&
                    s.SKF_Encrypt(hKey, block, 16, out, &len) == kOk;
    s.SKF_CloseHandle(hKey);
    s.SKF_DisConnectDev(h);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The special modes return before the test runner starts, so none of the WTEST cases run in
    // them. This one is started by the test itself through RunSelf.
    if (argc == 2 && std::strcmp(argv[1], "--load-other-key") == 0) return LoadOtherKey();
    if (argc == 2 && std::strcmp(argv[1], "--expect-arrival") == 0) return ExpectArrival();
    if (argc == 2 && std::strcmp(argv[1], "--expect-no-key") == 0) return ExpectNoKey();
    if (argc == 2 && std::strcmp(argv[1], "--expect-stop") == 0) return ExpectStop();
    if (Dll().module == nullptr) {
        std::printf("SKF_VT.dll did not load\n");
        // Lies outside the 0 to 3 that the modes above return, so a failed load can be told apart.
        return 100;
    }
    return wtest::Main(argc, argv);
}
