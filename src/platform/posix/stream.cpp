// Byte streams on POSIX: blocking sockets whose waits are bounded by
// SO_SNDTIMEO and SO_RCVTIMEO, so that a whole transfer that fits the
// socket's buffers is one send or one recv. A call that must wait again (a
// partial transfer, a signal) shortens the socket's time-out to what is left
// of its own and puts the whole one back before it returns.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/stream.h"

namespace platform {

namespace {

int64_t NowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A zero timeval means "wait for ever" to the socket: never set one.
bool SetTimeout(int fd, int option, int64_t micros) {
    if (micros < 1) micros = 1;
    timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

class SocketStream final : public ByteStream {
  public:
    SocketStream(int fd, int timeoutMs) : fd_(fd), timeout_us_(static_cast<int64_t>(timeoutMs) * 1000) {}
    ~SocketStream() override { Close(); }

    bool SendAll(const uint8_t* data, size_t length) override {
        return Transfer(SO_SNDTIMEO, length, [&](size_t done) {
            return send(fd_, data + done, length - done, MSG_NOSIGNAL);
        });
    }

    bool ReceiveExactly(uint8_t* data, size_t length) override {
        return Transfer(SO_RCVTIMEO, length, [&](size_t done) {
            ssize_t n = recv(fd_, data + done, length - done, 0);
            if (n == 0) {
                errno = ECONNRESET;  // the peer closed the stream
                return static_cast<ssize_t>(-1);
            }
            return n;
        });
    }

    void Close() override {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    template <typename Step>
    bool Transfer(int option, size_t length, Step step) {
        if (fd_ < 0) return false;
        // The clock is read in user space (no system call).
        const int64_t deadline = NowMicros() + timeout_us_;
        size_t done = 0;
        bool shortened = false;
        bool ok = true;
        while (done < length) {
            ssize_t n = step(done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                if (done == length) break;
            } else if (errno != EINTR) {
                ok = false;  // closed, failed, or the time-out passed
                break;
            }
            // Wait again, for what is left of this call's time only.
            int64_t now = NowMicros();
            if (now >= deadline || !SetTimeout(fd_, option, deadline - now)) {
                ok = false;
                break;
            }
            shortened = true;
        }
        // A socket whose whole time-out cannot be set back is not used again:
        // the next call could otherwise give up too early.
        if (shortened && !SetTimeout(fd_, option, timeout_us_)) Close();
        return ok && fd_ >= 0;
    }

    int fd_;
    int64_t timeout_us_;
};

// Sets both time-outs to `timeoutMs`; the socket is unusable otherwise.
bool SetTimeouts(int fd, int timeoutMs) {
    int64_t us = static_cast<int64_t>(timeoutMs) * 1000;
    return SetTimeout(fd, SO_SNDTIMEO, us) && SetTimeout(fd, SO_RCVTIMEO, us);
}

}  // namespace

std::unique_ptr<ByteStream> ConnectLocalSocket(const std::string& path, int connectTimeoutMs,
                                               int ioTimeoutMs) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return nullptr;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // A Unix socket's connect waits for room in the listener's queue at most
    // as long as the send time-out.
    const int64_t deadline = NowMicros() + static_cast<int64_t>(connectTimeoutMs) * 1000;
    int rc = -1;
    for (;;) {
        int64_t left = deadline - NowMicros();
        if (left <= 0 || !SetTimeout(fd, SO_SNDTIMEO, left)) break;
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        if (rc == 0 || errno != EINTR) break;
    }
    if (rc != 0 || !SetTimeouts(fd, ioTimeoutMs)) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<SocketStream>(fd, ioTimeoutMs);
}

std::unique_ptr<ByteStream> ConnectLoopback(const LoopbackAddress& address, int connectTimeoutMs,
                                            int ioTimeoutMs) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(address.port);
        a6->sin6_addr = in6addr_loopback;
        length = sizeof *a6;
    } else {
        if (address.ipv4[0] != 127) return nullptr;  // loopback only, whoever asks
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(address.port);
        std::memcpy(&a4->sin_addr, address.ipv4, 4);
        length = sizeof *a4;
    }
    if (address.port == 0) return nullptr;
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
    if (!ok && errno == EINPROGRESS) {
        const int64_t deadline = NowMicros() + static_cast<int64_t>(connectTimeoutMs) * 1000;
        pollfd p{fd, POLLOUT, 0};
        int rc;
        for (;;) {
            int64_t left = deadline - NowMicros();
            if (left <= 0) {
                rc = 0;
                break;
            }
            rc = poll(&p, 1, static_cast<int>((left + 999) / 1000));
            if (rc >= 0 || errno != EINTR) break;
        }
        int error = 0;
        socklen_t error_length = sizeof error;
        ok = rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
    }
    // Requests are small and answered one by one: send each at once.
    int one = 1;
    if (!ok || fcntl(fd, F_SETFL, 0) != 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        !SetTimeouts(fd, ioTimeoutMs)) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<SocketStream>(fd, ioTimeoutMs);
}

}  // namespace platform
