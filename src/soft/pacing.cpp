/*
 * Turns a pause request into a real sleep, a hook call or nothing, using atomics shared by all
 * threads. The on/off answer is cached at the first question, so a reader registered later has no
 * effect until the cache is reset.
 */
#include "soft/pacing.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

std::atomic<PaceSleepHook> g_hook{nullptr};

// -1 not read yet, 0 off, 1 on.
std::atomic<int> g_pacing{-1};

std::atomic<PacingSettingReader> g_reader{nullptr};

int ReadPacing() {
    const PacingSettingReader reader = g_reader.load(std::memory_order_acquire);
    const char* v = reader != nullptr ? reader("SKF_VT_SOFT_PACING") : std::getenv("SKF_VT_SOFT_PACING");
    // The match is exact: "00" or an empty string still gives 1.
    return (v != nullptr && std::strcmp(v, "0") == 0) ? 0 : 1;
}

}  // namespace

bool PacingOn() {
    int on = g_pacing.load(std::memory_order_relaxed);
    if (on < 0) {
        on = ReadPacing();
        int expected = -1;
        // If another thread stored its answer first, the failed exchange puts that value in
        // expected, and this caller adopts it.
        if (!g_pacing.compare_exchange_strong(expected, on, std::memory_order_relaxed)) on = expected;
    }
    return on != 0;
}

void SetPacingSettingReader(PacingSettingReader reader) {
    g_reader.store(reader, std::memory_order_release);
}

void RereadPacingSettingForTest() {
    g_pacing.store(-1, std::memory_order_relaxed);
}

void PaceSleep(unsigned milliseconds) {
    if (!PacingOn()) return;
    // Loaded once, so a concurrent reset to null cannot fall between test and call.
    if (PaceSleepHook hook = g_hook.load(std::memory_order_acquire)) {
        hook(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetPaceSleepHook(PaceSleepHook hook) {
    g_hook.store(hook, std::memory_order_release);
}
