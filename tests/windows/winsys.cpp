#include "winsys.h"

#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

namespace winsys {

void* LoadDll(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* Symbol(void* dll, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(dll), name));
}
bool FreeDll(void* dll) { return FreeLibrary(static_cast<HMODULE>(dll)) != FALSE; }
int32_t ModuleValue(void* dll) {
    return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dll)));
}

void SetEnv(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }
std::string GetEnv(const char* name) {
    char buffer[4096];
    DWORD n = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
    return n > 0 && n < sizeof(buffer) ? std::string(buffer, n) : std::string();
}
uint64_t TickMs() { return GetTickCount64(); }
void SleepMs(uint32_t ms) { Sleep(ms); }

std::string SelfPath() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
    return std::string(path, n);
}

namespace {
std::string CommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& part : std::vector<std::string>{SelfPath()}) {
        line.append(1, '"').append(part).append(1, '"');
    }
    for (const auto& a : args) line.append(" \"").append(a).append(1, '"');
    return line;
}
}  // namespace

struct Child {
    PROCESS_INFORMATION pi;
};

Child* StartSelf(const std::vector<std::string>& args) {
    std::string line = CommandLine(args);
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    auto* c = new Child{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &c->pi)) {
        delete c;
        return nullptr;
    }
    return c;
}

int FinishChild(Child* c, uint32_t timeoutMs) {
    if (c == nullptr) return -1;
    int code = -1;
    if (WaitForSingleObject(c->pi.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD exit = 0;
        if (GetExitCodeProcess(c->pi.hProcess, &exit)) code = static_cast<int>(exit);
    } else {
        TerminateProcess(c->pi.hProcess, 99);
        WaitForSingleObject(c->pi.hProcess, 5000);
    }
    CloseHandle(c->pi.hProcess);
    CloseHandle(c->pi.hThread);
    delete c;
    return code;
}

int RunSelf(const std::vector<std::string>& args, uint32_t timeoutMs) {
    return FinishChild(StartSelf(args), timeoutMs);
}

void* OpenNamedMutex(const char* name) { return OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name); }
bool WaitMutex(void* mutex, uint32_t timeoutMs, bool* abandoned) {
    const DWORD r = WaitForSingleObject(static_cast<HANDLE>(mutex), timeoutMs);
    if (abandoned != nullptr) *abandoned = r == WAIT_ABANDONED;
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}
void ReleaseMutexHandle(void* mutex) { ReleaseMutex(static_cast<HANDLE>(mutex)); }
void CloseHandleValue(void* handle) { CloseHandle(static_cast<HANDLE>(handle)); }
void* CreateNamedEvent(const char* name) { return CreateEventA(nullptr, TRUE, FALSE, name); }
void SetNamedEvent(const char* name) {
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (e != nullptr) {
        SetEvent(e);
        CloseHandle(e);
    }
}
bool WaitEvent(void* event, uint32_t timeoutMs) {
    return WaitForSingleObject(static_cast<HANDLE>(event), timeoutMs) == WAIT_OBJECT_0;
}
void ExitNow(int code) { ExitProcess(static_cast<UINT>(code)); }

namespace {
bool SummariseAcl(HANDLE h, AclSummary* out) {
    if (h == nullptr) return false;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc =
        GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    CloseHandle(h);
    if (rc != ERROR_SUCCESS) return false;
    bool ok = dacl != nullptr;
    if (ok) {
        out->entries = dacl->AceCount;
        void* ace = nullptr;
        if (dacl->AceCount == 1 && GetAce(dacl, 0, &ace)) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
                SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
                PSID everyone = nullptr;
                if (AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
                    out->everyone = EqualSid(&allowed->SidStart, everyone) != FALSE;
                    FreeSid(everyone);
                }
                out->rights = allowed->Mask;
            }
        }
    }
    LocalFree(sd);
    return ok;
}
}  // namespace

bool MutexAcl(const char* name, AclSummary* out) {
    return SummariseAcl(OpenMutexA(READ_CONTROL, FALSE, name), out);
}
bool MappingAcl(const char* name, AclSummary* out) {
    return SummariseAcl(OpenFileMappingA(READ_CONTROL, FALSE, name), out);
}

bool MakeFolder(const std::string& path) {
    return CreateDirectoryA(path.c_str(), nullptr) != FALSE || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool RemoveTree(const std::string& path) {
    WIN32_FIND_DATAA fd;
    HANDLE f = FindFirstFileA((path + "\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = fd.cFileName;
            if (name == "." || name == "..") continue;
            const std::string full = path + "\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(full);
            } else {
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(f, &fd));
        FindClose(f);
    }
    return RemoveDirectoryA(path.c_str()) != FALSE;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out->clear();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) out->append(buffer, n);
    std::fclose(f);
    return true;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

void Today(int* year, int* month, int* day) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    *year = t.wYear;
    *month = t.wMonth;
    *day = t.wDay;
}

namespace {
struct ThreadStart {
    void (*body)(void*);
    void* arg;
};
DWORD WINAPI ThreadMain(void* p) {
    auto* s = static_cast<ThreadStart*>(p);
    s->body(s->arg);
    delete s;
    return 0;
}
}  // namespace

void* StartThread(void (*body)(void*), void* arg) {
    return CreateThread(nullptr, 0, ThreadMain, new ThreadStart{body, arg}, 0, nullptr);
}
void JoinThread(void* thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
    CloseHandle(static_cast<HANDLE>(thread));
}
void RunOnThread(void (*body)(void*), void* arg) { JoinThread(StartThread(body, arg)); }

int ThreadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    int n = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) n += te.th32OwnerProcessID == self;
    CloseHandle(snap);
    return n;
}

}  // namespace winsys
