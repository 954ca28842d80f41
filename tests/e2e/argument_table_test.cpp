// Every exported function against bad arguments, on a real vkey: one row per
// function gives a call whose arguments are all usable, and each case changes
// one of them: a handle that is 0, made up, closed, from before a key restart
// or from another table; a null pointer; a length or number of 0, 2^20, 2^31
// or 2^32-1 (also inside a record); a stated output length of 1 or 0; a name
// or PIN that is empty or 300 characters long. Every buffer, string and
// output ends right at an inaccessible page, so reading or writing past what
// the caller stated crashes the case. Each case runs in a child process of
// its own (a crash fails that case only), once with logging off and once on.
// A case passes when the call returns without a crash and reports an error
// (exactly the handle rules' code for a bad handle, and the code the family
// gives where it gives one); cases that may succeed say so in the row.
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_helpers.h"
#include "rsa_helpers.h"
#include "vkey_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// n usable bytes that end at an inaccessible page.
class Guarded {
  public:
    // The mapping has one page more than n needs, and that last page is made inaccessible; data_
    // is set so that n bytes end where it begins. With 4096-byte pages and n = 16, two pages are
    // mapped and data_ is at offset 4080, so byte 16 faults. With n = 0 only the inaccessible page
    // is mapped and data_ points at it, so even a one-byte access faults. Reads before data_ are
    // not caught when n is not a whole number of pages.
    Guarded(size_t n, const Bytes& content = {}) : n_(n) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (n + page - 1) / page + 1;
        size_ = pages_ * page;
        void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t*>(m);
        mprotect(base_ + size_ - page, page, PROT_NONE);
        data_ = base_ + size_ - page - n;
        std::memset(data_, 0xA5, n);
        // Content longer than n is cut to n, so a buffer can be made shorter than the bytes a row
        // supplies for it. Shorter content leaves 0xA5 in the rest.
        if (!content.empty()) std::memcpy(data_, content.data(), std::min(n, content.size()));
    }
    ~Guarded() { munmap(base_, size_); }
    // Each object owns its mapping; a copy would unmap the same range twice.
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    uint8_t* data() const { return data_; }
    size_t size() const { return n_; }

  private:
    size_t n_, pages_, size_;
    uint8_t* base_;
    uint8_t* data_;
};

// Indexes the three arrays of Handles, with kKinds as their length. Keys come in three kinds
// because a key handle carries the state it was initialised with: kKey for encryption, kDecKey for
// decryption, kMacKey for a MAC. kAnyClose is a separate digest handle for the SKF_CloseHandle
// row.
enum HandleKind { kDev, kApp, kCon, kRsaCon, kKey, kDecKey, kMacKey, kHash, kMac, kAgr, kAnyClose, kKinds };

// The order is part of the logic. Applies tests ranges such as kZero to kMax, RunCase takes
// kNumbers[variant - kZero], and kVariantNames is indexed by the same values. Arg::may keeps one
// bit per variant in an unsigned, so kVariants has to stay within 32.
enum Variant {
    kHZero,
    kHMadeUp,
    kHClosed,
    kHStale,
    kHForeign,  // handles
    kNull,      // pointers
    kZero,
    kMiB,
    k2p31,
    kMax,  // lengths, numbers, length fields
    kShort,
    kNoRoom,
    kRoomy,  // stated output lengths 1, 0 and 2^32-1
    kEmpty,
    kLong,  // names and PINs
    kVariants
};
// Same order as Variant; a new variant needs its text at the same position, or failures are
// reported under the wrong name.
const char* const kVariantNames[kVariants] = {"handle 0",
                                              "made-up handle",
                                              "closed handle",
                                              "stale handle",
                                              "foreign handle",
                                              "null",
                                              "0",
                                              "2^20",
                                              "2^31",
                                              "2^32-1",
                                              "stated length 1",
                                              "stated length 0",
                                              "stated length 2^32-1 over a buffer of the usual size",
                                              "empty",
                                              "300 characters"};
// The values of kZero, kMiB, k2p31 and kMax in that order: for k2p31 the index is k2p31 - kZero =
// 2, which gives 2^31.
constexpr ULONG kNumbers[] = {0, 1u << 20, 1u << 31, 0xFFFFFFFFu};

// The kind decides which variants Applies lets through and how RunCase builds the value. Len is a
// length passed by value for an input or output buffer, while OutLen is a pointer to a length that
// states the room in an output buffer. Out and OutPtr are handled alike.
enum class A { Handle, In, Out, Len, OutLen, Num, Name, OutPtr };

// One argument of a row. `may` holds the variants that may succeed; `code`
// an exact result for a variant.
struct Arg {
    // Explicit, so that a bare kind in a row does not silently become an argument with default
    // settings.
    explicit Arg(A k) : kind(k) {}
    A kind;
    int handle = kDev;     // Handle
    Bytes content;         // In: the bytes; Name: the text
    size_t size = 0;       // In, Out, OutPtr: bytes
    int buffer = -1;       // Len, OutLen: the argument whose length it is
    ULONG value = 0;       // Len, OutLen, Num: the usable value
    int field = -1;        // In: offset of a 32-bit length inside the record
    bool nullable = true;  // In, Out, OutPtr, Name: a null case
    bool numbers = true;   // Num: the number cases
    size_t zeroReads = 0;  // Len: bytes a length of 0 reads
    bool huge = true;      // Len: the 2^31 and 2^32-1 cases (off where the function would take them)
    // A bit mask with bit 1u << variant for each variant. It only lifts the demand for an error: a
    // listed variant may succeed or fail. An entry in code is checked first and makes the bit
    // irrelevant for that variant.
    unsigned may = 0;
    std::map<int, ULONG> code;
};

Arg H(int kind) {
    Arg a(A::Handle);
    a.handle = kind;
    return a;
}
// With a field offset the record also gets the four number cases, written over the 32-bit length
// at that offset. The default of -1 leaves only the null case.
Arg In(const Bytes& b, int field = -1) {
    Arg a(A::In);
    a.content = b;
    a.size = b.size();
    a.field = field;
    return a;
}
// Chosen for calls such as In(16): the vector constructor that takes a size is explicit, so the
// number cannot turn into a Bytes for the other overload.
Arg In(size_t n, uint8_t fill = 0x11) {
    return In(Bytes(n, fill));
}
Arg Out(size_t n) {
    Arg a(A::Out);
    a.size = n;
    return a;
}
// The buffer is given by its position in the row, counted from 0 with the handle included. In
// {H(kDev), In(16), Len(1, 16)} the 1 means the In argument. RunCase resizes that buffer to suit
// the length case, so a wrong index would resize another argument.
Arg Len(int buffer, ULONG value) {
    Arg a(A::Len);
    a.buffer = buffer;
    a.value = value;
    return a;
}
Arg OutLen(int buffer, ULONG value) {
    Arg a(A::OutLen);
    a.buffer = buffer;
    a.value = value;
    return a;
}
// With checked false the argument always keeps its usable value. Rows use this for flags, rights
// and algorithm numbers whose odd values are not put to the test.
Arg Num(ULONG value, bool checked = true) {
    Arg a(A::Num);
    a.value = value;
    a.numbers = checked;
    return a;
}
Arg Name(const std::string& s) {
    Arg a(A::Name);
    a.content.assign(s.begin(), s.end());
    return a;
}
Arg OutPtr(size_t n) {
    Arg a(A::OutPtr);
    a.size = n;
    return a;
}
// Takes the argument by value and returns the changed copy, so these helpers nest. Bits are added
// to those already set.
Arg May(Arg a, std::initializer_list<int> v) {
    for (int x : v) a.may |= 1u << x;
    return a;
}
// Replaces a code set earlier for the same variant. The SKF_VerifyPIN row relies on that: Pin sets
// SAR_PIN_LEN_RANGE for an empty PIN, and the outer Code turns it into SAR_PIN_INCORRECT.
Arg Code(Arg a, int v, ULONG code) {
    a.code[v] = code;
    return a;
}
Arg Codes(Arg a, std::initializer_list<int> variants, ULONG code) {
    for (int v : variants) a.code[v] = code;
    return a;
}
// The family's codes for a name, a PIN, a digest argument, an algorithm.
Arg AppName(const std::string& s) {
    return Codes(Name(s), {kNull, kEmpty, kLong}, SAR_APPLICATION_NAME_INVALID);
}
Arg FileName(const std::string& s) {
    return Codes(Name(s), {kNull, kEmpty, kLong}, SAR_NAMELENERR);
}
Arg Pin(const std::string& s) {
    // A null PIN is told apart from one of the wrong length: null must give SAR_INVALIDPARAMERR,
    // while empty and 300 characters must give SAR_PIN_LEN_RANGE. SKF_CreateApplication does not
    // make this distinction, so its row builds its PINs from Name instead.
    return Codes(Code(Name(s), kNull, SAR_INVALIDPARAMERR), {kEmpty, kLong}, SAR_PIN_LEN_RANGE);
}
Arg PinType() {
    // 0 may succeed, as it is the administrator's type in the SKF API; the three large numbers
    // must be refused as unsupported.
    return Codes(May(Num(USER_TYPE), {kZero}), {kMiB, k2p31, kMax}, SAR_NOTSUPPORTYETERR);
}
Arg DigestArg(Arg a) {
    return Code(a, kNull, SAR_INVALIDPARAMERR);
}
Arg RsaBits() {
    return Codes(Num(1024), {kZero, kMiB, k2p31, kMax}, SAR_RSAMODULUSLENERR);
}
Arg NotNull(Arg a) {
    // For a record the API takes by value. The row's own lambda dereferences the pointer to make
    // that copy, so a null would crash in the test and say nothing about the library.
    a.nullable = false;
    return a;
}
// A length of 0 that the function reads as 32.
Arg Zero32(Arg a) {
    // RunCase then gives the buffer 32 bytes in the zero case instead of none, padding the row's
    // shorter content with 0x11. Without it, the function's read of 32 bytes would run into the
    // inaccessible page.
    a.zeroReads = 32;
    return a;
}
Arg NotHuge(Arg a) {
    // RunCase enlarges the buffer for 2^20 but not for 2^31 or 2^32-1. A function that accepts
    // such lengths would rightly read or write past the 16 bytes it was given and end the child.
    a.huge = false;
    return a;
}

