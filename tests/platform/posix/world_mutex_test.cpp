// The machine-wide mutex between real processes: a caller that releases it
// and asks again at once does not keep a waiting process out.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

struct Shared {
    std::atomic<int> started;
    std::atomic<int> waiting;
    std::atomic<int> acquired;
    std::atomic<int> releases_while_waiting;
};

TEST(WorldMutex, AWaiterIsServedBeforeTheReleasingCallerTakesItAgain) {
    const std::string ns = "skf_wm_" + std::to_string(getpid()) + "_";
    setenv("SKF_VT_MUTEX_NAMESPACE", ns.c_str(), 1);
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    Shared* shared = new (p) Shared{};
    constexpr int kRounds = 300;

    // The other process takes the mutex, holds it 1 ms, gives it back and
    // asks again at once, kRounds times; it counts its releases while this
    // process waits.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        platform::WorldMutex* m = platform::OpenWorldMutex("FAIRNESS");
        if (m == nullptr) _exit(2);
        for (int i = 0; i < kRounds; ++i) {
            if (platform::WaitWorldMutex(m, 10000) != platform::WaitResult::kAcquired) _exit(3);
            shared->started.store(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (shared->waiting.load() == 1 && shared->acquired.load() == 0) shared->releases_while_waiting++;
            platform::ReleaseWorldMutex(m);
        }
        _exit(0);
    }
    platform::WorldMutex* m = platform::OpenWorldMutex("FAIRNESS");
    ASSERT_NE(m, nullptr);
    while (shared->started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shared->waiting.store(1);
    const platform::WaitResult r = platform::WaitWorldMutex(m, 20000);
    shared->acquired.store(1);
    const int releases = shared->releases_while_waiting.load();
    if (r == platform::WaitResult::kAcquired) platform::ReleaseWorldMutex(m);
    int status = 0;
    waitpid(holder, &status, 0);
    shm_unlink(("/" + ns + "FAIRNESS").c_str());
    ASSERT_EQ(r, platform::WaitResult::kAcquired);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The waiter asked while the mutex was held: at most the release it
    // waited for and one it raced with may go by before it is served.
    EXPECT_LE(releases, 2) << "the releasing process took the mutex again " << releases << " times of "
                           << kRounds;
}

}  // namespace
