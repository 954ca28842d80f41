// The shared library as applications see it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_env.h"

namespace {

TEST(SharedLibrary, ExportsOnlySkfSymbols) {
    // Lists the dynamic symbols that the library itself defines, one per line as address, type and
    // name.
    std::string cmd = std::string("nm -D --defined-only ") + SKF_VT_LIBRARY_PATH;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    int skf = 0;
    std::vector<std::string> others;
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::istringstream in(line);
        std::string addr, type, name;
        in >> addr >> type >> name;
        // A line with fewer than three fields leaves the name empty and is skipped.
        if (name.empty()) continue;
        if (name.rfind("SKF_", 0) == 0) {
            ++skf;
        } else {
            others.push_back(name);
        }
    }
    ASSERT_EQ(pclose(p), 0);
    // Without this, an empty listing would pass, as it holds no foreign symbols either.
    EXPECT_GT(skf, 0);
    // The message is built just on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(others.empty()) << "first foreign symbol: " << others.front();
}

TEST(SharedLibrary, LoadAndUnloadAreLogged) {
    std::string dir = MakeTempDir();
    // Must be set before dlopen, because loading already writes to the log.
    setenv("SKF_VT_LOG_DIR", dir.c_str(), 1);
    void* lib = dlopen(SKF_VT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    ASSERT_NE(dlsym(lib, "SKF_CloseHandle"), nullptr);
    // The stop entry is written on unload, so the library is closed before the files are read.
    dlclose(lib);
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
        EXPECT_EQ(e.path().filename().string().rfind("veltrane_", 0), 0u);
    }
    size_t attach = text.find("\xBD\xF8\xB3\xCC\xB5\xF7\xD3\xC3 \r\n");  // "进程调用 "
    size_t detach = text.find("\xBD\xF8\xB3\xCC\xCD\xA3\xD6\xB9 \r\n\r\n\r\n");  // "进程停止 "
    EXPECT_NE(text.find("hModule = "), std::string::npos);
    ASSERT_NE(attach, std::string::npos);
    ASSERT_NE(detach, std::string::npos);
    EXPECT_LT(attach, detach);
}

}  // namespace
