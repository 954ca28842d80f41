// skftool's sm2 commands against a real virtual key, checked by the openssl
// command: a file signed on the key verifies with `openssl pkeyutl -verify`
// (SM2 with the ID) against the exported PEM key, and ciphertexts travel
// both ways between openssl and the key.
#include <sys/wait.h>

#include <cstdlib>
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

// Each test begins with an empty container C in APP and generates the signature pair itself, since
// it needs the public key file that gen writes.
class SkftoolSm2Test : public e2e::SkftoolAppTest {
  protected:
    void SetUp() override {
        SkftoolAppTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartKeyWithApp());
        const ToolRun r = UserTool({"container", "create", "APP", "C"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Runs the openssl command; its exit code.
    static int OpenSsl(const std::string& args) {
        // std::system returns a wait status, so the exit code has to be taken out of it; -1 stands
        // for a command ended by a signal.
        const int status = std::system(("openssl " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads pub.pem from the test's directory, so a test must write that file first. With -rawin
    // and -digest sm3 openssl hashes the message itself, and distid gives the ID that goes into
    // that hash.
    int OpenSslVerify(const std::string& msg, const std::string& sig, const std::string& id) {
        return OpenSsl("pkeyutl -verify -pubin -inkey " + Path("pub.pem") +
                       " -rawin -digest sm3 -pkeyopt distid:" + id + " -in " + msg + " -sigfile " + sig);
    }
};

TEST_F(SkftoolSm2Test, SignedFileVerifiesWithOpenSsl) {
    ToolRun r = UserTool({"sm2", "gen", "APP", "C", "--out", Path("gen.pem")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = Tool({"sm2", "export", "APP", "C", "--out", Path("pub.pem")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // gen and export both write PEM when no form is named, and both must describe the same key.
    EXPECT_EQ(Load(Path("pub.pem")), Load(Path("gen.pem")));
    EXPECT_EQ(OpenSsl("pkey -pubin -in " + Path("pub.pem") + " -noout"), 0) << "openssl reads the key";
    r = Tool({"sm2", "export", "APP", "C", "--der", "--out", Path("pub.der")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A public key on a 256-bit curve takes 26 bytes of DER header and a 65-byte point: one byte
    // for the form and 32 for each coordinate.
    EXPECT_EQ(Load(Path("pub.der")).size(), 91u);

    const auto msg = e2e::Pattern(3000, 4);
    Save(Path("msg"), msg);
    auto other = msg;
    // One flipped bit at the same length, to show that the signature depends on the content.
    other[100] ^= 1;
    Save(Path("other"), other);
    r = UserTool({"sm2", "sign", "APP", "C", "--in", Path("msg"), "--out", Path("sig.der")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The signature was made without --id, so the tool must have used the usual default ID of SM2,
    // which openssl is given here.
    EXPECT_EQ(OpenSslVerify(Path("msg"), Path("sig.der"), "1234567812345678"), 0);
    EXPECT_NE(OpenSslVerify(Path("other"), Path("sig.der"), "1234567812345678"), 0);
    // The ID is hashed together with the message, so the right file under another ID must fail.
    EXPECT_NE(OpenSslVerify(Path("msg"), Path("sig.der"), "alice@example"), 0);
    r = UserTool(
        {"sm2", "sign", "APP", "C", "--in", Path("msg"), "--id", "alice@example", "--out", Path("sig2.der")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(OpenSslVerify(Path("msg"), Path("sig2.der"), "alice@example"), 0);

    // Checking needs only the public key in the container, so no PIN is given.
    r = Tool({"sm2", "verify", "APP", "C", "--in", Path("msg"), "--sig", Path("sig.der")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "signature valid\n");
    // An invalid signature is still an answer: the verdict goes to standard output, and exit code
    // 1 lets a script tell it apart.
    r = Tool({"sm2", "verify", "APP", "C", "--in", Path("other"), "--sig", Path("sig.der")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "signature invalid\n");
    // A DER sequence that announces 3 bytes but holds 2. Input that cannot be parsed as a
    // signature gives 2, apart from the 1 for one that does not match.
    Save(Path("junk"), {0x30, 0x03, 0x02, 0x01});
    r = Tool({"sm2", "verify", "APP", "C", "--in", Path("msg"), "--sig", Path("junk")});
    EXPECT_EQ(r.exit_code, 2) << "not a signature";
}

TEST_F(SkftoolSm2Test, CiphertextsBetweenOpenSslAndTheKey) {
    ToolRun r = UserTool({"sm2", "gen", "APP", "C", "--out", Path("pub.pem")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 32 bytes is the longest input the tool is shown to encrypt; 33 bytes are refused below.
    const auto plain = e2e::Pattern(32, 7);
    Save(Path("plain"), plain);
    // openssl encrypts, the key decrypts.
    ASSERT_EQ(OpenSsl("pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") + " -in " + Path("plain") +
                      " -out " + Path("ct.der")),
              0);
    // --sign selects the signature pair, the only pair in this container.
    r = UserTool({"sm2", "decrypt", "APP", "C", "--sign", "--in", Path("ct.der"), "--out", Path("back")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Load(Path("back")), plain);
    // The key encrypts, in both forms; each decrypts again.
    for (const char* form : {"--der", "--blob"}) {
        r = Tool(
            {"sm2", "encrypt", "APP", "C", "--sign", "--in", Path("plain"), form, "--out", Path("mine")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // decrypt is not told which form it gets, so it has to recognise DER and blob by itself.
        r = UserTool({"sm2", "decrypt", "APP", "C", "--sign", "--in", Path("mine"), "--out", "-"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, std::string(plain.begin(), plain.end())) << form;
    }
    Save(Path("big"), e2e::Pattern(33, 1));
    r = Tool({"sm2", "encrypt", "APP", "C", "--sign", "--in", Path("big")});
    EXPECT_EQ(r.exit_code, 2);
    // There is no --sign here and the container has no encryption pair, yet the code is 2 and not
    // the 1 seen below: the malformed input is what gets reported.
    r = UserTool({"sm2", "decrypt", "APP", "C", "--in", Path("plain")});
    EXPECT_EQ(r.exit_code, 2) << "not a ciphertext";
    r = Tool({"sm2", "export", "APP", "C", "--enc"});
    EXPECT_EQ(r.exit_code, 1) << "no encryption pair";
}

}  // namespace

#endif
