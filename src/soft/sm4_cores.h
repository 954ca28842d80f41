// The two forms of the SM4 core behind soft/sm4.h; soft/sm4.cpp chooses
// between them once per process.
#pragma once

#include <cstddef>
#include <cstdint>

// True on an x86 processor with AES-NI and SSSE3 (always false elsewhere).
bool Sm4AesNiUsable();
// blocks 16-byte blocks through the 32 rounds with the round keys rk; in may
// equal out. Only where Sm4AesNiUsable().
void Sm4AesNiBlocks(const uint32_t rk[32], const uint8_t* in, uint8_t* out, size_t blocks);
// The S-box applied to each byte of a word. Only where Sm4AesNiUsable().
uint32_t Sm4AesNiTau(uint32_t a);
