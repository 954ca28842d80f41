/*
 * Sleeps the calling thread for a given time between pieces of work, or hands the pause to an
 * atomically stored hook that another thread may swap meanwhile.
 */
#include "soft/pacing.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<PaceSleepHook> g_hook{nullptr};
}

void PaceSleep(unsigned milliseconds) {
    if (PaceSleepHook hook = g_hook.load(std::memory_order_acquire)) {
        hook(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetPaceSleepHook(PaceSleepHook hook) {
    g_hook.store(hook, std::memory_order_release);
}
