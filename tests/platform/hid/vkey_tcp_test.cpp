// The TCP virtual-key backend against scripted loopback listeners: the
// setting's entries, presence by connection, the frames over TCP, and the
// listing watcher.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/hid.h"
#include "platform/watcher.h"

namespace {

// A key on 127.0.0.1: answers 'A' with the key's attributes and every other
// request with status 0; counts the connections it accepted. Stop closes
// the listener; Start opens it again on the same port.
class TcpKey {
  public:
    TcpKey() { Start(); }
    ~TcpKey() { Stop(); }

    // Start and Stop can alternate on one object. The listener, its thread and the port are set up
    // here, and only the port number survives a Stop.
    void Start() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Connections closed by an earlier Stop may still linger in the kernel, and this option
        // lets the same port be bound again despite them.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On the first Start port_ is 0, so the kernel picks a free port and getsockname reads it
        // back below. A later Start binds that same number, so Address() stays valid over a
        // restart.
        a.sin_port = htons(port_);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Must be cleared before the thread starts: after a Stop it is still true, and Serve would
        // leave its loop at once.
        stop_ = false;
        thread_ = std::thread([this] { Serve(); });
    }
    // A negative fd_ marks the key as stopped, so the destructor does nothing after an explicit
    // Stop.
    void Stop() {
        if (fd_ < 0) return;
        // The order matters. Stop sets stop_ and then reads conn_, while Serve sets conn_ and then
        // reads stop_, so at least one of them sees the other and shuts the connection down.
        // Otherwise Serve could stay in recv and the join would hang.
        stop_ = true;
        const int c = conn_.load();
        if (c >= 0) shutdown(c, SHUT_RDWR);  // a connection still open ends too
        // The join comes before the close, so Serve never polls or accepts on a descriptor that is
        // already closed.
        thread_.join();
        close(fd_);
        fd_ = -1;
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

  private:
    // Serves one connection at a time until the peer closes it or Stop shuts it down; later
    // connections wait in the listen queue meanwhile.
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit is what lets an idle thread notice stop_, as nothing else wakes it
            // from the poll.
            if (poll(&p, 1, 20) != 1) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++accepted_;
            conn_ = c;
            if (stop_) shutdown(c, SHUT_RDWR);
            uint8_t request[66];
            for (;;) {
                size_t got = 0;
                // TCP may deliver a 66-byte request in pieces, so they are gathered first. An end
                // of stream or an error part way drops the connection without a reply.
                while (got < sizeof request) {
                    ssize_t n = recv(c, request + got, sizeof request - got, 0);
                    if (n <= 0) break;
                    got += static_cast<size_t>(n);
                }
                if (got < sizeof request) break;
                uint8_t reply[66] = {};
                if (request[0] == 'A') {
                    // Each pair is low byte first: B4 04 is 0x04B4, 20 12 is 0x1220 and 00 01 is
                    // 0x0100, as FramesTravelOverTcp expects. reply[0] stays 0, the status.
                    const uint8_t attributes[6] = {0xB4, 0x04, 0x20, 0x12, 0x00, 0x01};
                    std::memcpy(reply + 1, attributes, sizeof attributes);
                } else if (request[0] == 'G') {
                    // Only the low byte of the port fits: port 40000 (0x9C40) gives 0x40. The
                    // caller finds it in report[1], because the status byte in front is not part
                    // of the report.
                    reply[2] = static_cast<uint8_t>(port_);  // tells the keys apart
                }
                if (send(c, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
            }
            // Cleared before the close, so that a Stop reading it afterwards does not shut down a
            // descriptor that was given up.
            conn_ = -1;
            close(c);
        }
    }

    int fd_ = -1;
    std::atomic<int> conn_{-1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A port on which nobody listens (any more).
uint16_t FreePort() {
    // The port is read before k is destroyed, and the destructor closes the listener, so the port
    // is closed by the time the caller has the number.
    TcpKey k;
    return k.port();
}

TEST(VirtualKeyTcpBackend, ListsPresentKeysInSettingOrder) {
    TcpKey a, b;
    const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
    // A dead port first, empty entries, a duplicate, the keys out of port order.
    auto backend = platform::MakeVirtualKeyTcpBackend("," + dead + "," + b.Address() + ",," + a.Address() + "," +
                                                      b.Address() + ",");
    // The dead port drops out, empty entries count for nothing, and b is listed once, at its first
    // place ahead of a.
    EXPECT_EQ(backend->ListInterfaces(), (std::vector<std::string>{b.Address(), a.Address()}));
    EXPECT_EQ(backend->Tag(a.Address()), a.Address());
    EXPECT_TRUE(backend->TakeNotes().empty());
    EXPECT_EQ(backend->Open(dead), nullptr);
    EXPECT_EQ(backend->Open("127.0.0.2:" + std::to_string(a.port())), nullptr) << "not in the setting";
}

TEST(VirtualKeyTcpBackend, FramesTravelOverTcp) {
    TcpKey a;
    auto backend = platform::MakeVirtualKeyTcpBackend("[::1]:1," + a.Address());
    auto dev = backend->Open(a.Address());
    ASSERT_NE(dev, nullptr);
    platform::HidAttributes attrs;
    ASSERT_TRUE(dev->GetAttributes(&attrs));
    EXPECT_EQ(attrs.vendor_id, 0x04B4);
    EXPECT_EQ(attrs.product_id, 0x1220);
    EXPECT_EQ(attrs.release, 0x0100);
    uint8_t report[65] = {0, 1, 2, 3};
    ASSERT_TRUE(dev->SetFeature(report));
    ASSERT_TRUE(dev->GetFeature(report));
    EXPECT_EQ(report[1], static_cast<uint8_t>(a.port()));
    a.Stop();  // the key goes away: the open device fails and stays failed
    EXPECT_FALSE(dev->GetFeature(report));
    EXPECT_FALSE(dev->GetAttributes(&attrs));
}

// Refused entries are no keys, are never connected to, and are named in the
// log by position only.
TEST(VirtualKeyTcpBackend, RefusedEntriesAreNeverConnectedTo) {
    TcpKey a;
    const std::string port = std::to_string(a.port());
    // Several of these carry the live port of a, so a backend that resolved or normalised them
    // could really reach the listener and raise accepted().
    const std::vector<std::string> refused = {"localhost:" + port, "127.0.0.01:" + port, "127.1:" + port,
                                              "0.0.0.0:" + port,   "[::]:" + port,       "10.1.2.3:" + port,
                                              "127.0.0.1:0",        "127.0.0.1"};
    std::string list;
    for (const auto& r : refused) list += r + ",";
    auto backend = platform::MakeVirtualKeyTcpBackend(list);
    EXPECT_TRUE(backend->ListInterfaces().empty());
    EXPECT_EQ(backend->Open("localhost:" + port), nullptr);
    EXPECT_EQ(a.accepted(), 0);
    const auto notes = backend->TakeNotes();
    ASSERT_EQ(notes.size(), refused.size());
    for (size_t i = 0; i < notes.size(); ++i) {
        // Positions count from 1, so notes[0] must name entry 1. The space after the number keeps
        // entry 1 from matching entry 10.
        EXPECT_NE(notes[i].find("entry " + std::to_string(i + 1) + " "), std::string::npos) << notes[i];
        EXPECT_EQ(notes[i].find(port), std::string::npos) << "the entry's text stays out: " << notes[i];
        EXPECT_EQ(notes[i].find("localhost"), std::string::npos) << notes[i];
    }
    EXPECT_TRUE(backend->TakeNotes().empty()) << "each note once";
}

TEST(VirtualKeyTcpBackend, TakesAtMostSixteenKeys) {
    TcpKey last;
    std::string list;
    // The sixteen addresses differ, so the entries stay distinct even if FreePort returns the same
    // port twice. The live key is the seventeenth, so an empty listing shows that it was left out.
    for (int i = 1; i <= 16; ++i) list += "127.0.0." + std::to_string(i) + ":" + std::to_string(FreePort()) + ",";
    auto backend = platform::MakeVirtualKeyTcpBackend(list + last.Address());
    EXPECT_TRUE(backend->ListInterfaces().empty());
    EXPECT_EQ(last.accepted(), 0);
    ASSERT_EQ(backend->TakeNotes().size(), 1u);
}

class RecordingSink final : public platform::DeviceChangeSink {
  public:
    void OnDeviceChange(platform::DeviceChange change, const std::string& path) override {
        changes.emplace_back(change, path);
    }
    void OnWatchNote(const std::string&) override {}
    std::vector<std::pair<platform::DeviceChange, std::string>> changes;
};

TEST(VirtualKeyTcpWatcher, ReportsRemovalsThenArrivalsBetweenLooks) {
    TcpKey a, b, c;
    // Stopped before the watcher is made, so the starting state is a and c present, b absent.
    b.Stop();
    auto backend = platform::MakeVirtualKeyTcpBackend(a.Address() + "," + b.Address() + "," + c.Address());
    // The watcher is given no backend, so this one has to be in place before it is made.
    platform::SetHidBackendForTest(backend.get());
    RecordingSink sink;
    auto watcher = platform::MakeVirtualKeyTcpWatcher(1000);
    // There is no descriptor to wait on; changes are found by calling Recover again after the
    // interval given above.
    EXPECT_EQ(watcher->Descriptor(), -1);
    EXPECT_EQ(watcher->RecoverAfterMs(), 1000);
    watcher->Recover(sink);
    EXPECT_TRUE(sink.changes.empty()) << "nothing changed";
    b.Start();
    c.Stop();
    a.Stop();
    watcher->Recover(sink);
    using platform::DeviceChange;
    const std::vector<std::pair<DeviceChange, std::string>> want = {
        {DeviceChange::kRemoval, a.Address()},
        {DeviceChange::kRemoval, c.Address()},
        {DeviceChange::kArrival, b.Address()},
    };
    std::vector<std::pair<DeviceChange, std::string>> got = sink.changes;
    // Removals come first; within each kind the order is the watcher's own.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, DeviceChange::kRemoval);
    EXPECT_EQ(got[1].first, DeviceChange::kRemoval);
    // Pairs compare by change and then by path, so this orders the two removals by address. The
    // third element is left alone, so the arrival must really come last.
    std::sort(got.begin(), got.begin() + 2);
    std::vector<std::pair<DeviceChange, std::string>> sorted_want = want;
    std::sort(sorted_want.begin(), sorted_want.begin() + 2);
    EXPECT_EQ(got, sorted_want);
    // The backend is local to this test, so the global pointer to it is taken back before it is
    // destroyed.
    platform::SetHidBackendForTest(nullptr);
}

}  // namespace
