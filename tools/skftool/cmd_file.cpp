// File commands: file create|list|info|read|write|delete.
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

// Accepts the four lower-case words exactly. On any other text *rights keeps its value and the
// result is false.
bool ParseRights(const std::string& text, ULONG* rights) {
    if (text == "never") {
        *rights = SECURE_NEVER_ACCOUNT;
    } else if (text == "admin") {
        *rights = SECURE_ADM_ACCOUNT;
    } else if (text == "user") {
        *rights = SECURE_USER_ACCOUNT;
    } else if (text == "anyone") {
        *rights = SECURE_ANYONE_ACCOUNT;
    } else {
        return false;
    }
    return true;
}

// A missing option is a success that leaves *rights alone, so the caller has to set the default
// beforehand. False means a message in *error.
bool TakeRights(Args* args, const char* name, ULONG* rights, std::string* error) {
    std::string text;
    bool found = false;
    if (!TakeOption(args, name, &text, &found, error)) return false;
    if (found && !ParseRights(text, rights)) {
        *error = std::string(name) + " is one of never, admin, user, anyone";
        return false;
    }
    return true;
}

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

// APP and NAME (or only APP), checked for their lengths.
bool TakeNames(const char* usage, Args* args, size_t count, std::string* app, std::string* name,
               int* exit_code) {
    // An exact count, so options must have been taken out before and any stray argument is refused
    // here. With a count of 1, *name is not touched.
    if (args->size() != count) {
        *exit_code = UsageError("file", std::string(usage));
        return false;
    }
    *app = (*args)[0];
    if (app->empty() || app->size() > 32) {
        *exit_code = UsageError("file", "APP must be 1 to 32 bytes");
        return false;
    }
    if (count > 1) {
        *name = (*args)[1];
        if (name->empty() || name->size() > 32) {
            *exit_code = UsageError("file", "NAME must be 1 to 32 bytes");
            return false;
        }
    }
    return true;
}

int RunCreate(Args args) {
    std::string error;
    // The defaults when --read or --write is not given; TakeRights leaves them as they are in that
    // case.
    ULONG read = SECURE_ANYONE_ACCOUNT, write = SECURE_ANYONE_ACCOUNT;
    if (!TakeRights(&args, "--read", &read, &error) || !TakeRights(&args, "--write", &write, &error)) {
        return UsageError("file", error);
    }
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions("file", &args, false, &o, &exit_code)) return exit_code;
    if (args.size() != 3) return UsageError("file", "file create APP NAME SIZE");
    // SIZE is taken off the end so that TakeNames finds just APP and NAME.
    const std::string sizeText = args.back();
    args.pop_back();
    std::string app, name;
    if (!TakeNames("file create APP NAME SIZE", &args, 2, &app, &name, &exit_code)) return exit_code;
    char* end = nullptr;
    // Base 0 reads the number as in C: 0x400 is 1024, and a leading zero means octal, so 010 is 8.
    const unsigned long size = strtoul(sizeText.c_str(), &end, 0);
    // errno need not be looked at, because on overflow strtoul returns its largest value, which is
    // above 65525. A leading minus is refused by itself, since strtoul would wrap the number
    // around.
    if (end == sizeText.c_str() || *end != '\0' || sizeText[0] == '-' || size < 1 || size > 65525) {
        return UsageError("file", "SIZE must be a number from 1 to 65525");
    }
    AppSession s(o, app);
    if (!s.ok()) return s.exit_code();
    if (ULONG rc = SKF_CreateFile(s.app(), name.data(), static_cast<ULONG>(size), read, write);
        rc != SAR_OK) {
        return CallFailed("SKF_CreateFile", rc);
    }
    printf("created file %s (%lu bytes)\n", name.c_str(), size);
    return kExitOk;
}

int RunList(Args args) {
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions("file", &args, false, &o, &exit_code)) return exit_code;
    std::string app, unused;
    if (!TakeNames("file list APP", &args, 1, &app, &unused, &exit_code)) return exit_code;
    AppSession s(o, app);
    if (!s.ok()) return s.exit_code();
    ULONG size = 0;
    // Two calls as for any enumeration here: the null buffer asks for the length, the second call
    // fills a buffer of that length.
    if (ULONG rc = SKF_EnumFiles(s.app(), nullptr, &size); rc != SAR_OK)
        return CallFailed("SKF_EnumFiles", rc);
    // An application with no files prints nothing and succeeds. It also avoids a second call with
    // the possibly null data() of an empty vector, which would ask for the size again.
    if (size == 0) return kExitOk;
    std::vector<char> list(size, 0);
    if (ULONG rc = SKF_EnumFiles(s.app(), list.data(), &size); rc != SAR_OK)
        return CallFailed("SKF_EnumFiles", rc);
    for (const std::string& n : SplitNames(list, size)) printf("%s\n", n.c_str());
    return kExitOk;
}

