/*
 * Puts a random mix of SKF calls on one shared key and checks each result against OpenSSL or
 * against records that can be rebuilt from their header. Setup runs first and creates the
 * application, files and key containers; its facts travel to the other processes through SaveFacts
 * and LoadFacts. RunThread then drives one Worker until the deadline, which counts its calls,
 * codes and wrong results in a Tally that is saved, loaded and merged by the caller. CheckStore
 * runs when the load is over and compares what is stored with the last record number of each
 * region.
 */
#include "workload.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "app_helpers.h"
#include "evp_crypt.h"
#include "rsa_helpers.h"
#include "sm2_peer.h"

namespace stress {

namespace {

// Non-success codes that other callers of the key can cause. Everything
// else a call returns, beyond SAR_OK, fails the run.
struct AllowedCode {
    // A row allows one code for one function; the same code from another function still fails the
    // run.
    const char* function;
    ULONG code;
    const char* because;
};
constexpr const char* kLoggedOut =
    "the login lives on the key, one for every caller: another caller's SKF_ClearSecureState, "
    "SKF_OpenApplication, SKF_EnumApplication or SKF_ConnectDev (each selects a directory, which "
    "logs everyone out) came between this thread's SKF_VerifyPIN and this call";
// These are the three functions that Worker calls through LoggedIn, which logs in again after such
// a refusal.
const AllowedCode kAllowed[] = {
    {"SKF_WriteFile", SAR_USER_NOT_LOGGED_IN, kLoggedOut},
    {"SKF_ECCSignData", SAR_USER_NOT_LOGGED_IN, kLoggedOut},
    {"SKF_RSASignData", SAR_USER_NOT_LOGGED_IN, kLoggedOut},
};

std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
// The reverse of Hex. An odd length or a pair that is not hex gives false, possibly with out
// partly filled; an empty string gives an empty result.
bool Unhex(const std::string& s, Bytes* out) {
    if (s.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Writes 12 bytes in the machine's own byte order, which is enough because the same machine reads
// them back. memcpy puts no demand on the alignment of at.
void PutHeader(uint8_t* at, int proc, int thread, uint32_t seq) {
    const uint32_t v[3] = {static_cast<uint32_t>(proc), static_cast<uint32_t>(thread), seq};
    std::memcpy(at, v, sizeof(v));
}

// Bytes that follow from a header alone.
void FillFrom(uint8_t* at, size_t n, int proc, int thread, uint32_t seq) {
    // proc * 131 + thread keeps the callers apart while thread numbers stay below 131: process 1
    // thread 0 gives 131, which no thread of process 0 reaches.
    uint32_t x = 0x9E3779B9u ^ (static_cast<uint32_t>(proc) * 131u + static_cast<uint32_t>(thread)) ^
                 (seq * 2654435761u);
    // A linear congruential generator modulo 2^32, where unsigned overflow is defined. The top
    // byte is used because the low bits of such a generator repeat after short periods.
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        at[i] = static_cast<uint8_t>(x >> 24);
    }
}

// "SM2C", "RSAC" and the closing NUL.
ULONG ContainerListSize() {
    // With the two names of four letters this is 4 + 1 + 4 + 1 + 1 = 11 bytes.
    return static_cast<ULONG>(strlen(kSm2Container) + strlen(kRsaContainer) + 3);
}

// OpenSSL's digest, the peer for the key's own SM3; the result is 32 bytes.
Bytes Sm3(const Bytes& data) {
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}
Bytes Sha256(const Bytes& data) {
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// One worker thread's handles and state.
class Worker {
  public:
    // The random generator is seeded from the process and thread numbers alone, so a thread draws
    // the same values in each run: process 2 thread 1 starts from 2 * 7919 + 104729 + 1 = 120568.
    // How the threads interleave still differs between runs.
    Worker(const Settings& s, const SetupFacts& f, int proc, int thread, std::atomic<int64_t>* progress,
           Tally* tally)
        : s_(s),
          facts_(f),
          proc_(proc),
          thread_(thread),
          progress_(progress),
          tally_(tally),
          rng_(static_cast<uint32_t>(proc * 7919 + thread * 104729 + 1)) {}
    // Closes in the reverse order of opening. The null tests matter when Open stopped halfway and
    // the later handles were never filled.
    ~Worker() {
        if (sm2_ != nullptr) SKF_CloseContainer(sm2_);
        if (rsa_ != nullptr) SKF_CloseContainer(rsa_);
        if (app_ != nullptr) SKF_CloseApplication(app_);
        if (dev_ != nullptr) SKF_DisConnectDev(dev_);
    }

    // The order is fixed: the application needs the device, and the login and the containers need
    // the application. The first failure ends it, and the destructor closes what was opened. The
    // names are copied into strings because the SKF calls take writable pointers.
    bool Open() {
        std::string name = kDevName, app = kAppName;
        if (!Ok("SKF_ConnectDev", SKF_ConnectDev(name.data(), &dev_))) return false;
        if (!Ok("SKF_OpenApplication", SKF_OpenApplication(dev_, app.data(), &app_))) return false;
        if (!Login()) return false;
        return OpenContainer(kSm2Container, &sm2_) && OpenContainer(kRsaContainer, &rsa_);
    }

    // One call of the mix, chosen at random by weight.
    void Step() {
        using Op = void (Worker::*)();
        struct Choice {
            int weight;
            Op op;
        };
        // The weights add up to 27, so Sm4 with weight 4 is picked about 4 times in 27.
        static const Choice kMix[] = {
            {3, &Worker::Device}, {1, &Worker::Reconnect}, {2, &Worker::Pin},       {1, &Worker::Logout},
            {4, &Worker::Sm4},    {3, &Worker::Digest},    {4, &Worker::OwnRegion}, {2, &Worker::Shared},
            {1, &Worker::Lists},  {1, &Worker::Container}, {3, &Worker::Sm2Sign},   {2, &Worker::RsaSign},
        };
        int total = 0;
        for (const Choice& c : kMix) total += c.weight;
        // Walks the table and takes off each weight until pick falls inside one. With pick 5,
        // Device (3) leaves 2, Reconnect (1) leaves 1, and 1 is below the 2 of Pin, so Pin runs.
        // As pick is less than total, the loop finds a row.
        int pick = static_cast<int>(rng_() % static_cast<uint32_t>(total));
        for (const Choice& c : kMix) {
            if (pick < c.weight) {
                (this->*c.op)();
                return;
            }
            pick -= c.weight;
        }
    }

  private:
    // Counts the call; true for SAR_OK. Another code counts as allowed or not
    // by the table.
    bool Ok(const char* function, ULONG rc) {
        // Done before the code is looked at, so that a refused call counts as a sign of life too.
        Finished();
        ++tally_->calls[function];
        if (rc == SAR_OK) return true;
        // A failure is noted without raising wrong_count; whether it fails the run is decided when
        // the main process looks it up with AllowedBecause.
        ++tally_->codes[{function, rc}];
        return false;
    }
    // For a call whose expected answer is a refusal.
    bool Gives(const char* function, ULONG rc, ULONG expected) {
        Finished();
        ++tally_->calls[function];
        if (rc == expected) return true;
        // An unexpected SAR_OK lands in codes as well. No row of kAllowed covers it, so the run
        // fails on this entry and on the wrong result.
        ++tally_->codes[{function, rc}];
        Wrong(std::string(function) + " gave " + CodeName(rc) + " where " + CodeName(expected) + " was due");
        return false;
    }
    // A call came back: the watchdog's sign of life, and the longest time
    // this thread went without one.
    void Finished() {
        const int64_t now = NowMs();
        // exchange stores the new time and gives back the previous one in a single step, while the
        // watchdog may be reading the same slot from another thread.
        const int64_t gap = now - progress_->exchange(now);
        if (gap > 0 && static_cast<uint64_t>(gap) > tally_->longest_gap_ms)
            tally_->longest_gap_ms = static_cast<uint64_t>(gap);
    }
    void Wrong(const std::string& what) {
        ++tally_->wrong_count;
        // The first 20 texts are kept so that a broken run does not grow without end; wrong_count
        // goes on counting.
        if (tally_->wrong.size() < 20)
            tally_->wrong.push_back("process " + std::to_string(proc_) + " thread " +
                                    std::to_string(thread_) + ": " + what);
    }
    Bytes Random(size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return b;
    }

    // Logs in on the key, which affects all its callers. The retry count that comes back is not
    // used.
    bool Login() {
        ULONG retry = 0;
        std::string pin = kUserPin;
        return Ok("SKF_VerifyPIN", SKF_VerifyPIN(app_, USER_TYPE, pin.data(), &retry));
    }
    bool OpenContainer(const char* name, HCONTAINER* h) {
        std::string n = name;
        return Ok("SKF_OpenContainer", SKF_OpenContainer(app_, n.data(), h));
    }
    // A call that needs the user logged in, again after a login while another
    // caller's logout (an allowed refusal) came first.
    template <typename Call>
    ULONG LoggedIn(const char* function, Call call) {
        // Each attempt runs call again, so a call with a length that is both input and output must
        // set it anew each time, as RsaSign does. Other codes return at once. After 20 refusals
        // the result is SAR_USER_NOT_LOGGED_IN, and the callers treat the work as not done.
        ULONG rc = SAR_OK;
        for (int attempt = 0; attempt < 20; ++attempt) {
            rc = call();
            Ok(function, rc);
            if (rc != SAR_USER_NOT_LOGGED_IN) return rc;
            if (!Login()) return rc;
        }
        return rc;
    }

    void Device() {
        std::string name = kDevName;
        // Starts at 7, which is not the expected 1, so a call that returns SAR_OK without setting
        // the state is noticed.
        ULONG state = 7;
        if (Ok("SKF_GetDevState", SKF_GetDevState(name.data(), &state)) && state != 1)
            Wrong("SKF_GetDevState state " + std::to_string(state));
        // The serial is read with strnlen below because a full field has no closing NUL.
        DEVINFO info;
        std::memset(&info, 0, sizeof(info));
        if (Ok("SKF_GetDevInfo", SKF_GetDevInfo(dev_, &info)) &&
            std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof(info.SerialNumber))) !=
                facts_.serial)
            Wrong("SKF_GetDevInfo serial changed");
        // Two random draws of 16 bytes are equal by chance once in 2^128, so equality means a
        // fault.
        Bytes a(16), b(16);
        if (Ok("SKF_GenRandom", SKF_GenRandom(dev_, a.data(), 16)) &&
            Ok("SKF_GenRandom", SKF_GenRandom(dev_, b.data(), 16)) && a == b)
            Wrong("SKF_GenRandom gave the same 16 bytes twice");
    }
    // Opens and closes a second handle beside dev_, which stays open. Connecting logs everyone
    // out, so this is one source of the refusals that LoggedIn handles.
    void Reconnect() {
        std::string name = kDevName;
        DEVHANDLE h = nullptr;
        if (!Ok("SKF_ConnectDev", SKF_ConnectDev(name.data(), &h))) return;
        Bytes r(8);
        Ok("SKF_GenRandom", SKF_GenRandom(h, r.data(), 8));
        Ok("SKF_DisConnectDev", SKF_DisConnectDev(h));
    }
    void Pin() { Login(); }
    // Logs out the other callers too, on purpose: their next write or signature may then be
    // refused, which the table allows.
    void Logout() { Ok("SKF_ClearSecureState", SKF_ClearSecureState(app_)); }

    void Sm4() {
        const bool cbc = rng_() & 1;
        // The text is 1 to 64 whole blocks, 16 to 1024 bytes, because no padding is used and a
        // partial block could not be encrypted.
        Bytes key = Random(16), iv = Random(16), plain = Random(16 * (1 + rng_() % 64));
        HANDLE h = nullptr;
        if (!Ok("SKF_SetSymmKey", SKF_SetSymmKey(dev_, key.data(), cbc ? SGD_SMS4_CBC : SGD_SMS4_ECB, &h)))
            return;
        BLOCKCIPHERPARAM param{};
        std::memcpy(param.IV, iv.data(), 16);
        // ECB takes no IV, so its length is 0 there although the bytes are filled in.
        param.IVLen = cbc ? 16 : 0;
        param.PaddingType = 0;
        Bytes cipher(plain.size()), back(plain.size());
        // Holds the buffer size going in and the length written coming out; cipher is then cut to
        // it, so a wrong length also shows as a difference.
        ULONG n = static_cast<ULONG>(cipher.size());
        if (Ok("SKF_EncryptInit", SKF_EncryptInit(h, param)) &&
            Ok("SKF_Encrypt",
               SKF_Encrypt(h, plain.data(), static_cast<ULONG>(plain.size()), cipher.data(), &n))) {
            const Bytes peer =
                fakes::EvpCrypt(cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), key.data(), iv.data(), true, plain);
            cipher.resize(n);
            if (cipher != peer)
                Wrong(std::string("SKF_Encrypt SM4-") + (cbc ? "CBC" : "ECB") + " differs from OpenSSL");
            ULONG m = static_cast<ULONG>(back.size());
            if (Ok("SKF_DecryptInit", SKF_DecryptInit(h, param)) &&
                Ok("SKF_Decrypt", SKF_Decrypt(h, cipher.data(), n, back.data(), &m))) {
                back.resize(m);
                if (back != plain) Wrong("SKF_Decrypt did not give the plaintext back");
            }
        }
        // Reached whichever step above failed, so the key handle is not left open.
        Ok("SKF_CloseHandle", SKF_CloseHandle(h));
    }

