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

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "skf.h"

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
    return bench::OpensslSign(ctx, g_digest, 80);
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
    bench::CountRate(state, "sig/s");
}

void BM_OpensslSign(benchmark::State& state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(g_peer, nullptr);
    EVP_PKEY_sign_init(ctx);
    bench::TimeOpensslSign(state, ctx, g_digest, 80);
    EVP_PKEY_CTX_free(ctx);
    bench::CountRate(state, "sig/s");
}

BENCHMARK(BM_LibrarySign)->UseRealTime();
BENCHMARK(BM_OpensslSign)->UseRealTime();

// Prints the two rates side by side and the library's CPU per signature.
void PrintTable(const bench::FiguresReporter& r) {
    const bench::Figures *lib = r.Find("BM_LibrarySign"), *ssl = r.Find("BM_OpensslSign");
    if (lib == nullptr || ssl == nullptr) return;
    bench::PrintSignatureRates("SM2 signatures of one 32-byte digest (same run)", *lib, *ssl);
}

// Device authentication with the default key, an application with its user
// logged in, and a container with a new signature pair.
bool Prepare(ECCPUBLICKEYBLOB* pub) {
    return bench::OpenBenchContainer(g_dev, &g_con) && SKF_GenECCKeyPair(g_con, SGD_SM2_1, pub) == SAR_OK;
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
    bench::VirtualKey key;
    if (!key.Start("bench_sm2")) return 1;

    for (size_t i = 0; i < g_digest.size(); ++i) g_digest[i] = static_cast<uint8_t>(i * 37 + 11);
    g_peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ECCPUBLICKEYBLOB pub{};
    int rc = 0;
    if (g_peer == nullptr || !bench::ConnectFirstKey(&g_dev) || !Prepare(&pub)) {
        std::fprintf(stderr, "bench_sm2: cannot prepare the key\n");
        rc = 1;
    } else if (!CrossCheck(pub)) {
        std::fprintf(stderr, "bench_sm2: the signatures do not verify across; nothing timed\n");
        rc = 1;
    } else {
        bench::RunAndPrint(&argc, argv, PrintTable);
    }
    if (g_dev != nullptr) SKF_DisConnectDev(g_dev);
    EVP_PKEY_free(g_peer);
    return rc;
}
