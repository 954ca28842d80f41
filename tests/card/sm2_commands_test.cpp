// The SM2 commands and the RSA modulus read against a scripted key: the
// bytes sent, the data taken from a 9000 answer, a refusal, a too-short
// answer, and lengths refused before anything is sent.
#include "card/sm2_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "byte_strings.h"
#include "card/keys.h"
#include "card/rsa_commands.h"
#include "card/status.h"
#include "mini_card.h"

namespace {

using fakes::Bytes;
using fakes::Cat;
using fakes::Seq;

// Drives the SM2 commands and the RSA modulus read through a table, with a new card model for each
// case. A case pairs the exact command bytes and a scripted answer with a function that sizes its
// output and makes the call. One loop runs it with a good answer, then a refusal, then, if it
// takes data, an answer one byte short. Separate tests cover the two-part modulus read, lengths
// refused locally and an overlong decrypt answer. The shared inputs start at different values, so
// mixed-up arguments show in the comparison.
const Bytes kPub = Seq(64, 0x10), kD = Seq(32, 0xA0), kDigest = Seq(32, 0x40), kRs = Seq(64, 0x70);
// A ciphertext is 96 bytes longer than its plaintext, so this one stands for 20 bytes.
const Bytes kCipher = Seq(96 + 20, 0x01);

// The answer is held without its status word, which the test adds. The run function is called up
// to three times, so it must set up its output afresh on each call.
struct Case {
    const char* name;
    Bytes sent;    // the whole command
    Bytes answer;  // the data of a good answer
    // This can be less than the answer holds: generating into a file answers 96 bytes, of which 64
    // are used.
    size_t taken;  // bytes of it the command needs
    std::function<CardResult(Bytes* out)> run;
};

// Expected commands are written out by hand, with the length byte matching the data: writing a
// pair sends 64 + 32 = 96 bytes, which is 0x60.
std::vector<Case> Cases() {
    return {
        {"generate into a file",
         {0x88, 0xCE, 0x01, 0x00, 0x02, 0x11, 0x11},
         Cat({kPub, Bytes(32, 0)}),
         64,
         [](Bytes* out) {
             // No private key buffer is passed, so the 32 bytes after the public key must be
             // ignored.
             out->assign(64, 0);
             return CmdGenEccKeyPair(CurrentKey(), 0x1111, out->data(), nullptr);
         }},
        {"generate into memory",
         {0x88, 0xCE, 0x01, 0x00, 0x02, 0x00, 0x00},
         Cat({kPub, kD}),
         96,
         [](Bytes* out) {
             // Identifier 0x0000 asks for both keys in the answer. The private key goes right
             // behind the public key in the output, so the whole 96-byte answer can be compared at
             // once.
             out->assign(96, 0);
             return CmdGenEccKeyPair(CurrentKey(), 0x0000, out->data(), out->data() + 64);
         }},
        {"read public key",
         {0x88, 0xDA, 0x11, 0x13, 0x40},
         kPub,
         64,
         [](Bytes* out) {
             // This command has no data; its fifth byte, 0x40, equals the 64 bytes expected back.
             out->assign(64, 0);
             return CmdReadEccPublicKey(CurrentKey(), 0x1113, out->data());
         }},
        {"write pair",
         Cat({{0x88, 0xDB, 0x11, 0x13, 0x60}, kPub, kD}),
         {},
         0,
         [](Bytes*) { return CmdWriteEccKeyPair(CurrentKey(), 0x1113, kPub.data(), kD.data()); }},
        {"sign with a file", Cat({{0x88, 0xC3, 0x11, 0x11, 0x20}, kDigest}), kRs, 64,
         [](Bytes* out) {
             out->assign(64, 0);
             return CmdEccSign(CurrentKey(), 0x1111, kDigest.data(), out->data());
         }},
        {"sign with d", Cat({{0x88, 0xC3, 0x00, 0x00, 0x40}, kD, kDigest}), kRs, 64,
         [](Bytes* out) {
             // Without a key file the private key travels in front of the digest, and the length
             // grows from 0x20 to 0x40.
             out->assign(64, 0);
             return CmdEccSign(CurrentKey(), kD.data(), kDigest.data(), out->data());
         }},
        {"verify",
         Cat({{0x88, 0xC4, 0x00, 0x00, 0xA0}, kPub, kDigest, kRs}),
         {},
         0,
         [](Bytes*) { return CmdEccVerify(CurrentKey(), kPub.data(), kDigest.data(), kRs.data()); }},
        {"encrypt", Cat({{0x88, 0xC6, 0x00, 0x00, 64 + 20}, kPub, Seq(20, 1)}), Seq(116, 3), 116,
         [](Bytes* out) {
             // 20 plaintext bytes need 20 + 96 = 116 bytes of output, while the command carries 64
             // + 20 = 84.
             out->assign(116, 0);
             const Bytes plain = Seq(20, 1);
             return CmdEccEncrypt(CurrentKey(), kPub.data(), plain.data(), 20, out->data(), out->size());
         }},
        {"decrypt with a file", Cat({{0x88, 0xC5, 0x11, 0x13, 116}, kCipher}), Seq(20, 9), 20,
         [](Bytes* out) {
             out->assign(20, 0);
             size_t n = 0;
             CardResult rc =
                 CmdEccDecrypt(CurrentKey(), 0x1113, kCipher.data(), kCipher.size(), out->data(), 20, &n);
             // The loop sees only the result, so a wrong output count is turned into an error code
             // to make the case fail.
             if (rc == kCardOk && n != 20) rc.code = SCARD_E_UNEXPECTED;
             return rc;
         }},
        {"decrypt with d", Cat({{0x88, 0xC5, 0x00, 0x00, 148}, kD, kCipher}), Seq(20, 9), 20,
         [](Bytes* out) {
             // The private key precedes the ciphertext, so the length is 32 + 116 = 148.
             out->assign(20, 0);
             size_t n = 0;
             CardResult rc =
                 CmdEccDecrypt(CurrentKey(), kD.data(), kCipher.data(), kCipher.size(), out->data(), 20, &n);
             if (rc == kCardOk && n != 20) rc.code = SCARD_E_UNEXPECTED;
             return rc;
         }},
        {"RSA modulus, 1024 bits",
         {0x80, 0xF0, 0x11, 0x12, 0x80},
         Seq(128, 5),
         128,
         [](Bytes* out) {
             out->assign(128, 0);
             return CmdReadRsaModulus(CurrentKey(), 0x1112, out->data(), 1024);
         }},
    };
}

TEST(Sm2Commands, BytesSentAndDataTaken) {
    for (const Case& c : Cases()) {
        MiniCard card;
        Bytes answer = c.answer;
        card.hook = [&](const Bytes& cmd) -> std::optional<Bytes> {
            // Matches the SM2 commands by class byte 0x88 and the modulus read by instruction
            // 0xF0, since that one is sent with class 0x80.
            if (cmd.size() >= 2 && (cmd[0] == 0x88 || cmd[1] == 0xF0)) return fakes::WithSw(answer);
            return std::nullopt;
        };
        Bytes out;
        ASSERT_EQ(c.run(&out).code, kCardOk) << c.name;
        ASSERT_FALSE(card.log.empty());
        // The log holds the command as the key took it, possibly with bytes past its end.
        const Bytes& sent = card.log.back();
        // Only as many bytes as the expected command has are compared. The minimum keeps the
        // iterator in range if the logged command is shorter, and the comparison then fails.
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(std::min(sent.size(), c.sent.size()))),
                  c.sent)
            << c.name;
        // For cases that take no data both sides are empty.
        EXPECT_EQ(out, Bytes(c.answer.begin(), c.answer.begin() + static_cast<long>(c.taken))) << c.name;

