// The process-wide lock: one machine-wide named mutex, "HIDKEY_H_SKF",
// serialises every exported call that works with the keys, across all
// threads and processes. It is recursive for its owner, so an exported
// function may call another while holding it.
#pragma once

#include <cstdint>

#include "frame/log.h"
#include "platform/platform.h"

constexpr const char* HIDKEY_H_SKF = "HIDKEY_H_SKF";
constexpr uint32_t kLockWaitMs = 30000;      // one wait
constexpr uint32_t kAbandonedPauseMs = 100;  // before waiting again after an abandoned result
constexpr int kAbandonedRetries = 10;        // further waits after an abandoned result

// One acquisition: the mutex and how many ownerships it took (an abandoned
// result followed by a successful wait owns it twice).
struct LockHandle {
    platform::WorldMutex* mutex = nullptr;
    int owned = 0;
};

// Opens (creating on first use) the named machine-wide mutex; nullptr when
// it cannot be made or opened. The name is prefixed by the setting
// SKF_VT_MUTEX_NAMESPACE.
platform::WorldMutex* CreateWorldMutex(bool initialOwner, const char* name);

// A machine-wide named mutex as the rest of the library holds it.
using NamedMutex = platform::WorldMutex;

// One wait of SKF_LockDev: true when the calling thread now owns the mutex.
// An abandoned result (the previous owner died holding it) is given back at
// once and counts as a failure, as do a time-out and a failed wait.
bool WaitNamedMutex(NamedMutex* mutex, uint32_t timeoutMs);
void ReleaseNamedMutex(NamedMutex* mutex);

// True when the calling thread now owns "HIDKEY_H_SKF".
bool AcquireKeyLock(LockHandle* out);
// Gives up every ownership that the acquisition took.
void ReleaseKeyLock(LockHandle* handle);

// The wait of one acquisition: the setting SKF_VT_LOCK_WAIT_MS, else 30000,
// read once at the first acquisition.
uint32_t LockWaitMs();

// For tests: the next acquisition reads SKF_VT_LOCK_WAIT_MS again (a child
// process keeps what its parent read).
void RereadLockWaitForTest();

// How long this process's acquisitions of "HIDKEY_H_SKF" waited, from the
// first wait to ownership (failed acquisitions included): for the load test
// and diagnostics, not exported.
struct LockWaitFigures {
    uint64_t acquisitions;
    uint64_t total_us;
    uint64_t longest_us;
};
LockWaitFigures KeyLockWaitFigures();

// The frame of an exported function:
//   KeyLock lock;
//   if (!lock.held()) return SAR_UNKNOWNERR;
// The lock is released when it goes out of scope, on every return path.
// It also marks the call for the log (LogCallScope).
class KeyLock {
  public:
    KeyLock() { held_ = AcquireKeyLock(&handle_); }
    ~KeyLock() { ReleaseKeyLock(&handle_); }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    bool held() const { return held_; }

  private:
    LogCallScope logCall_;
    LockHandle handle_;
    bool held_ = false;
};
