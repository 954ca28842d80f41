/*
 * Gets a key of a required length from the command arguments and hands it over as raw bytes.
 * TakeKey takes the hex digits straight from the option or through ReadLine from a descriptor,
 * then DecodeHex turns them into bytes and checks the digits. The working copy of the text is
 * overwritten once decoded, and SecretBytes overwrites the decoded bytes when it is destroyed.
 */
#include "key_input.h"

#include <errno.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace skftool {

namespace {

void Wipe(std::string* s) {
    // Writes through a volatile pointer, since the compiler could drop plain stores to memory that
    // is not read again.
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
    s->clear();
}

// Longest key line taken. The buffer is sized once, so a growing string
// never leaves partial copies of a key in freed memory.
constexpr size_t kMaxKeyLine = 4096;

// One line from the descriptor, without its line end.
bool ReadLine(int fd, std::string* line) {
    line->reserve(kMaxKeyLine);
    char c;
    while (true) {
        // Reading one byte at a time leaves whatever follows the newline unread in the descriptor.
        // End of input also ends the line.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0 || c == '\n') break;
        if (c == '\r') continue;
        if (line->size() == kMaxKeyLine) return false;
        line->push_back(c);
    }
    return true;
}

}  // namespace

SecretBytes::~SecretBytes() {
    volatile uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

bool DecodeHex(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    if (text.size() % 2 != 0) return false;
    out->reserve(text.size() / 2);  // one allocation: no partial copies left behind
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            out->clear();
            return false;
        }
        // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

bool TakeKey(Args* args, size_t length, SecretBytes* key, bool* found, std::string* error,
             const std::string& option) {
    std::string hex, fdText;
    bool fromArg = false, fromFd = false;
    if (!TakeOption(args, option, &hex, &fromArg, error)) return false;
    if (!TakeOption(args, option + "-fd", &fdText, &fromFd, error)) return false;
    *found = fromArg || fromFd;
    if (fromArg && fromFd) {
        *error = "give " + option + " or " + option + "-fd, not both";
        return false;
    }
    if (fromFd) {
        char* end = nullptr;
        const long fd = std::strtol(fdText.c_str(), &end, 10);
        // ReadLine runs only once the number has passed: "3x" stops at the x and is refused.
        if (fdText.empty() || *end != '\0' || fd < 0 || fd > 1024 || !ReadLine(static_cast<int>(fd), &hex)) {
            *error = "cannot read a key from file descriptor " + fdText;
            Wipe(&hex);
            return false;
        }
    }
    if (!*found) return true;
    // An empty line decodes to zero bytes, so the length comparison is what refuses it.
    const bool ok = DecodeHex(hex, &key->bytes) && key->bytes.size() == length;
    Wipe(&hex);
    if (!ok) {
        *error = "the key must be " + std::to_string(length * 2) + " hexadecimal digits";
        return false;
    }
    return true;
}

}  // namespace skftool
