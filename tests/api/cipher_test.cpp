// The cipher functions against the in-process key model: padding and
// length rules, routing to the key or the library, chaining across calls,
// chaining in the library when the key refuses the initial vector, chunking.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "card/cipher_commands.h"
#include "card_model.h"
#include "frame/log.h"

using namespace fakekey;

namespace {

const uint8_t kKey24[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                            0x76, 0x54, 0x32, 0x10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const uint8_t kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

class CipherTest : public FakeKeyTest {
  protected:
    // A key of this algorithm, after an Init with this padding (encrypt side).
    HANDLE Ready(ULONG alg, uint32_t padding, bool decrypt = false) {
        HANDLE h = SetKey(alg, kKey24);
        const BLOCKCIPHERPARAM p = Param(padding, kIv);
        EXPECT_EQ(decrypt ? SKF_DecryptInit(h, p) : SKF_EncryptInit(h, p), SAR_OK);
        return h;
    }
    Bytes Encrypt(HANDLE h, const Bytes& in, ULONG* rc = nullptr) {
        ULONG n = 0;
        ULONG r = SKF_Encrypt(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), nullptr, &n);
        Bytes out(n);
        if (r == SAR_OK)
            r = SKF_Encrypt(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &n);
        if (rc != nullptr) *rc = r;
        out.resize(r == SAR_OK ? n : 0);
        return out;
    }
    Bytes Decrypt(HANDLE h, const Bytes& in, ULONG* rc = nullptr, bool update = false) {
        Bytes out(in.size());
        ULONG n = static_cast<ULONG>(out.size());
        auto* f = update ? SKF_DecryptUpdate : SKF_Decrypt;
        const ULONG r = f(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &n);
        if (rc != nullptr) *rc = r;
        out.resize(r == SAR_OK ? n : 0);
        return out;
    }
    static Bytes Padded(Bytes data) {
        const uint8_t n = static_cast<uint8_t>(16 - data.size() % 16);
        data.insert(data.end(), n, n);
        return data;
    }
};

// Padding and the length query, on every cipher and mode that the key runs.
TEST_F(CipherTest, PaddingAndLengthsOnEveryCipher) {
    struct Alg {
        ULONG id;
        int cipher;
        bool cbc;
    };
    const Alg algs[] = {{SGD_SM1_ECB, kSm1, false},     {SGD_SM1_CBC, kSm1, true},
                        {SGD_SSF33_ECB, kSsf33, false}, {SGD_SSF33_CBC, kSsf33, true},
                        {SGD_SMS4_ECB, kSm4, false},    {SGD_SMS4_CBC, kSm4, true},
                        {SGD_3DES_ECB, k3Des, false}};
    struct Case {
        size_t length;
        uint32_t padding;
        ULONG rc;
        size_t out;
    };
    const Case cases[] = {{16, 1, SAR_OK, 32}, {16, 0, SAR_OK, 16}, {17, 0, SAR_INDATALENERR, 0},
                          {17, 1, SAR_OK, 32}, {31, 1, SAR_OK, 32}, {48, 0, SAR_OK, 48}};
    for (const Alg& a : algs) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "alg " << std::hex << a.id << std::dec << " length "
                                            << c.length << " padding " << c.padding);
            HANDLE h = Ready(a.id, c.padding);
            const Bytes data = Pattern(c.length, 3);
            ULONG rc = 0;
            const Bytes ct = Encrypt(h, data, &rc);
            ASSERT_EQ(rc, c.rc);
            if (rc != SAR_OK) continue;
            ASSERT_EQ(ct.size(), c.out);
            const Bytes plain = c.padding == 1 ? Padded(data) : data;
            uint8_t chain[16];
            std::memcpy(chain, kIv, 16);
            const Bytes expected =
                a.cbc ? Cbc(a.cipher, kKey24, true, chain, plain) : Ecb(a.cipher, kKey24, true, plain);
            EXPECT_EQ(ct, expected);

            HANDLE d = Ready(a.id, c.padding, true);
            EXPECT_EQ(Decrypt(d, ct), data);
            SKF_CloseHandle(h);
            SKF_CloseHandle(d);
        }
    }
}

