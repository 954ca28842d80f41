// A virtual key k0 holding application APP, worked on with skftool as a
// script would: the tool's runs, local files in and out, and the user PIN
// given on descriptor 3.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "known_secrets.h"
#include "skftool_runner.h"
#include "vkey_fixture.h"

namespace e2e {

class SkftoolAppTest : public VKeyTest {
  protected:
    static inline const std::string kAdmin = kAdminPin, kUser = kUserPin;

    // Starts k0 and creates APP with kAdmin and kUser (call it from SetUp
    // through ASSERT_NO_FATAL_FAILURE).
    void StartKeyWithApp() {
        ASSERT_TRUE(StartKey("k0"));
        const ToolRun r = Tool({"app", "create", "APP", "--pin-fd", "3"}, Lines({kAdmin, kUser}));
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    static ToolRun Tool(const std::vector<std::string>& words, const std::string& fd3 = {}) {
        return RunSkftool(words, fd3);
    }
    // Runs skftool with --pin-fd 3 added and kUser on descriptor 3.
    static ToolRun UserTool(std::vector<std::string> words) {
        words.insert(words.end(), {"--pin-fd", "3"});
        return RunSkftool(words, Lines({kUser}));
    }
    std::string Path(const std::string& name) const { return dir() + "/" + name; }
    static void Save(const std::string& path, const std::vector<uint8_t>& data) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    static std::vector<uint8_t> Load(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

}  // namespace e2e
