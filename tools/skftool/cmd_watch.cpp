// skftool dev watch: keys plugged in and pulled out, as they happen.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "local_io.h"
#include "skftool.h"

namespace skftool {

namespace {

// --once ended by a signal before any event (the shell's code for SIGINT).
constexpr int kExitInterrupted = 130;

std::atomic<bool> interrupted{false};

// Runs in a thread of its own when the user interrupts the tool: a cancel
// that comes before a wait begins ends that wait.
void OnStop() {
    interrupted.store(true);
    SKF_CancelWaitForDevEvent();
}

void PrintEvent(ULONG event, const char* name, ULONG length) {
    const std::string stamp = LocalTimeStamp();
    const size_t n = strnlen(name, length < 64 ? length : 64);
    const char* what = event == 1 ? "arrived" : "removed";
    const std::string device(name, n);
    if (JsonMode()) {
        // One object per event, each on its own line.
        JsonObject o;
        o.Add("ok", true)
            .Add("command", "dev watch")
            .Add("time", stamp)
            .Add("event", what)
            .Add("device", device);
        printf("%s\n", o.Text().c_str());
    } else {
        printf("%s\t%s\t%s\n", stamp.c_str(), what, device.c_str());
    }
    fflush(stdout);
}

int RunWatch(Call& call) {
    const bool once = TakeFlag(&call.args, "--once");
    if (int rc = NoExtraArguments(call, call.args); rc != kExitOk) return rc;
    if (!WatchStopSignals(OnStop)) {
        Error(std::string("cannot watch for interruption: ") + std::strerror(errno));
        return kExitIo;
    }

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

    StopWatchingSignals();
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
