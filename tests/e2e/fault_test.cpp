// Faults with real processes: a caller killed while it holds the
// machine-wide lock, a key pulled out or killed in the middle of a command,
// a slow key under load, and a key stopped while a caller holds the lock.
//
// Every step that uses the library runs in a child process of its own, and
// the test process itself never calls it: each child opens its own
// connections to the key, as separate programs would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_helpers.h"
#include "evp_crypt.h"
#include "frame/lock.h"
#include "store_helpers.h"
#include "vkey_fixture.h"

namespace {

using e2e::Pattern;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* kDev0 = "Veltrane UsbKey HID 0";
constexpr ULONG kKeepSize = 480;
constexpr ULONG kLongSize = 4000;          // 17 UPDATE BINARY commands: a long call
constexpr int kExchangeTimeoutMs = 10000;  // the virtual-key backend's wait for a reply
const e2e::AppParams kApp{};

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A child that runs `body`; its exit status is what body returns.
pid_t Child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        fflush(stdout);
        _exit(body());
    }
    return pid;
}
int Status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
int InChild(const std::function<int()>& body) {
    return Status(Child(body));
}

// A failed step in a child: says which, and gives its number as the status.
int Step(int number, const char* what, ULONG rc) {
    fprintf(stderr, "child step %d (%s) gave 0x%08X\n", number, what, static_cast<unsigned>(rc));
    return number;
}

// A child's own handles on key 0 and the application, the user logged in.
ULONG Open(DEVHANDLE* dev, HAPPLICATION* app, bool login = true) {
    char names[128] = {};
    ULONG size = sizeof(names);
    if (ULONG rc = SKF_EnumDev(1, names, &size); rc != SAR_OK) return rc;
    std::string name = kDev0, appName = kApp.name, pin = kApp.userPin;
    if (ULONG rc = SKF_ConnectDev(name.data(), dev); rc != SAR_OK) return rc;
    if (ULONG rc = SKF_OpenApplication(*dev, appName.data(), app); rc != SAR_OK) return rc;
    ULONG retry = 0;
    return login ? SKF_VerifyPIN(*app, USER_TYPE, pin.data(), &retry) : SAR_OK;
}

ULONG Read(HAPPLICATION app, const char* file, ULONG size, Bytes* out) {
    std::string name = file;
    out->assign(size, 0);
    ULONG n = size;
    return SKF_ReadFile(app, name.data(), 0, size, out->data(), &n);
}
ULONG Write(HAPPLICATION app, const char* file, const Bytes& data) {
    std::string name = file;
    Bytes copy = data;
    return SKF_WriteFile(app, name.data(), 0, copy.data(), static_cast<ULONG>(copy.size()));
}

// Every 240-byte piece of `got` is the same piece of `before` or of
// `after`: a write cut short leaves each piece old or new, never mixed.
bool PiecesOldOrNew(const Bytes& got, const Bytes& before, const Bytes& after) {
    if (got.size() != before.size() || got.size() != after.size()) return false;
    for (size_t at = 0; at < got.size(); at += 240) {
        const size_t n = std::min<size_t>(240, got.size() - at);
        const bool old = std::equal(got.begin() + at, got.begin() + at + n, before.begin() + at);
        const bool now = std::equal(got.begin() + at, got.begin() + at + n, after.begin() + at);
        if (!old && !now) return false;
    }
    return true;
}

// True when another process gets the machine-wide lock at once and not as
// an abandoned one: nobody holds it and nobody died holding it.
bool LockIsFree() {
    return InChild([] {
               NamedMutex* m = CreateWorldMutex(false, HIDKEY_H_SKF);
               if (m == nullptr) return 2;
               const platform::WaitResult r = platform::WaitWorldMutex(m, 0);
               if (r == platform::WaitResult::kAcquired || r == platform::WaitResult::kAbandoned)
                   platform::ReleaseWorldMutex(m);
               return r == platform::WaitResult::kAcquired ? 0 : 1;
           }) == 0;
}
// True when another process cannot get the lock within 50 ms.
bool LockIsHeld() {
    return InChild([] {
               setenv("SKF_VT_LOCK_WAIT_MS", "50", 1);
               RereadLockWaitForTest();
               LockHandle h;
               const bool got = AcquireKeyLock(&h);
               ReleaseKeyLock(&h);
               return got ? 1 : 0;
           }) == 0;
}

const Bytes kKeep = Pattern(kKeepSize, 1);
const Bytes kLongBefore = Pattern(kLongSize, 2);
const Bytes kLongAfter = Pattern(kLongSize, 3);

