// Container commands: container create|list|open|delete|type.
//
// create and delete log the user in first; the user PIN comes from a prompt
// without echo, --pin-fd N or --pin-arg PIN.
#include <cstdio>

#include "store_common.h"

namespace skftool {

namespace {

// Expects exactly APP, or APP and NAME when named is true, so it has to run after the options have
// been taken out of args. Without named, *name is left untouched. The limits count bytes, not
// characters: at three bytes each in UTF-8, ten Chinese characters fit an APP of 32 bytes and
// eleven do not.
bool TakeNames(const char* usage, Args* args, bool named, std::string* app, std::string* name,
               int* exit_code) {
    if (args->size() != (named ? 2u : 1u)) {
        *exit_code = UsageError("container", usage);
        return false;
    }
    *app = (*args)[0];
    if (app->empty() || app->size() > 32) {
        *exit_code = UsageError("container", "APP must be 1 to 32 bytes");
        return false;
    }
    if (named) {
        *name = (*args)[1];
        if (name->empty() || name->size() > 64) {
            *exit_code = UsageError("container", "NAME must be 1 to 64 bytes");
            return false;
        }
    }
    return true;
}

// Listing asks for no login: the false handed to TakeStoreOptions is the flag that RunNamed sets
// for create and delete.
int RunList(Args args) {
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions("container", &args, false, &o, &exit_code)) return exit_code;
    std::string app, unused;
    if (!TakeNames("container list APP", &args, false, &app, &unused, &exit_code)) return exit_code;
    AppSession s(o, app);
    if (!s.ok()) return s.exit_code();
    ULONG size = 0;
    // With a null buffer the call only tells how many bytes the list of names needs.
    if (ULONG rc = SKF_EnumContainer(s.app(), nullptr, &size); rc != SAR_OK) {
        return CallFailed("SKF_EnumContainer", rc);
    }
    // No containers is a success with no output. Leaving here also keeps the second call from
    // getting the data() of an empty vector, which may be null and would make it a size query
    // again.
    if (size == 0) return kExitOk;
    std::vector<char> list(size, 0);
    if (ULONG rc = SKF_EnumContainer(s.app(), list.data(), &size); rc != SAR_OK) {
        return CallFailed("SKF_EnumContainer", rc);
    }
    // The second enumeration may have updated size, so the names are split by the length it
    // reported and not by that of the buffer.
    for (const std::string& n : SplitNames(list, size)) printf("%s\n", n.c_str());
    return kExitOk;
}

// create, delete, open and type: one container NAME.
int RunNamed(const std::string& sub, Args args) {
    // Only the two commands that change the application need the user logged in; TakeStoreOptions
    // learns it here, before the session is opened with the options it filled in.
    const bool login = sub == "create" || sub == "delete";
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions("container", &args, login, &o, &exit_code)) return exit_code;
    std::string app, name;
    // Kept in a named string so that the pointer from c_str() stays valid during the TakeNames
    // call.
    const std::string usage = "container " + sub + " APP NAME";
    if (!TakeNames(usage.c_str(), &args, true, &app, &name, &exit_code)) return exit_code;
    AppSession s(o, app);
    if (!s.ok()) return s.exit_code();
    HCONTAINER h = nullptr;
    // Creating also opens the new container. Nothing more is done with it, so its handle is closed
    // at once.
    if (sub == "create") {
        if (ULONG rc = SKF_CreateContainer(s.app(), name.data(), &h); rc != SAR_OK) {
            return CallFailed("SKF_CreateContainer", rc);
        }
        SKF_CloseContainer(h);
        printf("created container %s\n", name.c_str());
        return kExitOk;
    }
    // Handled before the OpenContainer below, so the container is not held open by this command
    // while it is being deleted.
    if (sub == "delete") {
        if (ULONG rc = SKF_DeleteContainer(s.app(), name.data()); rc != SAR_OK) {
            return CallFailed("SKF_DeleteContainer", rc);
        }
        printf("deleted container %s\n", name.c_str());
        return kExitOk;
    }
    // Shared by open and type. For open, getting this far is the whole answer: a container that
    // cannot be opened has already ended the command with the error's exit code.
    OpenContainer c(s, name);
    if (!c.ok()) return c.exit_code();
    if (sub == "open") {
        printf("opened container %s\n", name.c_str());
        return kExitOk;
    }
    ULONG type = 0;
    if (ULONG rc = SKF_GetContainerType(c.get(), &type); rc != SAR_OK)
        return CallFailed("SKF_GetContainerType", rc);
    // Type 1 is printed as rsa and any other value as sm2, which is how a container without keys
    // comes to be shown as sm2.
    printf("%s\n", type == 1 ? "rsa" : "sm2");
    return kExitOk;
}

// Splits off the subcommand and hands the rest on by value, so the handlers can take options out
// of their own copy. The check for an empty list must come first, as front() and begin() + 1 need
// an element.
int RunContainer(const Args& in) {
    if (in.empty()) return UsageError("container", "container needs create, list, open, delete or type");
    const std::string sub = in.front();
    Args args(in.begin() + 1, in.end());
    if (sub == "list") return RunList(args);
    // RunNamed treats whatever is not create, delete or open as type, so a name added to this
    // condition needs its own branch there.
    if (sub == "create" || sub == "delete" || sub == "open" || sub == "type") return RunNamed(sub, args);
    return UsageError("container", "no container command '" + sub + "'");
}

// The byte limit of NAME in this text repeats the check in TakeNames; the two have to be changed
// together.
const CommandRegistration container_command({
    "container",
    "container create|list|open|delete|type APP [NAME] [--dev NAME]",
    "create, list, open, delete containers or tell their type",
    "  container list APP            the containers of the application\n"
    "  container create APP NAME     logs the user in, then creates NAME (1 to 64 bytes)\n"
    "  container delete APP NAME     logs the user in, then deletes NAME with its keys\n"
    "                                and certificates\n"
    "  container open APP NAME       tells whether NAME exists\n"
    "  container type APP NAME       rsa or sm2 (an empty container is sm2)\n"
    "\n"
    "The user PIN is asked for without echo; --pin-fd N reads it from file\n"
    "descriptor N, --pin-arg PIN takes it from the command line.\n",
    RunContainer,
});

}  // namespace

}  // namespace skftool
