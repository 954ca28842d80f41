#include "frame/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "frame/entry.h"
#include "platform/platform.h"

namespace {

constexpr size_t kPathBuffer = 1024;

// Borrowed, not copied: the pinned time must outlive every log call made until the pointer is set
// back to null.
const platform::LocalTime* fixed_time = nullptr;

// The setting as it is now.
const char* FolderSetting() {
    const char* dir = platform::Setting("SKF_VT_LOG_DIR");
    return (dir != nullptr && *dir != '\0') ? dir : platform::kDefaultLogFolder;
}

// The setting as read once, at the first call that logs. It is kept in one
// of a few fixed buffers (nothing allocated, nothing to free at unload); a
// test that rereads the setting gets the next buffer, so a line of another
// thread still reading the old value is not disturbed. A value that could
// never form a log path (1024 characters or more) is kept empty: logging off.
constexpr int kSettingBuffers = 4;
char settingBuffers[kSettingBuffers][kPathBuffer];
std::atomic<int> settingRead{-1};  // the buffer holding the value; -1 before the first read
int nextSettingBuffer = 0;
std::mutex settingLock;

const char* CallFolder() {
    int b = settingRead.load(std::memory_order_acquire);
    if (b < 0) {
        std::lock_guard<std::mutex> guard(settingLock);
        b = settingRead.load(std::memory_order_relaxed);
        if (b < 0) {
            b = nextSettingBuffer;
            nextSettingBuffer = (nextSettingBuffer + 1) % kSettingBuffers;
            const char* value = FolderSetting();
            size_t n = std::strlen(value);
            if (n >= kPathBuffer) n = 0;
            std::memcpy(settingBuffers[b], value, n);
            settingBuffers[b][n] = '\0';
            settingRead.store(b, std::memory_order_release);
        }
    }
    return settingBuffers[b];
}

// The call on this thread: how deep scopes nest, and whether the folder
// was found at the call's first line (-1: not asked yet).
thread_local int callDepth = 0;
thread_local int callFolderExists = -1;

// The folder to write to, or nullptr when logging is off.
const char* OpenFolder() {
    if (callDepth == 0) {
        const int b = settingRead.load(std::memory_order_acquire);
        const char* folder = b >= 0 ? settingBuffers[b] : FolderSetting();
        return *folder != '\0' && platform::PathExists(folder) ? folder : nullptr;
    }
    const char* folder = CallFolder();
    if (*folder == '\0') return nullptr;
    // With the folder absent the cost of a call is this one query.
    if (callFolderExists < 0) callFolderExists = platform::PathExists(folder) ? 1 : 0;
    return callFolderExists != 0 ? folder : nullptr;
}

// Appends text to the day's file, each LF written as CR LF. Silent on every
// failure.
void WriteText(const char* folder, const platform::LocalTime& t, const char* text, size_t length) {
    char path[kPathBuffer];
    int n = snprintf(path, sizeof(path), "%s%cveltrane_%4d%02d%02d.log", folder, platform::kPathSeparator, t.year,
                     t.month, t.day);
    // A cut-off path would name some other file, so the text is dropped instead.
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

LogCallScope::LogCallScope() {
    if (callDepth++ == 0) callFolderExists = -1;
}

LogCallScope::~LogCallScope() {
    if (--callDepth == 0) callFolderExists = -1;
}

void RereadLogSettingForTest() {
    std::lock_guard<std::mutex> guard(settingLock);
    settingRead.store(-1, std::memory_order_release);
}

void LogPrintf(const char* format, ...) {
    const char* folder = OpenFolder();
    if (folder == nullptr) return;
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
    const char* folder = OpenFolder();
    if (folder == nullptr) return;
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
