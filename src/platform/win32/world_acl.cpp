#include "platform/win32/world_acl.h"

#include <cstdlib>

namespace platform {

EveryoneAccess::EveryoneAccess(DWORD rights) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone_)) {
        everyone_ = nullptr;
        return;
    }
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(everyone_);
    acl_ = static_cast<PACL>(calloc(1, size));
    if (acl_ == nullptr) return;
    if (!InitializeAcl(acl_, size, ACL_REVISION)) return;
    if (!AddAccessAllowedAce(acl_, ACL_REVISION, rights, everyone_)) return;
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) return;
    if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_, FALSE)) return;
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ok_ = true;
}

EveryoneAccess::~EveryoneAccess() {
    free(acl_);
    if (everyone_ != nullptr) FreeSid(everyone_);
}

}  // namespace platform