TEST_F(CipherTest, EncryptedPaddingBytes) {
    HANDLE h = Ready(SGD_SMS4_ECB, 1);
    for (size_t length : {size_t{16}, size_t{17}}) {
        const Bytes ct = Encrypt(h, Pattern(length, 9));
        const Bytes plain = Ecb(kSm4, kKey24, false, ct);
        const uint8_t pad = static_cast<uint8_t>(32 - length);
        EXPECT_EQ(Bytes(plain.end() - pad, plain.end()), Bytes(pad, pad)) << length;
    }
}

TEST_F(CipherTest, DecryptLengthRules) {
    HANDLE h = Ready(SGD_SMS4_ECB, 1, true);
    Bytes ct(32, 0x11);
    ULONG n = 0;
    EXPECT_EQ(SKF_Decrypt(h, ct.data(), 32, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 48u);
    Bytes out(32, 0xEE);
    n = 31;
    EXPECT_EQ(SKF_Decrypt(h, ct.data(), 32, out.data(), &n), SAR_FAIL);
    EXPECT_EQ(out, Bytes(32, 0xEE));
    n = 32;
    for (ULONG bad : {0u, 15u, 17u})
        EXPECT_EQ(SKF_Decrypt(h, ct.data(), bad, out.data(), &n), SAR_INDATALENERR);

    // Too small an output for encryption: nothing written, the length told.
    HANDLE e = Ready(SGD_SMS4_ECB, 1);
    n = 31;
    EXPECT_EQ(SKF_Encrypt(e, ct.data(), 16, out.data(), &n), SAR_FAIL);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(out, Bytes(32, 0xEE));
    n = 64;
    EXPECT_EQ(SKF_Encrypt(e, ct.data(), 0, out.data(), &n), SAR_INDATALENERR);
}

// The last decrypted byte removes that many bytes; more than the data is
// refused and nothing of the decryption is handed out.
// The whole padding is checked: n bytes of value n, n from 1 to 16. Any
// other gives SAR_DECRYPTPADERR with nothing handed out.
TEST_F(CipherTest, PaddingRemoval) {
    struct Case {
        uint8_t last;   // the value of the padding bytes
        size_t filled;  // how many trailing bytes hold it
        ULONG rc;
        ULONG length;
    };
    const Case cases[] = {
        {1, 1, SAR_OK, 31},
        {3, 3, SAR_OK, 29},
        {16, 16, SAR_OK, 16},
        {3, 2, SAR_DECRYPTPADERR, 0},  // one padding byte differs
        {16, 15, SAR_DECRYPTPADERR, 0},
        {0, 1, SAR_DECRYPTPADERR, 0},  // removes nothing
        {0x11, 17, SAR_DECRYPTPADERR, 0},
        {0x20, 32, SAR_DECRYPTPADERR, 0},
        {33, 1, SAR_DECRYPTPADERR, 0},
        {0xFF, 1, SAR_DECRYPTPADERR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.last});
        SCOPED_TRACE(c.filled);
        Bytes plain = Pattern(32, 1);
        for (size_t i = 0; i < c.filled; ++i) plain[31 - i] = c.last;
        if (c.filled < 32 && plain[31 - c.filled] == c.last) plain[31 - c.filled] ^= 0x80;
        const Bytes ct = Ecb(kSm4, kKey24, true, plain);
        HANDLE h = Ready(SGD_SMS4_ECB, 1, true);
        Bytes out(32, 0xEE);
        ULONG n = 32;
        EXPECT_EQ(SKF_Decrypt(h, const_cast<BYTE*>(ct.data()), 32, out.data(), &n), c.rc);
        EXPECT_EQ(n, c.length);
        if (c.rc == SAR_OK) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(plain.begin(), plain.begin() + n));
        } else {
            EXPECT_EQ(out, Bytes(32, 0));
        }
        n = 32;
        EXPECT_EQ(SKF_DecryptUpdate(h, const_cast<BYTE*>(ct.data()), 32, out.data(), &n), c.rc);
        EXPECT_EQ(n, c.length);
    }
}

