// Session keys and digests belong to their handle, against real virtual
// keys: handles interleaved in one thread, two keys in one process, forked
// processes sharing one key, and device authentication that leaves nothing
// usable behind. Every result is checked against OpenSSL (AES-128 stands in
// for SM1 on the virtual key, Camellia-128 for SSF33).
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app_helpers.h"
#include "cipher_peer.h"
#include "vkey_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using e2e::VKeyTest;

Bytes PeerCrypt(ULONG alg, const Bytes& key, const Bytes& iv, bool encrypt, const Bytes& in) {
    return e2e::PeerCrypt(alg, key.data(), iv.data(), encrypt, in);
}

Bytes PeerSm3(const Bytes& m) {
    Bytes d(32);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr);
    return d;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 5));
    return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ULONG Ok() {
    return SAR_OK;
}

HANDLE MakeKey(DEVHANDLE dev, ULONG alg, const Bytes& key) {
    HANDLE h = nullptr;
    Bytes k = key;
    k.resize(24, 0);
    EXPECT_EQ(SKF_SetSymmKey(dev, k.data(), alg, &h), Ok());
    return h;
}

ULONG Init(HANDLE h, const Bytes& iv, bool decrypt) {
    BLOCKCIPHERPARAM p{};
    std::memcpy(p.IV, iv.data(), 16);
    p.IVLen = 16;
    p.PaddingType = 0;
    return decrypt ? SKF_DecryptInit(h, p) : SKF_EncryptInit(h, p);
}

// One call on whole blocks (no padding): the output, empty on failure.
Bytes Crypt(HANDLE h, bool decrypt, bool update, Bytes in) {
    Bytes out(in.size());
    ULONG n = static_cast<ULONG>(out.size());
    ULONG rc;
    if (decrypt) {
        rc = (update ? SKF_DecryptUpdate : SKF_Decrypt)(h, in.data(), static_cast<ULONG>(in.size()),
                                                        out.data(), &n);
    } else {
        rc = (update ? SKF_EncryptUpdate : SKF_Encrypt)(h, in.data(), static_cast<ULONG>(in.size()),
                                                        out.data(), &n);
    }
    if (rc != SAR_OK) return {};
    out.resize(n);
    return out;
}

struct Side {
    Bytes key, iv;
};
const Side kA = {Pattern(24, 1), Pattern(16, 2)};
const Side kB = {Pattern(24, 3), Pattern(16, 4)};

class HandleStateTest : public VKeyTest {
  protected:
    // Two handles of one algorithm, Init(a) then Init(b), then several calls
    // alternating between them: each computes under its own key and (CBC)
    // continues its own chain.
    void Interleave(DEVHANDLE dev, ULONG alg, bool decrypt) {
        SCOPED_TRACE(alg);
        SCOPED_TRACE(decrypt);
        HANDLE a = MakeKey(dev, alg, kA.key), b = MakeKey(dev, alg, kB.key);
        ASSERT_EQ(Init(a, kA.iv, decrypt), Ok());
        ASSERT_EQ(Init(b, kB.iv, decrypt), Ok());
        const Bytes inA = Pattern(96, 5), inB = Pattern(96, 6);
        Bytes outA, outB;
        for (size_t at = 0; at < 96; at += 32) {
            const bool update = at != 0;
            outA = Cat(outA, Crypt(a, decrypt, update, Bytes(inA.begin() + at, inA.begin() + at + 32)));
            outB = Cat(outB, Crypt(b, decrypt, update, Bytes(inB.begin() + at, inB.begin() + at + 32)));
        }
        EXPECT_EQ(outA, PeerCrypt(alg, kA.key, kA.iv, !decrypt, inA));
        EXPECT_EQ(outB, PeerCrypt(alg, kB.key, kB.iv, !decrypt, inB));
    }
};

const ULONG kOnTheKey[] = {SGD_SM1_ECB,  SGD_SM1_CBC,  SGD_SSF33_ECB, SGD_SSF33_CBC,
                           SGD_SMS4_ECB, SGD_SMS4_CBC, SGD_3DES_ECB};

