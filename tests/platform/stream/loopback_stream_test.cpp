// Byte streams: the loopback address text, and the bounds on every wait
// against scripted TCP and Unix-socket peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

// For accepted texts the canonical form is what formatting the parsed address must give back.
struct AddressCase {
    const char* text;
    const char* canonical;  // nullptr: refused
};

TEST(LoopbackAddress, AcceptsLoopbackNumbersOnly) {
    const AddressCase cases[] = {
        {"127.0.0.1:5000", "127.0.0.1:5000"},
        {"127.255.3.4:65535", "127.255.3.4:65535"},
        {"127.0.0.1:1", "127.0.0.1:1"},
        {"[::1]:80", "[::1]:80"},
        {"127.0.0.1:0", nullptr},        // no port
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:08080", nullptr},    // leading zero
        {"127.0.0.01:80", nullptr},      // leading zero (octal to some parsers)
        {"127.1:80", nullptr},           // short form
        {"127.0.0.1.1:80", nullptr},
        {"127.0.0.256:80", nullptr},
        {"128.0.0.1:80", nullptr},
        {"10.0.0.1:80", nullptr},
        {"0.0.0.0:80", nullptr},
        {"[::]:80", nullptr},
        {"[::ffff:127.0.0.1]:80", nullptr},
        {"[::1]", nullptr},
        {"[::1]80", nullptr},
        {"::1:80", nullptr},
        {"localhost:80", nullptr},
        {"127.0.0.1", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:+80", nullptr},
        {"127.0.0.1:80 ", nullptr},
        {" 127.0.0.1:80", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        platform::LoopbackAddress a;
        const bool ok = platform::ParseLoopbackAddress(c.text, &a);
        EXPECT_EQ(ok, c.canonical != nullptr) << c.text;
        // Both are tested because a text accepted by mistake has a null canonical, which must not
        // reach the string comparison. The mismatch itself is already reported above.
        if (ok && c.canonical) {
            EXPECT_EQ(platform::FormatLoopbackAddress(a), c.canonical) << c.text;
        }
    }
    platform::LoopbackAddress a;
    // The third argument allows port 0, which the same text in the table above is refused for.
    EXPECT_TRUE(platform::ParseLoopbackAddress("127.0.0.1:0", &a, true));
    EXPECT_EQ(a.port, 0);
}

// A TCP listener on 127.0.0.1 with a free port; `serve` runs for each
// accepted connection on the listener's thread.
class TcpPeer {
  public:
    explicit TcpPeer(std::function<void(int)> serve) : serve_(std::move(serve)) {
        // The port is left at 0, so the kernel chooses a free one and getsockname reads it back.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // Filled in by hand, so the stream tests do not depend on the address parser.
        address_.ipv4[0] = 127;
        address_.ipv4[3] = 1;
        address_.port = ntohs(a.sin_port);
        // The thread takes a single connection, runs serve_ on it, closes it and ends. A second
        // connection would stay in the listen queue.
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            serve_(c);
            close(c);
        });
    }
    // On Linux the shutdown wakes a thread still blocked in accept, which then returns without
    // serving. The join also waits for a running serve_, so that function has to end by itself or
    // be told to before this runs.
    ~TcpPeer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    const platform::LoopbackAddress& address() const { return address_; }

  private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    platform::LoopbackAddress address_;
    std::thread thread_;
};

// Whole milliseconds, rounded down, on a clock that does not jump when the system time is set.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(LoopbackStream, SendsAndReceivesExactly) {
    TcpPeer peer([](int c) {
        uint8_t buf[10];
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = recv(c, buf + got, sizeof buf - got, 0);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        // Each byte goes back raised by one, so the reply can't be mistaken for the bytes that
        // were sent.
        for (auto& b : buf) b = static_cast<uint8_t>(b + 1);
        send(c, buf, 4, MSG_NOSIGNAL);  // in two pieces
        // The pause makes the 4 and 6 bytes likely to arrive apart, so ReceiveExactly has to go on
        // after a short read.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(c, buf + 4, 6, MSG_NOSIGNAL);
    });
    auto s = platform::ConnectLoopback(peer.address(), 2000, 2000);
    ASSERT_NE(s, nullptr);
    const uint8_t out[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(s->SendAll(out, sizeof out));
    uint8_t in[10] = {};
    ASSERT_TRUE(s->ReceiveExactly(in, sizeof in));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(in[i], i + 1);
}

