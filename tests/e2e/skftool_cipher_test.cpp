// skftool devauth, encrypt and decrypt against a real virtual key.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "vkey_fixture.h"

#ifdef SKF_VT_SKFTOOL_PATH

extern char** environ;

namespace {

struct ToolRun {
    int exit_code = -1;
    std::string out, err;
};

// Runs skftool; `fdText` (when not empty) is readable on descriptor 3.
ToolRun Tool(const std::vector<std::string>& words, const std::string& fdText = {}) {
    std::vector<std::string> args = {SKF_VT_SKFTOOL_PATH};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2], in3[2];
    ToolRun r;
    if (pipe(out) != 0 || pipe(err) != 0 || pipe(in3) != 0) return r;
    if (write(in3[1], fdText.data(), fdText.size()) != static_cast<ssize_t>(fdText.size())) return r;
    close(in3[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_adddup2(&fa, in3[0], 3);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, SKF_VT_SKFTOOL_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    close(in3[0]);
    if (spawned != 0) return r;
    auto slurp = [](int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    };
    r.out = slurp(out[0]);
    r.err = slurp(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class SkftoolCipherTest : public e2e::VKeyTest {};

const char* kKeyHex = "8899aabbccddeeff0011223344556677";

TEST_F(SkftoolCipherTest, DevAuth) {
    ASSERT_TRUE(StartKey("k0"));
    ToolRun r = Tool({"devauth", "--default"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = Tool({"devauth", "--key", kKeyHex});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SAR_FAIL"), std::string::npos) << r.err;
    r = Tool({"devauth", "--key-fd", "3"}, "31323334353637383132333435363738\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Tool({"devauth"}).exit_code, 2);
    EXPECT_EQ(Tool({"devauth", "--key", "0011"}).exit_code, 2);
}

TEST_F(SkftoolCipherTest, EncryptThenDecrypt) {
    ASSERT_TRUE(StartKey("k0"));
    const std::string plain = dir() + "/plain", cipher = dir() + "/cipher";
    std::ofstream(plain, std::ios::binary) << "seventeen bytes!!";
    for (const char* alg : {"sm1-cbc", "ssf33-ecb", "sm4-cbc", "3des-ecb"}) {
        SCOPED_TRACE(alg);
        const std::string key =
            std::string(alg) == "3des-ecb" ? std::string(kKeyHex) + "0102030405060708" : kKeyHex;
        const bool cbc = std::string(alg).find("cbc") != std::string::npos;
        std::vector<std::string> iv =
            cbc ? std::vector<std::string>{"--iv", kKeyHex} : std::vector<std::string>{};
        std::vector<std::string> words = {"encrypt", "--alg", alg,   "--key-fd", "3",
                                          "--pad",   "--in",  plain, "--out",    cipher};
        words.insert(words.end(), iv.begin(), iv.end());
        ToolRun r = Tool(words, key + "\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::ifstream c(cipher, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(c), {}).size(), 32u);
        words = {"decrypt", "--alg", alg, "--key", key, "--pad", "--in", cipher};
        words.insert(words.end(), iv.begin(), iv.end());
        r = Tool(words);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "seventeen bytes!!");
        EXPECT_EQ(r.err.find(key), std::string::npos);
    }
    // Without padding the data must be whole blocks.
    ToolRun r = Tool({"encrypt", "--alg", "sm4-ecb", "--key", kKeyHex, "--in", plain});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SAR_INDATALENERR"), std::string::npos);
    EXPECT_EQ(Tool({"encrypt", "--alg", "rc4", "--key", kKeyHex, "--in", plain}).exit_code, 2);
}

}  // namespace

#endif
