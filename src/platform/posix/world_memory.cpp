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
#include <string>

#include "platform/platform.h"
#include "platform/world_memory_cache.h"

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

}  // namespace

void* OpenWorldMemory(const char* name, size_t size, bool create) {
    if (name == nullptr || *name == '\0' || size == 0) return nullptr;
    std::string shmName = "/";
    if (const char* ns = Setting("SKF_VT_MUTEX_NAMESPACE")) shmName += ns;
    shmName += name;
    if (shmName.size() > 250 || shmName.find('/', 1) != std::string::npos) return nullptr;

    return CachedWorldMemory(shmName, size, create, &MapMemory);
}

}  // namespace platform