int RunInfo(Args args) {
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions("file", &args, false, &o, &exit_code)) return exit_code;
    std::string app, name;
    if (!TakeNames("file info APP NAME", &args, 2, &app, &name, &exit_code)) return exit_code;
    AppSession s(o, app);
    if (!s.ok()) return s.exit_code();
    FILEATTRIBUTE info{};
    if (ULONG rc = SKF_GetFileInfo(s.app(), name.data(), &info); rc != SAR_OK) {
        return CallFailed("SKF_GetFileInfo", rc);
    }
    // The precision limits the output to the field, as a name that fills FileName completely has
    // no terminating zero.
    printf("name:   %.*s\n", static_cast<int>(strnlen(info.FileName, sizeof(info.FileName))), info.FileName);
    printf("size:   %u\n", static_cast<unsigned>(info.FileSize));
    printf("read:   %s (0x%02X)\n", RightsName(info.ReadRights), static_cast<unsigned>(info.ReadRights));
    printf("write:  %s (0x%02X)\n", RightsName(info.WriteRights), static_cast<unsigned>(info.WriteRights));
    return kExitOk;
}

// Reads the wanted range into memory and hands it to WriteLocal at the end, so a read that fails
// halfway produces no partial output.
int RunRead(Args args) {
    std::string error, out;
    bool found = false, hasSize = false;
    uint64_t offset = 0, size = 0;
    // Taken first because TakeStoreOptions needs to know whether the session will log the user in.
    const bool login = TakeFlag(&args, "--login");
    if (!TakeOption(&args, "--out", &out, &found, &error) ||
        !TakeCount(&args, "--offset", 0, 65524, &offset, &found, &error) ||
        !TakeCount(&args, "--size", 1, 65525, &size, &hasSize, &error)) {
        return UsageError("file", error);
    }
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions("file", &args, login, &o, &exit_code)) return exit_code;
    std::string app, name;
    if (!TakeNames("file read APP NAME", &args, 2, &app, &name, &exit_code)) return exit_code;
    AppSession s(o, app);
    if (!s.ok()) return s.exit_code();
    ULONG total = 0;
    // A length of 0 with a null buffer reads nothing; the call is used for the file's size, which
    // comes back in total.
    if (ULONG rc = SKF_ReadFile(s.app(), name.data(), 0, 0, nullptr, &total); rc != SAR_OK) {
        return CallFailed("SKF_ReadFile", rc);
    }
    // The sum is formed in 64 bits and is at most 131049, so it cannot wrap. In a file of 1000
    // bytes, offset 900 with size 200 needs 1100 and is refused. An offset equal to the size
    // passes when --size is absent and gives an empty result.
    if (offset > total || (hasSize && offset + size > total)) {
        Error("the file holds " + std::to_string(total) + " bytes");
        return kExitUsage;
    }
    const uint64_t want = hasSize ? size : total - offset;
    std::vector<uint8_t> data(want);
    Progress progress("read", want);
    for (uint64_t done = 0; done < want;) {
        // The rest or a full piece, whichever is smaller: 500 bytes go as 240, 240 and 20. When
        // want is 0 the loop makes no call at all.
        const ULONG n = static_cast<ULONG>(want - done < kPiece ? want - done : kPiece);
        // len tells the call how much room there is and returns how much was read, so it is set
        // afresh for each piece.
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

// Local data is read and checked before the session is opened, and the space in the file is
// checked before the first piece goes out, so the foreseeable errors leave the file unchanged.
int RunWrite(Args args) {
    std::string error, in;
    bool found = false;
    uint64_t offset = 0;
    const bool login = TakeFlag(&args, "--login");
    if (!TakeOption(&args, "--in", &in, &found, &error) ||
        !TakeCount(&args, "--offset", 0, 65524, &offset, &found, &error)) {
        return UsageError("file", error);
    }
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions("file", &args, login, &o, &exit_code)) return exit_code;
    std::string app, name;
    if (!TakeNames("file write APP NAME", &args, 2, &app, &name, &exit_code)) return exit_code;
    // Both the typed PIN and the data would have to come from standard input. This has to be
    // refused before ReadLocal, which would use the input up.
    if (login && PinFromPrompt(o) && IsStandardStream(in)) {
        return UsageError("file", "with --login and data on standard input, give the PIN with --pin-fd N");
    }
    std::vector<uint8_t> data;
    if (!ReadLocal(in, &data)) return kExitIo;
    // Without data there is nothing to log in for, so the command ends before a session is opened.
    if (data.empty()) return UsageError("file", "nothing to write");
    AppSession s(o, app);
    if (!s.ok()) return s.exit_code();
    ULONG total = 0;
    // The same empty read as in RunRead, here to learn the size of the file that is about to be
    // written.
    if (ULONG rc = SKF_ReadFile(s.app(), name.data(), 0, 0, nullptr, &total); rc != SAR_OK) {
        return CallFailed("SKF_ReadFile", rc);
    }
    // A write does not make the file longer. An exact fit is allowed: 240 bytes at offset 760 end
    // at 1000 in a file of 1000 bytes, while offset 761 is refused.
    if (offset + data.size() > total) {
        Error("the file holds " + std::to_string(total) + " bytes; " + std::to_string(data.size()) +
              " bytes at offset " + std::to_string(offset) + " do not fit");
        return kExitUsage;
    }
    Progress progress("written", data.size());
    // The pieces go out in rising order and done counts the bytes the key has accepted. If a call
    // fails midway, the pieces before it stay written; there is no undoing.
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
    printf("wrote %zu bytes to %s\n", data.size(), name.c_str());
    return kExitOk;
}

