// The cryptographic commands through a running vkey: the fault options, a
// whole 1792-byte chunk through the feature reports, what never leaves the
// key, and what survives a restart.
#include <gtest/gtest.h>

#include "crypto_openssl.h"
#include "fixture.h"

namespace vkey::test {
namespace {

// Puts a two-byte big-endian length between the command head and the data: 1792 bytes give 07 00.
// The size is cut to 16 bits, so the data must stay below 65536 bytes.
std::vector<uint8_t> Chunk(const std::string& head, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> c = Hex(head);
    c.push_back(static_cast<uint8_t>(data.size() >> 8));
    c.push_back(static_cast<uint8_t>(data.size()));
    return Cat(c, data);
}

class CryptoWireTest : public KeyTest {};

class CryptoFaultTest : public KeyTest {
  protected:
    // The load option is given once for each cipher to refuse. The initial vector has an option of
    // its own.
    std::vector<std::string> ExtraArgs() override {
        return {"--refuse-key-load", "sm1", "--refuse-key-load", "3des", "--refuse-iv"};
    }
};

TEST_F(CryptoFaultTest, RefusedCiphersAndInitialVector) {
    const std::vector<uint8_t> k16(16, 0x11), k24(24, 0x22);
    EXPECT_EQ(Sw(Cmd("80 3F 01 00", k16)), 0x6985);
    EXPECT_EQ(Sw(Cat(Hex("80 3F 04 00 10"), k24)), 0x6985);
    EXPECT_EQ(Sw(Cmd("80 3F 02 00", k16)), 0x9000);
    EXPECT_EQ(Sw(Cmd("80 3F 03 00", k16)), 0x9000);
    EXPECT_EQ(Sw(Cmd("80 3F 10 00", k16)), 0x6985);
    // The refused load left no SM1 key behind, so using the cipher fails. The next line succeeds
    // because its key was accepted above.
    EXPECT_EQ(Sw(Chunk("80 32 00 00", std::vector<uint8_t>(16))), 0x6985);
    EXPECT_EQ(Sw(Chunk("80 33 00 00", std::vector<uint8_t>(16))), 0x9000);
}

TEST_F(CryptoWireTest, WholeChunksThroughTheReports) {
    const std::vector<uint8_t> key = cryptotest::Random(16), iv = cryptotest::Random(16);
    const std::vector<uint8_t> data = cryptotest::Random(2 * 1792);
    ASSERT_EQ(Sw(Cmd("80 3F 03 00", key)), 0x9000);
    Answer ecb = c_.Transmit(Chunk("80 34 00 00", std::vector<uint8_t>(data.begin(), data.begin() + 1792)));
    ASSERT_EQ(ecb.sw, 0x9000);
    EXPECT_EQ(ecb.data, cryptotest::OpenSslEcb(
                            "SM4-ECB", key, std::vector<uint8_t>(data.begin(), data.begin() + 1792), true));

    // The library's CBC routine: the initial vector once, then the chunks.
    ASSERT_EQ(Sw(Cmd("80 3F 10 00", iv)), 0x9000);
    // The two chunks are separate commands, so the key has to carry the chain value from one to
    // the next. The joined answers are compared with a single OpenSSL run over all 3584 bytes.
    Answer a = c_.Transmit(Chunk("80 34 02 00", std::vector<uint8_t>(data.begin(), data.begin() + 1792)));
    Answer b = c_.Transmit(Chunk("80 34 02 00", std::vector<uint8_t>(data.begin() + 1792, data.end())));
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_EQ(b.sw, 0x9000);
    EXPECT_EQ(Cat(a.data, b.data), cryptotest::OpenSslSm4Cbc(key, iv, data));
    // 1808 is 1792 + 16, still whole blocks, so it is refused for being over the chunk limit and
    // not for a ragged length.
    EXPECT_EQ(Sw(Chunk("80 34 00 00", std::vector<uint8_t>(1808))), 0x6700);
}

TEST_F(CryptoWireTest, KeyFilesStayInsideAndSurviveARestart) {
    CreateApp();
    ASSERT_EQ(Sw(Hex("00 A4 00 00 02 00 FF")), 0x9000);
    ASSERT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x9000);
    ASSERT_EQ(Sw("80 E0 02 00 07 11 11 0D 0F 0F 00 60"), 0x9000);
    ASSERT_EQ(Sw("80 E0 02 00 07 11 21 0B 2F 0F 01 40"), 0x9000);