        // A refusal keeps its status word; a short answer fails.
        answer = {};
        card.hook = [](const Bytes& cmd) -> std::optional<Bytes> {
            if (cmd[0] == 0x88 || cmd[1] == 0xF0) return Bytes{0x6A, 0x80};
            return std::nullopt;
        };
        const CardResult refused = c.run(&out);
        EXPECT_EQ(refused.code, static_cast<uint32_t>(SCARD_E_UNEXPECTED)) << c.name;
        EXPECT_EQ(refused.sw, 0x6A80) << c.name;
        // Verify and write pair need no answer data, so there is nothing to cut short.
        if (c.taken == 0) continue;
        // Cut to one byte below what is needed, not below the full answer: 63 bytes for generating
        // into a file, where 95 would still be enough.
        answer = Bytes(c.answer.begin(), c.answer.begin() + static_cast<long>(c.taken) - 1);
        card.hook = [&](const Bytes& cmd) -> std::optional<Bytes> {
            if (cmd[0] == 0x88 || cmd[1] == 0xF0) return fakes::WithSw(answer);
            return std::nullopt;
        };
        EXPECT_EQ(c.run(&out).code, static_cast<uint32_t>(SCARD_E_UNEXPECTED)) << c.name << ": short answer";
    }
}

TEST(Sm2Commands, RsaModulusOf2048BitsInTwoHalves) {
    MiniCard card;
    card.hook = [](const Bytes& cmd) -> std::optional<Bytes> {
        if (cmd[1] != 0xF0) return std::nullopt;
        // The first half counts from 0 and the second from 128, so swapped halves would not give
        // Seq(256, 0).
        return fakes::WithSw(Seq(128, cmd[4] == 0x01 ? 0 : 128));
    };
    Bytes out(256, 0);
    ASSERT_EQ(CmdReadRsaModulus(CurrentKey(), 0x1112, out.data(), 2048).code, kCardOk);
    EXPECT_EQ(out, Seq(256, 0));
    ASSERT_GE(card.log.size(), 2u);
    // The halves are taken from the end of the log, so earlier entries would not disturb the
    // check.
    const Bytes& first = card.log[card.log.size() - 2];
    const Bytes& second = card.log.back();
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), (Bytes{0x80, 0xF0, 0x11, 0x12, 0x01}));
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 5), (Bytes{0x80, 0xF0, 0x11, 0x12, 0x02}));
    EXPECT_EQ(CmdReadRsaModulus(CurrentKey(), 0x1112, out.data(), 512).code,
              static_cast<uint32_t>(E_INVALIDARG));
}

