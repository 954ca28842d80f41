/*
 * Gives a benchmark a vkey process of its own, a connection and logged-in container on it, and
 * figures per iteration taken from the benchmark library's runs. VirtualKey::Start sets the
 * environment variables that point this process at the new key, so it comes before
 * ConnectFirstKey, whose handle OpenBenchContainer then uses. FiguresReporter stores each
 * successful run by name, and PrintSignatureRates turns two such records into rates and ratios.
 * The VirtualKey object has to outlive the calls to the key, because its destructor stops the
 * process and deletes its folder.
 */
#include "bench_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace bench {

namespace {

// The environment variable wins; otherwise the path is worked out from the running binary, so that
// /b/bench/prog gives /b/vkey/vkey.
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
    // These suffixes have to match the shared-memory names created under the prefix. An object
    // that was never created only makes unlink fail, which is ignored.
    for (const char* m : {"HIDKEY_H_SKF", "OP_KEY", "HIDKEY_H_SKF_LOADS"})
        unlink(("/dev/shm/" + name_ + m).c_str());
}

bool VirtualKey::Start(const char* program) {
    const std::string vkey = VkeyProgram();
    char t[] = "/tmp/skf_bench.XXXXXX";
    if (mkdtemp(t) == nullptr) return false;
    dir_ = t;
    socket_ = dir_ + "/k0.sock";
    std::vector<std::string> args = {vkey,     "--dir", dir_,     "--state",  dir_ + "/k0.state",
                                     "--name", "k0",    "--init", "--serial", "0123456789abcdef"};
    std::vector<char*> av;
    // av points into the strings of args, so args must stay unchanged until posix_spawn returns.
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    if (posix_spawn(&pid_, vkey.c_str(), nullptr, nullptr, av.data(), environ) != 0) {
        // Zero tells the destructor that there is no process to signal. dir_ is already set, so
        // the folder is still removed.
        pid_ = 0;
        std::fprintf(stderr, "%s: cannot start %s (set SKF_VT_BENCH_VKEY)\n", program, vkey.c_str());
        return false;
    }
    // Polls every 5 ms, at most 1000 times, which bounds the wait at about five seconds.
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    setenv("SKF_VT_VKEY_DIR", dir_.c_str(), 1);
    unsetenv("SKF_VT_VKEY_TCP");  // it would win over the folder
    namespace_.emplace();
    unsetenv("SKF_VT_LOG_DIR");
    return true;
}

VirtualKey::~VirtualKey() {
    if (pid_ != 0) {
        kill(pid_, SIGTERM);
        // Waiting first means the key has exited before its folder is deleted, and leaves no
        // zombie. namespace_ is destroyed after this body, so the shared-memory names go last.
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

bool OpenBenchContainer(DEVHANDLE dev, HCONTAINER* con) {
    BYTE key[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    BYTE challenge[16] = {}, proof[16] = {};
    HANDLE hKey = nullptr;
    BLOCKCIPHERPARAM param{};
    ULONG n = sizeof(proof);
    // Only the first 8 bytes of the challenge are random; the other 8 stay zero and fill up the
    // 16-byte block that is encrypted as the proof.
    if (SKF_GenRandom(dev, challenge, 8) != SAR_OK ||
        SKF_SetSymmKey(dev, key, SGD_SSF33_ECB, &hKey) != SAR_OK || SKF_EncryptInit(hKey, param) != SAR_OK ||
        SKF_Encrypt(hKey, challenge, 16, proof, &n) != SAR_OK || SKF_DevAuth(dev, proof, n) != SAR_OK) {
        return false;
    }
    SKF_CloseHandle(hKey);
    char app[] = "BENCH", admin[] = "Adm1n#Pin", user[] = "Us3r#Pin", name[] = "C";
    HAPPLICATION h = nullptr;
    ULONG retry = 0;
    return SKF_CreateApplication(dev, app, admin, 6, user, 6, SECURE_ANYONE_ACCOUNT, &h) == SAR_OK &&
           SKF_VerifyPIN(h, USER_TYPE, user, &retry) == SAR_OK && SKF_CreateContainer(h, name, con) == SAR_OK;
}

double Figures::Counter(const std::string& name) const {
    auto it = counters.find(name);
    return it == counters.end() ? 0.0 : it->second;
}

void FiguresReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& r : runs) {
        // Failed runs have no usable times, and aggregates such as mean or median would be stored
        // as if they were runs.
        if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
        const double n = static_cast<double>(r.iterations);
        Figures f;
        // The library accumulates over the whole run: 2 s for 1000 iterations is stored as 0.002
        // s.
        f.real = r.real_accumulated_time / n;
        f.cpu = r.cpu_accumulated_time / n;
        for (const auto& [name, counter] : r.counters) f.counters[name] = counter.value;
        runs_[r.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
}

const Figures* FiguresReporter::Find(const std::string& prefix) const {
    for (const auto& [k, v] : runs_) {
        // The character after the prefix must be the end or a slash, so "Sign" finds "Sign/1024"
        // but not "SignAll".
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
    // n goes in as the room available and comes back as the length written, to which the buffer is
    // then cut.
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
    // Rates are the inverse of times, so OpenSSL's rate over the library's equals library time
    // over OpenSSL time: 0.002 s against 0.0005 s prints 4.00x.
    std::printf("  %-36s %11.2fx\n", "OpenSSL's rate / the library's", library.real / openssl.real);
    std::printf("  %-36s %12.1f us (%.2fx OpenSSL's whole signature)\n", "library's own CPU per signature",
                library.cpu * 1e6, library.cpu / openssl.cpu);
}

}  // namespace bench
