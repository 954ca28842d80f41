// Application commands: app create|list|delete|open.
//
// Creating and deleting need device authentication in the same process:
// these commands authenticate first, with the key given by --auth-key HEX,
// else the setting SKF_VT_DEVAUTH_DEFAULT_KEY, else the built-in default
// key. PINs come from a prompt without echo, from --pin-fd N (one per
// line), or from --admin-pin-arg / --user-pin-arg when asked for explicitly;
// they are never printed.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pin_input.h"
#include "skftool.h"

namespace skftool {

namespace {

// Manages the applications on a device: it lists, creates, deletes and opens them. RunApp picks
// the handler from the first word and passes it the remaining arguments. A handler takes its own
// options first and calls TakeDevAndName last, because whatever is then left must be the
// application name. Create and delete run Authenticate on the same device handle just before the
// SKF call that needs it. Results travel as process exit codes, with kExitOk meaning that the next
// step may go on.
constexpr const char* kBuiltInAuthKey = "31323334353637383132333435363738";  // "1234567812345678"

// Takes exactly 32 digits in either case, two per byte: "3a" gives 58. On a bad digit the bytes
// before it have already been written to out, so the caller must not use out after false.
bool ParseHex16(const std::string& hex, BYTE out[16]) {
    if (hex.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        char* end = nullptr;
        // Checked by hand because strtoul would accept a leading space or sign, such as "+f". The
        // casts matter because isxdigit is undefined for negative char values.
        if (!isxdigit(static_cast<unsigned char>(pair[0])) ||
            !isxdigit(static_cast<unsigned char>(pair[1]))) {
            return false;
        }
        out[i] = static_cast<BYTE>(strtoul(pair, &end, 16));
    }
    return true;
}

// Device authentication: the key's 8-byte challenge, encrypted under SSF33
// ECB by the key itself with the authentication key, handed to SKF_DevAuth.
int Authenticate(DEVHANDLE h, const std::string& keyHex) {
    std::string hex = keyHex;
    // An empty key stands for an option that was not given.
    if (hex.empty()) {
        const char* setting = getenv("SKF_VT_DEVAUTH_DEFAULT_KEY");
        // A setting that exists but is empty does not fall back to the built-in key; ParseHex16
        // then refuses it as too short.
        hex = setting != nullptr ? setting : kBuiltInAuthKey;
    }
    BYTE key[16];
    if (!ParseHex16(hex, key)) {
        Error("the authentication key must be 32 hexadecimal digits");
        return kExitUsage;
    }
    // The challenge fills the first 8 bytes and the other 8 stay zero, which makes up the full
    // 16-byte block that ECB needs.
    BYTE block[16] = {};
    ULONG rc = SKF_GenRandom(h, block, 8);
    if (rc != SAR_OK) return CallFailed("SKF_GenRandom", rc);
    HANDLE session = nullptr;
    rc = SKF_SetSymmKey(h, key, SGD_SSF33_ECB, &session);
    // Stands before the test of rc, so the failing return passes through it too.
    memset(key, 0, sizeof(key));
    if (rc != SAR_OK) return CallFailed("SKF_SetSymmKey", rc);
    BLOCKCIPHERPARAM param{};
    BYTE proof[16] = {};
    ULONG proofLen = sizeof(proof);
    rc = SKF_EncryptInit(session, param);
    // Remembers which call set rc, so that one error exit after the close can name the right
    // function.
    const char* failed = "SKF_EncryptInit";
    if (rc == SAR_OK) {
        rc = SKF_Encrypt(session, block, sizeof(block), proof, &proofLen);
        failed = "SKF_Encrypt";
    }
    // Closed before rc is looked at, so the session key handle is released whether or not the
    // encryption worked.
    SKF_CloseHandle(session);
    if (rc != SAR_OK) return CallFailed(failed, rc);
    rc = SKF_DevAuth(h, proof, proofLen);
    if (rc != SAR_OK) return CallFailed("SKF_DevAuth", rc);
    return kExitOk;
}

// Returns false only for a bad option; when the option is absent it returns true and leaves *value
// at the caller's default.
bool TakeNumber(Args* args, const char* name, DWORD low, DWORD high, DWORD* value, std::string* error) {
    std::string text;
    bool found = false;
    if (!TakeOption(args, name, &text, &found, error)) return false;
    if (!found) return true;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    // Base 0 follows C notation: "0x0a" is 10, and "010" is octal, so 8.
    const unsigned long v = strtoul(text.c_str(), &end, 0);
    // The tests cover overflow, no digits at all, trailing text such as "12x", and a minus sign,
    // which strtoul would accept and wrap to a large unsigned value.
    if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || v < low || v > high) {
        *error = std::string(name) + " must be a number from " + std::to_string(low) + " to " +
                 std::to_string(high);
        return false;
    }
    *value = static_cast<DWORD>(v);
    return true;
}

// As with TakeNumber, an absent option keeps the caller's value. The words must match exactly, in
// lower case.
bool TakeRights(Args* args, DWORD* rights, std::string* error) {
    std::string text;
    bool found = false;
    if (!TakeOption(args, "--rights", &text, &found, error)) return false;
    if (!found) return true;
    if (text == "never")
        *rights = SECURE_NEVER_ACCOUNT;
    else if (text == "admin")
        *rights = SECURE_ADM_ACCOUNT;
    else if (text == "user")
        *rights = SECURE_USER_ACCOUNT;
    else if (text == "anyone")
        *rights = SECURE_ANYONE_ACCOUNT;
    else {
        *error = "--rights is one of never, admin, user, anyone";
        return false;
    }
    return true;
}

// The common options: --dev NAME and one application NAME.
bool TakeDevAndName(const char* usage, Args* args, std::string* dev, std::string* name, int* exit_code) {
    std::string error;
    bool found = false;
    if (!TakeOption(args, "--dev", dev, &found, &error)) {
        *exit_code = UsageError("app", error);
        return false;
    }
    // A null name marks a command without an application name, as in RunAppList; any argument left
    // over is then an error.
    if (name == nullptr) {
        if (!args->empty()) {
            *exit_code = UsageError("app", "unexpected argument '" + args->front() + "'");
            return false;
        }
        return true;
    }
    if (args->size() != 1) {
        *exit_code = UsageError("app", std::string(usage) + " takes one application NAME");
        return false;
    }
    *name = args->front();
    // The limit counts bytes, so a name in a multi-byte encoding may hold fewer characters.
    if (name->empty() || name->size() > 32) {
        *exit_code = UsageError("app", "NAME must be 1 to 32 bytes");
        return false;
    }
    return true;
}

int RunAppList(Args args) {
    std::string dev;
    int exit_code = kExitOk;
    if (!TakeDevAndName("app list", &args, &dev, nullptr, &exit_code)) return exit_code;
    Device d(dev);
    if (!d.ok()) return d.exit_code();
    ULONG size = 0;
    // With a null buffer the call only reports the size needed; the second call fills the list.
    if (ULONG rc = SKF_EnumApplication(d.handle(), nullptr, &size); rc != SAR_OK) {
        return CallFailed("SKF_EnumApplication", rc);
    }
    if (size == 0) return kExitOk;
    // The extra zero byte keeps the list terminated even if the device fills all of size.
    std::vector<char> list(size + 1, 0);
    if (ULONG rc = SKF_EnumApplication(d.handle(), list.data(), &size); rc != SAR_OK) {
        return CallFailed("SKF_EnumApplication", rc);
    }
    // The names are separated by NUL and an empty name ends the list. For "A", NUL, "BC", NUL, NUL
    // the loop visits offsets 0 and 2 and stops at 5.
    for (size_t at = 0; at < size && list[at] != '\0';) {
        const size_t n = strnlen(list.data() + at, size - at);
        printf("%.*s\n", static_cast<int>(n), list.data() + at);
        at += n + 1;
    }
    return kExitOk;
}

int RunAppCreate(Args args) {
    std::string error, authKey;
    bool found = false;
    // These values stand unless the matching option is given.
    DWORD adminRetry = 10, userRetry = 10, rights = SECURE_ANYONE_ACCOUNT;
    SecretSource secrets;
    if (!TakeOption(&args, "--auth-key", &authKey, &found, &error) ||
        !TakeNumber(&args, "--admin-retry", 1, 15, &adminRetry, &error) ||
        !TakeNumber(&args, "--user-retry", 1, 15, &userRetry, &error) ||
        !TakeRights(&args, &rights, &error) ||
        !TakeSecretSource(&args, {"--admin-pin-arg", "--user-pin-arg"}, &secrets, &error)) {
        return UsageError("app", error);
    }
    std::string dev, name;
    int exit_code = kExitOk;
    if (!TakeDevAndName("app create", &args, &dev, &name, &exit_code)) return exit_code;
    Secret admin, user;
    // The indexes follow the order of the option names passed to TakeSecretSource above. The
    // administrator PIN must be read first, because with --pin-fd that order decides which line
    // belongs to which PIN.
    if (!ReadSecret(&secrets, 0, "Administrator PIN", &admin) ||
        !ReadSecret(&secrets, 1, "User PIN", &user)) {
        return kExitUsage;
    }
    // The device is opened only after the arguments and PINs are complete, so a mistake in them
    // ends the command before the device is touched.
    Device d(dev);
    if (!d.ok()) return d.exit_code();
    if (int rc = Authenticate(d.handle(), authKey); rc != kExitOk) return rc;
    HAPPLICATION app = nullptr;
    const ULONG rc = SKF_CreateApplication(d.handle(), name.data(), admin.data(), adminRetry, user.data(),
                                           userRetry, rights, &app);
    if (rc != SAR_OK) return CallFailed("SKF_CreateApplication", rc);
    // Creation also opens the application; the handle has no further use here.
    SKF_CloseApplication(app);
    printf("created application %s\n", name.c_str());
    return kExitOk;
}

int RunAppDelete(Args args) {
    std::string error, authKey;
    bool found = false;
    if (!TakeOption(&args, "--auth-key", &authKey, &found, &error)) return UsageError("app", error);
    std::string dev, name;
    int exit_code = kExitOk;
    if (!TakeDevAndName("app delete", &args, &dev, &name, &exit_code)) return exit_code;
    Device d(dev);
    if (!d.ok()) return d.exit_code();
    // Must succeed on this same handle before the deletion is tried; its exit code is passed on
    // unchanged.
    if (int rc = Authenticate(d.handle(), authKey); rc != kExitOk) return rc;
    if (ULONG rc = SKF_DeleteApplication(d.handle(), name.data()); rc != SAR_OK) {
        return CallFailed("SKF_DeleteApplication", rc);
    }
    printf("deleted application %s\n", name.c_str());
    return kExitOk;
}

// Needs neither authentication nor a PIN. The application is closed again at once, so the exit
// code is the whole result.
int RunAppOpen(Args args) {
    std::string dev, name;
    int exit_code = kExitOk;
    if (!TakeDevAndName("app open", &args, &dev, &name, &exit_code)) return exit_code;
    Device d(dev);
    if (!d.ok()) return d.exit_code();
    HAPPLICATION app = nullptr;
    if (ULONG rc = SKF_OpenApplication(d.handle(), name.data(), &app); rc != SAR_OK) {
        return CallFailed("SKF_OpenApplication", rc);
    }
    SKF_CloseApplication(app);
    printf("opened application %s\n", name.c_str());
    return kExitOk;
}

int RunApp(const Args& in) {
    if (in.empty()) return UsageError("app", "app needs create, list, delete or open");
    const std::string sub = in.front();
    // A copy, since the handlers consume it; the empty check above makes begin() + 1 valid.
    Args args(in.begin() + 1, in.end());
    if (sub == "list") return RunAppList(args);
    if (sub == "create") return RunAppCreate(args);
    if (sub == "delete") return RunAppDelete(args);
    if (sub == "open") return RunAppOpen(args);
    return UsageError("app", "no app command '" + sub + "'");
}

const CommandRegistration app_command({
    "app",
    "app create|list|delete|open [NAME] [--dev NAME]",
    "create, list, delete or open applications",
    "  app list                      the applications on the key\n"
    "  app create NAME               deletes every application there, then creates NAME\n"
    "      [--admin-retry N] [--user-retry N]   tries of each PIN, 1 to 15 (10)\n"
    "      [--rights never|admin|user|anyone]   who may create files (anyone)\n"
    "  app delete NAME               deletes the application and everything in it\n"
    "  app open NAME                 opens the application (tells whether it exists)\n"
    "\n"
    "create and delete authenticate the device first: --auth-key HEX (32 hex\n"
    "digits), else the setting SKF_VT_DEVAUTH_DEFAULT_KEY, else the default key.\n"
    "The administrator and user PINs (6 to 16 characters) are asked for without\n"
    "echo; --pin-fd N reads them from file descriptor N, one per line (the\n"
    "administrator PIN first); --admin-pin-arg PIN and --user-pin-arg PIN take\n"
    "them from the command line, where other users of the machine may see them.\n",
    RunApp,
});

}  // namespace

}  // namespace skftool
