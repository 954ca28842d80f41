// Machine-wide shared memory: a POSIX shared-memory object named after its
// purpose, mapped once per process and kept. Creation is serialised by an
// flock on the object, as for the named mutexes, so the object is sized
// exactly once; a new object is all zero.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

void* MapMemory(const std::string& shmName, size_t size, bool create) {
    int fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) return nullptr;
    void* mapped = nullptr;
    if (flock(fd, LOCK_EX) == 0) {
        struct stat st;
        if (fstat(fd, &st) == 0) {
            if (st.st_size == 0) {
                // Like the mutexes: every user of the keys may use it.
                fchmod(fd, 0666);
                st.st_size = ftruncate(fd, static_cast<off_t>(size)) == 0 ? static_cast<off_t>(size) : -1;
            }
            if (st.st_size == static_cast<off_t>(size)) {
                void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (p != MAP_FAILED) mapped = p;
            }
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return mapped;
}

struct MappedEntry {
    char name[256];
    size_t size;
    void* memory;
};
constexpr int kMappedSize = 8;
MappedEntry mapped[kMappedSize];
std::mutex mappedLock;

}  // namespace

void* OpenWorldMemory(const char* name, size_t size, bool create) {
    if (name == nullptr || *name == '\0' || size == 0) return nullptr;
    std::string shmName = "/";
    if (const char* ns = Setting("SKF_VT_MUTEX_NAMESPACE")) shmName += ns;
    shmName += name;
    if (shmName.size() > 250 || shmName.find('/', 1) != std::string::npos) return nullptr;

    std::lock_guard<std::mutex> guard(mappedLock);
    int freeEntry = -1;
    for (int i = 0; i < kMappedSize; ++i) {
        if (mapped[i].memory == nullptr) {
            if (freeEntry < 0) freeEntry = i;
        } else if (shmName == mapped[i].name) {
            return mapped[i].size == size ? mapped[i].memory : nullptr;
        }
    }
    if (freeEntry < 0) return nullptr;
    void* memory = MapMemory(shmName, size, create);
    if (memory == nullptr) return nullptr;
    std::memcpy(mapped[freeEntry].name, shmName.c_str(), shmName.size() + 1);
    mapped[freeEntry].size = size;
    mapped[freeEntry].memory = memory;
    return memory;
}

}  // namespace platform
