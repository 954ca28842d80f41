// The exchange with a virtual key: exchanges per second and CPU per exchange
// of the library's path, beside a bare client of the wire format in the same
// run (66-byte requests over the same socket kind, no library), so that the
// library's own share shows as a ratio.
//
// Needs the vkey program: SKF_VT_BENCH_VKEY, or ../vkey/vkey next to this
// program's folder (the build tree).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "card/keys.h"
#include "frame/tables.h"
#include "skf.h"
#include "transport/discovery.h"
#include "transport/exchange.h"
#include "transport/framing.h"

extern char** environ;

namespace {

std::string g_socket;
const uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};

// ---- the bare client: the wire format by hand ----

bool Full(int fd, uint8_t* p, size_t n, bool sending) {
    while (n > 0) {
        ssize_t r = sending ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool BareExchange(int fd, uint8_t* response) {
    uint8_t frame[66] = {'S', 0};
    std::memcpy(frame + 2, kGetChallenge, sizeof(kGetChallenge));
    uint8_t reply[66];
    if (!Full(fd, frame, 66, true) || !Full(fd, reply, 66, false) || reply[0] != 0) return false;
    std::memset(frame, 0, sizeof(frame));
    frame[0] = 'G';
    if (!Full(fd, frame, 66, true) || !Full(fd, reply, 66, false) || reply[0] != 0) return false;
    const size_t length = reply[2] * 256u + reply[3];
    if (length + 4 > 64) return false;  // GET CHALLENGE fits one report
    std::memcpy(response, reply + 4, length + 2);
    return true;
}

void BM_BareClient(benchmark::State& state) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", g_socket.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        state.SkipWithError("cannot connect to the key");
        close(fd);
        return;
    }
    uint8_t response[64];
    for (auto _ : state) {
        if (!BareExchange(fd, response)) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    close(fd);
    state.counters["exchanges/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- the library: TransmitApdu (framing and exchange) ----

void BM_LibraryTransmitApdu(benchmark::State& state) {
    if (!EnumerateHidKey(0)) {
        state.SkipWithError("no key found");
        return;
    }
    CurrentHidIndex = 0;
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    for (auto _ : state) {
        if (!TransmitApdu(CurrentHidIndex, kGetChallenge, sizeof(kGetChallenge), response, sizeof(response),
                          &length)) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    state.counters["exchanges/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- the library: SKF_Transmit (the whole exported call, machine-wide lock included) ----

void BM_LibrarySKFTransmit(benchmark::State& state) {
    char names[64];
    ULONG size = sizeof(names);
    DEVHANDLE h = nullptr;
    char name[] = "Veltrane UsbKey HID 0";
    if (SKF_EnumDev(1, names, &size) != SAR_OK || SKF_ConnectDev(name, &h) != SAR_OK) {
        state.SkipWithError("cannot connect");
        return;
    }
    BYTE command[5];
    std::memcpy(command, kGetChallenge, 5);
    BYTE response[kMaxResponse];
    for (auto _ : state) {
        ULONG length = sizeof(response);
        if (SKF_Transmit(h, command, 5, response, &length) != SAR_OK) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    SKF_DisConnectDev(h);
    state.counters["exchanges/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BareClient)->UseRealTime();
BENCHMARK(BM_LibraryTransmitApdu)->UseRealTime();
BENCHMARK(BM_LibrarySKFTransmit)->UseRealTime();

// Collects each run's times per iteration to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const double n = static_cast<double>(r.iterations);
            times_[r.benchmark_name()] = {r.real_accumulated_time / n, r.cpu_accumulated_time / n};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        auto bare = Find("BM_BareClient");
        if (bare.first <= 0) return;
        std::printf("\nPer exchange, beside the bare client of the wire format (same key, same run):\n");
        std::printf("  %-26s %10s %10s %12s %12s\n", "", "real us", "cpu us", "real ratio", "cpu ratio");
        for (const char* name : {"BM_BareClient", "BM_LibraryTransmitApdu", "BM_LibrarySKFTransmit"}) {
            auto t = Find(name);
            if (t.first <= 0) continue;
            std::printf("  %-26s %10.2f %10.2f %11.2fx %11.2fx\n", name, t.first * 1e6, t.second * 1e6,
                        t.first / bare.first, t.second / bare.second);
        }
        std::printf("  (cpu: this process's thread only; the key's own work is in the vkey process)\n");
    }

  private:
    std::pair<double, double> Find(const std::string& prefix) const {
        for (const auto& [k, v] : times_) {
            if (k.rfind(prefix, 0) == 0 && (k.size() == prefix.size() || k[prefix.size()] == '/')) return v;
        }
        return {0, 0};
    }
    std::map<std::string, std::pair<double, double>> times_;
};

std::string VkeyProgram() {
    if (const char* v = std::getenv("SKF_VT_BENCH_VKEY")) return v;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "vkey" / "vkey").string();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string vkey = VkeyProgram();
    char t[] = "/tmp/skf_bench.XXXXXX";
    if (mkdtemp(t) == nullptr) return 1;
    const std::string dir = t;
    g_socket = dir + "/k0.sock";
    const std::string state_file = dir + "/k0.state";
    std::vector<std::string> args = {vkey,     "--dir", dir,      "--state",  state_file,
                                     "--name", "k0",    "--init", "--serial", "0123456789abcdef"};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, vkey.c_str(), nullptr, nullptr, av.data(), environ) != 0) {
        std::fprintf(stderr, "bench_transport: cannot start %s (set SKF_VT_BENCH_VKEY)\n", vkey.c_str());
        return 1;
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(g_socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    setenv("SKF_VT_VKEY_DIR", dir.c_str(), 1);
    const std::string ns = "skf_bench_" + std::to_string(getpid()) + "_";
    setenv("SKF_VT_MUTEX_NAMESPACE", ns.c_str(), 1);
    unsetenv("SKF_VT_LOG_DIR");

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    for (const char* m : {"HIDKEY_H_SKF", "OP_KEY"}) unlink(("/dev/shm/" + ns + m).c_str());
    return 0;
}
