/*
 * Serves a single Card over a Unix stream socket from one thread, so commands that arrive on
 * different connections run one after another. Open claims the socket path; Run then polls the
 * stop descriptor, the listener and the clients. Receive collects bytes, cuts them into kWireSize
 * requests and queues the replies that Flush sends. Connections have their own Session and buffers
 * but share the card and the count of feature reports. Open must have succeeded before Run is
 * called. Once stop_after is spent, PullOut drops the clients and the socket, while Run goes on
 * waiting for the stop descriptor.
 */
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vkey {

// Owns the descriptor, so erasing the entry from connections_ is what hangs up on a client.
// Between calls, in keeps a request that has not fully arrived and out the replies the socket has
// not taken yet.
struct Server::Connection {
    Connection(int f, Card& card, const CommandTable& table) : fd(f), session(card, table) {}
    ~Connection() { ::close(fd); }
    int fd;
    Session session;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
};

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The zeroed structure supplies the terminating NUL, so the path must be shorter than
    // sun_path: with the 108 bytes of Linux, 107 fit and 108 are refused.
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

// True when a live key answers on the socket at `path`.
bool SomeoneListens(const std::string& path) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A stale socket file refuses the connection because nothing listens behind it, so connecting
    // is the whole test and no request is sent.
    bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return live;
}

}  // namespace

Server::Server(Card& card, const CommandTable& table, ServerConfig config)
    : card_(card), table_(table), config_(std::move(config)) {}

Server::~Server() {
    connections_.clear();
    RemoveSocket();
}

bool Server::Open(std::string* error) {
    const std::string& path = config_.socket_path;
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The process id keeps two keys that start together off the same temporary name. For run/key
    // and process 42 it is run/.key.42.tmp, in the same directory because link cannot cross file
    // systems.
    const std::string tmp = dir + "/." + base + "." + std::to_string(::getpid()) + ".tmp";
    sockaddr_un addr;
    // The second call overwrites the result of the first, leaving in addr the temporary name that
    // bind needs below. That name is the longer one and so sets the real length limit.
    if (!FillAddress(path, &addr) || !FillAddress(tmp, &addr)) {
        *error = "socket path too long: " + path;
        return false;
    }
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link at this path is refused as not being a
    // socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        if (SomeoneListens(path)) {
            *error = "another key already serves " + path;
            return false;
        }
        ::unlink(path.c_str());  // left by a key that was killed
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(tmp.c_str());
    // Bound and listening under a hidden name first, then linked into place
    // (which fails if another key took the name meanwhile), so that the socket
    // appears in the directory only once it accepts connections.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::link(tmp.c_str(), path.c_str()) != 0) {
        *error = errno == EEXIST ? "another key already serves " + path
                                 : "cannot serve " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    ::unlink(tmp.c_str());
    return true;
}

void Server::RemoveSocket() {
    // listen_fd_ doubles as the mark that this object owns the path. After a failed Open it is -1,
    // so another key's socket is left alone, and a repeated call does nothing.
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(config_.socket_path.c_str());
    }
}

// Destroys the Connection objects, including the one whose Receive is running, so callers must not
// touch theirs afterwards.
void Server::PullOut() {
    pulled_out_ = true;
    connections_.clear();
    RemoveSocket();
}

void Server::Accept() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The listener is non-blocking, so an empty queue ends the loop with EAGAIN; other errors
        // end it as well.
        if (fd < 0) return;
        connections_.push_back(std::make_unique<Connection>(fd, card_, table_));
    }
}

bool Server::Receive(Connection& c) {
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        c.in.insert(c.in.end(), buf, buf + n);
        // What stays in the socket makes the next poll report it readable again, so stopping early
        // loses nothing.
        if (c.in.size() > 64 * kWireSize) break;  // answer what is there first
    }
    size_t used = 0;
    while (c.in.size() - used >= kWireSize) {
        std::span<const uint8_t, kWireSize> request(c.in.data() + used, kWireSize);
        if (IsFeatureReport(request)) {
            // reports_ counts over all connections. With stop_after 2, two feature reports are
            // answered and the third pulls the key out. The return must follow at once, because c
            // no longer exists.
            if (config_.stop_after && reports_ >= *config_.stop_after) {
                PullOut();
                return false;
            }
            ++reports_;
            // The sleep blocks the only thread, so the other clients wait too.
            if (config_.report_delay_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(config_.report_delay_ms));
            }
        }
        WireFrame reply = AnswerRequest(c.session, config_.attributes, request);
        c.out.insert(c.out.end(), reply.begin(), reply.end());
        used += kWireSize;
    }
    // A tail shorter than kWireSize stays in the buffer until the rest of it arrives.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(used));
    return Flush(c);
}

bool Server::Flush(Connection& c) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a vanished reader into an error here instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full socket buffer is no failure: the rest stays in c.out, and Run asks for
            // POLLOUT to continue.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
}

void Server::Run(int stop_fd) {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({stop_fd, POLLIN, 0});
        if (!pulled_out_) fds.push_back({listen_fd_, POLLIN, 0});
        // Slot 0 is the stop descriptor and slot 1 the listener, so connections start at 2, or at
        // 1 after PullOut.
        const size_t first = fds.size();
        for (const auto& c : connections_) {
            short events = c->out.empty() ? POLLIN : static_cast<short>(POLLIN | POLLOUT);
            // A connection that does not read its replies is not read further.
            if (c->out.size() > 64 * kWireSize) events = POLLOUT;
            fds.push_back({c->fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        // Accept extends connections_ at its end but not fds, so the index mapping below still
        // holds and newcomers are polled in the next round.
        if (!pulled_out_ && (fds[1].revents & POLLIN)) Accept();
        // Closing is put off until after the loop, since erasing inside it would shift
        // connections_ against fds.
        std::vector<Connection*> closing;
        for (size_t i = first; i < fds.size() && !pulled_out_; ++i) {
            Connection& c = *connections_[i - first];
            bool keep = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) keep = Receive(c);
            // Receive may have cleared connections_, which leaves c dangling.
            if (pulled_out_) break;
            if (keep && (fds[i].revents & POLLOUT)) keep = Flush(c);
            if (!keep) closing.push_back(&c);
        }
        if (pulled_out_) continue;
        std::erase_if(connections_, [&](const auto& c) {
            return std::find(closing.begin(), closing.end(), c.get()) != closing.end();
        });
    }
    connections_.clear();
    RemoveSocket();
}

}  // namespace vkey
