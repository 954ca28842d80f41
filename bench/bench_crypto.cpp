// The library's own crypto beside OpenSSL's, in the same run, after checking
// that both give the same output:
//   Rsa2048Private  SoftRsaRaw with d (no CRT) / the interface's private raw
//                   operation (OpenSSL with n, e, d) / OpenSSL with the CRT key
//   Sm2PairCheck    Sm2PairMatches / OpenSSL's d·G and a compare
//   Des3Ecb1K       the library's 3DES over 1 KiB / OpenSSL des-ede3-ecb
// After the runs the program prints each of our figures as a ratio to its
// peers. On a busy machine run it with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true: the ratios then compare medians.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "soft/paced.h"
#include "soft/pacing.h"
#include "soft/rsa.h"
#include "soft/sm2_point.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Members initialise in declaration order, so rsa must stay above n and d, whose KeyOrder calls
// read it, and group is ready when the constructor body runs. The rsa and group objects live until
// the process ends.
struct Fixture {
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    Bytes n = KeyOrder(OSSL_PKEY_PARAM_RSA_N), d = KeyOrder(OSSL_PKEY_PARAM_RSA_D);
    Bytes block = Block();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    // The scalar is big-endian and the public point is X then Y, 32 bytes each, without a format
    // byte.
    Bytes sm2d = Bytes(32), sm2pub = Bytes(64);
    Bytes key24 = Bytes(24, 0x5A), plain = Bytes(1024, 0x11);

    Fixture() {
        BIGNUM* k = BN_new();
        BN_rand_range(k, EC_GROUP_get0_order(group));
        // Padding to a fixed 32 bytes keeps leading zeros, so a short scalar still fills the
        // buffer.
        BN_bn2binpad(k, sm2d.data(), 32);
        EC_POINT* p = EC_POINT_new(group);
        EC_POINT_mul(group, p, k, nullptr, nullptr, nullptr);
        uint8_t enc[65];
        EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, enc, sizeof enc, nullptr);
        // enc[0] is the uncompressed-point marker 0x04; the 64 coordinate bytes follow it.
        std::copy(enc + 1, enc + 65, sm2pub.begin());
        EC_POINT_free(p);
        BN_free(k);
        RAND_bytes(key24.data(), 24);
    }
    // Writes the number least significant byte first and zero-filled to 256 bytes: 65537 would
    // come out as 01 00 01 and then zeros. BN_clear_free wipes the temporary because it may hold
    // d.
    Bytes KeyOrder(const char* name) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(rsa, name, &bn);
        Bytes out(256);
        BN_bn2lebinpad(bn, out.data(), 256);
        BN_clear_free(bn);
        return out;
    }
    static Bytes Block() {
        Bytes b(256);
        RAND_bytes(b.data(), 256);
        // Raw RSA needs an input smaller than n. With the leading byte zero the big-endian value
        // is below 2^2040, while a 2048-bit modulus is at least 2^2047.
        b[0] = 0;
        return b;
    }
};

// Built on the first call. The comparison in main makes that call, so key generation stays out of
// the timed loops.
const Fixture& F() {
    static const Fixture f;
    return f;
}

Bytes OurRsa() {
    Bytes out(256);
    if (!SoftRsaRaw(2048, F().n.data(), F().d.data(), 256, F().block.data(), 256, out.data())) std::abort();
    return out;
}

Bytes InterfaceRsa() {
    Bytes out(256);
    // 65537 is the public exponent EVP_RSA_gen uses by default, so it matches the fixture's n and
    // d.
    if (!platform::RsaPrivateRaw(2048, F().n.data(), 65537, F().d.data(), F().block.data(), 256, out.data()))
        std::abort();
    return out;
}

Bytes OpensslCrtRsa() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, F().rsa, nullptr);
    Bytes out(256);
    size_t n = 256;
    EVP_PKEY_decrypt_init(ctx);
    // Without padding the result is the full 256-byte block, comparable byte for byte with the
    // other two paths.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    if (EVP_PKEY_decrypt(ctx, out.data(), &n, F().block.data(), 256) <= 0) std::abort();
    EVP_PKEY_CTX_free(ctx);
    return out;
}

bool OurSm2() {
    return Sm2PairMatches(F().sm2pub.data(), F().sm2d.data());
}

