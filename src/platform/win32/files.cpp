// Files, settings and the module handle on Windows.
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/platform.h"

namespace platform {

bool PathExists(const char* path) {
    return path != nullptr && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

void AppendToFile(const char* path, const void* data, size_t length) {
    // Appends from any number of processes at once, as on POSIX.
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length);
        DWORD written = 0;
        if (!WriteFile(f, p, chunk, &written, nullptr) || written == 0) break;
        p += written;
        length -= written;
    }
    CloseHandle(f);
}

namespace {
// Every value a setting has been seen with, kept for the life of the
// process: a returned pointer stays valid (and unchanged) even when the
// process changes the variable afterwards. Values are few.
std::mutex settings_lock;
std::set<std::string>& SeenValues() {
    static auto* values = new std::set<std::string>();
    return *values;
}
}  // namespace

const char* Setting(const char* name) {
    if (name == nullptr) return nullptr;
    // The process environment itself (GetEnvironmentVariable), so that a
    // variable set after the C runtime started is seen too.
    std::string value(256, '\0');
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
        value.clear();  // set and empty
    } else {
        if (n >= value.size()) {
            value.assign(n, '\0');
            n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
            if (n == 0 || n >= value.size()) return nullptr;  // changed meanwhile
        }
        value.resize(n);
    }
    std::lock_guard<std::mutex> guard(settings_lock);
    return SeenValues().insert(value).first->c_str();
}

int32_t ModuleHandle() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ModuleHandle), &module)) {
        return 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)));
}

}  // namespace platform
