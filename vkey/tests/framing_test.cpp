// Command assembly and the response stream, in-process with a table of test
// instructions of each length shape, and over the socket.
#include "framing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "card.h"
#include "command_table.h"
#include "fixture.h"

namespace vkey {
namespace {

// Test instructions: 80 01 answers P1 P2 bytes of data; the others echo
// the data they received, so that the rule's cut shows in the response.
CommandTable TestTable() {
    CommandTable t;
    t.Add({0x80, 0x01, NoData(),
           [](Card&, const Apdu& a) {
               return Response::Ok(std::vector<uint8_t>(size_t{a.p1} << 8 | a.p2, 0xA5));
           },
           "SIZED"});
    auto echo = [](Card&, const Apdu& a) {
        return Response::Ok(std::vector<uint8_t>(a.data.begin(), a.data.end()));
    };
    t.Add({0x80, 0x02, ShortData(), echo, "SHORT"});
    t.Add({0x80, 0x32, TwoByteLength(), echo, "BLOCK"});
    t.Add({0x80, 0x3F, Custom([](auto h) -> size_t { return h[2] == 0x04 ? 29 : 5 + h[4]; }, 5), echo,
           "KEYLOAD"});
    t.Add({0x00, 0x83, Fixed(6, 6), echo, "RANDOM"});
    return t;
}

struct Harness {
    CommandTable table = TestTable();
    MemorySink sink;
    Card card{Store{}, table, {}, &sink};
    Session session{card, table};

    // Sends the command in payloads, reads the stream; payload count in *gets.
    Response Exchange(const std::vector<uint8_t>& cmd, int* gets = nullptr) {
        for (size_t off = 0; off < cmd.size(); off += 64) {
            Payload p{};
            std::copy_n(cmd.begin() + static_cast<long>(off), std::min<size_t>(64, cmd.size() - off),
                        p.begin());
            session.SetReport(p);
        }
        Payload p = session.GetReport();
        const size_t total = (size_t{p[0]} << 8 | p[1]) + 4;
        std::vector<uint8_t> stream(p.begin(), p.end());
        int n = 1;
        while (stream.size() < total) {
            p = session.GetReport();
            stream.insert(stream.end(), p.begin(), p.end());
            ++n;
        }
        if (gets) *gets = n;
        Response r;
        r.data.assign(stream.begin() + 2, stream.begin() + static_cast<long>(total) - 2);
        r.sw = static_cast<uint16_t>(stream[total - 2] << 8 | stream[total - 1]);
        return r;
    }
};

TEST(Framing, ResponseStreamTakesAsManyReportsAsItsLength) {
    struct Case {
        size_t length;
        int reports;
    } cases[] = {{0, 1}, {60, 1}, {61, 2}, {124, 2}, {125, 3}, {3068, 48}};
    for (const auto& c : cases) {
        Harness h;
        int gets = 0;
        std::vector<uint8_t> cmd = {0x80, 0x01, static_cast<uint8_t>(c.length >> 8),
                                    static_cast<uint8_t>(c.length), 0x00};
        Response r = h.Exchange(cmd, &gets);
        EXPECT_EQ(r.sw, 0x9000) << c.length;
        EXPECT_EQ(r.data, std::vector<uint8_t>(c.length, 0xA5)) << c.length;
        EXPECT_EQ(gets, c.reports) << c.length;
    }
}

TEST(Framing, EachLengthRuleCutsTheCommandWhereItSays) {
    std::vector<uint8_t> block = {0x80, 0x32, 0x00, 0x00, 0x07, 0x00};  // 1792 bytes
    std::vector<uint8_t> payload(1792);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    block.insert(block.end(), payload.begin(), payload.end());
    std::vector<uint8_t> des_key(24);
    for (size_t i = 0; i < 24; ++i) des_key[i] = static_cast<uint8_t>(0x30 + i);
    std::vector<uint8_t> keyload = {0x80, 0x3F, 0x04, 0x00, 0x10};
    keyload.insert(keyload.end(), des_key.begin(), des_key.end());
    std::vector<uint8_t> short_cmd = {0x80, 0x02, 0, 0, 0x3C};  // 65 bytes: two reports
    std::vector<uint8_t> short_data(60, 0x11);
    short_cmd.insert(short_cmd.end(), short_data.begin(), short_data.end());
    short_cmd.push_back(0x11);  // Lc 3C: this 61st byte is past the command

    Harness h;
    EXPECT_EQ(h.Exchange(block).data, payload);
    EXPECT_EQ(h.Exchange(keyload).data, des_key);
    Response r = h.Exchange(short_cmd);  // data past Lc
    EXPECT_EQ(r.sw, 0x6700);
    short_cmd[4] = 0x3D;
    EXPECT_EQ(h.Exchange(short_cmd).data, std::vector<uint8_t>(61, 0x11));
    EXPECT_EQ(h.Exchange({0x00, 0x83, 0x00, 0x00, 0x12, 0x34}).data.size(), 0u);
}

TEST(Framing, CommandCutShortOrUnknownIsRefused) {
    Harness h;
    // Block cipher announcing 100 bytes, only the first report sent.
    std::vector<uint8_t> cut = {0x80, 0x32, 0x00, 0x00, 0x00, 0x64};
    cut.resize(64, 0x22);
    EXPECT_EQ(h.Exchange(cut).sw, 0x6700);
    EXPECT_EQ(h.Exchange({0x90, 0x01, 0, 0, 0}).sw, 0x6E00);                // unknown class
    EXPECT_EQ(h.Exchange({0x00, 0x01, 0, 0, 0}).sw, 0x6E00);                // INS 01 is known only with 80
    EXPECT_EQ(h.Exchange({0x80, 0x77, 0, 0, 0}).sw, 0x6D00);                // unknown instruction
    EXPECT_EQ(h.Exchange({0x80, 0x01, 0x00, 0x02, 0x00}).data.size(), 2u);  // still answering
}

TEST(Framing, GetBeforeAnyCommandReadsAnEmptyReport) {
    Harness h;
    Payload p = h.session.GetReport();
    EXPECT_EQ(p, Payload{});
}

using vkey::test::KeyTest;

TEST_F(KeyTest, AttributesAreTheKeysIdentity) {
    std::array<uint8_t, 66> reply;
    ASSERT_TRUE(c_.Request('A', {}, &reply));
    EXPECT_EQ(reply[0], 0);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 1, reply.begin() + 7), test::Hex("B4 04 20 12 00 01"));
    ASSERT_TRUE(c_.Request('X', {}, &reply));
    EXPECT_NE(reply[0], 0);  // unknown operation
}

