// The library's own pseudo-random generator for handle values, the same on
// every system.
#include <atomic>

#include "platform/platform.h"

namespace platform {

namespace {
// Callers hold the process-wide lock while they make handles; the atomic
// only keeps unlocked readers well defined.
std::atomic<uint32_t> rand_state{1};
}  // namespace

void SeedRand(uint32_t seed) { rand_state.store(seed, std::memory_order_relaxed); }

int DrawRand() {
    uint32_t next = rand_state.load(std::memory_order_relaxed) * 214013u + 2531011u;
    rand_state.store(next, std::memory_order_relaxed);
    return static_cast<int>((next >> 16) & 0x7FFF);
}

}  // namespace platform
