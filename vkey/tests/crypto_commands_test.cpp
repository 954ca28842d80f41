// The cryptographic commands run on a card in this process, checked against
// OpenSSL and against an independent computation of the SM2 key exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "card.h"
#include "command_table.h"
#include "crypto/sm2.h"
#include "crypto_openssl.h"

namespace vkey {
namespace {

using cryptotest::Bytes;
using cryptotest::Hex;
using cryptotest::Random;

constexpr uint16_t kApp = 0x00FF;
constexpr uint16_t kPairFile = 0x1111, kPairFile2 = 0x1115, kDataFile = 0x4040;
// Twins of the pair and modulus files above whose access bytes differ, so a test can tell a
// refusal by access byte from one by command.
constexpr uint16_t kPairUser = 0x1119, kPubUser = 0x1126;  // access bytes 1F: the user only
constexpr uint16_t kPriv1024 = 0x1121, kPub1024 = 0x1122, kPriv2048 = 0x1131, kPub2048 = 0x1132;

// Takes the left side by value, so chains such as header + id + data build on a copy and leave the
// operands alone.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// High byte first, as P1 P2 carry it: 0x1121 becomes 11 21.
Bytes Id(uint16_t fid) {
    return {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
}

// CLA INS P1 P2 + Lc + data.
Bytes Cmd(const std::string& head, const Bytes& data) {
    Bytes c = Hex(head);
    // Lc is a single byte, so data may hold at most 255 bytes. The longest signature check here
    // sends 64 + 32 + 64 = 160, which is A0.
    c.push_back(static_cast<uint8_t>(data.size()));
    return c + data;
}
// Like Cmd, but with the file id in the place of P1 P2. Several commands take 0000 there to mean
// working memory or a key sent in the command itself.
Bytes CmdId(const std::string& cla_ins, uint16_t fid, const Bytes& data) {
    Bytes c = Hex(cla_ins) + Id(fid);
    c.push_back(static_cast<uint8_t>(data.size()));
    return c + data;
}
// The key takes RSA numbers with the least significant byte first and the OpenSSL helper with the
// most significant first, so blocks are turned round on the way in and out.
Bytes Reverse(Bytes v) {
    std::reverse(v.begin(), v.end());
    return v;
}

// The contents are zeros of the full size, since the size of data is the size of the file. A key
// file in this state counts as not yet written, and the tests expect its use to be refused.
Ef File(uint16_t fid, uint8_t type, uint8_t read, uint8_t write, size_t size) {
    Ef ef;
    ef.fid = fid;
    ef.type = type;
    ef.read_access = read;
    ef.write_access = write;
    ef.data.assign(size, 0);
    return ef;
}

// Accepts whatever the card saves and keeps just the count, which is how EXPECT_REFUSED notices a
// save that should not have happened.
class CountingSink : public StateSink {
  public:
    bool Save(const std::vector<uint8_t>&) override {
        ++saves;
        return true;
    }
    int saves = 0;
};

// One key with an application holding the key files the library creates.
class Key {
  public:
    // Selecting the application makes the file ids in later commands refer to its files.
    explicit Key(CardFaults faults = {}) : card_(MakeStore(), Table(), std::move(faults), &sink_) {
        card_.SelectDf(kApp);
    }

    Response Run(const Bytes& command) { return card_.Execute(command); }
    uint16_t Sw(const Bytes& command) { return Run(command).sw; }
    // For steps that must succeed. The check is not fatal, so after a failure the test goes on
    // with whatever data came back.
    Bytes Ok(const Bytes& command) {
        Response r = Run(command);
        EXPECT_EQ(r.sw, sw::kOk) << std::hex << r.sw;
        return r.data;
    }
    // Goes straight to the card, because the table below registers the cryptographic commands and
    // no PIN command.
    void LogIn() { card_.Login(login::kUser); }
    void LogOut() { card_.Logout(); }
    // The persistent contents alone; session keys, the chaining value and staged numbers are not
    // part of the Store and do not show up here.
    Bytes Image() const { return card_.store().Serialize(); }
    // Reads the card's memory past the access checks. The file must exist in the selected
    // application, since the result of FindEf is dereferenced as it is.
    const Bytes& FileData(uint16_t fid) { return card_.CurrentDf().FindEf(fid)->data; }
    int saves() const { return sink_.saves; }

  private:
    // Built at the first use and then shared by the Key objects, so the table outlives them and
    // the commands are registered once.
    static const CommandTable& Table() {
        static const CommandTable table = [] {
            CommandTable t;
            RegisterCryptoCommands(t);
            return t;
        }();
        return table;
    }
    static Store MakeStore() {
        Store s;
        Df app;
        app.fid = kApp;
        app.name = {'A', 'P', 'P'};
        // Sizes follow the contents: an SM2 pair is 64 bytes of public and 32 of private key, an
        // RSA private file holds five parts of half the modulus length (5 * 64 = 320, 5 * 128 =
        // 640), and a public file the modulus. Access byte 0F lets the tests write before login,
        // 1F does not.
        app.efs = {File(kPairFile, eftype::kEccKeyPair, 0x0F, 0x0F, 96),
                   File(kPairFile2, eftype::kEccKeyPair, 0x0F, 0x0F, 96),
                   File(kPriv1024, eftype::kRsaPrivate, 0x2F, 0x0F, 320),
                   File(kPub1024, eftype::kRsaPublic, 0x0F, 0x0F, 128),
                   File(kPriv2048, eftype::kRsaPrivate, 0x2F, 0x0F, 640),
                   File(kPub2048, eftype::kRsaPublic, 0x0F, 0x0F, 256),
                   File(kDataFile, eftype::kData, 0x0F, 0x0F, 96),
                   File(kPairUser, eftype::kEccKeyPair, 0x1F, 0x1F, 96),
                   File(kPubUser, eftype::kRsaPublic, 0x1F, 0x1F, 128)};
        s.apps.push_back(std::move(app));
        return s;
    }

    // Declared ahead of card_, which receives its address: it is constructed first and destroyed
    // last.
    CountingSink sink_;
    Card card_;
};

// A refused command leaves the store as it was and saves nothing.
#define EXPECT_REFUSED(key, command, status)                \
    do {                                                    \
        Bytes before_ = (key).Image();                      \
        int saves_ = (key).saves();                         \
        EXPECT_EQ((key).Sw(command), (status)) << std::hex; \
        EXPECT_EQ((key).Image(), before_);                  \
        EXPECT_EQ((key).saves(), saves_);                   \
    } while (0)

// ---------------------------------------------------------------- key loading and block ciphers

struct CipherCase {
    const char* name;
    // p1 selects the cipher when its key is loaded with 80 3F; ins is the command that then
    // encrypts or decrypts with that key.
    uint8_t p1, ins;
    size_t key_len;
    const char* openssl;  // what runs for it, by OpenSSL's name
};
// The last column is what the results are compared with: under the names sm1 and ssf33 the key
// computes AES-128 and Camellia-128.
const CipherCase kCiphers[] = {
    {"sm1", 0x01, 0x32, 16, "AES-128-ECB"},
    {"ssf33", 0x02, 0x33, 16, "CAMELLIA-128-ECB"},
    {"sm4", 0x03, 0x34, 16, "SM4-ECB"},
    {"3des", 0x04, 0x35, 24, "DES-EDE3-ECB"},
};

// P1 names the cipher, 01 to 04, or 10 for the CBC chaining value.
Bytes LoadKey(uint8_t p1, const Bytes& key) {
    Bytes c = {0x80, 0x3F, p1, 0x00, 0x10};  // 3DES too: Lc 10, then 24 bytes
    return c + key;
}
// P1 is 00 for ECB encryption, 01 for ECB decryption, 02 for CBC encryption and 03 for CBC
// decryption. The length takes two bytes here, high byte first, so 1792 bytes go out as 07 00.
Bytes Cipher(uint8_t ins, uint8_t p1, const Bytes& data) {
    Bytes c = {
        0x80, ins, p1, 0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    return c + data;
}

TEST(CryptoCommands, EcbOfEachCipherMatchesOpenSsl) {
    Key key;
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.name);
        // 1792 bytes, or 112 blocks of 16, is the longest input used; one block more, 1808, is
        // refused in the test of refusals below.
        Bytes k = Random(c.key_len), data = Random(1792);
        // The same Key serves the whole loop, so from the second round on this also shows that
        // loading one cipher's key does not enable another.
        EXPECT_EQ(key.Sw(Cipher(c.ins, 0x00, data)), sw::kConditions);  // nothing loaded yet
        key.Ok(LoadKey(c.p1, k));
        Bytes enc = key.Ok(Cipher(c.ins, 0x00, data));
        EXPECT_EQ(enc, cryptotest::OpenSslEcb(c.openssl, k, data, true));
        EXPECT_EQ(key.Ok(Cipher(c.ins, 0x01, enc)), data);
    }
    // A second opinion on 3DES from another helper, with a fresh key that replaces the one loaded
    // in the loop.
    Bytes k3 = Random(24), block = Random(32);
    key.Ok(LoadKey(0x04, k3));
    EXPECT_EQ(key.Ok(Cipher(0x35, 0x00, block)), cryptotest::LegacyDes3Ecb(k3, block, true));
}

TEST(CryptoCommands, CbcChainRunsAcrossCommands) {
    for (const CipherCase& c : kCiphers) {
        // 3DES has no CBC here; the test of refusals expects P1 02 to be turned down for it.
        if (c.ins == 0x35) continue;
        SCOPED_TRACE(c.name);
        Key key;
        Bytes k = Random(16), iv = Random(16), data = Random(96);
        key.Ok(LoadKey(c.p1, k));
        key.Ok(LoadKey(0x10, iv));
        Bytes whole = key.Ok(Cipher(c.ins, 0x02, data));
        // SM4 alone has an outside CBC reference here. The other ciphers are checked for
        // consistency: split against whole, and decryption against encryption.
        if (c.ins == 0x34) {
            EXPECT_EQ(whole, cryptotest::OpenSslSm4Cbc(k, iv, data));
        }
        // The previous command moved the chaining value to its last ciphertext block, so the start
        // value is loaded again before the same data is repeated in pieces of 32 and 64 bytes.
        key.Ok(LoadKey(0x10, iv));
        Bytes first = key.Ok(Cipher(c.ins, 0x02, Bytes(data.begin(), data.begin() + 32)));
        Bytes second = key.Ok(Cipher(c.ins, 0x02, Bytes(data.begin() + 32, data.end())));
        EXPECT_EQ(first + second, whole);

        key.Ok(LoadKey(0x10, iv));
        // Decryption is split at 48 and 48, unlike the encryption, so the chain must also carry
        // over where the encrypted data was not divided.
        Bytes p1 = key.Ok(Cipher(c.ins, 0x03, Bytes(whole.begin(), whole.begin() + 48)));
        Bytes p2 = key.Ok(Cipher(c.ins, 0x03, Bytes(whole.begin() + 48, whole.end())));
        EXPECT_EQ(p1 + p2, data);
        // ECB does not touch the chain: the next CBC block continues from the last ciphertext.
        Bytes more = Random(16);
        // An ECB command placed between two CBC commands; if it moved the chain, the next result
        // would differ from the expected block.
        key.Ok(Cipher(c.ins, 0x00, more));
        Bytes next = key.Ok(Cipher(c.ins, 0x03, more));
        Bytes expect(16);
        Bytes raw = key.Ok(Cipher(c.ins, 0x01, more));
        // CBC decryption is the raw block decryption XORed with the previous ciphertext block.
        // That is bytes 80 to 95 of whole, the last of its six blocks.
        for (int i = 0; i < 16; ++i) expect[i] = raw[i] ^ whole[80 + i];
        EXPECT_EQ(next, expect);
    }
}

TEST(CryptoCommands, KeyLoadingAndCipherRefusals) {
    CardFaults faults;
    // The faults name ciphers as the key knows them; the two that are not listed must still load,
    // as checked below.
    faults.refuse_key_load = {"sm4", "3des"};
    faults.refuse_iv = true;
    Key key(faults);
    EXPECT_EQ(key.Sw(LoadKey(0x03, Random(16))), sw::kConditions);
    EXPECT_EQ(key.Sw(LoadKey(0x04, Random(24))), sw::kConditions);
    EXPECT_EQ(key.Sw(LoadKey(0x10, Random(16))), sw::kConditions);
    EXPECT_EQ(key.Sw(Cipher(0x34, 0x00, Random(16))), sw::kConditions);  // the refused key is not there
    EXPECT_EQ(key.Sw(LoadKey(0x01, Random(16))), sw::kOk);
    EXPECT_EQ(key.Sw(LoadKey(0x02, Random(16))), sw::kOk);

    // Cipher 32 has its key by now, so its length errors cannot come from a missing key. Cipher 35
    // has none, and P1 02 still answers kP1P2, so the parameters are checked before the key. The
    // lengths cover a partial block (17), too much (1808), nothing at all, and less than announced
    // (16 for 32).
    const struct {
        Bytes command;
        uint16_t sw;
    } cases[] = {
        {Cmd("80 3F 05 00", Random(16)), sw::kP1P2},          {Cmd("80 3F 01 01", Random(16)), sw::kP1P2},
        {Cmd("80 3F 01 00", Random(15)), sw::kLength},        {Cmd("80 3F 01 00", Random(24)), sw::kLength},
        {Cipher(0x32, 0x04, Random(16)), sw::kP1P2},          {Cipher(0x35, 0x02, Random(16)), sw::kP1P2},
        {Hex("80 32 00 01 00 10") + Random(16), sw::kP1P2},   {Cipher(0x32, 0x00, Random(17)), sw::kLength},
        {Cipher(0x32, 0x00, Random(1808)), sw::kLength},      {Cipher(0x32, 0x00, {}), sw::kLength},
        {Hex("80 32 00 00 00 20") + Random(16), sw::kLength},  // shorter than announced
    };
    for (const auto& c : cases) EXPECT_REFUSED(key, c.command, c.sw);
}

// ---------------------------------------------------------------- RSA

class CryptoCommandsRsa : public ::testing::TestWithParam<int> {
  protected:
    // The members are initialised in the order of declaration, and the later ones use rsa_ and
    // big_, so the order must be kept.
    const cryptotest::RsaKey& rsa_ = cryptotest::RsaKey::Get(GetParam());
    const bool big_ = GetParam() == 2048;
    const uint16_t priv_ = big_ ? kPriv2048 : kPriv1024, pub_ = big_ ? kPub2048 : kPub1024;
    // w_ is the length of one private part: 64 bytes for 1024 bits, 128 for 2048.
    const size_t k_ = rsa_.k, w_ = rsa_.k / 2;

