// File commands: file create, list, info, read, write, delete.
//
// Reads and writes move the data in pieces of 240 bytes (one command each),
// so that a transfer of more than a few KiB shows its progress on a
// terminal; the key moves about 64 KB/s. `file delete` logs the user in
// first; `read` and `write` do with --login (for files whose rights ask for
// the user). The user PIN comes from a prompt without echo, --pin-fd N or
// --pin-arg PIN.
#include <cstdio>
#include <cstring>

#include "store_common.h"

namespace skftool {

namespace {

// The most bytes moved by one SKF_ReadFile or SKF_WriteFile call; the last piece of a transfer may
// be shorter.
constexpr ULONG kPiece = 240;

// The reverse of ParseRights for the four single values. The whole number is compared, so a
// combination of several rights gives "other"; RunInfo prints the hexadecimal value beside the
// word for that reason.
const char* RightsName(ULONG rights) {
    switch (rights) {
        case SECURE_NEVER_ACCOUNT:
            return "never";
        case SECURE_ADM_ACCOUNT:
            return "admin";
        case SECURE_USER_ACCOUNT:
            return "user";
        case SECURE_ANYONE_ACCOUNT:
            return "anyone";
        default:
            return "other";
    }
}

// The file NAME word (and nothing else), checked for its length.
bool TakeName(Call& call, std::string* name, int* exit_code) {
    if (call.args.size() != 1) {
        *exit_code = UsageError(call, "file " + call.verb + " takes the file NAME after APP");
        return false;
    }
    *name = call.args[0];
    if (name->empty() || name->size() > 32) {
        *exit_code = UsageError(call, "NAME must be 1 to 32 bytes");
        return false;
    }
    return true;
}

int RunCreate(Call& call) {
    Args& args = call.args;
    std::string error;
    ULONG read = SECURE_ANYONE_ACCOUNT, write = SECURE_ANYONE_ACCOUNT;
    if (!TakeRights(&args, "--read", &read, &error) || !TakeRights(&args, "--write", &write, &error)) {
        return UsageError(call, error);
    }
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions(call, false, &o, &exit_code)) return exit_code;
    if (args.size() != 2) return UsageError(call, "file create APP NAME SIZE");
    const std::string sizeText = args.back();
    args.pop_back();
    std::string name;
    if (!TakeName(call, &name, &exit_code)) return exit_code;
    char* end = nullptr;
    const unsigned long size = strtoul(sizeText.c_str(), &end, 0);
    if (end == sizeText.c_str() || *end != '\0' || sizeText[0] == '-' || size < 1 || size > 65525) {
        return UsageError(call, "SIZE must be a number from 1 to 65525");
    }
    AppSession s(o, call.app);
    if (!s.ok()) return s.exit_code();
    if (ULONG rc = SKF_CreateFile(s.app(), name.data(), static_cast<ULONG>(size), read, write);
        rc != SAR_OK) {
        return CallFailed("SKF_CreateFile", rc);
    }
    Say("created file %s (%lu bytes)\n", name.c_str(), size);
    Data().Add("file", name).Add("size", static_cast<uint64_t>(size));
    return kExitOk;
}

int RunList(Call& call) {
    Args& args = call.args;
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions(call, false, &o, &exit_code)) return exit_code;
    if (int rc = NoExtraArguments(call, args); rc != kExitOk) return rc;
    AppSession s(o, call.app);
    if (!s.ok()) return s.exit_code();
    return PrintNames(SKF_EnumFiles, s.app(), "SKF_EnumFiles", "files");
}

