// The security attributes of the machine-wide objects (the named mutexes and
// the load record): one access-allowed entry for Everyone granting exactly
// what using the object needs. Not GENERIC_ALL: that would also let any user
// rewrite the list and lock every other user out.
#pragma once

#include <windows.h>

namespace platform {

class EveryoneAccess {
  public:
    explicit EveryoneAccess(DWORD rights);
    ~EveryoneAccess();
    EveryoneAccess(const EveryoneAccess&) = delete;
    EveryoneAccess& operator=(const EveryoneAccess&) = delete;
    // Null when the list could not be built.
    SECURITY_ATTRIBUTES* Attributes() { return ok_ ? &attributes_ : nullptr; }

  private:
    bool ok_ = false;
    PSID everyone_ = nullptr;
    PACL acl_ = nullptr;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// What using a named mutex needs: waiting for it and releasing it.
constexpr DWORD kMutexUseRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
// What using the shared record needs: mapping it for reading and writing.
constexpr DWORD kMemoryUseRights = FILE_MAP_READ | FILE_MAP_WRITE;

}  // namespace platform