    void Digest() {
        // One digest in three is SHA-256, the others SM3, over 1 to 200 bytes.
        const bool sha = rng_() % 3 == 0;
        Bytes data = Random(1 + rng_() % 200);
        HANDLE h = nullptr;
        if (!Ok("SKF_DigestInit", SKF_DigestInit(dev_, sha ? SGD_SHA256 : SGD_SM3, nullptr, nullptr, 0, &h)))
            return;
        Bytes out(32);
        ULONG n = 32;
        if (Ok("SKF_Digest", SKF_Digest(h, data.data(), static_cast<ULONG>(data.size()), out.data(), &n)) &&
            (n != 32 || out != (sha ? Sha256(data) : Sm3(data))))
            Wrong(std::string("SKF_Digest ") + (sha ? "SHA-256" : "SM3") + " differs from OpenSSL");
        Ok("SKF_CloseHandle", SKF_CloseHandle(h));
    }

    // This thread's region of its process's file: written, then read back.
    void OwnRegion() {
        // Each thread has its own part of the file: with thread 2 it starts at 2 * kRegionSize. No
        // other thread writes there, so the content can be compared exactly.
        std::string file = ProcessFile(proc_);
        const ULONG at = static_cast<ULONG>(thread_) * kRegionSize;
        // The new number is kept in seq_ only after the write succeeded. After a refusal the read
        // below therefore still expects the former record, which starts as the record 0 of Setup.
        const uint32_t seq = seq_ + 1;
        Bytes rec = RegionRecord(proc_, thread_, seq);
        const ULONG rc = LoggedIn(
            "SKF_WriteFile", [&] { return SKF_WriteFile(app_, file.data(), at, rec.data(), kRegionSize); });
        if (rc == SAR_OK) {
            seq_ = seq;
            // This number reaches CheckStore through the saved tally, so it must never run ahead
            // of what the key accepted.
            tally_->region_seq[thread_] = seq_;
        }
        Bytes back(kRegionSize);
        ULONG n = kRegionSize;
        if (Ok("SKF_ReadFile", SKF_ReadFile(app_, file.data(), at, kRegionSize, back.data(), &n)) &&
            (n != kRegionSize || back != RegionRecord(proc_, thread_, seq_)))
            Wrong("region of " + file + " does not hold the last record written (" + std::to_string(seq_) +
                  ")");
    }

