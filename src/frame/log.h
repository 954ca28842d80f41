// The daily log file. Logging is on while the log folder exists (the setting
// SKF_VT_LOG_DIR, by default "/var/log/VT_HID_SKF_LOG"); each write opens,
// appends to and closes "<folder>/veltrane_YYYYMMDD.log". Every "\n" is
// written as CR LF. Texts in Chinese are written as GBK bytes: in the
// sources they stand as byte escapes with the text beside them in a comment.
//
// Within an exported call (a LogCallScope, which KeyLock opens) the folder
// is asked for once, at the call's first line; the call's later lines reuse
// the answer, so a folder made or removed counts from the next call. Lines
// outside any call (load, unload, the notification thread) ask each time.
// The folder setting is read once, at the first call that logs; lines
// outside calls read it afresh until then, so loading does not fix it.
//
// Never pass a PIN, key value, private-key part or decrypted data to either
// routine: write the heading line and leave the dump out.
#pragma once

#include <cstdarg>
#include <cstddef>

void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogHex(const void* data, long length);

// Marks one exported call on this thread for the log. Scopes nest: an
// exported call made inside another shares the outer call's answer.
class LogCallScope {
  public:
    LogCallScope();
    ~LogCallScope();
    LogCallScope(const LogCallScope&) = delete;
    LogCallScope& operator=(const LogCallScope&) = delete;
};

// For tests that change SKF_VT_LOG_DIR after the library read it: the next
// call reads the setting again.
void RereadLogSettingForTest();

// For tests: pins the local time that the log uses (nullptr: the clock).
namespace platform {
struct LocalTime;
}
void SetLogClockForTest(const platform::LocalTime* fixed);
