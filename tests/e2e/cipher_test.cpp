// Every cipher and mode through the interface functions against a real
// virtual key: on the key for SM1, SSF33, SM4 and 3DES, in the library when
// the key refuses the key value, chaining in the library when it refuses
// the initial vector, the chain across calls, padding and length queries.
// Expected values come from OpenSSL with the key's stand-ins (AES-128 for
// SM1, Camellia-128 for SSF33; 3DES with three keys, on the key and in
// the library alike).
#include <openssl/evp.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "cipher_peer.h"
#include "known_secrets.h"
#include "vkey_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using e2e::VKeyTest;

const auto& kKey = e2e::kCipherKey;
const uint8_t kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

Bytes PeerCrypt(ULONG alg, bool encrypt, const Bytes& in) {
    return e2e::PeerCrypt(alg, kKey, kIv, encrypt, in);
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 13 + i * 29);
    return b;
}

Bytes Padded(Bytes b) {
    const uint8_t n = static_cast<uint8_t>(16 - b.size() % 16);
    b.insert(b.end(), n, n);
    return b;
}

class CipherE2eTest : public VKeyTest {
  protected:
    void Start(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(StartKey("k0", options));
        dev_ = ConnectKey(0);
        ASSERT_NE(dev_, nullptr);
    }
    HANDLE Key(ULONG alg, uint32_t padding, bool decrypt = false) {
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(kKey), alg, &h), static_cast<ULONG>(SAR_OK));
        BLOCKCIPHERPARAM p{};
        std::memcpy(p.IV, kIv, 16);
        p.IVLen = 16;
        p.PaddingType = padding;
        EXPECT_EQ(decrypt ? SKF_DecryptInit(h, p) : SKF_EncryptInit(h, p), static_cast<ULONG>(SAR_OK));
        return h;
    }
    Bytes Encrypt(HANDLE h, Bytes in, ULONG* rc = nullptr, bool update = false) {
        ULONG n = 0;
        auto* f = update ? SKF_EncryptUpdate : SKF_Encrypt;
        ULONG r = f(h, in.data(), static_cast<ULONG>(in.size()), nullptr, &n);
        Bytes out(n);
        if (r == SAR_OK) r = f(h, in.data(), static_cast<ULONG>(in.size()), out.data(), &n);
        if (rc != nullptr) *rc = r;
        out.resize(r == SAR_OK ? n : 0);
        return out;
    }
    Bytes Decrypt(HANDLE h, Bytes in, ULONG* rc = nullptr, bool update = false) {
        ULONG n = 0;
        auto* f = update ? SKF_DecryptUpdate : SKF_Decrypt;
        ULONG r = f(h, in.data(), static_cast<ULONG>(in.size()), nullptr, &n);
        EXPECT_EQ(n, in.size() + 16);  // the query answers 16 more
        Bytes out(n);
        if (r == SAR_OK) r = f(h, in.data(), static_cast<ULONG>(in.size()), out.data(), &n);
        if (rc != nullptr) *rc = r;
        out.resize(r == SAR_OK ? n : 0);
        return out;
    }
    DEVHANDLE dev_ = nullptr;
};

const ULONG kAllAlgs[] = {SGD_SM1_ECB,  SGD_SM1_CBC,  SGD_SSF33_ECB, SGD_SSF33_CBC,
                          SGD_SMS4_ECB, SGD_SMS4_CBC, SGD_3DES_ECB};

// Each cipher and mode on the key, single-shot and Update, with and without
// padding, against OpenSSL and back.
TEST_F(CipherE2eTest, EveryCipherOnTheKey) {
    Start();
    for (ULONG alg : kAllAlgs) {
        for (auto [length, padding, update] :
             {std::tuple{size_t{48}, 0u, false}, std::tuple{size_t{16}, 1u, false},
              std::tuple{size_t{37}, 1u, true}}) {
            SCOPED_TRACE(testing::Message()
                         << std::hex << alg << std::dec << " " << length << " " << padding);
            const Bytes data = Pattern(length, static_cast<uint8_t>(alg));
            const Bytes ct = Encrypt(Key(alg, padding), data, nullptr, update);
            EXPECT_EQ(ct, PeerCrypt(alg, true, padding == 1 ? Padded(data) : data));
            EXPECT_EQ(Decrypt(Key(alg, padding, true), ct, nullptr, update), data);
        }
    }
}

// The key refuses SM4 and 3DES key values: those run in the library, with
// the same results for SM4 and 3DES as on the key; SM1 and SSF33 fail at Init.
TEST_F(CipherE2eTest, InTheLibraryWhenTheKeyRefusesTheKey) {
    Start({"--refuse-key-load", "sm4", "--refuse-key-load", "3des", "--refuse-key-load", "sm1"});
    for (ULONG alg : {ULONG{SGD_SMS4_ECB}, ULONG{SGD_SMS4_CBC}, ULONG{SGD_3DES_ECB}}) {
        SCOPED_TRACE(alg);
        const Bytes data = Pattern(64, 3);
        const Bytes ct = Encrypt(Key(alg, 0), data);
        EXPECT_EQ(ct, PeerCrypt(alg, true, data));
        EXPECT_EQ(Decrypt(Key(alg, 0, true), ct), data);
        EXPECT_EQ(Decrypt(Key(alg, 0, true), ct, nullptr, true), data);
    }
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(kKey), SGD_SM1_ECB, &h), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_EncryptInit(h, BLOCKCIPHERPARAM{}), static_cast<ULONG>(SAR_FAIL));
}

