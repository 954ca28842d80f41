// The operating-system layer. Everything below this header is specific to
// one system (posix/ now, one folder per system, chosen in src/CMakeLists.txt);
// the rest of the library sees only these names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace platform {

// ---- Clock ---------------------------------------------------------------

// Milliseconds since an arbitrary fixed point, wrapping at 2^32.
uint32_t TickMs();

// Local date and time with milliseconds.
struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime Now();

// The library's own pseudo-random generator for handle values, with the
// classic C library sequence (seed, then draws of 0..32767). It is separate
// from the application's rand() so that the library never disturbs it.
void SeedRand(uint32_t seed);
int DrawRand();

// ---- Log folder ------------------------------------------------------------

// True when a file-system object of that name exists.
bool PathExists(const char* path);
// Opens the file for appending (creating it), writes the bytes, closes it.
// Failures are silent.
void AppendToFile(const char* path, const void* data, size_t length);
// The separator between a folder and a file name, and the log folder used
// when the setting SKF_VT_LOG_DIR is unset.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
constexpr const char* kDefaultLogFolder = "c:\\VT_HID_SKF_LOG";
#else
constexpr char kPathSeparator = '/';
constexpr const char* kDefaultLogFolder = "/var/log/VT_HID_SKF_LOG";
#endif

// ---- Settings ----------------------------------------------------------------

// The value of a setting, or nullptr when it is not set.
const char* Setting(const char* name);

// ---- Machine-wide named mutex --------------------------------------------------

// A named mutex shared by every process on the machine, recursive for the
// thread that owns it, which reports an owner that died while holding it.
struct WorldMutex;

enum class WaitResult { kAcquired, kAbandoned, kTimeout, kFailed };

// Opens the mutex of that name, creating it on first use. The returned
// handle lives as long as the process (the mapping is shared by all calls).
// nullptr when the mutex cannot be made or opened, or the object of that
// name is not one of ours.
WorldMutex* OpenWorldMutex(const char* name);
// Waits for at most timeout_ms. kAbandoned: the previous owner died while
// holding it; the caller now owns it.
WaitResult WaitWorldMutex(WorldMutex* mutex, uint32_t timeout_ms);
void ReleaseWorldMutex(WorldMutex* mutex);

// ---- Machine-wide shared memory -------------------------------------------------

// A block of `size` bytes shared by every process on the machine, named like
// the mutexes (the setting SKF_VT_MUTEX_NAMESPACE prefixes the name) and as
// open to every user as they are. All zero when first made; safe when two
// processes make it at once. The mapping lives as long as the process.
// nullptr when it cannot be made or mapped, the object of that name has
// another size, or (`create` false) it does not exist yet.
void* OpenWorldMemory(const char* name, size_t size, bool create = true);

// ---- Threads -------------------------------------------------------------------

void SleepMs(uint32_t ms);

// A thread of the library's own (the device-notification thread).
struct WorkerThread;
// Runs body(arg) on a new thread; nullptr when the thread cannot be made.
WorkerThread* StartWorkerThread(void (*body)(void*), void* arg);
// Waits until body has returned and frees the thread. It may be called from
// the unload (on Windows under the loader lock, where a thread cannot end
// while we wait): the thread then stays parked outside the library's code
// and ends once the unload is over.
void FinishWorkerThread(WorkerThread* thread);

// ---- Module --------------------------------------------------------------------

// The low 32 bits of the library's load address.
int32_t ModuleHandle();

}  // namespace platform
