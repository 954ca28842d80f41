// The exchange with a virtual key: exchanges per second and CPU per exchange
// of the library's path, beside a bare client of the wire format in the same
// run (66-byte requests over the same socket kind, no library), so that the
// library's own share shows as a ratio.
//
// Needs the vkey program: SKF_VT_BENCH_VKEY, or ../vkey/vkey next to this
// program's folder (the build tree).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "card/keys.h"
#include "frame/tables.h"
#include "skf.h"
#include "transport/discovery.h"
#include "transport/exchange.h"
#include "transport/framing.h"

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
    bench::CountRate(state, "exchanges/s");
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
    bench::CountRate(state, "exchanges/s");
}

// ---- the library: SKF_Transmit (the whole exported call, machine-wide lock included) ----

void BM_LibrarySKFTransmit(benchmark::State& state) {
    DEVHANDLE h = nullptr;
    if (!bench::ConnectFirstKey(&h)) {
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
    bench::CountRate(state, "exchanges/s");
}

BENCHMARK(BM_BareClient)->UseRealTime();
BENCHMARK(BM_LibraryTransmitApdu)->UseRealTime();
BENCHMARK(BM_LibrarySKFTransmit)->UseRealTime();

// The ratios of each run's times per iteration to the bare client's.
void PrintRatios(const bench::FiguresReporter& r) {
    const bench::Figures* bare = r.Find("BM_BareClient");
    if (bare == nullptr || bare->real <= 0) return;
    std::printf("\nPer exchange, beside the bare client of the wire format (same key, same run):\n");
    std::printf("  %-26s %10s %10s %12s %12s\n", "", "real us", "cpu us", "real ratio", "cpu ratio");
    for (const char* name : {"BM_BareClient", "BM_LibraryTransmitApdu", "BM_LibrarySKFTransmit"}) {
        const bench::Figures* t = r.Find(name);
        if (t == nullptr || t->real <= 0) continue;
        std::printf("  %-26s %10.2f %10.2f %11.2fx %11.2fx\n", name, t->real * 1e6, t->cpu * 1e6,
                    t->real / bare->real, t->cpu / bare->cpu);
    }
    std::printf("  (cpu: this process's thread only; the key's own work is in the vkey process)\n");
}

}  // namespace

int main(int argc, char** argv) {
    bench::VirtualKey key;
    if (!key.Start("bench_transport")) return 1;
    g_socket = key.socket();
    bench::RunAndPrint(&argc, argv, PrintRatios);
    return 0;
}
