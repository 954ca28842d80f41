// Byte streams to local peers: a Unix stream socket by path, or a TCP
// connection to a loopback address. The virtual-key backends speak their wire
// format over one of these.
//
// Every wait is bounded: connecting by the connect time-out, and each whole
// SendAll or ReceiveExactly call by the stream's time-out (a call that has to
// wait again after a partial transfer waits only for what is left of it).
// One stream is used by one thread at a time.
//
// This header names no system type; each system implements it in its own
// folder (posix/stream.cpp, win32/stream.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class ByteStream {
  public:
    virtual ~ByteStream() = default;  // closes the stream
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // Sends all `length` bytes; false when the peer is gone, on an error or
    // when the time-out passed (the stream is then out of step: close it).
    virtual bool SendAll(const uint8_t* data, size_t length) = 0;
    // Receives exactly `length` bytes; false when the peer closed the stream
    // first, on an error or when the time-out passed.
    virtual bool ReceiveExactly(uint8_t* data, size_t length) = 0;
    // Closes the stream now; later calls fail.
    virtual void Close() = 0;
};

// A TCP address on the loopback interface only: an IPv4 address of
// 127.0.0.0/8 or the IPv6 address ::1, and a port.
struct LoopbackAddress {
    bool ipv6 = false;        // ::1
    uint8_t ipv4[4] = {};     // when not ipv6: ipv4[0] is 127
    uint16_t port = 0;
};

// Parses "127.A.B.C:PORT" (decimal octets without leading zeros) or
// "[::1]:PORT", numbers only: no name is ever looked up. PORT is 1 to 65535
// without leading zeros (0 too when `allowPortZero`). False for anything
// else, including other addresses.
bool ParseLoopbackAddress(std::string_view text, LoopbackAddress* out, bool allowPortZero = false);

// The canonical text of an address: "127.0.0.1:5000", "[::1]:5000".
std::string FormatLoopbackAddress(const LoopbackAddress& address);

// Connects to the Unix stream socket at `path`; nullptr when nobody accepts
// within `connectTimeoutMs` (or the system has no such sockets).
std::unique_ptr<ByteStream> ConnectLocalSocket(const std::string& path, int connectTimeoutMs,
                                               int ioTimeoutMs);

// Connects to `address` over TCP; nullptr when nobody accepts within
// `connectTimeoutMs`. Only loopback addresses are ever connected to.
std::unique_ptr<ByteStream> ConnectLoopback(const LoopbackAddress& address, int connectTimeoutMs,
                                            int ioTimeoutMs);

}  // namespace platform
