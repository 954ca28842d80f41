// Machine-wide named mutex on Windows: a named kernel mutex, which is
// recursive for its owner and reports WAIT_ABANDONED when its owner ended
// while holding it. One handle per name is kept for the life of the
// library, like the POSIX mapping.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/win32/world_acl.h"

namespace platform {

namespace {

struct RegistryEntry {
    char name[256];
    HANDLE handle;
};
constexpr int kRegistrySize = 16;
RegistryEntry registry[kRegistrySize];
std::mutex registry_lock;

HANDLE CreateOrOpen(const std::string& name) {
    EveryoneAccess access(kMutexUseRights);
    HANDLE h = nullptr;
    if (SECURITY_ATTRIBUTES* sa = access.Attributes()) h = CreateMutexA(sa, FALSE, name.c_str());
    // Made by someone else under a list that does not let us create it:
    // open it with the rights that using it needs.
    if (h == nullptr) h = OpenMutexA(kMutexUseRights, FALSE, name.c_str());
    return h;
}

}  // namespace

// The handle itself stands for the mutex.
struct WorldMutex;

WorldMutex* OpenWorldMutex(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    std::string full;
    if (const char* ns = Setting("SKF_VT_MUTEX_NAMESPACE")) full += ns;
    full += name;
    // A backslash would name another namespace (Global\, Local\).
    if (full.size() > 250 || full.find('\\') != std::string::npos) return nullptr;

    std::lock_guard<std::mutex> guard(registry_lock);
    int free_entry = -1;
    for (int i = 0; i < kRegistrySize; ++i) {
        if (registry[i].handle == nullptr) {
            if (free_entry < 0) free_entry = i;
        } else if (full == registry[i].name) {
            return reinterpret_cast<WorldMutex*>(registry[i].handle);
        }
    }
    if (free_entry < 0) return nullptr;
    HANDLE h = CreateOrOpen(full);
    if (h == nullptr) return nullptr;
    std::memcpy(registry[free_entry].name, full.c_str(), full.size() + 1);
    registry[free_entry].handle = h;
    return reinterpret_cast<WorldMutex*>(h);
}

WaitResult WaitWorldMutex(WorldMutex* mutex, uint32_t timeout_ms) {
    if (mutex == nullptr) return WaitResult::kFailed;
    // INFINITE is 0xFFFFFFFF: a configured wait of that length waits forever
    // on either system.
    switch (WaitForSingleObject(reinterpret_cast<HANDLE>(mutex), timeout_ms)) {
        case WAIT_OBJECT_0:
            return WaitResult::kAcquired;
        case WAIT_ABANDONED:
            return WaitResult::kAbandoned;  // ours now
        case WAIT_TIMEOUT:
            return WaitResult::kTimeout;
        default:
            return WaitResult::kFailed;
    }
}

void ReleaseWorldMutex(WorldMutex* mutex) {
    if (mutex != nullptr) ReleaseMutex(reinterpret_cast<HANDLE>(mutex));
}

}  // namespace platform
