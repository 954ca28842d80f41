// Device commands: list, info, random, label.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "skftool.h"

namespace skftool {

namespace {

std::string Text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

bool DevOption(Args* args, const char* command, std::string* dev, int* exit_code) {
    std::string error;
    bool found = false;
    if (!TakeOption(args, "--dev", dev, &found, &error)) {
        *exit_code = UsageError(command, error);
        return false;
    }
    return true;
}

int NoExtraArguments(const char* command, const Args& args) {
    if (args.empty()) return kExitOk;
    return UsageError(command, "unexpected argument '" + args.front() + "'");
}

int RunList(const Args& args) {
    if (int rc = NoExtraArguments("list", args); rc != kExitOk) return rc;
    uint32_t rc = 0;
    const std::vector<std::string> names = ListDevices(&rc);
    if (rc == SAR_DEVICE_REMOVED) {
        Error("no key attached");
        return kExitNoKey;
    }
    if (rc != SAR_OK) return CallFailed("SKF_EnumDev", rc);
    int exit_code = kExitOk;
    for (const auto& name : names) {
        std::vector<char> buffer(name.begin(), name.end());
        buffer.push_back('\0');
        DEVHANDLE h = nullptr;
        uint32_t r = SKF_ConnectDev(buffer.data(), &h);
        DEVINFO info{};
        if (r == SAR_OK) {
            r = SKF_GetDevInfo(h, &info);
            SKF_DisConnectDev(h);
        }
        if (r != SAR_OK) {
            printf("%s\t(not answering)\n", name.c_str());
            exit_code = CallFailed("SKF_GetDevInfo", r);
            continue;
        }
        printf("%s\tserial %s\tlabel \"%s\"\n", name.c_str(), Text(info.SerialNumber, 32).c_str(),
               Text(info.Label, 32).c_str());
    }
    return exit_code;
}

int RunInfo(const Args& in) {
    Args args = in;
    std::string dev;
    int exit_code = kExitOk;
    if (!DevOption(&args, "info", &dev, &exit_code)) return exit_code;
    if (int rc = NoExtraArguments("info", args); rc != kExitOk) return rc;
    Device d(dev);
    if (!d.ok()) return d.exit_code();
    DEVINFO info{};
    if (uint32_t rc = SKF_GetDevInfo(d.handle(), &info); rc != SAR_OK)
        return CallFailed("SKF_GetDevInfo", rc);
    printf("Device:           %s\n", d.name().c_str());
    printf("Version:          %u.%u\n", info.Version.major, info.Version.minor);
    printf("Manufacturer:     %s\n", Text(info.Manufacturer, sizeof(info.Manufacturer)).c_str());
    printf("Issuer:           %s\n", Text(info.Issuer, sizeof(info.Issuer)).c_str());
    printf("Label:            %s\n", Text(info.Label, sizeof(info.Label)).c_str());
    printf("Serial number:    %s\n", Text(info.SerialNumber, sizeof(info.SerialNumber)).c_str());
    printf("Hardware version: %u.%u\n", info.HWVersion.major, info.HWVersion.minor);
    printf("Firmware version: %u.%u\n", info.FirmwareVersion.major, info.FirmwareVersion.minor);
    printf("AlgSymCap:        0x%08X\n", static_cast<unsigned>(info.AlgSymCap));
    printf("AlgAsymCap:       0x%08X\n", static_cast<unsigned>(info.AlgAsymCap));
    printf("AlgHashCap:       0x%08X\n", static_cast<unsigned>(info.AlgHashCap));
    printf("DevAuthAlgId:     0x%08X\n", static_cast<unsigned>(info.DevAuthAlgId));
    printf("Total space:      %u\n", static_cast<unsigned>(info.TotalSpace));
    printf("Free space:       %u\n", static_cast<unsigned>(info.FreeSpace));
    return kExitOk;
}

constexpr unsigned long kMaxRandom = 1u << 20;

int RunRandom(const Args& in) {
    Args args = in;
    std::string dev, out_path, error;
    int exit_code = kExitOk;
    if (!DevOption(&args, "random", &dev, &exit_code)) return exit_code;
    bool to_file = false;
    if (!TakeOption(&args, "--out", &out_path, &to_file, &error)) return UsageError("random", error);
    if (args.size() != 1) return UsageError("random", "random takes one count N");
    char* end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(args[0].c_str(), &end, 10);
    if (errno != 0 || end == args[0].c_str() || *end != '\0' || args[0][0] == '-' || n == 0 ||
        n > kMaxRandom) {
        return UsageError("random", "N must be a number from 1 to " + std::to_string(kMaxRandom));
    }
    Device d(dev);
    if (!d.ok()) return d.exit_code();
    std::vector<BYTE> bytes(n);
    if (uint32_t rc = SKF_GenRandom(d.handle(), bytes.data(), static_cast<ULONG>(n)); rc != SAR_OK) {
        return CallFailed("SKF_GenRandom", rc);
    }
    if (to_file) {
        FILE* f = fopen(out_path.c_str(), "wb");
        if (f == nullptr) {
            Error("cannot write " + out_path + ": " + strerror(errno));
            return kExitIo;
        }
        const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (fclose(f) != 0 || !written) {
            Error("cannot write " + out_path);
            return kExitIo;
        }
        return kExitOk;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        printf("%02x", bytes[i]);
        if (i % 32 == 31 || i + 1 == bytes.size()) printf("\n");
    }
    return kExitOk;
}

int RunLabel(const Args& in) {
    Args args = in;
    std::string dev;
    int exit_code = kExitOk;
    if (!DevOption(&args, "label", &dev, &exit_code)) return exit_code;
    if (args.size() != 1) return UsageError("label", "label takes one TEXT");
    if (args[0].empty() || args[0].size() > 32) return UsageError("label", "TEXT must be 1 to 32 bytes");
    Device d(dev);
    if (!d.ok()) return d.exit_code();
    std::vector<char> text(args[0].begin(), args[0].end());
    text.push_back('\0');
    if (uint32_t rc = SKF_SetLabel(d.handle(), text.data()); rc != SAR_OK)
        return CallFailed("SKF_SetLabel", rc);
    return kExitOk;
}

const CommandRegistration kList({"list", "list", "list the attached keys with serial number and label",
                                 nullptr, RunList});
const CommandRegistration kInfo({"info", "info [--dev NAME]", "show a key's device information", nullptr,
                                 RunInfo});
const CommandRegistration kRandom(
    {"random", "random N [--dev NAME] [--out FILE]", "N random bytes from the key, in hex (or raw to FILE)",
     "N is 1 to 1048576. Without --out the bytes are printed in hex, 32 to a line.\n", RunRandom});
const CommandRegistration kLabel({"label", "label TEXT [--dev NAME]", "set the key's label (1 to 32 bytes)",
                                  "The new label shows from the next connection on (skftool info).\n",
                                  RunLabel});

}  // namespace

}  // namespace skftool