// A one-byte signal from a child to the test; the pipe closes with the object.
class Signal {
  public:
    Signal() : ok_(pipe(fd_) == 0) {}
    ~Signal() {
        if (!ok_) return;
        close(fd_[0]);
        close(fd_[1]);
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    bool ok() const { return ok_; }
    // In the child.
    bool Send() const {
        const char b = 1;
        return write(fd_[1], &b, 1) == 1;
    }
    // In the test: waits for the child's byte.
    bool Wait() const {
        char b = 0;
        return read(fd_[0], &b, 1) == 1;
    }

  private:
    int fd_[2] = {-1, -1};
    bool ok_;
};

// A child that opens its handles (the user logged in), sends `ready`, then
// writes kLongAfter to LONG; its status is what `then` makes of the write's
// code.
pid_t LongWriter(const Signal& ready, const std::function<int(HAPPLICATION, ULONG)>& then) {
    return Child([&] {
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        if (ULONG rc = Open(&dev, &app); rc != SAR_OK) return Step(1, "open", rc);
        if (!ready.Send()) return 2;
        return then(app, Write(app, "LONG", kLongAfter));
    });
}

class FaultTest : public e2e::VKeyTest {
  protected:
    // Key k0 with the application, files KEEP and LONG, and container C
    // with an SM2 pair; the key is left running with `options`.
    void Prepare(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(StartKey("k0"));
        ASSERT_EQ(InChild([] {
                      DEVHANDLE dev = nullptr;
                      HAPPLICATION app = nullptr;
                      char names[128] = {};
                      ULONG size = sizeof(names);
                      SKF_EnumDev(1, names, &size);
                      std::string name = kDev0, pin = kApp.userPin;
                      if (ULONG rc = SKF_ConnectDev(name.data(), &dev); rc != SAR_OK)
                          return Step(1, "connect", rc);
                      if (ULONG rc = e2e::DevAuth(dev); rc != SAR_OK)
                          return Step(2, "device authentication", rc);
                      if (ULONG rc = e2e::CreateApp(dev, kApp, &app); rc != SAR_OK)
                          return Step(3, "application", rc);
                      ULONG retry = 0;
                      if (ULONG rc = SKF_VerifyPIN(app, USER_TYPE, pin.data(), &retry); rc != SAR_OK)
                          return Step(4, "login", rc);
                      for (const char* f : {"KEEP", "LONG", "W0", "W1", "W2", "W3"}) {
                          std::string n = f;
                          const bool own = f[0] == 'W';
                          const ULONG bytes = own ? 2 * 240 : (n == "KEEP" ? kKeepSize : kLongSize);
                          if (ULONG rc = SKF_CreateFile(app, n.data(), bytes, SECURE_ANYONE_ACCOUNT,
                                                        own ? SECURE_ANYONE_ACCOUNT : SECURE_USER_ACCOUNT);
                              rc != SAR_OK)
                              return Step(5, "create file", rc);
                      }
                      if (ULONG rc = Write(app, "KEEP", kKeep); rc != SAR_OK)
                          return Step(6, "write KEEP", rc);
                      if (ULONG rc = Write(app, "LONG", kLongBefore); rc != SAR_OK)
                          return Step(7, "write LONG", rc);
                      std::string c = "C";
                      HCONTAINER con = nullptr;
                      ECCPUBLICKEYBLOB pub{};
                      if (ULONG rc = SKF_CreateContainer(app, c.data(), &con); rc != SAR_OK)
                          return Step(8, "container", rc);
                      if (ULONG rc = SKF_GenECCKeyPair(con, SGD_SM2_1, &pub); rc != SAR_OK)
                          return Step(9, "SM2 pair", rc);
                      return 0;
                  }),
                  0);
        if (!options.empty()) Restart(options);
    }
    void Restart(const std::vector<std::string>& options = {}) {
        StopKey("k0");
        // A killed key leaves its socket behind; a new key serves it anew.
        std::error_code ec;
        std::filesystem::remove(dir() + "/k0.sock", ec);
        ASSERT_TRUE(StartKey("k0", options));
    }
    // After the key came back: a new connection works and nothing stored
    // was lost (LONG may hold the cut-short write, piece by piece).
    void ExpectStoreIntact() {
        EXPECT_EQ(InChild([] {
                      DEVHANDLE dev = nullptr;
                      HAPPLICATION app = nullptr;
                      if (ULONG rc = Open(&dev, &app); rc != SAR_OK) return Step(1, "reconnect", rc);
                      Bytes keep, longer;
                      if (ULONG rc = Read(app, "KEEP", kKeepSize, &keep); rc != SAR_OK || keep != kKeep)
                          return Step(2, "KEEP intact", rc);
                      if (ULONG rc = Read(app, "LONG", kLongSize, &longer);
                          rc != SAR_OK || !PiecesOldOrNew(longer, kLongBefore, kLongAfter))
                          return Step(3, "LONG old or new piece by piece", rc);
                      std::string c = "C";
                      HCONTAINER con = nullptr;
                      ULONG type = 0;
                      if (ULONG rc = SKF_OpenContainer(app, c.data(), &con); rc != SAR_OK)
                          return Step(4, "container C", rc);
                      if (ULONG rc = SKF_GetContainerType(con, &type); rc != SAR_OK || type != 2)
                          return Step(5, "container type", rc);
                      Bytes digest = Pattern(32, 9);
                      ECCSIGNATUREBLOB sig{};
                      ECCPUBLICKEYBLOB pub{};
                      ULONG len = sizeof(pub);
                      if (ULONG rc = SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&pub), &len);
                          rc != SAR_OK)
                          return Step(6, "public key", rc);
                      if (ULONG rc = SKF_ECCSignData(con, digest.data(), 32, &sig); rc != SAR_OK)
                          return Step(7, "sign", rc);
                      if (ULONG rc = SKF_ECCVerify(dev, &pub, digest.data(), 32, &sig); rc != SAR_OK)
                          return Step(8, "verify", rc);
                      return 0;
                  }),
                  0);
    }
};

