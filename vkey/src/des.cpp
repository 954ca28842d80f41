/*
 * Runs single DES on one 8-byte block through OpenSSL and builds two things from it: the PIN
 * cryptogram, which chains three passes with two keys, and a CBC MAC. Both directions share one
 * helper, which wipes its key copy and schedule before returning.
 */
#include "des.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>

namespace vkey {

namespace {
DesBlock Ecb(const DesBlock& key, const DesBlock& block, int enc) {
    DES_cblock k;
    std::copy(key.begin(), key.end(), k);
    DES_key_schedule ks;
    // The unchecked call skips the parity and weak-key tests, so PIN bytes of any value can serve
    // as a key.
    DES_set_key_unchecked(&k, &ks);
    DES_cblock in, out;
    std::copy(block.begin(), block.end(), in);
    DES_ecb_encrypt(&in, &out, &ks, enc);
    DesBlock r;
    std::copy(out, out + 8, r.begin());
    OPENSSL_cleanse(&ks, sizeof ks);
    OPENSSL_cleanse(k, sizeof k);
    return r;
}
}  // namespace

DesBlock DesEncrypt(const DesBlock& key, const DesBlock& block) {
    return Ecb(key, block, DES_ENCRYPT);
}
DesBlock DesDecrypt(const DesBlock& key, const DesBlock& block) {
    return Ecb(key, block, DES_DECRYPT);
}

DesBlock PinCryptogram(std::span<const uint8_t, 16> pin_block, const DesBlock& challenge) {
    DesBlock k1, k2;
    std::copy_n(pin_block.begin(), 8, k1.begin());
    std::copy_n(pin_block.begin() + 8, 8, k2.begin());
    // With equal halves the first two passes cancel out and the result is single DES under k1.
    DesBlock r = DesEncrypt(k1, DesDecrypt(k2, DesEncrypt(k1, challenge)));
    OPENSSL_cleanse(k1.data(), k1.size());
    OPENSSL_cleanse(k2.data(), k2.size());
    return r;
}

DesBlock DesCbcMac(const DesBlock& key, std::span<const uint8_t> data) {
    DesBlock chain{};
    for (size_t off = 0; off + 8 <= data.size(); off += 8) {
        DesBlock x;
        for (size_t i = 0; i < 8; ++i) x[i] = static_cast<uint8_t>(chain[i] ^ data[off + i]);
        chain = DesEncrypt(key, x);
    }
    return chain;
}

}  // namespace vkey
