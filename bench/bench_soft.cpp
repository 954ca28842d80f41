// The library's own SM3 and SM4 core beside OpenSSL's EVP SM3 and SM4-ECB,
// at 64 B, 1 KiB and 1 MiB, measured in the same run. After the runs the
// program prints each of our figures as a ratio to its peer. On a busy
// machine run it with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true: the ratios then compare medians.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "soft/sm3.h"
#include "soft/sm4.h"

namespace {

// The bytes depend only on the length, so both sides of a pair work on the same input: 7, 138,
// then 269 mod 256 = 13, and so on. As 131 is odd, the sequence repeats only after 256 bytes.
std::vector<uint8_t> Data(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

void OurSm3(benchmark::State& state) {
    const auto data = Data(static_cast<size_t>(state.range(0)));
    uint8_t digest[kSm3DigestSize];
    for (auto _ : state) {
        Sm3Digest(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    // ReportRuns reads the bytes_per_second counter this creates; a run without it gets no row in
    // the ratio table.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpensslSm3(benchmark::State& state) {
    const auto data = Data(static_cast<size_t>(state.range(0)));
    const EVP_MD* md = EVP_sm3();
    // One context serves all iterations and EVP_DigestInit_ex restarts it, so its allocation stays
    // out of the timing while the restart is counted.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Our SM4 core: the round keys are made once, as OpenSSL's context does.
void OurSm4Core(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(data.size());
    Sm4RoundKeys keys;
    Sm4ExpandKey(kKey, &keys);
    for (auto _ : state) {
        // The last argument counts blocks, not bytes: 64 bytes are 4 SM4 blocks. The sizes
        // registered below are whole multiples of the block, so no tail is left over.
        Sm4CryptBlocks(keys, data.data(), out.data(), data.size() / kSm4BlockSize);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the output as read, so the writes cannot be dropped between
        // iterations.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpensslSm4Ecb(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out(data.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, kKey, nullptr);
    // The context is never finalized or set up again in the loop. That works because ECB carries
    // nothing from block to block and whole-block input leaves no partial block behind.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// PrintRatios looks these sizes up as text, 1 << 20 being "1048576", so a size changed here must
// change there too.
BENCHMARK(OurSm3)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(OpensslSm3)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(OurSm4Core)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(OpensslSm4Ecb)->Arg(64)->Arg(1024)->Arg(1 << 20);

// Collects bytes per second of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With --benchmark_repetitions the median of the repetitions counts,
        // otherwise the single run.
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            // This name carries no "_median" suffix, so a median lands under the same key as the
            // single runs it summarizes.
            const std::string name = run.run_name.str();
            // Without a median, a later repetition overwrites an earlier one. Once a median is
            // stored, its name is in medians_ and no single run can replace it, whatever order the
            // reports come in.
            if (median || medians_.count(name) == 0) rates_[name] = it->second.value;
            if (median) medians_.insert(name);
        }
        // The base class still prints the usual console lines; this override only listens in.
        ConsoleReporter::ReportRuns(runs);
    }

    // Call after the runs have finished. A ratio above 1 means our code handled more bytes per
    // second than its peer.
    void PrintRatios() const {
        std::printf("\n%-8s %-8s %12s %12s %8s\n", "what", "size", "ours MB/s", "peer MB/s", "ratio");
        const std::pair<const char*, const char*> pairs[] = {{"OurSm3", "OpensslSm3"},
                                                             {"OurSm4Core", "OpensslSm4Ecb"}};
        for (const auto& [ours, peer] : pairs) {
            for (const char* size : {"64", "1024", "1048576"}) {
                const auto a = rates_.find(std::string(ours) + "/" + size);
                const auto b = rates_.find(std::string(peer) + "/" + size);
                // A filter or a failed run can leave one side absent; that row is then left out.
                // The last test also keeps the division below from a zero rate.
                if (a == rates_.end() || b == rates_.end() || b->second <= 0) continue;
                // Cutting three characters removes "Our", so "OurSm4Core" prints as "Sm4Core".
                std::printf("%-8s %-8s %12.1f %12.1f %8.2f\n", std::string(ours).substr(3).c_str(), size,
                            a->second / 1e6, b->second / 1e6, a->second / b->second);
            }
        }
    }

  private:
    std::map<std::string, double> rates_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
