#include "frame/settings.h"

#include <cstring>

#include "platform/platform.h"
#include "soft/pacing.h"

namespace {

// The software ciphers read SKF_VT_SOFT_PACING through the same reader as
// every other setting (on Windows the process environment, not the C
// runtime's copy of it).
const struct PacingSettingFromPlatform {
    PacingSettingFromPlatform() { SetPacingSettingReader(&platform::Setting); }
} pacing_setting_from_platform;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

size_t HexToBytes(const char* text, uint8_t* out, size_t outSize) {
    if (text == nullptr) return 0;
    const size_t length = std::strlen(text);
    // An odd-length text reads as if a '0' followed it.
    auto at = [&](size_t i) { return i < length ? text[i] : '0'; };
    // "ABC" is padded to 4 characters: it gives the bytes AB C0 and returns 4.
    const size_t padded = length + (length & 1);
    size_t consumed = 0;
    for (size_t i = 0, o = 0; i < padded && o < outSize; i += 2, ++o) {
        const int high = HexDigit(at(i));
        if (high < 0) break;
        out[o] = static_cast<uint8_t>(high << 4);
        ++consumed;
        const int low = HexDigit(at(i + 1));
        if (low < 0) break;
        out[o] = static_cast<uint8_t>(out[o] | low);
        ++consumed;
    }
    return consumed;
}

bool ConfiguredKey16(const char* settingName, const char* builtInHex, uint8_t out[16]) {
    const char* value = platform::Setting(settingName);
    const char* hex = value != nullptr ? value : builtInHex;
    // The length test bars shorter and longer texts, the count bars a non-digit among the 32. A
    // setting that is present but malformed fails here and does not fall back on the built-in
    // value.
    if (hex != nullptr && std::strlen(hex) == 32 && HexToBytes(hex, out, 16) == 32) return true;
    std::memset(out, 0, 16);
    return false;
}
