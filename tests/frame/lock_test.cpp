// The machine-wide lock, exercised with real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "frame/lock.h"
#include "skf.h"
#include "test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is one clock for the whole machine, so times taken in different child processes
// can be compared.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Shared between the test and its children.
struct Shared {
    // Set to 1 by a holder once it has the lock, or by the parent to start waiting children
    // together.
    std::atomic<int> ready;
    // Start and end of each stay in the lock; the largest user needs 4 children * 2 rounds = 8
    // slots.
    std::atomic<int64_t> spans[8][2];
    std::atomic<int> next;
};

// Has to be called before the fork: the children inherit the mapping, and MAP_SHARED makes their
// writes visible to the parent.
Shared* MapShared() {
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Shared{};
}

// A child that takes the lock, says so, and then holds it until killed.
pid_t ForkHolder(Shared* shared) {
    pid_t pid = fork();
    if (pid == 0) {
        LockHandle h;
        if (!AcquireKeyLock(&h)) _exit(3);
        shared->ready.store(1);
        for (;;) pause();
    }
    while (shared->ready.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pid;
}

// Gives -1 for a child ended by a signal, so a crash is not taken for an exit code.
int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that checks the lock is free: it must get it at once.
bool LockIsFreeForAnotherProcess() {
    // It takes a second process to ask, since the thread that holds the lock can take it again.
    // The short wait is set in the child only and leaves the parent's setting alone.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("SKF_VT_LOCK_WAIT_MS", "200", 1);
        RereadLockWaitForTest();
        LockHandle h;
        bool ok = AcquireKeyLock(&h);
        ReleaseKeyLock(&h);
        _exit(ok ? 0 : 1);
    }
    return WaitExit(pid) == 0;
}

// Four children take the lock twice each. They draw their slot while holding it, so eight slots
// are filled, and no two stays may overlap.
TEST(KeyLock, TwoProcessesAreServedOneAfterTheOther) {
    Shared* shared = MapShared();
    ASSERT_NE(shared, nullptr);
    pid_t kids[4];
    for (pid_t& kid : kids) {
        kid = fork();
        if (kid == 0) {
            for (int round = 0; round < 2; ++round) {
                KeyLock lock;
                if (!lock.held()) _exit(2);
                int slot = shared->next.fetch_add(1);
                shared->spans[slot][0].store(NowUs());
                // Holding the lock for a while makes an overlap show up if the lock failed to keep
                // the others out.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                shared->spans[slot][1].store(NowUs());
            }
            _exit(0);
        }
    }
    for (pid_t kid : kids) EXPECT_EQ(WaitExit(kid), 0);
    ASSERT_EQ(shared->next.load(), 8);
    for (int i = 0; i < 8; ++i) {
        for (int j = i + 1; j < 8; ++j) {
            // Touching ends are allowed: stays of 100 to 120 and 120 to 140 are disjoint. The two
            // loops compare 8 * 7 / 2 = 28 pairs.
            bool disjoint = shared->spans[i][1] <= shared->spans[j][0] || shared->spans[j][1] <= shared->spans[i][0];
            EXPECT_TRUE(disjoint) << "calls " << i << " and " << j << " overlapped";
        }
    }
    munmap(shared, sizeof(Shared));
}

TEST(KeyLock, KilledHolderIsRecoveredAndTheMutexIsFreeAfterwards) {
    Shared* shared = MapShared();
    setenv("SKF_VT_LOCK_WAIT_MS", "2000", 1);

    pid_t holder = ForkHolder(shared);
    kill(holder, SIGKILL);
    // Waiting here makes sure the holder is really dead, with the lock still in its hands, before
    // the next attempt.
    waitpid(holder, nullptr, 0);
    // The abandoned result owns the mutex; the retry's wait owns it once more.
    LockHandle h;
    ASSERT_TRUE(AcquireKeyLock(&h));
    EXPECT_EQ(h.owned, 2);
    // One release has to undo both ownerships; with one left over, the check from another process
    // below would fail.
    ReleaseKeyLock(&h);
    EXPECT_EQ(h.owned, 0);
    EXPECT_TRUE(LockIsFreeForAnotherProcess());

    // An exported call after a killed holder succeeds and leaves it free too.
    shared->ready.store(0);
    // With ready back at 0, ForkHolder waits for this second child and not for the mark left by
    // the first.
    holder = ForkHolder(shared);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // No such handle is open, so this error shows that the call got past the lock and looked the
    // handle up.
    EXPECT_EQ(SKF_CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0000))), SAR_INVALIDHANDLEERR);
    EXPECT_TRUE(LockIsFreeForAnotherProcess());
    munmap(shared, sizeof(Shared));
}

