#include "bench_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace bench {

namespace {

std::string VkeyProgram() {
    if (const char* v = std::getenv("SKF_VT_BENCH_VKEY")) return v;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "vkey" / "vkey").string();
}

}  // namespace

MutexNamespace::MutexNamespace() : name_("skf_bench_" + std::to_string(getpid()) + "_") {
    setenv("SKF_VT_MUTEX_NAMESPACE", name_.c_str(), 1);
}

MutexNamespace::~MutexNamespace() {
    for (const char* m : {"HIDKEY_H_SKF", "OP_KEY", "HIDKEY_H_SKF_LOADS"})
        unlink(("/dev/shm/" + name_ + m).c_str());
}

bool VirtualKey::Start(const char* program, const std::vector<std::string>& options) {
    const std::string vkey = VkeyProgram();
    char t[] = "/tmp/skf_bench.XXXXXX";
    if (mkdtemp(t) == nullptr) return false;
    dir_ = t;
    socket_ = dir_ + "/k0.sock";
    std::vector<std::string> args = {vkey,     "--dir", dir_,     "--state",  dir_ + "/k0.state",
                                     "--name", "k0",    "--init", "--serial", "0123456789abcdef"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    if (posix_spawn(&pid_, vkey.c_str(), nullptr, nullptr, av.data(), environ) != 0) {
        pid_ = 0;
        std::fprintf(stderr, "%s: cannot start %s (set SKF_VT_BENCH_VKEY)\n", program, vkey.c_str());
        return false;
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    setenv("SKF_VT_VKEY_DIR", dir_.c_str(), 1);
    unsetenv("SKF_VT_VKEY_TCP");  // it would win over the folder
    namespace_.emplace();
    // Logging off the way a machine without the folder has it: the folder
    // is asked for and not found.
    setenv("SKF_VT_LOG_DIR", (dir_ + "/no-log-folder").c_str(), 1);
    return true;
}

VirtualKey::~VirtualKey() {
    if (pid_ != 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool ConnectFirstKey(DEVHANDLE* dev) {
    char names[64];
    ULONG size = sizeof(names);
    char name[] = "Veltrane UsbKey HID 0";
    return SKF_EnumDev(1, names, &size) == SAR_OK && SKF_ConnectDev(name, dev) == SAR_OK;
}

bool OpenBenchApplication(DEVHANDLE dev, HAPPLICATION* app) {
    BYTE key[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    BYTE challenge[16] = {}, proof[16] = {};
    HANDLE hKey = nullptr;
    BLOCKCIPHERPARAM param{};
    ULONG n = sizeof(proof);
    if (SKF_GenRandom(dev, challenge, 8) != SAR_OK ||
        SKF_SetSymmKey(dev, key, SGD_SSF33_ECB, &hKey) != SAR_OK || SKF_EncryptInit(hKey, param) != SAR_OK ||
        SKF_Encrypt(hKey, challenge, 16, proof, &n) != SAR_OK || SKF_DevAuth(dev, proof, n) != SAR_OK) {
        return false;
    }
    SKF_CloseHandle(hKey);
    char name[] = "BENCH", admin[] = "Adm1n#Pin", user[] = "Us3r#Pin";
    ULONG retry = 0;
    return SKF_CreateApplication(dev, name, admin, 6, user, 6, SECURE_ANYONE_ACCOUNT, app) == SAR_OK &&
           SKF_VerifyPIN(*app, USER_TYPE, user, &retry) == SAR_OK;
}

bool OpenBenchContainer(DEVHANDLE dev, HCONTAINER* con) {
    HAPPLICATION app = nullptr;
    char name[] = "C";
    return OpenBenchApplication(dev, &app) && SKF_CreateContainer(app, name, con) == SAR_OK;
}

double Figures::Counter(const std::string& name) const {
    auto it = counters.find(name);
    return it == counters.end() ? 0.0 : it->second;
}

void FiguresReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& r : runs) {
        if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
        const double n = static_cast<double>(r.iterations);
        Figures f;
        f.real = r.real_accumulated_time / n;
        f.cpu = r.cpu_accumulated_time / n;
        for (const auto& [name, counter] : r.counters) f.counters[name] = counter.value;
        runs_[r.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
}

const Figures* FiguresReporter::Find(const std::string& prefix) const {
    for (const auto& [k, v] : runs_) {
        if (k.rfind(prefix, 0) == 0 && (k.size() == prefix.size() || k[prefix.size()] == '/')) return &v;
    }
    return nullptr;
}

void CountRate(benchmark::State& state, const char* name) {
    state.counters[name] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

std::vector<uint8_t> OpensslSign(EVP_PKEY_CTX* ctx, const std::vector<uint8_t>& in, size_t room) {
    std::vector<uint8_t> sig(room);
    size_t n = sig.size();
    if (EVP_PKEY_sign(ctx, sig.data(), &n, in.data(), in.size()) <= 0) return {};
    sig.resize(n);
    return sig;
}

void TimeOpensslSign(benchmark::State& state, EVP_PKEY_CTX* ctx, const std::vector<uint8_t>& in,
                     size_t room) {
    for (auto _ : state) {
        std::vector<uint8_t> sig = OpensslSign(ctx, in, room);
        if (sig.empty()) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
}

void PrintSignatureRates(const char* heading, const Figures& library, const Figures& openssl) {
    std::printf("\n%s:\n", heading);
    std::printf("  %-36s %12.1f sig/s\n", "library on the virtual key", 1 / library.real);
    std::printf("  %-36s %12.1f sig/s\n", "OpenSSL EVP_PKEY_sign", 1 / openssl.real);
    std::printf("  %-36s %11.2fx\n", "OpenSSL's rate / the library's", library.real / openssl.real);
    std::printf("  %-36s %12.1f us (%.2fx OpenSSL's whole signature)\n", "library's own CPU per signature",
                library.cpu * 1e6, library.cpu / openssl.cpu);
}

RoundOptions ParseRoundOptions(int argc, char** argv) {
    RoundOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) o.rounds = std::max(1, std::atoi(a.c_str() + 9));
        if (a.rfind("--ms=", 0) == 0) o.seconds = std::max(1, std::atoi(a.c_str() + 5)) / 1000.0;
    }
    return o;
}

namespace {

struct Sample {
    double cpu = 0, real = 0;  // seconds per iteration
};

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Sample Measure(const TimedCase& c, size_t n) {
    const double cpu0 = ThreadCpuSeconds();
    const auto real0 = std::chrono::steady_clock::now();
    c.run(n);
    const auto real1 = std::chrono::steady_clock::now();
    const double cpu1 = ThreadCpuSeconds();
    const double count = static_cast<double>(n);
    return Sample{(cpu1 - cpu0) / count, std::chrono::duration<double>(real1 - real0).count() / count};
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

void RunInterleaved(const std::vector<TimedCase>& cases, const std::vector<Comparison>& comparisons,
                    const RoundOptions& options) {
    const size_t k = cases.size();
    // Iterations per round: about `seconds` of real time each, from a
    // warm-up run.
    std::vector<size_t> iterations(k, 1);
    for (size_t i = 0; i < k; ++i) {
        size_t n = 1;
        for (int step = 0; step < 2; ++step) {
            const Sample s = Measure(cases[i], n);
            const double per = std::max(s.real, 1e-9);
            n = static_cast<size_t>(std::max(1.0, options.seconds / per));
        }
        iterations[i] = n;
    }
    std::vector<std::vector<Sample>> samples(k);
    for (int round = 0; round < options.rounds; ++round) {
        for (size_t j = 0; j < k; ++j) {
            const size_t turned = (j + static_cast<size_t>(round)) % k;
            const size_t i = round % 2 ? k - 1 - turned : turned;
            samples[i].push_back(Measure(cases[i], iterations[i]));
        }
    }
    std::map<std::string, size_t> index;
    std::printf("\n%d interleaved rounds, about %.0f ms per case per round; medians:\n", options.rounds,
                options.seconds * 1e3);
    std::printf("  %-34s %12s %12s %10s\n", "case", "cpu us", "real us", "per round");
    for (size_t i = 0; i < k; ++i) {
        index[cases[i].name] = i;
        std::vector<double> cpu, real;
        for (const Sample& s : samples[i]) cpu.push_back(s.cpu), real.push_back(s.real);
        std::printf("  %-34s %12.3f %12.3f %10zu\n", cases[i].name.c_str(), Median(cpu) * 1e6, Median(real) * 1e6,
                    iterations[i]);
    }
    std::printf("\n  Time ratios, ours / peer (median of the per-round ratios; below 1: ours is faster),\n"
                "  and the rates of the median rounds:\n");
    std::printf("  %-52s %9s %9s %11s %11s\n", "", "cpu", "real", "ours MB/s", "peer MB/s");
    for (const Comparison& c : comparisons) {
        const auto a = index.find(c.ours), b = index.find(c.peer);
        if (a == index.end() || b == index.end()) continue;
        std::vector<double> cpu, real, oursReal, peerReal;
        for (int r = 0; r < options.rounds; ++r) {
            const Sample& x = samples[a->second][static_cast<size_t>(r)];
            const Sample& y = samples[b->second][static_cast<size_t>(r)];
            if (y.cpu > 0) cpu.push_back(x.cpu / y.cpu);
            if (y.real > 0) real.push_back(x.real / y.real);
            oursReal.push_back(x.real);
            peerReal.push_back(y.real);
        }
        std::printf("  %-52s %8.3fx %8.3fx", c.label.c_str(), Median(cpu), Median(real));
        if (c.bytes > 0) {
            std::printf(" %11.1f %11.1f", static_cast<double>(c.bytes) / Median(oursReal) / 1e6,
                        static_cast<double>(c.bytes) / Median(peerReal) / 1e6);
        }
        std::printf("\n");
    }
}

}  // namespace bench
