// 2048-bit RSA signatures per second through the library against a virtual
// key (SKF_RSASignData with a container's signature pair), beside OpenSSL's
// private-key operation with the same key on the same bytes in the same run,
// and the library's own CPU time per signature (this process's thread; the
// key's work is in the vkey process). The container's signature pair is
// OpenSSL's key, written to the key files, so that before timing the two
// signatures are checked to be the same bytes. Then SKF_GenRSAKeyPair of
// 2048 bits beside OpenSSL's key generation.
//
// Needs the vkey program: SKF_VT_BENCH_VKEY, or ../vkey/vkey next to this
// program's folder (the build tree).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <spawn.h>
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
#include <vector>

#include "card/keys.h"
#include "card/rsa_commands.h"
#include "frame/tables.h"
#include "skf.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

HCONTAINER g_con = nullptr;
DEVHANDLE g_dev = nullptr;
EVP_PKEY* g_peer = nullptr;
Bytes g_data(32);

Bytes KeyOrder(const char* name, size_t width) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(g_peer, name, &bn);
    Bytes out(width);
    BN_bn2lebinpad(bn, out.data(), static_cast<int>(width));
    BN_clear_free(bn);
    return out;
}

Bytes OpensslSignOnce(EVP_PKEY_CTX* ctx) {
    Bytes sig(256);
    size_t n = sig.size();
    if (EVP_PKEY_sign(ctx, sig.data(), &n, g_data.data(), g_data.size()) <= 0) return {};
    sig.resize(n);
    return sig;
}

EVP_PKEY_CTX* SignContext() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_peer, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    return ctx;
}