TEST_F(HandleStateTest, InterleavedHandlesOnTheKey) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE dev = ConnectKey(0);
    for (ULONG alg : kOnTheKey) {
        Interleave(dev, alg, false);
        Interleave(dev, alg, true);
    }
}

// The key refuses SM4 and 3DES values: those run in the library; the key
// refuses the initial vector: SM1 and SSF33 chain in the library.
TEST_F(HandleStateTest, InterleavedHandlesInTheLibrary) {
    ASSERT_TRUE(StartKey("k0", {"--refuse-key-load", "sm4", "--refuse-key-load", "3des", "--refuse-iv"}));
    DEVHANDLE dev = ConnectKey(0);
    for (ULONG alg : kOnTheKey) {
        if (alg == SGD_SMS4_CBC) continue;  // nothing left to run it: SM4 CBC on the key needs the vector
        Interleave(dev, alg, false);
        Interleave(dev, alg, true);
    }
}

// A handle that the key refused stays in the library even when the key
// takes values again (another process, a raw command, a new key): routing
// belongs to the handle.
TEST_F(HandleStateTest, RoutingBelongsToTheHandle) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE dev = ConnectKey(0);
    HANDLE onKey = MakeKey(dev, SGD_3DES_ECB, kA.key);
    ASSERT_EQ(Init(onKey, kA.iv, false), Ok());
    // Another key handle of another cipher loaded since changes nothing.
    HANDLE other = MakeKey(dev, SGD_SMS4_ECB, kB.key);
    ASSERT_EQ(Init(other, kB.iv, false), Ok());
    const Bytes in = Pattern(64, 9);
    EXPECT_EQ(Crypt(onKey, false, false, in), PeerCrypt(SGD_3DES_ECB, kA.key, kA.iv, true, in));
    EXPECT_EQ(Crypt(other, false, false, in), PeerCrypt(SGD_SMS4_ECB, kB.key, kB.iv, true, in));
}

// Two keys in one process: a session key made and initialised through key 0
// computes under its own value right after calls on key 1, which loaded a
// key of the same cipher there.
TEST_F(HandleStateTest, TwoKeysInOneProcess) {
    ASSERT_TRUE(StartKey("k0"));
    ASSERT_TRUE(StartKey("k1", {}, "fedcba9876543210"));
    DEVHANDLE dev0 = ConnectKey(0);
    DEVHANDLE dev1 = ConnectKey(1);
    HANDLE h0 = MakeKey(dev0, SGD_SMS4_CBC, kA.key);
    ASSERT_EQ(Init(h0, kA.iv, false), Ok());
    HANDLE h1 = MakeKey(dev1, SGD_SMS4_CBC, kB.key);
    DEVINFO info{};
    ASSERT_EQ(SKF_GetDevInfo(dev1, &info), Ok());  // key 1 is current now
    ASSERT_EQ(Init(h1, kB.iv, false), Ok());
    const Bytes in = Pattern(64, 10);
    const Bytes first = Crypt(h0, false, false, Bytes(in.begin(), in.begin() + 32));
    ASSERT_EQ(SKF_GetDevInfo(dev0, &info), Ok());
    const Bytes second = Crypt(h0, false, true, Bytes(in.begin() + 32, in.end()));
    EXPECT_EQ(Cat(first, second), PeerCrypt(SGD_SMS4_CBC, kA.key, kA.iv, true, in));
    EXPECT_EQ(Crypt(h1, false, false, in), PeerCrypt(SGD_SMS4_CBC, kB.key, kB.iv, true, in));
}

