// skftool's app and pin commands against a real virtual key: PINs given on a
// file descriptor or by explicit options, output, exit codes, and no PIN in
// what the tool prints.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "known_secrets.h"
#include "skftool_runner.h"
#include "vkey_fixture.h"

#ifdef SKF_VT_SKFTOOL_PATH

extern char** environ;

namespace {

using ToolResult = e2e::ToolRun;

std::string ReadAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Runs skftool with `secrets` readable on file descriptor 3 (one per line).
ToolResult Tool(const std::vector<std::string>& words, const std::vector<std::string>& secrets = {}) {
    return e2e::RunSkftool(words, e2e::Lines(secrets));
}

// Runs skftool with a new pseudo-terminal as its controlling terminal (its
// standard streams stay pipes); `answer` is typed at the terminal once the
// prompt has appeared. *terminal receives everything the terminal showed.
ToolResult ToolOnTerminal(const std::vector<std::string>& words, const std::string& prompt,
                          const std::string& answer, std::string* terminal) {
    ToolResult r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    const std::string slave = ptsname(master);
    std::vector<std::string> args = {SKF_VT_SKFTOOL_PATH};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Opened after the new session began: it becomes the controlling terminal.
    posix_spawn_file_actions_addopen(&fa, 100, slave.c_str(), O_RDWR, 0);  // clear of the pipes
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, SKF_VT_SKFTOOL_PATH, &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) return r;
    // Read the terminal until the prompt, type the answer, read on until the
    // program has gone (at most a few seconds each).
    auto readSome = [&](int timeout_ms) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[256];
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) return false;
        terminal->append(buf, static_cast<size_t>(n));
        return true;
    };
    while (terminal->find(prompt) == std::string::npos && readSome(5000)) {
    }
    const std::string line = answer + "\n";
    if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return r;
    r.out = ReadAll(out[0]);
    r.err = ReadAll(err[0]);
    while (readSome(200)) {
    }
    close(out[0]);
    close(err[0]);
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e2e::KeepToolOutput("terminal", *terminal);
    e2e::KeepToolOutput("standard output", r.out);
    e2e::KeepToolOutput("standard error", r.err);
    return r;
}

class SkftoolAppPinTest : public e2e::VKeyTest {};

const std::string kAdmin = e2e::kToolAdminPin, kUser = e2e::kToolUserPin, kNewUser = e2e::kToolNewUserPin;