// CBC calls continue one chain until the next Init: two calls of 16 bytes
// give what one of 32 gives, on the key, in the library (SM4), and chained
// in the library when the key refuses the initial vector (SM1, SSF33).
TEST_F(CipherE2eTest, ChainAcrossCalls) {
    struct Run {
        std::vector<std::string> options;
        std::vector<ULONG> algs;
    };
    const Run runs[] = {{{}, {SGD_SM1_CBC, SGD_SSF33_CBC, SGD_SMS4_CBC}},
                        {{"--refuse-key-load", "sm4"}, {SGD_SMS4_CBC}},
                        {{"--refuse-iv"}, {SGD_SM1_CBC, SGD_SSF33_CBC}}};
    for (const Run& run : runs) {
        Start(run.options);
        for (ULONG alg : run.algs) {
            SCOPED_TRACE(testing::Message() << std::hex << alg << " " << run.options.size());
            const Bytes data = Pattern(32, 7);
            HANDLE e = Key(alg, 0);
            Bytes ct = Encrypt(e, Bytes(data.begin(), data.begin() + 16));
            const Bytes second = Encrypt(e, Bytes(data.begin() + 16, data.end()));
            ct.insert(ct.end(), second.begin(), second.end());
            EXPECT_EQ(ct, PeerCrypt(alg, true, data));
            HANDLE d = Key(alg, 0, true);
            Bytes plain = Decrypt(d, Bytes(ct.begin(), ct.begin() + 16));
            const Bytes rest = Decrypt(d, Bytes(ct.begin() + 16, ct.end()));
            plain.insert(plain.end(), rest.begin(), rest.end());
            EXPECT_EQ(plain, data);
        }
        StopKey("k0");
    }
}

TEST_F(CipherE2eTest, Sm4OnTheKeyNeedsTheInitialVector) {
    Start({"--refuse-iv"});
    ULONG rc = 0;
    Encrypt(Key(SGD_SMS4_CBC, 0), Pattern(16, 1), &rc);
    EXPECT_EQ(rc, static_cast<ULONG>(SAR_FAIL));
    Encrypt(Key(SGD_SMS4_ECB, 0), Pattern(16, 1), &rc);  // ECB needs none
    EXPECT_EQ(rc, static_cast<ULONG>(SAR_OK));
}

TEST_F(CipherE2eTest, PaddingAndLengthCases) {
    Start();
    HANDLE pad = Key(SGD_SMS4_ECB, 1);
    Bytes data = Pattern(16, 2), out(64);
    ULONG n = 0;
    ASSERT_EQ(SKF_Encrypt(pad, data.data(), 16, nullptr, &n), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(n, 32u);
    const Bytes ct = Encrypt(pad, data);
    const Bytes plain = PeerCrypt(SGD_SMS4_ECB, false, ct);
    ASSERT_EQ(plain.size(), 32u);
    EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), Bytes(16, 16));
    HANDLE none = Key(SGD_SMS4_ECB, 0);
    ASSERT_EQ(SKF_Encrypt(none, data.data(), 16, nullptr, &n), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(n, 16u);
    n = 64;
    EXPECT_EQ(SKF_Encrypt(none, data.data(), 17, out.data(), &n), static_cast<ULONG>(SAR_INDATALENERR));
    n = 64;
    EXPECT_EQ(SKF_Decrypt(pad, data.data(), 15, out.data(), &n), static_cast<ULONG>(SAR_INDATALENERR));
    // A last byte larger than the data.
    Bytes bad = Pattern(16, 4);
    bad[15] = 17;
    const Bytes badCt = PeerCrypt(SGD_SMS4_ECB, true, bad);
    HANDLE dec = Key(SGD_SMS4_ECB, 1, true);
    ULONG rc = 0;
    EXPECT_TRUE(Decrypt(dec, badCt, &rc).empty());
    EXPECT_EQ(rc, static_cast<ULONG>(SAR_DECRYPTPADERR));
    // Identifier 2: the Init call takes it, the operation does not.
    ULONG rc2 = 0;
    Encrypt(Key(2, 0), data, &rc2);
    EXPECT_EQ(rc2, static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
}

// A key that refuses the cipher command: SAR_FAIL, nothing handed out.
TEST_F(CipherE2eTest, KeyRefusesTheCipherCommand) {
    Start({"--status", "34=6985"});
    HANDLE h = Key(SGD_SMS4_ECB, 0);
    Bytes data = Pattern(32, 9), out(32, 0xEE);
    ULONG n = 32;
    EXPECT_EQ(SKF_Encrypt(h, data.data(), 32, out.data(), &n), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(out, Bytes(32, 0xEE));
}

}  // namespace