TEST_F(CipherTest, UnsupportedAlgorithms) {
    // Identifier 2 is accepted by the Init call, refused by the operations.
    HANDLE h = Ready(2, 0);
    Bytes data(16, 1), out(16);
    ULONG n = 16;
    EXPECT_EQ(SKF_Encrypt(h, data.data(), 16, out.data(), &n), SAR_NOTSUPPORTYETERR);
    n = 16;
    EXPECT_EQ(SKF_Decrypt(h, data.data(), 16, out.data(), &n), SAR_NOTSUPPORTYETERR);
    // A MAC key has no cipher here; its Init still stores the parameters.
    HANDLE m = SetKey(SGD_SM1_MAC, kKey24);
    EXPECT_EQ(SKF_EncryptInit(m, Param(1, kIv)), SAR_NOTSUPPORTYETERR);
    const KeySlot& slot = Sessions.keyh[FindHandle(Sessions.keyh, HandleValue(m))];
    EXPECT_EQ(slot.PaddingType, 1u);
    EXPECT_EQ(std::memcmp(slot.IV, kIv, 16), 0);
}

TEST_F(CipherTest, FinalCalls) {
    HANDLE h = Ready(SGD_SMS4_ECB, 0);
    uint8_t out[4] = {9, 9, 9, 9};
    ULONG n = 77;
    EXPECT_EQ(SKF_EncryptFinal(h, out, &n), SAR_OK);
    EXPECT_EQ(n, 0u);
    n = 77;
    EXPECT_EQ(SKF_DecryptFinal(h, out, &n), SAR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(SKF_EncryptFinal(hDev, out, &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DecryptFinal(nullptr, out, &n), SAR_INVALIDHANDLEERR);
}

// Two CBC calls of 16 bytes continue one chain: the same as one of 32, on
// the key and in the library, encrypting and decrypting.
TEST_F(CipherTest, ChainAcrossCalls) {
    for (bool soft : {false, true}) {
        SCOPED_TRACE(soft);
        card.refuseLoad[kSm4] = soft;
        const Bytes data = Pattern(32, 5);
        HANDLE one = Ready(SGD_SMS4_CBC, 0);
        const Bytes whole = Encrypt(one, data);
        HANDLE two = Ready(SGD_SMS4_CBC, 0);
        Bytes parts = Encrypt(two, Bytes(data.begin(), data.begin() + 16));
        const Bytes second = Encrypt(two, Bytes(data.begin() + 16, data.end()));
        parts.insert(parts.end(), second.begin(), second.end());
        EXPECT_EQ(parts, whole);
        uint8_t chain[16];
        std::memcpy(chain, kIv, 16);
        EXPECT_EQ(whole, Cbc(kSm4, kKey24, true, chain, data));

        HANDLE d = Ready(SGD_SMS4_CBC, 0, true);
        Bytes plain = Decrypt(d, Bytes(whole.begin(), whole.begin() + 16));
        const Bytes rest = Decrypt(d, Bytes(whole.begin() + 16, whole.end()));
        plain.insert(plain.end(), rest.begin(), rest.end());
        EXPECT_EQ(plain, data);
        EXPECT_EQ(Slot(d).SoftCipherFlag, soft ? 1u : 0u);
    }
}

// A key that refuses the initial vector: SM1 and SSF33 chain in the library
// with one 16-byte ECB command per block, giving what the key would give;
// SM4 on the key fails.
TEST_F(CipherTest, ChainingInTheLibrary) {
    const Bytes data = Pattern(48, 11);
    for (auto [alg, cipher, ins] :
         {std::tuple{SGD_SM1_CBC, kSm1, kInsSm1}, std::tuple{SGD_SSF33_CBC, kSsf33, kInsSsf33}}) {
        SCOPED_TRACE(alg);
        card.refuseIv = false;
        const Bytes onKey = Encrypt(Ready(alg, 0), data);
        card.refuseIv = true;
        card.log.clear();
        HANDLE h = Ready(alg, 0);
        const Bytes first = Encrypt(h, Bytes(data.begin(), data.begin() + 32));
        const Bytes rest = Encrypt(h, Bytes(data.begin() + 32, data.end()));
        Bytes inLibrary = first;
        inLibrary.insert(inLibrary.end(), rest.begin(), rest.end());
        EXPECT_EQ(inLibrary, onKey);
        const auto sent = card.Sent(ins);
        ASSERT_EQ(sent.size(), 3u);
        for (const auto& c : sent) {
            EXPECT_EQ(c.p1, kEcbEncrypt);
            EXPECT_EQ(c.data.size(), 16u);
        }
        HANDLE d = Ready(alg, 0, true);
        EXPECT_EQ(Decrypt(d, onKey), data);
        const KeySlot& slot = Sessions.keyh[FindHandle(Sessions.keyh, HandleValue(d))];
        EXPECT_EQ(Bytes(slot.IV, slot.IV + 16), Bytes(onKey.end() - 16, onKey.end()));
    }
    card.refuseIv = true;
    ULONG rc = 0;
    Encrypt(Ready(SGD_SMS4_CBC, 0), data, &rc);
    EXPECT_EQ(rc, SAR_FAIL);
}

TEST_F(CipherTest, ChunksOf1792) {
    HANDLE h = Ready(SGD_SM1_ECB, 0);
    card.log.clear();
    const Bytes data = Pattern(4000, 2);
    const Bytes ct = Encrypt(h, data);
    const auto sent = card.Sent(kInsSm1);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].data.size(), 1792u);
    EXPECT_EQ(sent[1].data.size(), 1792u);
    EXPECT_EQ(sent[2].data.size(), 416u);
    EXPECT_EQ(ct, Ecb(kSm1, kKey24, true, data));
}

