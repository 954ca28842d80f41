// The key's block ciphers, on OpenSSL: SM4 and three-key 3DES (EDE over the
// 24 bytes as loaded: K1 = bytes 0-7, K2 = 8-15, K3 = 16-23) are the real ones.
// SM1 and SSF33 are not public algorithms; two distinct 128-bit ciphers stand
// in for them: AES-128 for SM1 and Camellia-128 for SSF33.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vkey::crypto {

enum class BlockCipher { kSm1, kSsf33, kSm4, kDes3 };

inline constexpr std::size_t kChainLength = 16;
using ChainValue = std::array<std::uint8_t, kChainLength>;

// 16 for SM1, SSF33 and SM4, 24 for 3DES.
std::size_t BlockKeyLength(BlockCipher cipher);
// 16, or 8 for 3DES.
std::size_t BlockSize(BlockCipher cipher);
// "sm1", "ssf33", "sm4", "3des".
std::string_view BlockCipherName(BlockCipher cipher);
std::optional<BlockCipher> BlockCipherFromName(std::string_view name);
// What really runs for the cipher, for --help and the README.
std::string_view BlockCipherImplementation(BlockCipher cipher);

// ECB over whole blocks; in and out have the same size (a multiple of the
// block size) and may be the same buffer.
bool BlockEcb(BlockCipher cipher, std::span<const std::uint8_t> key, bool encrypt,
              std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// CBC over whole 16-byte blocks starting from `chain`, which is left holding
// the last ciphertext block (of the output when encrypting, of the input when
// decrypting), so that consecutive calls continue one chain. Not for 3DES.
bool BlockCbc(BlockCipher cipher, std::span<const std::uint8_t> key, bool encrypt, ChainValue& chain,
              std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace vkey::crypto
