// Machine-wide shared memory on Windows: a named file mapping backed by the
// paging file, all zero when first made, mapped once per process and kept
// (its handle too).
// Two processes making it at once get the same section.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/win32/world_acl.h"
#include "platform/world_memory_cache.h"

namespace platform {

namespace {

void* MapMemory(const std::string& name, size_t size, bool create) {
    HANDLE section = nullptr;
    if (create) {
        EveryoneAccess access(kMemoryUseRights);
        if (SECURITY_ATTRIBUTES* sa = access.Attributes()) {
            section = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE,
                                         static_cast<DWORD>(static_cast<uint64_t>(size) >> 32),
                                         static_cast<DWORD>(size), name.c_str());
        }
    }
    if (section == nullptr) section = OpenFileMappingA(kMemoryUseRights, FALSE, name.c_str());
    if (section == nullptr) return nullptr;
    // A view larger than an existing section of another size fails here.
    void* p = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    // The handle stays open with the view: under Wine a section's name goes
    // with its last handle, and other processes must still find it.
    if (p == nullptr) CloseHandle(section);
    return p;
}

}  // namespace

void* OpenWorldMemory(const char* name, size_t size, bool create) {
    if (name == nullptr || *name == '\0' || size == 0) return nullptr;
    std::string full;
    if (const char* ns = Setting("SKF_VT_MUTEX_NAMESPACE")) full += ns;
    full += name;
    if (full.size() > 250 || full.find('\\') != std::string::npos) return nullptr;

    return CachedWorldMemory(full, size, create, &MapMemory);
}

}  // namespace platform
