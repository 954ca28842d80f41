// The library's software paths as callers run them, beside OpenSSL in the
// same run: SKF_DigestInit + SKF_Digest + SKF_CloseHandle of SM3 at 64 B and
// 1 MiB beside OpenSSL's one-shot EVP SM3; SKF_EncryptInit + SKF_Encrypt of
// SM4-ECB in software (the virtual key refuses SM4 key values, pacing off)
// at 1792 B and 1 MiB beside EVP SM4-ECB; and the SM4 core in both of its
// forms at 1 MiB beside EVP SM4-ECB. Every pair is checked to give the same
// output before anything is timed.
//
//   bench_soft [--rounds=N] [--ms=M]
//
// Needs the vkey program: SKF_VT_BENCH_VKEY, or ../vkey/vkey next to this
// program's folder (the build tree).
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "platform/platform.h"
#include "skf.h"
#include "soft/sm4.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Data(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

const uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                          0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

DEVHANDLE g_dev = nullptr;
HANDLE g_key = nullptr;  // a software SM4-ECB session key

// ---- the library ----

bool LibraryDigest(const Bytes& data, Bytes* out) {
    HANDLE h = nullptr;
    ULONG n = 32;
    out->assign(32, 0);
    const bool ok = SKF_DigestInit(g_dev, SGD_SM3, nullptr, nullptr, 0, &h) == SAR_OK &&
                    SKF_Digest(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), out->data(),
                               &n) == SAR_OK &&
                    n == 32;
    return SKF_CloseHandle(h) == SAR_OK && ok;
}

bool LibraryEncrypt(const Bytes& data, Bytes* out) {
    BLOCKCIPHERPARAM param{};
    out->assign(data.size(), 0);
    ULONG n = static_cast<ULONG>(out->size());
    return SKF_EncryptInit(g_key, param) == SAR_OK &&
           SKF_Encrypt(g_key, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), out->data(), &n) ==
               SAR_OK &&
           n == data.size();
}

bool CoreEncrypt(bool portable, const Bytes& data, Bytes* out) {
    ForcePortableSm4ForTest(portable);
    Sm4RoundKeys keys;
    Sm4ExpandKey(kKey, &keys);
    out->assign(data.size(), 0);
    Sm4CryptBlocks(keys, data.data(), out->data(), data.size() / kSm4BlockSize);
    ForcePortableSm4ForTest(false);
    return true;
}

// ---- OpenSSL ----

bool OpensslSm3(const Bytes& data, Bytes* out) {
    out->assign(32, 0);
    unsigned int n = 0;
    return EVP_Digest(data.data(), data.size(), out->data(), &n, EVP_sm3(), nullptr) == 1 && n == 32;
}

EVP_CIPHER_CTX* g_ctx = nullptr;

