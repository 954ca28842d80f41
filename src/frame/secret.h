// The one holder of secrets in the library: PINs, PIN blocks, key values,
// cryptograms, MACs and decrypted data live in a Secret, which wipes its
// bytes on every way out of the scope that holds it.
//
//   Secret<16> key;            // 16 zero bytes on the stack
//   Secret<> work(n);          // n zero bytes on the heap (work.ok() false when none could be had)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "soft/bytes.h"

constexpr size_t kSizedAtRunTime = 0;

template <size_t N = kSizedAtRunTime>
struct Secret {
    uint8_t bytes[N] = {};

    Secret() = default;
    ~Secret() { WipeSecret(bytes, N); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    uint8_t* data() { return bytes; }
    const uint8_t* data() const { return bytes; }
    static constexpr size_t size() { return N; }
};

// A secret whose size is known only at run time.
template <>
struct Secret<kSizedAtRunTime> {
    explicit Secret(size_t n) : bytes_(new (std::nothrow) uint8_t[n]()), size_(bytes_ ? n : 0) {}
    ~Secret() {
        if (bytes_) WipeSecret(bytes_.get(), size_);
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    bool ok() const { return bytes_ != nullptr; }
    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
};