    // Stores the test key in the files. Access byte 0F allows this before login, which the test of
    // refusals relies on.
    void WriteKey(Key& key) {
        // A 256-byte modulus does not fit a command with a one-byte length, so it goes in two
        // halves, tag 01 for the less significant and 02 for the other. A 1024-bit modulus goes
        // whole under tag FF.
        if (big_) {
            key.Ok(CmdId("80 F2", pub_, Bytes{0x01} + Bytes(rsa_.n_le.begin(), rsa_.n_le.begin() + 128)));
            key.Ok(CmdId("80 F2", pub_, Bytes{0x02} + Bytes(rsa_.n_le.begin() + 128, rsa_.n_le.end())));
        } else {
            key.Ok(CmdId("80 F2", pub_, Bytes{0xFF} + rsa_.n_le));
        }
        const Bytes* parts[] = {&rsa_.p_le, &rsa_.q_le, &rsa_.dp_le, &rsa_.dq_le, &rsa_.qinv_le};
        for (uint8_t i = 0; i < 5; ++i) {
            // The tags run from 01 to 05 for a 1024-bit key and from 11 to 15 for a 2048-bit one,
            // in the order of parts: the last part gets 05 or 15.
            const uint8_t tag = static_cast<uint8_t>((big_ ? 0x11 : 0x01) + i);
            key.Ok(CmdId("80 F3", priv_, Bytes{tag} + *parts[i]));
        }
    }
    // The private operation as the library sends it; block in key order.
    Response Private(Key& key, uint16_t fid, const Bytes& block) {
        // A 1024-bit block travels inside the operation itself. A 2048-bit one is staged first,
        // with P1 02 for the private input and P2 as the byte offset, 00 or 80, and the operation
        // then carries just the file id.
        if (!big_) return key.Run(CmdId("80 86", fid, block));
        key.Ok(Cmd("80 F1 02 00", Bytes(block.begin(), block.begin() + 128)));
        key.Ok(Cmd("80 F1 02 80", Bytes(block.begin() + 128, block.end())));
        return Run2048(key, Hex("80 87") + Id(fid) + Hex("00"));
    }
    // Works from a modulus sent with the request, not from a file. For 1024 bits it is staged
    // under P1 FF, and file id 0000 in 80 8A makes the key use it. For 2048 bits P1 00 stages the
    // modulus and P1 01 the input, in halves.
    Response Public(Key& key, const Bytes& block) {
        if (!big_) {
            key.Ok(Cmd("80 F1 FF 00", rsa_.n_le));
            return key.Run(CmdId("80 8A", 0x0000, block));
        }
        key.Ok(Cmd("80 F1 00 00", Bytes(rsa_.n_le.begin(), rsa_.n_le.begin() + 128)));
        key.Ok(Cmd("80 F1 00 80", Bytes(rsa_.n_le.begin() + 128, rsa_.n_le.end())));
        key.Ok(Cmd("80 F1 01 00", Bytes(block.begin(), block.begin() + 128)));
        key.Ok(Cmd("80 F1 01 80", Bytes(block.begin() + 128, block.end())));
        return Run2048(key, Hex("80 8B 00 00 00"));
    }
    Response Run2048(Key& key, const Bytes& op) {
        Response r = key.Run(op);
        // A refusal goes back to the caller, so the tests can compare its status; no result exists
        // to fetch in that case.
        if (r.sw != sw::kOk) return r;
        EXPECT_TRUE(r.data.empty());
        // The operation itself answers without data. The result is fetched in two halves of 128
        // bytes (80), at offsets 00 and 80, less significant half first.
        Bytes low = key.Ok(Hex("80 F4 08 00 80")), high = key.Ok(Hex("80 F4 08 80 80"));
        return Response::Ok(low + high);
    }
    Bytes Input() {
        Bytes be = Random(k_);
        // Clearing the top bit keeps the number below a modulus of full length, whose top bit is
        // set; larger inputs are refused with kData.
        be[0] &= 0x7F;
        return be;
    }
};

TEST_P(CryptoCommandsRsa, OperationsMatchOpenSslRaw) {
    Key key;
    WriteKey(key);
    // The five parts fill the file exactly, and writing them has not changed its size.
    EXPECT_EQ(key.FileData(priv_).size(), 5 * w_);
    // Reads the modulus back the way it was written: selector 01 and 02 for the halves of a
    // 2048-bit file, 80 for the 128 bytes of a 1024-bit one.
    Bytes n = big_ ? key.Ok(Hex("80 F0") + Id(pub_) + Hex("01")) + key.Ok(Hex("80 F0") + Id(pub_) + Hex("02"))
                   : key.Ok(Hex("80 F0") + Id(pub_) + Hex("80"));
    EXPECT_EQ(n, rsa_.n_le);

    key.LogIn();
    // The second round uses a new input on the same card, so a result or staged half left over
    // from the first would show as a mismatch.
    for (int i = 0; i < 2; ++i) {
        Bytes be = Input();
        Response r = Private(key, priv_, Reverse(be));
        ASSERT_EQ(r.sw, sw::kOk) << std::hex << r.sw;
        EXPECT_EQ(Reverse(r.data), rsa_.OpenSslRaw(be, true));
        r = Public(key, Reverse(be));
        ASSERT_EQ(r.sw, sw::kOk) << std::hex << r.sw;
        EXPECT_EQ(Reverse(r.data), rsa_.OpenSslRaw(be, false));
    }
}

TEST_P(CryptoCommandsRsa, Refusals) {
    Key key;
    WriteKey(key);
    const Bytes block = Reverse(Input());
    // For 2048 bits both halves were staged without complaint before this refusal, so staging
    // needs no login but the private operation does.
    EXPECT_EQ(Private(key, priv_, block).sw, sw::kSecurity);
    key.LogIn();
    EXPECT_EQ(Private(key, pub_, block).sw, sw::kConditions);  // a public-key file
    EXPECT_EQ(Private(key, 0x2222, block).sw, sw::kNotFound);  // no such file
    // The modulus itself is the smallest number that is out of range, which makes it the boundary
    // case for both operations.
    EXPECT_EQ(Private(key, priv_, rsa_.n_le).sw, sw::kData);   // not below the modulus
    EXPECT_EQ(Public(key, rsa_.n_le).sw, sw::kData);
    EXPECT_EQ(Private(key, kPairFile, block).sw, sw::kConditions);  // an SM2 key-pair file

    // Every entry below runs for both key sizes, so tags are picked relative to the file: one of
    // the other size, and one just past the last part (06 or 16). With 10 bytes of data the answer
    // is kLength even where tag 01 does not suit the file, so the length is looked at first.
    const uint8_t small_tag = big_ ? 0x01 : 0x11;  // a tag of the other size
    const struct {
        Bytes command;
        uint16_t sw;
    } cases[] = {
        {CmdId("80 F3", priv_, Bytes{small_tag} + Bytes(w_, 1)), sw::kData},
        {CmdId("80 F3", priv_, Bytes{static_cast<uint8_t>(big_ ? 0x16 : 0x06)} + Bytes(w_, 1)), sw::kData},
        {CmdId("80 F3", priv_, Bytes{0x01} + Bytes(10, 1)), sw::kLength},
        {CmdId("80 F3", pub_, Bytes{static_cast<uint8_t>(big_ ? 0x11 : 0x01)} + Bytes(w_, 1)),
         sw::kConditions},
        {CmdId("80 F2", pub_, Bytes{0x03} + Bytes(128, 1)), sw::kData},
        {CmdId("80 F2", priv_, Bytes{0x01} + Bytes(128, 1)), sw::kConditions},
        {CmdId("80 F2", kDataFile, Bytes{0xFF} + Bytes(128, 1)), sw::kConditions},
        {CmdId("80 F2", kPub1024, Bytes{0x02} + Bytes(128, 1)),
         sw::kLength},  // a 1024-bit file has no high half
        {Hex("80 F0") + Id(pub_) + Hex("40"), sw::kLength},
        {Cmd("80 F1 03 00", Bytes(128, 1)), sw::kP1P2},
        {Cmd("80 F1 01 40", Bytes(128, 1)), sw::kP1P2},
        {Cmd("80 F1 FF 80", Bytes(128, 1)), sw::kP1P2},
        {Cmd("80 F1 01 00", Bytes(64, 1)), sw::kLength},
        {Hex("80 F4 07 00 80"), sw::kP1P2},
        {Hex("80 F4 08 40 80"), sw::kP1P2},
        {Hex("80 F4 08 00 40"), sw::kLength},
        {CmdId("80 86", kPriv1024, Bytes(100, 1)), sw::kLength},
        {Hex("80 87") + Id(kPriv2048) + Hex("01 00"), sw::kLength},
    };
    // The files already hold a real key while the refused data are mostly runs of 01, so even a
    // partial write would change the image.
    for (const auto& c : cases) EXPECT_REFUSED(key, c.command, c.sw);
}

TEST(CryptoCommands, RsaNeedsWhatWasStaged) {
    Key key;
    key.LogIn();
    EXPECT_EQ(key.Sw(Hex("80 F4 08 00 80")), sw::kConditions);  // no result yet
    EXPECT_EQ(key.Sw(CmdId("80 8A", 0x0000, Bytes(128, 1))), sw::kConditions);
    EXPECT_EQ(key.Sw(Cmd("80 F1 01 00", Bytes(128, 1))), sw::kOk);
    // The input has its low half alone and no modulus is staged; the operation needs both numbers
    // whole.
    EXPECT_EQ(key.Sw(Hex("80 8B 00 00 00")), sw::kConditions);  // half an input, no modulus
    EXPECT_EQ(key.Sw(Hex("80 87") + Id(kPriv2048) + Hex("00")), sw::kConditions);
    // The input has the right length and the user is logged in, so what is left to refuse is the
    // file, still full of zeros.
    EXPECT_EQ(key.Sw(CmdId("80 86", kPriv1024, Bytes(128, 1))), sw::kConditions);  // empty components
}

// The parameter is the modulus length in bits; the fixture derives files, tags and sizes from it.
INSTANTIATE_TEST_SUITE_P(KeySizes, CryptoCommandsRsa, ::testing::Values(1024, 2048));

// ---------------------------------------------------------------- SM2

Bytes Digest() {
    // The signature commands take a finished 32-byte digest, so random bytes serve and no message
    // has to be hashed.
    return Random(32);
}

TEST(CryptoCommands, Sm2SignaturesCrossCheckWithOpenSsl) {
    Key key;
    cryptotest::Sm2Key k = cryptotest::Sm2Key::Generate();
    // The public key comes first, then the private key: 64 + 32 = 96 bytes, the size of the file.
    // Reading with 88 DA gives back just the first 64.
    key.Ok(CmdId("88 DB", kPairFile, k.pub + k.d));
    EXPECT_EQ(key.Ok(Hex("88 DA") + Id(kPairFile) + Hex("40")), k.pub);
    key.LogIn();
    Bytes e = Digest();
    // SM2 signatures contain a random number, so two of them over one digest differ. They are
    // therefore checked by verification and not compared with each other.
    Bytes sig = key.Ok(CmdId("88 C3", kPairFile, e));
    EXPECT_TRUE(k.OpenSslVerifiesDigest(e, sig));
    // With file id 0000 the private key travels in front of the digest and no key file is
    // involved.
    Bytes sig2 = key.Ok(Cmd("88 C3 00 00", k.d + e));
    EXPECT_TRUE(k.OpenSslVerifiesDigest(e, sig2));

    // The other direction: OpenSSL signs and the key verifies, which rules out an error that the
    // key would make alike in signing and verifying.
    Bytes theirs = k.OpenSslSignDigest(e);
    EXPECT_EQ(key.Sw(Cmd("88 C4 00 00", k.pub + e + theirs)), sw::kOk);
    Bytes other = e;
    other[31] ^= 1;
    EXPECT_EQ(key.Sw(Cmd("88 C4 00 00", k.pub + other + theirs)), sw::kData);
    Bytes off_curve = k.pub;
    // Changing a byte of X while Y stays moves the point off the curve; the key answers with the
    // same status as for a wrong signature.
    off_curve[5] ^= 1;
    EXPECT_EQ(key.Sw(Cmd("88 C4 00 00", off_curve + e + theirs)), sw::kData);
}

TEST(CryptoCommands, Sm2EncryptionCrossChecksWithOpenSsl) {
    Key key;
    cryptotest::Sm2Key k = cryptotest::Sm2Key::Generate();
    key.Ok(CmdId("88 DB", kPairFile2, k.pub + k.d));
    key.LogIn();
    // One byte, a middle length, and 32 bytes, a full output block of SM3, from which SM2 derives
    // its key stream.
    for (size_t len : {1u, 16u, 32u}) {
        Bytes msg = Random(len);
        Bytes ct = key.Ok(Cmd("88 C6 00 00", k.pub + msg));
        // The ciphertext is the 64-byte point, then the encrypted message, as long as the message
        // itself, then the 32-byte digest: 97, 112 and 128 bytes here.
        ASSERT_EQ(ct.size(), 96 + len);
        // OpenSSL reads and writes SM2 ciphertext as DER, so the test converts in both directions.
        EXPECT_EQ(k.OpenSslDecrypt(cryptotest::C1C2C3ToDer(ct)), msg);

        Bytes theirs = cryptotest::DerToC1C2C3(k.OpenSslEncrypt(msg));
        // The same ciphertext is decrypted with the key in the file and with the private key sent
        // along, the two forms of 88 C5.
        EXPECT_EQ(key.Ok(CmdId("88 C5", kPairFile2, theirs)), msg);
        EXPECT_EQ(key.Ok(Cmd("88 C5 00 00", k.d + theirs)), msg);
    }
}

TEST(CryptoCommands, Sm2GenerationKeepsFilePrivateKeysInside) {
    Key key;
    // Into a file: X || Y, then zeros where the private key would be.
    Bytes r = key.Ok(Hex("88 CE 01 00 02") + Id(kPairFile));
    ASSERT_EQ(r.size(), 96u);
    Bytes pub(r.begin(), r.begin() + 64);
    // The reply keeps its 96 bytes but hides the private key. The check of the file below shows
    // that a real one was stored, so the zeros are masking and not a missing key.
    EXPECT_EQ(Bytes(r.begin() + 64, r.end()), Bytes(32, 0));
    EXPECT_EQ(key.Ok(Hex("88 DA") + Id(kPairFile) + Hex("40")), pub);
    const Bytes& file = key.FileData(kPairFile);
    EXPECT_TRUE(crypto::Sm2KeyPairMatches(std::span<const uint8_t, 64>(file.data(), 64),
                                          std::span<const uint8_t, 32>(file.data() + 64, 32)));
    // Generating into the file worked without login; signing with it does not.
    key.LogIn();
    Bytes e = Digest();
    Bytes sig = key.Ok(CmdId("88 C3", kPairFile, e));
    EXPECT_EQ(key.Sw(Cmd("88 C4 00 00", pub + e + sig)), sw::kOk);

    // Into working memory: X || Y || d, as the agreement needs it back.
    Bytes ram = key.Ok(Hex("88 CE 01 00 02 00 00"));
    ASSERT_EQ(ram.size(), 96u);
    EXPECT_TRUE(crypto::Sm2KeyPairMatches(std::span<const uint8_t, 64>(ram.data(), 64),
                                          std::span<const uint8_t, 32>(ram.data() + 64, 32)));
    // File id 0000 addresses the pair in working memory, and again just the public part comes
    // back.
    EXPECT_EQ(key.Ok(Hex("88 DA 00 00 40")), Bytes(ram.begin(), ram.begin() + 64));
    // Generating into the same file again must replace the pair, so the new public key has to
    // differ.
    Bytes again = key.Ok(Hex("88 CE 01 00 02") + Id(kPairFile));
    EXPECT_NE(Bytes(again.begin(), again.begin() + 64), pub);
}

TEST(CryptoCommands, Sm2Refusals) {
    Key key;
    cryptotest::Sm2Key k = cryptotest::Sm2Key::Generate(), other = cryptotest::Sm2Key::Generate();
    key.Ok(CmdId("88 DB", kPairFile, k.pub + k.d));
    Bytes e = Digest();
    Bytes ct = cryptotest::DerToC1C2C3(k.OpenSslEncrypt(Random(16)));
    // Nobody is logged in yet. The file's access bytes are 0F, so these refusals come from the
    // commands that use a private key and not from the file.
    EXPECT_REFUSED(key, CmdId("88 C3", kPairFile, e), sw::kSecurity);
    EXPECT_REFUSED(key, CmdId("88 C5", kPairFile, ct), sw::kSecurity);
    // The agreement: the temporary pair and the shared point need the user too.
    EXPECT_REFUSED(key, Cmd("88 DB 00 00", other.pub + other.d), sw::kSecurity);
    // A second card that already has a temporary pair, so the missing login is the one thing left
    // for 88 CF to refuse. Generating that pair works before login, while loading one with 88 DB
    // does not.
    Key with_pair;
    with_pair.Ok(CmdId("88 DB", kPairFile, k.pub + k.d));
    with_pair.Ok(Hex("88 CE 01 00 02 00 00"));
    EXPECT_REFUSED(with_pair, CmdId("88 CF", kPairFile, other.pub + other.pub), sw::kSecurity);
    key.LogIn();
    // Three kinds of damage: the last byte of the digest, byte 40, which lies in the Y half (32 to
    // 63) of the ciphertext's point, and the last byte of Y in a public key.
    Bytes wrong_c3 = ct;
    wrong_c3.back() ^= 1;
    Bytes c1_off = ct;
    c1_off[40] ^= 1;
    Bytes pub_off = k.pub;
    pub_off[63] ^= 1;
    // The 16-byte message gives 112 bytes of ciphertext; cut to 96 it has room for the point and
    // the digest but no message, hence kLength. Two entries rely on working memory holding no
    // pair: reading file 0000 and the agreement without a temporary pair.
    const struct {
        Bytes command;
        uint16_t sw;
    } cases[] = {
        {CmdId("88 C5", kPairFile, wrong_c3), sw::kData},
        {CmdId("88 C5", kPairFile, c1_off), sw::kData},
        {Cmd("88 C5 00 00", k.d + wrong_c3), sw::kData},
        {CmdId("88 C5", kPairFile, Bytes(ct.begin(), ct.begin() + 96)), sw::kLength},
        {CmdId("88 C3", kPriv1024, e), sw::kConditions},   // an RSA file
        {CmdId("88 C3", kDataFile, e), sw::kConditions},   // a data file
        {CmdId("88 C3", kPairFile2, e), sw::kConditions},  // a key-pair file never written
        {CmdId("88 C3", 0x2222, e), sw::kNotFound},
        {CmdId("88 C3", kPairFile, Bytes(31, 1)), sw::kLength},
        {Cmd("88 C3 00 00", Bytes(32, 0) + e), sw::kData},        // d = 0
        {CmdId("88 DB", kPairFile, other.pub + k.d), sw::kData},  // public key is not d·G
        {CmdId("88 DB", kPairFile, pub_off + k.d), sw::kData},
        {CmdId("88 DB", kPairFile, k.pub + k.d + Bytes{0}), sw::kLength},
        {CmdId("88 DB", kPriv1024, k.pub + k.d), sw::kConditions},
        {Hex("88 CE 01 00 02") + Id(kPub1024), sw::kConditions},
        {Hex("88 CE 02 00 02") + Id(kPairFile), sw::kP1P2},
        {Hex("88 CE 01 00 03") + Id(kPairFile) + Bytes{0}, sw::kLength},
        {Cmd("88 C6 00 00", pub_off + Random(16)), sw::kData},
        {Cmd("88 C6 00 00", k.pub), sw::kLength},
        {Cmd("88 C6 00 01", k.pub + Random(16)), sw::kP1P2},
        {Cmd("88 C4 00 00", k.pub + e + Bytes(63, 1)), sw::kLength},
        {Cmd("88 C4 01 00", k.pub + e + Bytes(64, 1)), sw::kP1P2},
        {Hex("88 DA") + Id(kPairFile) + Hex("20"), sw::kLength},
        {Hex("88 DA") + Id(kPairFile2) + Hex("40"), sw::kConditions},
        {Hex("88 DA 00 00 40"), sw::kConditions},  // nothing in working memory
        {Cmd("88 C1 00 00", pub_off + Bytes{'A'}), sw::kData},
        {Cmd("88 C1 00 00", k.pub), sw::kLength},
        {CmdId("88 C9", kPairFile, {}), sw::kLength},
        {CmdId("88 C9", kPairFile2, Bytes{'A'}), sw::kConditions},
        {CmdId("88 CF", kPairFile, k.pub + other.pub), sw::kConditions},  // no temporary pair
        {CmdId("88 CF", 0x0000, k.pub + other.pub), sw::kP1P2},
        {Cmd("88 CB 00 00", Bytes(127, 1)), sw::kLength},
        {Cmd("88 CB 00 01", Bytes(128, 1)), sw::kP1P2},
    };
    for (const auto& c : cases) EXPECT_REFUSED(key, c.command, c.sw);
    // Has to come after the table, whose entries for a missing temporary pair would otherwise stop
    // being refused for that reason.
    key.Ok(Hex("88 CE 01 00 02 00 00"));
    // 88 CF takes the other side's long-term public key first and its temporary one second. The
    // damaged point is placed in each position in turn, so both must be checked.
    EXPECT_REFUSED(key, CmdId("88 CF", kPairFile, k.pub + pub_off), sw::kData);
    EXPECT_REFUSED(key, CmdId("88 CF", kPairFile, pub_off + other.pub), sw::kData);
}

TEST(CryptoCommands, AccessBytesOfKeyFilesApply) {
    Key key;
    cryptotest::Sm2Key k = cryptotest::Sm2Key::Generate();
    const Bytes modulus = Random(128);
    const struct {
        Bytes command;
        uint16_t sw;
    } writes[] = {
        {CmdId("88 DB", kPairUser, k.pub + k.d), sw::kOk},
        {Hex("88 CE 01 00 02") + Id(kPairUser), sw::kOk},
        {CmdId("80 F2", kPubUser, Bytes{0xFF} + modulus), sw::kOk},
    };
    // The same commands run twice, before and after login, so the login is the one thing that
    // changes between refusal and success.
    for (const auto& w : writes) EXPECT_REFUSED(key, w.command, sw::kSecurity);
    key.LogIn();
    // The entries run in order, so the generated pair replaces the loaded one and the public key
    // read next is not k.pub.
    for (const auto& w : writes) EXPECT_EQ(key.Sw(w.command), w.sw);
    Bytes pub = key.Ok(Hex("88 DA") + Id(kPairUser) + Hex("40"));
    Bytes z = key.Ok(CmdId("88 C9", kPairUser, Bytes{'A'}));
    EXPECT_EQ(key.Ok(Hex("80 F0") + Id(kPubUser) + Hex("80")), modulus);
    // After logout the reads are refused as well, and so is using the file's modulus for a public
    // operation with 80 8A.
    key.LogOut();
    EXPECT_EQ(key.Sw(Hex("88 DA") + Id(kPairUser) + Hex("40")), sw::kSecurity);
    EXPECT_EQ(key.Sw(CmdId("88 C9", kPairUser, Bytes{'A'})), sw::kSecurity);
    EXPECT_EQ(key.Sw(Hex("80 F0") + Id(kPubUser) + Hex("80")), sw::kSecurity);
    EXPECT_EQ(key.Sw(CmdId("80 8A", kPubUser, Bytes(128, 1))), sw::kSecurity);
    EXPECT_EQ(pub.size(), 64u);
    EXPECT_EQ(z.size(), 32u);
}

// ---------------------------------------------------------------- key agreement

cryptotest::Sm2Key KeyFrom(const Bytes& pair96) {
    // Splits a 96-byte pair as the key returns it: 64 bytes of public key, then 32 of private key.
    cryptotest::Sm2Key k;
    k.pub.assign(pair96.begin(), pair96.begin() + 64);
    k.d.assign(pair96.begin() + 64, pair96.end());
    return k;
}

// Two cards play the two sides. Each takes the other's public keys from the test, and the outcome
// is compared with a separate computation that knows both private keys.
TEST(CryptoCommands, AgreementOfSponsorAndResponderMatchesIndependentComputation) {
    Key sponsor, responder;
    sponsor.LogIn();
    responder.LogIn();
    cryptotest::Sm2Key a = cryptotest::Sm2Key::Generate(), b = cryptotest::Sm2Key::Generate();
    sponsor.Ok(CmdId("88 DB", kPairFile, a.pub + a.d));
    responder.Ok(CmdId("88 DB", kPairFile, b.pub + b.d));
    const Bytes ida = {'s', 'p', 'o', 'n', 's', 'o', 'r'}, idb = Hex("31323334353637383132333435363738");

    // The sponsor's temporary pair, kept by the library.
    Bytes temp_a = sponsor.Ok(Hex("88 CE 01 00 02 00 00"));
    Bytes ra_pub(temp_a.begin(), temp_a.begin() + 64);

    // The responder, in one call of the library.
    Bytes temp_b = responder.Ok(Hex("88 CE 01 00 02 00 00"));
    Bytes rb_pub(temp_b.begin(), temp_b.begin() + 64);
    // 88 C9 derives the identity hash from an id and the public key in a file, 88 C1 from an id
    // and a public key sent along. Each side uses the first for itself and the second for the
    // other.
    Bytes zb = responder.Ok(CmdId("88 C9", kPairFile, idb));
    Bytes za_at_b = responder.Ok(Cmd("88 C1 00 00", a.pub + ida));
    responder.Ok(Cmd("88 DB 00 00", temp_b));
    Bytes v = responder.Ok(CmdId("88 CF", kPairFile, a.pub + ra_pub));
    // The derivation takes the 64-byte point and two hashes of 32 bytes, 128 in all. The sponsor's
    // hash goes before the responder's on both sides; in another order the two keys would not
    // match.
    Bytes key_b = responder.Ok(Cmd("88 CB 00 00", v + za_at_b + zb));

    // The sponsor's second step.
    Bytes za = sponsor.Ok(CmdId("88 C9", kPairFile, ida));
    Bytes zb_at_a = sponsor.Ok(Cmd("88 C1 00 00", b.pub + idb));
    // Puts back the pair returned at the start, so the step works whatever has happened to working
    // memory since.
    sponsor.Ok(Cmd("88 DB 00 00", temp_a));
    Bytes u = sponsor.Ok(CmdId("88 CF", kPairFile, b.pub + rb_pub));
    Bytes key_a = sponsor.Ok(Cmd("88 CB 00 00", u + za + zb_at_a));

    ASSERT_EQ(key_a.size(), 16u);
    EXPECT_EQ(key_a, key_b);
    EXPECT_EQ(za, za_at_b);
    EXPECT_EQ(zb, zb_at_a);
    // The last argument is the key length, 16 bytes. Comparing the point and the hashes as well
    // shows which step went wrong when the keys differ.
    cryptotest::Exchange ref =
        cryptotest::ReferenceExchange(a, KeyFrom(temp_a), ida, b, KeyFrom(temp_b), idb, 16);
    EXPECT_EQ(u, ref.point);
    EXPECT_EQ(za, ref.za);
    EXPECT_EQ(zb, ref.zb);
    EXPECT_EQ(key_a, ref.key);

    // Another temporary pair in the sponsor's working memory gives another key.
    sponsor.Ok(Hex("88 CE 01 00 02 00 00"));
    // Everything else is unchanged, so a new key proves that the agreement uses the temporary pair
    // now in working memory.
    Bytes u2 = sponsor.Ok(CmdId("88 CF", kPairFile, b.pub + rb_pub));
    EXPECT_NE(sponsor.Ok(Cmd("88 CB 00 00", u2 + za + zb_at_a)), key_a);
}

// --kdf-length: the derivation answers that many bytes of the same KDF.
TEST(CryptoCommands, KdfLengthFault) {
    // 256 hex digits make 128 bytes, the input length that 88 CB insists on; the value itself does
    // not matter.
    const Bytes input = Hex(std::string(128 * 2, 'a'));
    Key normal;
    const Bytes key16 = normal.Ok(Cmd("88 CB 00 00", input));
    ASSERT_EQ(key16.size(), 16u);
    // SM3 yields 32 bytes at a time, so the lengths cover part of a block, exactly one, one byte
    // into the second, and seven (200 is more than 6 * 32 = 192).
    for (size_t n : {size_t{1}, size_t{32}, size_t{33}, size_t{200}}) {
        CardFaults faults;
        faults.kdf_length = n;
        Key key(faults);
        const Bytes out = key.Ok(Cmd("88 CB 00 00", input));
        ASSERT_EQ(out.size(), n);
        // A shorter output of the same derivation is the start of a longer one, so the common part
        // must agree: 1 byte for n = 1, 16 for the others.
        const size_t common = std::min<size_t>(n, 16);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(common)),
                  Bytes(key16.begin(), key16.begin() + static_cast<long>(common)));
    }
}

}  // namespace
}  // namespace vkey
