#pragma once

#include <string>

// Every test process gets its own mutex namespace, so that test processes
// running at once never share the machine-wide mutexes; the shared-memory
// objects are removed when the process ends.
std::string TestMutexNamespace();
// The shared-memory name of a mutex in this process's namespace.
std::string TestShmName(const char* mutex_name);
// A new empty temporary directory, removed at exit.
std::string MakeTempDir();
