// skftool watch as a script runs it: a separate process that prints each
// arrival and removal while keys are started and stopped, until a signal or,
// with --once, the first event.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "vkey_fixture.h"

#ifdef SKF_VT_SKFTOOL_PATH

// Each test runs the tool in a child process whose standard output goes to a file, then follows it
// by polling that file, the log text and waitpid. The order of calls matters: EnableLog comes
// before Start wherever Waiting is used, and a key is started or a signal sent only after Waiting
// has seen the child reach its wait. Ended reaps the child and clears pid_, so TearDown kills only
// a child that has not been reaped yet.
extern char** environ;

namespace {

using namespace std::chrono_literals;

class SkftoolWatchTest : public e2e::VKeyTest {
  protected:
    void TearDown() override {
        // Testing for > 0 also keeps out the -1 of a failed fork, since kill(-1, ...) would signal
        // every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        e2e::VKeyTest::TearDown();
    }

    // Starts `skftool watch ARGS` with its output in a file.
    void Start(std::vector<std::string> args) {
        out_ = dir() + "/watch.out";
        args.insert(args.begin(), {SKF_VT_SKFTOOL_PATH, "watch"});
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change between here and
        // execve.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            execve(argv[0], argv.data(), environ);
            // Reached only if execve fails; Ended then returns 127, which no test expects. _exit
            // keeps the child from running the test process's exit handlers.
            _exit(127);
        }
    }
    std::string Output() const {
        std::ifstream in(out_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    template <class Pred>
    static bool WaitUntil(Pred pred, std::chrono::milliseconds bound = 30s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // The tool has entered its wait (its log says so).
    bool Waiting() {
        return WaitUntil([&] { return LogText().find("SKF_WaitForDevEvent") != std::string::npos; });
    }
    // The exit code once it ended within the bound, -1 otherwise.
    int Ended(std::chrono::milliseconds bound = 30s) {
        int status = 0;
        bool done = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
        if (!done) return -1;
        // The process id is free for reuse once reaped, so TearDown must not signal it.
        pid_ = 0;
        // Death by an unhandled signal gives -1, so a tool that SIGINT simply kills cannot pass
        // for one that exits with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = 0;
    std::string out_;
};

TEST_F(SkftoolWatchTest, OnceEndsAfterTheFirstArrival) {
    EnableLog();
    Start({"--once"});
    ASSERT_TRUE(Waiting());
    ASSERT_TRUE(StartKey("k0"));
    EXPECT_EQ(Ended(), 0);
    const std::string out = Output();
    EXPECT_NE(out.find("\tarrived\tVeltrane UsbKey HID 0\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(SkftoolWatchTest, PrintsArrivalAndRemovalUntilInterrupted) {
    EnableLog();
    Start({});
    ASSERT_TRUE(Waiting());
    ASSERT_TRUE(StartKey("k0"));
    ASSERT_TRUE(WaitUntil([&] { return Output().find("\tarrived\t") != std::string::npos; })) << Output();
    StopKey("k0");
    ASSERT_TRUE(WaitUntil([&] {
        return Output().find("\tremoved\tVeltrane UsbKey HID 0\n") != std::string::npos;
    })) << Output();
    kill(pid_, SIGINT);
    EXPECT_EQ(Ended(), 0);
}

// With --json: one JSON object per event and line (python3's json module
// reads each), and nothing more when interrupted.
TEST_F(SkftoolWatchTest, JsonIsOneObjectPerEvent) {
    EnableLog();
    Start({"--json"});
    ASSERT_TRUE(Waiting());
    ASSERT_TRUE(StartKey("k0"));
    ASSERT_TRUE(WaitUntil([&] { return Output().find("arrived") != std::string::npos; })) << Output();
    StopKey("k0");
    ASSERT_TRUE(WaitUntil([&] { return Output().find("removed") != std::string::npos; })) << Output();
    kill(pid_, SIGINT);
    EXPECT_EQ(Ended(), 0);
    const std::string check =
        "python3 -c 'import json, sys; e = [json.loads(l) for l in open(sys.argv[1])]; "
        "assert [x[\"event\"] for x in e] == [\"arrived\", \"removed\"], e; "
        "assert all(x[\"device\"] == \"Veltrane UsbKey HID 0\" and x[\"ok\"] is True for x in e), e' " +
        out_;
    EXPECT_EQ(std::system(check.c_str()), 0) << Output();
}

TEST_F(SkftoolWatchTest, OnceInterruptedBeforeAnyEventFails) {
    EnableLog();
    Start({"--once"});
    ASSERT_TRUE(Waiting());
    kill(pid_, SIGTERM);
    // With no event printed, a signal ends --once with 130, not the 0 expected after an arrival.
    EXPECT_EQ(Ended(), 130);
    EXPECT_EQ(Output(), "");
}

TEST_F(SkftoolWatchTest, UnknownArgumentIsAUsageError) {
    Start({"--forever"});
    EXPECT_EQ(Ended(), 2);
}

}  // namespace

#endif
