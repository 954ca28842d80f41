#include "wire_client.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vkey::test {

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/vkey-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p == nullptr) std::abort();
    path_ = p;
}

TempDir::~TempDir() {
    ::nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

WireClient::~WireClient() {
    Close();
}

void WireClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool WireClient::Connect(const std::string& socket_path) {
    Close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{10, 0};  // a key that does not answer fails the exchange
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Close();
        return false;
    }
    return true;
}

bool WireClient::Request(uint8_t op, const std::array<uint8_t, 65>& report, std::array<uint8_t, 66>* reply) {
    if (fd_ < 0) return false;
    uint8_t req[66];
    req[0] = op;
    std::memcpy(req + 1, report.data(), 65);
    if (::send(fd_, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return false;
    size_t got = 0;
    while (got < 66) {
        ssize_t n = ::recv(fd_, reply->data() + got, 66 - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool WireClient::SendPayload(const uint8_t* bytes, size_t n) {
    std::array<uint8_t, 65> report{};
    std::memcpy(report.data() + 1, bytes, n);
    std::array<uint8_t, 66> reply;
    return Request('S', report, &reply) && reply[0] == 0;
}

bool WireClient::GetPayload(std::array<uint8_t, 64>* payload) {
    std::array<uint8_t, 65> report{};
    std::array<uint8_t, 66> reply;
    if (!Request('G', report, &reply) || reply[0] != 0) return false;
    std::memcpy(payload->data(), reply.data() + 2, 64);
    return true;
}

Answer WireClient::ReadResponse() {
    Answer a;
    std::array<uint8_t, 64> p;
    if (!GetPayload(&p)) return a;
    const size_t total = (size_t{p[0]} << 8 | p[1]) + 4;
    if (total > 3072) return a;
    std::vector<uint8_t> stream(p.begin(), p.end());
    while (stream.size() < total) {
        if (!GetPayload(&p)) return a;
        stream.insert(stream.end(), p.begin(), p.end());
    }
    a.data.assign(stream.begin() + 2, stream.begin() + static_cast<long>(total) - 2);
    a.sw = static_cast<uint16_t>(stream[total - 2] << 8 | stream[total - 1]);
    a.ok = true;
    return a;
}

Answer WireClient::Transmit(const std::vector<uint8_t>& command) {
    for (size_t off = 0; off < command.size(); off += 64) {
        if (!SendPayload(command.data() + off, std::min<size_t>(64, command.size() - off))) return {};
    }
    return ReadResponse();
}

VkeyProcess::VkeyProcess(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

VkeyProcess::~VkeyProcess() {
    if (pid_ > 0) Kill();
}

std::string VkeyProcess::stderr_text() const {
    std::ifstream in(dir_ + "/" + name_ + ".stderr");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool VkeyProcess::Start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {VKEY_PROGRAM, "--dir", dir_, "--name", name_, "--state", state_path()};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string err = dir_ + "/" + name_ + ".stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        WireClient probe;
        if (probe.Connect(socket_path())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int VkeyProcess::Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
}

int VkeyProcess::Stop() {
    if (pid_ <= 0) return exit_code_;
    ::kill(pid_, SIGTERM);
    return Wait();
}

void VkeyProcess::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
}

int RunVkey(const std::vector<std::string>& args, std::string* output) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        std::vector<std::string> all = {VKEY_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    output->clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vkey::test
