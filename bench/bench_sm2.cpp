// SM2 signatures per second through the library against a virtual key
// (SKF_ECCSignData with a container's pair), beside OpenSSL's SM2 signing of
// the same digest in the same run, and the library's own CPU time per
// signature (this process's thread; the key's work is in the vkey process).
// Before timing, each side's signature is checked with the other side's
// verifier: the library's with OpenSSL, OpenSSL's with SKF_ECCVerify.
//
// Needs the vkey program: SKF_VT_BENCH_VKEY, or ../vkey/vkey next to this
// program's folder (the build tree).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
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

#include "skf.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

HCONTAINER g_con = nullptr;
DEVHANDLE g_dev = nullptr;
EVP_PKEY* g_peer = nullptr;
Bytes g_digest(32);

// r || s from a DER SM2Signature, and back.
bool TakeInt(const uint8_t*& p, const uint8_t* end, uint8_t out[32]) {
    if (end - p < 2 || p[0] != 0x02 || p[1] > 33 || end - p < 2 + p[1]) return false;
    size_t n = p[1];
    const uint8_t* v = p + 2;
    p += 2 + n;
    while (n > 32 && *v == 0) ++v, --n;
    if (n > 32) return false;
    std::memset(out, 0, 32);
    std::memcpy(out + 32 - n, v, n);
    return true;
}
bool RsOfDer(const Bytes& der, uint8_t rs[64]) {
    if (der.size() < 2 || der[0] != 0x30) return false;
    const uint8_t* p = der.data() + 2;
    return TakeInt(p, der.data() + der.size(), rs) && TakeInt(p, der.data() + der.size(), rs + 32);
}
void PutInt(Bytes* out, const uint8_t* v) {
    size_t at = 0;
    while (at < 31 && v[at] == 0) ++at;
    const bool pad = v[at] & 0x80;
    out->push_back(0x02);
    out->push_back(static_cast<uint8_t>(32 - at + (pad ? 1 : 0)));
    if (pad) out->push_back(0);
    out->insert(out->end(), v + at, v + 32);
}
Bytes DerOfRs(const uint8_t rs[64]) {
    Bytes body;
    PutInt(&body, rs);
    PutInt(&body, rs + 32);
    Bytes out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

EVP_PKEY* PublicKey(const ECCPUBLICKEYBLOB& b) {
    uint8_t point[65] = {0x04};
    std::memcpy(point + 1, b.XCoordinate + 32, 32);
    std::memcpy(point + 33, b.YCoordinate + 32, 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point));
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* k = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

Bytes OpensslSignOnce(EVP_PKEY_CTX* ctx) {
    Bytes sig(80);
    size_t n = sig.size();
    if (EVP_PKEY_sign(ctx, sig.data(), &n, g_digest.data(), g_digest.size()) <= 0) return {};
    sig.resize(n);
    return sig;
}

void BM_LibrarySign(benchmark::State& state) {
    ECCSIGNATUREBLOB sig{};
    for (auto _ : state) {
        if (SKF_ECCSignData(g_con, g_digest.data(), 32, &sig) != SAR_OK) {
            state.SkipWithError("SKF_ECCSignData failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    state.counters["sig/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OpensslSign(benchmark::State& state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_peer, nullptr);
    EVP_PKEY_sign_init(ctx);
    for (auto _ : state) {
        Bytes sig = OpensslSignOnce(ctx);
        if (sig.empty()) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
    state.counters["sig/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LibrarySign)->UseRealTime();
BENCHMARK(BM_OpensslSign)->UseRealTime();

// Prints the two rates side by side and the library's CPU per signature.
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
        if (lib == results_.end() || ssl == results_.end()) return;
        std::printf("\nSM2 signatures of one 32-byte digest (same run):\n");
        std::printf("  %-36s %12.1f sig/s\n", "library on the virtual key", 1 / lib->second.first);
        std::printf("  %-36s %12.1f sig/s\n", "OpenSSL EVP_PKEY_sign", 1 / ssl->second.first);
        std::printf("  %-36s %11.2fx\n", "OpenSSL's rate / the library's",
                    lib->second.first / ssl->second.first);
        std::printf("  %-36s %12.1f us (%.2fx OpenSSL's whole signature)\n",
                    "library's own CPU per signature", lib->second.second * 1e6,
                    lib->second.second / ssl->second.second);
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
// logged in, and a container with a new signature pair.
bool Prepare(ECCPUBLICKEYBLOB* pub) {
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
    return SKF_CreateApplication(g_dev, app, admin, 6, user, 6, SECURE_ANYONE_ACCOUNT, &h) == SAR_OK &&
           SKF_VerifyPIN(h, USER_TYPE, user, &retry) == SAR_OK &&
           SKF_CreateContainer(h, con, &g_con) == SAR_OK &&
           SKF_GenECCKeyPair(g_con, SGD_SM2_1, pub) == SAR_OK;
}

// Each side's signature verifies under the other side's verifier.
bool CrossCheck(const ECCPUBLICKEYBLOB& pub) {
    ECCSIGNATUREBLOB sig{};
    if (SKF_ECCSignData(g_con, g_digest.data(), 32, &sig) != SAR_OK) return false;
    uint8_t rs[64];
    std::memcpy(rs, sig.r + 32, 32);
    std::memcpy(rs + 32, sig.s + 32, 32);
    const Bytes der = DerOfRs(rs);
    EVP_PKEY* cardKey = PublicKey(pub);
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(cardKey, nullptr);
    const bool libraryOk = EVP_PKEY_verify_init(v) > 0 &&
                           EVP_PKEY_verify(v, der.data(), der.size(), g_digest.data(), g_digest.size()) == 1;
    EVP_PKEY_CTX_free(v);
    EVP_PKEY_free(cardKey);

    EVP_PKEY_CTX* s = EVP_PKEY_CTX_new(g_peer, nullptr);
    Bytes peerSig = EVP_PKEY_sign_init(s) > 0 ? OpensslSignOnce(s) : Bytes{};
    EVP_PKEY_CTX_free(s);
    uint8_t prs[64];
    if (!RsOfDer(peerSig, prs)) return false;
    uint8_t point[65] = {};
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(g_peer, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len);
    ECCPUBLICKEYBLOB peerPub{};
    peerPub.BitLen = 256;
    std::memcpy(peerPub.XCoordinate + 32, point + 1, 32);
    std::memcpy(peerPub.YCoordinate + 32, point + 33, 32);
    ECCSIGNATUREBLOB peerBlob{};
    std::memcpy(peerBlob.r + 32, prs, 32);
    std::memcpy(peerBlob.s + 32, prs + 32, 32);
    const bool peerOk = SKF_ECCVerify(g_dev, &peerPub, g_digest.data(), 32, &peerBlob) == SAR_OK;
    std::printf(
        "cross-check: library signature verifies with OpenSSL: %s; OpenSSL's with SKF_ECCVerify: %s\n",
        libraryOk ? "yes" : "NO", peerOk ? "yes" : "NO");
    return libraryOk && peerOk;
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
        std::fprintf(stderr, "bench_sm2: cannot start %s (set SKF_VT_BENCH_VKEY)\n", vkey.c_str());
        return 1;
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    setenv("SKF_VT_VKEY_DIR", dir.c_str(), 1);
    const std::string ns = "skf_bench_" + std::to_string(getpid()) + "_";
    setenv("SKF_VT_MUTEX_NAMESPACE", ns.c_str(), 1);
    unsetenv("SKF_VT_LOG_DIR");

    for (size_t i = 0; i < g_digest.size(); ++i) g_digest[i] = static_cast<uint8_t>(i * 37 + 11);
    g_peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    char names[64];
    ULONG size = sizeof(names);
    char name[] = "Veltrane UsbKey HID 0";
    ECCPUBLICKEYBLOB pub{};
    int rc = 0;
    if (g_peer == nullptr || SKF_EnumDev(1, names, &size) != SAR_OK ||
        SKF_ConnectDev(name, &g_dev) != SAR_OK || !Prepare(&pub)) {
        std::fprintf(stderr, "bench_sm2: cannot prepare the key\n");
        rc = 1;
    } else if (!CrossCheck(pub)) {
        std::fprintf(stderr, "bench_sm2: the signatures do not verify across; nothing timed\n");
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
