// skftool dev watch: keys plugged in and pulled out, as they happen.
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

namespace skftool {

namespace {

// --once ended by a signal before any event (the shell's code for SIGINT).
constexpr int kExitInterrupted = 130;

// The signal handler only writes to this pipe; a thread of the tool reads
// it and cancels the wait (library calls are not made in a handler).
int wake_pipe[2] = {-1, -1};
std::atomic<bool> interrupted{false};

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
    char stamp[48];
    snprintf(stamp, sizeof(stamp), "%s.%03ld", when, ts.tv_nsec / 1000000);
    const char* what = event == 1 ? "arrived" : "removed";
    const std::string device(name, n);
    if (JsonMode()) {
        // One object per event, each on its own line.
        JsonObject o;
        o.Add("ok", true).Add("command", "dev watch").Add("time", stamp).Add("event", what).Add("device", device);
        printf("%s\n", o.Text().c_str());
    } else {
        printf("%s\t%s\t%s\n", stamp, what, device.c_str());
    }
    fflush(stdout);
}

int RunWatch(Call& call) {
    const bool once = TakeFlag(&call.args, "--once");
    if (int rc = NoExtraArguments(call, call.args); rc != kExitOk) return rc;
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
    return exit_code;
}

const VerbRegistration kWatch({"dev", "watch", Scope::kEveryKey, "[--once]",
                               "print each key arrival and removal as it happens", "--once",
                               "Each event is one line: local time, \"arrived\" or \"removed\", and the\n"
                               "device name (with --json, one JSON object per event and line). Runs until\n"
                               "interrupted (Ctrl-C, SIGTERM; exit code 0). --once: ends after the first\n"
                               "event, exit code 0; interrupted before any event, exit code 130. Events\n"
                               "before the command starts are not shown.\n",
                               RunWatch, true});

}  // namespace

}  // namespace skftool