TEST(Sm2Commands, LengthsRefusedBeforeSending) {
    MiniCard card;
    const CardKey k = CurrentKey();
    // The final check compares with this count, so a single command sent by any of these calls
    // would fail the test.
    const size_t before = card.log.size();
    Bytes buf(400, 0);
    size_t n = 0;
    const Bytes big(255, 1);
    // Plaintext must not be empty, and 192 bytes with the 64-byte public key make 256, one more
    // than a length byte can hold.
    EXPECT_EQ(CmdEccEncrypt(k, kPub.data(), big.data(), 0, buf.data(), buf.size()).code,
              static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(CmdEccEncrypt(k, kPub.data(), big.data(), 192, buf.data(), buf.size()).code,
              static_cast<uint32_t>(E_INVALIDARG));
    // 20 bytes of plaintext give 116 bytes, so 115 is one too few.
    EXPECT_EQ(CmdEccEncrypt(k, kPub.data(), big.data(), 20, buf.data(), 115).code,
              static_cast<uint32_t>(E_INVALIDARG))
        << "an output that cannot hold the answer";
    // 96 bytes is only the fixed overhead and leaves no plaintext.
    EXPECT_EQ(CmdEccDecrypt(k, 0x1113, big.data(), 96, buf.data(), 128, &n).code,
              static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(CmdEccDecrypt(k, 0x1113, big.data(), 256, buf.data(), 128, &n).code,
              static_cast<uint32_t>(E_INVALIDARG));
    // With the 32-byte private key in front, 224 bytes already reach 256, so the limit is lower
    // than for a key file.
    EXPECT_EQ(CmdEccDecrypt(k, kD.data(), big.data(), 224, buf.data(), 128, &n).code,
              static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(card.log.size(), before);
}

TEST(Sm2Commands, DecryptAnswerLongerThanTheOutputIsNotCopied) {
    MiniCard card;
    card.hook = [](const Bytes& cmd) -> std::optional<Bytes> {
        if (cmd[0] != 0x88) return std::nullopt;
        // One byte more than the 32-byte output can take.
        return fakes::WithSw(Seq(33, 1));
    };
    Bytes out(32, 0x5A);
    // A starting value other than zero shows that the count, like the buffer, stays untouched on
    // failure.
    size_t n = 7;
    EXPECT_EQ(CmdEccDecrypt(CurrentKey(), 0x1113, kCipher.data(), kCipher.size(), out.data(), 32, &n).code,
              static_cast<uint32_t>(SCARD_E_UNEXPECTED));
    EXPECT_EQ(out, Bytes(32, 0x5A));
    EXPECT_EQ(n, 7u);
}

}  // namespace
