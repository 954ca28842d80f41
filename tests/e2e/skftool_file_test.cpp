// skftool's file, container and cert commands against a real virtual key:
// local files in and out, standard output, DER and PEM, exit codes.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "skftool_fixture.h"
#include "store_helpers.h"

#ifdef SKF_VT_SKFTOOL_PATH

namespace {

using e2e::RunSkftool;
using e2e::ToolRun;

// Each test gets a fresh key whose APP holds no files and no containers yet, which is why the list
// commands below can be compared with their whole output.
class SkftoolStoreTest : public e2e::SkftoolAppTest {
  protected:
    void SetUp() override {
        SkftoolAppTest::SetUp();
        // A fatal ASSERT inside StartKeyWithApp returns only from that helper. The macro makes
        // SetUp stop as well, and gtest then skips the test body instead of running it without
        // APP.
        ASSERT_NO_FATAL_FAILURE(StartKeyWithApp());
    }
};

TEST_F(SkftoolStoreTest, FileCommands) {
    // The content has exactly the size the file is created with, so the last valid offset is 4999
    // and the limit checks below are exact.
    const auto content = e2e::Pattern(5000, 9);
    Save(Path("in.bin"), content);
    // Writing is opened to anyone because the write that follows goes through Tool, which gives no
    // PIN.
    ToolRun r = Tool({"file", "create", "APP", "data", "5000", "--write", "anyone"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Tool({"file", "write", "APP", "data", "--in", Path("in.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // RunSkftool connects standard error to a pipe, so the tool must stay silent there even on a
    // successful transfer.
    EXPECT_EQ(r.err, "") << "no progress when standard error is no terminal";
    r = Tool({"file", "read", "APP", "data", "--out", Path("out.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Load(Path("out.bin")), content);
    // Without --size the read runs to the end of the file: 5000 - 4990 leaves 10 bytes. They are
    // raw bytes, compared as a string with its length, so a zero byte would not cut the comparison
    // short.
    r = Tool({"file", "read", "APP", "data", "--offset", "4990", "--out", "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(content.begin() + 4990, content.end()));
    // 4999 + 2 = 5001, one byte more than the file holds. This ends with 2, unlike the 1 of the
    // read of a deleted file below.
    r = Tool({"file", "read", "APP", "data", "--offset", "4999", "--size", "2"});
    EXPECT_EQ(r.exit_code, 2) << "past the end";
    r = Tool({"file", "info", "APP", "data"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("size:   5000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read:   anyone (0xFF)"), std::string::npos) << r.out;
    r = Tool({"file", "list", "APP"});
    EXPECT_EQ(r.out, "data\n");
    // Deleting is done with the user PIN, and the PIN must not turn up in the output.
    r = UserTool({"file", "delete", "APP", "data"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(kUser), std::string::npos);
    r = Tool({"file", "list", "APP"});
    EXPECT_EQ(r.out, "");
    r = Tool({"file", "read", "APP", "data"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SAR_FILEERR"), std::string::npos) << r.err;
    r = Tool({"file", "create", "APP", std::string(33, 'n'), "10"});
    EXPECT_EQ(r.exit_code, 2);
}

TEST_F(SkftoolStoreTest, ContainerCommands) {
    ToolRun r = UserTool({"container", "create", "APP", "box"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Tool({"container", "list", "APP"});
    EXPECT_EQ(r.out, "box\n");
    // No key pair has been generated in box, yet a type is already reported for it.
    r = Tool({"container", "type", "APP", "box"});
    EXPECT_EQ(r.out, "sm2\n");
    r = Tool({"container", "open", "APP", "nothere"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SAR_FILE_NOT_EXIST"), std::string::npos) << r.err;
    // The PIN option is spelled out here because UserTool would supply the right PIN. The message
    // must name the PIN check as the call that failed.
    r = Tool({"container", "create", "APP", "other", "--pin-fd", "3"}, e2e::Lines({"Wr0ng#Pin"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SKF_VerifyPIN"), std::string::npos) << r.err;
    r = UserTool({"container", "delete", "APP", "box"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With box deleted, an empty list also shows that the create refused for its PIN left no
    // container "other" behind.
    r = Tool({"container", "list", "APP"});
    EXPECT_EQ(r.out, "");
}

TEST_F(SkftoolStoreTest, CertificatesInDerAndPem) {
    ASSERT_EQ(UserTool({"container", "create", "APP", "box"}).exit_code, 0);
    // These bytes are a test pattern and no real certificate, so the test relies on import and
    // export carrying them unchanged without judging their content.
    const auto der = e2e::Pattern(1234, 5);
    Save(Path("cert.der"), der);
    ToolRun r = UserTool({"cert", "import", "APP", "box", "--in", Path("cert.der")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Tool({"cert", "export", "APP", "box", "--out", Path("back.der")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Load(Path("back.der")), der);

    r = Tool({"cert", "export", "APP", "box", "--pem"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test: nothing may be
    // printed before the BEGIN line.
    EXPECT_EQ(r.out.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n-----END CERTIFICATE-----\n"), std::string::npos);
    // Walks from one line end to the next. The 1234 bytes make 1648 base64 characters, that is 25
    // lines of 64 and one of 48; the BEGIN and END lines are shorter than 64 and pass too.
    for (size_t at = 0, next; (next = r.out.find('\n', at)) != std::string::npos; at = next + 1)
        EXPECT_LE(next - at, 64u);
    Save(Path("cert.pem"), std::vector<uint8_t>(r.out.begin(), r.out.end()));
    // The PEM goes back in as the encryption certificate and comes out as the same DER.
    r = UserTool({"cert", "import", "APP", "box", "--enc", "--in", Path("cert.pem")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Tool({"cert", "export", "APP", "box", "--enc", "--out", "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), der);

    // The BEGIN line marks the file as PEM, but its body is not base64 and no END line follows.
    // The import must fail with 4 and not store the text as it stands.
    Save(Path("bad.pem"), {'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' ', 'C',  'E', 'R', 'T', 'I',
                           'F', 'I', 'C', 'A', 'T', 'E', '-', '-', '-', '-', '-', '\n', '*', '*', '\n'});
    r = UserTool({"cert", "import", "APP", "box", "--in", Path("bad.pem")});
    EXPECT_EQ(r.exit_code, 4);
    r = Tool({"cert", "export", "APP", "nothere"});
    EXPECT_EQ(r.exit_code, 1);
}

}  // namespace

#endif
