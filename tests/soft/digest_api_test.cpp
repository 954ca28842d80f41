// The four digest functions, called in-process. No digest sends a command
// to the key, so a device entry made directly in the device table serves.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/tables.h"
#include "skf.h"
#include "soft/pacing.h"
#include "test_util.h"
#include "frame/log.h"

namespace {

// The process id is in the name, so two test processes running at once get different names. SetUp
// and TearDown each build it anew and agree as long as both run in the same process.
std::string MutexNamespace() {
    return "skfvt_soft" + std::to_string(getpid()) + "_";
}

// Runs once around the whole test program. SetUp sets both environment variables before the first
// test; TearDown removes the shared memory object named after the namespace.
class DigestEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("SKF_VT_MUTEX_NAMESPACE", MutexNamespace().c_str(), 1);
        setenv("SKF_VT_LOG_DIR", "/nonexistent/skf_vt_no_log", 1);
    }
    void TearDown() override {
        // For process 4321 the name is "/skfvt_soft4321_HIDKEY_H_SKF". The owner check keeps a
        // forked child that reaches this point from unlinking anything.
        if (getpid() == owner_) shm_unlink(("/" + MutexNamespace() + "HIDKEY_H_SKF").c_str());
    }

  private:
    // Taken when the object is built, during static initialisation, so it holds the id of the
    // process that registered the environment.
    pid_t owner_ = getpid();
};
// The variable exists for its initialiser, which registers the environment before the tests start.
// GoogleTest takes ownership and deletes the object, so nothing here may free it.
const auto* registered = ::testing::AddGlobalTestEnvironment(new DigestEnvironment);

// The expected digest from OpenSSL. The buffer has room for its longest digest and is cut to the
// length reported, so comparing two results also compares their lengths.
Bytes Peer(const EVP_MD* md, const Bytes& m) {
    Bytes d(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), d.data(), &n, md, nullptr), 1);
    d.resize(n);
    return d;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes c = a;
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

// Pads with zeros on the left to 32 bytes. Without this, a number whose top byte happens to be
// zero would come out shorter and shift everything hashed after it.
Bytes Bn32(const BIGNUM* bn) {
    Bytes b(32);
    EXPECT_EQ(BN_bn2binpad(bn, b.data(), 32), 32);
    return b;
}

// Z from the curve parameters as OpenSSL knows them and OpenSSL's SM3.
Bytes PeerZ(const Bytes& xA, const Bytes& yA, const Bytes& id) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    // The curve call fills p as well, but p does not go into the hash; x and y here are the base
    // point, not the signer's key.
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    EXPECT_EQ(EC_GROUP_get_curve(group, p, a, b, nullptr), 1);
    EXPECT_EQ(EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), x, y, nullptr), 1);
    const size_t bits = id.size() * 8;
    // The identity's length goes in front in bits, as two big-endian bytes: 16 bytes are 128 bits,
    // giving 00 80, and 448 bytes are 3584 bits, giving 0E 00.
    Bytes m = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    // The order is fixed: identity, a, b, base point, then the public key. Swapping any two parts
    // changes Z.
    for (const Bytes& part : {id, Bn32(a), Bn32(b), Bn32(x), Bn32(y), xA, yA}) m = Concat(m, part);
    BN_free(p), BN_free(a), BN_free(b), BN_free(x), BN_free(y);
    EC_GROUP_free(group);
    return Peer(EVP_sm3(), m);
}