    // The shared record: written whole or read whole by every thread.
    void Shared() {
        std::string file = kSharedFile;
        if (rng_() & 1) {
            // The number goes up even when the write is refused. That does no harm, as readers
            // test whether the record agrees with itself and not which one it is.
            Bytes rec = SharedRecord(proc_, thread_, ++shared_seq_);
            LoggedIn("SKF_WriteFile",
                     [&] { return SKF_WriteFile(app_, file.data(), 0, rec.data(), kSharedSize); });
        } else {
            // Any thread may have written last, so no particular record can be expected; a mix of
            // two writes is what RecordIsWhole detects.
            Bytes back(kSharedSize);
            ULONG n = kSharedSize;
            if (Ok("SKF_ReadFile", SKF_ReadFile(app_, file.data(), 0, kSharedSize, back.data(), &n)) &&
                (n != kSharedSize || !RecordIsWhole(back)))
                Wrong("the shared record read back is not one whole record");
        }
    }

    void Lists() {
        // A null buffer asks for the size; the second call then fills a list of that size.
        ULONG size = 0;
        if (!Ok("SKF_EnumFiles", SKF_EnumFiles(app_, nullptr, &size))) return;
        // One zero byte more than asked for, so that strlen in the walk below ends inside the
        // buffer.
        std::vector<char> list(size + 1, 0);
        ULONG stated = size;
        if (!Ok("SKF_EnumFiles", SKF_EnumFiles(app_, list.data(), &stated))) return;
        int files = 0;
        bool own = false;
        // The names follow each other with a NUL after each, and an empty name ends the list.
        for (size_t at = 0; at < stated && list[at] != 0; at += strlen(&list[at]) + 1) {
            ++files;
            own = own || ProcessFile(proc_) == &list[at];
        }
        // One file per process and the shared one: 9 files for 8 processes.
        if (files != s_.procs + 1 || !own) Wrong("SKF_EnumFiles lists " + std::to_string(files) + " files");
        // Enumeration selects the application directories one by one: the
        // others' file and container calls must still reach this one.
        char apps[256] = {};
        size = sizeof(apps);
        if (Ok("SKF_EnumApplication", SKF_EnumApplication(dev_, apps, &size)) &&
            std::string(apps) != kAppName)
            Wrong("SKF_EnumApplication lists " + std::string(apps));
        size = 0;
        if (Ok("SKF_EnumContainer", SKF_EnumContainer(app_, nullptr, &size)) && size != ContainerListSize())
            Wrong("SKF_EnumContainer size " + std::to_string(size));
    }