class OtherAttributes : public KeyTest {
    std::vector<std::string> ExtraArgs() override {
        return {"--vendor-id", "1234", "--product-id", "0x5678", "--release", "9A"};
    }
};

TEST_F(OtherAttributes, AreReported) {
    std::array<uint8_t, 66> reply;
    ASSERT_TRUE(c_.Request('A', {}, &reply));
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 1, reply.begin() + 7), test::Hex("34 12 78 56 9A 00"));
}

TEST_F(KeyTest, CommandsSpanningReportsAndTrailingBytes) {
    ASSERT_EQ(Sw("80 E0 02 00 07 00 10 00 0F 0F 01 00"), 0x9000);  // 256-byte EF, selected
    std::vector<uint8_t> data(240);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
    ASSERT_EQ(Sw(test::Cmd("00 D6 00 10", data)), 0x9000);  // 245 bytes, four reports
    test::Answer a = c_.Transmit("00 B0 00 10 F0");
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(a.data, data);
    // Lc 2 with a third data byte in the report: the data disagrees with Lc.
    EXPECT_EQ(Sw("00 A4 02 00 02 00 10 77"), 0x6700);
    // A command cut short: UPDATE BINARY of 100 bytes, one report, then G.
    std::vector<uint8_t> cut = test::Cmd("00 D6 00 00", std::vector<uint8_t>(100, 0xEE));
    ASSERT_TRUE(c_.SendPayload(cut.data(), 64));
    EXPECT_EQ(c_.ReadResponse().sw, 0x6700);
    a = c_.Transmit("00 B0 00 00 10");  // nothing was written
    EXPECT_EQ(a.data, std::vector<uint8_t>(16, 0));
}

TEST_F(KeyTest, ManyConnectionsShareOneCardEachWithItsOwnCommand) {
    test::WireClient other;
    ASSERT_TRUE(other.Connect(key_.socket_path()));
    ASSERT_EQ(Sw("80 E0 02 00 07 00 10 00 0F 0F 01 00"), 0x9000);
    // This connection starts a two-report command; the other runs its own
    // commands in between; then this one finishes.
    std::vector<uint8_t> update = test::Cmd("00 D6 00 00", std::vector<uint8_t>(100, 0x42));
    ASSERT_TRUE(c_.SendPayload(update.data(), 64));
    EXPECT_EQ(other.Transmit("00 A4 02 00 02 00 10").sw, 0x9000);
    EXPECT_EQ(other.Transmit("00 B0 00 00 01").data, test::Hex("00"));
    ASSERT_TRUE(c_.SendPayload(update.data() + 64, update.size() - 64));
    EXPECT_EQ(c_.ReadResponse().sw, 0x9000);
    EXPECT_EQ(other.Transmit("00 B0 00 00 02").data, test::Hex("42 42"));

    // Several clients at once, each in its own thread.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            test::WireClient w;
            if (!w.Connect(key_.socket_path())) return;
            for (int i = 0; i < 20; ++i) {
                if (w.Transmit("00 84 00 00 08").data.size() == 8) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace vkey
