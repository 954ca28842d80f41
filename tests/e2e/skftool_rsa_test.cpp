// skftool's rsa commands against a real virtual key, with the openssl
// command as the peer: a public key it reads, signatures it verifies (raw
// and over a digest), ciphertexts in both directions, a private key it made
// imported and used.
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

// Each test begins with an empty container box in APP, where it then makes its own key pairs.
class SkftoolRsaTest : public e2e::SkftoolAppTest {
  protected:
    void SetUp() override {
        SkftoolAppTest::SetUp();
        // Checked before the key is started, since neither test can do without its peer.
        // GTEST_SKIP returns from SetUp, and the test body does not run.
        if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
        ASSERT_NO_FATAL_FAILURE(StartKeyWithApp());
        const ToolRun r = UserTool({"container", "create", "APP", "box"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Returns the raw status of std::system, not a decoded exit code. That is enough as long as
    // callers compare it only with 0.
    static int Shell(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str());
    }
};

TEST_F(SkftoolRsaTest, SignedFilesVerifyWithOpenSsl) {
    ToolRun r = UserTool({"rsa", "gen", "APP", "box", "--bits", "2048", "--pem", "--out", Path("pub.pem")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(Shell("openssl pkey -pubin -in " + Path("pub.pem") + " -noout"), 0);
    // openssl makes the DER copy, so the tool's verify can be given both forms: pub.der for the
    // digest signature and pub.pem for the changed bytes.
    ASSERT_EQ(Shell("openssl pkey -pubin -in " + Path("pub.pem") + " -outform DER -out " + Path("pub.der")),
              0);

    const auto file = e2e::Pattern(10000, 3);
    Save(Path("file.bin"), file);
    // 10000 bytes are far more than a 2048-bit key can sign directly, so --digest has the file
    // hashed first. The signature is as long as the modulus: 2048 / 8 = 256 bytes.
    r = UserTool({"rsa", "sign", "APP", "box", "--in", Path("file.bin"), "--digest", "sha256", "--out",
                  Path("file.sig")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Load(Path("file.sig")).size(), 256u);
    EXPECT_EQ(Shell("openssl dgst -sha256 -verify " + Path("pub.pem") + " -signature " + Path("file.sig") +
                    " " + Path("file.bin")),
              0);
    // Verifying needs neither PIN nor container, only the public key file, so the call names no
    // application.
    r = RunSkftool({"rsa", "verify", "--pubkey", Path("pub.der"), "--sig", Path("file.sig"), "--in",
                    Path("file.bin"), "--digest", "sha256"});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // Raw bytes (pkeyutl takes at most 64), checked by pkeyutl; a changed byte fails both checks.
    Save(Path("short.bin"), e2e::Pattern(40, 4));
    // Without --digest the 40 bytes themselves are padded and signed, which is what pkeyutl checks
    // when no digest is named.
    r = UserTool({"rsa", "sign", "APP", "box", "--in", Path("short.bin"), "--out", Path("short.sig")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Shell("openssl pkeyutl -verify -pubin -inkey " + Path("pub.pem") + " -in " + Path("short.bin") +
                    " -sigfile " + Path("short.sig")),
              0);
    auto changed = e2e::Pattern(40, 4);
    // A single flipped bit, with the length unchanged, so only the content can make the checks
    // fail.
    changed[7] ^= 1;
    Save(Path("changed.bin"), changed);
    EXPECT_NE(Shell("openssl pkeyutl -verify -pubin -inkey " + Path("pub.pem") + " -in " +
                    Path("changed.bin") + " -sigfile " + Path("short.sig")),
              0);
    r = RunSkftool({"rsa", "verify", "--pubkey", Path("pub.pem"), "--sig", Path("short.sig"), "--in",
                    Path("changed.bin")});
    // A signature that does not match ends with 1 and the SKF error name, while a key file that
    // cannot be parsed ends with 4 below.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SAR_HASHNOTEQUALERR"), std::string::npos) << r.err;

    // PKCS#1 padding takes 11 bytes, so a 2048-bit key can sign at most 256 - 11 = 245 bytes
    // directly.
    r = UserTool({"rsa", "sign", "APP", "box", "--in", Path("file.bin")});
    EXPECT_EQ(r.exit_code, 1) << "too long without a digest";
    r = RunSkftool({"rsa", "verify", "--pubkey", Path("file.bin"), "--sig", Path("short.sig")});
    EXPECT_EQ(r.exit_code, 4) << "not a public key";
}

TEST_F(SkftoolRsaTest, ImportedOpenSslKeyDecryptsAndEncryptionReachesOpenSsl) {
    // The signature pair must exist before the import: SKF takes an encryption pair protected by a
    // symmetric key that is itself wrapped with the container's signature public key, and sign.der
    // supplies that key.
    ToolRun r = UserTool({"rsa", "gen", "APP", "box", "--bits", "1024", "--out", Path("sign.der")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + Path("enc.pem")),
              0);
    // The public half is kept apart, as the reference for the export below and as the key for both
    // encryptions.
    ASSERT_EQ(Shell("openssl pkey -in " + Path("enc.pem") + " -pubout -out " + Path("enc.pub")), 0);
    r = UserTool({"rsa", "import", "APP", "box", "--key", Path("enc.pem"), "--pubkey", Path("sign.der")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The exported encryption key is OpenSSL's public key.
    r = RunSkftool({"rsa", "export", "APP", "box", "--enc", "--out", Path("exported.der")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Both sides are compared as DER, where the same key has the same bytes; PEM could differ in
    // its line layout.
    ASSERT_EQ(Shell("openssl pkey -pubin -in " + Path("enc.pub") + " -outform DER -out " + Path("enc.der")),
              0);
    EXPECT_EQ(Load(Path("exported.der")), Load(Path("enc.der")));
    // Without --enc the signature key is exported. Turned back into DER it must equal what gen
    // wrote, so the import did not disturb the first pair.
    r = RunSkftool({"rsa", "export", "APP", "box", "--pem", "--out", Path("sign.pem")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(
        Shell("openssl pkey -pubin -in " + Path("sign.pem") + " -outform DER -out " + Path("sign2.der")), 0);
    EXPECT_EQ(Load(Path("sign2.der")), Load(Path("sign.der")));

    // 48 bytes fit a 1024-bit key, which takes at most 128 - 11 = 117 bytes with PKCS#1 padding.
    const auto message = e2e::Pattern(48, 8);
    Save(Path("msg.bin"), message);
    ASSERT_EQ(Shell("openssl pkeyutl -encrypt -pubin -inkey " + Path("enc.pub") + " -in " + Path("msg.bin") +
                    " -out " + Path("msg.enc")),
              0);
    // Decrypting uses the private key in the container and therefore the PIN; the encryption
    // further down gets by with the public key file.
    r = UserTool({"rsa", "decrypt", "APP", "box", "--in", Path("msg.enc"), "--out", Path("msg.dec")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Load(Path("msg.dec")), message);

    // Encryption padding is random, so two ciphertexts of one message differ. The test compares
    // what openssl decrypts, never the ciphertexts.
    r = RunSkftool(
        {"rsa", "encrypt", "--pubkey", Path("enc.pub"), "--in", Path("msg.bin"), "--out", Path("back.enc")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(Shell("openssl pkeyutl -decrypt -inkey " + Path("enc.pem") + " -in " + Path("back.enc") +
                    " -out " + Path("back.dec")),
              0);
    EXPECT_EQ(Load(Path("back.dec")), message);
    r = RunSkftool({"rsa", "gen", "APP", "box", "--bits", "512"});
    EXPECT_EQ(r.exit_code, 2);
}

}  // namespace

#endif