    void Container() {
        HCONTAINER h = nullptr;
        // A handle of its own, so closing it leaves sm2_ and rsa_ usable.
        if (!OpenContainer(rng_() & 1 ? kSm2Container : kRsaContainer, &h)) return;
        // Stays 0 when the type call fails, and the test at the end then reports it; 1 is the RSA
        // container and 2 the SM2 one.
        ULONG type = 0;
        Ok("SKF_GetContainerType", SKF_GetContainerType(h, &type));
        Ok("SKF_CloseContainer", SKF_CloseContainer(h));
        if (type != 1 && type != 2) Wrong("SKF_GetContainerType " + std::to_string(type));
    }

    void Sm2Sign() {
        Bytes msg = Random(1 + rng_() % 100);
        // The public key and the ID go into the start of the digest, as SM2 signatures ask.
        // VerifyMessage gets the plain message instead, so OpenSSL's check covers the key's digest
        // and its signature together.
        ECCPUBLICKEYBLOB pub = sm2peer::BlobOfPublic(facts_.sm2_public);
        std::string id = sm2peer::kDefaultId;
        HANDLE h = nullptr;
        if (!Ok("SKF_DigestInit",
                SKF_DigestInit(dev_, SGD_SM3, &pub, reinterpret_cast<unsigned char*>(id.data()),
                               static_cast<ULONG>(id.size()), &h)))
            return;
        Bytes digest(32);
        ULONG n = 32;
        const bool hashed =
            Ok("SKF_Digest", SKF_Digest(h, msg.data(), static_cast<ULONG>(msg.size()), digest.data(), &n));
        // Closed before the result is tested, so that a failed digest does not leave the handle
        // open.
        Ok("SKF_CloseHandle", SKF_CloseHandle(h));
        if (!hashed) return;
        ECCSIGNATUREBLOB sig;
        std::memset(&sig, 0, sizeof(sig));
        if (LoggedIn("SKF_ECCSignData", [&] { return SKF_ECCSignData(sm2_, digest.data(), 32, &sig); }) !=
            SAR_OK)
            return;
        auto key = sm2peer::FromParts(facts_.sm2_public);
        if (!sm2peer::VerifyMessage(key.get(), msg, sm2peer::RsToSig(sm2peer::RsOfBlob(sig))))
            Wrong("SM2 signature does not verify with OpenSSL");
        if (rng_() % 4 == 0) {
            Ok("SKF_ECCVerify", SKF_ECCVerify(dev_, &pub, digest.data(), 32, &sig));
            // Flips one bit in a random byte. XOR with a nonzero value changes the byte whatever
            // it was, so the signature cannot belong to this digest.
            digest[rng_() % 32] ^= 0x10;
            // An altered digest: the key refuses the signature, SAR_FAIL.
            Gives("SKF_ECCVerify", SKF_ECCVerify(dev_, &pub, digest.data(), 32, &sig), SAR_FAIL);
        }
    }