// Gives each test one device entry, an empty hash table and a counting pause hook. The helpers
// wrap the SKF calls and check their return codes, so tests can compare digests directly.
class Digest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts with empty hash and device tables, also when the
        // tests share one process.
        for (HashSlot& h : Sessions.hashh) ClearHashSlot(h);  // running digests go too
        // Must follow the loop above: zeroing first would wipe the slot contents that
        // ClearHashSlot works from.
        std::memset(Sessions.hashh, 0, sizeof Sessions.hashh);
        std::memset(Sessions.devh, 0, sizeof Sessions.devh);
        const int i = MakeHandle(Sessions.devh);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null dev_.
        ASSERT_NE(i, kNoSlot);
        std::strcpy(Sessions.devh[i].szDevName, "Veltrane UsbKey HID 0");
        dev_ = ToHandle(Sessions.devh[i].dh);
        PauseCounter::Reset();
        SetPaceSleepHook(&PauseCounter::Hook);
    }
    // Runs even when SetUp failed, so the hook does not stay installed after the test.
    void TearDown() override { SetPaceSleepHook(nullptr); }

    // An empty id is passed as a null pointer with length 0, because data() of an empty vector
    // need not be null. A failed call is recorded but does not stop the test, so the handle
    // returned may then be null.
    HANDLE Init(ULONG alg, ECCPUBLICKEYBLOB* key = nullptr, Bytes id = {}) {
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_DigestInit(dev_, alg, key, id.empty() ? nullptr : id.data(),
                                 static_cast<ULONG>(id.size()), &h),
                  SAR_OK);
        EXPECT_NE(h, nullptr);
        return h;
    }
    // The length goes in as the buffer's capacity, 64, and comes back as the digest's size, to
    // which the result is cut. Data is taken by value because the call wants a pointer to writable
    // bytes.
    static Bytes OneShot(HANDLE h, Bytes data) {
        Bytes out(64, 0);
        ULONG len = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_Digest(h, data.data(), static_cast<ULONG>(data.size()), out.data(), &len), SAR_OK);
        out.resize(len);
        return out;
    }
    static Bytes Final(HANDLE h) {
        Bytes out(64, 0);
        ULONG len = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_OK);
        out.resize(len);
        return out;
    }
    // The last piece may be shorter: 1000 bytes in pieces of 63 are 15 full ones and one of 55. An
    // empty message makes no call at all, and piece must not be 0 or the loop would never advance.
    // A failed ASSERT leaves only this helper, not the calling test.
    static void Update(HANDLE h, const Bytes& m, size_t piece) {
        Bytes copy = m;
        for (size_t off = 0; off < m.size(); off += piece) {
            const ULONG n = static_cast<ULONG>(std::min(piece, m.size() - off));
            ASSERT_EQ(SKF_DigestUpdate(h, copy.data() + off, n), SAR_OK);
        }
    }

    // Each coordinate is right-aligned in its field, starting at byte 32. Both arguments must hold
    // at least 32 bytes.
    static ECCPUBLICKEYBLOB KeyBlob(const Bytes& xA, const Bytes& yA) {
        ECCPUBLICKEYBLOB blob;
        std::memset(&blob, 0x5A, sizeof blob);  // the first 32 bytes of each field play no part
        blob.BitLen = 256;
        std::memcpy(blob.XCoordinate + 32, xA.data(), 32);
        std::memcpy(blob.YCoordinate + 32, yA.data(), 32);
        return blob;
    }

    HANDLE dev_ = nullptr;
};

// Pairs an algorithm id of the library with the OpenSSL function that returns its counterpart and
// with the digest length in bytes.
struct Algorithm {
    ULONG id;
    const EVP_MD* (*md)();
    ULONG length;
};
const Algorithm kAlgorithms[] = {
    {SGD_SM3, &EVP_sm3, 32}, {SGD_SHA1, &EVP_sha1, 20}, {SGD_SHA256, &EVP_sha256, 32}};

TEST_F(Digest, OneCallAndPiecesAgreeWithOpenssl) {
    const Bytes data = RandomBytes(1000, 7);
    for (const auto& alg : kAlgorithms) {
        // The sizes sit around the 64-byte block. With 55 bytes, the padding byte and the 8-byte
        // length just fit (55 + 1 + 8 = 64); 56 needs a second block.
        for (size_t n : {0u, 1u, 55u, 56u, 64u, 65u, 1000u}) {
            const Bytes m(data.begin(), data.begin() + static_cast<long>(n));
            HANDLE h = Init(alg.id);
            EXPECT_EQ(OneShot(h, m), Peer(alg.md(), m)) << alg.id << " " << n;
        }
        // Pieces around the block size exercise the carried remainder: with 63, the second piece
        // completes a block with its first byte and leaves 62 waiting.
        for (size_t piece : {1u, 63u, 64u, 65u}) {
            HANDLE h = Init(alg.id);
            Update(h, data, piece);
            EXPECT_EQ(Final(h), Peer(alg.md(), data)) << alg.id << " pieces of " << piece;
        }
    }
}

