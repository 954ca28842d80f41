// What the benchmark programs share: a virtual key of their own, a connection
// to it, the application and container the key benchmarks work in, the
// collected figures of every run, and the rate counters.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "skf.h"

namespace bench {

// A mutex namespace of this process's own (SKF_VT_MUTEX_NAMESPACE), so that
// the library's machine-wide objects are not shared with anyone; they are
// removed on destruction.
class MutexNamespace {
  public:
    MutexNamespace();
    ~MutexNamespace();
    MutexNamespace(const MutexNamespace&) = delete;
    MutexNamespace& operator=(const MutexNamespace&) = delete;

  private:
    std::string name_;
};

// A vkey process with a fresh key "k0" in a temporary folder, and this
// process pointed at it (its folder, a mutex namespace of its own, no log).
// The destructor stops the key and removes the folder and the shared-memory
// objects of the namespace.
class VirtualKey {
  public:
    VirtualKey() = default;
    ~VirtualKey();
    VirtualKey(const VirtualKey&) = delete;
    VirtualKey& operator=(const VirtualKey&) = delete;

    // Starts the key (SKF_VT_BENCH_VKEY, or ../vkey/vkey beside this
    // program's folder) with further vkey `options`; false, with a message
    // naming `program` when the key program cannot be started. The log
    // setting points at a folder that does not exist.
    bool Start(const char* program, const std::vector<std::string>& options = {});
    const std::string& socket() const { return socket_; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_, socket_;
    pid_t pid_ = 0;
    std::optional<MutexNamespace> namespace_;  // set once the key runs
};

// SKF_EnumDev of the attached keys, then SKF_ConnectDev of the first key.
bool ConnectFirstKey(DEVHANDLE* dev);

// Device authentication with the default key, the application "BENCH" with
// its user logged in, and the container "C" in it.
bool OpenBenchApplication(DEVHANDLE dev, HAPPLICATION* app);
bool OpenBenchContainer(DEVHANDLE dev, HCONTAINER* con);

// ---- interleaved rounds ----
//
// Cases run in rounds: in every round each case runs for about the same
// time, in an order that turns by one case each round and runs backwards
// every other round, so that a slow moment of a loaded machine falls on all
// of them alike. Each comparison's figure is the median over the rounds of
// the per-round ratio of its two cases.

// One case: `run(n)` does n iterations of what is measured.
struct TimedCase {
    std::string name;
    std::function<void(size_t n)> run;
};

// The library's case beside its peer's.
struct Comparison {
    std::string label;
    std::string ours, peer;
    size_t bytes = 0;  // per iteration, for rates; 0: none printed
};

// Options from the command line: --rounds=N (default 15), --ms=M (time per
// case per round, default 40).
struct RoundOptions {
    int rounds = 15;
    double seconds = 0.040;
};
RoundOptions ParseRoundOptions(int argc, char** argv);

// Runs the cases and prints, per case, the median CPU and real time per
// iteration, then per comparison the median per-round ratio of the CPU
// times (ours / peer) and of the real times, and the rates when `bytes`
// is set.
void RunInterleaved(const std::vector<TimedCase>& cases, const std::vector<Comparison>& comparisons,
                    const RoundOptions& options);

// Per-iteration figures of one run.
struct Figures {
    double real = 0;  // seconds
    double cpu = 0;   // seconds, this process's thread
    std::map<std::string, double> counters;
    double Counter(const std::string& name) const;
};

// Collects every run's figures while printing the usual console table, so
// that a program can print its comparison with the peer at the end.
class FiguresReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override;
    // The run named `prefix` (with or without its "/..." suffix); nullptr
    // when none was reported.
    const Figures* Find(const std::string& prefix) const;

  private:
    std::map<std::string, Figures> runs_;
};

// Runs the benchmarks named on the command line with `reporter`, then
// `print` with what was collected.
template <typename Print>
void RunAndPrint(int* argc, char** argv, Print print) {
    benchmark::Initialize(argc, argv);
    FiguresReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print(reporter);
    benchmark::Shutdown();
}

// Sets the counter `name` to the iterations per second of the run.
void CountRate(benchmark::State& state, const char* name);

// OpenSSL's signature of `in` with a context made ready for signing, of at
// most `room` bytes; empty when EVP_PKEY_sign fails.
std::vector<uint8_t> OpensslSign(EVP_PKEY_CTX* ctx, const std::vector<uint8_t>& in, size_t room);
// Times OpensslSign with the context (which the caller frees).
void TimeOpensslSign(benchmark::State& state, EVP_PKEY_CTX* ctx, const std::vector<uint8_t>& in, size_t room);

// The signature table of the RSA and SM2 programs: both rates, their ratio,
// and the library's own CPU per signature against OpenSSL's whole signature.
void PrintSignatureRates(const char* heading, const Figures& library, const Figures& openssl);

}  // namespace bench
