// MACs against a real virtual key: the CBC-MAC of SM1 and SSF33 equals the
// last block of the CBC encryption of the same data through SKF_Encrypt and
// of OpenSSL's encryption with the key's stand-ins (AES-128 for SM1,
// Camellia-128 for SSF33), on the key and chaining in the library when the
// key refuses the initial vector; the chain across calls; each MAC handle's
// own key value; the caller's buffer; bad input.
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "known_secrets.h"
#include "log_dump.h"
#include "vkey_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using e2e::VKeyTest;

constexpr ULONG kOk = SAR_OK;

const auto& kKeyA = e2e::kMacKeyA;
const auto& kKeyB = e2e::kMacKeyB;
const auto& kIv = e2e::kMacIv;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 5));
    return b;
}

struct MacAlg {
    ULONG mac;
    ULONG cbc;
    const EVP_CIPHER* (*peer)();
};
const MacAlg kAlgs[] = {
    {SGD_SM1_MAC, SGD_SM1_CBC, EVP_aes_128_cbc},
    {SGD_SSF33_MAC, SGD_SSF33_CBC, EVP_camellia_128_cbc},
};

// The last block of OpenSSL's CBC encryption under the stand-in.
Bytes PeerMac(const MacAlg& a, const uint8_t key[16], const Bytes& data) {
    Bytes out(data.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, a.peer(), nullptr, key, kIv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return Bytes(out.begin() + n - 16, out.begin() + n);
}

HANDLE ToHandleForTest(uintptr_t v) {
    return reinterpret_cast<HANDLE>(v);
}

BLOCKCIPHERPARAM Param() {
    BLOCKCIPHERPARAM p{};
    std::memcpy(p.IV, kIv, 16);
    std::memset(p.IV + 16, 0x77, 16);  // the second half takes no part
    p.IVLen = 16;
    p.PaddingType = 1;  // stored, never used
    return p;
}

class MacTest : public VKeyTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
  protected:
    const MacAlg& alg() const { return kAlgs[std::get<0>(GetParam())]; }
    bool refuseIv() const { return std::get<1>(GetParam()); }

    void Start() {
        std::vector<std::string> options;
        if (refuseIv()) options.push_back("--refuse-iv");
        ASSERT_TRUE(StartKey("k0", options));
        dev_ = ConnectKey(0);
        ASSERT_NE(dev_, nullptr);
    }
    HANDLE SessionKey(ULONG algId, const uint8_t* value) {
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(value), algId, &h), kOk);
        return h;
    }
    HANDLE MacHandle(const uint8_t* value, HANDLE* key = nullptr) {
        HANDLE k = SessionKey(alg().mac, value);
        BLOCKCIPHERPARAM p = Param();
        HANDLE m = nullptr;
        EXPECT_EQ(SKF_MacInit(k, &p, &m), kOk);
        if (key != nullptr) *key = k;
        return m;
    }
    Bytes Mac(HANDLE m, Bytes data, ULONG* rc = nullptr) {
        Bytes out(16);
        ULONG n = 16;
        const ULONG r = SKF_Mac(m, data.data(), static_cast<ULONG>(data.size()), out.data(), &n);
        if (rc != nullptr) *rc = r;
        EXPECT_TRUE(r != kOk || n == 16);
        return r == kOk ? out : Bytes{};
    }
    Bytes Final(HANDLE m) {
        Bytes out(16);
        ULONG n = 16;
        EXPECT_EQ(SKF_MacFinal(m, out.data(), &n), kOk);
        EXPECT_EQ(n, 16u);
        return out;
    }
    // The last block of SKF_Encrypt in CBC mode under the same key and IV.
    Bytes LibraryCbcLastBlock(const uint8_t* value, Bytes data) {
        HANDLE k = SessionKey(alg().cbc, value);
        BLOCKCIPHERPARAM p = Param();
        p.PaddingType = 0;
        EXPECT_EQ(SKF_EncryptInit(k, p), kOk);
        Bytes out(data.size());
        ULONG n = static_cast<ULONG>(out.size());
        EXPECT_EQ(SKF_Encrypt(k, data.data(), static_cast<ULONG>(data.size()), out.data(), &n), kOk);
        SKF_CloseHandle(k);
        return Bytes(out.end() - 16, out.end());
    }
    DEVHANDLE dev_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(AlgsAndIv, MacTest, ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& i) {
                             return std::string(std::get<0>(i.param) == 0 ? "Sm1" : "Ssf33") +
                                    (std::get<1>(i.param) ? "RefusedIv" : "IvOnKey");
                         });

