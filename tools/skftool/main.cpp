// skftool: dispatch, help, and the helpers every command family uses.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "results.h"
#include "skftool.h"

namespace skftool {

namespace {

std::vector<Command>& Table() {
    static std::vector<Command> table;
    return table;
}

const Command* Find(const std::string& name) {
    for (const auto& c : Table()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

void PrintHelp(FILE* out) {
    fprintf(out,
            "usage: skftool COMMAND [ARGS]\n"
            "       skftool help COMMAND\n"
            "\n"
            "Works with the Veltrane USB keys through the SKF_VT library. Keys are\n"
            "named \"Veltrane UsbKey HID 0\" and \"Veltrane UsbKey HID 1\"; commands that\n"
            "take --dev NAME use the first attached key without it. With the setting\n"
            "SKF_VT_VKEY_DIR the library serves the virtual keys of that folder, with\n"
            "SKF_VT_VKEY_TCP those at the listed loopback addresses (127.0.0.1:PORT,...).\n"
            "\n"
            "Commands:\n");
    for (const auto& c : Table()) fprintf(out, "  %-36s %s\n", c.usage, c.summary);
    fprintf(out,
            "\n"
            "Exit codes: 0 success, 1 a library call failed, 2 bad command line,\n"
            "3 no key attached or the key does not answer, 4 a local file failed.\n");
}

void PrintCommandHelp(const Command& c) {
    printf("usage: skftool %s\n\n%s\n", c.usage, c.summary);
    if (c.details != nullptr) printf("\n%s", c.details);
}

bool IsHelp(const std::string& a) {
    return a == "--help" || a == "-h";
}

// What was printed must have reached standard output: a write that failed
// (a full disk, a closed pipe) ends the command with kExitIo.
int Finish(int exitCode) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        Error(std::string("cannot write standard output: ") + strerror(errno));
        return exitCode == kExitOk ? kExitIo : exitCode;
    }
    return exitCode;
}

}  // namespace

const std::vector<Command>& Commands() {
    return Table();
}

CommandRegistration::CommandRegistration(const Command& c) {
    Table().push_back(c);
}

void Error(const std::string& message) {
    fprintf(stderr, "skftool: %s\n", message.c_str());
}

int CallFailed(const char* function, uint32_t result) {
    Error(std::string(function) + " failed: " + DescribeResult(result));
    return result == SAR_DEVICE_REMOVED ? kExitNoKey : kExitCallFailed;
}

int UsageError(const char* command_name, const std::string& message) {
    Error(message);
    fprintf(stderr, "Try 'skftool help %s'.\n", command_name);
    return kExitUsage;
}

int UsageError(const Command& c, const std::string& message) {
    return UsageError(c.name, message);
}

bool TakeOption(Args* args, const std::string& name, std::string* value, bool* found, std::string* error) {
    *found = false;
    for (size_t i = 0; i < args->size(); ++i) {
        if ((*args)[i] != name) continue;
        if (i + 1 >= args->size()) {
            *error = name + " needs a value";
            return false;
        }
        *value = (*args)[i + 1];
        *found = true;
        args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
        return true;
    }
    return true;
}

std::vector<std::string> ListDevices(uint32_t* result) {
    std::vector<std::string> names;
    char list[1024] = {};
    ULONG size = sizeof(list) - 1;
    *result = SKF_EnumDev(TRUE, list, &size);
    if (*result != SAR_OK || size > sizeof(list) - 1) return names;
    for (size_t at = 0; at < size && list[at] != '\0';) {
        const size_t n = strnlen(list + at, size - at);
        names.emplace_back(list + at, n);
        at += n + 1;
    }
    return names;
}

Device::Device(const std::string& name) {
    uint32_t rc = 0;
    std::vector<std::string> names = ListDevices(&rc);
    if (rc == SAR_DEVICE_REMOVED) {
        Error("no key attached");
        exit_code_ = kExitNoKey;
        return;
    }
    if (rc != SAR_OK) {
        exit_code_ = CallFailed("SKF_EnumDev", rc);
        return;
    }
    name_ = name.empty() ? names.front() : name;
    std::vector<char> buffer(name_.begin(), name_.end());
    buffer.push_back('\0');
    DEVHANDLE h = nullptr;
    rc = SKF_ConnectDev(buffer.data(), &h);
    if (rc != SAR_OK) {
        exit_code_ = CallFailed("SKF_ConnectDev", rc);
        return;
    }
    handle_ = h;
}

Device::~Device() {
    if (handle_ != nullptr) SKF_DisConnectDev(handle_);
}

}  // namespace skftool

int main(int argc, char** argv) {
    using namespace skftool;
    if (argc < 2) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    const std::string first = argv[1];
    if (IsHelp(first)) {
        PrintHelp(stdout);
        return Finish(kExitOk);
    }
    if (first == "help") {
        if (argc < 3) {
            PrintHelp(stdout);
            return Finish(kExitOk);
        }
        const Command* c = Find(argv[2]);
        if (c == nullptr) {
            Error(std::string("no command '") + argv[2] + "'");
            return kExitUsage;
        }
        PrintCommandHelp(*c);
        return Finish(kExitOk);
    }
    const Command* c = Find(first);
    if (c == nullptr) {
        Error("no command '" + first + "'");
        fprintf(stderr, "Try 'skftool --help'.\n");
        return kExitUsage;
    }
    Args args(argv + 2, argv + argc);
    for (const auto& a : args) {
        if (IsHelp(a)) {
            PrintCommandHelp(*c);
            return Finish(kExitOk);
        }
    }
    return Finish(c->run(args));
}
