// PINs and the administrator's proof over the wire: VERIFY, CHANGE PIN,
// UNBLOCK, EXTERNAL AUTHENTICATE, key records and retry counters.
#include <gtest/gtest.h>

#include "fixture.h"

namespace vkey::test {
namespace {

TEST_F(KeyTest, VerifyLogsTheUserInAndCountsWrongTries) {
    CreateApp("admin123", "123456", 3);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("654321"))), 0x63C2);
    EXPECT_EQ(c_.Transmit("80 CA 00 00 01").data, Hex("02"));
    EXPECT_EQ(LoginState(), 0);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x9000);
    EXPECT_EQ(LoginState(), 2);
    EXPECT_EQ(c_.Transmit("80 CA 00 00 01").data, Hex("03"));  // reset by the right PIN
    // Refusals of the command itself.
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("123"))), 0x6700);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", std::vector<uint8_t>(17, '1'))), 0x6700);
    EXPECT_EQ(Sw(Cmd("00 20 00 09", Str("123456"))), 0x6A86);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Cat(Str("123456"), {0, 0}))), 0x63C2);  // not the same PIN
}

TEST_F(KeyTest, PinLocksAfterItsTriesAndStaysLockedAcrossRestart) {
    CreateApp("admin123", "123456", 3);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("000000"))), 0x63C2);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("000000"))), 0x63C1);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("000000"))), 0x63C0);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x6983);
    Restart();
    ASSERT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9000);
    EXPECT_EQ(c_.Transmit("80 CA 00 00 01").data, Hex("00"));
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x6983);
    EXPECT_EQ(Sw(Cmd("80 5E 01 08", Cat(Cat(Str("123456"), {0xFF}), Str("999999")))), 0x6983);
    EXPECT_EQ(LoginState(), 0);
}

TEST_F(KeyTest, TriesAndLoginAfterRestart) {
    CreateApp("admin123", "123456", 3);
    ASSERT_EQ(Sw(Cmd("00 20 00 08", Str("000000"))), 0x63C2);
    ASSERT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x9000);
    ASSERT_EQ(Sw(Cmd("00 20 00 08", Str("000000"))), 0x63C2);
    Restart();
    EXPECT_EQ(LoginState(), 0);  // a restart logs everybody out
    ASSERT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9000);
    EXPECT_EQ(c_.Transmit("80 CA 00 00 01").data, Hex("02"));
}

TEST_F(KeyTest, ChangeUserPin) {
    CreateApp("admin123", "123456", 3);
    auto change = [&](const std::string& old_pin, const std::string& new_pin) {
        return Sw(Cmd("80 5E 01 08", Cat(Cat(Str(old_pin), {0xFF}), Str(new_pin))));
    };
    EXPECT_EQ(change("999999", "abcdef"), 0x63C2);
    EXPECT_EQ(change("123456", "abcdefgh"), 0x9000);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x63C2);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("abcdefgh"))), 0x9000);
    EXPECT_EQ(Sw(Cmd("80 5E 01 08", Str("123456789"))), 0x6A80);  // no separator
    EXPECT_EQ(Sw(Cmd("80 5E 01 08", Str("1234"))), 0x6700);
    EXPECT_EQ(Sw(Cmd("80 5E 02 08", Str("123456789"))), 0x6A86);
}

