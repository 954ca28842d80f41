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

#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "card/keys.h"
#include "card/rsa_commands.h"
#include "frame/tables.h"
#include "skf.h"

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
    return bench::OpensslSign(ctx, g_data, 256);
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
    bench::TimeOpensslSign(state, ctx, g_data, 256);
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

void PrintTable(const bench::FiguresReporter& r) {
    const bench::Figures *lib = r.Find("BM_LibrarySign"), *ssl = r.Find("BM_OpensslSign");
    if (lib != nullptr && ssl != nullptr)
        bench::PrintSignatureRates("RSA 2048 signatures of 32 bytes, PKCS #1 v1.5 (same key, same run)", *lib,
                                   *ssl);
    const bench::Figures *gen = r.Find("BM_LibraryGenKeyPair"), *ref = r.Find("BM_OpensslKeygen");
    if (gen != nullptr && ref != nullptr) {
        std::printf("\nRSA 2048 key pairs (same run):\n");
        std::printf("  %-36s %12.1f ms\n", "SKF_GenRSAKeyPair", gen->real * 1e3);
        std::printf("  %-36s %12.1f ms\n", "OpenSSL EVP_RSA_gen", ref->real * 1e3);
        std::printf("  %-36s %11.2fx\n", "the library's time / OpenSSL's", gen->real / ref->real);
    }
}

// Device authentication with the default key, an application with its user
// logged in, a container with a 2048-bit signature pair whose key files then
// receive OpenSSL's key.
bool Prepare() {
    RSAPUBLICKEYBLOB blob{};
    if (!bench::OpenBenchContainer(g_dev, &g_con) || SKF_GenRSAKeyPair(g_con, 2048, &blob) != SAR_OK)
        return false;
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
    bench::VirtualKey key;
    if (!key.Start("bench_rsa")) return 1;

    for (size_t i = 0; i < g_data.size(); ++i) g_data[i] = static_cast<uint8_t>(i * 37 + 11);
    g_peer = EVP_RSA_gen(2048);
    int rc = 0;
    if (g_peer == nullptr || !bench::ConnectFirstKey(&g_dev) || !Prepare()) {
        std::fprintf(stderr, "bench_rsa: cannot prepare the key\n");
        rc = 1;
    } else if (!CrossCheck()) {
        std::fprintf(stderr, "bench_rsa: the signatures differ; nothing timed\n");
        rc = 1;
    } else {
        bench::RunAndPrint(&argc, argv, PrintTable);
    }
    if (g_dev != nullptr) SKF_DisConnectDev(g_dev);
    EVP_PKEY_free(g_peer);
    return rc;
}
