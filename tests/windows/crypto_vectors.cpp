// The POSIX half of the Windows crypto test, computed with OpenSSL alone
// (never with the library's code, so that the Windows build is checked
// against an independent implementation):
//   crypto_vectors write FILE        known answers, one a line
//   crypto_vectors check-pairs FILE  RSA pairs a Windows build generated:
//                                    n = p·q, the CRT parts agree with d,
//                                    and the operations undo each other
// Line formats (hex, numbers of RSA keys in key order, least significant
// byte first; "-" for no bytes):
//   sha1|sha256 MESSAGE DIGEST
//   des3 KEY24 PLAIN CIPHER                  (EDE, ECB)
//   descbc KEY8 IV8 PLAIN CIPHER
//   rsapub BITS N E INPUT OUTPUT             (raw, blocks big-endian)
//   rsapriv BITS N E D INPUT OUTPUT
//   pad1 K MESSAGE BLOCK                      (the type-1 block)
//   pad2 K BLOCK MESSAGE|bad                  (the type-2 check's answer)
//   sm2pair PUB D 1|0                         (PUB = X || Y)
//   sm2point PUB 1|0
//   pair BITS N E D P Q DP DQ QINV           (in the pairs file)
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& b) {
    if (b.empty()) return "-";
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

Bytes Unhex(const std::string& s) {
    Bytes out;
    if (s == "-") return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes Random(size_t n) {
    Bytes b(n);
    if (n > 0) RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

Bytes Digest(const EVP_MD* md, const Bytes& m) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

Bytes Cipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& iv, const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes KeyOrder(EVP_PKEY* key, const char* name, size_t width) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(width);
    BN_bn2lebinpad(bn, out.data(), static_cast<int>(width));
    BN_clear_free(bn);
    return out;
}

Bytes Run(EVP_PKEY* key, bool isPrivate, int padding, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(512);
    size_t n = out.size();
    const bool ok = (isPrivate ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0 &&
                    (isPrivate ? EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size())
                               : EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        std::cerr << "OpenSSL RSA operation failed\n";
        std::exit(2);
    }
    out.resize(n);
    return out;
}

Bytes Sign(EVP_PKEY* key, int padding, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(512);
    size_t n = out.size();
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    EVP_PKEY_sign(ctx, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return out;
}

Bytes Sm2Public(const BIGNUM* d) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* p = EC_POINT_new(g);
    EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr);
    uint8_t enc[65] = {};
    EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, enc, sizeof enc, nullptr);
    EC_POINT_free(p);
    EC_GROUP_free(g);
    return Bytes(enc + 1, enc + 65);
}

int Write(const char* path) {
    std::ofstream out(path);
    for (size_t n : {0, 1, 55, 56, 64, 1000}) {
        const Bytes m = Random(n);
        out << "sha1 " << Hex(m) << ' ' << Hex(Digest(EVP_sha1(), m)) << '\n';
        out << "sha256 " << Hex(m) << ' ' << Hex(Digest(EVP_sha256(), m)) << '\n';
    }
    const Bytes key24 = Random(24), plain = Random(64), key8 = Random(8), iv = Random(8);
    out << "des3 " << Hex(key24) << ' ' << Hex(plain) << ' '
        << Hex(Cipher(EVP_des_ede3_ecb(), key24, {}, plain)) << '\n';
    Bytes triple = key8;  // single DES is EDE with one key three times
    triple.insert(triple.end(), key8.begin(), key8.end());
    triple.insert(triple.end(), key8.begin(), key8.end());
    out << "descbc " << Hex(key8) << ' ' << Hex(iv) << ' ' << Hex(plain) << ' '
        << Hex(Cipher(EVP_des_ede3_cbc(), triple, iv, plain)) << '\n';

    for (int bits : {1024, 2048}) {
        const size_t k = static_cast<size_t>(bits) / 8;
        EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
        const Bytes n = KeyOrder(key, OSSL_PKEY_PARAM_RSA_N, k), d = KeyOrder(key, OSSL_PKEY_PARAM_RSA_D, k);
        Bytes block = Random(k);
        block[0] = 0;
        out << "rsapub " << bits << ' ' << Hex(n) << " 65537 " << Hex(block) << ' '
            << Hex(Run(key, false, RSA_NO_PADDING, block)) << '\n';
        out << "rsapriv " << bits << ' ' << Hex(n) << " 65537 " << Hex(d) << ' ' << Hex(block) << ' '
            << Hex(Run(key, true, RSA_NO_PADDING, block)) << '\n';
        // The type-1 block OpenSSL signs, recovered raw.
        const Bytes message = Random(20);
        out << "pad1 " << k << ' ' << Hex(message) << ' '
            << Hex(Run(key, false, RSA_NO_PADDING, Sign(key, RSA_PKCS1_PADDING, message))) << '\n';
        // A type-2 block OpenSSL made, recovered raw, and a broken one
        // (seven padding bytes).
        const Bytes secret = Random(16);
        const Bytes padded = Run(key, true, RSA_NO_PADDING, Run(key, false, RSA_PKCS1_PADDING, secret));
        out << "pad2 " << k << ' ' << Hex(padded) << ' ' << Hex(secret) << '\n';
        Bytes broken = padded;
        broken[9] = 0;
        out << "pad2 " << k << ' ' << Hex(broken) << " bad\n";
        EVP_PKEY_free(key);
    }

    BIGNUM* d = BN_new();
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_rand_range(d, EC_GROUP_get0_order(g));
    EC_GROUP_free(g);
    Bytes pub = Sm2Public(d), priv(32);
    BN_bn2binpad(d, priv.data(), 32);
    BN_clear_free(d);
    out << "sm2pair " << Hex(pub) << ' ' << Hex(priv) << " 1\n";
    out << "sm2point " << Hex(pub) << " 1\n";
    Bytes changed = pub;
    changed[63] ^= 1;
    out << "sm2pair " << Hex(changed) << ' ' << Hex(priv) << " 0\n";
    out << "sm2point " << Hex(changed) << " 0\n";
    return out.good() ? 0 : 2;
}