// A peer that sends part of a reply late and then nothing: the whole call
// gives up when its own time is over, not a full time-out after the part.
TEST(LoopbackStream, PartialReplyDoesNotExtendTheWait) {
    // Declared before the peer so that it outlives the peer's thread, which reads it. It must be
    // set before the test ends, or the peer's destructor would wait in join for ever.
    std::atomic<bool> done{false};
    TcpPeer peer([&](int c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const uint8_t part[3] = {1, 2, 3};
        send(c, part, sizeof part, MSG_NOSIGNAL);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    // 2000 ms bound the connecting and 600 ms each later call. The 3 bytes arrive at about 400 ms,
    // inside the wait but far short of the 66 asked for.
    auto s = platform::ConnectLoopback(peer.address(), 2000, 600);
    ASSERT_NE(s, nullptr);
    uint8_t in[66];
    const auto start = Clock::now();
    EXPECT_FALSE(s->ReceiveExactly(in, sizeof in));
    const long ms = ElapsedMs(start);
    // 50 ms below the limit leaves room for timer rounding and still shows that the call did wait.
    EXPECT_GE(ms, 550);
    EXPECT_LT(ms, 950);  // 400 + 600 would be 1000
    // The next call has its whole time again.
    const auto again = Clock::now();
    EXPECT_FALSE(s->ReceiveExactly(in, sizeof in));
    EXPECT_GE(ElapsedMs(again), 550);
    done = true;
}

TEST(LoopbackStream, ClosedPeerFailsAtOnce) {
    TcpPeer peer([](int c) {
        const uint8_t part[3] = {1, 2, 3};
        send(c, part, sizeof part, MSG_NOSIGNAL);
    });
    // The receive limit is far above the 2000 ms checked below, so only the end of the stream can
    // make the call fail in time.
    auto s = platform::ConnectLoopback(peer.address(), 2000, 10000);
    ASSERT_NE(s, nullptr);
    uint8_t in[66];
    const auto start = Clock::now();
    EXPECT_FALSE(s->ReceiveExactly(in, sizeof in));
    EXPECT_LT(ElapsedMs(start), 2000);
    s->Close();
    // A closed stream must refuse to send by returning false.
    EXPECT_FALSE(s->SendAll(in, 1));
}

TEST(LoopbackStream, NobodyListeningOrNotLoopbackIsNoStream) {
    platform::LoopbackAddress closed;
    {
        TcpPeer peer([](int) {});
        // The address is copied out because the peer, and with it the listener, is gone at the end
        // of this block.
        closed = peer.address();
    }  // its port is free again
    const auto start = Clock::now();
    EXPECT_EQ(platform::ConnectLoopback(closed, 2000, 2000), nullptr);
    // A refused connection is reported at once, so using up the 2000 ms would mean the refusal was
    // missed.
    EXPECT_LT(ElapsedMs(start), 1000);
    platform::LoopbackAddress other = closed;
    // This address never went through the parser, so ConnectLoopback gets a non-loopback number
    // directly and must still give no stream.
    other.ipv4[0] = 10;
    EXPECT_EQ(platform::ConnectLoopback(other, 2000, 2000), nullptr);
    platform::LoopbackAddress zero;
    zero.ipv4[0] = 127;
    EXPECT_EQ(platform::ConnectLoopback(zero, 2000, 2000), nullptr);
}

TEST(LocalSocketStream, SilentPeerTimesOut) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char t[] = "/tmp/skf_stream.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string path = std::string(t) + "/s.sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a short fixed array (108 bytes on Linux); the path here takes only 29
    // characters.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);  // never accepted: the queue holds it
    auto s = platform::ConnectLocalSocket(path, 2000, 300);
    ASSERT_NE(s, nullptr);
    const uint8_t out[66] = {'A'};
    // The kernel completes the connection from the listen queue and buffers the 66 bytes, so
    // sending succeeds though nobody reads them.
    EXPECT_TRUE(s->SendAll(out, sizeof out));
    uint8_t in[66];
    const auto start = Clock::now();
    EXPECT_FALSE(s->ReceiveExactly(in, sizeof in));
    const long ms = ElapsedMs(start);
    EXPECT_GE(ms, 250);
    // Below the 2000 ms given for connecting, so the wait must have used the 300 ms limit.
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(platform::ConnectLocalSocket(path + ".missing", 2000, 300), nullptr);
    close(fd);
    std::filesystem::remove_all(t);
}

}  // namespace