TEST_P(MacTest, MacIsTheLastCbcBlock) {
    Start();
    // One block, two blocks, and more than one chunk of the key's cipher.
    for (size_t length : {size_t{16}, size_t{32}, size_t{4000 - 4000 % 16}}) {
        const Bytes data = Pattern(length, static_cast<uint8_t>(length));
        HANDLE m = MacHandle(kKeyA);
        const Bytes mac = Mac(m, data);
        EXPECT_EQ(mac, LibraryCbcLastBlock(kKeyA, data)) << length;
        EXPECT_EQ(mac, PeerMac(alg(), kKeyA, data)) << length;
        EXPECT_EQ(Final(m), mac) << "the MAC so far";
        SKF_CloseHandle(m);
    }
}

TEST_P(MacTest, TheChainContinuesAcrossCalls) {
    Start();
    const Bytes data = Pattern(96, 3);
    HANDLE m = MacHandle(kKeyA);
    EXPECT_EQ(Final(m), Bytes(kIv, kIv + 16)) << "right after Init: the initial vector";
    ASSERT_EQ(SKF_MacUpdate(m, const_cast<BYTE*>(data.data()), 16), kOk);
    EXPECT_EQ(Final(m), PeerMac(alg(), kKeyA, Bytes(data.begin(), data.begin() + 16)));
    ASSERT_EQ(SKF_MacUpdate(m, const_cast<BYTE*>(data.data()) + 16, 32), kOk);
    // Final neither ends nor resets: data added after it continues the chain.
    EXPECT_EQ(Mac(m, Bytes(data.begin() + 48, data.end())), PeerMac(alg(), kKeyA, data));
    EXPECT_EQ(Final(m), PeerMac(alg(), kKeyA, data));
    SKF_CloseHandle(m);
}

// Each MAC handle computes with its own key value: another key of the same
// cipher loaded in between, a second MAC under another key interleaved, the
// session key's handle closed.
TEST_P(MacTest, EachHandleKeepsItsOwnKey) {
    Start();
    const Bytes data = Pattern(64, 9);
    HANDLE keyA = nullptr;
    HANDLE a = MacHandle(kKeyA, &keyA);
    HANDLE b = MacHandle(kKeyB);
    // A CBC key of the same cipher loaded between the steps.
    HANDLE other = SessionKey(alg().cbc, kKeyB);
    BLOCKCIPHERPARAM p = Param();
    ASSERT_EQ(SKF_EncryptInit(other, p), kOk);
    ASSERT_EQ(SKF_CloseHandle(keyA), kOk);
    ASSERT_EQ(SKF_MacUpdate(a, const_cast<BYTE*>(data.data()), 32), kOk);
    ASSERT_EQ(SKF_MacUpdate(b, const_cast<BYTE*>(data.data()), 32), kOk);
    ASSERT_EQ(SKF_EncryptInit(other, p), kOk);
    EXPECT_EQ(Mac(a, Bytes(data.begin() + 32, data.end())), PeerMac(alg(), kKeyA, data));
    EXPECT_EQ(Mac(b, Bytes(data.begin() + 32, data.end())), PeerMac(alg(), kKeyB, data));
    SKF_CloseHandle(a);
    SKF_CloseHandle(b);
    SKF_CloseHandle(other);
}

// The caller's buffer: the size query answers 32 (for any handle), a MAC is
// 16 bytes and never goes past the stated length; a stated length below 16
// adds nothing to the chain.
TEST_P(MacTest, TheCallersBuffer) {
    Start();
    const Bytes data = Pattern(32, 5);
    HANDLE m = MacHandle(kKeyA);
    ULONG n = 0;
    EXPECT_EQ(SKF_Mac(m, const_cast<BYTE*>(data.data()), 32, nullptr, &n), kOk);
    EXPECT_EQ(n, 32u);
    n = 0;
    EXPECT_EQ(SKF_MacFinal(ToHandleForTest(0x1234), nullptr, &n), kOk);
    EXPECT_EQ(n, 32u);
    n = 0;
    EXPECT_EQ(SKF_Mac(ToHandleForTest(0x1234), const_cast<BYTE*>(data.data()), 32, nullptr, &n), kOk);
    EXPECT_EQ(n, 32u);

    Bytes out(40, 0xEE);
    for (ULONG stated : {0u, 8u, 15u}) {
        n = stated;
        EXPECT_EQ(SKF_Mac(m, const_cast<BYTE*>(data.data()), 32, out.data(), &n),
                  static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
        EXPECT_EQ(n, 16u);
        n = stated;
        EXPECT_EQ(SKF_MacFinal(m, out.data(), &n), static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
        EXPECT_EQ(n, 16u);
        EXPECT_EQ(out, Bytes(40, 0xEE)) << "nothing written";
    }
    EXPECT_EQ(Final(m), Bytes(kIv, kIv + 16)) << "the refused calls added nothing";
    n = 40;
    ASSERT_EQ(SKF_Mac(m, const_cast<BYTE*>(data.data()), 32, out.data(), &n), kOk);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), PeerMac(alg(), kKeyA, data));
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(24, 0xEE)) << "16 bytes, never more";
    SKF_CloseHandle(m);
}

