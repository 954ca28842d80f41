// The key on a loopback TCP port: the addresses --tcp takes, port 0 and the
// port file, a busy port, both transports at once, and the listener going
// with the key.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "wire_client.h"

namespace vkey::test {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A vkey process started with `args`, its output in a file.
class Process {
  public:
    // `max_files`: the process's descriptor limit, when not 0. `before`
    // runs with the process's id before the program starts.
    Process(const std::string& dir, std::vector<std::string> args, rlim_t max_files = 0,
            const std::function<void(pid_t)>& before = nullptr)
        : out_(dir + "/out") {
        args.insert(args.begin(), VKEY_PROGRAM);
        pid_ = ::fork();
        if (pid_ > 0 && before) {
            int status = 0;
            ::waitpid(pid_, &status, WUNTRACED);  // stopped itself, below
            before(pid_);
            ::kill(pid_, SIGCONT);
        }
        if (pid_ == 0) {
            if (before) ::raise(SIGSTOP);
            if (max_files != 0) {
                rlimit r{max_files, max_files};
                ::setrlimit(RLIMIT_NOFILE, &r);
            }
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }
    // Waits until `path` exists (true) or the process ends (false).
    bool WaitForFile(const std::string& path) {
        for (int i = 0; i < 1000; ++i) {
            if (std::filesystem::exists(path)) return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int Stop() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        return Wait();
    }
    int Wait() {
        if (pid_ <= 0) return exit_code_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
    }
    std::string output() const { return ReadFile(out_); }
    // The CPU time the process used so far, in clock ticks.
    long CpuTicks() const {
        std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }

  private:
    std::string out_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

// Reads up to `n` bytes from `fd`, until it has them all or the connection
// ends or times out; the count read.
size_t ReadWhole(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Connects to the key at `host` (numeric) and asks for its attributes; -1
// when nobody accepts, 0 when the exchange failed, 1 when it worked.
int AskAttributes(uint16_t port, const std::string& host = "127.0.0.1") {
    sockaddr_storage st{};
    socklen_t len;
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&st);
        a->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), &a->sin6_addr), 1);
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&st);
        a->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, host.c_str(), &a->sin_addr), 1);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    int fd = ::socket(st.ss_family, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&st), len) != 0) {
        ::close(fd);
        return -1;
    }
    uint8_t request[66] = {'A'};
    std::array<uint8_t, 66> reply{};
    size_t got = 0;
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) == 66) got = ReadWhole(fd, reply.data(), 66);
    ::close(fd);
    return got == 66 && reply[0] == 0 && reply[1] == 0xB4 && reply[2] == 0x04 ? 1 : 0;
}

