// Owning handles of OpenSSL's big numbers and their contexts; numbers are
// cleared when freed, since they may be private-key parts.
#pragma once

#include <openssl/bn.h>

#include <memory>

namespace vkey::crypto {

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
using Ctx = std::unique_ptr<BN_CTX, BnCtxDeleter>;

}  // namespace vkey::crypto
