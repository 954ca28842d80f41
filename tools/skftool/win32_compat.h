// The POSIX names skftool uses, on Windows (mingw-w64).
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <time.h>

// Files the tool opens are not inherited by other programs (what O_CLOEXEC
// means) and are read as bytes, never with CR LF translation.
#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

inline struct tm* localtime_r(const time_t* t, struct tm* out) {
    return localtime_s(out, t) == 0 ? out : nullptr;
}
#endif
