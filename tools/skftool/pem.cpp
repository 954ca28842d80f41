/*
 * Converts between DER bytes and PEM text, and builds and reads the few DER elements a public key
 * needs. Building runs from the inside out: Tlv puts a tag and a length before a finished value,
 * so inner elements are made first and handed to outer ones. Reading runs from the outside in:
 * Der::Take cuts one element off the front of a view and yields its contents as a new view. The
 * views own no memory, so the bytes under them must stay alive and unmoved.
 */
#include "pem.h"

#include <cstring>

namespace skftool {

namespace {

constexpr const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// strchr also matches the terminating zero of the alphabet, so a zero byte is ruled out first; it
// would otherwise get the value 64.
int Base64Value(char c) {
    const char* p = c == '\0' ? nullptr : strchr(kBase64, c);
    return p == nullptr ? -1 : static_cast<int>(p - kBase64);
}

// The shortest form that fits is used: 100 gives 64, 200 gives 81 C8 and 300 gives 82 01 2C (hex).
// n must not exceed 65535, as two length bytes are the most written.
Bytes DerLength(size_t n) {
    if (n < 0x80) return {static_cast<uint8_t>(n)};
    if (n < 0x100) return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

}  // namespace

Bytes ToPem(const char* label, const Bytes& der) {
    std::string text = std::string("-----BEGIN ") + label + "-----\n";
    size_t line = 0;
    for (size_t i = 0; i < der.size(); i += 3) {
        // Missing bytes of the last group count as zero. The single byte 4D gives 4D0000, whose
        // first two sextets are 19 and 16, so the text is "TQ==".
        const uint32_t b = static_cast<uint32_t>(der[i]) << 16 |
                           (i + 1 < der.size() ? static_cast<uint32_t>(der[i + 1]) << 8 : 0) |
                           (i + 2 < der.size() ? der[i + 2] : 0);
        text += kBase64[b >> 18 & 63];
        text += kBase64[b >> 12 & 63];
        text += i + 1 < der.size() ? kBase64[b >> 6 & 63] : '=';
        text += i + 2 < der.size() ? kBase64[b & 63] : '=';
        if ((line += 4) == 64) {
            text += '\n';
            line = 0;
        }
    }
    // A full line has already got its newline and reset the counter, so 48 bytes (64 characters)
    // leave no blank line here.
    if (line != 0) text += '\n';
    text += std::string("-----END ") + label + "-----\n";
    return {text.begin(), text.end()};
}

// On false, *out may still hold the bytes decoded before the bad character.
bool DecodeBase64(const std::string& text, size_t from, size_t to, Base64Padding padding, Bytes* out) {
    out->clear();
    uint32_t bits = 0;
    int count = 0, pads = 0;
    for (size_t i = from; i < to; ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++pads;
            continue;
        }
        const int v = Base64Value(c);
        if (v < 0 || (padding == Base64Padding::kTrailing && pads > 0)) return false;
        bits = bits << 6 | static_cast<uint32_t>(v);
        if (++count == 4) {
            out->push_back(static_cast<uint8_t>(bits >> 16));
            out->push_back(static_cast<uint8_t>(bits >> 8));
            out->push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // One left-over character carries 6 bits, too few for a byte.
    if (count == 1 || (padding == Base64Padding::kTrailing && pads > 2)) return false;
    // Two characters hold 12 bits, the low 4 being filler: "TQ" is 19 << 6 | 16 = 1232, and 1232
    // >> 4 is 4D again. Three hold 18 bits with 2 of filler.
    if (count == 2) out->push_back(static_cast<uint8_t>(bits >> 4));
    if (count == 3) {
        out->push_back(static_cast<uint8_t>(bits >> 10));
        out->push_back(static_cast<uint8_t>(bits >> 2));
    }
    return !out->empty();
}

bool FromPem(const Bytes& data, Bytes* der) {
    const std::string text(data.begin(), data.end());
    const size_t begin = text.find("-----BEGIN ");
    if (begin == std::string::npos) {
        *der = data;
        return true;
    }
    // The body starts at the newline itself, which the decoder passes over. An END mark on the
    // BEGIN line lies before that newline and is refused.
    const size_t body = text.find('\n', begin);
    const size_t end = text.find("-----END ", begin);
    if (body == std::string::npos || end == std::string::npos || end < body) return false;
    return DecodeBase64(text, body, end, Base64Padding::kSkipped, der);
}

Bytes Tlv(uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    const Bytes len = DerLength(value.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The loop keeps the last byte, so zero stays one byte long. A set top bit would read as a
// negative number, hence the extra zero: 00 00 80 becomes 02 02 00 80, and an empty value becomes
// 02 01 00.
Bytes Integer(Bytes value) {
    size_t skip = 0;
    while (skip + 1 < value.size() && value[skip] == 0) ++skip;
    value.erase(value.begin(), value.begin() + static_cast<long>(skip));
    if (value.empty() || (value[0] & 0x80)) value.insert(value.begin(), 0);
    return Tlv(0x02, value);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes SubjectPublicKeyInfo(const Bytes& algorithm, const Bytes& key) {
    return Tlv(0x30, Concat({algorithm, Tlv(0x03, Concat({{0x00}, key}))}));
}

// On false the view has not moved, so the caller can try another tag at the same place.
bool Der::Take(uint8_t tag, Der* value) {
    if (left < 2 || at[0] != tag) return false;
    size_t n = at[1], used = 2;
    if (n == 0x81 && left >= 3) {
        n = at[2];
        used = 3;
    } else if (n == 0x82 && left >= 4) {
        n = static_cast<size_t>(at[2]) << 8 | at[3];
        used = 4;
    } else if (n >= 0x80) {
        // Also reached by 81 or 82 when the length bytes themselves are cut off.
        return false;
    }
    // used is at most left here, so the subtraction cannot wrap, whereas adding to n is avoided.
    if (n > left - used) return false;
    *value = {at + used, n};
    at += used + n;
    left -= used + n;
    return true;
}

// Both results point into der, which must outlive them.
bool TakeSubjectPublicKeyInfo(const Bytes& der, Der* algorithm, Der* key) {
    Der all{der.data(), der.size()}, info, bits;
    if (!all.Take(0x30, &info) || !info.Take(0x30, algorithm) || !info.Take(0x03, &bits)) return false;
    if (bits.left < 1 || bits.at[0] != 0) return false;
    *key = {bits.at + 1, bits.left - 1};
    return true;
}

}  // namespace skftool
