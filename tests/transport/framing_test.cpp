// HidExchange against a scripted device that checks every report byte.
#include "transport/framing.h"

#include <gtest/gtest.h>

#include <numeric>

#include "scripted_key.h"

using fakes::Bytes;
using fakes::Report;
using fakes::ScriptedDevice;

namespace {

// Checks how a command and its response are cut into 65-byte HID reports, by running HidExchangeOn
// against a ScriptedDevice. A test fills dev.script with the reports to be read, makes the call,
// then compares dev.sent, dev.reads, the buffer or the length with its own expectation. The
// response stream is a two-byte big-endian length L, L data bytes and a two-byte status word, so L
// + 4 bytes at 64 per report. Payloads from Sequence count upwards and wrap from 255 to 0, which
// makes a dropped or shifted byte visible.
Bytes Sequence(size_t n, uint8_t first = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// The reports a command must go out in: report id 0, 64 command bytes each,
// the last zero-padded.
std::vector<Report> ExpectedCommandReports(const Bytes& command) {
    // For 65 bytes the loop runs at 0 and 64: the second report carries command[64] at index 1 and
    // 63 zeros after it. An empty command gives an empty list.
    std::vector<Report> reports;
    for (size_t at = 0; at < command.size(); at += 64) {
        Report r(65, 0);
        std::copy(command.begin() + static_cast<long>(at),
                  command.begin() + static_cast<long>(std::min(command.size(), at + 64)), r.begin() + 1);
        reports.push_back(r);
    }
    return reports;
}

// The report count is the length divided by 64, rounded up: 64 bytes fit in one, 65 need two, and
// 261 need five (4 * 64 = 256, with 5 left over).
struct CommandCase {
    size_t length;
    size_t reports;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing parameter is dumped as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.length;
}

class CommandReports : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandReports, EveryByteOfEveryReport) {
    const Bytes command = Sequence(GetParam().length);
    ScriptedDevice dev;
    // With no data the response stream is four bytes, so a single read has to be enough.
    dev.script = fakes::ResponseReports({}, 0x90, 0x00);
    uint8_t response[16];
    uint32_t length = 0;
    ASSERT_TRUE(HidExchangeOn(dev, command.data(), command.size(), response, sizeof(response), &length));
    ASSERT_EQ(dev.sent.size(), GetParam().reports);
    EXPECT_EQ(dev.sent, ExpectedCommandReports(command));
    EXPECT_EQ(dev.reads, 1u);
}

// The generated suffix becomes part of the test name, so it may hold only letters, digits and
// underscores and must differ between cases.
INSTANTIATE_TEST_SUITE_P(Lengths, CommandReports,
                         ::testing::Values(CommandCase{5, 1}, CommandCase{64, 1}, CommandCase{65, 2},
                                           CommandCase{128, 2}, CommandCase{261, 5}),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param.length); });

// Builds the expected report without ExpectedCommandReports, so a mistake in that helper would not
// pass unnoticed here.
TEST(CommandReports, FiveByteCommandIsZeroPadded) {
    const Bytes command = {0x00, 0x84, 0x00, 0x00, 0x08};
    ScriptedDevice dev;
    dev.script = fakes::ResponseReports({}, 0x90, 0x00);
    uint8_t response[16];
    uint32_t length = 0;
    ASSERT_TRUE(HidExchangeOn(dev, command.data(), command.size(), response, sizeof(response), &length));
    ASSERT_EQ(dev.sent.size(), 1u);
    Report expected(65, 0);
    std::copy(command.begin(), command.end(), expected.begin() + 1);
    EXPECT_EQ(dev.sent[0], expected);
}

// The reads follow from L + 4 bytes: 60 gives 64 and one report, 61 gives 65 and two, 3068 gives
// 3072 and exactly 48.
struct ResponseCase {
    size_t data_length;
    size_t reads;
};
void PrintTo(const ResponseCase& c, std::ostream* os) {
    *os << c.data_length;
}

class ResponseReports : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseReports, JoinedFromTheirReports) {
    const Bytes data = Sequence(GetParam().data_length, 7);
    ScriptedDevice dev;
    dev.script = fakes::ResponseReports(data, 0x6A, 0x82);
    const Bytes command = {0x00, 0xB0, 0x00, 0x00, 0x10};
    // One byte longer than the capacity passed in, so that response[length] below can still be
    // read when the response fills the capacity.
    std::vector<uint8_t> response(kMaxResponse + 1, 0xCC);
    uint32_t length = 0;
    ASSERT_TRUE(HidExchangeOn(dev, command.data(), command.size(), response.data(), kMaxResponse, &length));
    EXPECT_EQ(dev.reads, GetParam().reads);
    // An ASSERT, because the lines below use length as an index.
    ASSERT_EQ(length, data.size() + 2);
    Bytes expected = data;
    expected.push_back(0x6A);
    expected.push_back(0x82);
    EXPECT_EQ(Bytes(response.begin(), response.begin() + length), expected);
    EXPECT_EQ(response[length], 0xCC) << "nothing written past the response";
}