// The library's SM4 and 3DES when the key refuses the key value, against
// OpenSSL: 3DES in the library uses all 24 bytes (K1, K2, K3), as the key.
TEST_F(CipherTest, RoutingToTheLibrary) {
    card.refuseLoad[kSm4] = true;
    card.refuseLoad[k3Des] = true;
    const Bytes data = Pattern(64, 4);
    for (bool update : {false, true}) {
        HANDLE sm4 = Ready(SGD_SMS4_ECB, 0);
        card.log.clear();
        Bytes out(64);
        ULONG n = 64;
        auto* enc = update ? SKF_EncryptUpdate : SKF_Encrypt;
        ASSERT_EQ(enc(sm4, const_cast<BYTE*>(data.data()), 64, out.data(), &n), SAR_OK);
        EXPECT_EQ(out, Ecb(kSm4, kKey24, true, data));
        EXPECT_TRUE(card.Sent(kInsSm4).empty());
        EXPECT_EQ(Decrypt(sm4, out, nullptr, update), data);

        HANDLE des = Ready(SGD_3DES_ECB, 0);
        n = 64;
        ASSERT_EQ(enc(des, const_cast<BYTE*>(data.data()), 64, out.data(), &n), SAR_OK);
        EXPECT_EQ(out, Ecb(k3Des, kKey24, true, data));
        EXPECT_TRUE(card.Sent(kIns3Des).empty());
        EXPECT_EQ(Decrypt(des, out, nullptr, update), data);
    }
}

// The routing follows the handle: a handle whose key value the key refused
// stays in the library whatever other handles' Init calls found, and one
// the key accepted stays on the key.
TEST_F(CipherTest, SoftCipherFlagIsPerHandle) {
    card.refuseLoad[kSm4] = true;
    HANDLE soft = Ready(SGD_SMS4_ECB, 0);
    EXPECT_EQ(Slot(soft).SoftCipherFlag, 1u);
    card.refuseLoad[kSm4] = false;
    HANDLE onKey = Ready(SGD_SMS4_ECB, 0);
    EXPECT_EQ(Slot(onKey).SoftCipherFlag, 0u);
    Ready(SGD_3DES_ECB, 0);
    Ready(SGD_SM1_ECB, 0);
    card.log.clear();
    const Bytes data = Pattern(16, 0);
    EXPECT_EQ(Encrypt(soft, data), Ecb(kSm4, kKey24, true, data));
    EXPECT_TRUE(card.Sent(kInsSm4).empty());
    EXPECT_EQ(Encrypt(onKey, data), Ecb(kSm4, kKey24, true, data));
    EXPECT_EQ(card.Sent(kInsSm4).size(), 1u);

    // The same for 3DES, the other way round.
    HANDLE desOnKey = Ready(SGD_3DES_ECB, 0);
    card.refuseLoad[k3Des] = true;
    HANDLE desSoft = Ready(SGD_3DES_ECB, 0);
    EXPECT_EQ(Slot(desSoft).SoftCipherFlag, 1u);
    EXPECT_EQ(Slot(desOnKey).SoftCipherFlag, 0u);
    card.log.clear();
    EXPECT_EQ(Encrypt(desSoft, data), Ecb(k3Des, kKey24, true, data));
    EXPECT_TRUE(card.Sent(kIns3Des).empty());
    // The handle on the key stays there; after the refused load what the
    // key holds is not known, so its value goes there again first.
    card.refuseLoad[k3Des] = false;
    EXPECT_EQ(Encrypt(desOnKey, data), Ecb(k3Des, kKey24, true, data));
    EXPECT_EQ(card.Sent(kIns3Des).size(), 1u);
    EXPECT_EQ(card.Sent(0x3F).size(), 1u);
    EXPECT_EQ(Slot(desOnKey).SoftCipherFlag, 0u);
    // A refused SM1 or SSF33 key value is an error.
    card.refuseLoad[kSm1] = true;
    EXPECT_EQ(SKF_EncryptInit(SetKey(SGD_SM1_CBC, kKey24), Param(0)), SAR_FAIL);
}