TEST(KeyLock, HolderPastTheWaitMakesTheOtherCallerFail) {
    Shared* shared = MapShared();
    pid_t holder = ForkHolder(shared);
    setenv("SKF_VT_LOCK_WAIT_MS", "300", 1);
    // The error tells the two failures apart: with the lock free, an unknown handle gives
    // SAR_INVALIDHANDLEERR, while here the call gives up before it looks at the handle.
    EXPECT_EQ(SKF_CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(12345))), SAR_UNKNOWNERR);
    LockHandle h;
    EXPECT_FALSE(AcquireKeyLock(&h));
    EXPECT_EQ(h.owned, 0);
    kill(holder, SIGTERM);
    waitpid(holder, nullptr, 0);
    munmap(shared, sizeof(Shared));
}

TEST(KeyLock, NestedAcquisitionOnOneThreadAndFullRelease) {
    {
        KeyLock outer;
        ASSERT_TRUE(outer.held());
        KeyLock inner;
        ASSERT_TRUE(inner.held());
        // An exported call made while holding it (as nested calls do).
        EXPECT_EQ(SKF_CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0001))), SAR_INVALIDHANDLEERR);
        // Both locks are still in scope here, so another process must be refused. They are
        // released in reverse order at the closing brace, and only after both is the lock free.
        EXPECT_FALSE(LockIsFreeForAnotherProcess());
    }
    EXPECT_TRUE(LockIsFreeForAnotherProcess());
}

// Puts an object with other content under the lock's name before the library first opens it, and
// expects an error instead of its use as a mutex.
TEST(KeyLock, ForeignSharedMemoryObjectFailsTheCall) {
    struct Case {
        size_t size;
        unsigned char fill;
    };
    for (Case c : {Case{7, 0xAB}, Case{4096, 0x5A}, Case{4096, 0x00}, Case{16 + sizeof(pthread_mutex_t), 0xAB}}) {
        // Each case in a fresh process, so no mapping is cached yet.
        pid_t pid = fork();
        if (pid == 0) {
            // Size and fill make the name unique, as two cases share the size 4096: size 7 with
            // fill 0xAB gives "foreign7_171".
            std::string ns = TestMutexNamespace() + "foreign" + std::to_string(c.size) + "_" + std::to_string(c.fill);
            setenv("SKF_VT_MUTEX_NAMESPACE", ns.c_str(), 1);
            std::string name = "/" + ns + "HIDKEY_H_SKF";
            int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            // Codes 10 and 11 mean that the setup failed, and 1 that the library gave another
            // result.
            if (fd < 0) _exit(10);
            std::string junk(c.size, static_cast<char>(c.fill));
            if (write(fd, junk.data(), junk.size()) != static_cast<ssize_t>(junk.size())) _exit(11);
            close(fd);
            ULONG rc = SKF_CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(99)));
            shm_unlink(name.c_str());
            // An all-zero object of another size is foreign too; only a
            // fresh (empty) object is initialised.
            _exit(rc == SAR_UNKNOWNERR ? 0 : 1);
        }
        EXPECT_EQ(WaitExit(pid), 0) << "size " << c.size << " fill " << int(c.fill);
    }
}

TEST(KeyLock, TwoProcessesCreatingTheMutexAtOnceShareOne) {
    for (int round = 0; round < 5; ++round) {
        // A new namespace each round means that the mutex does not exist yet, so creating it is
        // part of the race.
        std::string ns = TestMutexNamespace() + "race" + std::to_string(round) + "_";
        Shared* shared = MapShared();
        pid_t kids[6];
        for (pid_t& kid : kids) {
            kid = fork();
            if (kid == 0) {
                setenv("SKF_VT_MUTEX_NAMESPACE", ns.c_str(), 1);
                // Spins without sleeping, so that the six children go for the lock as close
                // together as possible.
                while (shared->ready.load() == 0) {
                }
                KeyLock lock;
                if (!lock.held()) _exit(2);
                int slot = shared->next.fetch_add(1);
                shared->spans[slot][0].store(NowUs());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                shared->spans[slot][1].store(NowUs());
                _exit(0);
            }
        }
        shared->ready.store(1);
        for (pid_t kid : kids) EXPECT_EQ(WaitExit(kid), 0);
        // Had two children each made a mutex of their own, both could hold "the" lock at once and
        // their stays would overlap.
        for (int i = 0; i < 6; ++i)
            for (int j = i + 1; j < 6; ++j)
                EXPECT_TRUE(shared->spans[i][1] <= shared->spans[j][0] || shared->spans[j][1] <= shared->spans[i][0]);
        shm_unlink(("/" + ns + "HIDKEY_H_SKF").c_str());
        munmap(shared, sizeof(Shared));
    }
}

}  // namespace