// A connection to the key on 127.0.0.1; -1 when nobody accepts.
int ConnectTo(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(const std::string& port_file) {
    const std::string text = ReadFile(port_file);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the port file is written whole";
    return static_cast<uint16_t>(std::stoul(text));
}

// A new key at `address` (port 0: any free one) that writes its port to
// `port_file`, its state in `dir`; `extra` follows.
std::vector<std::string> TcpKeyArgs(const TempDir& dir, const std::string& port_file,
                                    const std::string& address = "127.0.0.1:0",
                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--tcp",           address,  "--port-file", port_file,         "--state",
                                     dir.path() + "/s", "--init", "--serial",    "0102030405060708"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(TcpOptions, OnlyLoopbackAddressesAreTaken) {
    const char* refused[] = {"0.0.0.0:0",      "[::]:0",        "192.168.1.1:0", "128.0.0.1:0",
                             "localhost:0",    "127.0.0.1",     "127.0.0.1:",    "127.0.0.1:65536",
                             "127.0.0.1:-1",   "127.1:0",       "127.0.0.01:0",  "127.0.0.1:00",
                             "[::ffff:127.0.0.1]:0", "::1:0",   "[::1]",         ""};
    for (const char* address : refused) {
        std::string out;
        EXPECT_EQ(RunVkey({"--tcp", address, "--state", "/nonexistent/s"}, &out), 1) << address;
        EXPECT_NE(out.find("--tcp takes a loopback address"), std::string::npos) << address << ": " << out;
    }
    std::string out;
    EXPECT_EQ(RunVkey({"--port-file", "/nonexistent/p", "--dir", "/tmp", "--state", "s"}, &out), 1)
        << "--port-file without --tcp";
    EXPECT_EQ(RunVkey({"--state", "s"}, &out), 1) << "neither --dir nor --tcp";
}

struct Served {
    const char* address;
    const char* host;
};

TEST(TcpOptions, LoopbackAddressesServeAndThePortFileGoesAtStop) {
    for (const Served& s : {Served{"127.0.0.1:0", "127.0.0.1"}, Served{"127.45.6.7:0", "127.45.6.7"},
                           Served{"[::1]:0", "::1"}}) {
        TempDir dir;
        const std::string port_file = dir.path() + "/port";
        Process key(dir.path(), TcpKeyArgs(dir, port_file, s.address));
        ASSERT_TRUE(key.WaitForFile(port_file)) << s.address << ": " << key.output();
        const uint16_t port = PortOf(port_file);
        EXPECT_NE(port, 0);
        EXPECT_EQ(AskAttributes(port, s.host), 1) << s.address;
        EXPECT_EQ(key.Stop(), 0);
        std::string printed = ":";
        printed += std::to_string(port);
        printed += "\n";
        EXPECT_NE(key.output().find(printed), std::string::npos)
            << "the port is printed: " << key.output();
        EXPECT_FALSE(std::filesystem::exists(port_file)) << s.address;
        EXPECT_EQ(AskAttributes(port, s.host), -1) << "the listener went with the key";
    }
}

TEST(TcpOptions, BusyPortHasItsOwnExitCode) {
    TempDir dir;
    const std::string port_file = dir.path() + "/port";
    Process first(dir.path(), {"--tcp", "127.0.0.1:0", "--port-file", port_file, "--state", dir.path() + "/a",
                               "--init", "--serial", "0102030405060708"});
    ASSERT_TRUE(first.WaitForFile(port_file)) << first.output();
    const std::string port = std::to_string(PortOf(port_file));
    std::string out;
    EXPECT_EQ(RunVkey({"--tcp", "127.0.0.1:" + port, "--state", dir.path() + "/b", "--init", "--serial",
                       "0102030405060708"},
                      &out),
              4);
    EXPECT_NE(out.find("in use"), std::string::npos) << out;
    EXPECT_EQ(AskAttributes(static_cast<uint16_t>(std::stoul(port))), 1) << "the first key still serves";
}

TEST(TcpOptions, SocketFolderAndTcpTogether) {
    TempDir dir;
    const std::string port_file = dir.path() + "/port";
    Process key(dir.path(), {"--dir", dir.path(), "--name", "k", "--tcp", "127.0.0.1:0", "--port-file", port_file,
                             "--state", dir.path() + "/s", "--init", "--serial", "0102030405060708"});
    ASSERT_TRUE(key.WaitForFile(port_file)) << key.output();
    WireClient unix_client;
    ASSERT_TRUE(unix_client.Connect(dir.path() + "/k.sock"));
    EXPECT_EQ(unix_client.Transmit("80 CA 00 01 08").data.size(), 8u);
    EXPECT_EQ(AskAttributes(PortOf(port_file)), 1);
    unix_client.Close();
    EXPECT_EQ(key.Stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/k.sock"));
    EXPECT_FALSE(std::filesystem::exists(port_file));
}

// A key that stops answering after N reports closes its TCP listener too.
TEST(TcpOptions, StopAfterClosesTheListener) {
    TempDir dir;
    const std::string port_file = dir.path() + "/port";
    Process key(dir.path(), TcpKeyArgs(dir, port_file, "127.0.0.1:0", {"--stop-after", "0"}));
    ASSERT_TRUE(key.WaitForFile(port_file)) << key.output();
    const uint16_t port = PortOf(port_file);
    EXPECT_EQ(AskAttributes(port), 1) << "attributes are no feature report";
    // One feature report: the key is pulled out.
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    uint8_t request[66] = {'G'};
    ASSERT_EQ(::send(fd, request, sizeof request, MSG_NOSIGNAL), 66);
    uint8_t reply[66];
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << "closed without a reply";
    ::close(fd);
    EXPECT_EQ(AskAttributes(port), -1);
    EXPECT_EQ(key.Stop(), 0);
}

// Out of descriptors, the key leaves further connections waiting in the
// queue instead of spinning on its ready listener, and takes them once
// descriptors are free again.
TEST(TcpOptions, OutOfDescriptorsTheKeyWaitsWithoutSpinning) {
    TempDir dir;
    const std::string port_file = dir.path() + "/port";
    Process key(dir.path(), TcpKeyArgs(dir, port_file), /*max_files=*/20);
    ASSERT_TRUE(key.WaitForFile(port_file)) << key.output();
    const uint16_t port = PortOf(port_file);
    std::vector<int> held;
    for (int i = 0; i < 30; ++i) {
        const int fd = ConnectTo(port);  // the queue takes what the key cannot
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = key.CpuTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long used = key.CpuTicks() - before;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, ticks_per_second / 4) << "a spinning key uses the whole second";
    for (int fd : held) ::close(fd);
    EXPECT_EQ(AskAttributes(port), 1) << "accepting resumed";
    EXPECT_EQ(key.Stop(), 0);
}

// The port file goes through a temporary name of its own: a link planted
// under that name is not followed.
TEST(TcpOptions, PortFileNeverWritesThroughAPlantedLink) {
    TempDir dir;
    const std::string port_file = dir.path() + "/port";
    const std::string victim = dir.path() + "/victim";
    { std::ofstream(victim) << "keep"; }
    Process key(dir.path(), TcpKeyArgs(dir, port_file), 0, [&](pid_t pid) {
        const std::string tmp = port_file + "." + std::to_string(pid) + ".tmp";
        ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
    });
    ASSERT_TRUE(key.WaitForFile(port_file)) << key.output();
    EXPECT_NE(PortOf(port_file), 0);
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(key.Stop(), 0);
}

// One 'A' exchange on an open connection, waiting at most `ms`.
bool Answers(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t request[66] = {'A'};
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != 66) return false;
    uint8_t reply[66];
    return ReadWhole(fd, reply, sizeof reply) == sizeof reply && reply[0] == 0;
}

// The key serves at most 1000 connections at once; the next one waits in
// the queue until one of them closes.
TEST(TcpOptions, AtMostAThousandConnectionsAtOnce) {
    rlimit mine{};
    ::getrlimit(RLIMIT_NOFILE, &mine);
    if (mine.rlim_max < 1200) GTEST_SKIP() << "needs 1200 descriptors, the hard limit is " << mine.rlim_max;
    const rlimit saved = mine;
    mine.rlim_cur = std::max<rlim_t>(mine.rlim_cur, 1200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    TempDir dir;
    const std::string port_file = dir.path() + "/port";
    Process key(dir.path(), TcpKeyArgs(dir, port_file), /*max_files=*/1200);
    ASSERT_TRUE(key.WaitForFile(port_file)) << key.output();
    const uint16_t port = PortOf(port_file);
    std::vector<int> held;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ConnectTo(port);
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
        ASSERT_TRUE(Answers(fd, 5000)) << "connection " << i;
    }
    const int waiting = ConnectTo(port);
    ASSERT_GE(waiting, 0);
    EXPECT_FALSE(Answers(waiting, 300)) << "the 1001st is not served";
    ::close(held.back());
    held.pop_back();
    // Its request is already sent: the reply comes once the key takes it.
    uint8_t reply[66];
    timeval tv{5, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(ReadWhole(waiting, reply, sizeof reply), sizeof reply) << "served once another closed";
    ::close(waiting);
    for (int fd : held) ::close(fd);
    EXPECT_EQ(key.Stop(), 0);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace vkey::test