class MacInputTest : public VKeyTest {
  protected:
    void Start() {
        ASSERT_TRUE(StartKey("k0"));
        dev_ = ConnectKey(0);
        ASSERT_NE(dev_, nullptr);
    }
    DEVHANDLE dev_ = nullptr;
};

TEST_F(MacInputTest, BadInput) {
    Start();
    // Only the MAC algorithms of SM1 and SSF33.
    for (ULONG algId : {ULONG{SGD_SM1_CBC}, ULONG{SGD_SSF33_ECB}, ULONG{SGD_SMS4_MAC}, ULONG{SGD_SMS4_CBC}}) {
        HANDLE k = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(kKeyA), algId, &k), kOk);
        BLOCKCIPHERPARAM p = Param();
        HANDLE m = nullptr;
        EXPECT_EQ(SKF_MacInit(k, &p, &m), static_cast<ULONG>(SAR_NOTSUPPORTYETERR)) << algId;
        EXPECT_EQ(m, nullptr);
        SKF_CloseHandle(k);
    }
    BLOCKCIPHERPARAM p = Param();
    HANDLE m = nullptr;
    EXPECT_EQ(SKF_MacInit(nullptr, &p, &m), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(kKeyA), SGD_SM1_MAC, &k), kOk);
    EXPECT_EQ(SKF_MacInit(k, nullptr, &m), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_MacInit(k, &p, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    ASSERT_EQ(SKF_MacInit(k, &p, &m), kOk);

    // Zero-length data and data not a multiple of 16: nothing added, whatever
    // the PaddingType.
    Bytes data = Pattern(48, 1);
    Bytes out(16, 0xEE);
    for (ULONG length : {0u, 1u, 15u, 20u, 33u}) {
        ULONG n = 16;
        EXPECT_EQ(SKF_Mac(m, data.data(), length, out.data(), &n), static_cast<ULONG>(SAR_INDATALENERR))
            << length;
        EXPECT_EQ(SKF_MacUpdate(m, data.data(), length), static_cast<ULONG>(SAR_INDATALENERR)) << length;
    }
    EXPECT_EQ(out, Bytes(16, 0xEE));
    ULONG n = 16;
    ASSERT_EQ(SKF_MacFinal(m, out.data(), &n), kOk);
    EXPECT_EQ(out, Bytes(kIv, kIv + 16));
    EXPECT_EQ(SKF_MacUpdate(m, nullptr, 16), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_Mac(m, data.data(), 16, out.data(), nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_MacFinal(m, out.data(), nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));

    // A closed MAC handle, and one never given.
    ASSERT_EQ(SKF_CloseHandle(m), kOk);
    n = 16;
    EXPECT_EQ(SKF_Mac(m, data.data(), 16, out.data(), &n), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_MacUpdate(m, data.data(), 16), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_MacFinal(m, out.data(), &n), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_MacUpdate(ToHandleForTest(0x4321), data.data(), 16),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    SKF_CloseHandle(k);
}

// A key that refuses the key value: SAR_FAIL and no handle.
TEST_F(MacInputTest, RefusedKeyLoad) {
    ASSERT_TRUE(StartKey("k0", {"--refuse-key-load", "ssf33"}));
    dev_ = ConnectKey(0);
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(kKeyA), SGD_SSF33_MAC, &k), kOk);
    BLOCKCIPHERPARAM p = Param();
    HANDLE m = nullptr;
    EXPECT_EQ(SKF_MacInit(k, &p, &m), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(m, nullptr);
}

// The MAC and the IV are dumped; the key value and the caller's data are not.
TEST_F(MacInputTest, NoKeyOrDataInTheLog) {
    EnableLog();
    Start();
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(kKeyA), SGD_SM1_MAC, &k), kOk);
    BLOCKCIPHERPARAM p = Param();
    HANDLE m = nullptr;
    ASSERT_EQ(SKF_MacInit(k, &p, &m), kOk);
    const Bytes data = Pattern(64, 77);
    Bytes mac(16);
    ULONG n = 16;
    ASSERT_EQ(SKF_Mac(m, const_cast<BYTE*>(data.data()), 64, mac.data(), &n), kOk);
    const std::string hex = e2e::DumpedHex(LogText());
    ASSERT_NE(hex.find(e2e::HexOf(mac)), std::string::npos) << "the MAC is dumped: the search works";
    EXPECT_NE(hex.find(e2e::HexOf(Bytes(kIv, kIv + 16))), std::string::npos);
    EXPECT_EQ(hex.find(e2e::HexOf(Bytes(kKeyA, kKeyA + 16))), std::string::npos) << "key value";
    EXPECT_EQ(hex.find(e2e::HexOf(Bytes(data.begin(), data.begin() + 16))), std::string::npos) << "data";
}

}  // namespace