int RunInfo(Call& call) {
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions(call, false, &o, &exit_code)) return exit_code;
    std::string name;
    if (!TakeName(call, &name, &exit_code)) return exit_code;
    AppSession s(o, call.app);
    if (!s.ok()) return s.exit_code();
    FILEATTRIBUTE info{};
    if (ULONG rc = SKF_GetFileInfo(s.app(), name.data(), &info); rc != SAR_OK) {
        return CallFailed("SKF_GetFileInfo", rc);
    }
    const std::string fileName(info.FileName, strnlen(info.FileName, sizeof(info.FileName)));
    Say("name:   %s\n", fileName.c_str());
    Say("size:   %u\n", static_cast<unsigned>(info.FileSize));
    Say("read:   %s (0x%02X)\n", RightsName(info.ReadRights), static_cast<unsigned>(info.ReadRights));
    Say("write:  %s (0x%02X)\n", RightsName(info.WriteRights), static_cast<unsigned>(info.WriteRights));
    Data()
        .Add("name", fileName)
        .Add("size", static_cast<uint64_t>(info.FileSize))
        .Add("read", RightsName(info.ReadRights))
        .Add("write", RightsName(info.WriteRights));
    return kExitOk;
}

int RunRead(Call& call) {
    Args& args = call.args;
    std::string error, out;
    bool found = false, hasSize = false;
    uint64_t offset = 0, size = 0;
    const bool login = TakeFlag(&args, "--login");
    if (!TakeOption(&args, "--out", &out, &found, &error) ||
        !TakeCount(&args, "--offset", 0, 65524, &offset, &found, &error) ||
        !TakeCount(&args, "--size", 1, 65525, &size, &hasSize, &error)) {
        return UsageError(call, error);
    }
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions(call, login, &o, &exit_code)) return exit_code;
    std::string name;
    if (!TakeName(call, &name, &exit_code)) return exit_code;
    AppSession s(o, call.app);
    if (!s.ok()) return s.exit_code();
    ULONG total = 0;
    if (ULONG rc = SKF_ReadFile(s.app(), name.data(), 0, 0, nullptr, &total); rc != SAR_OK) {
        return CallFailed("SKF_ReadFile", rc);
    }
    if (offset > total || (hasSize && offset + size > total)) {
        Error("the file holds " + std::to_string(total) + " bytes");
        return kExitUsage;
    }
    const uint64_t want = hasSize ? size : total - offset;
    std::vector<uint8_t> data(want);
    Progress progress("read", want);
    for (uint64_t done = 0; done < want;) {
        const ULONG n = static_cast<ULONG>(want - done < kPiece ? want - done : kPiece);
        ULONG len = n;
        if (ULONG rc = SKF_ReadFile(s.app(), name.data(), static_cast<ULONG>(offset + done), n,
                                    data.data() + done, &len);
            rc != SAR_OK) {
            return CallFailed("SKF_ReadFile", rc);
        }
        if (len != n) {  // the file changed under the read
            Error("the key gave " + std::to_string(len) + " of " + std::to_string(n) + " bytes at offset " +
                  std::to_string(offset + done));
            return kExitCallFailed;
        }
        done += n;
        progress.Update(done);
    }
    return WriteLocal(out, data) ? kExitOk : kExitIo;
}

