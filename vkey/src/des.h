// Single DES as the key's PIN commands need it: the administrator-PIN
// cryptogram E(K1, D(K2, E(K1, C))) and the DES-CBC unblock MAC.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vkey {

using DesBlock = std::array<uint8_t, 8>;

DesBlock DesEncrypt(const DesBlock& key, const DesBlock& block);
DesBlock DesDecrypt(const DesBlock& key, const DesBlock& block);
// E(K1, D(K2, E(K1, C))) with K1 = pin_block[0..7], K2 = pin_block[8..15].
DesBlock PinCryptogram(std::span<const uint8_t, 16> pin_block, const DesBlock& challenge);
// DES-CBC with a zero IV over `data` (a multiple of 8 bytes); the last block.
DesBlock DesCbcMac(const DesBlock& key, std::span<const uint8_t> data);

}  // namespace vkey
