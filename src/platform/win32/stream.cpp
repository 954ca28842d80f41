// Byte streams on Windows: winsock TCP to a loopback address. The socket
// stays non-blocking and every wait is a select bounded by what is left of
// the call's time-out, so no call waits past it. Windows has no Unix
// sockets for the library's folder of keys.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h
#include <windows.h>

#include <cstring>
#include <mutex>

#include "platform/stream.h"

namespace platform {

namespace {

int64_t NowMs() { return static_cast<int64_t>(GetTickCount64()); }

// winsock is started once per process and left started.
bool StartWinsock() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

// Waits until the socket is readable (or writable) or the deadline passes.
bool WaitReady(SOCKET s, bool write, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        fd_set errors;
        FD_ZERO(&errors);
        FD_SET(s, &errors);
        timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
        const int rc = select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &tv);
        if (rc == SOCKET_ERROR) return false;
        if (rc > 0) return FD_ISSET(s, &set) != 0;
    }
}

class WinsockStream final : public ByteStream {
  public:
    WinsockStream(SOCKET s, int timeoutMs) : socket_(s), timeout_ms_(timeoutMs) {}
    ~WinsockStream() override { Close(); }

    bool SendAll(const uint8_t* data, size_t length) override {
        if (socket_ == INVALID_SOCKET) return false;
        const int64_t deadline = NowMs() + timeout_ms_;
        size_t done = 0;
        while (done < length) {
            const size_t left = length - done;
            const int chunk = left > 0x10000 ? 0x10000 : static_cast<int>(left);
            const int n = send(socket_, reinterpret_cast<const char*>(data + done), chunk, 0);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK && WaitReady(socket_, true, deadline)) {
                continue;
            }
            return false;
        }
        return true;
    }

    bool ReceiveExactly(uint8_t* data, size_t length) override {
        if (socket_ == INVALID_SOCKET) return false;
        const int64_t deadline = NowMs() + timeout_ms_;
        size_t done = 0;
        while (done < length) {
            const size_t left = length - done;
            const int chunk = left > 0x10000 ? 0x10000 : static_cast<int>(left);
            const int n = recv(socket_, reinterpret_cast<char*>(data + done), chunk, 0);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n == 0) return false;  // the peer closed the stream
            if (WSAGetLastError() == WSAEWOULDBLOCK && WaitReady(socket_, false, deadline)) continue;
            return false;
        }
        return true;
    }

    void Close() override {
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }

  private:
    SOCKET socket_;
    int64_t timeout_ms_;
};

}  // namespace

std::unique_ptr<ByteStream> ConnectLocalSocket(const std::string& path, int connectTimeoutMs, int ioTimeoutMs) {
    (void)path;
    (void)connectTimeoutMs;
    (void)ioTimeoutMs;
    return nullptr;
}

std::unique_ptr<ByteStream> ConnectLoopback(const LoopbackAddress& address, int connectTimeoutMs,
                                            int ioTimeoutMs) {
    if (address.port == 0) return nullptr;
    sockaddr_storage storage{};
    int length = 0;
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
    if (!StartWinsock()) return nullptr;
    SOCKET s = WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return nullptr;
    u_long nonblocking = 1;
    bool ok = ioctlsocket(s, FIONBIO, &nonblocking) == 0;
    if (ok && connect(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        ok = WSAGetLastError() == WSAEWOULDBLOCK && WaitReady(s, true, NowMs() + connectTimeoutMs);
        int error = 0;
        int error_length = sizeof error;
        ok = ok && getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &error_length) == 0 &&
             error == 0;
    }
    // Requests are small and answered one by one: send each at once.
    BOOL one = TRUE;
    if (!ok || setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
        closesocket(s);
        return nullptr;
    }
    return std::make_unique<WinsockStream>(s, ioTimeoutMs);
}

}  // namespace platform
