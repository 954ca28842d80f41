// PIN commands: pin verify|change|unblock|info.
//
// PINs come from a prompt without echo, from --pin-fd N (one per line, in
// the order the command asks for them), or from the command line through an
// explicit --pin-arg style option. They are never printed. The login that
// `pin verify` makes stays on the key after the command.
#include <cstdio>
#include <cstring>

#include "pin_input.h"
#include "skftool.h"

namespace skftool {

namespace {

struct PinArgs {
    std::string dev, app;
    ULONG type = USER_TYPE;
};

bool TakePinArgs(const char* sub, Args* args, bool typed, PinArgs* out, int* exit_code) {
    std::string error;
    bool found = false;
    if (!TakeOption(args, "--dev", &out->dev, &found, &error)) {
        *exit_code = UsageError("pin", error);
        return false;
    }
    if (typed) {
        for (size_t i = 0; i < args->size(); ++i) {
            if ((*args)[i] == "--admin") {
                out->type = ADMIN_TYPE;
                args->erase(args->begin() + static_cast<long>(i));
                break;
            }
        }
    }
    if (args->size() != 1) {
        *exit_code = UsageError("pin", std::string("pin ") + sub + " takes one application NAME");
        return false;
    }
    out->app = args->front();
    if (out->app.empty() || out->app.size() > 32) {
        *exit_code = UsageError("pin", "NAME must be 1 to 32 bytes");
        return false;
    }
    return true;
}

// An open application for a PIN command; closed on destruction.
class Application {
  public:
    Application(Device& d, std::string name) {
        if (ULONG rc = SKF_OpenApplication(d.handle(), name.data(), &handle_); rc != SAR_OK) {
            exit_code_ = CallFailed("SKF_OpenApplication", rc);
            handle_ = nullptr;
        }
    }
    ~Application() {
        if (handle_ != nullptr) SKF_CloseApplication(handle_);
    }
    bool ok() const { return handle_ != nullptr; }
    int exit_code() const { return exit_code_; }
    HAPPLICATION handle() const { return handle_; }

