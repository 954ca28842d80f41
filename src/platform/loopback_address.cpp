// The text form of loopback TCP addresses, the same on every system.
#include <cstdio>

#include "platform/stream.h"

namespace platform {

namespace {

// A decimal number of 1 to `maxDigits` digits without a leading zero (a
// lone "0" is allowed), at most `max`. Leading zeros are refused because
// some parsers read them as octal.
bool ParseDecimal(std::string_view text, size_t maxDigits, unsigned max, unsigned* out) {
    if (text.empty() || text.size() > maxDigits) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

}  // namespace

bool ParseLoopbackAddress(std::string_view text, LoopbackAddress* out, bool allowPortZero) {
    LoopbackAddress a;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        if (text.substr(1, close - 1) != "::1") return false;
        a.ipv6 = true;
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        for (int i = 0; i < 4; ++i) {
            size_t dot = i < 3 ? host.find('.') : host.size();
            if (dot == std::string_view::npos) return false;
            unsigned octet = 0;
            if (!ParseDecimal(host.substr(0, dot), 3, 255, &octet)) return false;
            a.ipv4[i] = static_cast<uint8_t>(octet);
            host = i < 3 ? host.substr(dot + 1) : std::string_view();
        }
        if (a.ipv4[0] != 127) return false;
    }
    unsigned p = 0;
    if (!ParseDecimal(port, 5, 65535, &p)) return false;
    if (p == 0 && !allowPortZero) return false;
    a.port = static_cast<uint16_t>(p);
    *out = a;
    return true;
}

std::string FormatLoopbackAddress(const LoopbackAddress& address) {
    char text[32];
    if (address.ipv6) {
        std::snprintf(text, sizeof text, "[::1]:%u", static_cast<unsigned>(address.port));
    } else {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address.ipv4[0], address.ipv4[1], address.ipv4[2],
                      address.ipv4[3], static_cast<unsigned>(address.port));
    }
    return text;
}

}  // namespace platform
