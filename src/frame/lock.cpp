#include "frame/lock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "frame/load_record.h"

platform::WorldMutex* CreateWorldMutex(bool initialOwner, const char* name) {
    platform::WorldMutex* m = platform::OpenWorldMutex(name);
    if (m != nullptr && initialOwner) {
        if (platform::WaitWorldMutex(m, 0) == platform::WaitResult::kTimeout) return nullptr;
    }
    return m;
}

namespace {

uint32_t ReadLockWaitMs() {
    const char* s = platform::Setting("SKF_VT_LOCK_WAIT_MS");
    if (s == nullptr || *s == '\0') return kLockWaitMs;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v > 0xFFFFFFFFul) return kLockWaitMs;
    return static_cast<uint32_t>(v);
}

std::atomic<uint64_t> lock_acquisitions{0};
std::atomic<uint64_t> lock_wait_total_us{0};
std::atomic<uint64_t> lock_wait_longest_us{0};

// Adds one acquisition's wait to the figures.
class WaitTimer {
  public:
    ~WaitTimer() {
        const auto waited = std::chrono::steady_clock::now() - start_;
        const uint64_t us =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
        lock_acquisitions.fetch_add(1, std::memory_order_relaxed);
        lock_wait_total_us.fetch_add(us, std::memory_order_relaxed);
        uint64_t longest = lock_wait_longest_us.load(std::memory_order_relaxed);
        while (us > longest &&
               !lock_wait_longest_us.compare_exchange_weak(longest, us, std::memory_order_relaxed)) {
        }
    }

  private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

LockWaitFigures KeyLockWaitFigures() {
    return {lock_acquisitions.load(std::memory_order_relaxed),
            lock_wait_total_us.load(std::memory_order_relaxed),
            lock_wait_longest_us.load(std::memory_order_relaxed)};
}

namespace {
// -1 until read.
std::atomic<int64_t> lock_wait_ms{-1};
}  // namespace

uint32_t LockWaitMs() {
    // Read once, at the first acquisition.
    int64_t ms = lock_wait_ms.load(std::memory_order_relaxed);
    if (ms < 0) {
        ms = ReadLockWaitMs();
        lock_wait_ms.store(ms, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(ms);
}

void RereadLockWaitForTest() {
    lock_wait_ms.store(-1, std::memory_order_relaxed);
}

bool AcquireKeyLock(LockHandle* out) {
    out->mutex = CreateWorldMutex(false, HIDKEY_H_SKF);
    out->owned = 0;
    if (out->mutex == nullptr) return false;
    const uint32_t waitMs = LockWaitMs();
    const WaitTimer timer;
    int retries = 0;
    for (;;) {
        platform::WaitResult r = platform::WaitWorldMutex(out->mutex, waitMs);
        if (r == platform::WaitResult::kAcquired) {
            ++out->owned;
            MakeLoadRecord();
            return true;
        }
        if (r == platform::WaitResult::kAbandoned) {
            // The previous owner died holding it: this wait owns it already.
            // It may have died between a command and its record: nothing of
            // what the keys hold is known.
            ++out->owned;
            ForgetAllLoads();
            if (retries < kAbandonedRetries) {
                ++retries;
                platform::SleepMs(kAbandonedPauseMs);
                continue;
            }
        }
        ReleaseKeyLock(out);
        return false;
    }
}

void ReleaseKeyLock(LockHandle* handle) {
    if (handle == nullptr || handle->mutex == nullptr) return;
    for (; handle->owned > 0; --handle->owned) platform::ReleaseWorldMutex(handle->mutex);
    handle->mutex = nullptr;
}

bool WaitNamedMutex(NamedMutex* mutex, uint32_t timeoutMs) {
    const platform::WaitResult r = platform::WaitWorldMutex(mutex, timeoutMs);
    if (r == platform::WaitResult::kAcquired) return true;
    // An abandoned result made this thread the owner: give it back. After a
    // time-out or a failure there is nothing to give back.
    if (r == platform::WaitResult::kAbandoned) platform::ReleaseWorldMutex(mutex);
    return false;
}

void ReleaseNamedMutex(NamedMutex* mutex) {
    platform::ReleaseWorldMutex(mutex);
}