bool OpensslSm2() {
    BIGNUM* k = BN_bin2bn(F().sm2d.data(), 32, nullptr);
    EC_POINT* p = EC_POINT_new(F().group);
    // With k as the generator's scalar and no second point, this computes k·G alone.
    EC_POINT_mul(F().group, p, k, nullptr, nullptr, nullptr);
    uint8_t enc[65];
    EC_POINT_point2oct(F().group, p, POINT_CONVERSION_UNCOMPRESSED, enc, sizeof enc, nullptr);
    EC_POINT_free(p);
    BN_clear_free(k);
    return std::equal(enc + 1, enc + 65, F().sm2pub.begin());
}

Bytes OurDes3() {
    Bytes out(F().plain.size());
    uint32_t n = 0;
    SoftDes3Encrypt(F().key24.data(), F().plain.data(), F().plain.size(), &n, out.data());
    return out;
}

Bytes OpensslDes3() {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(F().plain.size());
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, F().key24.data(), nullptr);
    // The 1024 bytes are 128 whole 8-byte blocks, so EncryptUpdate writes the entire output and no
    // final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, F().plain.data(), static_cast<int>(F().plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

template <typename Fn>
void Loop(benchmark::State& state, Fn fn) {
    // DoNotOptimize keeps the compiler from dropping a call whose result is otherwise unused.
    // Allocating the returned buffer is part of the measured time.
    for (auto _ : state) benchmark::DoNotOptimize(fn());
}

void Rsa2048Private_Ours(benchmark::State& s) {
    Loop(s, OurRsa);
}
void Rsa2048Private_Interface(benchmark::State& s) {
    Loop(s, InterfaceRsa);
}
void Rsa2048Private_OpensslCrt(benchmark::State& s) {
    Loop(s, OpensslCrtRsa);
}
void Sm2PairCheck_Ours(benchmark::State& s) {
    Loop(s, OurSm2);
}
void Sm2PairCheck_Openssl(benchmark::State& s) {
    Loop(s, OpensslSm2);
}
void Des3Ecb1K_Ours(benchmark::State& s) {
    Loop(s, OurDes3);
}
void Des3Ecb1K_Openssl(benchmark::State& s) {
    Loop(s, OpensslDes3);
}

// The function names become the run names that PrintRatios looks up; renaming one here alone makes
// its ratio lines disappear without an error.
BENCHMARK(Rsa2048Private_Ours);
BENCHMARK(Rsa2048Private_Interface);
BENCHMARK(Rsa2048Private_OpensslCrt);
BENCHMARK(Sm2PairCheck_Ours);
BENCHMARK(Sm2PairCheck_Openssl);
BENCHMARK(Des3Ecb1K_Ours);
BENCHMARK(Des3Ecb1K_Openssl);

// Prints the usual console output and also keeps one CPU time per benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Of the aggregates only the median counts; mean and deviation rows are skipped.
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const std::string name = run.run_name.str();
            // Plain runs overwrite each other until a median arrives, which then stays.
            // Repetitions of 10, 11 and 14 leave 14 at first, then the median 11.
            if (median || seen_.count(name) == 0) times_[name] = run.GetAdjustedCPUTime();
            if (median) seen_[name] = true;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\n%-34s %12s %8s\n", "ours / peer (CPU time)", "ours", "ratio");
        const char* pairs[][2] = {{"Rsa2048Private_Ours", "Rsa2048Private_Interface"},
                                  {"Rsa2048Private_Ours", "Rsa2048Private_OpensslCrt"},
                                  {"Sm2PairCheck_Ours", "Sm2PairCheck_Openssl"},
                                  {"Des3Ecb1K_Ours", "Des3Ecb1K_Openssl"}};
        for (const auto& p : pairs) {
            const auto a = times_.find(p[0]), b = times_.find(p[1]);
            // A benchmark left out by a filter or ended by an error has no entry, so its pair is
            // skipped; the last test avoids dividing by zero.
            if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
            // Times of 300 and 200 print a ratio of 1.50; above 1 means ours is slower.
            std::printf("%-34s %12.1f %8.2f\n", (std::string(p[0]) + " / " + p[1]).c_str(), a->second,
                        a->second / b->second);
        }
    }

  private:
    std::map<std::string, double> times_;
    std::map<std::string, bool> seen_;
};

}  // namespace

int main(int argc, char** argv) {
    // No pauses: the cipher itself is measured.
    SetPaceSleepHook([](unsigned) {});
    // Same output first.
    if (OurRsa() != InterfaceRsa() || OurRsa() != OpensslCrtRsa() || !OurSm2() || !OpensslSm2() ||
        OurDes3() != OpensslDes3()) {
        std::fprintf(stderr, "outputs differ: nothing measured\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, since the reporter's times are filled in while the benchmarks report.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
