// The shared card commands: their APDUs, results and outputs.
#include "card/commands.h"

#include <gtest/gtest.h>

#include <numeric>

#include "scripted_key.h"

namespace {

using fakes::Bytes;

// Runs the shared card commands against a scripted key that records what it is sent. A test sets
// an answer on key 0, calls a command through CurrentKey(), and then compares the recorded bytes,
// the result, the last status word and the output. Success answers are built by appending 90 00 to
// the data; with no answer set, the key reports plain success. Output buffers are often filled
// with 0xCC first, so that a byte written past the wanted length or after a failure shows up.
Bytes Ok(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

// Gives n consecutive values from first on, wrapping after 255: Pattern(481, 3) holds 0 again at
// index 253. The changing values let a test see a piece copied from or to the wrong offset.
Bytes Pattern(size_t n, uint8_t first) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// Every command is sent as exactly these bytes, zero-padded in its reports.
void ExpectSent(const fakes::ScriptedKeys& rig, const std::vector<Bytes>& expected) {
    const auto& got = rig.key[0].commands;
    // This must stop the helper on a mismatch, because the loop indexes expected by the position
    // in got.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // A report may be longer than the APDU it carries, so only the front is compared and the
        // rest must be zero. The length is asserted first to keep the iterators within the report.
        ASSERT_GE(got[i].size(), expected[i].size());
        EXPECT_EQ(Bytes(got[i].begin(), got[i].begin() + static_cast<long>(expected[i].size())), expected[i])
            << "command " << i;
        EXPECT_TRUE(std::all_of(got[i].begin() + static_cast<long>(expected[i].size()), got[i].end(),
                                [](uint8_t b) { return b == 0; }));
    }
}

TEST(CardCommands, ApduBytes) {
    fakes::ScriptedKeys rig;
    const uint8_t record[7] = {0x00, 0x05, 0x00, 0x0F, 0x0F, 0x00, 0x21};
    const uint8_t named[10] = {0x00, 0x06, 0x00, 0x0F, 0x0F, 0x00, 0x21, 'a', 'b', 'c'};
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    // The calls run in the order of the expected list below, which is compared by position; a call
    // added here needs its bytes at the same place there.
    EXPECT_EQ(CmdSelectMF(CurrentKey()), kCardOk);
    EXPECT_EQ(CmdSelectDF(CurrentKey(), 0x00FF), kCardOk);
    EXPECT_EQ(CmdSelectEF(CurrentKey(), 0x0005), kCardOk);
    EXPECT_EQ(CmdCreateEF(CurrentKey(), record), kCardOk);
    EXPECT_EQ(CmdCreateNamedEF(CurrentKey(), 3, named), kCardOk);
    EXPECT_EQ(CmdCreateFile(CurrentKey(), 0x01, 0x01, nullptr, 0), kCardOk);
    EXPECT_EQ(CmdDeleteSelectedEF(CurrentKey(), eight), kCardOk);
    EXPECT_EQ(CmdDeleteFinish(CurrentKey(), eight), kCardOk);
    EXPECT_EQ(CmdUpdateBinary(CurrentKey(), data, 0x01, 0xE0, 3), kCardOk);
    // A null pointer with length 0 is accepted and still sent, unlike a read of 0 bytes, which is
    // refused.
    EXPECT_EQ(CmdUpdateBinary(CurrentKey(), nullptr, 0x00, 0x00, 0), kCardOk);
    ExpectSent(rig,
               {
                   {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
                   {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0xFF},
                   {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x05},
                   {0x80, 0xE0, 0x02, 0x00, 0x07, 0x00, 0x05, 0x00, 0x0F, 0x0F, 0x00, 0x21},
                   {0x80, 0xE0, 0x02, 0x00, 0x0A, 0x00, 0x06, 0x00, 0x0F, 0x0F, 0x00, 0x21, 'a', 'b', 'c'},
                   {0x80, 0xE0, 0x01, 0x01, 0x00},
                   {0x80, 0x28, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
                   {0x80, 0x28, 0x00, 0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
                   {0x00, 0xD6, 0x01, 0xE0, 0x03, 0xAA, 0xBB, 0xCC},
                   {0x00, 0xD6, 0x00, 0x00, 0x00},
               });
}

TEST(CardCommands, LengthsOutOfRangeSendNothing) {
    fakes::ScriptedKeys rig;
    uint8_t buf[300] = {};
    // One binary read takes 1 to 240 bytes, so the values just outside both ends are tried. An
    // update is also refused at 241.
    EXPECT_EQ(CmdReadBinary(CurrentKey(), buf, 0, 0, 0), E_INVALIDARG);
    EXPECT_EQ(CmdReadBinary(CurrentKey(), buf, 0, 0, 241), E_INVALIDARG);
    EXPECT_EQ(CmdUpdateBinary(CurrentKey(), buf, 0, 0, 241), E_INVALIDARG);
    EXPECT_EQ(CmdCreateFile(CurrentKey(), 0x02, 0x00, buf, 252), E_INVALIDARG);
    EXPECT_EQ(CmdCreateNamedEF(CurrentKey(), 245, buf), E_INVALIDARG);
    EXPECT_EQ(CmdGetRandom(CurrentKey(), buf, 0), E_INVALIDARG);
    EXPECT_EQ(ReadWholeFile(CurrentKey(), buf, 0), E_INVALIDARG);
    EXPECT_EQ(WriteWholeFile(CurrentKey(), buf, 0), E_INVALIDARG);
    // The buffer holds only 300 bytes, so this length has to be refused before any of it is
    // touched.
    EXPECT_EQ(ReadWholeFile(CurrentKey(), buf, 0x10000), E_INVALIDARG);
    // Asking for no challenge bytes counts as success, while CmdGetRandom refuses 0. Neither sends
    // a command.
    EXPECT_EQ(CmdGetChallenge(CurrentKey(), buf, 0), kCardOk);
    EXPECT_TRUE(rig.key[0].commands.empty());
}

TEST(CardCommands, StatusWordIsKeptAndJudged) {
    fakes::ScriptedKeys rig;
    // An answer stays in force until it is replaced. Both refusals give the same result code, so
    // the last status word is what tells 6A 82 from 63 C2.
    rig.key[0].answer = [](const Bytes&) { return Bytes{0x6A, 0x82}; };
    EXPECT_EQ(CmdSelectEF(CurrentKey(), 0x0005), SCARD_E_UNEXPECTED);
    EXPECT_TRUE(LastSwIs(0x6A, 0x82));
    rig.key[0].answer = [](const Bytes&) { return Bytes{0x63, 0xC2}; };
    EXPECT_EQ(CmdSelectMF(CurrentKey()), SCARD_E_UNEXPECTED);
    EXPECT_TRUE(LastSwIs(0x63, 0xC2));
    // Success also overwrites the last status word, so an older error does not outlive it.
    rig.key[0].answer = nullptr;
    EXPECT_EQ(CmdSelectMF(CurrentKey()), kCardOk);
    EXPECT_TRUE(LastSwIs(0x90, 0x00));
}

TEST(CardCommands, FailedExchangeLeavesLastSw) {
    fakes::ScriptedKeys rig;
    rig.key[0].answer = [](const Bytes&) { return Bytes{0x69, 0x85}; };
    EXPECT_EQ(CmdSelectMF(CurrentKey()), SCARD_E_UNEXPECTED);
    // A dead key returns the same code as a refusal but brings no new status word, so the 69 85 of
    // the call before stays.
    rig.key[0].dead = true;
    EXPECT_EQ(CmdSelectMF(CurrentKey()), SCARD_E_UNEXPECTED);
    EXPECT_TRUE(LastSwIs(0x69, 0x85));
}

TEST(CardCommands, ShortAnswerWithNineThousandFails) {
    fakes::ScriptedKeys rig;
    // Three data bytes are fewer than each call below needs, although the status word says
    // success.
    rig.key[0].answer = [](const Bytes&) { return Ok({1, 2, 3}); };
    uint8_t out[34];
    std::fill(std::begin(out), std::end(out), 0xCC);
    EXPECT_EQ(CmdReadBinary(CurrentKey(), out, 0, 0, 4), SCARD_E_UNEXPECTED);
    EXPECT_EQ(CmdGetData(CurrentKey(), out, 0, 1, 8), SCARD_E_UNEXPECTED);
    EXPECT_EQ(CmdGetChallenge(CurrentKey(), out, 8), SCARD_E_UNEXPECTED);
    EXPECT_EQ(CmdGetRandom(CurrentKey(), out, 4), SCARD_E_UNEXPECTED);
    // With an output buffer the answer has to be parsed, so its length matters. Without one, as in
    // ApduBytes, a bare 90 00 is enough.
    EXPECT_EQ(CmdSelectEF(CurrentKey(), 0x0005, out), SCARD_E_UNEXPECTED);
    EXPECT_EQ(CmdSelectDF(CurrentKey(), 0x00FF, out), SCARD_E_UNEXPECTED);
    // No part of a short answer may reach the caller, not even the three bytes that did arrive.
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t b) { return b == 0xCC; }));
}

TEST(CardCommands, ReadWholeFilePieces) {
    // 480 is exactly two pieces of 240 and must not cause an empty third read. 481 needs a third
    // read of one byte at offset 480, which is 01 E0.
    for (uint32_t n : {480u, 481u}) {
        fakes::ScriptedKeys rig;
        const Bytes file = Pattern(481, 3);
        rig.key[0].answer = [&](const Bytes& c) {
            // The offset is sent high byte first in bytes 2 and 3, and byte 4 is the length.
            // Serving the slice asked for means that a wrong offset also shows in the output.
            const size_t offset = c[2] * 256u + c[3];
            return Ok(Bytes(file.begin() + static_cast<long>(offset),
                            file.begin() + static_cast<long>(offset + c[4])));
        };
        // The extra byte is a guard; it must still be 0xCC after the read.
        Bytes out(n + 1, 0xCC);
        ASSERT_EQ(ReadWholeFile(CurrentKey(), out.data(), n), kCardOk);
        std::vector<Bytes> expected = {{0x00, 0xB0, 0x00, 0x00, 0xF0}, {0x00, 0xB0, 0x00, 0xF0, 0xF0}};
        if (n == 481) expected.push_back({0x00, 0xB0, 0x01, 0xE0, 0x01});
        ExpectSent(rig, expected);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(file.begin(), file.begin() + n));
        EXPECT_EQ(out[n], 0xCC);
    }
}