// Borrowing the authentication key: a handle of any SSF33 key initialised
// first, a challenge, a failed SKF_DevAuth, then the challenge encrypted
// with that handle. The handle computes under its own key, not under the
// authentication key that the failed attempt loaded, so the proof fails.
TEST_F(HandleStateTest, AuthenticationCannotBeBorrowed) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE dev = ConnectKey(0);
    const Bytes anyKey = Pattern(16, 20);
    HANDLE h = MakeKey(dev, SGD_SSF33_ECB, anyKey);
    ASSERT_EQ(Init(h, kA.iv, false), Ok());
    for (int attempt = 0; attempt < 2; ++attempt) {
        Bytes challenge(16, 0);
        ASSERT_EQ(SKF_GenRandom(dev, challenge.data(), 8), Ok());
        Bytes junk(16, 0x5A);
        EXPECT_EQ(SKF_DevAuth(dev, junk.data(), 16), static_cast<ULONG>(SAR_FAIL));
        if (attempt == 1) {
            ASSERT_EQ(SKF_GenRandom(dev, challenge.data(), 8), Ok());  // a fresh one
        }
        Bytes proof = Crypt(h, false, false, challenge);
        EXPECT_EQ(proof, PeerCrypt(SGD_SSF33_ECB, anyKey, {}, true, challenge));
        EXPECT_EQ(SKF_DevAuth(dev, proof.data(), 16), static_cast<ULONG>(SAR_FAIL));
        HAPPLICATION app = nullptr;
        EXPECT_EQ(e2e::CreateApp(dev, e2e::AppParams{}, &app), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    }
    // The genuine proof still works.
    EXPECT_EQ(e2e::DevAuth(dev), Ok());
}

// A raw SSF33 command after a failed SKF_DevAuth does not compute under the
// authentication key.
TEST_F(HandleStateTest, RawCipherAfterFailedAuthentication) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE dev = ConnectKey(0);
    Bytes challenge(16, 0);
    ASSERT_EQ(SKF_GenRandom(dev, challenge.data(), 8), Ok());
    Bytes junk(16, 0x5A);
    EXPECT_EQ(SKF_DevAuth(dev, junk.data(), 16), static_cast<ULONG>(SAR_FAIL));
    ASSERT_EQ(SKF_GenRandom(dev, challenge.data(), 8), Ok());
    std::vector<uint8_t> command(6 + 16, 0);
    command[0] = 0x80;
    command[1] = 0x33;
    command[5] = 0x10;
    std::memcpy(command.data() + 6, challenge.data(), 16);
    std::vector<uint8_t> r = e2e::Transmit(dev, command);
    ASSERT_EQ(r.size(), 18u);
    ASSERT_TRUE(e2e::EndsWith9000(r));
    const Bytes authKey(e2e::kDefaultDevAuthKey, e2e::kDefaultDevAuthKey + 16);
    const Bytes underAuthKey = PeerCrypt(SGD_SSF33_ECB, authKey, {}, true, challenge);
    EXPECT_NE(Bytes(r.begin(), r.begin() + 16), underAuthKey);
    EXPECT_EQ(SKF_DevAuth(dev, r.data(), 16), static_cast<ULONG>(SAR_FAIL));
    // The same raw command after a successful one: also not.
    ASSERT_EQ(e2e::DevAuth(dev), Ok());
    r = e2e::Transmit(dev, command);
    ASSERT_EQ(r.size(), 18u);
    EXPECT_NE(Bytes(r.begin(), r.begin() + 16), underAuthKey);
}

// A recorded proof authenticates once.
TEST_F(HandleStateTest, ProofIsNotReplayed) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE dev = ConnectKey(0);
    Bytes challenge(16, 0);
    ASSERT_EQ(SKF_GenRandom(dev, challenge.data(), 8), Ok());
    const Bytes authKey(e2e::kDefaultDevAuthKey, e2e::kDefaultDevAuthKey + 16);
    Bytes proof = PeerCrypt(SGD_SSF33_ECB, authKey, {}, true, challenge);
    ASSERT_EQ(SKF_DevAuth(dev, proof.data(), 16), Ok());
    EXPECT_EQ(SKF_DevAuth(dev, proof.data(), 16), static_cast<ULONG>(SAR_FAIL));
    HAPPLICATION app = nullptr;
    EXPECT_EQ(e2e::CreateApp(dev, e2e::AppParams{}, &app), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
}

