// The library's own threads on POSIX: plain pthreads, joined.
#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace platform {

struct WorkerThread {
    pthread_t thread;
    void (*body)(void*);
    void* arg;
};

namespace {
void* RunWorker(void* p) {
    auto* t = static_cast<WorkerThread*>(p);
    t->body(t->arg);
    return nullptr;
}
}  // namespace

WorkerThread* StartWorkerThread(void (*body)(void*), void* arg) {
    auto* t = new (std::nothrow) WorkerThread{pthread_t{}, body, arg};
    if (t == nullptr) return nullptr;
    if (pthread_create(&t->thread, nullptr, RunWorker, t) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

void FinishWorkerThread(WorkerThread* thread) {
    if (thread == nullptr) return;
    pthread_join(thread->thread, nullptr);
    delete thread;
}

}  // namespace platform
