// libFuzzer target: ParseRsaPrivateKeyDer on any bytes. Byte 0 chooses the
// pair's size (bit 0: 2048, else 1024); the rest is the decrypted block.
// The parse must never read past the block, and must either fill the parts
// from within it or leave them all zero; on success the modulus has exactly
// its size and e is 65537.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "soft/rsa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int bits = (data[0] & 1) ? 2048 : 1024;
    // A copy of exactly the block's length: ASan reports any read past it.
    std::vector<uint8_t> block(data + 1, data + size);
    RsaKeyParts parts;
    const bool ok = ParseRsaPrivateKeyDer(block.empty() ? nullptr : block.data(), block.size(), bits, &parts);
    const auto* raw = reinterpret_cast<const uint8_t*>(&parts);
    if (!ok) {
        for (size_t i = 0; i < sizeof(parts); ++i) {
            if (raw[i] != 0) abort();  // a failed parse leaves nothing behind
        }
        return 0;
    }
    const size_t k = static_cast<size_t>(bits) / 8;
    const uint8_t f4[4] = {0x01, 0x00, 0x01, 0x00};
    if (parts.n[k - 1] == 0 || std::memcmp(parts.e, f4, 4) != 0) abort();
    for (size_t i = k / 2; i < kRsaMaxHalf; ++i) {
        if (parts.p[i] || parts.q[i] || parts.dp[i] || parts.dq[i] || parts.qinv[i]) abort();
    }
    return 0;
}
