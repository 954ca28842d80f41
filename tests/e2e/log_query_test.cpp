// The cost of logging when the log folder is absent: one query of the
// folder per exported call, and nothing else beyond the exchange with the
// key. A small probe program (log_query_probe.c, on the shared library)
// runs under `strace -f` against a real vkey; the system calls its calling
// thread makes between two markers are counted.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "frame/log.h"
#include "vkey_fixture.h"

namespace {

class LogQueryTest : public e2e::VKeyTest {
  protected:
    struct Trace {
        int exitCode = -1;
        int folderQueries = 0;                 // lines naming the log folder
        std::map<std::string, int> others;     // other system calls, by name
    };

    // Runs the probe under strace with the log folder set to a missing path
    // and returns what its calling thread did between the markers.
    Trace Run(int calls, const char* kind) {
        const std::string folder = dir() + "/no-such-log-folder";
        const std::string out = dir() + "/strace.txt";
        setenv("SKF_VT_LOG_DIR", folder.c_str(), 1);
        // LeakSanitizer cannot run under ptrace: a sanitizer build's probe
        // runs without it.
        const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o '" + out +
                                    "' '" SKF_VT_LOG_QUERY_PROBE "' " +
                                    std::to_string(calls) + " " + kind;
        const int status = std::system(command.c_str());
        Trace t;
        t.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(out);
        const std::regex call(R"(^(\d+)\s+(\w+)\()");
        std::string line, thread;
        bool inside = false;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, call)) continue;  // resumed halves, signals, exits
            if (line.find("/skf-vt-probe/begin") != std::string::npos) {
                inside = true;
                thread = m[1];
                continue;
            }
            if (line.find("/skf-vt-probe/end") != std::string::npos) break;
            if (!inside || m[1] != thread) continue;
            if (line.find(folder) != std::string::npos) {
                ++t.folderQueries;
            } else {
                ++t.others[m[2]];
            }
        }
        return t;
    }
};

TEST_F(LogQueryTest, OneFolderQueryPerCallAndOnlyTheExchangeBesides) {
    ASSERT_EQ(std::system("strace -V >/dev/null 2>&1"), 0) << "strace is needed (scripts/install-deps.sh)";
    ASSERT_TRUE(StartKey("k0"));
    struct Case {
        const char* kind;
        int calls;
        int queries;   // one per exported call
        int reports;   // feature reports sent and received
    };
    const Case cases[] = {
        {"random", 1, 1, 2},    // SKF_GenRandom(8): one command, two reports
        {"random", 5, 5, 10},
        {"transmit", 1, 1, 2},  // SKF_Transmit of GET CHALLENGE
        {"digest", 1, 3, 0},    // SKF_DigestInit, SKF_Digest, SKF_CloseHandle: no command
    };
    for (const Case& c : cases) {
        const Trace t = Run(c.calls, c.kind);
        ASSERT_EQ(t.exitCode, 0) << c.kind;
        EXPECT_EQ(t.folderQueries, c.queries) << c.kind << " x" << c.calls;
        std::map<std::string, int> expected;
        if (c.reports > 0) expected = {{"sendto", c.reports}, {"recvfrom", c.reports}};
        EXPECT_EQ(t.others, expected) << c.kind << " x" << c.calls;
    }
}

// A folder made or removed between two calls counts from the next call.
TEST_F(LogQueryTest, AFolderMadeOrRemovedCountsFromTheNextCall) {
    ASSERT_TRUE(StartKey("k0"));
    const std::string folder = dir() + "/log-made-later";
    setenv("SKF_VT_LOG_DIR", folder.c_str(), 1);
    RereadLogSettingForTest();
    DEVHANDLE h = ConnectKey();
    ASSERT_NE(h, nullptr);
    BYTE random[8];
    auto logged = [&] {
        std::string all;
        if (!std::filesystem::exists(folder)) return all;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    };
    ASSERT_EQ(SKF_GenRandom(h, random, 8), SAR_OK);
    EXPECT_FALSE(std::filesystem::exists(folder));  // never made by the library

    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(SKF_GenRandom(h, random, 8), SAR_OK);
    const std::string text = logged();
    EXPECT_NE(text.find("SKF_GenRandom"), std::string::npos);
    EXPECT_NE(text.find("device_transmit_hid"), std::string::npos);  // the call's later lines too

    std::filesystem::remove_all(folder);
    ASSERT_EQ(SKF_GenRandom(h, random, 8), SAR_OK);
    EXPECT_FALSE(std::filesystem::exists(folder));
    SKF_DisConnectDev(h);
}

}  // namespace
