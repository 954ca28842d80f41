// skftool devauth, encrypt and decrypt against a real virtual key.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "known_secrets.h"
#include "skftool_runner.h"
#include "vkey_fixture.h"

#ifdef SKF_VT_SKFTOOL_PATH

namespace {

using e2e::ToolRun;

// Both tests judge the tool by its exit code: 0 for success, 1 when the library refuses, 2 for a
// usage error. fdText is the text on descriptor 3 and goes with --key-fd 3.
ToolRun Tool(const std::vector<std::string>& words, const std::string& fdText = {}) {
    return e2e::RunSkftool(words, fdText);
}

class SkftoolCipherTest : public e2e::VKeyTest {};

const char* kKeyHex = e2e::kToolKeyHex;

TEST_F(SkftoolCipherTest, DevAuth) {
    ASSERT_TRUE(StartKey("k0"));
    ToolRun r = Tool({"devauth", "--default"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A well-formed key that is not the device's own reaches the library and fails there, so the
    // exit code is 1 with a result code's name.
    r = Tool({"devauth", "--key", kKeyHex});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SAR_FAIL"), std::string::npos) << r.err;
    r = Tool({"devauth", "--key-fd", "3"}, "31323334353637383132333435363738\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // No key at all and a key of only two bytes are both usage errors.
    EXPECT_EQ(Tool({"devauth"}).exit_code, 2);
    EXPECT_EQ(Tool({"devauth", "--key", "0011"}).exit_code, 2);
}

TEST_F(SkftoolCipherTest, EncryptThenDecrypt) {
    ASSERT_TRUE(StartKey("k0"));
    const std::string plain = dir() + "/plain", cipher = dir() + "/cipher";
    // 17 bytes is one more than a 16-byte block, so padding has to add a second one. The temporary
    // stream closes at the semicolon, before the tool reads the file.
    std::ofstream(plain, std::ios::binary) << "seventeen bytes!!";
    for (const char* alg : {"sm1-cbc", "ssf33-ecb", "sm4-cbc", "3des-ecb"}) {
        SCOPED_TRACE(alg);
        // 3DES takes 24 bytes of key: the 16 of kKeyHex and 8 more.
        const std::string key =
            std::string(alg) == "3des-ecb" ? std::string(kKeyHex) + "0102030405060708" : kKeyHex;
        const bool cbc = std::string(alg).find("cbc") != std::string::npos;
        std::vector<std::string> iv =
            cbc ? std::vector<std::string>{"--iv", e2e::kToolIvHex} : std::vector<std::string>{};
        std::vector<std::string> words = {"encrypt", "--alg", alg,   "--key-fd", "3",
                                          "--pad",   "--in",  plain, "--out",    cipher};
        words.insert(words.end(), iv.begin(), iv.end());
        ToolRun r = Tool(words, key + "\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::ifstream c(cipher, std::ios::binary);
        // 17 bytes become 32 for 3des-ecb too; padding to its own 8-byte block would give 24.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(c), {}).size(), 32u);
        // Encryption read the key from descriptor 3; decryption takes it as an argument, so both
        // routes must yield the same key.
        words = {"decrypt", "--alg", alg, "--key", key, "--pad", "--in", cipher};
        words.insert(words.end(), iv.begin(), iv.end());
        r = Tool(words);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "seventeen bytes!!");
        // The key was on the command line, and messages must not repeat it.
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
