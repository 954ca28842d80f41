// What the Windows tests need from the system, behind names that do not
// clash with skf.h (windows.h declares LONG, ULONG and DWORD otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

// The DLL loaded with LoadLibraryA; null when it cannot be loaded.
void* LoadDll(const char* path);
void* Symbol(void* dll, const char* name);  // GetProcAddress by plain name
bool FreeDll(void* dll);
// The low 32 bits of the module handle (what every log line starts with).
int32_t ModuleValue(void* dll);

void SetEnv(const char* name, const char* value);  // value null: unset
std::string GetEnv(const char* name);
uint64_t TickMs();
void SleepMs(uint32_t ms);

// This program's path, and a run of it with the given arguments (quoted as
// needed); the exit code, or -1 when it could not be started.
std::string SelfPath();
int RunSelf(const std::vector<std::string>& args, uint32_t timeoutMs);
// Starts this program and returns at once; the process is ended by Finish.
struct Child;
Child* StartSelf(const std::vector<std::string>& args);
int FinishChild(Child* child, uint32_t timeoutMs);  // exit code or -1

// Named mutexes, as a second program uses the library's.
void* OpenNamedMutex(const char* name);  // null when absent
bool WaitMutex(void* mutex, uint32_t timeoutMs, bool* abandoned);
void ReleaseMutexHandle(void* mutex);
void CloseHandleValue(void* handle);
// Named events, to tell a parent that a child is ready.
void* CreateNamedEvent(const char* name);
void SetNamedEvent(const char* name);
bool WaitEvent(void* event, uint32_t timeoutMs);
[[noreturn]] void ExitNow(int code);  // ExitProcess: nothing is released

// The access list of a named mutex or file mapping: the number of entries,
// and for a single access-allowed entry whether it names Everyone and its
// rights. False when it cannot be read.
struct AclSummary {
    int entries = 0;
    bool everyone = false;
    uint32_t rights = 0;
};
bool MutexAcl(const char* name, AclSummary* out);
bool MappingAcl(const char* name, AclSummary* out);
constexpr uint32_t kSynchronize = 0x00100000;
constexpr uint32_t kMutexModifyState = 0x0001;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kMutexAllAccess = 0x001F0001;
constexpr uint32_t kFileMapRead = 0x0004;
constexpr uint32_t kFileMapWrite = 0x0002;

// Files and folders.
bool MakeFolder(const std::string& path);
bool RemoveTree(const std::string& path);
bool ReadWholeFile(const std::string& path, std::string* out);
bool WriteWholeFile(const std::string& path, const void* data, size_t n);
// Today's local date.
void Today(int* year, int* month, int* day);

// Runs body on a new thread and waits for it to end.
void RunOnThread(void (*body)(void*), void* arg);
// Starts body on a new thread; JoinThread waits for it.
void* StartThread(void (*body)(void*), void* arg);
void JoinThread(void* thread);
// The number of threads this process has.
int ThreadCount();

}  // namespace winsys