TEST(CardCommands, WriteWholeFileStopsAtFirstFailure) {
    fakes::ScriptedKeys rig;
    int count = 0;
    // 600 bytes would take three pieces, 240 + 240 + 120. Refusing the second shows that the third
    // is not sent.
    rig.key[0].answer = [&](const Bytes&) { return ++count == 2 ? Bytes{0x69, 0x82} : Bytes{0x90, 0x00}; };
    const Bytes data = Pattern(600, 0);
    EXPECT_EQ(WriteWholeFile(CurrentKey(), data.data(), 600), SCARD_E_UNEXPECTED);
    ASSERT_EQ(rig.key[0].commands.size(), 2u);
    // The second piece starts at offset 240, or 00 F0, and carries 240 bytes. Its first data byte
    // is 240 too, because the pattern's value equals its index there, so the source pointer has
    // moved along with the offset.
    EXPECT_EQ(Bytes(rig.key[0].commands[1].begin(), rig.key[0].commands[1].begin() + 6),
              (Bytes{0x00, 0xD6, 0x00, 0xF0, 0xF0, 240}));
    EXPECT_TRUE(LastSwIs(0x69, 0x82));
}

TEST(CardCommands, GetChallengeTakesEightThenTheRest) {
    fakes::ScriptedKeys rig;
    uint8_t next = 0;
    // Each answer goes on where the last one ended, so the two pieces together must read 0, 1, 2
    // and so on.
    rig.key[0].answer = [&](const Bytes&) {
        Bytes r = Pattern(8, next);
        next += 8;
        return Ok(r);
    };
    Bytes out(13, 0xCC);
    ASSERT_EQ(CmdGetChallenge(CurrentKey(), out.data(), 12), kCardOk);
    // The second command still asks for 8 bytes though only 12 - 8 = 4 are wanted; the surplus is
    // dropped and must not reach out[12].
    ExpectSent(rig, {{0x00, 0x84, 0x00, 0x00, 0x08}, {0x00, 0x84, 0x00, 0x00, 0x08}});
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), Pattern(12, 0));
    EXPECT_EQ(out[12], 0xCC);
}

