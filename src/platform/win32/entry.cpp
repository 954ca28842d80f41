// The DLL's entry point: process and thread attach and detach go to the
// library's hooks (api/library.cpp).
#include <windows.h>

#include "platform/entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            OnLibraryLoad();
            break;
        case DLL_PROCESS_DETACH:
            // reserved is non-null when the process is ending.
            OnLibraryUnload(reserved != nullptr);
            break;
        case DLL_THREAD_ATTACH:
            OnThreadAttach();
            break;
        case DLL_THREAD_DETACH:
            OnThreadDetach();
            break;
        default:
            break;
    }
    return TRUE;
}
