// Application commands: app list, create, delete, open.
//
// Creating and deleting need device authentication in the same process:
// these commands authenticate first, with the key read from a descriptor
// (--auth-key-fd N) or given by --auth-key HEX, else the setting
// SKF_VT_DEVAUTH_DEFAULT_KEY, else the built-in default key. PINs come from a prompt without echo, from --pin-fd N (one per
// line), or from --admin-pin-arg / --user-pin-arg when asked for explicitly;
// they are never printed.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devauth.h"
#include "key_input.h"
#include "pin_input.h"
#include "store_common.h"

namespace skftool {

namespace {

// The authentication key of app create and delete: --auth-key HEX or
// --auth-key-fd N, else the default.
bool TakeAuthKey(Args* args, SecretBytes* key, std::string* error) {
    bool given = false;
    // The length is in bytes, so --auth-key takes 32 hexadecimal digits. A malformed key fails
    // here and does not fall through to the default.
    if (!TakeKey(args, 16, key, &given, error, "--auth-key")) return false;
    // The default is looked up only when neither option was given; if that lookup fails, its
    // message is already in *error.
    return given || DefaultAuthenticationKey(key, error);
}

// Leaves *value alone when the option is absent, so the caller's initial value is the default. The
// bounds are DWORDs, so a count accepted within them survives the narrowing cast.
bool TakeNumber(Args* args, const char* name, DWORD low, DWORD high, DWORD* value, std::string* error) {
    uint64_t v = 0;
    bool found = false;
    if (!TakeCount(args, name, low, high, &v, &found, error)) return false;
    if (found) *value = static_cast<DWORD>(v);
    return true;
}

int RunAppList(Call& call) {
    if (int rc = NoExtraArguments(call, call.args); rc != kExitOk) return rc;
    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    // The enumeration function itself is passed on, with its name for error messages; PrintNames
    // does the calling and its result becomes the exit code.
    return PrintNames(SKF_EnumApplication, d.handle(), "SKF_EnumApplication", "applications");
}

int RunAppCreate(Call& call) {
    Args& args = call.args;
    std::string error;
    SecretBytes authKey;
    // These stand when the options are absent: ten tries for each PIN, and file creation open to
    // anyone.
    DWORD adminRetry = 10, userRetry = 10, rights = SECURE_ANYONE_ACCOUNT;
    SecretSource secrets;
    // The chain stops at the first failure, so error describes that one. The authentication key is
    // taken before any PIN: if --auth-key-fd and --pin-fd name the same descriptor, its lines are
    // the key, the administrator PIN, then the user PIN.
    if (!TakeAuthKey(&args, &authKey, &error) ||
        !TakeNumber(&args, "--admin-retry", 1, 15, &adminRetry, &error) ||
        !TakeNumber(&args, "--user-retry", 1, 15, &userRetry, &error) ||
        !TakeRights(&args, "--rights", &rights, &error) ||
        !TakeSecretSource(&args, {"--admin-pin-arg", "--user-pin-arg"}, &secrets, &error)) {
        return UsageError(call, error);
    }
    if (int rc = NoExtraArguments(call, args); rc != kExitOk) return rc;
    std::string name = call.app;
    Secret admin, user;
    // The indexes 0 and 1 follow the order of the names given to TakeSecretSource above, and the
    // order of the lines on the descriptor. Swapping either one alone would exchange the two PINs.
    if (!ReadSecret(&secrets, 0, "Administrator PIN", &admin) ||
        !ReadSecret(&secrets, 1, "User PIN", &user)) {
        return kExitUsage;
    }
    // Opened only after the options and both PINs are in hand, so a mistake there ends the command
    // without touching the device.
    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    // Device authentication has to happen on the same handle that the create call then uses, and
    // before it.
    if (int rc = AuthenticateDevice(d.handle(), authKey); rc != kExitOk) return rc;
    HAPPLICATION app = nullptr;
    const ULONG rc = SKF_CreateApplication(d.handle(), name.data(), admin.data(), adminRetry, user.data(),
                                           userRetry, rights, &app);
    if (rc != SAR_OK) return CallFailed("SKF_CreateApplication", rc);
    // Creating an application also opens it. Nothing more is done with it here, so the handle is
    // closed straight away.
    SKF_CloseApplication(app);
    Say("created application %s\n", name.c_str());
    Data().Add("application", name);
    return kExitOk;
}

int RunAppDelete(Call& call) {
    std::string error;
    SecretBytes authKey;
    if (!TakeAuthKey(&call.args, &authKey, &error)) return UsageError(call, error);
    if (int rc = NoExtraArguments(call, call.args); rc != kExitOk) return rc;
    // A modifiable copy, because the SKF call takes a non-const character pointer.
    std::string name = call.app;
    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    // A failed authentication returns here, before anything is deleted.
    if (int rc = AuthenticateDevice(d.handle(), authKey); rc != kExitOk) return rc;
    if (ULONG rc = SKF_DeleteApplication(d.handle(), name.data()); rc != SAR_OK) {
        return CallFailed("SKF_DeleteApplication", rc);
    }
    Say("deleted application %s\n", name.c_str());
    Data().Add("application", name);
    return kExitOk;
}

// Serves as an existence test: the application is opened and closed again with no PIN and no
// change to the key, and a name that cannot be opened gives the failed call's exit code.
int RunAppOpen(Call& call) {
    if (int rc = NoExtraArguments(call, call.args); rc != kExitOk) return rc;
    std::string name = call.app;
    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    HAPPLICATION app = nullptr;
    if (ULONG rc = SKF_OpenApplication(d.handle(), name.data(), &app); rc != SAR_OK) {
        return CallFailed("SKF_OpenApplication", rc);
    }
    SKF_CloseApplication(app);
    Say("opened application %s\n", name.c_str());
    Data().Add("application", name);
    return kExitOk;
}

// Registered for the key as a whole, as RunAppList reads only call.dev; the other three verbs read
// call.app and so use Scope::kApp.
const VerbRegistration kAppList({"app", "list", Scope::kKey, "", "the applications on the key", "", nullptr,
                                 RunAppList});
// The retry range 1 to 15 and the defaults in the help text repeat the numbers in RunAppCreate;
// keep the two in step.
const VerbRegistration kAppCreate(
    {"app", "create", Scope::kApp, "[--admin-retry N] [--user-retry N] [--rights R] [--pin-fd N]",
     "delete every application on the key, then create APP with its PINs",
     "--admin-pin-arg= --user-pin-arg= --pin-fd= --auth-key= --auth-key-fd= --admin-retry= --user-retry= "
     "--rights=",
     "  --admin-retry N, --user-retry N   tries of each PIN, 1 to 15 (10)\n"
     "  --rights never|admin|user|anyone  who may create files (anyone)\n"
     "\n"
     "Authenticates the device first: with the key read as one line from file\n"
     "descriptor N with --auth-key-fd N (before any PIN when it is --pin-fd's too),\n"
     "or --auth-key HEX (32 hex digits), else the setting\n"
     "SKF_VT_DEVAUTH_DEFAULT_KEY, else the default key. The administrator\n"
     "and user PINs (6 to 16 characters) are asked for without echo; --pin-fd N\n"
     "reads them from file descriptor N, one per line (the administrator PIN\n"
     "first); --admin-pin-arg PIN and --user-pin-arg PIN take them from the command\n"
     "line, where other users of the machine may see them.\n",
     RunAppCreate});
const VerbRegistration kAppDelete({"app", "delete", Scope::kApp, "[--auth-key-fd N|--auth-key HEX]",
                                   "delete the application and everything in it",
                                   "--auth-key= --auth-key-fd=",
                                   "Authenticates the device first, as app create does.\n", RunAppDelete});
const VerbRegistration kAppOpen({"app", "open", Scope::kApp, "",
                                 "open the application (tells whether it exists)", "", nullptr, RunAppOpen});

}  // namespace

}  // namespace skftool