TEST(CardCommands, GetRandomInPiecesOf1792) {
    fakes::ScriptedKeys rig;
    uint8_t piece = 0;
    rig.key[0].answer = [&](const Bytes& c) {
        // The length here takes two bytes, high byte first: 07 D0 is 2000.
        const size_t n = c[4] * 256u + c[5];
        // Each answer is filled with its own number, so the output shows which answer a byte came
        // from.
        ++piece;
        return Ok(Bytes(n, piece));
    };
    Bytes out(2001, 0xCC);
    ASSERT_EQ(CmdGetRandom(CurrentKey(), out.data(), 2000), kCardOk);
    // Both commands ask for the full 2000 bytes, yet at most 1792 are taken from an answer: 1792
    // from the first and 2000 - 1792 = 208 from the second.
    ExpectSent(rig, {{0x00, 0x83, 0x00, 0x00, 0x07, 0xD0}, {0x00, 0x83, 0x00, 0x00, 0x07, 0xD0}});
    EXPECT_EQ(std::count(out.begin(), out.begin() + 1792, 1), 1792);
    EXPECT_EQ(std::count(out.begin() + 1792, out.begin() + 2000, 2), 208);
    EXPECT_EQ(out[2000], 0xCC);
}

// A length near 2^32 still asks the key: the piece count must not wrap to
// nothing sent and success with nothing written.
TEST(CardCommands, GetRandomOfAHugeLengthAsksTheKey) {
    for (uint32_t n : {0xFFFFFFFFu, 0xFFFFFFFFu - 1790, 0xFFFFFFFFu - kRandomPiece + 2}) {
        fakes::ScriptedKeys rig;
        rig.key[0].answer = [](const Bytes&) { return Bytes{0x6A, 0x86}; };
        uint8_t out[4] = {0xCC, 0xCC, 0xCC, 0xCC};
        EXPECT_EQ(CmdGetRandom(CurrentKey(), out, n), SCARD_E_UNEXPECTED) << n;
        EXPECT_EQ(rig.key[0].commands.size(), 1u) << n;
        EXPECT_EQ(out[0], 0xCC);
    }
}

