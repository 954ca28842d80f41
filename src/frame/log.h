// The daily log file. Logging is on while the log folder exists (the setting
// SKF_VT_LOG_DIR, by default "/var/log/VT_HID_SKF_LOG"); each write opens,
// appends to and closes "<folder>/veltrane_YYYYMMDD.log". Every "\n" is
// written as CR LF. Texts in Chinese are written as GBK bytes: in the
// sources they stand as byte escapes with the text beside them in a comment.
//
// Never pass a PIN, key value, private-key part or decrypted data to either
// routine: write the heading line and leave the dump out.
#pragma once

#include <cstdarg>
#include <cstddef>

void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogHex(const void* data, long length);

// For tests: pins the local time that the log uses (nullptr: the clock).
namespace platform {
struct LocalTime;
}
void SetLogClockForTest(const platform::LocalTime* fixed);