int RunWrite(Call& call) {
    Args& args = call.args;
    std::string error, in;
    bool found = false;
    uint64_t offset = 0;
    const bool login = TakeFlag(&args, "--login");
    if (!TakeOption(&args, "--in", &in, &found, &error) ||
        !TakeCount(&args, "--offset", 0, 65524, &offset, &found, &error)) {
        return UsageError(call, error);
    }
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions(call, login, &o, &exit_code)) return exit_code;
    std::string name;
    if (!TakeName(call, &name, &exit_code)) return exit_code;
    if (login && PinFromPrompt(o) && IsStandardStream(in)) {
        return UsageError(call, "with --login and data on standard input, give the PIN with --pin-fd N");
    }
    std::vector<uint8_t> data;
    if (!ReadLocal(in, &data)) return kExitIo;
    if (data.empty()) return UsageError(call, "nothing to write");
    AppSession s(o, call.app);
    if (!s.ok()) return s.exit_code();
    ULONG total = 0;
    if (ULONG rc = SKF_ReadFile(s.app(), name.data(), 0, 0, nullptr, &total); rc != SAR_OK) {
        return CallFailed("SKF_ReadFile", rc);
    }
    if (offset + data.size() > total) {
        Error("the file holds " + std::to_string(total) + " bytes; " + std::to_string(data.size()) +
              " bytes at offset " + std::to_string(offset) + " do not fit");
        return kExitUsage;
    }
    Progress progress("written", data.size());
    for (size_t done = 0; done < data.size();) {
        const ULONG n = static_cast<ULONG>(data.size() - done < kPiece ? data.size() - done : kPiece);
        if (ULONG rc =
                SKF_WriteFile(s.app(), name.data(), static_cast<ULONG>(offset + done), data.data() + done, n);
            rc != SAR_OK) {
            return CallFailed("SKF_WriteFile", rc);
        }
        done += n;
        progress.Update(done);
    }
    Say("wrote %lu bytes to %s\n", static_cast<unsigned long>(data.size()), name.c_str());
    Data().Add("file", name).Add("written", static_cast<uint64_t>(data.size()));
    return kExitOk;
}

int RunDelete(Call& call) {
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions(call, true, &o, &exit_code)) return exit_code;
    std::string name;
    if (!TakeName(call, &name, &exit_code)) return exit_code;
    AppSession s(o, call.app);
    if (!s.ok()) return s.exit_code();
    if (ULONG rc = SKF_DeleteFile(s.app(), name.data()); rc != SAR_OK)
        return CallFailed("SKF_DeleteFile", rc);
    Say("deleted file %s\n", name.c_str());
    Data().Add("file", name);
    return kExitOk;
}

#define SKFTOOL_FILE_PIN                                                        \
    "The user PIN is asked for without echo; --pin-fd N reads it from file\n"   \
    "descriptor N, --pin-arg PIN takes it from the command line, where other\n" \
    "users of the machine may see it.\n"

const VerbRegistration kCreate({"file", "create", Scope::kApp, "NAME SIZE [--read R] [--write R]",
                                "create a file of SIZE bytes (1 to 65525)", "--read= --write=",
                                "--read and --write say who may read and write it: never, admin,\n"
                                "user, anyone (anyone).\n",
                                RunCreate});
const VerbRegistration kList({"file", "list", Scope::kApp, "", "the files of the application", "", nullptr,
                              RunList});
const VerbRegistration kInfo({"file", "info", Scope::kApp, "NAME", "a file's size and rights", "", nullptr,
                              RunInfo});
const VerbRegistration kRead({"file", "read", Scope::kApp,
                              "NAME [--out FILE] [--offset N] [--size N] [--login]",
                              "the file (from N, N bytes) to FILE or standard output",
                              "--out= --offset= --size= --login --pin-fd= --pin-arg=",
                              "--login logs the user in first (for files only the user may read).\n"
                              "Transfers of more than 4 KiB show their progress when standard error is a\n"
                              "terminal.\n" SKFTOOL_FILE_PIN,
                              RunRead});
const VerbRegistration kWrite({"file", "write", Scope::kApp, "NAME [--in FILE] [--offset N] [--login]",
                               "FILE (or standard input, '-') into the file at N",
                               "--in= --offset= --login --pin-fd= --pin-arg=",
                               "--login logs the user in first (for files only the user may write).\n"
                               "Transfers of more than 4 KiB show their progress when standard error is a\n"
                               "terminal.\n" SKFTOOL_FILE_PIN,
                               RunWrite});
const VerbRegistration kDelete({"file", "delete", Scope::kApp, "NAME [--pin-fd N]",
                                "log the user in, then delete the file",
                                "--pin-fd= --pin-arg=", SKFTOOL_FILE_PIN, RunDelete});

}  // namespace

}  // namespace skftool