// Processes sharing one key, each with handles of its own: encrypt,
// decrypt and hash for a bounded time, every result checked against
// OpenSSL. A child's exit status is the number of wrong results (capped),
// or 100 + step for a call that failed.
int Worker(int seed, std::chrono::milliseconds duration) {
    char names[128] = {};
    ULONG size = sizeof(names);
    if (SKF_EnumDev(1, names, &size) != SAR_OK) return 101;
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(const_cast<char*>("Veltrane UsbKey HID 0"), &dev) != SAR_OK) return 102;
    const ULONG algs[] = {SGD_SMS4_ECB, SGD_SMS4_CBC, SGD_SM1_CBC, SGD_SSF33_ECB, SGD_3DES_ECB};
    const Bytes xA = Pattern(32, static_cast<uint8_t>(seed + 40)),
                yA = Pattern(32, static_cast<uint8_t>(seed + 41));
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, xA.data(), 32);
    std::memcpy(blob.YCoordinate + 32, yA.data(), 32);
    int wrong = 0;
    const auto until = std::chrono::steady_clock::now() + duration;
    for (int round = 0; std::chrono::steady_clock::now() < until || round < 2; ++round) {
        const ULONG alg = algs[(seed + round) % 5];
        const Side s = {Pattern(24, static_cast<uint8_t>(seed * 16 + round)),
                        Pattern(16, static_cast<uint8_t>(seed + round))};
        HANDLE enc = MakeKey(dev, alg, s.key), dec = MakeKey(dev, alg, s.key);
        if (Init(enc, s.iv, false) != SAR_OK || Init(dec, s.iv, true) != SAR_OK) return 103;
        const Bytes plain = Pattern(64, static_cast<uint8_t>(seed + 3 * round));
        // One call after the other (argument order is not fixed).
        Bytes ct = Crypt(enc, false, false, Bytes(plain.begin(), plain.begin() + 32));
        ct = Cat(ct, Crypt(enc, false, true, Bytes(plain.begin() + 32, plain.end())));
        if (ct != PeerCrypt(alg, s.key, s.iv, true, plain)) ++wrong;
        Bytes back = Crypt(dec, true, false, Bytes(ct.begin(), ct.begin() + 32));
        back = Cat(back, Crypt(dec, true, true, Bytes(ct.begin() + 32, ct.end())));
        if (back != plain) ++wrong;
        SKF_CloseHandle(enc);
        SKF_CloseHandle(dec);

        // SM3 with an identity, in two pieces around a cipher call.
        HANDLE hash = nullptr;
        Bytes id = {'p', static_cast<uint8_t>('0' + seed % 10)};
        if (SKF_DigestInit(dev, SGD_SM3, &blob, id.data(), static_cast<ULONG>(id.size()), &hash) != SAR_OK)
            return 104;
        Bytes m = Pattern(100, static_cast<uint8_t>(round));
        if (SKF_DigestUpdate(hash, m.data(), 50) != SAR_OK) return 105;
        if (SKF_DigestUpdate(hash, m.data() + 50, 50) != SAR_OK) return 105;
        Bytes digest(32);
        ULONG n = 32;
        if (SKF_DigestFinal(hash, digest.data(), &n) != SAR_OK) return 106;
        SKF_CloseHandle(hash);
        // Z from OpenSSL's SM3 over the published curve parameters.
        static const char* kCurve =
            "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
            "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
            "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
            "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";
        Bytes zIn = {0x00, static_cast<uint8_t>(id.size() * 8)};
        zIn = Cat(zIn, id);
        for (size_t i = 0; i < 128; ++i) {
            auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
            zIn.push_back(static_cast<uint8_t>(hex(kCurve[2 * i]) << 4 | hex(kCurve[2 * i + 1])));
        }
        zIn = Cat(Cat(zIn, xA), yA);
        if (digest != PeerSm3(Cat(PeerSm3(zIn), m))) ++wrong;
    }
    return wrong > 99 ? 99 : wrong;
}

class ProcessesTest : public HandleStateTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProcessesTest, EveryResultIsRight) {
    ASSERT_TRUE(StartKey("k0"));
    std::vector<pid_t> children;
    for (int i = 0; i < GetParam(); ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(Worker(i, std::chrono::milliseconds(1500)));
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong results (or 100 + failed step) in child " << pid;
    }
}

INSTANTIATE_TEST_SUITE_P(Two, ProcessesTest, ::testing::Values(2));
INSTANTIATE_TEST_SUITE_P(Eight, ProcessesTest, ::testing::Values(8));

}  // namespace
