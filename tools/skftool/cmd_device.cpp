// Device commands: dev list, info, random, label.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store_common.h"

namespace skftool {

namespace {

// The text fields of DEVINFO have a fixed size and may be filled to the last byte with no
// terminating zero. strnlen stops at the field's end, so a label of 32 bytes comes out whole
// without reading into the next field.
std::string Text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

std::string VersionText(const VERSION& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

int RunList(Call& call) {
    if (int rc = NoExtraArguments(call, call.args); rc != kExitOk) return rc;
    uint32_t rc = 0;
    const std::vector<std::string> names = ListDevices(&rc);
    if (rc == SAR_DEVICE_REMOVED) {
        Data().AddRaw("keys", "[]");
        NoKeyAttached(rc);
        return kExitNoKey;
    }
    if (rc != SAR_OK) return CallFailed("SKF_EnumDev", rc);
    int exit_code = kExitOk;
    std::string keys = "[";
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
        JsonObject key;
        key.Add("name", name);
        if (r != SAR_OK) {
            Say("%s\t(not answering)\n", name.c_str());
            key.Add("answering", false);
            exit_code = CallFailed("SKF_GetDevInfo", r);
        } else {
            const std::string serial = Text(info.SerialNumber, 32), label = Text(info.Label, 32);
            Say("%s\tserial %s\tlabel \"%s\"\n", name.c_str(), serial.c_str(), label.c_str());
            key.Add("answering", true).Add("serial", serial).Add("label", label);
        }
        if (keys.size() > 1) keys += ",";
        keys += key.Text();
    }
    Data().AddRaw("keys", keys + "]");
    return exit_code;
}

int RunInfo(Call& call) {
    if (int rc = NoExtraArguments(call, call.args); rc != kExitOk) return rc;
    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    DEVINFO info{};
    if (uint32_t rc = SKF_GetDevInfo(d.handle(), &info); rc != SAR_OK)
        return CallFailed("SKF_GetDevInfo", rc);
    const std::string manufacturer = Text(info.Manufacturer, sizeof(info.Manufacturer)),
                      issuer = Text(info.Issuer, sizeof(info.Issuer)),
                      label = Text(info.Label, sizeof(info.Label)),
                      serial = Text(info.SerialNumber, sizeof(info.SerialNumber));
    Say("Device:           %s\n", d.name().c_str());
    Say("Version:          %u.%u\n", info.Version.major, info.Version.minor);
    Say("Manufacturer:     %s\n", manufacturer.c_str());
    Say("Issuer:           %s\n", issuer.c_str());
    Say("Label:            %s\n", label.c_str());
    Say("Serial number:    %s\n", serial.c_str());
    Say("Hardware version: %u.%u\n", info.HWVersion.major, info.HWVersion.minor);
    Say("Firmware version: %u.%u\n", info.FirmwareVersion.major, info.FirmwareVersion.minor);
    Say("AlgSymCap:        0x%08X\n", static_cast<unsigned>(info.AlgSymCap));
    Say("AlgAsymCap:       0x%08X\n", static_cast<unsigned>(info.AlgAsymCap));
    Say("AlgHashCap:       0x%08X\n", static_cast<unsigned>(info.AlgHashCap));
    Say("DevAuthAlgId:     0x%08X\n", static_cast<unsigned>(info.DevAuthAlgId));
    Say("Total space:      %u\n", static_cast<unsigned>(info.TotalSpace));
    Say("Free space:       %u\n", static_cast<unsigned>(info.FreeSpace));
    Data()
        .Add("device", d.name())
        .Add("version", VersionText(info.Version))
        .Add("manufacturer", manufacturer)
        .Add("issuer", issuer)
        .Add("label", label)
        .Add("serial", serial)
        .Add("hardware_version", VersionText(info.HWVersion))
        .Add("firmware_version", VersionText(info.FirmwareVersion))
        .Add("alg_sym_cap", static_cast<uint64_t>(info.AlgSymCap))
        .Add("alg_asym_cap", static_cast<uint64_t>(info.AlgAsymCap))
        .Add("alg_hash_cap", static_cast<uint64_t>(info.AlgHashCap))
        .Add("dev_auth_alg_id", static_cast<uint64_t>(info.DevAuthAlgId))
        .Add("total_space", static_cast<uint64_t>(info.TotalSpace))
        .Add("free_space", static_cast<uint64_t>(info.FreeSpace));
    return kExitOk;
}

// 1048576, also written out in the help of the random command. It bounds the memory RunRandom
// allocates and keeps the count within a ULONG.
constexpr unsigned long kMaxRandom = 1u << 20;

int RunRandom(Call& call) {
    Args& args = call.args;
    std::string out_path, error;
    bool to_file = false;
    if (!TakeOption(&args, "--out", &out_path, &to_file, &error)) return UsageError(call, error);
    if (args.size() != 1) return UsageError(call, "random takes one count N");
    char* end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(args[0].c_str(), &end, 10);
    if (errno != 0 || end == args[0].c_str() || *end != '\0' || args[0][0] == '-' || n == 0 ||
        n > kMaxRandom) {
        return UsageError(call, "N must be a number from 1 to " + std::to_string(kMaxRandom));
    }
    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    std::vector<BYTE> bytes(n);
    if (uint32_t rc = SKF_GenRandom(d.handle(), bytes.data(), static_cast<ULONG>(n)); rc != SAR_OK) {
        return CallFailed("SKF_GenRandom", rc);
    }
    if (to_file) return WriteLocal(out_path, bytes) ? kExitOk : kExitIo;
    Data().Add("hex", Hex(bytes.data(), bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        Say("%02x", bytes[i]);
        if (i % 32 == 31 || i + 1 == bytes.size()) Say("\n");
    }
    return kExitOk;
}

int RunLabel(Call& call) {
    const Args& args = call.args;
    if (args.size() != 1) return UsageError(call, "label takes one TEXT");
    if (args[0].empty() || args[0].size() > 32) return UsageError(call, "TEXT must be 1 to 32 bytes");
    Device d(call.dev);
    if (!d.ok()) return d.exit_code();
    std::vector<char> text(args[0].begin(), args[0].end());
    text.push_back('\0');
    if (uint32_t rc = SKF_SetLabel(d.handle(), text.data()); rc != SAR_OK)
        return CallFailed("SKF_SetLabel", rc);
    Data().Add("label", args[0]);
    return kExitOk;
}

const VerbRegistration kList({"dev", "list", Scope::kEveryKey, "",
                              "list the attached keys with serial number and label", "", nullptr, RunList});
const VerbRegistration kInfo({"dev", "info", Scope::kKey, "", "show a key's device information", "", nullptr,
                              RunInfo});
const VerbRegistration kRandom(
    {"dev", "random", Scope::kKey, "N [--out FILE]", "N random bytes from the key, in hex (or raw to FILE)",
     "--out=", "N is 1 to 1048576. Without --out the bytes are printed in hex, 32 to a line.\n", RunRandom});
const VerbRegistration kLabel({"dev", "label", Scope::kKey, "TEXT", "set the key's label (1 to 32 bytes)", "",
                               "The new label shows from the next connection on (skftool dev info).\n",
                               RunLabel});

}  // namespace

}  // namespace skftool