TEST_F(Digest, ZIsTheSignerIdentityDigest) {
    const Bytes xA = RandomBytes(32, 1), yA = RandomBytes(32, 2), data = RandomBytes(300, 3);
    ECCPUBLICKEYBLOB blob = KeyBlob(xA, yA);
    // 448 bytes is the longest identity accepted; OverlongIdentityIsRefused starts at 449.
    for (size_t idLength : {1u, 16u, 17u, 100u, 448u}) {
        const Bytes id = RandomBytes(idLength, static_cast<uint32_t>(idLength));
        const Bytes z = PeerZ(xA, yA, id);
        HANDLE h = Init(SGD_SM3, &blob, id);
        // Reads the slot directly, before any data is given, which shows that Init itself has
        // already computed and stored Z.
        const int i = FindLiveHandle(Sessions.hashh, HandleValue(h));
        ASSERT_NE(i, kNoSlot);
        EXPECT_EQ(Bytes(Sessions.hashh[i].Z, Sessions.hashh[i].Z + 32), z) << idLength;

        EXPECT_EQ(OneShot(h, data), Peer(EVP_sm3(), Concat(z, data))) << idLength;
        // A second handle with the same identity, so that the piecewise route starts from Z as
        // well.
        h = Init(SGD_SM3, &blob, id);
        Update(h, data, 65);
        EXPECT_EQ(Final(h), Peer(EVP_sm3(), Concat(z, data))) << idLength;
    }
    // The common identity "1234567812345678" and a key of OpenSSL's making.
    const char* common = "1234567812345678";
    // Ends at 16 to leave out the string's terminating zero byte.
    const Bytes id(common, common + 16);
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(pkey, nullptr);
    // Both must start as null: OpenSSL then allocates the numbers, and the caller has to free
    // them.
    BIGNUM *x = nullptr, *y = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, "qx", &x), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, "qy", &y), 1);
    blob = KeyBlob(Bn32(x), Bn32(y));
    HANDLE h = Init(SGD_SM3, &blob, id);
    EXPECT_EQ(OneShot(h, data), Peer(EVP_sm3(), Concat(PeerZ(Bn32(x), Bn32(y), id), data)));
    BN_free(x), BN_free(y);
    EVP_PKEY_free(pkey);
}

// A null output buffer asks for the digest length. The length variable starts at 0, so the query
// must succeed whatever capacity it states.
TEST_F(Digest, LengthQueries) {
    for (const auto& alg : kAlgorithms) {
        HANDLE h = Init(alg.id);
        ULONG len = 0;
        Bytes data(10, 1);
        EXPECT_EQ(SKF_Digest(h, data.data(), 10, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, alg.length);
        len = 0;
        EXPECT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, alg.length);
        // The queries took nothing in.
        EXPECT_EQ(OneShot(h, data), Peer(alg.md(), data));
    }
}

