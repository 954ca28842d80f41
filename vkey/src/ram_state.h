// The key's transient working memory: what the cryptographic commands load
// (one key per cipher, the CBC chaining value, staged RSA blocks, ...).
// It lives in the Card, starts empty, is cleared when the key restarts and is
// never written to the state file.
#pragma once

namespace vkey {

struct RamState {
  // Filled by the cryptographic command family (commands_crypto.cpp).
};

}  // namespace vkey
