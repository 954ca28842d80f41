// Device authentication, for dev auth and the commands that need it first
// (app create, app delete).
#pragma once

#include <string>

#include "key_input.h"
#include "skftool.h"

namespace skftool {

// The default authentication key, which the library writes to a key on
// which none was set yet: the setting SKF_VT_DEVAUTH_DEFAULT_KEY when given,
// else the library's built-in value. False with a message for a bad setting.
bool DefaultAuthenticationKey(SecretBytes* key, std::string* error);

// Authenticates the device with a 16-byte key: the key's 8-byte challenge,
// encrypted under SSF33 ECB by the key itself, handed to SKF_DevAuth.
// kExitOk, or the exit code of the failure (reported).
int AuthenticateDevice(DEVHANDLE h, const SecretBytes& key);

}  // namespace skftool