    void RsaSign() {
        Bytes data = Random(1 + rng_() % 64);
        // The signature is as long as the modulus: 1024 bits give 128 bytes.
        const ULONG k = facts_.rsa.BitLen / 8;
        Bytes sig(k);
        ULONG n = k;
        if (LoggedIn("SKF_RSASignData", [&] {
                // Set again for each attempt, because n is input and output and a refused call may
                // have changed it.
                n = k;
                return SKF_RSASignData(rsa_, data.data(), static_cast<ULONG>(data.size()), sig.data(), &n);
            }) != SAR_OK)
            return;
        sig.resize(n);
        auto key = e2e::KeyOfBlob(facts_.rsa);
        if (n != k || !e2e::RawVerify(key.get(), data, sig))
            Wrong("RSA signature does not verify with OpenSSL");
        if (rng_() % 4 == 0) {
            // A copy, because the call takes a writable pointer and facts_ is shared by the
            // threads.
            RSAPUBLICKEYBLOB blob = facts_.rsa;
            Ok("SKF_RSAVerify",
               SKF_RSAVerify(dev_, &blob, data.data(), static_cast<ULONG>(data.size()), sig.data(), n));
            // There is at least one byte, since the length drawn above starts at 1.
            data[0] ^= 0x01;
            // Other data under the same signature: the recovered block differs.
            Gives("SKF_RSAVerify",
                  SKF_RSAVerify(dev_, &blob, data.data(), static_cast<ULONG>(data.size()), sig.data(), n),
                  SAR_HASHNOTEQUALERR);
        }
    }

    // The settings and facts are references and must outlive the worker; RunWorker keeps them
    // until its threads are joined.
    const Settings& s_;
    const SetupFacts& facts_;
    const int proc_, thread_;
    // The watchdog reads this slot from another thread, hence the atomic. The tally needs none, as
    // it is read after the thread has ended.
    std::atomic<int64_t>* progress_;
    Tally* tally_;
    std::mt19937 rng_;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    HCONTAINER sm2_ = nullptr, rsa_ = nullptr;
    // Count the records of this thread's region and of the shared file separately. seq_ follows
    // accepted writes, shared_seq_ attempted ones.
    uint32_t seq_ = 0, shared_seq_ = 0;
};

}  // namespace

