/*
 * Serves the card to many connections from one poll loop. Open must succeed before Run, which then
 * waits on the stop descriptor, the listeners and the connections. Bytes read by Receive are cut
 * into fixed-size requests, answered through the connection's own Session, and queued until Flush
 * has sent them. All sessions work on the same card, and since the loop handles one request at a
 * time, requests never overlap. PullOut imitates a removed key: it closes everything, and Run then
 * waits only for the stop.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vkey {

// Owns its descriptor, so dropping a Connection from connections_ closes the socket. Objects are
// held by unique_ptr, which keeps their addresses fixed while the vector grows or shifts; Run
// relies on that for its list of connections to close.
struct Server::Connection {
    Connection(int f, Card& card, const CommandTable& table) : fd(f), session(card, table) {}
    ~Connection() { ::close(fd); }
    int fd;
    Session session;
    // Bytes received that do not yet make a whole request.
    std::vector<uint8_t> in;
    // Replies, in request order, that the socket has not taken yet.
    std::vector<uint8_t> out;
};

namespace {

// Refuses a path that would leave no room for the closing zero byte, which the memset has already
// put in place; a cut path would name a different file.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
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
    // A socket file whose process is gone still exists, but connecting to it fails, and that tells
    // a leftover from a live key.
    bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return live;
}

// The steady clock does not jump when the system time is set, so a pause in accepting keeps its
// length.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Server::Server(Card& card, const CommandTable& table, ServerConfig config)
    : card_(card), table_(table), config_(std::move(config)) {}

// Does nothing more after Run has finished: CloseListeners resets what it closes and may be called
// again.
Server::~Server() {
    CloseListeners();
    connections_.clear();
}

// The order lies in the short-circuit conditions: the port file needs the port that OpenTcp found.
// A failure at any step undoes the earlier ones, so a socket that cannot be opened also takes the
// port file away. Only OpenTcp changes the exit code from its default.
bool Server::Open(std::string* error, int* exit_code) {
    *exit_code = kExitSocket;
    // The socket comes last: once it is in the folder, the key is ready on
    // both transports.
    if ((config_.tcp && (!OpenTcp(error, exit_code) || !WritePortFile(error))) ||
        (!config_.socket_path.empty() && !OpenSocket(error))) {
        CloseListeners();
        return false;
    }
    return true;
}

bool Server::OpenSocket(std::string* error) {
    const std::string& path = config_.socket_path;
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // For /run/k/vkey.sock and process 42 this is /run/k/.vkey.sock.42.tmp. It lies in the same
    // directory because a hard link cannot cross file systems.
    const std::string tmp = dir + "/." + base + "." + std::to_string(::getpid()) + ".tmp";
    sockaddr_un addr;
    // Both paths must fit, and the order matters: the second call leaves the temporary path in
    // addr, which is the one bound below.
    if (!FillAddress(path, &addr) || !FillAddress(tmp, &addr)) {
        *error = "socket path too long: " + path;
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path is refused as not being a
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
        // RemoveSocket takes an open listen_fd_ to mean that the file at socket_path is ours.
        // Without this reset, the cleanup in Open would delete the socket of the key that won the
        // name.
        listen_fd_ = -1;
        return false;
    }
    ::unlink(tmp.c_str());
    return true;
}

// On failure tcp_fd_ may be left open; Open closes it through CloseListeners.
bool Server::OpenTcp(std::string* error, int* exit_code) {
    const TcpAddress& want = *config_.tcp;
    sockaddr_storage storage{};
    socklen_t length;
    if (want.ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(want.port);
        length = sizeof *a6;
    } else {
        if (want.ipv4[0] != 127) {  // the options allow nothing else; checked here again
            *error = "--tcp listens on loopback addresses only";
            return false;
        }
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        // The four bytes are already in network order, first number first, so unlike the port they
        // need no conversion.
        std::memcpy(&a4->sin_addr, want.ipv4.data(), 4);
        a4->sin_port = htons(want.port);
        length = sizeof *a4;
    }
    const std::string shown = FormatTcpAddress(want);
    tcp_fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (tcp_fd_ < 0) {
        *error = "cannot listen on " + shown + ": " + std::strerror(errno);
        return false;
    }
    // A key restarted at once on its port may bind it beside the closed
    // connections of the one before (never beside a live listener).
    int one = 1;
    ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (want.ipv6) ::setsockopt(tcp_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(tcp_fd_, 64) != 0) {
        if (errno == EADDRINUSE) {
            *error = "TCP port in use: " + shown;
            *exit_code = kExitPortBusy;
        } else {
            *error = "cannot listen on " + shown + ": " + std::strerror(errno);
        }
        return false;
    }
    // getsockname reads the buffer size from length and writes the address size back, so it is set
    // to the full size again.
    length = sizeof storage;
    if (::getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        *error = std::string("getsockname: ") + std::strerror(errno);
        return false;
    }
    // The port is read back from the socket because a wanted port of 0 has been replaced by the
    // one the system picked. WritePortFile and main's output use this value.
    tcp_address_ = want;
    tcp_address_.port = ntohs(want.ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return true;
}

bool Server::WritePortFile(std::string* error) {
    if (config_.port_file.empty()) return true;
    const std::string& path = config_.port_file;
    const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
    const std::string text = std::to_string(tcp_address_.port) + "\n";
    // A new file of our own, never one that was put there (a link, say).
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A short write counts as a failure.
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands before ok so that it runs even after a failed write; its own error also spoils
    // the result.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    // Written under another name and renamed, so a reader never sees part.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot write the port file " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // CloseListeners deletes the port file only when this is set, so a file that this key did not
    // write is left alone.
    port_file_written_ = true;
    return true;
}

void Server::CloseListeners() {
    RemoveSocket();
    if (tcp_fd_ >= 0) {
        ::close(tcp_fd_);
        tcp_fd_ = -1;
    }
    if (port_file_written_) {
        ::unlink(config_.port_file.c_str());
        port_file_written_ = false;
    }
}

void Server::RemoveSocket() {
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(config_.socket_path.c_str());
    }
}

// The listeners go first: a caller that sees its connection close must not
// reach the key again through a listener still open.
void Server::PullOut() {
    // connections_ is emptied below, while callers up the stack may still hold a reference into
    // it. This flag is how Run knows not to touch its connections again.
    pulled_out_ = true;
    CloseListeners();
    connections_.clear();
}

void Server::Accept(int listen_fd, bool tcp) {
    // Takes all waiting connections up to the bound; the non-blocking listener ends the loop with
    // an error once its queue is empty.
    while (connections_.size() < config_.max_connections) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or memory, the waiting connection would keep the listener
            // readable, and Run would spin without the pause.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection waits in the queue; look again a little later.
                accept_paused_until_ms_ = SteadyMs() + 100;
            }
            return;
        }
        if (tcp) {
            // Replies are small, and without this option TCP might hold one back until earlier
            // data is acknowledged.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        connections_.push_back(std::make_unique<Connection>(fd, card_, table_));
    }
}

// Returns false when the connection is to be dropped: the peer closed it, an error occurred or the
// key was pulled out. In the last case c no longer exists.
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
        // The bound is 64 requests, 4224 bytes. What is still in the socket makes the next poll
        // return at once, so one busy peer cannot keep the loop here.
        if (c.in.size() > 64 * kWireSize) break;  // answer what is there first
    }
    size_t used = 0;
    // With 150 bytes waiting, two requests of 66 are answered and 18 bytes stay for the next call.
    while (c.in.size() - used >= kWireSize) {
        std::span<const uint8_t, kWireSize> request(c.in.data() + used, kWireSize);
        if (IsFeatureReport(request)) {
            // With a limit of 3, a report that arrives when three are already counted is not
            // answered but pulls the key out. The count runs over all connections.
            if (config_.stop_after && reports_ >= *config_.stop_after) {
                PullOut();
                return false;
            }
            ++reports_;
            // The sleep blocks the whole loop, so the other connections wait as well.
            if (config_.report_delay_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(config_.report_delay_ms));
            }
        }
        WireFrame reply = AnswerRequest(c.session, config_.attributes, request);
        c.out.insert(c.out.end(), reply.begin(), reply.end());
        used += kWireSize;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(used));
    return Flush(c);
}

// True means the connection is still good, not that everything was sent: what a full socket
// refuses stays in out, and Run then polls for POLLOUT.
bool Server::Flush(Connection& c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return true;
}

// The poll list is rebuilt each round: the stop descriptor at index 0, then the listeners in use,
// then the connections in the order of connections_.
void Server::Run(int stop_fd) {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({stop_fd, POLLIN, 0});
        // Listeners are left alone while the connections are at their bound
        // (new ones wait in the queue) or while accepting is paused.
        int timeout = -1;
        bool accepting = !pulled_out_ && connections_.size() < config_.max_connections;
        if (accepting && accept_paused_until_ms_ != 0) {
            const int64_t left = accept_paused_until_ms_ - SteadyMs();
            if (left > 0) {
                accepting = false;
                // Wakes the loop when the pause ends, even if nothing else happens.
                timeout = static_cast<int>(left);
            } else {
                accept_paused_until_ms_ = 0;
            }
        }
        size_t unix_at = 0, tcp_at = 0;  // 0: not polled
        if (accepting && listen_fd_ >= 0) {
            unix_at = fds.size();
            fds.push_back({listen_fd_, POLLIN, 0});
        }
        if (accepting && tcp_fd_ >= 0) {
            tcp_at = fds.size();
            fds.push_back({tcp_fd_, POLLIN, 0});
        }
        const size_t first = fds.size();
        for (const auto& c : connections_) {
            // POLLOUT is asked for only while replies wait; an idle socket is nearly always
            // writable and would make poll return at once.
            short events = c->out.empty() ? POLLIN : static_cast<short>(POLLIN | POLLOUT);
            // A connection that does not read its replies is not read further.
            if (c->out.size() > 64 * kWireSize) events = POLLOUT;
            fds.push_back({c->fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if (unix_at != 0 && (fds[unix_at].revents & POLLIN)) Accept(listen_fd_, false);
        if (tcp_at != 0 && (fds[tcp_at].revents & POLLIN)) Accept(tcp_fd_, true);
        std::vector<Connection*> closing;
        // Connections accepted just above were appended after the list was built, so i - first
        // still finds the right one and the new ones wait for the next round.
        for (size_t i = first; i < fds.size() && !pulled_out_; ++i) {
            Connection& c = *connections_[i - first];
            bool keep = true;
            // Hang-ups and errors go to Receive too, where recv reports them and the connection is
            // dropped.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) keep = Receive(c);
            if (pulled_out_) break;
            if (keep && (fds[i].revents & POLLOUT)) keep = Flush(c);
            if (!keep) closing.push_back(&c);
        }
        if (pulled_out_) continue;
        // Erasing waits until the loop is over, because removing an entry earlier would shift the
        // ones that i - first points to.
        std::erase_if(connections_, [&](const auto& c) {
            return std::find(closing.begin(), closing.end(), c.get()) != closing.end();
        });
    }
    CloseListeners();
    connections_.clear();
}

}  // namespace vkey