// The arguments of one case as the call sees them.
struct Values {
    // One slot per argument of the row, in the same order, holding a handle, an address or a
    // number as an integer. The accessors cast the slot back; nothing checks that the cast suits
    // the argument's kind, so each lambda must agree with its argument list.
    std::vector<uintptr_t> v;
    HANDLE h(int i) const { return reinterpret_cast<HANDLE>(v[i]); }
    template <typename T>
    T* p(int i) const {
        return reinterpret_cast<T*>(v[i]);
    }
    BYTE* b(int i) const { return p<BYTE>(i); }
    char* s(int i) const { return p<char>(i); }
    ULONG* pu(int i) const { return p<ULONG>(i); }
    HANDLE* ph(int i) const { return p<HANDLE>(i); }
    ULONG u(int i) const { return static_cast<ULONG>(v[i]); }
};

// The positions in args are the indexes the lambda passes to Values, and also the buffer indexes
// of Len and OutLen. Inserting an argument means renumbering both.
struct Row {
    Row(const char* n, std::vector<Arg> a, std::function<ULONG(const Values&)> c,
        ULONG code = SAR_INVALIDHANDLEERR, std::map<int, ULONG> codes = {})
        : name(n), args(std::move(a)), call(std::move(c)), handleCode(code), handleCodes(std::move(codes)) {}
    const char* name;
    std::vector<Arg> args;
    std::function<ULONG(const Values&)> call;
    // The result demanded for every handle variant that has no entry in handleCodes. An entry is
    // just as strict: one of SAR_OK means that the call must succeed, not merely that it may.
    ULONG handleCode;
    std::map<int, ULONG> handleCodes;  // per handle variant, where the function has its own
};

// Only the starting value of the result before the pipe is read; whether a result arrived is
// decided by the number of bytes read, not by comparing with this.
const ULONG kNoCode = 0xFFFFFFFFu;

// Three sets with one slot per HandleKind: live handles, handles closed or used up, and handles
// made before the key was restarted. Prepare fills them.
struct Handles {
    HANDLE valid[kKinds] = {};
    HANDLE closed[kKinds] = {};
    HANDLE stale[kKinds] = {};
};

// The default PINs of AppParams, which are the ones MakeHandles creates the application with. The
// rows and Login must keep using the same values, or the cases would run without a login.
const std::string kUserPin = e2e::AppParams{}.userPin;
const std::string kAdminPin = e2e::AppParams{}.adminPin;

BLOCKCIPHERPARAM PlainParam() {
    BLOCKCIPHERPARAM p{};
    return p;
}
// Copies the object's raw bytes, padding included, so T has to be a plain record. Rows hold these
// copies and RunCase places them in guarded memory.
template <typename T>
Bytes BytesOf(const T& t) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &t, sizeof(T));
    return b;
}
// A cipher blob carrying n bytes, CipherLen at its offset.
Bytes CipherBlob(ULONG n) {
    // The head is copied without its last byte, so the carried bytes keep the filler 0x22 from the
    // first one on. For n = 16 the result is sizeof(ECCCIPHERBLOB) + 15 bytes, ending at the last
    // carried byte, so reading one byte more than CipherLen states hits the guard page.
    Bytes b(sizeof(ECCCIPHERBLOB) - 1 + n, 0x22);
    ECCCIPHERBLOB head{};
    head.CipherLen = n;
    std::memcpy(b.data(), &head, sizeof(ECCCIPHERBLOB) - 1);
    return b;
}
constexpr int kCipherLenAt = offsetof(ECCCIPHERBLOB, CipherLen);

// Prepare must run before any case: it leaves the three handle sets in h_ and the key blobs in the
// members below. Rows copies those blobs into the argument lists, and RunCase combines one row,
// one argument position and one variant into a call.
class ArgumentTableTest : public e2e::VKeyTest {
  protected:
    // MakeHandles overwrites dev_ and app_ each time it runs. Since Prepare makes the valid set
    // last, both end up naming live objects, which Login depends on between cases.
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    Handles h_;
    // Filled only by the first MakeHandles. They are plain bytes, not handles, so they stay usable
    // after the key restart and for every later set.
    Bytes sm2Pub_, rsaPub_, rsaPri_, sm2Pri_, sig_, cert_;

    // Logs in both roles but reports only the user's result; the administrator's is ignored. It
    // works on app_, so it needs an open application.
    ULONG Login() {
        ULONG retry = 0;
        std::string admin = kAdminPin, user = kUserPin;
        SKF_VerifyPIN(app_, ADMIN_TYPE, admin.data(), &retry);
        return SKF_VerifyPIN(app_, USER_TYPE, user.data(), &retry);
    }

