// Reading the log's dumps in end-to-end tests: every dump line of the day's
// log as one run of hex digits, and bytes as such a run, so that a test can
// tell whether a value was dumped.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

inline std::string DumpedHex(const std::string& log) {
    std::string hex, line;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        line = log.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A dump line: "0a ff 3c ..." and nothing else. Joined, a value
        // dumped across a line break still shows as one run of digits.
        bool dump = !line.empty() && line.size() % 3 == 0;
        for (size_t i = 0; dump && i < line.size(); i += 3) {
            dump = std::isxdigit(static_cast<unsigned char>(line[i])) &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 1])) && line[i + 2] == ' ';
        }
        for (size_t i = 0; dump && i < line.size(); i += 3) hex += line.substr(i, 2);
    }
    return hex;
}

inline std::string HexOf(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

}  // namespace e2e
