// The machine-wide memory this process has mapped, for both systems'
// OpenWorldMemory: each name is mapped once and kept for the life of the
// process, so every open of the same name and size gives the same memory.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Maps the named memory of the system (creating it when create is true).
using MapWorldMemory = void* (*)(const std::string& fullName, size_t size, bool create);

// The memory mapped under fullName (at most 255 characters), mapping it with
// map on first use. Null when it was mapped with another size, when eight
// names are mapped already, or when map fails.
void* CachedWorldMemory(const std::string& fullName, size_t size, bool create, MapWorldMemory map);

}  // namespace platform
