// The RSA card commands against a scripted key: the bytes sent, the halves
// of the 2048-bit forms in order, a refusal ending a sequence, short answers.
#include "card/rsa_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "byte_strings.h"
#include "card/keys.h"
#include "mini_card.h"

namespace {

using fakes::Bytes;
using fakes::Seq;

// A command without data (CLA INS P1 P2 Le) as the card model logs it,
// which cuts by Lc: its first five bytes.
Bytes Five(const Bytes& logged) {
    // The logged command must hold at least five bytes, or the end iterator would run past it.
    return Bytes(logged.begin(), logged.begin() + 5);
}

Bytes Head(std::initializer_list<uint8_t> head, const Bytes& data) {
    Bytes b(head);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(RsaCommands, ModulusWritesAndPrivatePartsCarryTheirSelectorsAndTags) {
    MiniCard card;
    // The two halves of this sequence differ, so sending the wrong half would fail the comparison.
    const Bytes n = Seq(256, 0);
    ASSERT_EQ(CmdWriteRsaModulus(CurrentKey(), 0x1112, n.data(), 1024), kCardOk);
    ASSERT_EQ(CmdWriteRsaModulus(CurrentKey(), 0x1112, n.data(), 2048), kCardOk);
    // One command for the 1024-bit form and two for the 2048-bit form.
    ASSERT_EQ(card.log.size(), 3u);
    // The length byte 0x81 is 129: one tag byte plus 128 modulus bytes. Tag 0xFF marks a whole
    // modulus, 0x01 and 0x02 the first and second half.
    EXPECT_EQ(card.log[0], Head({0x80, 0xF2, 0x11, 0x12, 0x81, 0xFF}, Bytes(n.begin(), n.begin() + 128)));
    EXPECT_EQ(card.log[1], Head({0x80, 0xF2, 0x11, 0x12, 0x81, 0x01}, Bytes(n.begin(), n.begin() + 128)));
    EXPECT_EQ(card.log[2], Head({0x80, 0xF2, 0x11, 0x12, 0x81, 0x02}, Bytes(n.begin() + 128, n.end())));

    card.log.clear();
    const Bytes v = Seq(128, 9);
    ASSERT_EQ(CmdWriteRsaPrivatePart(CurrentKey(), 0x1111, RsaPart::kQinv, v.data(), 1024), kCardOk);
    ASSERT_EQ(CmdWriteRsaPrivatePart(CurrentKey(), 0x1111, RsaPart::kP, v.data(), 2048), kCardOk);
    // A private part is half as long as the modulus. For 1024 bits that is 64 bytes, so the length
    // is 0x41 with the tag, and only the first half of v goes out. For 2048 bits it is 128 bytes
    // and length 0x81.
    EXPECT_EQ(card.log[0], Head({0x80, 0xF3, 0x11, 0x11, 0x41, 0x05}, Bytes(v.begin(), v.begin() + 64)));
    EXPECT_EQ(card.log[1], Head({0x80, 0xF3, 0x11, 0x11, 0x81, 0x11}, v));

    card.log.clear();
    EXPECT_EQ(CmdWriteRsaModulus(CurrentKey(), 0x1112, n.data(), 4096).code,
              static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(CmdWriteRsaPrivatePart(CurrentKey(), 0x1111, RsaPart::kP, v.data(), 512).code,
              static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_TRUE(card.log.empty()) << "nothing sent";

    // The high half goes only after the low half succeeded.
    card.hook = [](const Bytes& c) -> std::optional<Bytes> {
        // Refuses every modulus write, so a second log entry would mean that the sequence went on
        // after a failure.
        if (c[1] == 0xF2) return Bytes{0x69, 0x82};
        return std::nullopt;
    };
    const CardResult rc = CmdWriteRsaModulus(CurrentKey(), 0x1112, n.data(), 2048);
    // The result reports a general error in code and keeps the card's own status word in sw.
    EXPECT_EQ(rc.code, static_cast<uint32_t>(SCARD_E_UNEXPECTED));
    EXPECT_EQ(rc.sw, 0x6982);
    EXPECT_EQ(card.log.size(), 1u);
}

TEST(RsaCommands, ModulusReadTakesBothHalvesAndRefusesShortAnswers) {
    MiniCard card;
    // The hook captures this by reference, so changing it later shortens the answers without a new
    // hook.
    size_t answerLength = 128;
    card.hook = [&](const Bytes& c) -> std::optional<Bytes> {
        if (c[1] != 0xF0) return std::nullopt;
        // The second half starts at 0x80, so the halves joined in the right order equal Seq(256,
        // 0).
        Bytes r = Seq(answerLength, c[4] == 0x02 ? 0x80 : 0x00);
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    };
    Bytes out(256);
    ASSERT_EQ(CmdReadRsaModulus(CurrentKey(), 0x1112, out.data(), 2048), kCardOk);
    EXPECT_EQ(out, Seq(256, 0));
    ASSERT_EQ(card.log.size(), 2u);
    EXPECT_EQ(Five(card.log[0]), (Bytes{0x80, 0xF0, 0x11, 0x12, 0x01}));
    EXPECT_EQ(Five(card.log[1]), (Bytes{0x80, 0xF0, 0x11, 0x12, 0x02}));
    ASSERT_EQ(CmdReadRsaModulus(CurrentKey(), 0x1112, out.data(), 1024), kCardOk);
    // The fifth byte is 0x80 for a whole 1024-bit modulus, where the 2048-bit read sends 0x01 and
    // then 0x02.
    EXPECT_EQ(Five(card.log.back()), (Bytes{0x80, 0xF0, 0x11, 0x12, 0x80}));
    answerLength = 127;
    // The fill shows that nothing of a 127-byte answer is copied, even though its status is 9000.
    Bytes guard(256, 0x5A);
    EXPECT_EQ(CmdReadRsaModulus(CurrentKey(), 0x1112, guard.data(), 1024).code,
              static_cast<uint32_t>(SCARD_E_UNEXPECTED));
    EXPECT_EQ(guard, Bytes(256, 0x5A));
}

TEST(RsaCommands, OperationsOf2048BitsStageRunAndFetch) {
    MiniCard card;
    card.hook = [](const Bytes& c) -> std::optional<Bytes> {
        if (c[1] != 0xF4) return std::nullopt;
        // P2 of the fetch is the offset into the result: 0x00 for the first 128 bytes, 0x80 for
        // the rest.
        Bytes r = Seq(128, c[3] == 0x80 ? 0x80 : 0x00);
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    };
    const Bytes block = Seq(256, 3);
    Bytes out(256);
    ASSERT_EQ(CmdRsaPrivate(CurrentKey(), 0x1113, block.data(), 2048, out.data()), kCardOk);
    EXPECT_EQ(out, Seq(256, 0));
    ASSERT_EQ(card.log.size(), 5u);
    // A 256-byte block does not fit one command here, so it goes in five steps: two F1 commands
    // stage the halves at offsets 0x00 and 0x80, 87 runs the key, and two F4 commands fetch the
    // result.
    EXPECT_EQ(card.log[0], Head({0x80, 0xF1, 0x02, 0x00, 0x80}, Bytes(block.begin(), block.begin() + 128)));
    EXPECT_EQ(card.log[1], Head({0x80, 0xF1, 0x02, 0x80, 0x80}, Bytes(block.begin() + 128, block.end())));
    EXPECT_EQ(Five(card.log[2]), (Bytes{0x80, 0x87, 0x11, 0x13, 0x00}));
    EXPECT_EQ(Five(card.log[3]), (Bytes{0x80, 0xF4, 0x08, 0x00, 0x80}));
    EXPECT_EQ(Five(card.log[4]), (Bytes{0x80, 0xF4, 0x08, 0x80, 0x80}));

    card.log.clear();
    ASSERT_EQ(CmdRsaPublic(CurrentKey(), 0x0000, block.data(), 2048, out.data()), kCardOk);
    ASSERT_EQ(card.log.size(), 5u);
    // P1 of the staging command tells the directions apart: 0x01 for public, 0x02 for private. The
    // run instruction changes from 87 to 8B as well.
    EXPECT_EQ(card.log[0][2], 0x01);
    EXPECT_EQ(Five(card.log[2]), (Bytes{0x80, 0x8B, 0x00, 0x00, 0x00}));

    // A refused operation ends the sequence before the fetches.
    card.log.clear();
    card.hook = [](const Bytes& c) -> std::optional<Bytes> {
        if (c[1] == 0x87) return Bytes{0x69, 0x82};
        return std::nullopt;
    };
    const CardResult rc = CmdRsaPrivate(CurrentKey(), 0x1113, block.data(), 2048, out.data());
    EXPECT_EQ(rc.sw, 0x6982);
    // Two staging commands and the refused run; no F4 follows.
    EXPECT_EQ(card.log.size(), 3u);
}

TEST(RsaCommands, OperationsOf1024BitsAndShortAnswers) {
    MiniCard card;
    size_t answerLength = 128;
    card.hook = [&](const Bytes& c) -> std::optional<Bytes> {
        // At 1024 bits one command carries the block and its answer carries the result: 86 for
        // private, 8A for public.
        if (c[1] != 0x86 && c[1] != 0x8A) return std::nullopt;
        Bytes r = Seq(answerLength, 1);
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    };
    const Bytes block = Seq(128, 5);
    Bytes out(128);
    ASSERT_EQ(CmdRsaPrivate(CurrentKey(), 0x1113, block.data(), 1024, out.data()), kCardOk);
    EXPECT_EQ(card.log.back(), Head({0x80, 0x86, 0x11, 0x13, 0x80}, block));
    EXPECT_EQ(out, Seq(128, 1));
    ASSERT_EQ(CmdRsaPublic(CurrentKey(), 0x0000, block.data(), 1024, out.data()), kCardOk);
    EXPECT_EQ(card.log.back(), Head({0x80, 0x8A, 0x00, 0x00, 0x80}, block));
    // 100 bytes with a good status are still a failure, since the result must be 128 bytes.
    answerLength = 100;
    EXPECT_EQ(CmdRsaPrivate(CurrentKey(), 0x1113, block.data(), 1024, out.data()).code,
              static_cast<uint32_t>(SCARD_E_UNEXPECTED));
    // 1000 bits is refused as an argument error, not rounded to a supported size.
    EXPECT_EQ(CmdRsaPrivate(CurrentKey(), 0x1113, block.data(), 1000, out.data()).code,
              static_cast<uint32_t>(E_INVALIDARG));
}

}  // namespace
