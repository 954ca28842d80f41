// SKF_VT.dll as an application sees it: loaded with LoadLibraryA and every
// exported function looked up with GetProcAddress by its plain name.
#pragma once

#include <string>
#include <vector>

#include "skf.h"
#include "winsys.h"

struct SkfDll {
#define SKF_NAME(name) decltype(&::name) name = nullptr;
#include "skf_names.inc"
#undef SKF_NAME

    void* module = nullptr;
    std::vector<std::string> missing;  // names GetProcAddress did not find

    // Loads the DLL at `path` (default: SKF_VT.dll beside the program).
    bool Load(const char* path = "SKF_VT.dll") {
        module = winsys::LoadDll(path);
        if (module == nullptr) return false;
        missing.clear();
#define SKF_NAME(name)                                                   \
    name = reinterpret_cast<decltype(name)>(winsys::Symbol(module, #name)); \
    if (name == nullptr) missing.push_back(#name);
#include "skf_names.inc"
#undef SKF_NAME
        return missing.empty();
    }
    bool Unload() {
        const bool ok = module != nullptr && winsys::FreeDll(module);
        module = nullptr;
        return ok;
    }
};
