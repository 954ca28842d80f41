/*
 * Reads the system clocks, sleeps, and draws pseudo-random numbers from one state shared by the
 * whole process.
 */
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

namespace platform {

uint32_t TickMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Cut to 32 bits after the 64-bit sum, so elapsed time needs unsigned subtraction to survive
    // the wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

LocalTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &t);
    return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min,         t.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

namespace {
// Callers hold the process-wide lock while they make handles; the atomic
// only keeps unlocked readers well defined.
std::atomic<uint32_t> rand_state{1};
}  // namespace

void SeedRand(uint32_t seed) { rand_state.store(seed, std::memory_order_relaxed); }

int DrawRand() {
    // Wraps modulo 2^32: seed 1 gives state 2745024, and its bits 16-30 give 41.
    uint32_t next = rand_state.load(std::memory_order_relaxed) * 214013u + 2531011u;
    rand_state.store(next, std::memory_order_relaxed);
    return static_cast<int>((next >> 16) & 0x7FFF);
}

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep leaves the unslept time in ts, so a signal does not shorten the wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