  private:
    HAPPLICATION handle_ = nullptr;
    int exit_code_ = kExitOk;
};

// A failed PIN call, with the tries left when the key told them.
int PinFailed(const char* function, ULONG rc, ULONG retry) {
    const int code = CallFailed(function, rc);
    if (rc == SAR_PIN_INCORRECT) Error(std::to_string(retry) + " tries left");
    return code;
}

const char* Who(ULONG type) {
    return type == ADMIN_TYPE ? "Administrator" : "User";
}

int RunVerify(Args args) {
    std::string error;
    SecretSource secrets;
    if (!TakeSecretSource(&args, {"--pin-arg"}, &secrets, &error)) return UsageError("pin", error);
    PinArgs p;
    int exit_code = kExitOk;
    if (!TakePinArgs("verify", &args, true, &p, &exit_code)) return exit_code;
    Secret pin;
    if (!ReadSecret(&secrets, 0, p.type == ADMIN_TYPE ? "Administrator PIN" : "User PIN", &pin))
        return kExitUsage;
    Device d(p.dev);
    if (!d.ok()) return d.exit_code();
    Application app(d, p.app);
    if (!app.ok()) return app.exit_code();
    ULONG retry = 0;
    if (ULONG rc = SKF_VerifyPIN(app.handle(), p.type, pin.data(), &retry); rc != SAR_OK) {
        return PinFailed("SKF_VerifyPIN", rc, retry);
    }
    printf("%s PIN verified\n", Who(p.type));
    return kExitOk;
}

int RunChange(Args args) {
    std::string error;
    SecretSource secrets;
    if (!TakeSecretSource(&args, {"--old-pin-arg", "--new-pin-arg"}, &secrets, &error)) {
        return UsageError("pin", error);
    }
    PinArgs p;
    int exit_code = kExitOk;
    if (!TakePinArgs("change", &args, true, &p, &exit_code)) return exit_code;
    const std::string who = Who(p.type);
    Secret old_pin, new_pin;
    if (!ReadSecret(&secrets, 0, ("Current " + who + " PIN").c_str(), &old_pin) ||
        !ReadSecret(&secrets, 1, ("New " + who + " PIN").c_str(), &new_pin)) {
        return kExitUsage;
    }
    if (secrets.fd < 0 && secrets.args[1].empty()) {  // typed at a prompt: ask once more
        Secret again;
        if (!ReadSecret(&secrets, 2, ("New " + who + " PIN again").c_str(), &again)) return kExitUsage;
        if (again.size() != new_pin.size() ||
            std::memcmp(again.data(), new_pin.data(), new_pin.size()) != 0) {
            Error("the new PINs differ");
            return kExitUsage;
        }
    }
    Device d(p.dev);
    if (!d.ok()) return d.exit_code();
    Application app(d, p.app);
    if (!app.ok()) return app.exit_code();
    ULONG retry = 0;
    if (ULONG rc = SKF_ChangePIN(app.handle(), p.type, old_pin.data(), new_pin.data(), &retry);
        rc != SAR_OK) {
        return PinFailed("SKF_ChangePIN", rc, retry);
    }
    printf("%s PIN changed\n", who.c_str());
    return kExitOk;
}

int RunUnblock(Args args) {
    std::string error;
    SecretSource secrets;
    if (!TakeSecretSource(&args, {"--admin-pin-arg", "--new-pin-arg"}, &secrets, &error)) {
        return UsageError("pin", error);
    }
    PinArgs p;
    int exit_code = kExitOk;
    if (!TakePinArgs("unblock", &args, false, &p, &exit_code)) return exit_code;
    Secret admin, fresh;
    if (!ReadSecret(&secrets, 0, "Administrator PIN", &admin) ||
        !ReadSecret(&secrets, 1, "New user PIN", &fresh)) {
        return kExitUsage;
    }
    Device d(p.dev);
    if (!d.ok()) return d.exit_code();
    Application app(d, p.app);
    if (!app.ok()) return app.exit_code();
    ULONG retry = 0;
    if (ULONG rc = SKF_UnblockPIN(app.handle(), admin.data(), fresh.data(), &retry); rc != SAR_OK) {
        return PinFailed("SKF_UnblockPIN", rc, retry);
    }
    printf("User PIN unblocked\n");
    return kExitOk;
}

int RunInfo(Args args) {
    PinArgs p;
    int exit_code = kExitOk;
    if (!TakePinArgs("info", &args, true, &p, &exit_code)) return exit_code;
    Device d(p.dev);
    if (!d.ok()) return d.exit_code();
    Application app(d, p.app);
    if (!app.ok()) return app.exit_code();
    ULONG max = 0, remain = 0;
    BOOL isDefault = 0;
    if (ULONG rc = SKF_GetPINInfo(app.handle(), p.type, &max, &remain, &isDefault); rc != SAR_OK) {
        return CallFailed("SKF_GetPINInfo", rc);
    }
    printf("%s PIN: %u tries left of %u%s\n", Who(p.type), static_cast<unsigned>(remain), static_cast<unsigned>(max), isDefault ? " (default PIN)" : "");
    return kExitOk;
}

int RunPin(const Args& in) {
    if (in.empty()) return UsageError("pin", "pin needs verify, change, unblock or info");
    const std::string sub = in.front();
    Args args(in.begin() + 1, in.end());
    if (sub == "verify") return RunVerify(args);
    if (sub == "change") return RunChange(args);
    if (sub == "unblock") return RunUnblock(args);
    if (sub == "info") return RunInfo(args);
    return UsageError("pin", "no pin command '" + sub + "'");
}

const CommandRegistration pin_command({
    "pin",
    "pin verify|change|unblock|info APP [--admin] [--dev NAME]",
    "verify, change, unblock PINs or show their state",
    "  pin verify APP [--admin]      logs the user (or administrator) in on the key\n"
    "  pin change APP [--admin]      changes the user (or administrator) PIN\n"
    "  pin unblock APP               sets a new user PIN with the administrator PIN\n"
    "  pin info APP                  the user PIN's tries left\n"
    "\n"
    "PINs are asked for without echo. --pin-fd N reads them from file descriptor\n"
    "N, one per line, in the order above (change: current, new; unblock:\n"
    "administrator, new user PIN). --pin-arg PIN (verify), --old-pin-arg and\n"
    "--new-pin-arg (change), --admin-pin-arg and --new-pin-arg (unblock) take\n"
    "them from the command line, where other users of the machine may see them.\n",
    RunPin,
});

}  // namespace

}  // namespace skftool