TEST_F(KeyTest, ExternalAuthenticateAcceptsOnlyTheCryptogramOfTheLastChallenge) {
    CreateApp("admin123", "123456", 3);
    EXPECT_EQ(AdminProof("wrongpin"), 0x63C2);
    EXPECT_EQ(LoginState(), 0);
    EXPECT_EQ(AdminProof("admin123"), 0x9000);
    EXPECT_EQ(LoginState(), 1);
    ASSERT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x9000);
    EXPECT_EQ(LoginState(), 3);

    // The cryptogram of an earlier challenge, after a newer one: refused.
    Answer first = c_.Transmit("00 84 00 00 08");
    Answer second = c_.Transmit("00 84 00 00 08");
    ASSERT_NE(first.data, second.data);
    EXPECT_EQ(Sw(Cmd("00 82 00 00", Ede(PinBlock("admin123"), first.data))), 0x63C2);
    // A challenge serves one attempt: the right answer replayed is refused.
    Answer ch = c_.Transmit("00 84 00 00 08");
    std::vector<uint8_t> good = Ede(PinBlock("admin123"), ch.data);
    EXPECT_EQ(Sw(Cmd("00 82 00 00", good)), 0x9000);
    EXPECT_EQ(Sw(Cmd("00 82 00 00", good)), 0x6985);  // no challenge outstanding
    EXPECT_EQ(Sw("00 82 00 00 04 01 02 03 04"), 0x6700);
    EXPECT_EQ(Sw("00 82 01 00 08 01 02 03 04 05 06 07 08"), 0x6A86);

    // Locking the administrator: three wrong answers, then 6983.
    EXPECT_EQ(AdminProof("bad"), 0x63C2);
    EXPECT_EQ(AdminProof("bad"), 0x63C1);
    EXPECT_EQ(AdminProof("bad"), 0x63C0);
    EXPECT_EQ(AdminProof("admin123"), 0x6983);
}

TEST_F(KeyTest, UnblockNeedsTheAdministratorAndTheRightMac) {
    CreateApp("admin123", "123456", 3);
    for (int i = 0; i < 3; ++i) Sw(Cmd("00 20 00 08", Str("000000")));
    ASSERT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x6983);
    auto unblock = [&](const std::string& pin, std::vector<uint8_t> mac) {
        return Sw(Cmd("80 5E 00 08", Cat(Str(pin), mac)));
    };
    EXPECT_EQ(unblock("newpin1", UnblockMac("newpin1")), 0x6982);  // no administrator yet
    ASSERT_EQ(AdminProof("admin123"), 0x9000);
    std::vector<uint8_t> bad = UnblockMac("newpin1");
    bad[0] ^= 1;
    EXPECT_EQ(unblock("newpin1", bad), 0x6982);
    EXPECT_EQ(unblock("newpin1", UnblockMac("other")), 0x6982);
    EXPECT_EQ(Sw(Cmd("80 5E 00 08", Str("1234567"))), 0x6700);
    // PIN lengths that pad to 8, 16 and 24 bytes.
    for (const std::string pin : {"newpin1", "newpin123456789", "0123456789abcdef"}) {
        EXPECT_EQ(unblock(pin, UnblockMac(pin)), 0x9000) << pin;
        EXPECT_EQ(c_.Transmit("80 CA 00 00 01").data, Hex("03"));
        EXPECT_EQ(Sw(Cmd("00 20 00 08", Str(pin))), 0x9000) << pin;
    }
}

TEST_F(KeyTest, WriteKeyRecords) {
    CreateApp("admin123", "123456", 3);
    const std::vector<uint8_t> record = Cat(Hex("01 01 00 08 0F 01 1F 33"), PinBlock("newadmin"));
    // After the creation, key records need the administrator.
    EXPECT_EQ(Sw(Cmd("80 D4 01 00", record)), 0x6982);
    ASSERT_EQ(AdminProof("admin123"), 0x9000);
    EXPECT_EQ(Sw(Cmd("80 D4 01 00", record)), 0x9000);
    EXPECT_EQ(Sw(Cmd("80 D4 01 00", Cat(Hex("01 01 00 55 0F 01 1F 33"), PinBlock("x")))), 0x6A82);
    EXPECT_EQ(Sw(Cmd("80 D4 00 00", Hex("01 01 00 08 0F 01 1F 33 00"))), 0x6700);
    EXPECT_EQ(Sw(Cmd("80 D4 00 00", Cat(record, {0}))), 0x6700);
    EXPECT_EQ(Sw(Cmd("80 D4 02 00", record)), 0x6A86);
    EXPECT_EQ(AdminProof("admin123"), 0x63C2);
    EXPECT_EQ(AdminProof("newadmin"), 0x9000);
    Restart();
    ASSERT_EQ(Sw("00 A4 04 00 03 41 50 50"), 0x9000);
    EXPECT_EQ(AdminProof("newadmin"), 0x9000);
    EXPECT_EQ(Sw(Cmd("00 20 00 08", Str("123456"))), 0x9000);
}

}  // namespace
}  // namespace vkey::test
