// PIN commands: pin verify, change, unblock, info.
//
// PINs come from a prompt without echo, from --pin-fd N (one per line, in
// the order the command asks for them), or from the command line through an
// explicit --pin-arg style option. They are never printed. The login that
// `pin verify` makes stays on the key after the command.
#include <cstdio>
#include <cstring>

#include "pin_input.h"
#include "store_common.h"

namespace skftool {

namespace {

// Runs the PIN commands, each a short straight line: take the options out of the call, collect the
// PINs, open the application, make one SKF call, then report. Options and PINs are settled before
// the key is opened, so a usage mistake ends the command without touching it. The handlers share
// PinArgs for the target application and PIN type, and the three that present a PIN send failures
// through one reporter that adds the tries left. The registration objects at the end tie each
// handler to its verb and help text.
struct PinArgs {
    StoreOptions options;  // the key; nobody is logged in before the command
    std::string app;
    ULONG type = USER_TYPE;
};

// Call this after TakeSecretSource: whatever is still in call.args at the end counts as an extra
// argument. With typed false, --admin is left in the list and so refused. On false, *exit_code
// holds what the command should return.
bool TakePinArgs(Call& call, bool typed, PinArgs* out, int* exit_code) {
    out->options.dev = call.dev;
    out->app = call.app;
    if (typed && TakeFlag(&call.args, "--admin")) out->type = ADMIN_TYPE;
    *exit_code = NoExtraArguments(call, call.args);
    return *exit_code == kExitOk;
}

// A failed PIN call, with the tries left when the key told them.
int PinFailed(const char* function, ULONG rc, ULONG retry) {
    const int code = CallFailed(function, rc);
    // The count is reported just for a wrong PIN. After other errors retry may still hold the 0
    // its caller set, which would read as a blocked PIN.
    if (rc == SAR_PIN_INCORRECT) {
        Error(std::to_string(retry) + " tries left");
        Data().Add("tries_left", static_cast<uint64_t>(retry));
    }
    return code;
}

const char* Who(ULONG type) {
    return type == ADMIN_TYPE ? "Administrator" : "User";
}

int RunVerify(Call& call) {
    Args& args = call.args;
    std::string error;
    SecretSource secrets;
    // The position of a name in this list is the index ReadSecret is given later, here 0 for
    // --pin-arg.
    if (!TakeSecretSource(&args, {"--pin-arg"}, &secrets, &error)) return UsageError(call, error);
    PinArgs p;
    int exit_code = kExitOk;
    if (!TakePinArgs(call, true, &p, &exit_code)) return exit_code;
    Secret pin;
    if (!ReadSecret(&secrets, 0, p.type == ADMIN_TYPE ? "Administrator PIN" : "User PIN", &pin))
        return kExitUsage;
    AppSession app(p.options, p.app);
    if (!app.ok()) return app.exit_code();
    ULONG retry = 0;
    // p.options asks for no login, so this call is the one that logs in, and retry starts at 0 for
    // the key to fill.
    if (ULONG rc = SKF_VerifyPIN(app.app(), p.type, pin.data(), &retry); rc != SAR_OK) {
        return PinFailed("SKF_VerifyPIN", rc, retry);
    }
    Say("%s PIN verified\n", Who(p.type));
    Data().Add("pin", p.type == ADMIN_TYPE ? "admin" : "user").Add("verified", true);
    return kExitOk;
}

int RunChange(Call& call) {
    Args& args = call.args;
    std::string error;
    SecretSource secrets;
    // Index 0 is the current PIN and index 1 the new one; the ReadSecret calls below rely on this
    // order.
    if (!TakeSecretSource(&args, {"--old-pin-arg", "--new-pin-arg"}, &secrets, &error)) {
        return UsageError(call, error);
    }
    PinArgs p;
    int exit_code = kExitOk;
    if (!TakePinArgs(call, true, &p, &exit_code)) return exit_code;
    const std::string who = Who(p.type);
    Secret old_pin, new_pin;
    // The || keeps the reads in order, current PIN first, which is also the line order on
    // --pin-fd. If the first read fails, the second is not tried.
    if (!ReadSecret(&secrets, 0, ("Current " + who + " PIN").c_str(), &old_pin) ||
        !ReadSecret(&secrets, 1, ("New " + who + " PIN").c_str(), &new_pin)) {
        return kExitUsage;
    }
    if (secrets.fd < 0 && secrets.args[1].empty()) {  // typed at a prompt: ask once more
        Secret again;
        if (!ReadSecret(&secrets, 2, ("New " + who + " PIN again").c_str(), &again)) return kExitUsage;
        // The sizes are compared first, so memcmp reads the same number of bytes from both
        // buffers.
        if (again.size() != new_pin.size() ||
            std::memcmp(again.data(), new_pin.data(), new_pin.size()) != 0) {
            Error("the new PINs differ");
            return kExitUsage;
        }
    }
    // Opened after the two entries are compared, so a mistyped new PIN ends the command before the
    // key is involved.
    AppSession app(p.options, p.app);
    if (!app.ok()) return app.exit_code();
    ULONG retry = 0;
    if (ULONG rc = SKF_ChangePIN(app.app(), p.type, old_pin.data(), new_pin.data(), &retry);
        rc != SAR_OK) {
        return PinFailed("SKF_ChangePIN", rc, retry);
    }
    Say("%s PIN changed\n", who.c_str());
    Data().Add("pin", p.type == ADMIN_TYPE ? "admin" : "user").Add("changed", true);
    return kExitOk;
}

int RunUnblock(Call& call) {
    Args& args = call.args;
    std::string error;
    SecretSource secrets;
    // Index 0 is the administrator PIN and index 1 the new user PIN, matching the reads below and
    // the order on --pin-fd.
    if (!TakeSecretSource(&args, {"--admin-pin-arg", "--new-pin-arg"}, &secrets, &error)) {
        return UsageError(call, error);
    }
    PinArgs p;
    int exit_code = kExitOk;
    // False because the command works on the user PIN alone: --admin is rejected as an extra
    // argument and p.type stays USER_TYPE.
    if (!TakePinArgs(call, false, &p, &exit_code)) return exit_code;
    Secret admin, fresh;
    if (!ReadSecret(&secrets, 0, "Administrator PIN", &admin) ||
        !ReadSecret(&secrets, 1, "New user PIN", &fresh)) {
        return kExitUsage;
    }
    AppSession app(p.options, p.app);
    if (!app.ok()) return app.exit_code();
    ULONG retry = 0;
    // Here retry counts the administrator PIN's tries, since that is the PIN being checked.
    if (ULONG rc = SKF_UnblockPIN(app.app(), admin.data(), fresh.data(), &retry); rc != SAR_OK) {
        return PinFailed("SKF_UnblockPIN", rc, retry);
    }
    Say("User PIN unblocked\n");
    Data().Add("pin", "user").Add("unblocked", true);
    return kExitOk;
}

int RunInfo(Call& call) {
    PinArgs p;
    int exit_code = kExitOk;
    if (!TakePinArgs(call, true, &p, &exit_code)) return exit_code;
    AppSession app(p.options, p.app);
    if (!app.ok()) return app.exit_code();
    ULONG max = 0, remain = 0;
    BOOL isDefault = 0;
    // No PIN is presented, so a failure goes to CallFailed directly and not through PinFailed.
    if (ULONG rc = SKF_GetPINInfo(app.app(), p.type, &max, &remain, &isDefault); rc != SAR_OK) {
        return CallFailed("SKF_GetPINInfo", rc);
    }
    // The casts make the arguments match %u whatever width ULONG has on the platform.
    Say("%s PIN: %u tries left of %u%s\n", Who(p.type), static_cast<unsigned>(remain),
        static_cast<unsigned>(max), isDefault ? " (default PIN)" : "");
    Data()
        .Add("pin", p.type == ADMIN_TYPE ? "admin" : "user")
        .Add("tries_left", static_cast<uint64_t>(remain))
        .Add("max_tries", static_cast<uint64_t>(max))
        .Add("default_pin", isDefault != 0);
    return kExitOk;
}

// A macro rather than a constant, because it is joined to neighbouring string literals at compile
// time.
#define SKFTOOL_PIN_SOURCES                                                         \
    "PINs are asked for without echo. --pin-fd N reads them from file descriptor\n" \
    "N, one per line, in the order asked; the --...-pin-arg options take them\n"    \
    "from the command line, where other users of the machine may see them.\n"

// In the option list a trailing = marks an option that takes a value. Keep the list in step with
// what the handler removes from call.args.
const VerbRegistration kVerify(
    {"pin", "verify", Scope::kApp, "[--admin] [--pin-fd N]", "log the user (or administrator) in on the key",
     "--admin --pin-fd= --pin-arg=", "The login stays on the key after the command.\n" SKFTOOL_PIN_SOURCES,
     RunVerify});
const VerbRegistration kChange({"pin", "change", Scope::kApp, "[--admin] [--pin-fd N]",
                                "change the user (or administrator) PIN",
                                "--admin --pin-fd= --old-pin-arg= --new-pin-arg=",
                                "Order on --pin-fd: the current PIN, then the new one.\n" SKFTOOL_PIN_SOURCES,
                                RunChange});
const VerbRegistration kUnblock(
    {"pin", "unblock", Scope::kApp, "[--pin-fd N]", "set a new user PIN with the administrator PIN",
     "--pin-fd= --admin-pin-arg= --new-pin-arg=",
     "Order on --pin-fd: the administrator PIN, then the new user PIN.\n" SKFTOOL_PIN_SOURCES, RunUnblock});
const VerbRegistration kInfo({"pin", "info", Scope::kApp, "[--admin]", "a PIN's tries left", "--admin",
                              nullptr, RunInfo});

}  // namespace

}  // namespace skftool