// A caller SIGKILLed inside a long write while it holds the lock: the next
// caller in another process succeeds after the abandoned-owner retry (its
// first call waits the 100 ms pause), and the lock is free afterwards.
TEST_F(FaultTest, CallerKilledHoldingTheLock) {
    Prepare({"--report-delay-ms", "10"});
    Signal ready;
    ASSERT_TRUE(ready.ok());
    // About 90 reports of 10 ms: killed long before its end.
    const pid_t holder = LongWriter(ready, [](HAPPLICATION, ULONG) { return 3; });
    ASSERT_TRUE(ready.Wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(LockIsHeld()) << "the write should be holding the lock";
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    EXPECT_EQ(Status(holder), 200 + SIGKILL);

    EXPECT_EQ(InChild([] {
                  char names[128] = {};
                  ULONG size = sizeof(names);
                  const auto t = Clock::now();
                  if (ULONG rc = SKF_EnumDev(1, names, &size); rc != SAR_OK) return Step(1, "first call", rc);
                  if (MsSince(t) < 100) return Step(2, "no abandoned-owner pause", 0);
                  DEVHANDLE dev = nullptr;
                  HAPPLICATION app = nullptr;
                  if (ULONG rc = Open(&dev, &app); rc != SAR_OK) return Step(3, "open", rc);
                  Bytes keep;
                  if (ULONG rc = Read(app, "KEEP", kKeepSize, &keep); rc != SAR_OK || keep != kKeep)
                      return Step(4, "read KEEP", rc);
                  return 0;
              }),
              0);
    EXPECT_TRUE(LockIsFree());
    // What is stored, read through a key started again on its state file.
    Restart();
    ExpectStoreIntact();
}

// What the child of a pulled key sees: the cut-short call fails with its
// family's code within the exchange time-out, connecting reports the key
// removed, and after SKF_GetDevState no handle from before works.
// Status 0 when all of that holds and the write gave SAR_WRITEFILEERR (the
// pull came during its UPDATE BINARY commands), 92 when it gave SAR_FILEERR
// (during the file's selection); 90 when the pull came before the write, 91
// when after it. `ready`, when given, is sent once the handles are open.
int CutShortWrite(const Signal* ready) {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    if (Open(&dev, &app) != SAR_OK) return 90;
    std::string c = "C";
    HCONTAINER con = nullptr;
    HANDLE key = nullptr, hash = nullptr;
    BYTE value[16] = {1, 2, 3};
    if (SKF_OpenContainer(app, c.data(), &con) != SAR_OK ||
        SKF_SetSymmKey(dev, value, SGD_SMS4_ECB, &key) != SAR_OK ||
        SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash) != SAR_OK)
        return 90;
    if (ready != nullptr && !ready->Send()) return 1;
    const auto t = Clock::now();
    const ULONG rc = Write(app, "LONG", kLongAfter);
    const int64_t took = MsSince(t);
    if (rc == SAR_OK) return 91;
    if (rc != SAR_WRITEFILEERR && rc != SAR_FILEERR) return Step(2, "the write's own code", rc);
    if (took > kExchangeTimeoutMs + 2000)
        return Step(3, "failed within the exchange time-out", static_cast<ULONG>(took));
    std::string name = kDev0;
    DEVHANDLE again = nullptr;
    if (ULONG r = SKF_ConnectDev(name.data(), &again); r != SAR_DEVICE_REMOVED)
        return Step(4, "SKF_ConnectDev", r);
    ULONG state = 7;
    if (ULONG r = SKF_GetDevState(name.data(), &state); r != SAR_OK || state != 0)
        return Step(5, "SKF_GetDevState", r);
    // Every handle from before is gone: device, application, container,
    // session key, digest.
    std::string appName = kApp.name;
    HAPPLICATION app2 = nullptr;
    DEVINFO info;
    if (ULONG r = SKF_GetDevInfo(dev, &info); r != SAR_INVALIDHANDLEERR)
        return Step(6, "old device handle", r);
    if (ULONG r = SKF_OpenApplication(dev, appName.data(), &app2); r != SAR_INVALIDHANDLEERR)
        return Step(7, "old device handle", r);
    Bytes out;
    if (ULONG r = Read(app, "KEEP", kKeepSize, &out); r != SAR_INVALIDHANDLEERR)
        return Step(8, "old application handle", r);
    ULONG type = 0;
    if (ULONG r = SKF_GetContainerType(con, &type); r != SAR_INVALIDHANDLEERR)
        return Step(9, "old container handle", r);
    BLOCKCIPHERPARAM param{};
    if (ULONG r = SKF_EncryptInit(key, param); r != SAR_INVALIDHANDLEERR)
        return Step(10, "old session key", r);
    BYTE data[4] = {}, digest[32];
    ULONG n = 32;
    if (ULONG r = SKF_Digest(hash, data, 4, digest, &n); r != SAR_INVALIDHANDLEERR)
        return Step(11, "old digest handle", r);
    return rc == SAR_WRITEFILEERR ? 0 : 92;
}

