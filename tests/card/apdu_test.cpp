// The Apdu value and SendCardCommand: the bytes each form lays out, the
// status word in the result, and an APDU that outgrows its buffer.
#include "card/apdu.h"

#include <gtest/gtest.h>

#include <vector>

#include "card/status.h"
#include "scripted_key.h"

namespace {

using fakes::Bytes;

Bytes Of(const Apdu& apdu) {
    return Bytes(apdu.bytes(), apdu.bytes() + apdu.length());
}

TEST(Apdu, Forms) {
    const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
    Apdu shortLc(0x80, 0xE0, 0x01, 0x02);
    shortLc.Data(data, 3);
    EXPECT_EQ(Of(shortLc), (Bytes{0x80, 0xE0, 0x01, 0x02, 0x03, 0xAA, 0xBB, 0xCC}));
    Apdu longLc(0x80, 0x34, 0x00, 0x00);
    longLc.LongData(data, 3);
    EXPECT_EQ(Of(longLc), (Bytes{0x80, 0x34, 0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC}));
    Apdu ownLc(0x80, 0x3F, 0x04, 0x00);
    ownLc.DataWithLc(0x10, data, 3);
    EXPECT_EQ(Of(ownLc), (Bytes{0x80, 0x3F, 0x04, 0x00, 0x10, 0xAA, 0xBB, 0xCC}));
    Apdu le(0x00, 0xB0, 0x01, 0xE0);
    le.Le(0x01);
    EXPECT_EQ(Of(le), (Bytes{0x00, 0xB0, 0x01, 0xE0, 0x01}));
    Apdu longLe(0x00, 0x83, 0x00, 0x00);
    longLe.LongLe(2000);
    EXPECT_EQ(Of(longLe), (Bytes{0x00, 0x83, 0x00, 0x00, 0x07, 0xD0}));
}

TEST(SendCardCommand, ResultCarriesTheStatusWord) {
    fakes::ScriptedKeys keys;
    keys.key[0].answer = [](const Bytes&) { return Bytes{0x01, 0x63, 0xC3}; };
    Apdu apdu(0x00, 0x20, 0x00, 0x08);
    CardReply reply;
    CardResult rc = SendCardCommand(CurrentKey(), apdu, &reply);
    EXPECT_EQ(rc.code, SCARD_E_UNEXPECTED);
    EXPECT_EQ(rc.sw, 0x63C3);
    EXPECT_EQ(reply.data_length(), 1u);
    EXPECT_TRUE(LastSwIs(0x63, 0xC3));

    EXPECT_TRUE(rc.answered);

    // Nothing answered: the result says so and carries no older status word;
    // the last status word stays.
    keys.key[0].dead = true;
    rc = SendCardCommand(CurrentKey(), apdu, &reply);
    EXPECT_EQ(rc.code, SCARD_E_UNEXPECTED);
    EXPECT_FALSE(rc.answered);
    EXPECT_EQ(rc.sw, kSwNoAnswer);
    EXPECT_FALSE(reply.answered());
    EXPECT_TRUE(LastSwIs(0x63, 0xC3));
    // Nor is it judged by the rules of its step, nor as a PIN answer.
    EXPECT_EQ(StepResult(rc, SAR_WRITEFILEERR, {StatusRule{0x63C3, SAR_USER_NOT_LOGGED_IN}}),
              static_cast<uint32_t>(SAR_WRITEFILEERR));
    uint32_t retries = 9;
    EXPECT_EQ(PinResult(rc, &retries), static_cast<uint32_t>(SAR_DEVICE_REMOVED));
    EXPECT_EQ(retries, 9u);
    // A command refused before anything was sent carries none either.
    rc = CardFailure(E_INVALIDARG);
    EXPECT_FALSE(rc.answered);
    EXPECT_EQ(rc.sw, kSwNoAnswer);
}

TEST(SendCardCommand, LeaveLastSwKeepsIt) {
    fakes::ScriptedKeys keys;
    StoreLastSw(0x6A, 0x82);
    keys.key[0].answer = [](const Bytes&) { return Bytes{0x69, 0x85}; };
    Apdu apdu(0x80, 0x3F, 0x01, 0x00);
    apdu.LeaveLastSw();
    const CardResult rc = SendCardCommand(CurrentKey(), apdu, nullptr);
    EXPECT_EQ(rc.sw, 0x6985);
    EXPECT_TRUE(LastSwIs(0x6A, 0x82));
}

TEST(SendCardCommand, ApduBeyondItsBufferIsNeverSent) {
    fakes::ScriptedKeys keys;
    const std::vector<uint8_t> big(kMaxApdu, 0x11);
    Apdu apdu(0x80, 0x34, 0x00, 0x00);
    apdu.LongData(big.data(), big.size());
    EXPECT_FALSE(apdu.whole());
    EXPECT_EQ(apdu.length(), 4u);
    EXPECT_EQ(SendCardCommand(CurrentKey(), apdu, nullptr).code, E_INVALIDARG);
    EXPECT_TRUE(keys.key[0].commands.empty());
}

}  // namespace