bool OpensslSm4Ecb(const Bytes& data, Bytes* out) {
    out->assign(data.size(), 0);
    int n = 0;
    return EVP_EncryptInit_ex(g_ctx, EVP_sm4_ecb(), nullptr, kKey, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(g_ctx, 0) == 1 &&
           EVP_EncryptUpdate(g_ctx, out->data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
           static_cast<size_t>(n) == data.size();
}

using Run = bool (*)(const Bytes&, Bytes*);

// A timed case over fixed data; the output buffer is made once.
bench::TimedCase Case(const std::string& name, Run run, const Bytes* data) {
    auto out = std::make_shared<Bytes>();
    return {name, [run, data, out](size_t n) {
                for (size_t i = 0; i < n; ++i) {
                    if (!run(*data, out.get())) {
                        std::fprintf(stderr, "bench_soft: a call failed\n");
                        std::exit(1);
                    }
                }
            }};
}

bool Same(const char* what, Run a, Run b, const Bytes& data) {
    Bytes x, y;
    if (!a(data, &x) || !b(data, &y)) {
        std::fprintf(stderr, "bench_soft: %s failed\n", what);
        return false;
    }
    if (x != y) {
        std::fprintf(stderr, "bench_soft: %s gives another output than its peer\n", what);
        return false;
    }
    return true;
}

bool CorePortable(const Bytes& d, Bytes* o) {
    return CoreEncrypt(true, d, o);
}
bool CoreChosen(const Bytes& d, Bytes* o) {
    return CoreEncrypt(false, d, o);
}

}  // namespace

int main(int argc, char** argv) {
    // The software cipher: the key refuses SM4 key values. No pauses.
    setenv("SKF_VT_SOFT_PACING", "0", 1);
    bench::VirtualKey key;
    if (!key.Start("bench_soft", {"--refuse-key-load", "sm4"})) return 1;
    BYTE value[16];
    std::memcpy(value, kKey, 16);
    if (!bench::ConnectFirstKey(&g_dev) || SKF_SetSymmKey(g_dev, value, SGD_SMS4_ECB, &g_key) != SAR_OK) {
        std::fprintf(stderr, "bench_soft: no key or no session key\n");
        return 1;
    }
    g_ctx = EVP_CIPHER_CTX_new();

    const Bytes d64 = Data(64), d1792 = Data(1792), d1m = Data(1 << 20);
    struct Pair {
        const char* label;
        Run ours, peer;
        const Bytes* data;
        const char* oursName;
        const char* peerName;
    };
    const Pair pairs[] = {
        {"SM3 64 B: Init+Digest+CloseHandle / EVP", LibraryDigest, OpensslSm3, &d64, "SKF_Digest SM3 64 B",
         "EVP_Digest SM3 64 B"},
        {"SM3 1 MiB: Init+Digest+CloseHandle / EVP", LibraryDigest, OpensslSm3, &d1m, "SKF_Digest SM3 1 MiB",
         "EVP_Digest SM3 1 MiB"},
        {"SM4-ECB 1792 B: soft SKF_EncryptInit+Encrypt / EVP", LibraryEncrypt, OpensslSm4Ecb, &d1792,
         "SKF_Encrypt soft 1792 B", "EVP SM4-ECB 1792 B"},
        {"SM4-ECB 1 MiB: soft SKF_EncryptInit+Encrypt / EVP", LibraryEncrypt, OpensslSm4Ecb, &d1m,
         "SKF_Encrypt soft 1 MiB", "EVP SM4-ECB 1 MiB"},
        {Sm4UsesAesNi() ? "SM4 core 1 MiB, AES-NI form / EVP" : "SM4 core 1 MiB, chosen form / EVP", CoreChosen,
         OpensslSm4Ecb, &d1m, "SM4 core (chosen) 1 MiB", "EVP SM4-ECB 1 MiB"},
        {"SM4 core 1 MiB, portable form / EVP", CorePortable, OpensslSm4Ecb, &d1m, "SM4 core (portable) 1 MiB",
         "EVP SM4-ECB 1 MiB"},
    };
    std::vector<bench::TimedCase> cases;
    std::vector<bench::Comparison> comparisons;
    std::vector<std::string> names;
    for (const Pair& p : pairs) {
        if (!Same(p.label, p.ours, p.peer, *p.data)) return 1;
        for (auto [name, run] : {std::pair{p.oursName, p.ours}, std::pair{p.peerName, p.peer}}) {
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;
            names.push_back(name);
            cases.push_back(Case(name, run, p.data));
        }
        comparisons.push_back({p.label, p.oursName, p.peerName, p.data->size()});
    }
    // What the frame must spend on the 64-byte digest's three exported
    // calls with logging off: one query of the missing folder each.
    const std::string missing = key.dir() + "/no-log-folder";
    cases.push_back({"3 queries of the missing log folder", [missing](size_t n) {
                         for (size_t i = 0; i < n; ++i) {
                             for (int q = 0; q < 3; ++q) {
                                 if (platform::PathExists(missing.c_str())) std::exit(1);
                             }
                         }
                     }});
    comparisons.push_back({"the 3 folder queries alone / EVP SM3 64 B", "3 queries of the missing log folder",
                           "EVP_Digest SM3 64 B", 0});
    std::printf("outputs checked: every pair gives the same bytes; SM4 core form in use: %s\n",
                Sm4UsesAesNi() ? "AES-NI" : "portable");
    bench::RunInterleaved(cases, comparisons, bench::ParseRoundOptions(argc, argv));
    EVP_CIPHER_CTX_free(g_ctx);
    SKF_CloseHandle(g_key);
    SKF_DisConnectDev(g_dev);
    return 0;
}