INSTANTIATE_TEST_SUITE_P(Lengths, ResponseReports,
                         ::testing::Values(ResponseCase{0, 1}, ResponseCase{60, 1}, ResponseCase{61, 2},
                                           ResponseCase{124, 2}, ResponseCase{125, 3},
                                           ResponseCase{3068, 48}),
                         [](const auto& info) { return "L" + std::to_string(info.param.data_length); });

TEST(ResponseReports, PaddingAfterTheStatusWordIsIgnored) {
    ScriptedDevice dev;
    dev.script = fakes::ResponseReports({0x11, 0x22}, 0x90, 0x00);
    // Index 0 is the report id, 1 and 2 the length, 3 and 4 the data, 5 and 6 the status word, so
    // the padding starts at 7.
    for (size_t i = 7; i < 65; ++i) dev.script[0][i] = 0xEE;
    const Bytes command = {0x00, 0x84, 0x00, 0x00, 0x02};
    uint8_t response[8] = {};
    uint32_t length = 0;
    ASSERT_TRUE(HidExchangeOn(dev, command.data(), command.size(), response, sizeof(response), &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(Bytes(response, response + 4), (Bytes{0x11, 0x22, 0x90, 0x00}));
    EXPECT_EQ(response[4], 0);
}

// Every failure: false, the caller's buffer and length untouched.
struct FailureCase {
    const char* name;
    size_t command_length;
    size_t header_length;  // L announced by the first report
    size_t capacity;
    // Counted from zero, like fail_read_at; -1 means that no call fails.
    int fail_send_at;
    int fail_read_at;
    // A failing read is counted as well: a failure at index 0 expects one read.
    size_t expected_reads;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ExchangeFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExchangeFailures, LeaveTheBufferUntouched) {
    const FailureCase& c = GetParam();
    const Bytes command = Sequence(c.command_length);
    ScriptedDevice dev;
    dev.fail_send_at = c.fail_send_at;
    dev.fail_read_at = c.fail_read_at;
    if (c.header_length <= kMaxResponse) {
        dev.script = fakes::ResponseReports(Sequence(c.header_length), 0x90, 0x00);
    } else {
        // The length goes straight into the header with no data to match. Sixty copies are queued
        // so that a reader that carried on would find more reports and be caught by the read
        // count.
        Report r(65, 0);
        r[1] = static_cast<uint8_t>(c.header_length >> 8);
        r[2] = static_cast<uint8_t>(c.header_length);
        dev.script.assign(60, r);
    }
    std::vector<uint8_t> response(4000, 0xCC);
    uint32_t length = 12345;
    EXPECT_FALSE(HidExchangeOn(dev, command.data(), command.size(), response.data(), c.capacity, &length));
    EXPECT_EQ(length, 12345u);
    EXPECT_EQ(std::count(response.begin(), response.end(), 0xCC), 4000);
    EXPECT_EQ(dev.reads, c.expected_reads);
}

// LongerThanCapacity needs 100 + 2 bytes and offers 101. LaterReadFails has 204 stream bytes in
// four reports and loses the third. In LastPartialReadFails the second report carries just one
// byte of the 65.
INSTANTIATE_TEST_SUITE_P(Cases, ExchangeFailures,
                         ::testing::Values(
                             // L = 3069: a stream of 3073 bytes, refused after the first report.
                             FailureCase{"StreamOverLimit", 5, 3069, kMaxResponse, -1, -1, 1},
                             FailureCase{"HeaderFFFF", 5, 0xFFFF, kMaxResponse, -1, -1, 1},
                             FailureCase{"LongerThanCapacity", 5, 100, 101, -1, -1, 1},
                             FailureCase{"FirstSendFails", 65, 10, kMaxResponse, 0, -1, 0},
                             FailureCase{"SecondSendFails", 65, 10, kMaxResponse, 1, -1, 0},
                             FailureCase{"FirstReadFails", 5, 10, kMaxResponse, -1, 0, 1},
                             FailureCase{"LaterReadFails", 5, 200, kMaxResponse, -1, 2, 3},
                             FailureCase{"LastPartialReadFails", 5, 61, kMaxResponse, -1, 1, 2},
                             FailureCase{"ShortScript", 5, 500, kMaxResponse, -1, 4, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A good answer is queued, so the refusal can only come from the command's length, and the empty
// dev.sent shows that it comes before the first report.
TEST(ExchangeFailures, OverlongCommandIsNotSent) {
    ScriptedDevice dev;
    dev.script = fakes::ResponseReports({}, 0x90, 0x00);
    const Bytes command(kMaxCommandLength + 1, 0x55);
    uint8_t response[8];
    uint32_t length = 0;
    EXPECT_FALSE(HidExchangeOn(dev, command.data(), command.size(), response, sizeof(response), &length));
    EXPECT_TRUE(dev.sent.empty());
}

TEST(ExchangeFailures, NoHandleAtTheIndex) {
    const Bytes command = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t response[16];
    uint32_t length = 0;
    // The test opens no device beforehand, so the negative index and the plausible ones must be
    // refused alike.
    for (int index : {-1, 0, 1, 2}) {
        EXPECT_FALSE(HidExchange(index, command.data(), command.size(), response, sizeof(response), &length));
    }
}

}  // namespace
