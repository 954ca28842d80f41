// The library's entry and exit as the system reports them: a constructor
// and a destructor of the shared object on POSIX (posix/entry.cpp), DllMain
// on Windows (win32/entry.cpp). The hooks are the library's own, defined in
// api/library.cpp above every layer they start and stop.
#pragma once

// The library was loaded into the process.
void OnLibraryLoad();
// The library is being unloaded; process_ending: the whole process is
// ending and its other threads are already gone (nothing may wait for them).
void OnLibraryUnload(bool process_ending);
// A thread of the process started or ended (Windows reports these).
void OnThreadAttach();
void OnThreadDetach();

namespace platform {
// Whether the load hook may start threads. Not on Windows: a thread made
// inside DllMain may not run until the load is over (under Wine not before
// the next load), and an unload before that could neither stop it nor wait
// for it; there the device-notification thread starts at the first wait.
#ifdef _WIN32
constexpr bool kThreadsAtLoad = false;
#else
constexpr bool kThreadsAtLoad = true;
#endif
}  // namespace platform
