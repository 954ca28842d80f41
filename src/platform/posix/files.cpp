/*
 * Answers path, settings and load-address queries and appends to files, keeping no state of its
 * own between calls.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace platform {

bool PathExists(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

void AppendToFile(const char* path, const void* data, size_t length) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = static_cast<const char*>(data);
    // write may take only part of the data; the loop resumes at the first unwritten byte.
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    close(fd);
}

const char* Setting(const char* name) { return getenv(name); }

int32_t ModuleHandle() {
    Dl_info info{};
    // The function's own address leads dladdr to the module holding it; a failed lookup gives 0.
    if (dladdr(reinterpret_cast<void*>(&ModuleHandle), &info) == 0) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.dli_fbase)));
}

}  // namespace platform
