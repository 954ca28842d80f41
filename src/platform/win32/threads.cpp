// The library's own threads on Windows.
//
// The only thread is stopped at unload, inside DllMain under the loader
// lock, where no thread can end normally (ending takes the loader lock for
// its detach notifications) and none may be waited for to end that way. So a
// finished body does not return into the library: its thread signals "done"
// and, in the same call, parks in a wait that nothing ends (not alertable, so
// no APC can bring it back into the library's code, which may be gone by
// then). The unload waits for "done" and terminates the parked thread, which
// holds nothing by then: termination runs no detach notification and needs
// no loader lock.
#include <windows.h>

#include <initializer_list>
#include <new>

#include "platform/platform.h"

namespace platform {

struct WorkerThread {
    void (*body)(void*);
    void* arg;
    HANDLE thread;
    HANDLE started;  // the thread runs (past its attach notification)
    HANDLE done;     // the body returned; the thread is parked
    HANDLE park;     // never signalled
};

namespace {

DWORD WINAPI RunWorker(void* p) {
    auto* t = static_cast<WorkerThread*>(p);
    SetEvent(t->started);
    t->body(t->arg);
    // Nothing after this call runs: the wait ends only by termination.
    SignalObjectAndWait(t->done, t->park, INFINITE, FALSE);
    for (;;) WaitForSingleObject(t->park, INFINITE);
}

void CloseAll(WorkerThread* t) {
    for (HANDLE h : {t->thread, t->started, t->done, t->park}) {
        if (h != nullptr) CloseHandle(h);
    }
    delete t;
}

}  // namespace

WorkerThread* StartWorkerThread(void (*body)(void*), void* arg) {
    auto* t = new (std::nothrow) WorkerThread{body, arg, nullptr, nullptr, nullptr, nullptr};
    if (t == nullptr) return nullptr;
    t->started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t->park = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (t->started == nullptr || t->done == nullptr || t->park == nullptr) {
        CloseAll(t);
        return nullptr;
    }
    t->thread = CreateThread(nullptr, 0, RunWorker, t, 0, nullptr);
    if (t->thread == nullptr) {
        CloseAll(t);
        return nullptr;
    }
    // Once it runs, a later unload only has to wait for its body: a thread
    // still waiting to start would wait for the loader lock the unload holds.
    WaitForSingleObject(t->started, INFINITE);
    return t;
}

void FinishWorkerThread(WorkerThread* thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(thread->done, INFINITE);
    TerminateThread(thread->thread, 0);
    if (WaitForSingleObject(thread->thread, 5000) != WAIT_OBJECT_0) {
        // Not gone yet: its wait must keep its event, so nothing is closed.
        return;
    }
    CloseAll(thread);
}

}  // namespace platform