// Login is requested unconditionally here, unlike in RunRead and RunWrite, where --login decides.
int RunDelete(Args args) {
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions("file", &args, true, &o, &exit_code)) return exit_code;
    std::string app, name;
    if (!TakeNames("file delete APP NAME", &args, 2, &app, &name, &exit_code)) return exit_code;
    AppSession s(o, app);
    if (!s.ok()) return s.exit_code();
    if (ULONG rc = SKF_DeleteFile(s.app(), name.data()); rc != SAR_OK)
        return CallFailed("SKF_DeleteFile", rc);
    printf("deleted file %s\n", name.c_str());
    return kExitOk;
}

// Picks the handler by the first argument and gives it a copy of the rest, from which it takes its
// own options. The empty case is answered first, because front() and begin() + 1 need at least one
// element.
int RunFile(const Args& in) {
    if (in.empty()) return UsageError("file", "file needs create, list, info, read, write or delete");
    const std::string sub = in.front();
    Args args(in.begin() + 1, in.end());
    if (sub == "create") return RunCreate(args);
    if (sub == "list") return RunList(args);
    if (sub == "info") return RunInfo(args);
    if (sub == "read") return RunRead(args);
    if (sub == "write") return RunWrite(args);
    if (sub == "delete") return RunDelete(args);
    return UsageError("file", "no file command '" + sub + "'");
}

// The sizes, default rights and options in this text are maintained by hand beside the checks in
// RunCreate, RunRead and RunWrite, so a changed limit or option has to be changed here too.
const CommandRegistration file_command({
    "file",
    "file create|list|info|read|write|delete APP [NAME] ... [--dev NAME]",
    "create, list, read, write or delete the files of an application",
    "  file create APP NAME SIZE     a file of SIZE bytes (1 to 65525)\n"
    "      [--read R] [--write R]    who may read / write it: never, admin, user,\n"
    "                                anyone (anyone)\n"
    "  file list APP                 the files of the application\n"
    "  file info APP NAME            size and rights\n"
    "  file read APP NAME [--out FILE] [--offset N] [--size N] [--login]\n"
    "                                the file (from N, N bytes) to FILE or standard output\n"
    "  file write APP NAME [--in FILE] [--offset N] [--login]\n"
    "                                FILE (or standard input, '-') into the file at N\n"
    "  file delete APP NAME          logs the user in, then deletes the file\n"
    "\n"
    "delete, and read and write with --login, ask for the user PIN without echo;\n"
    "--pin-fd N reads it from file descriptor N, --pin-arg PIN takes it from the\n"
    "command line, where other users of the machine may see it. Transfers of more\n"
    "than 4 KiB show their progress when standard error is a terminal.\n",
    RunFile,
});

}  // namespace

}  // namespace skftool