TEST_F(SkftoolAppPinTest, ApplicationsAndPins) {
    ASSERT_TRUE(StartKey("k0"));
    std::vector<std::string> printed;  // everything the tool printed
    auto run = [&](const std::vector<std::string>& words, const std::vector<std::string>& secrets = {}) {
        ToolResult r = Tool(words, secrets);
        printed.push_back(r.out + r.err);
        return r;
    };

    ToolResult r = run({"app", "create", "TOOLAPP", "--user-retry", "4", "--pin-fd", "3"}, {kAdmin, kUser});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "created application TOOLAPP\n");
    r = run({"app", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "TOOLAPP\n");
    r = run({"app", "open", "TOOLAPP"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run({"app", "open", "OTHER"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SAR_APPLICATION_NOT_EXISTS"), std::string::npos) << r.err;

    r = run({"pin", "verify", "TOOLAPP", "--pin-fd", "3"}, {e2e::kWrongPin});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SAR_PIN_INCORRECT"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 tries left"), std::string::npos) << r.err;
    r = run({"pin", "info", "TOOLAPP"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "User PIN: 3 tries left of 10\n");
    r = run({"pin", "verify", "TOOLAPP", "--pin-fd", "3"}, {kUser});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "User PIN verified\n");
    r = run({"pin", "verify", "TOOLAPP", "--admin", "--pin-arg", kAdmin});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Administrator PIN verified\n");

    r = run({"pin", "change", "TOOLAPP", "--pin-fd", "3"}, {kUser, kNewUser});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "User PIN changed\n");
    r = run({"pin", "verify", "TOOLAPP", "--pin-fd", "3"}, {kUser});
    EXPECT_EQ(r.exit_code, 1);
    r = run({"pin", "unblock", "TOOLAPP", "--pin-fd", "3"}, {kAdmin, kUser});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run({"pin", "verify", "TOOLAPP", "--pin-fd", "3"}, {kUser});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run({"pin", "change", "TOOLAPP", "--admin", "--old-pin-arg", kAdmin, "--new-pin-arg", kNewUser});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Administrator PIN changed\n");

    r = run({"app", "delete", "TOOLAPP"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = run({"app", "list"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");

    for (const auto& text : printed) {
        for (const auto& pin : {kAdmin, kUser, kNewUser})
            EXPECT_EQ(text.find(pin), std::string::npos) << text;
    }
}

TEST_F(SkftoolAppPinTest, AuthenticationKeyAndUsageErrors) {
    ASSERT_TRUE(StartKey("k0"));
    // The key on a descriptor, before the PINs on the same one.
    ToolResult r = Tool({"app", "create", "B", "--auth-key-fd", "3", "--pin-fd", "3"},
                        {"00112233445566778899aabbccddeeff", kAdmin, kUser});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SKF_DevAuth failed: SAR_FAIL"), std::string::npos) << r.err;
    r = Tool({"app", "create", "B", "--auth-key-fd", "3", "--pin-fd", "3"},
             {"31323334353637383132333435363738", kAdmin, kUser});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = Tool({"app", "delete", "B", "--auth-key-fd", "3"}, {"31323334353637383132333435363738"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A wrong authentication key: the device authentication fails.
    r = Tool({"app", "create", "A", "--auth-key", "00112233445566778899aabbccddeeff", "--pin-fd", "3"},
             {kAdmin, kUser});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SKF_DevAuth failed: SAR_FAIL"), std::string::npos) << r.err;
    r = Tool({"app", "create", "A", "--auth-key", "31323334353637383132333435363738", "--pin-fd", "3"},
             {kAdmin, kUser});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    const std::vector<std::vector<std::string>> usage = {
        {"app"},
        {"app", "rename", "A"},
        {"app", "create", std::string(33, 'n'), "--pin-fd", "3"},
        {"app", "create", "A", "--admin-retry", "16", "--pin-fd", "3"},
        {"app", "create", "A", "--rights", "everyone", "--pin-fd", "3"},
        {"app", "create", "A", "--auth-key", "0011", "--pin-fd", "3"},
        {"app", "delete"},
        {"pin", "verify"},
        {"pin", "verify", "A", "--pin-fd", "x"},
        {"pin", "teleport", "A"},
    };
    for (const auto& words : usage) {
        r = Tool(words, {kAdmin, kUser});
        EXPECT_EQ(r.exit_code, 2) << words.size() << " " << words.back() << ": " << r.err;
    }
    // A PIN of bad length reaches the library, which refuses it.
    r = Tool({"pin", "verify", "A", "--pin-arg", std::string(17, '7')});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SAR_PIN_LEN_RANGE"), std::string::npos) << r.err;
    // --pin-fd without enough lines.
    r = Tool({"pin", "change", "A", "--pin-fd", "3"}, {kUser});
    EXPECT_EQ(r.exit_code, 2);
}

TEST_F(SkftoolAppPinTest, PromptWithoutEcho) {
    ASSERT_TRUE(StartKey("k0"));
    ToolResult r = Tool({"app", "create", "TTY", "--pin-fd", "3"}, {kAdmin, kUser});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string terminal;
    r = ToolOnTerminal({"pin", "verify", "TTY"}, "User PIN: ", kUser, &terminal);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "User PIN verified\n");
    EXPECT_NE(terminal.find("User PIN: "), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find(kUser), std::string::npos) << "the PIN was echoed: " << terminal;
}

#ifdef SKF_VT_FOREIGN_SKF_PATH
// Another maker's SKF library loaded first (preloaded under the tool): it
// exports SKF_EnumApplication and SKF_DeleteApplication too. Creation still
// runs the library's own ones: the application that is there goes, the
// foreign functions never run.
TEST_F(SkftoolAppPinTest, CreationUnderAnotherSkfLibraryCallsItsOwnFunctions) {
    ASSERT_TRUE(StartKey("k0"));
    ToolResult r = Tool({"app", "create", "OLD", "--pin-fd", "3"}, {kAdmin, kUser});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string savedAsan = asan != nullptr ? asan : "";
    // A sanitizer runtime loaded as a library would insist on coming first.
    setenv("ASAN_OPTIONS", (savedAsan + ":verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", SKF_VT_FOREIGN_SKF_PATH, 1);
    r = Tool({"app", "create", "NEW", "--pin-fd", "3"}, {kAdmin, kUser});
    unsetenv("LD_PRELOAD");
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("foreign"), std::string::npos) << r.err;
    r = Tool({"app", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "NEW\n") << "the old application was deleted by the library's own functions";
}
#endif  // SKF_VT_FOREIGN_SKF_PATH

}  // namespace

#endif  // SKF_VT_SKFTOOL_PATH