// The error comes from the first use of the handle, not from Init. It wins over the length query
// too, leaves the length at 64, and the handle can still be closed.
TEST_F(Digest, UnsupportedAlgorithmIsAcceptedByInitOnly) {
    HANDLE h = Init(3);
    Bytes data(10, 1), out(64);
    ULONG len = 64;
    EXPECT_EQ(SKF_Digest(h, data.data(), 10, out.data(), &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Digest(h, data.data(), 10, nullptr, &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DigestUpdate(h, data.data(), 10), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
}

// The first final ends the digest but not the handle: a second final finds nothing to finish,
// while a further update is accepted and the result covers only the new 5 bytes.
TEST_F(Digest, SecondShaFinalHasNoObject) {
    HANDLE h = Init(SGD_SHA256);
    Update(h, Bytes(100, 9), 100);
    EXPECT_EQ(Final(h), Peer(EVP_sha256(), Bytes(100, 9)));
    Bytes out(32);
    ULONG len = 32;
    EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_HASHOBJERR);
    // An update after the final starts a fresh digest.
    Update(h, Bytes(5, 1), 5);
    EXPECT_EQ(Final(h), Peer(EVP_sha256(), Bytes(5, 1)));
}

// Every handle runs its own digest: handles of one algorithm updated in
// turn, and a later Init, leave each other alone.
TEST_F(Digest, EachHandleHashesOnItsOwn) {
    for (const auto& alg : kAlgorithms) {
        SCOPED_TRACE(alg.id);
        const Bytes m1 = RandomBytes(200, 11), m2 = RandomBytes(150, 12);
        HANDLE a = Init(alg.id);
        HANDLE b = Init(alg.id);
        // Handle a takes four pieces of 50 bytes and b three, interleaved. The finals then come in
        // the opposite order to the Inits.
        for (size_t off = 0; off < 200; off += 50) {
            Update(a, Bytes(m1.begin() + static_cast<long>(off), m1.begin() + static_cast<long>(off + 50)),
                   50);
            if (off < 150) {
                Update(b,
                       Bytes(m2.begin() + static_cast<long>(off), m2.begin() + static_cast<long>(off + 50)),
                       50);
            }
            Init(alg.id);  // another handle starting meanwhile
        }
        EXPECT_EQ(Final(b), Peer(alg.md(), m2));
        EXPECT_EQ(Final(a), Peer(alg.md(), m1));
    }
}

// Two SM3 handles with different identities, updated alternately, each give
// SM3(Z || M) of their own Z; a third, without an identity, plain SM3 at once.
TEST_F(Digest, TwoIdentitiesUpdatedAlternately) {
    const Bytes xA = RandomBytes(32, 4), yA = RandomBytes(32, 5);
    const Bytes xB = RandomBytes(32, 6), yB = RandomBytes(32, 7);
    ECCPUBLICKEYBLOB keyA = KeyBlob(xA, yA), keyB = KeyBlob(xB, yB);
    const Bytes idA = {'a', 'l', 'i', 'c', 'e'}, idB = {'b', 'o', 'b'};
    HANDLE a = Init(SGD_SM3, &keyA, idA);
    HANDLE b = Init(SGD_SM3, &keyB, idB);
    const Bytes mA = RandomBytes(130, 8), mB = RandomBytes(97, 9);
    Update(a, Bytes(mA.begin(), mA.begin() + 70), 70);
    Update(b, Bytes(mB.begin(), mB.begin() + 10), 10);
    // At this point, counting the 32 bytes of Z, a stands at 102 bytes, past its first 64-byte
    // block, and b at 42, still inside it. The plain digest must disturb neither state.
    HANDLE plain = Init(SGD_SM3);
    EXPECT_EQ(OneShot(plain, mA), Peer(EVP_sm3(), mA));
    Update(a, Bytes(mA.begin() + 70, mA.end()), 60);
    Update(b, Bytes(mB.begin() + 10, mB.end()), 87);
    EXPECT_EQ(Final(a), Peer(EVP_sm3(), Concat(PeerZ(xA, yA, idA), mA)));
    EXPECT_EQ(Final(b), Peer(EVP_sm3(), Concat(PeerZ(xB, yB, idB), mB)));
}

// With an identity and no data, SKF_DigestFinal gives SM3(Z), as SKF_Digest
// of the empty message does.
TEST_F(Digest, IdentityWithoutDataHashesZ) {
    const Bytes xA = RandomBytes(32, 14), yA = RandomBytes(32, 15), id = {'i', 'd'};
    ECCPUBLICKEYBLOB blob = KeyBlob(xA, yA);
    const Bytes expected = Peer(EVP_sm3(), PeerZ(xA, yA, id));
    // No update comes between Init and final, so Z has to reach the hash without any data call to
    // trigger it.
    EXPECT_EQ(Final(Init(SGD_SM3, &blob, id)), expected);
    EXPECT_EQ(OneShot(Init(SGD_SM3, &blob, id), {}), expected);
}

TEST_F(Digest, ShaOneCallPacesItself) {
    struct Case {
        ULONG alg;
        size_t bytes;
        int pauses;
    };
    // For SHA the counts equal bytes / 256 + 1 in whole numbers: 1000 gives 3 + 1 = 4, 255 gives
    // 1, 256 gives 2, and an empty message still pauses once. SM3 does not pause.
    const Case cases[] = {{SGD_SHA1, 1000, 4},
                          {SGD_SHA1, 0, 1},
                          {SGD_SHA256, 255, 1},
                          {SGD_SHA256, 256, 2},
                          {SGD_SM3, 1000, 0}};
    // SKF_VT_SOFT_PACING=0 takes every pause away and changes no digest.
    for (const char* pacing : {"1", "0"}) {
        setenv("SKF_VT_SOFT_PACING", pacing, 1);
        // Has to follow setenv, so that the new value is the one read.
        RereadPacingSettingForTest();
        const bool paced = pacing[0] == '1';
        for (const auto& c : cases) {
            const EVP_MD* md = c.alg == SGD_SHA1 ? EVP_sha1() : c.alg == SGD_SHA256 ? EVP_sha256() : EVP_sm3();
            HANDLE h = Init(c.alg);
            // Reset after Init, so the count covers the single SKF_Digest call alone.
            PauseCounter::Reset();
            EXPECT_EQ(OneShot(h, Bytes(c.bytes, 3)), Peer(md, Bytes(c.bytes, 3)));
            EXPECT_EQ(PauseCounter::calls, paced ? c.pauses : 0) << c.alg << " " << c.bytes << " " << pacing;
            PauseCounter::Reset();
            // One byte more than the case, so that even the empty case makes an update. 1001 bytes
            // go in as 600 and 401.
            Update(h, Bytes(c.bytes + 1, 3), 600);
            // SM3 goes on from where SKF_Digest left its context.
            const Bytes last = Final(h);
            if (c.alg != SGD_SM3) {
                EXPECT_EQ(last, Peer(md, Bytes(c.bytes + 1, 3)));
            }
            // Updates and finals do not pause in any of these cases, SHA included; only the
            // one-call function does.
            EXPECT_EQ(PauseCounter::calls, 0);
        }
    }
    unsetenv("SKF_VT_SOFT_PACING");
    RereadPacingSettingForTest();
}

TEST_F(Digest, BadHandlesAndPointers) {
    HANDLE h = nullptr;
    Bytes data(40, 1), out(64);
    ULONG len = 64;
    const ECCPUBLICKEYBLOB blob = KeyBlob(Bytes(32, 1), Bytes(32, 2));
    ECCPUBLICKEYBLOB key = blob;
    Bytes id(16, 'x');
    EXPECT_EQ(SKF_DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, &h), SAR_INVALIDHANDLEERR);
    // SetUp made a single device entry, so the value next to its handle belongs to no device.
    EXPECT_EQ(SKF_DigestInit(ToHandle(HandleValue(dev_) + 1), SGD_SM3, nullptr, nullptr, 0, &h),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
    // Identity and key go together: an identity without a key is refused, and so is a key with a
    // length but no identity pointer.
    EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, id.data(), 16, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, &key, nullptr, 16, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(h, nullptr);
    for (int i = 0; i < kTableSize; ++i) EXPECT_EQ(Sessions.hashh[i].Handle, 0u) << "no slot was taken";

    // A live device handle counts as bad here too, since hash handles are looked up in their own
    // table.
    for (HANDLE bad : {HANDLE(nullptr), dev_, ToHandle(77)}) {
        EXPECT_EQ(SKF_Digest(bad, data.data(), 40, out.data(), &len), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_DigestUpdate(bad, data.data(), 40), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(SKF_DigestFinal(bad, out.data(), &len), SAR_INVALIDHANDLEERR);
    }
    for (const auto& alg : kAlgorithms) {
        h = Init(alg.id);
        EXPECT_EQ(SKF_Digest(h, nullptr, 40, out.data(), &len), SAR_INVALIDPARAMERR);
        EXPECT_EQ(SKF_Digest(h, data.data(), 40, out.data(), nullptr), SAR_INVALIDPARAMERR);
        EXPECT_EQ(SKF_DigestUpdate(h, nullptr, 1), SAR_INVALIDPARAMERR);
        EXPECT_EQ(SKF_DigestFinal(h, out.data(), nullptr), SAR_INVALIDPARAMERR);
        // Null data of length 0 is the empty message.
        EXPECT_EQ(SKF_DigestUpdate(h, nullptr, 0), SAR_OK);
        // The digest of the empty message also shows that the refused calls above took in no data.
        EXPECT_EQ(Final(h), Peer(alg.md(), {}));
        EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
        EXPECT_EQ(SKF_DigestUpdate(h, data.data(), 1), SAR_INVALIDHANDLEERR);
    }
}

TEST_F(Digest, OverlongIdentityIsRefused) {
    ECCPUBLICKEYBLOB key = KeyBlob(Bytes(32, 1), Bytes(32, 2));
    // 8191 bytes are 65528 bits, which would still fit the two-byte length in Z, so the limit of
    // 448 is a separate rule. The largest value checks that no arithmetic on the length wraps
    // round to something acceptable.
    for (ULONG n : {449u, 512u, 8191u, 0xFFFFFFFFu}) {
        Bytes id(449, 'x');  // only the first bytes could ever be read
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, &key, id.data(), n, &h), SAR_INDATALENERR) << n;
        EXPECT_EQ(h, nullptr);
    }
    for (int i = 0; i < kTableSize; ++i) EXPECT_EQ(Sessions.hashh[i].Handle, 0u);
}

// With a capacity one byte short, 19 for SHA-1 and 31 for the others, the call fails, reports the
// length needed and leaves every 0xEE byte in place.
TEST_F(Digest, SmallOutputBufferIsNeverOverrun) {
    const Bytes data = RandomBytes(70, 11);
    for (const auto& alg : kAlgorithms) {
        HANDLE h = Init(alg.id);
        Bytes out(64, 0xEE);
        ULONG len = alg.length - 1;
        Bytes copy = data;
        EXPECT_EQ(SKF_Digest(h, copy.data(), 70, out.data(), &len), SAR_INDATALENERR);
        EXPECT_EQ(len, alg.length);
        EXPECT_EQ(out, Bytes(64, 0xEE));
        // The refused call changed nothing: the digest goes on as before.
        Update(h, data, 70);
        // Set again because the refused call replaced it with the full length.
        len = alg.length - 1;
        EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_INDATALENERR);
        EXPECT_EQ(len, alg.length);
        EXPECT_EQ(out, Bytes(64, 0xEE));
        // The result covers the 70 bytes once: the refused SKF_Digest added none, and the refused
        // final left the digest running.
        EXPECT_EQ(Final(h), Peer(alg.md(), data));
    }
}

