// What a session key that computes with its own key value costs: the
// commands each SKF_Encrypt sends to a virtual key, and its time, with one
// handle and with two handles alternating, beside the described path (one
// cipher command, whatever the key holds) and beside reloading before every
// call (no record of the last load). Every figure's output is checked
// against OpenSSL first.
//
// Needs the vkey program: SKF_VT_BENCH_VKEY, or ../vkey/vkey next to this
// program's folder (the build tree).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "card/apdu.h"
#include "card/cipher_commands.h"
#include "card/keys.h"
#include "frame/load_record.h"
#include "skf.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kKeyA[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kKeyB[24] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
                           0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0xF0};

Bytes Sm4(const uint8_t* key, const Bytes& in) {
    Bytes out(in.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n));
    return out;
}

DEVHANDLE g_dev = nullptr;

HANDLE ReadyKey(const uint8_t* key) {
    HANDLE h = nullptr;
    if (SKF_SetSymmKey(g_dev, const_cast<uint8_t*>(key), SGD_SMS4_ECB, &h) != SAR_OK) return nullptr;
    if (SKF_EncryptInit(h, BLOCKCIPHERPARAM{}) != SAR_OK) return nullptr;
    return h;
}

bool Encrypt(HANDLE h, const uint8_t* key) {
    Bytes in(16, 0x3C), out(16);
    ULONG n = 16;
    return SKF_Encrypt(h, in.data(), 16, out.data(), &n) == SAR_OK && out == Sm4(key, in);
}

void Report(benchmark::State& state, uint64_t commands) {
    state.counters["commands/call"] =
        static_cast<double>(commands) / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
}

// The described path: one block-cipher command on what the key holds.
void BM_DescribedOneCommand(benchmark::State& state) {
    HANDLE h = ReadyKey(kKeyA);
    Bytes in(16, 0x3C), out(16);
    uint32_t n = 16;
    if (h == nullptr || !SMS4Cipher(CurrentKey(), 1, in.data(), 16, out.data(), &n) ||
        out != Sm4(kKeyA, in)) {
        state.SkipWithError("the key does not give SM4 under the key");
        return;
    }
    const uint64_t before = CardCommandsSent();
    for (auto _ : state) {
        n = 16;
        if (!SMS4Cipher(CurrentKey(), 1, in.data(), 16, out.data(), &n))
            state.SkipWithError("command failed");
        benchmark::DoNotOptimize(out);
    }
    Report(state, CardCommandsSent() - before);
}

// One handle's SKF_Encrypt; with `reload`, the record of the last load is
// forgotten before every call.
void EncryptOneHandle(benchmark::State& state, bool reload) {
    HANDLE h = ReadyKey(kKeyA);
    if (h == nullptr || !Encrypt(h, kKeyA)) {
        state.SkipWithError("wrong ciphertext");
        return;
    }
    const uint64_t before = CardCommandsSent();
    for (auto _ : state) {
        if (reload) ForgetAllLoads();
        if (!Encrypt(h, kKeyA)) state.SkipWithError("wrong ciphertext");
    }
    Report(state, CardCommandsSent() - before);
    SKF_CloseHandle(h);
}

void BM_EncryptOneHandle(benchmark::State& state) {
    EncryptOneHandle(state, false);
}

void BM_EncryptTwoHandlesAlternating(benchmark::State& state) {
    HANDLE a = ReadyKey(kKeyA), b = ReadyKey(kKeyB);
    if (a == nullptr || b == nullptr || !Encrypt(a, kKeyA) || !Encrypt(b, kKeyB)) {
        state.SkipWithError("wrong ciphertext");
        return;
    }
    const uint64_t before = CardCommandsSent();
    bool first = true;
    for (auto _ : state) {
        if (!(first ? Encrypt(a, kKeyA) : Encrypt(b, kKeyB))) state.SkipWithError("wrong ciphertext");
        first = !first;
    }
    Report(state, CardCommandsSent() - before);
    SKF_CloseHandle(a);
    SKF_CloseHandle(b);
}

// Without the record of the last load: every call loads again.
void BM_EncryptReloadingEveryCall(benchmark::State& state) {
    EncryptOneHandle(state, true);
}

BENCHMARK(BM_DescribedOneCommand)->UseRealTime();
BENCHMARK(BM_EncryptOneHandle)->UseRealTime();
BENCHMARK(BM_EncryptTwoHandlesAlternating)->UseRealTime();
BENCHMARK(BM_EncryptReloadingEveryCall)->UseRealTime();

void PrintTable(const bench::FiguresReporter& r) {
    const bench::Figures* base = r.Find("BM_DescribedOneCommand");
    if (base == nullptr || base->real <= 0) return;
    std::printf(
        "\nSM4 ECB, 16 bytes per SKF_Encrypt, beside the described single command (same key, same "
        "run):\n");
    std::printf("  %-34s %14s %14s %10s %12s\n", "", "commands/call", "extra/call", "real us", "real ratio");
    for (const char* name : {"BM_DescribedOneCommand", "BM_EncryptOneHandle",
                             "BM_EncryptTwoHandlesAlternating", "BM_EncryptReloadingEveryCall"}) {
        const bench::Figures* t = r.Find(name);
        if (t == nullptr || t->real <= 0) continue;
        const double commands = t->Counter("commands/call");
        std::printf("  %-34s %14.2f %14.2f %10.2f %11.2fx\n", name, commands,
                    commands - base->Counter("commands/call"), t->real * 1e6, t->real / base->real);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::VirtualKey key;
    if (!key.Start("bench_handle_state")) return 1;

    if (!bench::ConnectFirstKey(&g_dev)) {
        std::fprintf(stderr, "bench_handle_state: cannot connect to the key\n");
        return 1;
    }
    bench::RunAndPrint(&argc, argv, PrintTable);
    SKF_DisConnectDev(g_dev);
    return 0;
}
