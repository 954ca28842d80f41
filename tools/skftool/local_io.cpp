/*
 * Gives the tool one set of terminal, file, clock and stop-signal functions, with one
 * implementation for Windows and one for POSIX systems. Opening the terminal saves its mode in a
 * file-level variable and closing it restores that mode, so the calls come in pairs, one terminal
 * at a time. Stop watching is paired in the same way, and its callback runs on a thread other than
 * the caller's.
 */
#include "local_io.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <thread>
#endif

namespace skftool {

#ifdef _WIN32

int OpenForReading(const std::string& path) {
    // Binary mode keeps the C runtime from translating line ends in the data.
    return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

void BinaryStandardStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

namespace {
DWORD saved_console_mode = 0;
void (*stop_callback)() = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
    if (stop_callback != nullptr) stop_callback();
    // TRUE marks the event as handled, so on Ctrl-C the default handler does not end the process.
    return TRUE;
}
}  // namespace

int OpenTerminalWithoutEcho() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    // GetConsoleMode fails when standard input is redirected, so a pipe or file gives -1 here.
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &saved_console_mode)) return -1;
    SetConsoleMode(in, saved_console_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    return _fileno(stdin);
}

void WriteTerminal(int, const std::string& text) {
    fputs(text.c_str(), stderr);
    fflush(stderr);
}

void CloseTerminal(int) {
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_console_mode);
}

std::string LocalTimeStamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

// The console runs its control handler in a thread of its own.
bool WatchStopSignals(void (*on_stop)()) {
    // Set before the handler is registered, because the console may call it at once.
    stop_callback = on_stop;
    if (SetConsoleCtrlHandler(OnConsoleControl, TRUE)) return true;
    errno = EINVAL;
    return false;
}

void StopWatchingSignals() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    stop_callback = nullptr;
}

#else

int OpenForReading(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void BinaryStandardStreams() {}

namespace {
termios saved_terminal{};
bool terminal_quiet = false;
}  // namespace

int OpenTerminalWithoutEcho() {
    // /dev/tty reaches the controlling terminal even when the standard streams are redirected.
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return -1;
    terminal_quiet = tcgetattr(tty, &saved_terminal) == 0;
    if (terminal_quiet) {
        termios quiet = saved_terminal;
        // ECHONL goes too, since in line mode it would echo the newline even with ECHO off.
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        // TCSAFLUSH discards input typed but not yet read, so earlier keystrokes do not end up in
        // the answer.
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    return tty;
}

void WriteTerminal(int terminal, const std::string& text) {
    if (write(terminal, text.data(), text.size()) < 0) { /* a prompt is a courtesy */
    }
}

void CloseTerminal(int terminal) {
    if (terminal_quiet) tcsetattr(terminal, TCSAFLUSH, &saved_terminal);
    terminal_quiet = false;
    close(terminal);
}

std::string LocalTimeStamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char when[32], text[48];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &t);
    // Nanoseconds are cut to milliseconds, not rounded: 45678901 becomes .045.
    snprintf(text, sizeof(text), "%s.%03ld", when, ts.tv_nsec / 1000000);
    return text;
}

namespace {

// The signal handler only writes to this pipe; a thread reads it and calls
// the callback (library calls are not made in a handler).
int wake_pipe[2] = {-1, -1};
struct sigaction old_int {
}, old_term{};
std::thread* stopper = nullptr;

extern "C" void OnStopSignal(int) {
    // The handler can interrupt code that is about to check errno, so write must not change it.
    const int saved = errno;
    const char c = 1;
    ssize_t r = write(wake_pipe[1], &c, 1);
    (void)r;
    errno = saved;
}

}  // namespace

bool WatchStopSignals(void (*on_stop)()) {
    // The pipe must exist before the handlers are installed, because they write to it.
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    // The thread reads a single byte and ends, so on_stop runs at most once however many signals
    // arrive.
    stopper = new std::thread([on_stop] {
        char c = 0;
        while (read(wake_pipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        if (c == 1) on_stop();
    });
    return true;
}

void StopWatchingSignals() {
    if (stopper == nullptr) return;
    // The old handlers come back first, so a later signal does not write to a closed pipe. The
    // join then waits for a running callback before the descriptors close. If a signal's 1 was
    // already in the pipe, the thread takes that and the 0 goes unread.
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    const char c = 0;  // ends the thread without a call when no signal came
    ssize_t r = write(wake_pipe[1], &c, 1);
    (void)r;
    stopper->join();
    delete stopper;
    stopper = nullptr;
    close(wake_pipe[0]);
    close(wake_pipe[1]);
}

#endif

}  // namespace skftool
