#include "platform/world_memory_cache.h"

#include <cstring>
#include <mutex>

namespace platform {

namespace {

struct MappedEntry {
    char name[256];
    size_t size;
    void* memory;
};
constexpr int kMappedSize = 8;
MappedEntry mapped[kMappedSize];
std::mutex mappedLock;

}  // namespace

void* CachedWorldMemory(const std::string& fullName, size_t size, bool create, MapWorldMemory map) {
    if (fullName.size() >= sizeof(MappedEntry::name)) return nullptr;
    std::lock_guard<std::mutex> guard(mappedLock);
    int freeEntry = -1;
    for (int i = 0; i < kMappedSize; ++i) {
        if (mapped[i].memory == nullptr) {
            if (freeEntry < 0) freeEntry = i;
        } else if (fullName == mapped[i].name) {
            return mapped[i].size == size ? mapped[i].memory : nullptr;
        }
    }
    if (freeEntry < 0) return nullptr;
    void* memory = map(fullName, size, create);
    if (memory == nullptr) return nullptr;
    std::memcpy(mapped[freeEntry].name, fullName.c_str(), fullName.size() + 1);
    mapped[freeEntry].size = size;
    mapped[freeEntry].memory = memory;
    return memory;
}

}  // namespace platform
