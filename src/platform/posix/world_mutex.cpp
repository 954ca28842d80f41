// Machine-wide named mutex: a robust, recursive, process-shared pthread
// mutex with priority inheritance in a POSIX shared-memory object named
// after the mutex. Every process
// maps the object once and keeps the mapping; creation is serialised by an
// flock on the object, so two processes creating it at once both end up
// with the same, fully initialised mutex.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr uint32_t kMagic = 0x534B4D58;  // "SKMX"
constexpr uint32_t kLayoutVersion = 1;

struct SharedMutexObject {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t reserved;
    pthread_mutex_t mutex;
};

// With priority inheritance the kernel hands the mutex at each release to
// the waiter that has waited longest (among equal priorities), so a caller
// that releases and asks again at once queues behind the others. A plain
// mutex lets it take the mutex again before a woken waiter runs: under load
// one caller can keep the others out until their waits run out.
bool InitialiseMutex(pthread_mutex_t* m, bool handOff) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              (!handOff || pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0) &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

bool InitialiseObject(SharedMutexObject* obj) {
    // A system without priority-inheritance mutexes gets the plain one.
    if (!InitialiseMutex(&obj->mutex, true) && !InitialiseMutex(&obj->mutex, false)) return false;
    obj->version = kLayoutVersion;
    obj->size = sizeof(SharedMutexObject);
    __atomic_store_n(&obj->magic, kMagic, __ATOMIC_RELEASE);
    return true;
}

SharedMutexObject* MapObject(const std::string& shm_name) {
    int fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    SharedMutexObject* obj = nullptr;
    if (flock(fd, LOCK_EX) == 0) {
        struct stat st;
        if (fstat(fd, &st) == 0) {
            if (st.st_size == 0) {
                // Like the Everyone access list: every user may use it.
                fchmod(fd, 0666);
                st.st_size = ftruncate(fd, sizeof(SharedMutexObject)) == 0 ? sizeof(SharedMutexObject) : -1;
            }
            if (st.st_size == static_cast<off_t>(sizeof(SharedMutexObject))) {
                void* p = mmap(nullptr, sizeof(SharedMutexObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (p != MAP_FAILED) {
                    obj = static_cast<SharedMutexObject*>(p);
                    uint32_t magic = __atomic_load_n(&obj->magic, __ATOMIC_ACQUIRE);
                    bool usable;
                    if (magic == 0) {
                        // Never initialised, or its creator died before it
                        // finished: we hold the creation lock, so finish it.
                        usable = InitialiseObject(obj);
                    } else {
                        usable = magic == kMagic && obj->version == kLayoutVersion &&
                                 obj->size == sizeof(SharedMutexObject);
                    }
                    if (!usable) {
                        munmap(p, sizeof(SharedMutexObject));
                        obj = nullptr;
                    }
                }
            }
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return obj;
}

// The mappings this process has made, one per name; they stay mapped for
// the life of the process. Plain static storage: nothing to free at unload.
struct RegistryEntry {
    char name[256];
    SharedMutexObject* object;
};
constexpr int kRegistrySize = 16;
RegistryEntry registry[kRegistrySize];
std::mutex registry_lock;

}  // namespace

struct WorldMutex {
    SharedMutexObject object;
};

WorldMutex* OpenWorldMutex(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    std::string shm_name = "/";
    if (const char* ns = Setting("SKF_VT_MUTEX_NAMESPACE")) shm_name += ns;
    shm_name += name;
    if (shm_name.size() > 250 || shm_name.find('/', 1) != std::string::npos) return nullptr;

    std::lock_guard<std::mutex> guard(registry_lock);
    int free_entry = -1;
    for (int i = 0; i < kRegistrySize; ++i) {
        if (registry[i].object == nullptr) {
            if (free_entry < 0) free_entry = i;
        } else if (shm_name == registry[i].name) {
            return reinterpret_cast<WorldMutex*>(registry[i].object);
        }
    }
    if (free_entry < 0) return nullptr;
    SharedMutexObject* obj = MapObject(shm_name);
    if (obj == nullptr) return nullptr;
    std::memcpy(registry[free_entry].name, shm_name.c_str(), shm_name.size() + 1);
    registry[free_entry].object = obj;
    return reinterpret_cast<WorldMutex*>(obj);
}

WaitResult WaitWorldMutex(WorldMutex* mutex, uint32_t timeout_ms) {
    if (mutex == nullptr) return WaitResult::kFailed;
    pthread_mutex_t* m = &mutex->object.mutex;
    int rc = pthread_mutex_trylock(m);
    if (rc == EBUSY) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        do {
            rc = pthread_mutex_timedlock(m, &deadline);
        } while (rc == EINTR);
    }
    switch (rc) {
        case 0:
            return WaitResult::kAcquired;
        case EOWNERDEAD:
            // We own it now; mark it usable again for everyone after us.
            pthread_mutex_consistent(m);
            return WaitResult::kAbandoned;
        case ETIMEDOUT:
            return WaitResult::kTimeout;
        default:
            return WaitResult::kFailed;
    }
}

void ReleaseWorldMutex(WorldMutex* mutex) {
    if (mutex != nullptr) pthread_mutex_unlock(&mutex->object.mutex);
}

}  // namespace platform