void BM_LibrarySign(benchmark::State& state) {
    Bytes sig(256);
    for (auto _ : state) {
        ULONG len = 256;
        if (SKF_RSASignData(g_con, g_data.data(), static_cast<ULONG>(g_data.size()), sig.data(), &len) !=
            SAR_OK) {
            state.SkipWithError("SKF_RSASignData failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
}

void BM_OpensslSign(benchmark::State& state) {
    EVP_PKEY_CTX* ctx = SignContext();
    for (auto _ : state) {
        Bytes sig = OpensslSignOnce(ctx);
        if (sig.empty()) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
}

// Runs after the signatures: it replaces the container's signature pair.
void BM_LibraryGenKeyPair(benchmark::State& state) {
    for (auto _ : state) {
        RSAPUBLICKEYBLOB blob{};
        if (SKF_GenRSAKeyPair(g_con, 2048, &blob) != SAR_OK) {
            state.SkipWithError("SKF_GenRSAKeyPair failed");
            break;
        }
        benchmark::DoNotOptimize(blob);
    }
}

void BM_OpensslKeygen(benchmark::State& state) {
    for (auto _ : state) {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        if (key == nullptr) {
            state.SkipWithError("EVP_RSA_gen failed");
            break;
        }
        EVP_PKEY_free(key);
    }
}

BENCHMARK(BM_LibrarySign)->UseRealTime();
BENCHMARK(BM_OpensslSign)->UseRealTime();
// Key generation varies with the primes found: a fixed number of rounds.
BENCHMARK(BM_OpensslKeygen)->UseRealTime()->Iterations(20);
BENCHMARK(BM_LibraryGenKeyPair)->UseRealTime()->Iterations(20);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const double n = static_cast<double>(r.iterations);
            results_[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = {
                r.real_accumulated_time / n, r.cpu_accumulated_time / n};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintTable() const {
        auto lib = results_.find("BM_LibrarySign"), ssl = results_.find("BM_OpensslSign");
        if (lib != results_.end() && ssl != results_.end()) {
            std::printf("\nRSA 2048 signatures of 32 bytes, PKCS #1 v1.5 (same key, same run):\n");
            std::printf("  %-36s %12.1f sig/s\n", "library on the virtual key", 1 / lib->second.first);
            std::printf("  %-36s %12.1f sig/s\n", "OpenSSL EVP_PKEY_sign", 1 / ssl->second.first);
            std::printf("  %-36s %11.2fx\n", "OpenSSL's rate / the library's",
                        lib->second.first / ssl->second.first);
            std::printf("  %-36s %12.1f us (%.2fx OpenSSL's whole signature)\n",
                        "library's own CPU per signature", lib->second.second * 1e6,
                        lib->second.second / ssl->second.second);
        }
        auto gen = results_.find("BM_LibraryGenKeyPair"), ref = results_.find("BM_OpensslKeygen");
        if (gen != results_.end() && ref != results_.end()) {
            std::printf("\nRSA 2048 key pairs (same run):\n");
            std::printf("  %-36s %12.1f ms\n", "SKF_GenRSAKeyPair", gen->second.first * 1e3);
            std::printf("  %-36s %12.1f ms\n", "OpenSSL EVP_RSA_gen", ref->second.first * 1e3);
            std::printf("  %-36s %11.2fx\n", "the library's time / OpenSSL's",
                        gen->second.first / ref->second.first);
        }
    }

  private:
    std::map<std::string, std::pair<double, double>> results_;  // real, cpu seconds per call
};

std::string VkeyProgram() {
    if (const char* v = std::getenv("SKF_VT_BENCH_VKEY")) return v;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "vkey" / "vkey").string();
}

// Device authentication with the default key, an application with its user
// logged in, a container with a 2048-bit signature pair whose key files then
// receive OpenSSL's key.
bool Prepare() {
    BYTE key[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    BYTE challenge[16] = {}, proof[16] = {};
    HANDLE hKey = nullptr;
    BLOCKCIPHERPARAM param{};
    ULONG n = sizeof(proof);
    if (SKF_GenRandom(g_dev, challenge, 8) != SAR_OK ||
        SKF_SetSymmKey(g_dev, key, SGD_SSF33_ECB, &hKey) != SAR_OK ||
        SKF_EncryptInit(hKey, param) != SAR_OK || SKF_Encrypt(hKey, challenge, 16, proof, &n) != SAR_OK ||
        SKF_DevAuth(g_dev, proof, n) != SAR_OK) {
        return false;
    }
    SKF_CloseHandle(hKey);
    char app[] = "BENCH", admin[] = "Adm1n#Pin", user[] = "Us3r#Pin", con[] = "C";
    HAPPLICATION h = nullptr;
    ULONG retry = 0;
    RSAPUBLICKEYBLOB blob{};
    if (SKF_CreateApplication(g_dev, app, admin, 6, user, 6, SECURE_ANYONE_ACCOUNT, &h) != SAR_OK ||
        SKF_VerifyPIN(h, USER_TYPE, user, &retry) != SAR_OK ||
        SKF_CreateContainer(h, con, &g_con) != SAR_OK || SKF_GenRSAKeyPair(g_con, 2048, &blob) != SAR_OK) {
        return false;
    }
    const ContainerSlot* slot = FindContainer(g_con);
    const CardKey card = CurrentKey();
    const uint16_t pri = static_cast<uint16_t>(slot->SignPriID), pub = static_cast<uint16_t>(slot->SignPubID);
    if (CmdWriteRsaModulus(card, pub, KeyOrder(OSSL_PKEY_PARAM_RSA_N, 256).data(), 2048) != kCardOk)
        return false;
    const struct {
        RsaPart part;
        const char* name;
    } parts[] = {{RsaPart::kP, OSSL_PKEY_PARAM_RSA_FACTOR1},
                 {RsaPart::kQ, OSSL_PKEY_PARAM_RSA_FACTOR2},
                 {RsaPart::kDp, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                 {RsaPart::kDq, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                 {RsaPart::kQinv, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    for (const auto& p : parts) {
        if (CmdWriteRsaPrivatePart(card, pri, p.part, KeyOrder(p.name, 128).data(), 2048) != kCardOk)
            return false;
    }
    return true;
}

// The library's signature and OpenSSL's are the same bytes.
bool CrossCheck() {
    Bytes sig(256);
    ULONG len = 256;
    if (SKF_RSASignData(g_con, g_data.data(), static_cast<ULONG>(g_data.size()), sig.data(), &len) != SAR_OK)
        return false;
    sig.resize(len);
    EVP_PKEY_CTX* ctx = SignContext();
    const Bytes peer = OpensslSignOnce(ctx);
    EVP_PKEY_CTX_free(ctx);
    const bool same = !peer.empty() && peer == sig;
    std::printf("cross-check: the library's signature equals OpenSSL's: %s\n", same ? "yes" : "NO");
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string vkey = VkeyProgram();
    char t[] = "/tmp/skf_bench.XXXXXX";
    if (mkdtemp(t) == nullptr) return 1;
    const std::string dir = t;
    const std::string socket = dir + "/k0.sock";
    std::vector<std::string> args = {vkey,     "--dir", dir,      "--state",  dir + "/k0.state",
                                     "--name", "k0",    "--init", "--serial", "0123456789abcdef"};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, vkey.c_str(), nullptr, nullptr, av.data(), environ) != 0) {
        std::fprintf(stderr, "bench_rsa: cannot start %s (set SKF_VT_BENCH_VKEY)\n", vkey.c_str());
        return 1;
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    setenv("SKF_VT_VKEY_DIR", dir.c_str(), 1);
    const std::string ns = "skf_bench_" + std::to_string(getpid()) + "_";
    setenv("SKF_VT_MUTEX_NAMESPACE", ns.c_str(), 1);
    unsetenv("SKF_VT_LOG_DIR");

    for (size_t i = 0; i < g_data.size(); ++i) g_data[i] = static_cast<uint8_t>(i * 37 + 11);
    g_peer = EVP_RSA_gen(2048);
    char names[64];
    ULONG size = sizeof(names);
    char name[] = "Veltrane UsbKey HID 0";
    int rc = 0;
    if (g_peer == nullptr || SKF_EnumDev(1, names, &size) != SAR_OK ||
        SKF_ConnectDev(name, &g_dev) != SAR_OK || !Prepare()) {
        std::fprintf(stderr, "bench_rsa: cannot prepare the key\n");
        rc = 1;
    } else if (!CrossCheck()) {
        std::fprintf(stderr, "bench_rsa: the signatures differ; nothing timed\n");
        rc = 1;
    } else {
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.PrintTable();
        benchmark::Shutdown();
    }
    if (g_dev != nullptr) SKF_DisConnectDev(g_dev);
    EVP_PKEY_free(g_peer);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    for (const char* m : {"HIDKEY_H_SKF", "OP_KEY", "HIDKEY_H_SKF_LOADS"})
        unlink(("/dev/shm/" + ns + m).c_str());
    return rc;
}