    // One set of handles of every kind on key k0, the user logged in.
    void MakeHandles(HANDLE out[kKinds], bool first) {
        dev_ = ConnectKey(0);
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(e2e::DevAuth(dev_), static_cast<ULONG>(SAR_OK));
        std::string app = "APP", sm2 = "CSM2", rsa = "CRSA", file = "F1";
        // The application, file, containers and key pairs are stored on the key and survive its
        // restart, so they are created once. Later rounds only open them, since creating them
        // again would meet the existing names.
        if (first) {
            e2e::AppParams p;
            // More tries than the defaults of 6 and 4, because many cases present a wrong PIN.
            // Login runs after each case, so the tries have to last only until then.
            p.adminRetry = 15;
            p.userRetry = 15;
            ASSERT_EQ(e2e::CreateApp(dev_, p, &app_), static_cast<ULONG>(SAR_OK));
        } else {
            ASSERT_EQ(SKF_OpenApplication(dev_, app.data(), &app_), static_cast<ULONG>(SAR_OK));
        }
        ASSERT_EQ(Login(), static_cast<ULONG>(SAR_OK));
        HCONTAINER cs = nullptr, cr = nullptr;
        if (first) {
            ASSERT_EQ(SKF_CreateFile(app_, file.data(), 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                      static_cast<ULONG>(SAR_OK));
            ASSERT_EQ(SKF_CreateContainer(app_, sm2.data(), &cs), static_cast<ULONG>(SAR_OK));
            ECCPUBLICKEYBLOB pub{};
            ASSERT_EQ(SKF_GenECCKeyPair(cs, SGD_SM2_1, &pub), static_cast<ULONG>(SAR_OK));
            sm2Pub_ = BytesOf(pub);
            BYTE digest[32] = {1, 2, 3};
            ECCSIGNATUREBLOB sig{};
            ASSERT_EQ(SKF_ECCSignData(cs, digest, 32, &sig), static_cast<ULONG>(SAR_OK));
            sig_ = BytesOf(sig);
            // 300 bytes, the size the SKF_ExportCertificate row offers as its output buffer; the
            // two have to change together.
            cert_ = Bytes(300, 0x30);
            ASSERT_EQ(SKF_ImportCertificate(cs, TRUE, cert_.data(), static_cast<ULONG>(cert_.size())),
                      static_cast<ULONG>(SAR_OK));
            ASSERT_EQ(SKF_CreateContainer(app_, rsa.data(), &cr), static_cast<ULONG>(SAR_OK));
            RSAPUBLICKEYBLOB rpub{};
            ASSERT_EQ(SKF_GenRSAKeyPair(cr, 1024, &rpub), static_cast<ULONG>(SAR_OK));
            rsaPub_ = BytesOf(rpub);
            // An encryption pair as well, so that decryptions and session-key
            // imports reach their own checks.
            e2e::Pkey sign = e2e::KeyOfBlob(rpub), pair = e2e::GenerateOpenSslKey(1024);
            const e2e::WrappedPair w = e2e::WrapPair(sign.get(), pair.get(), Bytes(16, 0x42));
            ASSERT_EQ(SKF_ImportRSAKeyPair(cr, SGD_SMS4_ECB, const_cast<BYTE*>(w.wrappedKey.data()),
                                           static_cast<ULONG>(w.wrappedKey.size()),
                                           const_cast<BYTE*>(w.encryptedKey.data()),
                                           static_cast<ULONG>(w.encryptedKey.size())),
                      static_cast<ULONG>(SAR_OK));
            RSAPRIVATEKEYBLOB rpri{};
            ASSERT_EQ(SKF_GenExtRSAKey(dev_, 1024, &rpri), static_cast<ULONG>(SAR_OK));
            rsaPri_ = BytesOf(rpri);
            ECCPRIVATEKEYBLOB spri{};
            // The private value is right-aligned in its 64-byte field, so setting the last byte
            // gives the number 7. Any number from 1 to below the curve's order less one would do
            // as an SM2 private key; 0 would not.
            spri.BitLen = 256;
            spri.PrivateKey[63] = 7;
            sm2Pri_ = BytesOf(spri);
        } else {
            ASSERT_EQ(SKF_OpenContainer(app_, sm2.data(), &cs), static_cast<ULONG>(SAR_OK));
            ASSERT_EQ(SKF_OpenContainer(app_, rsa.data(), &cr), static_cast<ULONG>(SAR_OK));
        }
        out[kDev] = dev_;
        out[kApp] = app_;
        out[kCon] = cs;
        out[kRsaCon] = cr;
        BYTE value[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
        BLOCKCIPHERPARAM param = PlainParam();
        // The same 16 bytes make two handles, one initialised for encryption and one for
        // decryption, because the Encrypt and Decrypt rows call their functions directly and need
        // that step done already.
        ASSERT_EQ(SKF_SetSymmKey(dev_, value, SGD_SMS4_ECB, &out[kKey]), static_cast<ULONG>(SAR_OK));
        ASSERT_EQ(SKF_EncryptInit(out[kKey], param), static_cast<ULONG>(SAR_OK));
        ASSERT_EQ(SKF_SetSymmKey(dev_, value, SGD_SMS4_ECB, &out[kDecKey]), static_cast<ULONG>(SAR_OK));
        ASSERT_EQ(SKF_DecryptInit(out[kDecKey], param), static_cast<ULONG>(SAR_OK));
        ASSERT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &out[kHash]),
                  static_cast<ULONG>(SAR_OK));
        // A MAC needs two handles: the key with a MAC algorithm, used by the SKF_MacInit row, and
        // the MAC object made from it, used by SKF_Mac, SKF_MacUpdate and SKF_MacFinal.
        ASSERT_EQ(SKF_SetSymmKey(dev_, value, SGD_SM1_MAC, &out[kMacKey]), static_cast<ULONG>(SAR_OK));
        ASSERT_EQ(SKF_MacInit(out[kMacKey], &param, &out[kMac]), static_cast<ULONG>(SAR_OK));
        ECCPUBLICKEYBLOB temp{};
        BYTE id[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
        // Leaves an agreement in flight on the SM2 container. Its handle is valid until
        // SKF_GenerateKeyWithECC has used it, so no other call here may finish it.
        ASSERT_EQ(SKF_GenerateAgreementDataWithECC(cs, SGD_SMS4_ECB, &temp, id, 16, &out[kAgr]),
                  static_cast<ULONG>(SAR_OK));
        ASSERT_EQ(SKF_DigestInit(dev_, SGD_SHA1, nullptr, nullptr, 0, &out[kAnyClose]),
                  static_cast<ULONG>(SAR_OK));
    }

    // Valid handles; handles from before a key restart; closed handles.
    void Prepare() {
        // The order matters: the stale set is made before the restart, the closed set after it,
        // and the valid set last. Making the valid set before closing the others would let the
        // closing calls end the device or application it relies on.
        ASSERT_TRUE(StartKey("k0"));
        EnableLog();
        ASSERT_NO_FATAL_FAILURE(MakeHandles(h_.stale, true));
        StopKey("k0");
        ULONG state = 0;
        char name[] = "Veltrane UsbKey HID 0";
        // The key has to be reported absent before it is started again, so that the handles made
        // so far come from before a removal the library has noticed.
        ASSERT_EQ(SKF_GetDevState(name, &state), static_cast<ULONG>(SAR_OK));
        ASSERT_EQ(state, static_cast<ULONG>(DEV_ABSENT_STATE));
        ASSERT_TRUE(StartKey("k0"));
        ASSERT_NO_FATAL_FAILURE(MakeHandles(h_.closed, false));
        // Closed from the inside out: session objects first, then containers, the application and
        // the device, so that each close still finds its parent open.
        SKF_CloseHandle(h_.closed[kKey]);
        SKF_CloseHandle(h_.closed[kDecKey]);
        SKF_CloseHandle(h_.closed[kMacKey]);
        SKF_CloseHandle(h_.closed[kHash]);
        SKF_CloseHandle(h_.closed[kMac]);
        SKF_CloseHandle(h_.closed[kAnyClose]);
        SKF_CloseContainer(h_.closed[kCon]);
        SKF_CloseContainer(h_.closed[kRsaCon]);
        SKF_CloseApplication(h_.closed[kApp]);
        SKF_DisConnectDev(h_.closed[kDev]);
        // An agreement handle is not one SKF_CloseHandle accepts, so the way to invalidate it is
        // to finish the agreement. The container's own public key stands in as both the peer's key
        // and its temporary key, since it is a point on the curve.
        HANDLE key = nullptr;
        ECCPUBLICKEYBLOB peer{};
        std::memcpy(&peer, sm2Pub_.data(), sizeof peer);
        BYTE id[4] = {1, 2, 3, 4};
        SKF_GenerateKeyWithECC(h_.closed[kAgr], &peer, &peer, id, 4, &key);  // uses the agreement up
        ASSERT_NO_FATAL_FAILURE(MakeHandles(h_.valid, false));
        // Every valid handle is compared with every old one of every kind. If the library had
        // given an old value out again, a closed or stale case would pass a live handle and its
        // expected error would be wrong.
        for (int k = 0; k < kKinds; ++k) {
            for (int j = 0; j < kKinds; ++j) {
                ASSERT_NE(h_.valid[k], h_.stale[j]);
                ASSERT_NE(h_.valid[k], h_.closed[j]);
            }
        }
    }

    // A live handle of a neighbouring table.
    HANDLE Foreign(int kind) const {
        switch (kind) {
            case kDev:
                return h_.valid[kApp];
            case kCon:
            case kRsaCon:
                return h_.valid[kApp];
            case kKey:
            case kDecKey:
            case kMacKey:
                return h_.valid[kHash];
            case kHash:
            case kMac:
            case kAgr:
                return h_.valid[kKey];
            // Reached for kApp and kAnyClose, which get the device handle.
            default:
                return h_.valid[kDev];
        }
    }

    std::vector<Row> Rows();

    // Runs one case in a child; "" or what went wrong.
    std::string RunCase(const Row& row, int at, int variant);
};

// Built after Prepare, because the lists copy sm2Pub_, rsaPub_ and the other blobs at this moment.
// Before that the blobs are empty, which is enough only for a caller that reads just the names.
std::vector<Row> ArgumentTableTest::Rows() {
    const Bytes id(16, '1');
    BLOCKCIPHERPARAM param = PlainParam();
    const Bytes paramBytes = BytesOf(param);
    constexpr int kIvLenAt = offsetof(BLOCKCIPHERPARAM, IVLen);
    ENVELOPEDKEYBLOB env{};
    env.ulBits = 256;
    env.ulSymmAlgID = SGD_SMS4_ECB;
    env.ECCCipherBlob.CipherLen = 16;
    // The record is followed by 16 spare bytes, so a cipher of the stated 16 bytes lies inside the
    // buffer. The filler 0x33 remains only in those spare bytes, since the whole of env is copied
    // over the start.
    const Bytes envBytes = [&] {
        Bytes b(sizeof(ENVELOPEDKEYBLOB) + 16, 0x33);
        std::memcpy(b.data(), &env, sizeof env);
        return b;
    }();
    // The length sits in a record inside the record, so the two offsets are added: that of the
    // cipher blob in the envelope, and that of CipherLen in the cipher blob.
    const int envCipherLenAt = static_cast<int>(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + kCipherLenAt);
    const Bytes cmd = {0x00, 0x84, 0x00, 0x00, 0x08};
    const size_t devinfo = sizeof(DEVINFO), eccPub = sizeof(ECCPUBLICKEYBLOB),
                 eccSig = sizeof(ECCSIGNATUREBLOB);
    const size_t rsaPubSize = sizeof(RSAPUBLICKEYBLOB), rsaPriSize = sizeof(RSAPRIVATEKEYBLOB);

    // Each row lists the name, the usable arguments, the call and, where it differs, the code for
    // a bad handle. Wrappers around an argument state its exceptions: May for variants that may
    // succeed, Code and Codes for exact results. Anything else must return some error. The delete
    // rows name objects that do not exist, so their cases leave alone what the other rows need.
    return {
        {"SKF_WaitForDevEvent",
         {Out(22), OutPtr(4), OutPtr(4)},
         [](const Values& v) { return SKF_WaitForDevEvent(v.s(0), v.pu(1), v.pu(2)); }},
        {"SKF_CancelWaitForDevEvent", {}, [](const Values&) { return SKF_CancelWaitForDevEvent(); }},
        {"SKF_EnumDev",
         {Num(1, false), May(Out(128), {kNull}),
          Code(Code(OutLen(1, 128), kShort, SAR_INDATALENERR), kNoRoom, SAR_INDATALENERR)},
         [](const Values& v) { return SKF_EnumDev(static_cast<BOOL>(v.u(0)), v.s(1), v.pu(2)); }},
        {"SKF_ConnectDev",
         {Name("Veltrane UsbKey HID 0"), OutPtr(sizeof(HANDLE))},
         [](const Values& v) { return SKF_ConnectDev(v.s(0), v.ph(1)); }},
        {"SKF_DisConnectDev",
         {H(kDev)},
         [](const Values& v) { return SKF_DisConnectDev(v.h(0)); },
         SAR_FAIL,
         {{kHZero, SAR_OK}}},  // 0 finds a free entry
        {"SKF_GetDevState",
         {May(Name("Veltrane UsbKey HID 0"), {kEmpty, kLong}), OutPtr(4)},
         [](const Values& v) { return SKF_GetDevState(v.s(0), v.pu(1)); }},
        {"SKF_SetLabel",
         {H(kDev), Name("label")},
         [](const Values& v) { return SKF_SetLabel(v.h(0), v.s(1)); },
         SAR_DEVICE_REMOVED},
        {"SKF_GetDevInfo",
         {H(kDev), OutPtr(devinfo)},
         [](const Values& v) { return SKF_GetDevInfo(v.h(0), v.p<DEVINFO>(1)); }},
        {"SKF_LockDev",
         {H(kDev), Num(100, false)},
         [](const Values& v) { return SKF_LockDev(v.h(0), v.u(1)); }},
        {"SKF_UnlockDev", {H(kDev)}, [](const Values& v) { return SKF_UnlockDev(v.h(0)); }},
        {"SKF_Transmit",
         {H(kDev), In(cmd), May(Len(1, 5), {kZero, kMiB}), Out(64), OutLen(3, 64)},
         [](const Values& v) { return SKF_Transmit(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_GenRandom",
         {H(kDev), Code(Out(16), kNull, SAR_MEMORYERR),
          NotHuge(May(Code(Len(1, 16), kZero, SAR_INDATALENERR), {kMiB}))},
         [](const Values& v) { return SKF_GenRandom(v.h(0), v.b(1), v.u(2)); }},
        {"SKF_ChangeDevAuthKey",
         {H(kDev), In(16), Len(1, 16)},
         [](const Values& v) { return SKF_ChangeDevAuthKey(v.h(0), v.b(1), v.u(2)); }},
        {"SKF_DevAuth",
         {H(kDev), In(16), Len(1, 16)},
         [](const Values& v) { return SKF_DevAuth(v.h(0), v.b(1), v.u(2)); }},
        {"SKF_ChangePIN",
         {H(kApp), PinType(), Pin(kUserPin), Pin(kUserPin), OutPtr(4)},
         [](const Values& v) { return SKF_ChangePIN(v.h(0), v.u(1), v.s(2), v.s(3), v.pu(4)); }},
        {"SKF_GetPINInfo",
         {H(kApp), PinType(), OutPtr(4), OutPtr(4), OutPtr(4)},
         [](const Values& v) { return SKF_GetPINInfo(v.h(0), v.u(1), v.pu(2), v.pu(3), v.p<BOOL>(4)); }},
        {"SKF_VerifyPIN",
         {H(kApp), PinType(), Code(Pin(kUserPin), kEmpty, SAR_PIN_INCORRECT), OutPtr(4)},  // sent as zeros
         [](const Values& v) { return SKF_VerifyPIN(v.h(0), v.u(1), v.s(2), v.pu(3)); }},
        {"SKF_UnblockPIN",
         {H(kApp), Pin(kAdminPin), Pin(kUserPin), OutPtr(4)},
         [](const Values& v) { return SKF_UnblockPIN(v.h(0), v.s(1), v.s(2), v.pu(3)); }},
        {"SKF_ClearSecureState", {H(kApp)}, [](const Values& v) { return SKF_ClearSecureState(v.h(0)); }},
        {"SKF_CreateApplication",
         {H(kDev), AppName("APP2"), Codes(Name(kAdminPin), {kNull, kEmpty, kLong}, SAR_PIN_LEN_RANGE), Num(6),
          Codes(Name(kUserPin), {kNull, kEmpty, kLong}, SAR_PIN_LEN_RANGE), Num(6),
          Num(SECURE_ANYONE_ACCOUNT, false), OutPtr(sizeof(HANDLE))},
         [](const Values& v) {
             // Here a null PIN must give SAR_PIN_LEN_RANGE like an empty or long one, which is why
             // the row does not use Pin. Both retry counts get the number cases; the rights do
             // not.
             return SKF_CreateApplication(v.h(0), v.s(1), v.s(2), v.u(3), v.s(4), v.u(5), v.u(6), v.ph(7));
         }},
        {"SKF_EnumApplication",
         {H(kDev), May(Out(64), {kNull}),
          Code(Code(OutLen(1, 64), kShort, SAR_INDATALENERR), kNoRoom, SAR_INDATALENERR)},
         [](const Values& v) { return SKF_EnumApplication(v.h(0), v.s(1), v.pu(2)); }},
        {"SKF_DeleteApplication",
         {H(kDev), AppName("NOAPP")},
         [](const Values& v) { return SKF_DeleteApplication(v.h(0), v.s(1)); }},
        {"SKF_OpenApplication",
         {H(kDev), AppName("APP"), OutPtr(sizeof(HANDLE))},
         [](const Values& v) { return SKF_OpenApplication(v.h(0), v.s(1), v.ph(2)); }},
        {"SKF_CloseApplication", {H(kApp)}, [](const Values& v) { return SKF_CloseApplication(v.h(0)); }},
        {"SKF_CreateFile",
         {H(kApp), FileName("NEWF"), May(Num(32), {kZero}), Num(SECURE_ANYONE_ACCOUNT, false),
          Num(SECURE_ANYONE_ACCOUNT, false)},
         [](const Values& v) { return SKF_CreateFile(v.h(0), v.s(1), v.u(2), v.u(3), v.u(4)); }},
        {"SKF_DeleteFile",
         {H(kApp), FileName("NOFILE")},
         [](const Values& v) { return SKF_DeleteFile(v.h(0), v.s(1)); }},
        {"SKF_EnumFiles",
         {H(kApp), May(Out(64), {kNull}),
          Code(Code(OutLen(1, 64), kShort, SAR_INDATALENERR), kNoRoom, SAR_INDATALENERR)},
         [](const Values& v) { return SKF_EnumFiles(v.h(0), v.s(1), v.pu(2)); }},
        {"SKF_GetFileInfo",
         {H(kApp), Name("F1"), OutPtr(sizeof(FILEATTRIBUTE))},
         [](const Values& v) { return SKF_GetFileInfo(v.h(0), v.s(1), v.p<FILEATTRIBUTE>(2)); }},
        {"SKF_ReadFile",
         {H(kApp), Name("F1"), May(Num(0), {kZero}), May(Len(4, 16), {kZero}), May(Out(16), {kNull}),
          Code(Code(OutLen(4, 16), kShort, SAR_INDATALENERR), kNoRoom, SAR_INDATALENERR)},
         [](const Values& v) { return SKF_ReadFile(v.h(0), v.s(1), v.u(2), v.u(3), v.b(4), v.pu(5)); }},
        {"SKF_WriteFile",
         {H(kApp), Name("F1"), May(Num(0), {kZero}), In(16), May(Len(3, 16), {kZero})},
         [](const Values& v) { return SKF_WriteFile(v.h(0), v.s(1), v.u(2), v.b(3), v.u(4)); }},
        {"SKF_CreateContainer",
         {H(kApp), Name("NEWC"), OutPtr(sizeof(HANDLE))},
         [](const Values& v) { return SKF_CreateContainer(v.h(0), v.s(1), v.ph(2)); }},
        {"SKF_DeleteContainer",
         {H(kApp), Name("NOCON")},
         [](const Values& v) { return SKF_DeleteContainer(v.h(0), v.s(1)); }},
        {"SKF_OpenContainer",
         {H(kApp), Name("CSM2"), OutPtr(sizeof(HANDLE))},
         [](const Values& v) { return SKF_OpenContainer(v.h(0), v.s(1), v.ph(2)); }},
        {"SKF_CloseContainer",
         {H(kCon)},
         [](const Values& v) { return SKF_CloseContainer(v.h(0)); },
         SAR_INVALIDHANDLEERR,
         {{kHZero, SAR_OK}}},  // 0 finds a free entry
        {"SKF_EnumContainer",
         {H(kApp), May(Out(64), {kNull}),
          Code(Code(OutLen(1, 64), kShort, SAR_INDATALENERR), kNoRoom, SAR_INDATALENERR)},
         [](const Values& v) { return SKF_EnumContainer(v.h(0), v.s(1), v.pu(2)); }},
        {"SKF_GetContainerType",
         {H(kCon), OutPtr(4)},
         [](const Values& v) { return SKF_GetContainerType(v.h(0), v.pu(1)); }},
        {"SKF_ImportCertificate",
         {H(kCon), Num(TRUE, false), In(300, 0x30), Len(2, 300)},
         [](const Values& v) {
             // In the 2^20 case the buffer really has 2^20 bytes, so no crash helps out: the
             // function itself must refuse a certificate of that length.
             return SKF_ImportCertificate(v.h(0), static_cast<BOOL>(v.u(1)), v.b(2), v.u(3));
         }},
        {"SKF_ExportCertificate",
         {H(kCon), Num(TRUE, false), May(Out(300), {kNull}),
          Code(Code(OutLen(2, 300), kShort, SAR_INDATALENERR), kNoRoom, SAR_INDATALENERR)},
         [](const Values& v) {
             // A null buffer may succeed, since that is how SKF functions are asked for the size
             // needed. With a real buffer, a stated room of 1 or 0 is too little for the 300-byte
             // certificate and must give SAR_INDATALENERR.
             return SKF_ExportCertificate(v.h(0), static_cast<BOOL>(v.u(1)), v.b(2), v.pu(3));
         }},
        {"SKF_GenExtRSAKey",
         {H(kDev), RsaBits(), OutPtr(rsaPriSize)},
         [](const Values& v) { return SKF_GenExtRSAKey(v.h(0), v.u(1), v.p<RSAPRIVATEKEYBLOB>(2)); }},
        {"SKF_GenRSAKeyPair",
         {H(kRsaCon), RsaBits(), OutPtr(rsaPubSize)},
         [](const Values& v) { return SKF_GenRSAKeyPair(v.h(0), v.u(1), v.p<RSAPUBLICKEYBLOB>(2)); }},
        {"SKF_ImportRSAKeyPair",
         {H(kRsaCon), Num(SGD_SMS4_ECB), In(128), Len(2, 128), In(640), Len(4, 640)},
         [](const Values& v) {
             return SKF_ImportRSAKeyPair(v.h(0), v.u(1), v.b(2), v.u(3), v.b(4), v.u(5));
         }},
        {"SKF_RSASignData",
         {H(kRsaCon), In(20), May(Len(1, 20), {kZero}), May(Out(128), {kNull}), OutLen(3, 128)},
         [](const Values& v) { return SKF_RSASignData(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_RSAVerify",
         {H(kDev), In(rsaPub_, offsetof(RSAPUBLICKEYBLOB, BitLen)), In(20), Len(2, 20), In(128), Len(4, 128)},
         [](const Values& v) {
             // Besides null, the key blob gets cases that put 0, 2^20, 2^31 and 2^32-1 in its
             // BitLen. The blob itself keeps its size, so a function that took BitLen as the
             // amount to read would leave the buffer.
             return SKF_RSAVerify(v.h(0), v.p<RSAPUBLICKEYBLOB>(1), v.b(2), v.u(3), v.b(4), v.u(5));
         }},
        {"SKF_RSAExportSessionKey",
         {H(kRsaCon), Num(SGD_SMS4_ECB), In(rsaPub_, offsetof(RSAPUBLICKEYBLOB, BitLen)),
          May(Out(128), {kNull}), OutLen(3, 128), OutPtr(sizeof(HANDLE))},
         [](const Values& v) {
             return SKF_RSAExportSessionKey(v.h(0), v.u(1), v.p<RSAPUBLICKEYBLOB>(2), v.b(3), v.pu(4),
                                            v.ph(5));
         }},
        {"SKF_RSAPrvKeyDecrypt",
         {H(kRsaCon), In(128), Len(1, 128), May(Out(128), {kNull}), OutLen(3, 128)},
         [](const Values& v) { return SKF_RSAPrvKeyDecrypt(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_RSAPriKeyDecrypt",
         {H(kRsaCon), In(128), Len(1, 128), May(Out(128), {kNull}), OutLen(3, 128)},
         [](const Values& v) { return SKF_RSAPriKeyDecrypt(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_ExtRSAPubKeyOperation",
         {H(kDev), In(rsaPub_, offsetof(RSAPUBLICKEYBLOB, BitLen)), In(16), May(Len(2, 16), {kZero}),
          May(Out(128), {kNull}), OutLen(4, 128)},
         [](const Values& v) {
             // The modulus has 1024 bits, so one block is 128 bytes. An input length of 0 may
             // succeed, but 2^20 must be refused even though that many bytes are readable.
             return SKF_ExtRSAPubKeyOperation(v.h(0), v.p<RSAPUBLICKEYBLOB>(1), v.b(2), v.u(3), v.b(4),
                                              v.pu(5));
         }},
        {"SKF_RSAPubKeyEncrypt",
         {H(kDev), In(rsaPub_, offsetof(RSAPUBLICKEYBLOB, BitLen)), In(16), May(Len(2, 16), {kZero}),
          May(Out(128), {kNull}), OutLen(4, 128)},
         [](const Values& v) {
             return SKF_RSAPubKeyEncrypt(v.h(0), v.p<RSAPUBLICKEYBLOB>(1), v.b(2), v.u(3), v.b(4), v.pu(5));
         }},
        {"SKF_ExtRSAPriKeyOperation",
         {H(kDev), In(rsaPri_, offsetof(RSAPRIVATEKEYBLOB, BitLen)), In(128), Len(2, 128),
          May(Out(128), {kNull}), OutLen(4, 128)},
         [](const Values& v) {
             // The private blob was made by SKF_GenExtRSAKey, so the call needs no container. The
             // input is one full block of 128 bytes; unlike the public-key row, a length of 0 must
             // be refused here.
             return SKF_ExtRSAPriKeyOperation(v.h(0), v.p<RSAPRIVATEKEYBLOB>(1), v.b(2), v.u(3), v.b(4),
                                              v.pu(5));
         }},
        {"SKF_GenECCKeyPair",
         {H(kCon), Codes(Num(SGD_SM2_1), {kZero, kMiB, k2p31, kMax}, SAR_KEYUSAGEERR), OutPtr(eccPub)},
         [](const Values& v) { return SKF_GenECCKeyPair(v.h(0), v.u(1), v.p<ECCPUBLICKEYBLOB>(2)); }},
        {"SKF_GenExtECCKeyPair",
         {H(kDev), OutPtr(eccPub)},
         [](const Values& v) { return SKF_GenExtECCKeyPair(v.h(0), v.p<ECCPUBLICKEYBLOB>(1)); }},
        {"SKF_ImportECCKeyPair",
         {H(kCon), In(envBytes, envCipherLenAt)},
         [](const Values& v) { return SKF_ImportECCKeyPair(v.h(0), v.p<ENVELOPEDKEYBLOB>(1)); }},
        {"SKF_ExportPublicKey",
         {H(kCon), Num(TRUE, false), May(Out(eccPub), {kNull}), OutLen(2, static_cast<ULONG>(eccPub))},
         [](const Values& v) {
             return SKF_ExportPublicKey(v.h(0), static_cast<BOOL>(v.u(1)), v.b(2), v.pu(3));
         }},
        {"SKF_ECCSignData",
         {H(kCon), In(32), May(Len(1, 32), {kZero}), OutPtr(eccSig)},
         [](const Values& v) { return SKF_ECCSignData(v.h(0), v.b(1), v.u(2), v.p<ECCSIGNATUREBLOB>(3)); }},
        {"SKF_ECCVerify",
         {H(kDev), In(sm2Pub_), In(32), Len(2, 32), In(sig_)},
         [](const Values& v) {
             // Every length tried in place of 32 must be refused, 0 included. The signing rows
             // differ: there a length of 0 may succeed.
             return SKF_ECCVerify(v.h(0), v.p<ECCPUBLICKEYBLOB>(1), v.b(2), v.u(3), v.p<ECCSIGNATUREBLOB>(4));
         }},
        {"SKF_ExtECCSign",
         {H(kDev), In(sm2Pri_), In(32), May(Len(2, 32), {kZero}), OutPtr(eccSig)},
         [](const Values& v) {
             return SKF_ExtECCSign(v.h(0), v.p<ECCPRIVATEKEYBLOB>(1), v.b(2), v.u(3),
                                   v.p<ECCSIGNATUREBLOB>(4));
         }},
        {"SKF_ExtECCVerify",
         {H(kDev), In(sm2Pub_), In(32), Len(2, 32), In(sig_)},
         [](const Values& v) {
             return SKF_ExtECCVerify(v.h(0), v.p<ECCPUBLICKEYBLOB>(1), v.b(2), v.u(3),
                                     v.p<ECCSIGNATUREBLOB>(4));
         }},
        {"SKF_ExtECCEncrypt",
         {H(kDev), In(sm2Pub_), Code(In(16), kNull, SAR_INDATAERR), Zero32(May(Len(2, 16), {kZero})),
          OutPtr(sizeof(ECCCIPHERBLOB) - 1 + 32)},
         [](const Values& v) {
             // The output has room for 32 cipher bytes although the usual input is 16. A length of
             // 0 is read as 32, and the cipher is as long as its input, so 16 bytes of room would
             // make that case fault on a correct write.
             return SKF_ExtECCEncrypt(v.h(0), v.p<ECCPUBLICKEYBLOB>(1), v.b(2), v.u(3),
                                      v.p<ECCCIPHERBLOB>(4));
         }},
        {"SKF_ExtECCDecrypt",
         {H(kDev), In(sm2Pri_), In(CipherBlob(16), kCipherLenAt), May(Out(16), {kNull}), OutLen(3, 16)},
         [](const Values& v) {
             // The number cases change CipherLen while the blob still carries 16 bytes. A length
             // beyond that has to be refused before the cipher is read, or the read reaches the
             // guard page.
             return SKF_ExtECCDecrypt(v.h(0), v.p<ECCPRIVATEKEYBLOB>(1), v.p<ECCCIPHERBLOB>(2), v.b(3),
                                      v.pu(4));
         }},
        {"SKF_PrvKeyDecrypt",
         {H(kCon), Num(1), In(CipherBlob(16), kCipherLenAt), May(Out(16), {kNull}), OutLen(3, 16)},
         [](const Values& v) {
             return SKF_PrvKeyDecrypt(v.h(0), v.u(1), v.p<ECCCIPHERBLOB>(2), v.b(3), v.pu(4));
         }},
        {"SKF_ECCExportSessionKey",
         {H(kCon), Num(SGD_SMS4_ECB), In(sm2Pub_), OutPtr(sizeof(ECCCIPHERBLOB) - 1 + 16),
          OutPtr(sizeof(HANDLE))},
         [](const Values& v) {
             // The output blob has room for exactly the 16 bytes of an encrypted SM4 key.
             return SKF_ECCExportSessionKey(v.h(0), v.u(1), v.p<ECCPUBLICKEYBLOB>(2), v.p<ECCCIPHERBLOB>(3),
                                            v.ph(4));
         }},
        {"SKF_GenerateAgreementDataWithECC",
         {H(kCon), Num(SGD_SMS4_ECB, false), OutPtr(eccPub), In(id), Len(3, 16), OutPtr(sizeof(HANDLE))},
         [](const Values& v) {
             return SKF_GenerateAgreementDataWithECC(v.h(0), v.u(1), v.p<ECCPUBLICKEYBLOB>(2), v.b(3), v.u(4),
                                                     v.ph(5));
         }},
        {"SKF_GenerateAgreementDataAndKeyWithECC",
         {H(kCon), Num(SGD_SMS4_ECB, false), In(sm2Pub_), In(sm2Pub_), OutPtr(eccPub), In(id), Len(5, 16),
          In(id), Len(7, 16), OutPtr(sizeof(HANDLE))},
         [](const Values& v) {
             // One public key serves as the sponsor's own and as its temporary key, since any
             // point on the curve is usable for either. The two IDs each have a length of their
             // own, at positions 6 and 8, naming the buffers at 5 and 7.
             return SKF_GenerateAgreementDataAndKeyWithECC(v.h(0), v.u(1), v.p<ECCPUBLICKEYBLOB>(2),
                                                           v.p<ECCPUBLICKEYBLOB>(3), v.p<ECCPUBLICKEYBLOB>(4),
                                                           v.b(5), v.u(6), v.b(7), v.u(8), v.ph(9));
         }},
        {"SKF_GenerateKeyWithECC",
         {H(kAgr), In(sm2Pub_), In(sm2Pub_), In(id), Len(3, 16), OutPtr(sizeof(HANDLE))},
         [](const Values& v) {
             // For the stale variant the table entry demands SAR_OK, so an agreement started
             // before the key restart has to finish successfully afterwards. A closed one, already
             // used by Prepare, must be refused.
             return SKF_GenerateKeyWithECC(v.h(0), v.p<ECCPUBLICKEYBLOB>(1), v.p<ECCPUBLICKEYBLOB>(2), v.b(3),
                                           v.u(4), v.ph(5));
         },
         SAR_INVALIDHANDLEERR,
         {{kHStale, SAR_OK}}},  // agreements outlive the table reset
        {"SKF_ImportSessionKey",
         {H(kRsaCon), Num(SGD_SMS4_ECB), In(128), Len(2, 128), OutPtr(sizeof(HANDLE))},
         [](const Values& v) { return SKF_ImportSessionKey(v.h(0), v.u(1), v.b(2), v.u(3), v.ph(4)); }},
        {"SKF_SetSymmKey",
         {H(kDev), In(16), Num(SGD_SMS4_ECB, false), OutPtr(sizeof(HANDLE))},
         [](const Values& v) { return SKF_SetSymmKey(v.h(0), v.b(1), v.u(2), v.ph(3)); }},
        {"SKF_EncryptInit",
         {H(kKey), May(NotNull(In(paramBytes, kIvLenAt)), {kZero, kMiB, k2p31, kMax})},
         [](const Values& v) { return SKF_EncryptInit(v.h(0), *v.p<BLOCKCIPHERPARAM>(1)); }},
        {"SKF_Encrypt",
         {H(kKey), In(16), Len(1, 16), May(Out(16), {kNull}), OutLen(3, 16)},
         [](const Values& v) { return SKF_Encrypt(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_EncryptUpdate",
         {H(kKey), In(16), Len(1, 16), May(Out(16), {kNull}), OutLen(3, 16)},
         [](const Values& v) { return SKF_EncryptUpdate(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_EncryptFinal",
         {H(kKey), May(Out(32), {kNull}), May(OutLen(1, 32), {kShort, kNoRoom})},
         [](const Values& v) { return SKF_EncryptFinal(v.h(0), v.b(1), v.pu(2)); }},
        {"SKF_DecryptInit",
         {H(kDecKey), May(NotNull(In(paramBytes, kIvLenAt)), {kZero, kMiB, k2p31, kMax})},
         [](const Values& v) { return SKF_DecryptInit(v.h(0), *v.p<BLOCKCIPHERPARAM>(1)); }},
        {"SKF_Decrypt",
         {H(kDecKey), In(16), Len(1, 16), May(Out(16), {kNull}), OutLen(3, 16)},
         [](const Values& v) { return SKF_Decrypt(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_DecryptUpdate",
         {H(kDecKey), In(16), Len(1, 16), May(Out(16), {kNull}), OutLen(3, 16)},
         [](const Values& v) { return SKF_DecryptUpdate(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_DecryptFinal",
         {H(kDecKey), May(Out(32), {kNull}), May(OutLen(1, 32), {kShort, kNoRoom})},
         [](const Values& v) { return SKF_DecryptFinal(v.h(0), v.b(1), v.pu(2)); }},
        {"SKF_DigestInit",
         {H(kDev), Num(SGD_SM3, false), DigestArg(In(sm2Pub_)), DigestArg(In(id)),
          Codes(May(Len(3, 16), {kZero}), {kMiB, k2p31, kMax}, SAR_INDATALENERR),
          DigestArg(OutPtr(sizeof(HANDLE)))},
         [](const Values& v) {
             // Null is refused for the key and the ID because the ID length here is 16.
             // MakeHandles shows the other form: null for both with a length of 0 is accepted.
             return SKF_DigestInit(v.h(0), v.u(1), v.p<ECCPUBLICKEYBLOB>(2), v.b(3), v.u(4), v.ph(5));
         }},
        {"SKF_Digest",
         {H(kHash), DigestArg(In(16)), NotHuge(May(Len(1, 16), {kZero, kMiB})), May(Out(32), {kNull}),
          DigestArg(OutLen(3, 32))},
         [](const Values& v) { return SKF_Digest(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_DigestUpdate",
         {H(kHash), DigestArg(In(16)), NotHuge(May(Len(1, 16), {kZero, kMiB}))},
         [](const Values& v) { return SKF_DigestUpdate(v.h(0), v.b(1), v.u(2)); }},
        {"SKF_DigestFinal",
         {H(kHash), May(Out(32), {kNull}), DigestArg(OutLen(1, 32))},
         [](const Values& v) { return SKF_DigestFinal(v.h(0), v.b(1), v.pu(2)); }},
        {"SKF_MacInit",
         {H(kMacKey), May(In(paramBytes, kIvLenAt), {kZero, kMiB, k2p31, kMax}), OutPtr(sizeof(HANDLE))},
         [](const Values& v) { return SKF_MacInit(v.h(0), v.p<BLOCKCIPHERPARAM>(1), v.ph(2)); }},
        {"SKF_Mac",
         {H(kMac), In(16), NotHuge(May(Len(1, 16), {kMiB})), May(Out(16), {kNull}),
          Code(Code(OutLen(3, 16), kShort, SAR_BUFFER_TOO_SMALL), kNoRoom, SAR_BUFFER_TOO_SMALL)},
         [](const Values& v) { return SKF_Mac(v.h(0), v.b(1), v.u(2), v.b(3), v.pu(4)); }},
        {"SKF_MacUpdate",
         {H(kMac), In(16), NotHuge(May(Len(1, 16), {kMiB}))},
         [](const Values& v) { return SKF_MacUpdate(v.h(0), v.b(1), v.u(2)); }},
        {"SKF_MacFinal",
         {H(kMac), May(Out(16), {kNull}),
          Code(Code(OutLen(1, 16), kShort, SAR_BUFFER_TOO_SMALL), kNoRoom, SAR_BUFFER_TOO_SMALL)},
         [](const Values& v) { return SKF_MacFinal(v.h(0), v.b(1), v.pu(2)); }},
        {"SKF_CloseHandle",
         {H(kAnyClose)},
         [](const Values& v) { return SKF_CloseHandle(v.h(0)); },
         SAR_INVALIDHANDLEERR,
         {{kHZero, SAR_OK}}},
    };
}

// Tells whether a variant makes sense for an argument. RunCase relies on it: it indexes kNumbers
// by variant - kZero without a check, so a number argument must never be run with a variant
// outside kZero to kMax.
bool Applies(const Arg& a, int variant) {
    switch (a.kind) {
        case A::Handle:
            return variant <= kHForeign;
        case A::In:
            // A record without a length field has just the null case. With one, the four numbers
            // are added, and they change the field, not the record's size.
            return (variant == kNull && a.nullable) || (a.field >= 0 && variant >= kZero && variant <= kMax);
        case A::Out:
        case A::OutPtr:
            return variant == kNull && a.nullable;
        case A::Len:
            return variant >= kZero && variant <= kMax && (a.huge || variant <= kMiB);
        case A::OutLen:
            return variant == kNull || variant == kShort || variant == kNoRoom || variant == kRoomy;
        case A::Num:
            return a.numbers && variant >= kZero && variant <= kMax;
        case A::Name:
            return variant == kNull || variant == kEmpty || variant == kLong;
    }
    return false;
}

// Sizes all buffers, builds every argument with only the one at position at altered, makes the
// call in a child and judges the result. A position of -1 alters nothing and serves functions
// without arguments.
std::string ArgumentTableTest::RunCase(const Row& row, int at, int variant) {
    const size_t n = row.args.size();
    // Keeps the mappings alive until the function returns. They are made before the fork, so the
    // child has them at the same addresses that the values hold.
    std::vector<std::unique_ptr<Guarded>> memory(n);
    Values v;
    v.v.assign(n, 0);
    // Buffers and their stated lengths.
    std::vector<size_t> bufferSize(n, 0);
    // All sizes are settled before any buffer is allocated, because a length usually comes after
    // its buffer. In SKF_GenRandom the buffer is argument 1 and its length argument 2, so a single
    // pass would have allocated 16 bytes before seeing the 2^20 case.
    for (size_t i = 0; i < n; ++i) bufferSize[i] = row.args[i].size;
    for (size_t i = 0; i < n; ++i) {
        const Arg& a = row.args[i];
        const bool mine = static_cast<int>(i) == at;
        // The buffer grows to match a stated 2^20, so a function that accepts it stays in bounds.
        // For 2^31 and 2^32-1 the buffer keeps its usual size, and the function has to refuse
        // before touching it all.
        if (mine && a.kind == A::Len && variant == kMiB) bufferSize[a.buffer] = 1u << 20;
        // Normally zeroReads is 0, so the buffer has no accessible byte and any read or write ends
        // the child.
        if (mine && a.kind == A::Len && variant == kZero) bufferSize[a.buffer] = a.zeroReads;
        // The buffer shrinks to the stated room, so writing more than the caller allowed faults.
        // The kRoomy variant changes nothing here: its buffer keeps the usual size while 2^32-1 is
        // stated.
        if (mine && a.kind == A::OutLen && variant == kShort) bufferSize[a.buffer] = 1;
        if (mine && a.kind == A::OutLen && variant == kNoRoom) bufferSize[a.buffer] = 0;
    }
    for (size_t i = 0; i < n; ++i) {
        const Arg& a = row.args[i];
        const bool mine = static_cast<int>(i) == at;
        switch (a.kind) {
            case A::Handle: {
                HANDLE h = h_.valid[a.handle];
                if (mine) {
                    if (variant == kHZero) h = nullptr;
                    if (variant == kHMadeUp) h = reinterpret_cast<HANDLE>(uintptr_t{0x1234567});
                    if (variant == kHClosed) h = h_.closed[a.handle];
                    if (variant == kHStale) h = h_.stale[a.handle];
                    if (variant == kHForeign) h = Foreign(a.handle);
                }
                v.v[i] = reinterpret_cast<uintptr_t>(h);
                break;
            }
            case A::In: {
                Bytes content = a.content;
                // Padding is needed where a length case enlarged the buffer; the added bytes are
                // 0x11. Content is never shortened here, as Guarded copies no more than the buffer
                // holds.
                content.resize(std::max(content.size(), bufferSize[i]), 0x11);
                if (mine && a.field >= 0 && variant >= kZero && variant <= kMax) {
                    const ULONG x = kNumbers[variant - kZero];
                    // Writes the number over the four bytes of the length field in this case's
                    // copy, so the row's own content stays usable for later cases.
                    std::memcpy(content.data() + a.field, &x, 4);
                }
                memory[i] = std::make_unique<Guarded>(bufferSize[i], content);
                v.v[i] = mine && variant == kNull ? 0 : reinterpret_cast<uintptr_t>(memory[i]->data());
                break;
            }
            case A::Out:
            case A::OutPtr:
                memory[i] = std::make_unique<Guarded>(bufferSize[i]);
                v.v[i] = mine && variant == kNull ? 0 : reinterpret_cast<uintptr_t>(memory[i]->data());
                break;
            case A::Len:
                v.v[i] = mine ? kNumbers[variant - kZero] : a.value;
                break;
            case A::OutLen: {
                // The length variable has its own guard page as well, so a function that writes a
                // wider integer through this pointer crashes the case.
                memory[i] = std::make_unique<Guarded>(sizeof(ULONG));
                ULONG stated = a.value;
                if (mine && variant == kShort) stated = 1;
                if (mine && variant == kNoRoom) stated = 0;
                if (mine && variant == kRoomy) stated = 0xFFFFFFFFu;
                std::memcpy(memory[i]->data(), &stated, sizeof stated);
                v.v[i] = mine && variant == kNull ? 0 : reinterpret_cast<uintptr_t>(memory[i]->data());
                break;
            }
            case A::Num:
                v.v[i] = mine ? kNumbers[variant - kZero] : a.value;
                break;
            case A::Name: {
                Bytes text = a.content;
                if (mine && variant == kEmpty) text.clear();
                if (mine && variant == kLong) text.assign(300, 'N');
                // The terminator is added after the text was replaced, so the empty name is a
                // single zero byte and the long one is 301 bytes. In both the zero is the last
                // accessible byte, and reading past it faults.
                text.push_back(0);
                memory[i] = std::make_unique<Guarded>(text.size(), text);
                v.v[i] = mine && variant == kNull ? 0 : reinterpret_cast<uintptr_t>(memory[i]->data());
                break;
            }
        }
    }

    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "no pipe";
    // The child gets a copy of the library's memory, so handles it closes or tables it changes
    // stay as they were in the parent. What it sends to the key does take effect there, which is
    // why the caller logs in again after each case.
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // A call that hangs is ended by SIGALRM after 30 seconds, and is then reported like a
        // crash, with that signal's name.
        alarm(30);
        const ULONG rc = row.call(v);
        // The result goes through the pipe because an exit status keeps only 8 bits. Leaving with
        // _exit skips the exit handlers and stdio buffers inherited from the test program, which
        // would otherwise run or be flushed a second time.
        if (write(pipeFds[1], &rc, sizeof rc) != sizeof rc) _exit(2);
        _exit(0);
    }
    // The parent must close its own write end before reading. Otherwise, after a child that
    // crashed without writing, the read would wait forever instead of seeing the end of the pipe.
    close(pipeFds[1]);
    ULONG rc = kNoCode;
    const bool got = read(pipeFds[0], &rc, sizeof rc) == sizeof rc;
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Tested before the missing result, since a crashed child usually has written nothing and the
    // signal is the more useful message.
    if (WIFSIGNALED(status)) return std::string("crashed with signal ") + strsignal(WTERMSIG(status));
    if (!got) return "no result";

    // What the case must give.
    const Arg* a = at >= 0 ? &row.args[at] : nullptr;
    char text[96];
    snprintf(text, sizeof text, "returned 0x%08X", static_cast<unsigned>(rc));
    // For a function without arguments it is enough that the call returned; its code is not
    // judged.
    if (a == nullptr) return "";
    if (a->kind == A::Handle) {
        // A handle case is always held to one exact code: the entry for this variant if there is
        // one, otherwise the row's common code. The may bits of a handle argument are not looked
        // at.
        auto c = row.handleCodes.find(variant);
        const ULONG want = c != row.handleCodes.end() ? c->second : row.handleCode;
        return rc == want ? "" : std::string(text) + ", want the handle code";
    }
    if (auto c = a->code.find(variant); c != a->code.end())
        return rc == c->second ? "" : std::string(text) + ", want its code";
    // A length beyond what the call writes may succeed: what it wrote stayed
    // within the buffer, or the guard page would have ended the child.
    if (rc == SAR_OK && !(a->may & (1u << variant)) && variant != kRoomy)
        return std::string(text) + ": success";
    // Any error code will do where the row names none. For example, a null output of SKF_Encrypt
    // may return SAR_OK or an error, while a length of 0 there passes only with an error.
    return "";
}

TEST_F(ArgumentTableTest, EveryExportedFunctionRefusesBadArgumentsWithoutCrashing) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string logDir = dir() + ".log";
    const std::vector<Row> rows = Rows();
    int cases = 0;
    // Logging off comes first, so the directory made for the second round is still there for the
    // check of the log at the end.
    for (bool logging : {false, true}) {
        // Takes the error instead of an exception. A directory that already exists or is already
        // gone is no failure here.
        std::error_code ec;
        if (logging) {
            std::filesystem::create_directory(logDir, ec);
        } else {
            std::filesystem::remove_all(logDir, ec);
        }
        for (const Row& row : rows) {
            if (row.args.empty()) {
                // Functions without arguments have no cases to vary, so they get one plain call
                // per round and are not counted in cases.
                EXPECT_EQ(RunCase(row, -1, 0), "") << row.name;
                continue;
            }
            for (size_t at = 0; at < row.args.size(); ++at) {
                for (int variant = 0; variant < kVariants; ++variant) {
                    if (!Applies(row.args[at], variant)) continue;
                    ++cases;
                    const std::string fault = RunCase(row, static_cast<int>(at), variant);
                    EXPECT_EQ(fault, "") << row.name << " argument " << at << ": " << kVariantNames[variant]
                                         << (logging ? ", logging on" : ", logging off");
                    // A case may have used up PIN tries or ended the login.
                    Login();
                }
            }
        }
    }
    // Guards against a table or an Applies that yields no case at all, with which the loops would
    // pass without testing anything.
    EXPECT_GT(cases, 0);
    if (std::filesystem::exists(logDir)) {
        EXPECT_NE(LogText().find("SKF_GenRandom in"), std::string::npos) << "the cases logged";
    }
}

// The table names every function the library exports, each once.
TEST_F(ArgumentTableTest, TheTableNamesEveryExportedFunction) {
    std::set<std::string> table;
    // insert reports false when the name is already there, which is how a function listed twice is
    // found. The blobs in the rows are empty in this test, as Prepare has not run, but only the
    // names are used.
    for (const Row& row : Rows()) EXPECT_TRUE(table.insert(row.name).second) << row.name << " twice";
    // nm -D lists the dynamic symbols, and --defined-only leaves out those the library merely
    // imports.
    const std::string command = std::string("nm -D --defined-only ") + SKF_VT_LIBRARY_PATH;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        char type = 0;
        char name[256] = {};
        // A line has an address, a type letter and a name; the address is skipped. Type T is a
        // global function in the code section, so data and weak symbols are not taken. The width
        // of 255 leaves room for the terminator in name.
        if (sscanf(line, "%*s %c %255s", &type, name) == 2 && type == 'T' &&
            std::strncmp(name, "SKF_", 4) == 0)
            exported.insert(name);
    }
    pclose(p);
    // If nm is missing or fails, nothing is read; this states that cause plainly next to the
    // mismatch below.
    EXPECT_FALSE(exported.empty());
    // Comparing whole sets works both ways: a newly exported SKF_ function without a row fails,
    // and so does a row whose name the library does not export.
    EXPECT_EQ(table, exported);
}

}  // namespace