TEST(CardCommands, GetDataTakesLeBytes) {
    fakes::ScriptedKeys rig;
    // The answer holds nine bytes where eight were asked for. This is no error, but the ninth,
    // 0x99, must not be copied, so out[8] stays 0.
    rig.key[0].answer = [](const Bytes&) {
        return Ok({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x99});
    };
    uint8_t out[9] = {};
    ASSERT_EQ(CmdGetData(CurrentKey(), out, 0x00, 0x01, 8), kCardOk);
    ExpectSent(rig, {{0x80, 0xCA, 0x00, 0x01, 0x08}});
    EXPECT_EQ(Bytes(out, out + 9), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00}));
}

TEST(CardCommands, SelectEFRecord) {
    fakes::ScriptedKeys rig;
    // 62 0A, zeros to byte 6, identifier at 7-8, type at 9, size + 10 at 10-11.
    rig.key[0].answer = [](const Bytes&) {
        return Ok({0x62, 0x0A, 0, 0, 0, 0, 0, 0x00, 0x05, 0x01, 0x01, 0x0A});
    };
    uint8_t out[5] = {};
    ASSERT_EQ(CmdSelectEF(CurrentKey(), 0x0005, out), kCardOk);
    // The type 01 and identifier 00 05 are followed by the usable size, high byte first: 0x010A -
    // 10 = 0x0100.
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{0x01, 0x00, 0x05, 0x01, 0x00}));
    rig.key[0].answer = [](const Bytes&) {
        // The size field is 4 here; 4 - 10 would wrap to 0xFFFA in 16 bits.
        return Ok({0x62, 0x0A, 0, 0, 0, 0, 0, 0x00, 0x05, 0x01, 0x00, 0x04});
    };
    ASSERT_EQ(CmdSelectEF(CurrentKey(), 0x0005, out), kCardOk);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[4], 0) << "a size below 10 gives 0, not a wrapped value";
}

TEST(CardCommands, SelectDFOutput) {
    fakes::ScriptedKeys rig;
    // 6F, length, 00, name length + 4, identifier, 00, name length + 2, 00, 00, name.
    const Bytes name = {'A', 'P', 'P'};
    // For a three-letter name the lengths are 3 + 4 = 7 and 3 + 2 = 5, and 0x0B counts the 11
    // bytes after the first two.
    Bytes r = {0x6F, 0x0B, 0x00, 0x07, 0x00, 0xFE, 0x00, 0x05, 0x00, 0x00};
    r.insert(r.end(), name.begin(), name.end());
    rig.key[0].answer = [&](const Bytes&) { return Ok(r); };
    uint8_t out[34];
    std::fill(std::begin(out), std::end(out), 0xCC);
    CardReply reply;
    ASSERT_EQ(CmdSelectDF(CurrentKey(), 0x00FE, out, &reply), kCardOk);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xFE);
    // Response bytes from byte 3 on, (response byte 3) + 3 = 10 of them, but
    // only the 10 the response holds after byte 3.
    Bytes expected(32, 0);
    // The remaining 22 bytes are expected to be zero although the buffer held 0xCC, so the command
    // has to clear what the response does not fill.
    std::copy(r.begin() + 3, r.end(), expected.begin());
    EXPECT_EQ(Bytes(out + 2, out + 34), expected);
    // The reply's data length is 13; it leaves out the two status bytes.
    EXPECT_EQ(reply.data_length(), r.size());
}

}  // namespace
