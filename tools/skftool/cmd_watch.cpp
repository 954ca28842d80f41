// skftool watch: keys plugged in and pulled out, as they happen.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "skftool.h"
#ifdef _WIN32
#include <windows.h>
#endif

namespace skftool {

namespace {

// --once ended by a signal before any event (the shell's code for SIGINT).
constexpr int kExitInterrupted = 130;

// The signal handler only writes to this pipe; a thread of the tool reads
// it and cancels the wait (library calls are not made in a handler).
int wake_pipe[2] = {-1, -1};
std::atomic<bool> interrupted{false};

#ifdef _WIN32
// Ctrl-C, Ctrl-Break or the console closing: the console's own handler
// thread cancels the wait.
BOOL WINAPI OnConsoleStop(DWORD) {
    interrupted.store(true);
    SKF_CancelWaitForDevEvent();
    return TRUE;
}
#endif

extern "C" void OnStopSignal(int) {
    const int saved = errno;
    interrupted.store(true);
    const char c = 1;
    ssize_t r = write(wake_pipe[1], &c, 1);
    (void)r;
    errno = saved;
}

void PrintEvent(ULONG event, const char* name, ULONG length) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char when[32];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &t);
    const size_t n = strnlen(name, length < 64 ? length : 64);
    printf("%s.%03ld\t%s\t%.*s\n", when, ts.tv_nsec / 1000000, event == 1 ? "arrived" : "removed",
           static_cast<int>(n), name);
    fflush(stdout);
}

int RunWatch(const Args& args) {
    bool once = false;
    for (const auto& a : args) {
        if (a != "--once") return UsageError("watch", "unexpected argument '" + a + "'");
        once = true;
    }
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleStop, TRUE);
#else
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
        Error(std::string("pipe: ") + std::strerror(errno));
        return kExitIo;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int {
    }, old_term{};
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    // A cancel that comes before a wait begins ends that wait.
    std::thread canceller([] {
        char c = 0;
        while (read(wake_pipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        if (c == 1) SKF_CancelWaitForDevEvent();
    });
#endif

    int exit_code = kExitOk;
    for (;;) {
        char name[64] = {};
        ULONG length = 0, event = 0;
        const ULONG rc = SKF_WaitForDevEvent(name, &length, &event);
        if (rc != SAR_OK) {
            exit_code = CallFailed("SKF_WaitForDevEvent", rc);
            break;
        }
        if (event == 0) {
            if (!interrupted.load()) continue;
            exit_code = once ? kExitInterrupted : kExitOk;
            break;
        }
        PrintEvent(event, name, length);
        if (once) break;
    }

#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleStop, FALSE);
#else
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    if (!interrupted.load()) {
        const char c = 0;  // ends the canceller without a cancel
        ssize_t r = write(wake_pipe[1], &c, 1);
        (void)r;
    }
    canceller.join();
    close(wake_pipe[0]);
    close(wake_pipe[1]);
#endif
    return exit_code;
}

const CommandRegistration kWatch({"watch", "watch [--once]",
                                  "prints each key arrival and removal as it happens",
                                  "Each event is one line: local time, \"arrived\" or \"removed\", and the\n"
                                  "device name. Runs until interrupted (Ctrl-C, SIGTERM; exit code 0).\n"
                                  "--once: ends after the first event, exit code 0; interrupted before\n"
                                  "any event, exit code 130. Events before the command starts are not\n"
                                  "shown.\n",
                                  RunWatch});

}  // namespace

}  // namespace skftool
