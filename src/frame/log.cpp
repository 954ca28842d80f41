#include "frame/log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "frame/entry.h"
#include "platform/platform.h"

namespace {

constexpr size_t kPathBuffer = 1024;

const platform::LocalTime* fixed_time = nullptr;

const char* LogFolder() {
    const char* dir = platform::Setting("SKF_VT_LOG_DIR");
    return (dir != nullptr && *dir != '\0') ? dir : platform::kDefaultLogFolder;
}

// Appends text to the day's file, each LF written as CR LF. Silent on every
// failure.
void WriteText(const char* folder, const platform::LocalTime& t, const char* text, size_t length) {
    char path[kPathBuffer];
    int n = snprintf(path, sizeof(path), "%s%cveltrane_%4d%02d%02d.log", folder, platform::kPathSeparator, t.year,
                     t.month, t.day);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return;
    std::string out;
    out.reserve(length + length / 16 + 2);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') out.push_back('\r');
        out.push_back(text[i]);
    }
    platform::AppendToFile(path, out.data(), out.size());
}

platform::LocalTime CurrentTime() { return fixed_time != nullptr ? *fixed_time : platform::Now(); }

}  // namespace

void SetLogClockForTest(const platform::LocalTime* fixed) { fixed_time = fixed; }

void LogPrintf(const char* format, ...) {
    const char* folder = LogFolder();
    // With the folder absent the cost is this one query.
    if (!platform::PathExists(folder)) return;
    const platform::LocalTime t = CurrentTime();

    std::string text(256, '\0');
    // "//%d %4d年%2d月%2d日%2d时%2d分%2d秒%d毫秒----"
    int n = snprintf(text.data(), text.size(),
                     "//%d %4d\xC4\xEA%2d\xD4\xC2%2d\xC8\xD5%2d\xCA\xB1%2d\xB7\xD6%2d\xC3\xEB%d\xBA\xC1\xC3\xEB----",
                     LibraryModuleHandle(), t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    if (n < 0) return;
    text.resize(static_cast<size_t>(n));

    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[1024];
    int m = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (m < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<size_t>(m) < sizeof(small)) {
        text.append(small, static_cast<size_t>(m));
    } else {
        std::string big(static_cast<size_t>(m) + 1, '\0');
        vsnprintf(big.data(), big.size(), format, copy);
        text.append(big.data(), static_cast<size_t>(m));
    }
    va_end(copy);
    WriteText(folder, t, text.data(), text.size());
}

void LogHex(const void* data, long length) {
    const char* folder = LogFolder();
    if (!platform::PathExists(folder)) return;
    const platform::LocalTime t = CurrentTime();
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (bytes != nullptr && length > 0) {
        text.reserve(static_cast<size_t>(length) * 3 + static_cast<size_t>(length) / 16 + 1);
        for (long i = 0; i < length; ++i) {
            if (i > 0 && i % 16 == 0) text.push_back('\n');
            // "%x " for 16 and above, "0%x " below: always two digits.
            text.push_back(kDigits[bytes[i] >> 4]);
            text.push_back(kDigits[bytes[i] & 0x0F]);
            text.push_back(' ');
        }
    }
    text.push_back('\n');
    WriteText(folder, t, text.data(), text.size());
}