// The steady clock does not jump when the system time is set. On Linux it is the same for all
// processes, so a deadline computed in the main process holds in the workers.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A code without a name here still prints its number: 0x1234 becomes "0x00001234".
std::string CodeName(ULONG code) {
    static const std::map<ULONG, const char*> names = {
        {SAR_OK, "SAR_OK"},
        {SAR_FAIL, "SAR_FAIL"},
        {SAR_UNKNOWNERR, "SAR_UNKNOWNERR"},
        {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"},
        {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
        {SAR_READFILEERR, "SAR_READFILEERR"},
        {SAR_WRITEFILEERR, "SAR_WRITEFILEERR"},
        {SAR_FILEERR, "SAR_FILEERR"},
        {SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED"},
        {SAR_USER_NOT_LOGGED_IN, "SAR_USER_NOT_LOGGED_IN"},
        {SAR_HASHNOTEQUALERR, "SAR_HASHNOTEQUALERR"},
        {SAR_INDATALENERR, "SAR_INDATALENERR"},
        {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
    };
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(code));
    auto it = names.find(code);
    return it == names.end() ? std::string(hex) : std::string(it->second) + " (" + hex + ")";
}

std::string ProcessFile(int proc) {
    return "P" + std::to_string(proc);
}

// A 12-byte header and then filler that follows from it, so a region can be checked knowing
// nothing but process, thread and number.
Bytes RegionRecord(int proc, int thread, uint32_t seq) {
    Bytes r(kRegionSize);
    PutHeader(r.data(), proc, thread, seq);
    FillFrom(r.data() + 12, kRegionSize - 12, proc, thread, seq);
    return r;
}

// The header stands at both ends with the filler between, which takes kSharedSize - 24 bytes.
Bytes SharedRecord(int proc, int thread, uint32_t seq) {
    Bytes r(kSharedSize);
    PutHeader(r.data(), proc, thread, seq);
    FillFrom(r.data() + 12, kSharedSize - 24, proc, thread, seq);
    PutHeader(r.data() + kSharedSize - 12, proc, thread, seq);
    return r;
}

// Rebuilds the record from its first header and compares all bytes. If the front of one write is
// joined to the end of another, the rebuilt filler or closing header differs.
bool RecordIsWhole(const Bytes& r) {
    if (r.size() != kSharedSize) return false;
    uint32_t v[3];
    std::memcpy(v, r.data(), sizeof(v));
    return r == SharedRecord(static_cast<int>(v[0]), static_cast<int>(v[1]), v[2]);
}

bool SaveFacts(const std::string& path, const SetupFacts& f) {
    std::ofstream out(path);
    // One tag and one hex word per line. Hex keeps a serial with a space in one word for the
    // reader, and the RSA blob is written as its raw bytes, which fits because the same program
    // loads it.
    out << "sm2 " << Hex(f.sm2_public.data(), f.sm2_public.size()) << "\n"
        << "rsa " << Hex(reinterpret_cast<const uint8_t*>(&f.rsa), sizeof(f.rsa)) << "\n"
        << "serial " << Hex(reinterpret_cast<const uint8_t*>(f.serial.data()), f.serial.size()) << "\n";
    return static_cast<bool>(out);
}

bool LoadFacts(const std::string& path, SetupFacts* f) {
    std::ifstream in(path);
    std::string tag, value;
    Bytes b;
    bool sm2 = false, rsa = false, serial = false;
    // A known tag with the wrong length is passed over and its flag stays false, so the result is
    // false unless a good line for each of the three was read.
    while (in >> tag >> value) {
        if (!Unhex(value, &b)) return false;
        if (tag == "sm2" && b.size() == 64) {
            f->sm2_public = b;
            sm2 = true;
        } else if (tag == "rsa" && b.size() == sizeof(f->rsa)) {
            std::memcpy(&f->rsa, b.data(), b.size());
            rsa = true;
        } else if (tag == "serial") {
            f->serial.assign(b.begin(), b.end());
            serial = true;
        }
    }
    return sm2 && rsa && serial;
}

// Counts are added, while the longest waits take the larger value.
void Tally::Merge(const Tally& o) {
    for (const auto& [k, v] : o.calls) calls[k] += v;
    for (const auto& [k, v] : o.codes) codes[k] += v;
    // Up to 50 texts are kept, but wrong_count below still takes the full number.
    for (const auto& w : o.wrong)
        if (wrong.size() < 50) wrong.push_back(w);
    wrong_count += o.wrong_count;
    // The key is the thread alone, so this joins the threads of one process without loss; entries
    // of different processes replace each other.
    for (const auto& [k, v] : o.region_seq) region_seq[k] = v;
    lock_acquisitions += o.lock_acquisitions;
    lock_total_us += o.lock_total_us;
    lock_longest_us = std::max(lock_longest_us, o.lock_longest_us);
    longest_gap_ms = std::max(longest_gap_ms, o.longest_gap_ms);
}

// One tagged line per figure. The texts of wrong results contain spaces and so take the rest of
// their line.
bool Tally::Save(const std::string& path) const {
    std::ofstream out(path);
    for (const auto& [k, v] : calls) out << "calls " << k << " " << v << "\n";
    for (const auto& [k, v] : codes) out << "code " << k.first << " " << k.second << " " << v << "\n";
    for (const auto& [k, v] : region_seq) out << "region " << k << " " << v << "\n";
    out << "lock " << lock_acquisitions << " " << lock_total_us << " " << lock_longest_us << "\n";
    out << "gap " << longest_gap_ms << "\n";
    out << "wrongs " << wrong_count << "\n";
    for (const auto& w : wrong) out << "wrong " << w << "\n";
    return static_cast<bool>(out);
}

// Adds to the counts already present, so callers start from an empty Tally.
bool Tally::Load(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    bool lock = false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string tag, name;
        l >> tag;
        if (tag == "calls") {
            uint64_t v = 0;
            l >> name >> v;
            calls[name] += v;
        } else if (tag == "code") {
            ULONG c = 0;
            uint64_t v = 0;
            l >> name >> c >> v;
            codes[{name, c}] += v;
        } else if (tag == "region") {
            int t = 0;
            uint32_t v = 0;
            l >> t >> v;
            region_seq[t] = v;
        } else if (tag == "lock") {
            l >> lock_acquisitions >> lock_total_us >> lock_longest_us;
            lock = true;
        } else if (tag == "gap") {
            l >> longest_gap_ms;
        } else if (tag == "wrongs") {
            l >> wrong_count;
        } else if (tag == "wrong") {
            // Drops "wrong ", 5 letters and a space, and keeps the rest with its spaces.
            wrong.push_back(line.substr(6));
        }
    }
    // Save writes a lock line even when the figures are 0, so a file without one, or no file at
    // all, is reported as a failure.
    return lock;
}

// A null result means the code is not allowed; otherwise the text gives the reason.
const char* AllowedBecause(const std::string& function, ULONG code) {
    for (const AllowedCode& a : kAllowed)
        if (function == a.function && code == a.code) return a.because;
    return nullptr;
}

// Stops at the first call that fails and names it in error. The order matters: device
// authentication comes before the application is created, and the login before the files and
// containers.
bool Setup(const Settings& s, SetupFacts* facts, std::string* error) {
    auto fail = [&](const std::string& step, ULONG rc) {
        *error = step + ": " + CodeName(rc);
        return false;
    };
    char names[128] = {};
    ULONG size = sizeof(names);
    if (ULONG rc = SKF_EnumDev(1, names, &size); rc != SAR_OK) return fail("SKF_EnumDev", rc);
    std::string devName = kDevName;
    DEVHANDLE dev = nullptr;
    if (ULONG rc = SKF_ConnectDev(devName.data(), &dev); rc != SAR_OK) return fail("SKF_ConnectDev", rc);
    // Creating an application is a right of the device's administrator, which this step obtains.
    if (ULONG rc = e2e::DevAuth(dev); rc != SAR_OK) return fail("device authentication", rc);
    e2e::AppParams p;
    p.name = kAppName;
    p.adminPin = kAdminPin;
    p.userPin = kUserPin;
    p.userRetry = 10;
    HAPPLICATION app = nullptr;
    if (ULONG rc = e2e::CreateApp(dev, p, &app); rc != SAR_OK) return fail("SKF_CreateApplication", rc);
    ULONG retry = 0;
    std::string pin = kUserPin;
    if (ULONG rc = SKF_VerifyPIN(app, USER_TYPE, pin.data(), &retry); rc != SAR_OK)
        return fail("SKF_VerifyPIN", rc);
    for (int i = 0; i < s.procs; ++i) {
        std::string name = ProcessFile(i);
        const ULONG bytes = kRegionSize * static_cast<ULONG>(s.threads);
        // Anyone may read but only the logged-in user may write, which is why Worker sends its
        // writes through LoggedIn and its reads directly.
        if (ULONG rc = SKF_CreateFile(app, name.data(), bytes, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
            rc != SAR_OK)
            return fail("SKF_CreateFile " + name, rc);
        Bytes all;
        for (int t = 0; t < s.threads; ++t) {
            // Record 0 in each region matches the starting seq_ of a Worker, so a read is right
            // even before the thread's first write succeeds.
            Bytes r = RegionRecord(i, t, 0);
            all.insert(all.end(), r.begin(), r.end());
        }
        if (ULONG rc = SKF_WriteFile(app, name.data(), 0, all.data(), bytes); rc != SAR_OK)
            return fail("SKF_WriteFile " + name, rc);
    }
    std::string shared = kSharedFile;
    if (ULONG rc =
            SKF_CreateFile(app, shared.data(), kSharedSize, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT);
        rc != SAR_OK)
        return fail("SKF_CreateFile shared", rc);
    // Gives readers a whole record before the first write. Workers are numbered below kMaxProcs,
    // so this one cannot be mistaken for theirs.
    Bytes first = SharedRecord(kMaxProcs, 0, 0);
    if (ULONG rc = SKF_WriteFile(app, shared.data(), 0, first.data(), kSharedSize); rc != SAR_OK)
        return fail("SKF_WriteFile shared", rc);

    std::string sm2Name = kSm2Container, rsaName = kRsaContainer;
    HCONTAINER sm2 = nullptr, rsa = nullptr;
    if (ULONG rc = SKF_CreateContainer(app, sm2Name.data(), &sm2); rc != SAR_OK)
        return fail("SKF_CreateContainer", rc);
    ECCPUBLICKEYBLOB eccBlob{};
    if (ULONG rc = SKF_GenECCKeyPair(sm2, SGD_SM2_1, &eccBlob); rc != SAR_OK)
        return fail("SKF_GenECCKeyPair", rc);
    facts->sm2_public = sm2peer::PublicOfBlob(eccBlob);
    if (ULONG rc = SKF_CreateContainer(app, rsaName.data(), &rsa); rc != SAR_OK)
        return fail("SKF_CreateContainer", rc);
    // Bytes the call does not set are then zero, as in the zeroed blob that CheckStore compares
    // with this one in full.
    std::memset(&facts->rsa, 0, sizeof(facts->rsa));
    if (ULONG rc = SKF_GenRSAKeyPair(rsa, static_cast<ULONG>(s.rsa_bits), &facts->rsa); rc != SAR_OK)
        return fail("SKF_GenRSAKeyPair", rc);
    DEVINFO info;
    std::memset(&info, 0, sizeof(info));
    if (ULONG rc = SKF_GetDevInfo(dev, &info); rc != SAR_OK) return fail("SKF_GetDevInfo", rc);
    facts->serial.assign(info.SerialNumber, strnlen(info.SerialNumber, sizeof(info.SerialNumber)));
    SKF_CloseContainer(sm2);
    SKF_CloseContainer(rsa);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
    return true;
}

void RunThread(const Settings& s, const SetupFacts& facts, int proc, int thread, int64_t until_ms,
               std::atomic<int64_t>* progress, Tally* tally) {
    // Its destructor closes the handles on both ways out of this function.
    Worker w(s, facts, proc, thread, progress, tally);
    const bool opened = w.Open();
    if (!opened) {
        // Written straight to the tally so that a thread which never got to work fails the run
        // instead of passing with no calls.
        tally->wrong.push_back("process " + std::to_string(proc) + " thread " + std::to_string(thread) +
                               ": its handles could not be opened");
        ++tally->wrong_count;
        return;
    }
    while (NowMs() < until_ms) w.Step();
}

// Collects the problems and goes on, so one run shows them all; it gives up early only when the
// key or the login cannot be reached. The workers have ended by then, so nobody logs this caller
// out and no call is repeated.
void CheckStore(const Settings& s, const SetupFacts& facts,
                const std::map<std::pair<int, int>, uint32_t>& expected, std::vector<std::string>* problems) {
    auto problem = [&](const std::string& p) { problems->push_back(p); };
    char names[128] = {};
    ULONG size = sizeof(names);
    std::string devName = kDevName, appName = kAppName, pin = kUserPin;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ULONG retry = 0;
    if (SKF_EnumDev(1, names, &size) != SAR_OK || SKF_ConnectDev(devName.data(), &dev) != SAR_OK ||
        SKF_OpenApplication(dev, appName.data(), &app) != SAR_OK ||
        SKF_VerifyPIN(app, USER_TYPE, pin.data(), &retry) != SAR_OK) {
        problem("the key, its application or the login could not be reached");
        return;
    }
    // The file list: exactly the files the setup made.
    std::vector<char> list(2048, 0);
    size = static_cast<ULONG>(list.size());
    std::vector<std::string> files;
    if (SKF_EnumFiles(app, list.data(), &size) != SAR_OK) problem("SKF_EnumFiles failed");
    // The step uses the name just added, so files is not empty when back() is read.
    for (size_t at = 0; at < size && list[at] != 0; at += files.back().size() + 1)
        files.emplace_back(&list[at]);
    std::vector<std::string> want = {kSharedFile};
    for (int i = 0; i < s.procs; ++i) want.push_back(ProcessFile(i));
    // Both lists are sorted because the order in which the key lists its files is not part of the
    // check.
    std::sort(files.begin(), files.end());
    std::sort(want.begin(), want.end());
    if (files != want) problem("the file list is not the files made at setup");
    // Every region holds the last record its thread wrote.
    for (int i = 0; i < s.procs; ++i) {
        std::string name = ProcessFile(i);
        const ULONG bytes = kRegionSize * static_cast<ULONG>(s.threads);
        Bytes all(bytes);
        ULONG n = bytes;
        if (SKF_ReadFile(app, name.data(), 0, bytes, all.data(), &n) != SAR_OK || n != bytes) {
            problem("file " + name + " could not be read whole");
            continue;
        }
        for (int t = 0; t < s.threads; ++t) {
            auto it = expected.find({i, t});
            // No entry means that the thread had no successful write, so the record 0 of Setup
            // must still be there.
            const uint32_t seq = it == expected.end() ? 0 : it->second;
            Bytes want = RegionRecord(i, t, seq);
            if (!std::equal(want.begin(), want.end(), all.begin() + t * kRegionSize))
                problem("file " + name + " region " + std::to_string(t) + " is not record " +
                        std::to_string(seq));
        }
    }
    std::string shared = kSharedFile;
    Bytes rec(kSharedSize);
    ULONG n = kSharedSize;
    if (SKF_ReadFile(app, shared.data(), 0, kSharedSize, rec.data(), &n) != SAR_OK || !RecordIsWhole(rec))
        problem("the shared record is not one whole record");
    // The containers: their names, types, public keys, and a signature each.
    size = static_cast<ULONG>(list.size());
    // The buffer still holds the file names, which must not be taken for container names. The
    // second name is read at offset 5, after the 4 letters of the first and its NUL.
    std::fill(list.begin(), list.end(), 0);
    if (SKF_EnumContainer(app, list.data(), &size) != SAR_OK || size != ContainerListSize() ||
        std::string(list.data()) != kSm2Container || std::string(list.data() + 5) != kRsaContainer)
        problem("the container list is not SM2C and RSAC");
    std::string sm2Name = kSm2Container, rsaName = kRsaContainer;
    HCONTAINER sm2 = nullptr, rsa = nullptr;
    if (SKF_OpenContainer(app, sm2Name.data(), &sm2) != SAR_OK) {
        problem("container SM2C does not open");
    } else {
        ULONG type = 0;
        ECCPUBLICKEYBLOB blob{};
        ULONG len = sizeof(blob);
        if (SKF_GetContainerType(sm2, &type) != SAR_OK || type != 2) problem("SM2C is not an SM2 container");
        // TRUE asks for the signing key, the one made with SKF_GenECCKeyPair.
        if (SKF_ExportPublicKey(sm2, TRUE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK ||
            sm2peer::PublicOfBlob(blob) != facts.sm2_public)
            problem("SM2C's public key is not the one made at setup");
        // A fixed digest without the signer's ID, so it is checked with VerifyDigest and not with
        // VerifyMessage.
        Bytes digest = Sm3(Bytes{1, 2, 3});
        ECCSIGNATUREBLOB sig{};
        auto key = sm2peer::FromParts(facts.sm2_public);
        if (SKF_ECCSignData(sm2, digest.data(), 32, &sig) != SAR_OK ||
            !sm2peer::VerifyDigest(key.get(), digest, sm2peer::RsToSig(sm2peer::RsOfBlob(sig))))
            problem("SM2C's signature does not verify");
        SKF_CloseContainer(sm2);
    }
    if (SKF_OpenContainer(app, rsaName.data(), &rsa) != SAR_OK) {
        problem("container RSAC does not open");
    } else {
        ULONG type = 0;
        RSAPUBLICKEYBLOB blob{};
        ULONG len = sizeof(blob);
        if (SKF_GetContainerType(rsa, &type) != SAR_OK || type != 1) problem("RSAC is not an RSA container");
        // The whole structure is compared, unused bytes included, which works because both blobs
        // were zeroed before they were filled.
        if (SKF_ExportPublicKey(rsa, TRUE, reinterpret_cast<BYTE*>(&blob), &len) != SAR_OK ||
            std::memcmp(&blob, &facts.rsa, sizeof(blob)) != 0)
            problem("RSAC's public key is not the one made at setup");
        Bytes data = {9, 8, 7, 6};
        Bytes sig(facts.rsa.BitLen / 8);
        ULONG sl = static_cast<ULONG>(sig.size());
        auto key = e2e::KeyOfBlob(facts.rsa);
        // The signature is made by the stored private key and verified with the public key from
        // setup, so a lost or changed private key shows up here.
        if (SKF_RSASignData(rsa, data.data(), 4, sig.data(), &sl) != SAR_OK ||
            !e2e::RawVerify(key.get(), data, sig))
            problem("RSAC's signature does not verify");
        SKF_CloseContainer(rsa);
    }
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
}

}  // namespace stress