    Answer gen = c_.Transmit("88 CE 01 00 02 11 11");
    ASSERT_EQ(gen.sw, 0x9000);
    ASSERT_EQ(gen.data.size(), 96u);
    // The answer has room for a private key after the 64 public bytes, but those 32 bytes must be
    // zero: the private half is not handed out.
    EXPECT_EQ(std::vector<uint8_t>(gen.data.begin() + 64, gen.data.end()), std::vector<uint8_t>(32, 0));
    const std::vector<uint8_t> pub(gen.data.begin(), gen.data.begin() + 64);
    ASSERT_EQ(Sw(Cmd("80 F3 11 21", Cat({0x01}, std::vector<uint8_t>(64, 0x33)))), 0x9000);
    // This pair and the cipher key loaded next live in working memory only. They are set up so
    // that the checks after the restart can show them gone.
    ASSERT_EQ(Sw("88 CE 01 00 02 00 00"), 0x9000);
    ASSERT_EQ(Sw(Cmd("80 3F 03 00", std::vector<uint8_t>(16, 1))), 0x9000);

    // Both key files can be selected but not read. The check accepts any error status, but insists
    // that no data comes with it.
    for (const char* fid : {"11 11", "11 21"}) {
        ASSERT_EQ(Sw(std::string("00 A4 02 00 02 ") + fid), 0x9000);
        Answer read = c_.Transmit("00 B0 00 00 40");
        EXPECT_NE(read.sw, 0x9000) << fid;
        EXPECT_TRUE(read.data.empty()) << fid;
    }

    Restart();
    ASSERT_EQ(Sw(Hex("00 A4 00 00 02 00 FF")), 0x9000);
    // The public key must equal the one from before the restart, so the pair was stored and not
    // made anew.
    Answer again = c_.Transmit("88 DA 11 11 40");
    ASSERT_EQ(again.sw, 0x9000);
    EXPECT_EQ(again.data, pub);
    // Working memory starts empty: no pair, no loaded key.
    EXPECT_EQ(Sw("88 DA 00 00 40"), 0x6985);
    EXPECT_EQ(Sw(Chunk("80 34 00 00", std::vector<uint8_t>(16))), 0x6985);
    // Signing with the file's key needs the user again.
    const std::vector<uint8_t> e = cryptotest::Random(32);
    // The PIN given before the restart no longer counts. The same command works once the PIN has
    // been verified again.
    EXPECT_EQ(Sw(Cmd("88 C3 11 11", e)), 0x6982);
    ASSERT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x9000);
    Answer sig = c_.Transmit(Cmd("88 C3 11 11", e));
    ASSERT_EQ(sig.sw, 0x9000);
    // Verification takes everything from the command: the 64-byte public key, the 32-byte digest,
    // then the signature. It thus ties the new signature to the public key read before the
    // restart.
    EXPECT_EQ(Sw(Cmd("88 C4 00 00", Cat(Cat(pub, e), sig.data))), 0x9000);
}

TEST(CryptoHelp, NamesTheStandInCiphers) {
    std::string out;
    ASSERT_EQ(RunVkey({"--help"}, &out), 0);
    EXPECT_NE(out.find("AES-128 stands in for SM1"), std::string::npos);
    EXPECT_NE(out.find("Camellia-128 for SSF33"), std::string::npos);
}

}  // namespace
}  // namespace vkey::test
