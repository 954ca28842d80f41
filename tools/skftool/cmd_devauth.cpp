// Device authentication: dev auth.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devauth.h"
#include "key_input.h"
#include "skftool.h"

namespace skftool {

namespace {

int RunDevAuth(Call& call) {
    Args& args = call.args;
    std::string error;
    const bool useDefault = TakeFlag(&args, "--default");
    SecretBytes key;
    bool keyGiven = false;
    if (!TakeKey(&args, 16, &key, &keyGiven, &error)) return UsageError(call, error);
    if (!args.empty()) return UsageError(call, "unexpected argument '" + args.front() + "'");
    if (keyGiven == useDefault) return UsageError(call, "give --key HEX, --key-fd N or --default");
    if (useDefault && !DefaultAuthenticationKey(&key, &error)) return UsageError(call, error);

    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    if (int rc = AuthenticateDevice(d.handle(), key); rc != kExitOk) return rc;
    Say("device authentication passed\n");
    Data().Add("device", d.name()).Add("authenticated", true);
    return kExitOk;
}

const VerbRegistration kDevAuth({"dev", "auth", Scope::kKey, "--key-fd N|--key HEX|--default",
                                 "check the key's device-authentication key", "--key= --key-fd= --default",
                                 "Authenticates to the key with its 16-byte device-authentication key: 32\n"
                                 "hexadecimal digits read as one line from file descriptor N with --key-fd\n"
                                 "(kept out of the process list), or given with --key, or the library's\n"
                                 "default with --default (SKF_VT_DEVAUTH_DEFAULT_KEY when set). The key\n"
                                 "encrypts the challenge itself. The authentication lasts for this process\n"
                                 "only; the commands that need it (app create, app delete) authenticate on\n"
                                 "their own.\n",
                                 RunDevAuth});

}  // namespace

// The default the library itself uses ("1234567812345678").
const uint8_t kBuiltInDefaultKey[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                        '1', '2', '3', '4', '5', '6', '7', '8'};

bool DefaultAuthenticationKey(SecretBytes* key, std::string* error) {
    const char* setting = getenv("SKF_VT_DEVAUTH_DEFAULT_KEY");
    if (setting == nullptr) {
        key->bytes.assign(kBuiltInDefaultKey, kBuiltInDefaultKey + 16);
        return true;
    }
    if (!DecodeHex(setting, &key->bytes) || key->bytes.size() != 16) {
        *error = "SKF_VT_DEVAUTH_DEFAULT_KEY is not 32 hexadecimal digits";
        return false;
    }
    return true;
}

int AuthenticateDevice(DEVHANDLE h, const SecretBytes& key) {
    if (key.bytes.size() != 16) {
        Error("the authentication key must be 16 bytes");
        return kExitUsage;
    }
    BYTE challenge[16] = {};
    if (ULONG rc = SKF_GenRandom(h, challenge, 8); rc != SAR_OK) return CallFailed("SKF_GenRandom", rc);
    HANDLE hKey = nullptr;
    std::vector<uint8_t> value = key.bytes;  // the library's parameter is not const
    ULONG rc = SKF_SetSymmKey(h, value.data(), SGD_SSF33_ECB, &hKey);
    std::fill(value.begin(), value.end(), 0);
    if (rc != SAR_OK) return CallFailed("SKF_SetSymmKey", rc);
    BLOCKCIPHERPARAM param{};
    BYTE proof[16] = {};
    ULONG proofLen = sizeof(proof);
    rc = SKF_EncryptInit(hKey, param);
    const char* failed = "SKF_EncryptInit";
    if (rc == SAR_OK) {
        rc = SKF_Encrypt(hKey, challenge, sizeof(challenge), proof, &proofLen);
        failed = "SKF_Encrypt";
    }
    SKF_CloseHandle(hKey);
    if (rc != SAR_OK) return CallFailed(failed, rc);
    rc = SKF_DevAuth(h, proof, proofLen);
    if (rc != SAR_OK) {
        if (rc == SAR_FAIL) Error("device authentication refused: wrong authentication key");
        return CallFailed("SKF_DevAuth", rc);
    }
    return kExitOk;
}

}  // namespace skftool
