// Container commands: container list, create, delete, open, type.
//
// create and delete log the user in first; the user PIN comes from a prompt
// without echo, --pin-fd N or --pin-arg PIN.
#include <cstdio>

#include "store_common.h"

namespace skftool {

namespace {

int RunList(Call& call) {
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions(call, false, &o, &exit_code)) return exit_code;
    if (int rc = NoExtraArguments(call, call.args); rc != kExitOk) return rc;
    AppSession s(o, call.app);
    if (!s.ok()) return s.exit_code();
    return PrintNames(SKF_EnumContainer, s.app(), "SKF_EnumContainer", "containers");
}

// create, delete, open and type: the container of the call.
int RunNamed(Call& call) {
    const std::string& sub = call.verb;
    const bool login = sub == "create" || sub == "delete";
    StoreOptions o;
    int exit_code = kExitOk;
    if (!TakeStoreOptions(call, login, &o, &exit_code)) return exit_code;
    if (int rc = NoExtraArguments(call, call.args); rc != kExitOk) return rc;
    std::string name = call.container;
    AppSession s(o, call.app);
    if (!s.ok()) return s.exit_code();
    Data().Add("container", name);
    HCONTAINER h = nullptr;
    if (sub == "create") {
        if (ULONG rc = SKF_CreateContainer(s.app(), name.data(), &h); rc != SAR_OK) {
            return CallFailed("SKF_CreateContainer", rc);
        }
        SKF_CloseContainer(h);
        Say("created container %s\n", name.c_str());
        return kExitOk;
    }
    if (sub == "delete") {
        if (ULONG rc = SKF_DeleteContainer(s.app(), name.data()); rc != SAR_OK) {
            return CallFailed("SKF_DeleteContainer", rc);
        }
        Say("deleted container %s\n", name.c_str());
        return kExitOk;
    }
    OpenContainer c(s, name);
    if (!c.ok()) return c.exit_code();
    if (sub == "open") {
        Say("opened container %s\n", name.c_str());
        return kExitOk;
    }
    ULONG type = 0;
    if (ULONG rc = SKF_GetContainerType(c.get(), &type); rc != SAR_OK)
        return CallFailed("SKF_GetContainerType", rc);
    const char* typeName = type == 1 ? "rsa" : "sm2";
    Say("%s\n", typeName);
    Data().Add("type", typeName);
    return kExitOk;
}

const VerbRegistration kList({"container", "list", Scope::kApp, "", "the containers of the application", "",
                              nullptr, RunList});
const VerbRegistration kCreate({"container", "create", Scope::kContainer, "[--pin-fd N]",
                                "log the user in, then create the container (1 to 64 bytes)",
                                "--pin-fd= --pin-arg=", SKFTOOL_USER_PIN_HELP, RunNamed});
const VerbRegistration kDelete({"container", "delete", Scope::kContainer, "[--pin-fd N]",
                                "log the user in, then delete the container with its keys and certificates",
                                "--pin-fd= --pin-arg=", SKFTOOL_USER_PIN_HELP, RunNamed});
const VerbRegistration kOpen({"container", "open", Scope::kContainer, "", "tell whether the container exists",
                              "", nullptr, RunNamed});
const VerbRegistration kType({"container", "type", Scope::kContainer, "",
                              "rsa or sm2 (an empty container is sm2)", "", nullptr, RunNamed});

}  // namespace

}  // namespace skftool
