// The command line of vkey.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"

namespace vkey {

// A TCP address on the loopback interface: 127.0.0.0/8 or ::1, and a port
// (0: the system picks a free one).
struct TcpAddress {
    bool ipv6 = false;
    std::array<uint8_t, 4> ipv4{};
    uint16_t port = 0;
};

// Parses "127.A.B.C:PORT" or "[::1]:PORT", numbers only (no leading zeros,
// no names); false for anything else.
bool ParseTcpAddress(const std::string& text, TcpAddress* out);
// "127.0.0.1:5000", "[::1]:5000".
std::string FormatTcpAddress(const TcpAddress& address);

struct Options {
    std::string dir;
    std::optional<TcpAddress> tcp;
    std::string port_file;
    std::string state;
    std::string name = "vkey";
    bool init = false;
    std::optional<std::array<uint8_t, 8>> serial;
    CardFaults faults;
    std::optional<uint64_t> stop_after;  // feature reports answered before the key goes quiet
    unsigned report_delay_ms = 0;
    uint16_t vendor_id = 0x04B4;
    uint16_t product_id = 0x1220;
    uint16_t release = 0x0100;
    bool help = false;
};

// Parses argv; false and a message on a bad command line.
bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error);
const char* HelpText();

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitState = 2;   // state file missing, damaged, or not writable
inline constexpr int kExitSocket = 3;  // the socket or the TCP listener could not be served
inline constexpr int kExitPortBusy = 4;  // the TCP port is taken

}  // namespace vkey