// Handles stay open, so each Init uses up one slot. The handle is nulled before the extra call to
// show that a failed Init does not write it.
TEST_F(Digest, FullTableGivesFail) {
    HANDLE h = nullptr;
    for (int i = 0; i < kTableSize; ++i)
        ASSERT_EQ(SKF_DigestInit(dev_, SGD_SHA1, nullptr, nullptr, 0, &h), SAR_OK);
    h = nullptr;
    EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, &h), SAR_FAIL);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Digest, LogLines) {
    // An array rather than a pointer to a literal, because mkdtemp writes the generated name over
    // the X characters.
    char tmpl[] = "/tmp/skfvt_digest_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("SKF_VT_LOG_DIR", tmpl, 1);
    RereadLogSettingForTest();
    ECCPUBLICKEYBLOB key = KeyBlob(Bytes(32, 0xA1), Bytes(32, 0xB2));
    HANDLE h = Init(SGD_SM3, &key, {'I', 'D'});
    Update(h, {0xC3}, 1);
    Final(h);
    h = Init(SGD_SHA1);
    OneShot(h, {0xD4});
    // Logging is turned away from the temporary directory before it is read and removed.
    setenv("SKF_VT_LOG_DIR", "/nonexistent/skf_vt_no_log", 1);
    RereadLogSettingForTest();

    std::string log;
    // The files are joined whatever their names, so the test depends on none of them.
    for (const auto& f : std::filesystem::directory_iterator(tmpl)) {
        std::ifstream in(f.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        log += s.str();
    }
    std::filesystem::remove_all(tmpl);
    // h was reassigned, so this is the SHA-1 handle, the one the SKF_Digest line must show.
    const std::string hashValue = std::to_string(HandleValue(h));
    // The identity "ID" appears as hex 49 44 and the data byte as d4. The lengths 32 and 20 are
    // those of SM3 and SHA-1.
    for (const std::string& line :
         {std::string("SKF_DigestInit in: ulAlgID=1 ulIDLen=\r\n49 44 \r\n"),
          std::string("SM2Get_Z_Ext in:InBufferLen=80\r\n"), std::string("OutBufferLen=32\r\n"),
          std::string("SKF_DigestUpdate in:hashh[i].Z=\r\n"), std::string("SKF_DigestFinal in \r\n"),
          std::string("SKF_DigestFinal out:pulHashLen=32\r\n"),
          std::string("SKF_Digest in:hHash=" + hashValue + " ulDataLen=1 pbData=\r\nd4 \r\n"),
          std::string("SKF_Digest out:pulHashLen=20\r\n")}) {
        // Each line is searched for on its own, so its order in the log is not checked, but its
        // exact text and line ending are.
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

}  // namespace
