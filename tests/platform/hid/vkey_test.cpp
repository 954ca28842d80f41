// The virtual-key backend against a scripted socket server: the listing, the
// A/S/G frames, and a key that refuses, answers short or goes away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/hid.h"

namespace {

// Serves one connection: for each 66-byte request, `reply` gives the bytes to
// send back (a reply of another length than 66 is sent and the connection
// closed; an empty one closes it at once).
class ScriptedServer {
  public:
    using Reply = std::function<std::vector<uint8_t>(const uint8_t* request)>;

    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not been reached yet.
    ScriptedServer(const std::string& path, Reply reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        thread_ = std::thread([this] { Serve(); });
    }
    // The shutdown wakes a thread still blocked in accept, as happens when no client ever
    // connected. It does not end a connection already accepted, so a client device has to be
    // closed first; tests declare the device after the server for that. After Join() the thread is
    // no longer joinable and is skipped.
    ~ScriptedServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    // Waits until the served connection has closed; `requests` is then final.
    void Join() { thread_.join(); }
    // Filled by the serving thread without a lock, so read it only after Join().
    std::vector<std::vector<uint8_t>> requests;

  private:
    void Serve() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        uint8_t request[66];
        for (;;) {
            size_t got = 0;
            // A stream socket may deliver a request in pieces, so bytes are collected until 66
            // have come. Ending with fewer means the client closed the connection or the read
            // failed.
            while (got < sizeof(request)) {
                ssize_t n = recv(c, request + got, sizeof(request) - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got < sizeof(request)) break;
            requests.emplace_back(request, request + 66);
            std::vector<uint8_t> answer = reply_(request);
            // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE
            // that would kill the test process.
            if (answer.empty() || send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
            if (answer.size() != 66) break;  // a short reply: the key goes away
        }
        close(c);
    }
    Reply reply_;
    int fd_ = -1;
    std::thread thread_;
};

// Declared first in the tests, so it is destroyed last, after the servers in its folder have
// stopped.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/skf_vkey_backend.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Builds a 66-byte frame padded with zeros: byte 0 is the status of a reply or the letter of a
// request, the body starts at byte 1. The copy is unchecked, so a body may have at most 65 bytes.
std::vector<uint8_t> Frame(uint8_t status, std::vector<uint8_t> body = {}) {
    std::vector<uint8_t> f(66, 0);
    f[0] = status;
    std::copy(body.begin(), body.end(), f.begin() + 1);
    return f;
}

TEST(VirtualKeyBackend, ListsSocketsInNameOrderAndTagsByFileName) {
    TempDir dir;
    auto reply = [](const uint8_t*) { return Frame(0); };
    // Servers start in the order b, a, so a listing in order of creation would fail. The two "0-"
    // entries below would sort first if the backend took a plain file or a folder for a key.
    ScriptedServer b(dir.path + "/b.sock", reply);
    ScriptedServer a(dir.path + "/a.sock", reply);
    ScriptedServer c(dir.path + "/key10", reply);
    std::ofstream(dir.path + "/0-not-a-socket.sock") << "x";
    std::filesystem::create_directory(dir.path + "/0-folder");
    auto backend = platform::MakeVirtualKeyBackend(dir.path);
    EXPECT_EQ(backend->ListInterfaces(),
              (std::vector<std::string>{dir.path + "/a.sock", dir.path + "/b.sock", dir.path + "/key10"}));
    EXPECT_EQ(backend->Tag(dir.path + "/a.sock"), "a.sock");
    // A missing folder counts as one without keys, not as an error.
    EXPECT_TRUE(platform::MakeVirtualKeyBackend(dir.path + "/missing")->ListInterfaces().empty());
    EXPECT_EQ(backend->Open(dir.path + "/0-not-a-socket.sock"), nullptr);
    EXPECT_EQ(backend->Open(dir.path + "/gone.sock"), nullptr);
}

// A key binds its socket under a hidden name before linking it into place:
// hidden names are not listed (a walk would meet one as it goes away).
TEST(VirtualKeyBackend, HiddenSocketsAreNotListed) {
    TempDir dir;
    auto reply = [](const uint8_t*) { return Frame(0); };
    ScriptedServer hidden(dir.path + "/.k0.sock.123.tmp", reply);
    ScriptedServer key(dir.path + "/k0.sock", reply);
    auto backend = platform::MakeVirtualKeyBackend(dir.path);
    EXPECT_EQ(backend->ListInterfaces(), std::vector<std::string>{dir.path + "/k0.sock"});
}

TEST(VirtualKeyBackend, FramesOfTheThreeOperations) {
    TempDir dir;
    // Attributes come low byte first: B4 04 is vendor 0x04B4, 20 12 is product 0x1220 and 00 01 is
    // release 0x0100.
    ScriptedServer key(dir.path + "/k.sock", [](const uint8_t* r) {
        if (r[0] == 'A') return Frame(0, {0xB4, 0x04, 0x20, 0x12, 0x00, 0x01});
        if (r[0] == 'G') return Frame(0, {0x00, 0x00, 0x02, 0x90, 0x00});
        return Frame(0);
    });
    auto backend = platform::MakeVirtualKeyBackend(dir.path);
    auto dev = backend->Open(dir.path + "/k.sock");
    ASSERT_NE(dev, nullptr);
    platform::HidAttributes a;
    ASSERT_TRUE(dev->GetAttributes(&a));
    EXPECT_EQ(a.vendor_id, 0x04B4);
    EXPECT_EQ(a.product_id, 0x1220);
    EXPECT_EQ(a.release, 0x0100);
    // Byte 0 is the report id. The whole 65-byte report travels in bytes 1-65 of the 'S' frame, so
    // the id lands in byte 1.
    uint8_t report[65] = {0, 0x00, 0x84, 0x00, 0x00, 0x08};
    ASSERT_TRUE(dev->SetFeature(report));
    // Clears what was sent, so the bytes compared below can only come from the reply.
    std::memset(report, 0, sizeof(report));
    ASSERT_TRUE(dev->GetFeature(report));
    // Reply bytes 1-65 are the report: id 0, then L = 0002 and 90 00.
    EXPECT_EQ(std::vector<uint8_t>(report, report + 6),
              (std::vector<uint8_t>{0x00, 0x00, 0x02, 0x90, 0x00, 0x00}));
    dev.reset();  // closes the connection
    key.Join();
    ASSERT_EQ(key.requests.size(), 3u);
    EXPECT_EQ(key.requests[0], Frame('A'));
    EXPECT_EQ(key.requests[1], Frame('S', {0, 0x00, 0x84, 0x00, 0x00, 0x08}));
    EXPECT_EQ(key.requests[2], Frame('G'));
}

struct BadReply {
    const char* name;
    std::function<std::vector<uint8_t>(const uint8_t*)> reply;
};

// GoogleTest finds this overload by the argument's namespace and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const BadReply& b, std::ostream* os) {
    *os << b.name;
}

class VirtualKeyFailures : public ::testing::TestWithParam<BadReply> {};

TEST_P(VirtualKeyFailures, FailAndStayFailed) {
    TempDir dir;
    ScriptedServer key(dir.path + "/k.sock", GetParam().reply);
    // The backend is not kept beyond this statement, so an open device has to work without the
    // caller holding on to it.
    auto dev = platform::MakeVirtualKeyBackend(dir.path)->Open(dir.path + "/k.sock");
    ASSERT_NE(dev, nullptr);
    uint8_t report[65];
    // The fill shows whether a failed read touched the caller's buffer. The short reply is the
    // telling case: its 30 zero bytes begin with a good status, yet nothing may be copied because
    // the frame is incomplete.
    std::memset(report, 0xCC, sizeof(report));
    EXPECT_FALSE(dev->GetFeature(report));
    EXPECT_EQ(std::count(report, report + 65, 0xCC), 65) << "no partial report";
    EXPECT_FALSE(dev->SetFeature(report)) << "a broken stream stays broken";
    platform::HidAttributes a;
    EXPECT_FALSE(dev->GetAttributes(&a));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VirtualKeyFailures,
    ::testing::Values(BadReply{"StatusNotDone", [](const uint8_t*) { return Frame(1); }},
                      BadReply{"ShortReplyThenClose",
                               [](const uint8_t*) { return std::vector<uint8_t>(30, 0); }},
                      BadReply{"ClosedWithoutReply", [](const uint8_t*) { return std::vector<uint8_t>{}; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
