// Load and unload on POSIX: a constructor and a destructor of the shared
// object take the place of the process attach and detach notifications.
#include "platform/entry.h"

__attribute__((constructor)) static void LibraryAttach() { OnLibraryLoad(); }

__attribute__((destructor)) static void LibraryDetach() { OnLibraryUnload(false); }
