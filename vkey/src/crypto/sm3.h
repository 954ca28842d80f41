// SM3 and the SM3-based key derivation function, on OpenSSL's SM3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace vkey::crypto {

inline constexpr std::size_t kSm3DigestLength = 32;
using Sm3Digest = std::array<std::uint8_t, kSm3DigestLength>;

// Incremental SM3. Final() may be called once; a failed OpenSSL call makes ok() false.
class Sm3 {
  public:
    Sm3();
    ~Sm3();
    Sm3(const Sm3&) = delete;
    Sm3& operator=(const Sm3&) = delete;

    void Update(std::span<const std::uint8_t> data);
    // Returns false (and a zero digest) when any step failed.
    bool Final(Sm3Digest& out);

  private:
    ::evp_md_ctx_st* ctx_;
    bool ok_;
};

// One-shot SM3; false on an OpenSSL failure.
bool Sm3Hash(std::span<const std::uint8_t> data, Sm3Digest& out);

// The key derivation function of the SM2 algorithms: out = Hash(z || 00000001) ||
// Hash(z || 00000002) || ..., truncated to out.size() bytes.
bool Sm3Kdf(std::span<const std::uint8_t> z, std::span<std::uint8_t> out);

}  // namespace vkey::crypto