TEST_F(CipherTest, UpdateCallsOnTheKey) {
    HANDLE h = Ready(SGD_SMS4_ECB, 1);
    card.log.clear();
    const Bytes data = Pattern(20, 8);
    Bytes ct(32);
    ULONG n = 32;
    ASSERT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 20, ct.data(), &n), SAR_OK);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(Decrypt(h, ct, nullptr, true), data);
    const auto sent = card.Sent(kInsSm4);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].p1, kEcbEncrypt);
    EXPECT_EQ(sent[1].p1, kEcbDecrypt);
}

TEST_F(CipherTest, BadArguments) {
    HANDLE h = Ready(SGD_SMS4_ECB, 1);
    Bytes data(32, 1), out(64);
    ULONG n = 64;
    EXPECT_EQ(SKF_Encrypt(nullptr, data.data(), 16, out.data(), &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_Encrypt(hDev, data.data(), 16, out.data(), &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_Encrypt(h, data.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Encrypt(h, nullptr, 16, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Decrypt(h, data.data(), 16, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_Decrypt(h, nullptr, 16, out.data(), &n), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_EncryptInit(nullptr, Param(0)), SAR_INVALIDHANDLEERR);
    // A length whose padded form does not fit 32 bits.
    n = 0;
    EXPECT_EQ(SKF_Encrypt(h, data.data(), 0xFFFFFFF8u, nullptr, &n), SAR_INDATALENERR);
    EXPECT_EQ(SKF_Decrypt(h, data.data(), 0xFFFFFFF0u, nullptr, &n), SAR_INDATALENERR);
    // A closed handle.
    SKF_CloseHandle(h);
    n = 64;
    EXPECT_EQ(SKF_Encrypt(h, data.data(), 16, out.data(), &n), SAR_INVALIDHANDLEERR);
}

}  // namespace

namespace {

// The lines of the cipher functions with their arguments in order; the key
// value and plaintext have heading lines only, ciphertext and the IV dumps.
TEST_F(CipherTest, LogLines) {
    char dir[] = "/tmp/skfvt_cipher_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("SKF_VT_LOG_DIR", dir, 1);
    RereadLogSettingForTest();
    HANDLE h = SetKey(SGD_SMS4_ECB, kKey24);
    ASSERT_EQ(SKF_EncryptInit(h, Param(1, kIv)), SAR_OK);
    const Bytes data = Pattern(17, 6);
    Bytes ct(64);
    ULONG n = 64;
    ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(data.data()), 17, ct.data(), &n), SAR_OK);
    ct.resize(n);
    Bytes out(48);
    n = 48;
    ASSERT_EQ(SKF_Decrypt(h, ct.data(), 32, out.data(), &n), SAR_OK);
    n = 40;
    ASSERT_EQ(SKF_DecryptUpdate(h, ct.data(), 32, out.data(), &n), SAR_OK);
    n = 64;
    ASSERT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data()), 17, ct.data(), &n), SAR_OK);
    ASSERT_EQ(SKF_EncryptFinal(h, ct.data(), &n), SAR_OK);
    setenv("SKF_VT_LOG_DIR", "/nonexistent/skf_vt_no_log", 1);
    RereadLogSettingForTest();

    std::string log;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(f.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        log += text.str();
    }
    std::filesystem::remove_all(dir);
    auto hex = [](const uint8_t* p, size_t count) {
        std::string t;
        for (size_t i = 0; i < count; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x ", p[i]);
            t += b;
        }
        return t;
    };
    const std::string key = std::to_string(static_cast<int>(HandleValue(h)));
    const std::string dev = std::to_string(static_cast<int>(HandleValue(hDev)));
    // "\r\n//" : the next line is a new heading, not a dump.
    const std::string lines[] = {
        "SKF_SetSymmKey in:hDev=" + dev + " ulAlgID=1025 pbKey=\r\n//",
        "SKF_SetSymmKey out:phKey=" + key + "\r\n",
        "SKF_EncryptInit in:hKey=" + key + " IVLen=16 PaddingType=1 IV=\r\n" + hex(kIv, 16) + "\r\n",
        "SMS4 = 16\r\n",
        "SKF_Encrypt in:hKey=" + key + " ulDataLen=17 pulEncryptedLen=64 pbData=\r\n//",
        "SKF_Encrypt 1\r\n",
        "SKF_Encrypt 2\r\n",
        "SKF_Encrypt 3\r\n",
        "SKF_Encrypt out:hKey=" + key + " pulEncryptedLen=32 pbEncryptedData=\r\n" + hex(ct.data(), 16) +
            "\r\n" + hex(ct.data() + 16, 16) + "\r\n",
        "SKF_Decrypt in:hKey=" + key + " ulEncryptedLen=32 pbEncryptedData=\r\n" + hex(ct.data(), 16),
        "SKF_Decrypt out:ulDataLen=32\r\n//",
        "SKF_Decrypt out:ulDataLen=17\r\n//",
        "SKF_DecryptUpdate in:ulEncryptedLen=32 pulDataLen=40\r\n" + hex(ct.data(), 16),
        "pulDataLen = 32\r\n//",
        "pulDataLen = 17\r\n//",
        "SKF_DecryptUpdate out:pulDataLen=17\r\n//",
        "SKF_EncryptUpdate in:ulDataLen=17\r\n//",
        "SKF_EncryptUpdate out:pulEncryptedLen=32\r\n" + hex(ct.data(), 16),
        "SKF_EncryptFinal \r\n",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + line.size();
    }
    // Eight bytes: a command dump carrying them would show them on one line.
    EXPECT_EQ(log.find(hex(kKey24, 8)), std::string::npos) << "the key value is never dumped";
    EXPECT_EQ(log.find(hex(data.data(), 8)), std::string::npos) << "nor the plaintext";
    EXPECT_EQ(log.find("SKF_Encrypt 1"), log.rfind("SKF_Encrypt 1")) << "the Update form has none";
}

// The routines refuse what they cannot do whole, before sending anything.
TEST_F(CipherTest, RoutineArgumentChecks) {
    uint8_t in[32] = {}, out[32] = {}, chain[16] = {};
    struct Case {
        int flag;
        const uint8_t* input;
        uint8_t* output;
        uint32_t length, capacity;
    };
    const Case cases[] = {{2, in, out, 16, 32},
                          {1, nullptr, out, 16, 32},
                          {0, in, nullptr, 16, 32},
                          {1, in, out, 15, 32},
                          {0, in, out, 32, 31}};
    for (const Case& c : cases) {
        uint32_t n = c.capacity;
        EXPECT_FALSE(SSF33Cipher(CurrentKey(), c.flag, c.input, c.length, c.output, &n));
        n = c.capacity;
        EXPECT_FALSE(SCB2CipherCBC(CurrentKey(), c.flag, chain, c.input, c.length, c.output, &n));
    }
    EXPECT_TRUE(card.log.empty());
    uint32_t n = 0;
    EXPECT_TRUE(SMS4Cipher(CurrentKey(), 1, in, 0, out, &n));  // nothing to do
    EXPECT_TRUE(card.log.empty());
}

}  // namespace
