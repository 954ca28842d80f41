// The RSA card commands (80 Fx, 80 8x). Numbers travel in key order: least
// significant byte first, at the pair's fixed width.
#pragma once

#include <cstdint>

#include "card/apdu.h"

// The modulus of the RSA public-key file fid, in key order, into out
// (bitLen / 8 bytes): for 1024 bits 80 F0 idH idL 80 and the first 128
// reply bytes; for 2048 bits 80 F0 idH idL 01 then 80 F0 idH idL 02, 128
// bytes from each, low half first (the second is sent only when the first
// succeeded). Any other bitLen: E_INVALIDARG, nothing sent.
CardResult CmdReadRsaModulus(CardKey key, uint16_t fid, uint8_t* out, uint32_t bitLen);