// n, e, d and the CRT parts of one generated pair, checked with BIGNUM and
// with OpenSSL's own pairwise check; then raw public and private
// operations undo each other.
bool CheckPair(int bits, const std::vector<Bytes>& f) {
    BN_CTX* ctx = BN_CTX_new();
    std::vector<BIGNUM*> v;
    for (const Bytes& b : f) v.push_back(BN_lebin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    BIGNUM *n = v[0], *e = v[1], *d = v[2], *p = v[3], *q = v[4], *dp = v[5], *dq = v[6], *qinv = v[7];
    BIGNUM *t = BN_new(), *p1 = BN_new(), *q1 = BN_new();
    bool ok = BN_num_bits(n) == bits && BN_is_word(e, 65537);
    BN_mul(t, p, q, ctx);
    ok = ok && BN_cmp(t, n) == 0;
    BN_sub(p1, p, BN_value_one());
    BN_sub(q1, q, BN_value_one());
    BN_mod(t, d, p1, ctx);
    ok = ok && BN_cmp(t, dp) == 0;
    BN_mod(t, d, q1, ctx);
    ok = ok && BN_cmp(t, dq) == 0;
    BN_mod_mul(t, qinv, q, p, ctx);
    ok = ok && BN_is_one(t);

    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (size_t i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(build, names[i], v[i]);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(from);
    ok = ok && EVP_PKEY_fromdata(from, &key, EVP_PKEY_KEYPAIR, params) > 0;
    if (ok) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        ok = EVP_PKEY_pairwise_check(check) == 1;
        EVP_PKEY_CTX_free(check);
        Bytes block = Random(static_cast<size_t>(bits) / 8);
        block[0] = 0;
        ok = ok && Run(key, true, RSA_NO_PADDING, Run(key, false, RSA_NO_PADDING, block)) == block;
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    for (BIGNUM* b : v) BN_clear_free(b);
    BN_free(t);
    BN_free(p1);
    BN_free(q1);
    BN_CTX_free(ctx);
    return ok;
}

int CheckPairs(const char* path) {
    std::ifstream in(path);
    std::string line;
    int pairs = 0, bad = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string kind;
        int bits = 0;
        s >> kind >> bits;
        if (kind != "pair") continue;
        std::vector<Bytes> fields;
        std::string h;
        while (s >> h) fields.push_back(Unhex(h));
        const bool ok = fields.size() == 8 && CheckPair(bits, fields);
        std::cout << "pair " << bits << (ok ? " ok\n" : " WRONG\n");
        ++pairs;
        bad += !ok;
    }
    if (pairs < 2) {
        std::cout << "fewer than two pairs in " << path << "\n";
        return 1;
    }
    return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) return Write(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "check-pairs") == 0) return CheckPairs(argv[2]);
    std::cerr << "usage: crypto_vectors write FILE | check-pairs FILE\n";
    return 2;
}
