// The key-agreement commands against a scripted key: the bytes sent, the
// data taken from a 9000 answer, a refusal, answers of the wrong length, and
// lengths refused before anything is sent.
#include "card/agreement_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "byte_strings.h"
#include "card/keys.h"
#include "mini_card.h"

namespace {

using fakes::Bytes;
using fakes::Cat;
using fakes::Seq;

// Runs the four agreement commands against MiniCard, whose hook supplies the answer to every
// command of class 0x88. Cases lists for each one the exact bytes expected on the wire, the length
// of a good answer and a call that leaves the received data in a buffer. One test takes that table
// through a good answer, a refusal and wrong lengths; the other two try the limits of the
// derivation's answer and of the input arguments.
const Bytes kPub = Seq(64, 0x10), kTemp = Seq(64, 0x60), kId = {'A', 'L', 'I', 'C', 'E'};
const Bytes kKdfIn = Seq(128, 0x80);

struct Case {
    const char* name;
    // Four header bytes, one length byte, then the data. With a 5-byte identifier and a 64-byte
    // public key the length is 0x45 (64 + 5 = 69); two 64-byte points give 0x80.
    Bytes sent;
    size_t answer;  // the length of a good answer
    std::function<CardResult(Bytes* out)> run;
};

std::vector<Case> Cases() {
    return {
        {"Z of a key file", Cat({{0x88, 0xC9, 0x12, 0x34, 0x05}, kId}), 32,
         [](Bytes* out) {
             out->assign(32, 0);
             return CmdEccZByKeyFile(CurrentKey(), 0x1234, kId.data(), kId.size(), out->data());
         }},
        {"Z of a public key", Cat({{0x88, 0xC1, 0x00, 0x00, 0x45}, kPub, kId}), 32,
         [](Bytes* out) {
             out->assign(32, 0);
             return CmdEccZByPublicKey(CurrentKey(), kPub.data(), kId.data(), kId.size(), out->data());
         }},
        {"shared point", Cat({{0x88, 0xCF, 0x12, 0x34, 0x80}, kPub, kTemp}), 64,
         [](Bytes* out) {
             out->assign(64, 0);
             return CmdEccAgreementPoint(CurrentKey(), 0x1234, kPub.data(), kTemp.data(), out->data());
         }},
        {"derivation", Cat({{0x88, 0xCB, 0x00, 0x00, 0x80}, kKdfIn}), 16,
         [](Bytes* out) {
             // The buffer has the largest size the derivation may return. It is then cut to the
             // reported length, or to nothing on failure, so that it can be compared with the
             // answer directly.
             out->assign(32, 0);
             size_t n = 0;
             CardResult rc = CmdEccAgreementKdf(CurrentKey(), kKdfIn.data(), out->data(), &n);
             out->resize(rc == kCardOk ? n : 0);
             return rc;
         }},
    };
}

TEST(AgreementCommands, BytesSentAndDataTaken) {
    for (const Case& c : Cases()) {
        MiniCard card;
        Bytes answer = Seq(c.answer, 0xE0);
        // The hook holds answer by reference, so assigning a new value to answer changes the next
        // reply. Returning nullopt leaves other commands to MiniCard.
        card.hook = [&](const Bytes& cmd) -> std::optional<Bytes> {
            if (cmd[0] == 0x88) return fakes::WithSw(answer);
            return std::nullopt;
        };
        Bytes out;
        ASSERT_EQ(c.run(&out).code, kCardOk) << c.name;
        ASSERT_FALSE(card.log.empty());
        // Only the last entry is compared, so commands logged before it do not matter.
        EXPECT_EQ(card.log.back(), c.sent) << c.name;
        EXPECT_EQ(out, answer) << c.name;

        card.hook = [](const Bytes& cmd) -> std::optional<Bytes> {
            if (cmd[0] == 0x88) return Bytes{0x69, 0x85};
            return std::nullopt;
        };
        const CardResult refused = c.run(&out);
        EXPECT_EQ(refused.code, static_cast<uint32_t>(SCARD_E_UNEXPECTED)) << c.name;
        // The caller gets one general error code, but the key's own status word is kept beside it.
        EXPECT_EQ(refused.sw, 0x6985) << c.name;

        // Answers of another length: one byte short, and (but for the
        // derivation, which takes 1 to 32) one byte long.
        for (size_t n : {c.answer - 1, c.answer + 1}) {
            // The derivation is recognised by its 16-byte answer, and 15 or 17 bytes would be
            // valid for it. Another case with a 16-byte answer would be skipped here as well.
            if (c.answer == 16) continue;
            answer = Seq(n, 0xE0);
            // The refusing hook is still installed from the step above and has to be replaced.
            card.hook = [&](const Bytes& cmd) -> std::optional<Bytes> {
                if (cmd[0] == 0x88) return fakes::WithSw(answer);
                return std::nullopt;
            };
            EXPECT_EQ(c.run(&out).code, static_cast<uint32_t>(SCARD_E_UNEXPECTED)) << c.name << ": " << n;
        }
    }
}

// The derivation takes 1 to 32 bytes; 33 or more, or none, are refused with
// nothing copied.
TEST(AgreementCommands, DerivationLength) {
    MiniCard card;
    Bytes answer;
    card.hook = [&](const Bytes& cmd) -> std::optional<Bytes> {
        if (cmd[0] == 0x88) return fakes::WithSw(answer);
        return std::nullopt;
    };
    // The values lie on both sides of each limit: 0 and 1, then 32 and 33.
    for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{32}, size_t{33}, size_t{200}}) {
        answer = Seq(n, 1);
        // The buffer is 8 bytes longer than the largest result, and the 0x5A fill and the length
        // 99 are marks: a refused answer must leave both as they were.
        Bytes out(40, 0x5A);
        size_t length = 99;
        const CardResult rc = CmdEccAgreementKdf(CurrentKey(), kKdfIn.data(), out.data(), &length);
        if (n >= 1 && n <= 32) {
            EXPECT_EQ(rc.code, kCardOk) << n;
            EXPECT_EQ(length, n);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), answer);
        } else {
            EXPECT_EQ(rc.code, static_cast<uint32_t>(SCARD_E_UNEXPECTED)) << n;
            EXPECT_EQ(length, 99u);
            EXPECT_EQ(out, Bytes(40, 0x5A));
        }
        EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(8, 0x5A)) << "nothing past 32 bytes";
    }
}

TEST(AgreementCommands, LengthsRefusedBeforeSending) {
    MiniCard card;
    const CardKey k = CurrentKey();
    // Taking the difference from this point keeps anything logged earlier out of the result.
    const size_t before = card.log.size();
    const Bytes id(33, 'i');
    uint8_t z[32], point[64];
    EXPECT_EQ(CmdEccZByKeyFile(k, 0x1234, id.data(), 0, z).code, static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(CmdEccZByKeyFile(k, 0x1234, id.data(), 33, z).code, static_cast<uint32_t>(E_INVALIDARG));
    // The identifier length of 4 is acceptable, so only the file number can cause this refusal.
    EXPECT_EQ(CmdEccZByKeyFile(k, 0x0000, id.data(), 4, z).code, static_cast<uint32_t>(E_INVALIDARG))
        << "0000 is the working memory, never a party's key file";
    EXPECT_EQ(CmdEccZByPublicKey(k, kPub.data(), id.data(), 0, z).code, static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(CmdEccZByPublicKey(k, kPub.data(), id.data(), 33, z).code, static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(CmdEccAgreementPoint(k, 0x0000, kPub.data(), kTemp.data(), point).code,
              static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(card.log.size(), before);
}

}  // namespace
