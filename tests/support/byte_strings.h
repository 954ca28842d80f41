// Byte strings for the card-command tests: counting runs, concatenation,
// and an answer with its status word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "scripted_key.h"

namespace fakes {

// n bytes counting up from `from` (wrapping at 256).
inline Bytes Seq(size_t n, uint8_t from) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The data followed by a status word (9000 unless told).
inline Bytes WithSw(Bytes b, uint8_t sw1 = 0x90, uint8_t sw2 = 0x00) {
    b.push_back(sw1);
    b.push_back(sw2);
    return b;
}

}  // namespace fakes