// vkey --stop-after N: the key stops answering after N reports, as when
// pulled out. N walks from before the write to past its end, so the pull
// lands on the file's selection and on many of its UPDATE BINARY commands;
// the child reports which code the write gave (status 0: all else held).
TEST_F(FaultTest, KeyPulledOutMidCommand) {
    Prepare();
    int landings = 0, firstLanding = -1, inUpdates = 0;
    bool ended = false;
    for (int n = 20; n < 600 && !ended; n += 7) {
        Restart({"--stop-after", std::to_string(n)});
        const int status = InChild([] { return CutShortWrite(nullptr); });
        if (status == 90) {
            ASSERT_LT(landings, 1) << "with --stop-after " << n << " the pull came before the write again";
            continue;  // pulled before the write began
        }
        if (status == 91) {
            ended = true;  // the write was done before the pull
            break;
        }
        ASSERT_TRUE(status == 0 || status == 92) << "with --stop-after " << n << ": status " << status;
        if (firstLanding < 0) firstLanding = n;
        ++landings;
        inUpdates += status == 0 ? 1 : 0;
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(inUpdates, 1);
    // 17 commands of about five reports each: a dozen pull points land inside.
    EXPECT_GE(landings, 8) << "first at " << firstLanding;
    Restart();
    ExpectStoreIntact();
}

// SIGKILL of vkey in the middle of the write.
TEST_F(FaultTest, KeyKilledMidCommand) {
    Prepare({"--report-delay-ms", "10"});
    Signal ready;
    ASSERT_TRUE(ready.ok());
    const pid_t caller = Child([&] { return CutShortWrite(&ready); });
    ASSERT_TRUE(ready.Wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    KillKey("k0");
    const int status = Status(caller);
    EXPECT_TRUE(status == 0 || status == 92) << "status " << status;
    Restart();
    ExpectStoreIntact();
}

// A key answering each report after 3 ms, four processes of two threads on
// it for two seconds: every call succeeds and every result is right (SM4 on
// the key against OpenSSL and back, each thread's own region of its
// process's file written and read back, SM3 against OpenSSL).
TEST_F(FaultTest, SlowKeyUnderLoadGivesRightResults) {
    Prepare({"--report-delay-ms", "3"});
    std::vector<pid_t> kids;
    for (int p = 0; p < 4; ++p) {
        kids.push_back(Child([p] {
            DEVHANDLE dev = nullptr;
            HAPPLICATION app = nullptr;
            if (ULONG rc = Open(&dev, &app, false); rc != SAR_OK) return Step(1, "open", rc);
            std::atomic<int> bad{0}, done{0};
            auto work = [&](int t) {
                std::string file = "W" + std::to_string(p);
                const auto until = Clock::now() + std::chrono::seconds(2);
                for (uint8_t round = 0; Clock::now() < until; ++round) {
                    const Bytes key = Pattern(16, static_cast<uint8_t>(p * 40 + t * 20 + round));
                    const Bytes plain = Pattern(64, round);
                    HANDLE h = nullptr;
                    Bytes cipher(64), back(64);
                    ULONG n = 64, m = 64;
                    BLOCKCIPHERPARAM param{};
                    if (SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), SGD_SMS4_ECB, &h) != SAR_OK ||
                        SKF_EncryptInit(h, param) != SAR_OK ||
                        SKF_Encrypt(h, const_cast<BYTE*>(plain.data()), 64, cipher.data(), &n) != SAR_OK ||
                        cipher != fakes::EvpCrypt(EVP_sm4_ecb(), key.data(), nullptr, true, plain) ||
                        SKF_DecryptInit(h, param) != SAR_OK ||
                        SKF_Decrypt(h, cipher.data(), 64, back.data(), &m) != SAR_OK || back != plain ||
                        SKF_CloseHandle(h) != SAR_OK)
                        ++bad;
                    Bytes rec = Pattern(240, static_cast<uint8_t>(round + t * 100));
                    Bytes got(240);
                    ULONG g = 240;
                    if (SKF_WriteFile(app, file.data(), static_cast<ULONG>(t) * 240, rec.data(), 240) !=
                            SAR_OK ||
                        SKF_ReadFile(app, file.data(), static_cast<ULONG>(t) * 240, 240, got.data(), &g) !=
                            SAR_OK ||
                        got != rec)
                        ++bad;
                    HANDLE d = nullptr;
                    Bytes digest(32), peer(32);
                    ULONG dl = 32;
                    unsigned pl = 0;
                    EVP_Digest(plain.data(), plain.size(), peer.data(), &pl, EVP_sm3(), nullptr);
                    if (SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &d) != SAR_OK ||
                        SKF_Digest(d, const_cast<BYTE*>(plain.data()), 64, digest.data(), &dl) != SAR_OK ||
                        digest != peer || SKF_CloseHandle(d) != SAR_OK)
                        ++bad;
                    ++done;
                }
            };
            std::thread a(work, 0), b(work, 1);
            a.join();
            b.join();
            if (bad.load() != 0)
                return Step(2, "wrong results or failed calls", static_cast<ULONG>(bad.load()));
            return done.load() >= 2 ? 0 : Step(3, "rounds done", static_cast<ULONG>(done.load()));
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(Status(k), 0);
}

// vkey SIGSTOPped while a caller holds the lock in the middle of a write:
// the others' calls fail with SAR_UNKNOWNERR after SKF_VT_LOCK_WAIT_MS
// (300 ms here); once the key runs again the write completes and the others
// are served.
TEST_F(FaultTest, StoppedKeyMakesOtherCallersTimeOutOnTheLock) {
    Prepare({"--report-delay-ms", "10"});
    setenv("SKF_VT_LOCK_WAIT_MS", "300", 1);
    Signal ready;
    ASSERT_TRUE(ready.ok());
    const pid_t holder = LongWriter(ready, [](HAPPLICATION app, ULONG written) {
        if (written != SAR_OK) return Step(3, "the write across the stop", written);
        Bytes back;
        if (ULONG rc = Read(app, "LONG", kLongSize, &back); rc != SAR_OK || back != kLongAfter)
            return Step(4, "read back", rc);
        return 0;
    });
    ASSERT_TRUE(ready.Wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t key = KeyPid("k0");
    ASSERT_GT(key, 0);
    ASSERT_EQ(kill(key, SIGSTOP), 0);
    std::vector<pid_t> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(Child([] {
            char names[128] = {};
            ULONG size = sizeof(names);
            const auto t = Clock::now();
            const ULONG rc = SKF_EnumDev(1, names, &size);
            const int64_t took = MsSince(t);
            if (rc != SAR_UNKNOWNERR) return Step(1, "code of a lock time-out", rc);
            if (took < 290 || took > 2000)
                return Step(2, "waited SKF_VT_LOCK_WAIT_MS", static_cast<ULONG>(took));
            return 0;
        }));
    }
    for (pid_t o : others) EXPECT_EQ(Status(o), 0);
    ASSERT_EQ(kill(key, SIGCONT), 0);
    EXPECT_EQ(Status(holder), 0);
    EXPECT_EQ(InChild([] {
                  DEVHANDLE dev = nullptr;
                  HAPPLICATION app = nullptr;
                  if (ULONG rc = Open(&dev, &app); rc != SAR_OK)
                      return Step(1, "served after the key ran again", rc);
                  return 0;
              }),
              0);
    EXPECT_TRUE(LockIsFree());
}

}  // namespace
