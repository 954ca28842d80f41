#include "frame/lock.h"

#include <cerrno>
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

}  // namespace

uint32_t LockWaitMs() {
    // Read once, at the first acquisition.
    static const uint32_t waitMs = ReadLockWaitMs();
    return waitMs;
}

bool AcquireKeyLock(LockHandle* out) {
    out->mutex = CreateWorldMutex(false, HIDKEY_H_SKF);
    out->owned = 0;
    if (out->mutex == nullptr) return false;
    const uint32_t waitMs = LockWaitMs();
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
