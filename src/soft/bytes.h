// Big-endian word access and rotation shared by the library's own ciphers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

inline uint32_t LoadBe32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    return w;
}

inline void StoreBe32(uint8_t* p, uint32_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    std::memcpy(p, &w, 4);
}

inline constexpr uint32_t Rotl32(uint32_t x, int n) {
    return std::rotl(x, n);
}

// Overwrites a secret in a way the compiler does not drop.
inline void WipeSecret(void* p, size_t n) {
    volatile uint8_t* q = static_cast<volatile uint8_t*>(p);
    while (n--) *q++ = 0;
}
