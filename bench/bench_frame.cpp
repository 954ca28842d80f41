// The frame's cost per exported call: SKF_CloseHandle on a handle that is not
// there (lock, log-folder query, three table scans, release), beside a bare
// function call, the lock alone and the log-folder query alone, measured in
// the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "bench_support.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "skf.h"

namespace {

__attribute__((noinline)) ULONG BareCall(HANDLE h) {
    benchmark::DoNotOptimize(h);
    return SAR_INVALIDHANDLEERR;
}

void BM_BareFunctionCall(benchmark::State& state) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0000));
    for (auto _ : state) benchmark::DoNotOptimize(BareCall(h));
}

void BM_KeyLockOnly(benchmark::State& state) {
    for (auto _ : state) {
        KeyLock lock;
        benchmark::DoNotOptimize(lock.held());
    }
}

// The one attribute query a log line costs while the folder is absent.
void BM_LogLineFolderAbsent(benchmark::State& state) {
    for (auto _ : state) LogPrintf("SKF_CloseHandle in:hHandle=%d \n", 5);
}

void BM_CloseHandleNotFound(benchmark::State& state) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0000));
    for (auto _ : state) {
        ULONG rc = SKF_CloseHandle(h);
        if (rc != SAR_INVALIDHANDLEERR) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(rc);
    }
}

BENCHMARK(BM_BareFunctionCall);
BENCHMARK(BM_KeyLockOnly);
BENCHMARK(BM_LogLineFolderAbsent);
BENCHMARK(BM_CloseHandleNotFound);

}  // namespace

int main(int argc, char** argv) {
    bench::MutexNamespace ns;
    setenv("SKF_VT_LOG_DIR", "/nonexistent/skf_vt_bench_no_log", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
