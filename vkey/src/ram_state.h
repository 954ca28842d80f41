// The key's transient working memory: what the cryptographic commands load
// (one key per cipher, the CBC chaining value, staged RSA blocks, ...).
// It lives in the Card, starts empty, is cleared when the key restarts and is
// never written to the state file.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/block.h"
#include "crypto/sm2.h"

namespace vkey {

// A value staged in 128-byte pieces (the halves of a 2048-bit number, or the
// whole of a 1024-bit one), with the pieces that have arrived.
struct StagedNumber {
    std::array<uint8_t, 256> value{};
    bool low = false;   // bytes 0-127 (key order: the less significant half)
    bool high = false;  // bytes 128-255

    bool whole() const { return low && high; }
    void Clear() {
        OPENSSL_cleanse(value.data(), value.size());
        low = high = false;
    }
};

struct RamState {
    // The session key loaded for each cipher (index: crypto::BlockCipher), by 80 3F.
    struct LoadedKey {
        bool loaded = false;
        std::array<uint8_t, 24> value{};  // 16 bytes used, 24 for 3DES
    };
    std::array<LoadedKey, 4> keys;

    // The CBC chaining value: set by WriteIV_RAM, advanced by every CBC command
    // to its last ciphertext block, so that one chain runs across commands.
    crypto::ChainValue chain{};

    // RSA staging (80 F1) and the result of a 2048-bit operation (80 87, 80 8B),
    // fetched by halves with 80 F4.
    std::array<uint8_t, 128> modulus_1024{};
    bool modulus_1024_staged = false;
    StagedNumber modulus_2048;
    StagedNumber public_input;
    StagedNumber private_input;
    StagedNumber result;          // both halves set when a result is ready
    bool result_private = false;  // the result came from a private operation
    bool result_low_fetched = false, result_high_fetched = false;

    // The SM2 pair in working memory (88 CE / 88 DB with file 0000): the
    // temporary pair of a key agreement.
    bool sm2_pair_loaded = false;
    crypto::Sm2KeyPair sm2_pair;

    RamState() = default;
    RamState(const RamState&) = delete;
    RamState& operator=(const RamState&) = delete;
    ~RamState() {
        for (auto& k : keys) OPENSSL_cleanse(k.value.data(), k.value.size());
        OPENSSL_cleanse(chain.data(), chain.size());
        public_input.Clear();
        private_input.Clear();
        result.Clear();
        OPENSSL_cleanse(sm2_pair.priv.data(), sm2_pair.priv.size());
    }

    LoadedKey& key(crypto::BlockCipher c) { return keys[static_cast<size_t>(c)]; }
};

}  // namespace vkey
