// skftool's one grammar against a real virtual key: --json on every command
// that prints data (parsed by python3's json module), failures in JSON with
// the result code's name and meaning from the tool's table, the APP and
// CONTAINER words against --app and --container, common options refused
// where a verb has no use for them, old names, progress only on a terminal,
// and the completion script and man page against the command table.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "skftool_fixture.h"
#include "store_helpers.h"

#if defined(SKF_VT_SKFTOOL_PATH) && defined(SKF_VT_SKFTOOL_SOURCE_DIR)

namespace {

using e2e::Lines;
using e2e::RunSkftool;
using e2e::ToolRun;

// 32 hex digits, so 16 bytes. The same bytes serve as the plaintext in block.bin, which is why the
// cipher decrypt case expects this very string back.
const std::string kSm4Key = "0123456789abcdeffedcba9876543210";

// High half of the byte first, in lower case, as the tool prints hex: 0x1e becomes "1e". Expected
// values are compared as exact strings, so the case of the letters matters.
std::string HexOf(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) s += {kDigits[b >> 4], kDigits[b & 15]};
    return s;
}

// Reads bytes unchanged, so that results can be compared exactly. A file that cannot be opened
// gives an empty string and no error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the command's exit code, or -1 when the shell did not end by itself. No exit code is -1,
// so a comparison with 0 or another code cannot mistake the two.
int System(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SkftoolGrammarTest : public e2e::SkftoolAppTest {
  protected:
    // The base class goes first, then the key and APP. The ASSERT_NO_FATAL_FAILURE is needed
    // because an ASSERT inside StartKeyWithApp leaves only that helper; without it SetUp would go
    // on with no application.
    void SetUp() override {
        SkftoolAppTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartKeyWithApp());
        // The tool's own table of result codes, for the meanings in JSON errors.
        const ToolRun results = Tool({"help", "results"});
        ASSERT_EQ(results.exit_code, 0);
        std::ofstream(Path("results.txt")) << results.out;
        // Takes the output, the expression and the result table as its three arguments. The checks
        // on the object's five members run for each command, so ok, exit_code and error have to
        // agree whatever the expression says. A failed assert or bad JSON ends python with 1, an
        // expression that does not hold with 3. "is True" refuses values that merely count as
        // true, such as a non-empty list. The split stops after two cuts, so a meaning keeps its
        // spaces.
        std::ofstream(Path("check.py")) << R"(import json, sys
text = open(sys.argv[1]).read()
o = json.loads(text)  # raises unless the text is exactly one JSON value
assert isinstance(o, dict) and set(o) == {"ok", "exit_code", "command", "data", "error"}, sorted(o)
assert o["ok"] == (o["exit_code"] == 0) and o["ok"] == (o["error"] is None)
results = {}
for line in open(sys.argv[3]):
    code, name, meaning = line.split(None, 2)
    results[name] = meaning.strip()
d, e = o["data"], o["error"]
sys.exit(0 if eval(open(sys.argv[2]).read()) is True else 3)
)";
    }

    // Runs skftool; its standard output must be one JSON object for which
    // the Python expression `expr` (o: the object, d: its data, e: its
    // error, results: name -> meaning) is True.
    ::testing::AssertionResult JsonHolds(const std::vector<std::string>& words, const std::string& expr,
                                         const std::string& fd3 = {}) {
        // Works on a copy, so that the failure message below shows the words as the caller gave
        // them.
        std::vector<std::string> w = words;
        w.push_back("--json");
        const ToolRun r = RunSkftool(w, fd3);
        std::ofstream(Path("out.json"), std::ios::binary) << r.out;
        std::ofstream(Path("expr.py")) << expr;
        // Python's own errors go to a file, because a KeyError or a failed assert there is often
        // what explains the failure.
        const int rc = System("python3 " + Path("check.py") + " " + Path("out.json") + " " + Path("expr.py") +
                              " " + Path("results.txt") + " 2>" + Path("python.err"));
        // Only the script's verdict counts here, not the tool's exit code. That lets the same
        // helper serve commands that are meant to fail; their expressions check o["exit_code"]
        // themselves.
        if (rc == 0) return ::testing::AssertionSuccess();
        std::string what;
        for (const auto& x : words) what += x + " ";
        return ::testing::AssertionFailure()
               << what << "(exit " << r.exit_code << "): " << expr << "\nstdout: " << r.out
               << "\nstderr: " << r.err << "\npython: " << ReadText(Path("python.err"));
    }
};

// The "FAMILY VERB" pairs of the help's Commands section.
std::vector<std::pair<std::string, std::string>> HelpVerbs(const std::string& help) {
    // Stays empty when the help has no Commands section. A loop over the result would then check
    // nothing, so callers also require a least number of verbs.
    std::vector<std::pair<std::string, std::string>> verbs;
    // The section runs to the next blank line. If none follows, `to` is npos and substr simply
    // stops at the end of the help.
    const size_t from = help.find("\nCommands:\n"), to = help.find("\n\n", from + 1);
    if (from == std::string::npos) return verbs;
    std::istringstream lines(help.substr(from, to - from));
    for (std::string line; std::getline(lines, line);) {
        // Keeps lines indented by exactly two spaces: "  dev list" passes, while the heading and
        // lines indented further are skipped. The size test comes first because line[2] must
        // exist.
        if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
        std::istringstream words(line);
        std::string family, verb;
        // Only the first two words count; arguments and the description after them are left in the
        // line.
        words >> family >> verb;
        verbs.emplace_back(family, verb);
    }
    return verbs;
}

// One row of the table: the command without --json, which JsonHolds adds, and what must be true of
// its output. A row that leaves out the third value runs with empty text for descriptor 3.
struct JsonCase {
    JsonCase(std::vector<std::string> w, std::string e, std::string f = {})
        : words(std::move(w)), expr(std::move(e)), fd3(std::move(f)) {}
    std::vector<std::string> words;
    std::string expr;
    std::string fd3;  // descriptor 3's text: PINs or a key value
};

// Every verb that prints data (all but dev watch, whose events have a test
// of their own), in an order that builds on what the ones before made.
TEST_F(SkftoolGrammarTest, EveryVerbPrintsOneJsonObject) {
    // The sizes matter to the table. data fills the 100-byte file made there exactly, and small,
    // at 20 bytes, fits into one RSA-1024 block.
    const auto data = e2e::Pattern(100, 7), msg = e2e::Pattern(300, 9), small = e2e::Pattern(20, 3);
    Save(Path("data.bin"), data);
    Save(Path("msg.bin"), msg);
    Save(Path("small.bin"), small);
    // The standard SM4 example: key and plaintext 0123...3210.
    Save(Path("block.bin"),
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10});
    // The ciphertext is given here and not taken from the encrypt case, so a mistake shared by
    // both directions cannot cancel itself out.
    Save(Path("block.enc"),
         {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e, 0x86, 0xb3, 0xe9, 0x4f, 0x53, 0x6e, 0x42, 0x46});
    // A private key for the RSA import and a certificate.
    ASSERT_EQ(System("openssl genrsa -out " + Path("enc.pem") + " 1024 2>/dev/null"), 0);
    // The certificate is signed with enc.pem, so that file has to be made first. The test only
    // imports it and expects the same PEM text back.
    ASSERT_EQ(System("openssl req -x509 -new -key " + Path("enc.pem") + " -subj /CN=test -days 1 -out " +
                     Path("cert.pem") + " 2>/dev/null"),
              0);
    // The change row makes newPin the user PIN, and the unblock row right after it sets kUser
    // again with the admin PIN. Without that second step the later rows that send `pin` would
    // fail.
    const std::string pin = Lines({kUser}), key = Lines({kSm4Key}), newPin = "N3w#Pin0";
    const std::string smallHex = HexOf(small);
    // Rows use files and objects left by earlier ones: msg.sm2sig is written by a sign row and
    // read by the verify row, and app delete has to come after the work in APP. Lengths follow
    // from the key: RSA-1024 signs to 128 bytes, and its ciphertext prints as 256 hex digits. Two
    // RSA signatures of one message are equal, so the second is compared with the file. SM2
    // signatures differ on each run, so only the leading 30 of their DER form and a length above
    // the 64 bytes of the two numbers are checked.
    const std::vector<JsonCase> cases = {
        {{"dev", "list"},
         R"(d["keys"] == [{"name": "Veltrane UsbKey HID 0", "answering": True, "serial": "0123456789abcdef", )"
         R"("label": ""}])"},
        {{"dev", "info"}, R"(d["serial"] == "0123456789abcdef" and d["manufacturer"] == "Veltrane")"},
        {{"dev", "random", "8"}, R"(len(d["hex"]) == 16 and int(d["hex"], 16) >= 0)"},
        {{"dev", "label", "lab"}, R"(d["label"] == "lab")"},
        {{"dev", "auth", "--default"}, R"(d["authenticated"] is True)"},
        {{"app", "list"}, R"(d["applications"] == ["APP"])"},
        {{"app", "open", "APP"}, R"(d["application"] == "APP")"},
        {{"pin", "info", "APP"}, R"(d["tries_left"] == 10 and d["max_tries"] == 10)"},
        {{"pin", "verify", "APP", "--pin-fd", "3"}, R"(d["verified"] is True and d["pin"] == "user")", pin},
        {{"pin", "change", "APP", "--pin-fd", "3"}, R"(d["changed"] is True)", Lines({kUser, newPin})},
        {{"pin", "unblock", "APP", "--pin-fd", "3"}, R"(d["unblocked"] is True)", Lines({kAdmin, kUser})},
        {{"file", "create", "APP", "data", "100"}, R"(d["file"] == "data" and d["size"] == 100)"},
        {{"file", "list", "APP"}, R"(d["files"] == ["data"])"},
        {{"file", "write", "APP", "data", "--in", Path("data.bin")}, R"(d["written"] == 100)"},
        {{"file", "info", "APP", "data"}, R"(d["size"] == 100 and d["read"] == "anyone")"},
        {{"file", "read", "APP", "data"}, "d[\"hex\"] == \"" + HexOf(data) + "\""},
        {{"file", "read", "APP", "data", "--out", Path("back.bin")},
         "d[\"out\"] == \"" + Path("back.bin") + "\" and d[\"bytes\"] == 100"},
        {{"file", "delete", "APP", "data", "--pin-fd", "3"}, R"(d["file"] == "data")", pin},
        {{"container", "create", "APP", "box", "--pin-fd", "3"}, R"(d["container"] == "box")", pin},
        {{"container", "create", "APP", "peer", "--pin-fd", "3"}, R"(d["container"] == "peer")", pin},
        {{"container", "create", "APP", "rbox", "--pin-fd", "3"}, R"(d["container"] == "rbox")", pin},
        {{"container", "list", "APP"}, R"(sorted(d["containers"]) == ["box", "peer", "rbox"])"},
        {{"container", "open", "APP", "box"}, R"(d["container"] == "box")"},
        {{"sm2", "gen", "APP", "box", "--out", Path("sm2.pem"), "--pin-fd", "3"},
         "d[\"out\"] == \"" + Path("sm2.pem") + "\"",
         pin},
        {{"sm2", "gen", "APP", "peer", "--pin-fd", "3"},
         R"(d["text"].startswith("-----BEGIN PUBLIC KEY-----"))",
         pin},
        {{"container", "type", "APP", "box"}, R"(d["type"] == "sm2")"},
        {{"sm2", "export", "APP", "box"}, "d[\"text\"] == open(\"" + Path("sm2.pem") + "\").read()"},
        {{"sm2", "sign", "APP", "box", "--in", Path("msg.bin"), "--out", Path("msg.sm2sig"), "--pin-fd", "3"},
         R"(d["bytes"] > 64)",
         pin},
        {{"sm2", "sign", "APP", "box", "--in", Path("msg.bin"), "--pin-fd", "3"},
         R"(d["hex"].startswith("30"))",
         pin},
        {{"sm2", "verify", "APP", "box", "--in", Path("msg.bin"), "--sig", Path("msg.sm2sig")},
         R"(d["valid"] is True)"},
        {{"sm2", "encrypt", "APP", "box", "--sign", "--in", Path("small.bin"), "--out", Path("small.sm2")},
         R"(d["bytes"] > 20)"},
        {{"sm2", "decrypt", "APP", "box", "--sign", "--in", Path("small.sm2"), "--pin-fd", "3"},
         "d[\"hex\"] == \"" + smallHex + "\"",
         pin},
        {{"sm2", "agree", "APP", "box", "--responder-container", "peer", "--pin-fd", "3"},
         R"(d["equal"] is True and d["block_decrypts"] is True and len(d["sponsor_check_value"]) == 6)",
         Lines({kUser, kUser})},
        {{"rsa", "gen", "APP", "rbox", "--bits", "1024", "--pem", "--out", Path("rsa.pem"), "--pin-fd", "3"},
         R"(d["bits"] == 1024)",
         pin},
        {{"container", "type", "APP", "rbox"}, R"(d["type"] == "rsa")"},
        {{"rsa", "export", "APP", "rbox", "--pem"},
         "d[\"bits\"] == 1024 and d[\"text\"] == open(\"" + Path("rsa.pem") + "\").read()"},
        {{"rsa", "sign", "APP", "rbox", "--digest", "sha256", "--in", Path("msg.bin"), "--out",
          Path("msg.rsasig"), "--pin-fd", "3"},
         R"(d["bytes"] == 128)",
         pin},
        {{"rsa", "sign", "APP", "rbox", "--digest", "sha256", "--in", Path("msg.bin"), "--pin-fd", "3"},
         "d[\"hex\"] == open(\"" + Path("msg.rsasig") + "\", \"rb\").read().hex()",
         pin},
        {{"rsa", "verify", "--pubkey", Path("rsa.pem"), "--sig", Path("msg.rsasig"), "--in", Path("msg.bin"),
          "--digest", "sha256"},
         R"(d["valid"] is True)"},
        {{"rsa", "import", "APP", "rbox", "--key", Path("enc.pem"), "--pubkey", Path("rsa.pem"), "--pin-fd",
          "3"},
         R"(d["bits"] == 1024 and d["container"] == "rbox")",
         pin},
        {{"rsa", "export", "APP", "rbox", "--enc", "--pem", "--out", Path("encpub.pem")},
         R"(d["bits"] == 1024)"},
        {{"rsa", "encrypt", "--pubkey", Path("encpub.pem"), "--in", Path("small.bin"), "--out",
          Path("small.rsa")},
         R"(d["bytes"] == 128)"},
        {{"rsa", "encrypt", "--pubkey", Path("encpub.pem"), "--in", Path("small.bin")},
         R"(len(d["hex"]) == 256)"},
        {{"rsa", "decrypt", "APP", "rbox", "--in", Path("small.rsa"), "--pin-fd", "3"},
         "d[\"hex\"] == \"" + smallHex + "\"",
         pin},
        {{"cert", "import", "APP", "rbox", "--in", Path("cert.pem"), "--pin-fd", "3"},
         R"(d["certificate"] == "signature" and d["bytes"] > 100)",
         pin},
        {{"cert", "export", "APP", "rbox", "--pem"},
         "d[\"text\"] == open(\"" + Path("cert.pem") + "\").read()"},
        {{"cipher", "encrypt", "--alg", "sm4-ecb", "--key-fd", "3", "--in", Path("block.bin")},
         R"(d["hex"] == "681edf34d206965e86b3e94f536e4246")",
         key},
        {{"cipher", "decrypt", "--alg", "sm4-ecb", "--key-fd", "3", "--in", Path("block.enc")},
         R"(d["hex"] == "0123456789abcdeffedcba9876543210")",
         key},
        {{"mac", "compute", "--key-fd", "3", "--in", Path("block.bin")},
         R"(len(d["mac"]) == 32 and d["bytes"] == 16)",
         key},
        {{"container", "delete", "APP", "peer", "--pin-fd", "3"}, R"(d["container"] == "peer")", pin},
        {{"app", "delete", "APP"}, R"(d["application"] == "APP")"},
        {{"app", "create", "NEW", "--pin-fd", "3"}, R"(d["application"] == "NEW")", Lines({kAdmin, kUser})},
    };
    // Holds family and verb, so a verb with several rows counts once.
    std::set<std::pair<std::string, std::string>> covered;
    for (const JsonCase& c : cases) {
        // Takes the first two words as family and verb, so a row must begin with them and not with
        // an option.
        covered.emplace(c.words[0], c.words[1]);
        // EXPECT lets the remaining rows run after a failure. As rows build on each other, the
        // first one reported is the one to look at; others may only follow from it.
        EXPECT_TRUE(JsonHolds(c.words, c.expr, c.fd3));
    }
    // A verb added to the tool without a case here fails the test.
    const ToolRun help = Tool({"--help"});
    const auto verbs = HelpVerbs(help.out);
    // Guards the loop below: had the help changed its layout and HelpVerbs found nothing, the loop
    // would pass without checking anything.
    EXPECT_GE(verbs.size(), 40u);
    for (const auto& [family, verb] : verbs) {
        if (family == "dev" && verb == "watch") continue;
        EXPECT_EQ(covered.count({family, verb}), 1u) << family << " " << verb << " has no JSON case";
    }
}

TEST_F(SkftoolGrammarTest, FailuresInJsonCarryTheResultCodesNameAndMeaning) {
    // The setup uses plain runs with ASSERT, since the failures checked below mean something only
    // if the container, the key pair and the signature exist.
    ASSERT_EQ(UserTool({"container", "create", "APP", "box"}).exit_code, 0);
    ASSERT_EQ(UserTool({"sm2", "gen", "APP", "box"}).exit_code, 0);
    Save(Path("msg.bin"), e2e::Pattern(50, 1));
    ASSERT_EQ(
        UserTool({"sm2", "sign", "APP", "box", "--in", Path("msg.bin"), "--out", Path("sig")}).exit_code, 0);
    // Same length as msg.bin but made with another second argument, so that the signature over
    // msg.bin does not fit it.
    Save(Path("other.bin"), e2e::Pattern(50, 2));
    // Put in front of an expression, hence the trailing "and". A name that is not in the tool's
    // own table raises a KeyError in python and so fails the check as well.
    const std::string named = R"(e["meaning"] == results[e["name"]] and )";
    // Only k0 was started, so a second key's name finds no device. That has its own exit code, 3,
    // apart from 1 for other library failures. The code must appear both as a number and as text.
    EXPECT_TRUE(JsonHolds({"dev", "info", "--dev", "Veltrane UsbKey HID 1"},
                          named +
                              R"(o["exit_code"] == 3 and e["function"] == "SKF_ConnectDev" and )"
                              R"(e["name"] == "SAR_DEVICE_REMOVED" and e["code"] == 0x0A000023 and )"
                              R"(e["code_hex"] == "0x0A000023" and "SAR_DEVICE_REMOVED" in e["message"])"));
    // One wrong PIN takes the tries from 10 to 9. The count is in the data although the command
    // failed, so a script can read it next to the error.
    EXPECT_TRUE(JsonHolds({"pin", "verify", "APP", "--pin-fd", "3"},
                          named + R"(o["exit_code"] == 1 and e["function"] == "SKF_VerifyPIN" and )"
                                  R"(e["name"] == "SAR_PIN_INCORRECT" and d["tries_left"] == 9)",
                          Lines({"Wr0ng#Pin"})));
    // Which code a missing application gives is left open; only the SAR_ prefix and the matching
    // meaning are required.
    EXPECT_TRUE(
        JsonHolds({"app", "open", "NOAPP"},
                  named + R"(e["function"] == "SKF_OpenApplication" and e["name"].startswith("SAR_"))"));
    // A signature that does not fit is an answer and a failure at once: valid is false in the
    // data, and the error names the library call.
    EXPECT_TRUE(JsonHolds({"sm2", "verify", "APP", "box", "--in", Path("other.bin"), "--sig", Path("sig")},
                          named + R"(d["valid"] is False and e["function"] == "SKF_ECCVerify" and )"
                                  R"(e["name"] == "SAR_FAIL")"));
    ASSERT_EQ(UserTool({"container", "create", "APP", "rbox"}).exit_code, 0);
    ASSERT_EQ(UserTool({"rsa", "gen", "APP", "rbox", "--bits", "1024", "--out", Path("rsa.der")}).exit_code,
              0);
    ASSERT_EQ(UserTool({"rsa", "sign", "APP", "rbox", "--digest", "sha256", "--in", Path("msg.bin"), "--out",
                        Path("rsa.sig")})
                  .exit_code,
              0);
    // The RSA call reports a mismatch with another code than the SM2 one above, so the name is
    // checked separately for each.
    EXPECT_TRUE(JsonHolds({"rsa", "verify", "--pubkey", Path("rsa.der"), "--sig", Path("rsa.sig"), "--in",
                           Path("other.bin"), "--digest", "sha256"},
                          named + R"(d["valid"] is False and e["function"] == "SKF_RSAVerify" and )"
                                  R"(e["name"] == "SAR_HASHNOTEQUALERR")"));
    // Failures that are no library call: no code, and the message.
    EXPECT_TRUE(JsonHolds({"dev", "random", "0"},
                          R"(o["exit_code"] == 2 and e["name"] is None and )"
                          R"(e["code"] is None and "N must be a number" in e["message"])"));
    EXPECT_TRUE(JsonHolds({"dev", "random", "4", "--app", "APP"},
                          R"(o["exit_code"] == 2 and "--app has no use in 'dev random'" in e["message"])"));
    // Even when no command is recognised, --json must still give the complete object, as check.py
    // asserts its five members.
    EXPECT_TRUE(
        JsonHolds({"frobnicate"}, R"(o["exit_code"] == 2 and "no command 'frobnicate'" in e["message"])"));
    // Comes last because the cases above need a running key.
    StopKey("k0");
    // With no key attached the list is still there, only empty, so a script can go through
    // d["keys"] without first asking about the error.
    EXPECT_TRUE(JsonHolds({"dev", "list"}, named + R"(o["exit_code"] == 3 and d["keys"] == [] and )"
                                                   R"(e["name"] == "SAR_DEVICE_REMOVED")"));
}

TEST_F(SkftoolGrammarTest, AppAndContainerWordsAndOptionsGiveTheSameOutput) {
    ASSERT_EQ(UserTool({"container", "create", "APP", "box"}).exit_code, 0);
    ASSERT_EQ(UserTool({"sm2", "gen", "APP", "box"}).exit_code, 0);
    ASSERT_EQ(Tool({"file", "create", "APP", "f", "10"}).exit_code, 0);
    // Within a group the first form is the one the others are measured against. An option takes
    // its name out of the positional words: with --app APP given, the lone "box" is the container,
    // and with --container box the lone "APP" is the application. Options may also stand before
    // the family. The commands only read from the key, so running one several times does not
    // change its output.
    const std::vector<std::vector<std::vector<std::string>>> same = {
        {{"file", "list", "APP"}, {"file", "list", "--app", "APP"}, {"--app", "APP", "file", "list"}},
        {{"file", "info", "APP", "f"},
         {"file", "info", "f", "--app", "APP"},
         {"file", "info", "--app", "APP", "f"}},
        {{"pin", "info", "APP"}, {"pin", "info", "--app", "APP"}},
        {{"container", "type", "APP", "box"},
         {"container", "type", "--app", "APP", "--container", "box"},
         {"container", "type", "box", "--app", "APP"},
         {"container", "type", "--container", "box", "APP"}},
        {{"sm2", "export", "APP", "box"},
         {"sm2", "export", "--container", "box", "--app", "APP"},
         {"sm2", "export", "--app", "APP", "box", "--dev", "Veltrane UsbKey HID 0"}},
        {{"container", "list", "APP", "--json"}, {"--json", "container", "list", "--app", "APP"}},
    };
    for (const auto& forms : same) {
        const ToolRun first = Tool(forms[0]);
        ASSERT_EQ(first.exit_code, 0) << forms[0][0] << " " << forms[0][1] << ": " << first.err;
        // Two empty outputs would be equal too, so the comparison below needs a first form that
        // printed something.
        ASSERT_FALSE(first.out.empty());
        for (size_t i = 1; i < forms.size(); ++i) {
            const ToolRun r = Tool(forms[i]);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, first.out) << forms[0][0] << " " << forms[0][1] << " form " << i;
        }
    }
}

TEST_F(SkftoolGrammarTest, CommonOptionsAreRefusedWhereAVerbHasNoUseForThem) {
    struct Refused {
        std::vector<std::string> words;
        const char* message;
    };
    // Besides options that a verb does not take, the rows cover how words are counted. In "file
    // list APP --app APP" the option already gives the application, so the word is left over. In
    // "container type APP" the one word is taken as the application, so it is the container that
    // is missing.
    for (const Refused& c : std::vector<Refused>{
             {{"dev", "list", "--dev", "Veltrane UsbKey HID 0"}, "--dev has no use in 'dev list'"},
             {{"dev", "random", "4", "--app", "APP"}, "--app has no use in 'dev random'"},
             {{"app", "list", "--app", "APP"}, "--app has no use in 'app list'"},
             {{"file", "list", "APP", "--container", "c"}, "--container has no use in 'file list'"},
             {{"rsa", "verify", "--container", "c"}, "--container has no use in 'rsa verify'"},
             {{"dev", "info", "--bogus"}, "'dev info' has no option --bogus"},
             {{"file", "list", "APP", "--app", "APP"}, "unexpected argument 'APP'"},
             {{"file", "list"}, "'file list' needs the application"},
             {{"container", "type", "APP"}, "'container type' needs the container"},
             {{"sm2", "nothing"}, "no sm2 command 'nothing'"},
         }) {
        const ToolRun r = Tool(c.words);
        EXPECT_EQ(r.exit_code, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The message belongs on standard error alone; a script that reads standard output must
        // not take it for data.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(SkftoolGrammarTest, OldNamesStillWork) {
    // 32 bytes are two whole SM4 blocks, which the encrypt pair needs as it runs without --pad.
    Save(Path("block.bin"), e2e::Pattern(32, 5));
    const std::string key = kSm4Key;
    // Each pair is the old spelling and the present one with the same arguments. The sm4-cbc pair
    // gives no --iv, so equal output also depends on both using the same IV.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs = {
        {{"list"}, {"dev", "list"}},
        {{"info"}, {"dev", "info"}},
        {{"devauth", "--default"}, {"dev", "auth", "--default"}},
        {{"encrypt", "--alg", "sm4-cbc", "--key", key, "--in", Path("block.bin"), "--hex"},
         {"cipher", "encrypt", "--alg", "sm4-cbc", "--key", key, "--in", Path("block.bin"), "--hex"}},
        {{"mac", "--key", key, "--in", Path("block.bin")},
         {"mac", "compute", "--key", key, "--in", Path("block.bin")}},
    };
    for (const auto& [old, now] : pairs) {
        const ToolRun a = Tool(old), b = Tool(now);
        EXPECT_EQ(a.exit_code, 0) << old[0] << ": " << a.err;
        // Keeps two commands that both print nothing from passing as equal.
        EXPECT_FALSE(a.out.empty()) << old[0];
        // Standard error is not compared, so a difference there does not fail the test.
        EXPECT_EQ(a.out, b.out) << old[0];
    }
}

// Runs a shell command line under script(1), which gives it a terminal; what
// the terminal showed (standard output and error together).
std::string OnTerminal(const std::string& command, int* exit_code) {
    std::string shown;
    // With -e script returns the command's own exit code, which the caller checks. The first
    // /dev/null takes the place of the log file, the second gives an empty standard input. The
    // command stands in single quotes and so must not contain one.
    const std::string line = "script -qefc '" + command + "' /dev/null </dev/null";
    FILE* p = popen(line.c_str(), "r");
    // exit_code is not set on this path, so the caller has to give it a starting value that counts
    // as failure.
    if (p == nullptr) return shown;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) shown.append(buf, n);
    // The output has been read to its end by now. Closing the pipe earlier could stop the command
    // while it was still writing and spoil its exit code.
    const int status = pclose(p);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return shown;
}

TEST_F(SkftoolGrammarTest, ProgressShowsOnATerminalButNotThroughAPipe) {
    // The size is that of big.bin, so the write and read below end at 6000 of 6000 bytes.
    ASSERT_EQ(Tool({"file", "create", "APP", "big", "6000"}).exit_code, 0);
    ASSERT_EQ(UserTool({"container", "create", "APP", "r"}).exit_code, 0);
    Save(Path("big.bin"), e2e::Pattern(6000, 2));
    Save(Path("mac.bin"), e2e::Pattern(8192, 3));
    // The terminal runs get their secrets from these files through a shell redirection, and the
    // piped runs get the same text through RunSkftool.
    std::ofstream(Path("pin")) << kUser << "\n";
    std::ofstream(Path("key")) << kSm4Key << "\n";
    const std::string tool = SKF_VT_SKFTOOL_PATH;
    struct Long {
        std::vector<std::string> words;
        std::string fd3;       // a file on descriptor 3
        const char* progress;  // what the terminal shows
    };
    // Each command runs twice, first on a terminal and then through pipes, so it must also succeed
    // the second time: the file is written over, and the RSA pair is generated again in the same
    // container.
    for (const Long& c : std::vector<Long>{
             {{"file", "write", "APP", "big", "--in", Path("big.bin")}, "", "written 6000/6000 bytes (100%)"},
             {{"file", "read", "APP", "big", "--out", Path("back.bin")}, "", "read 6000/6000 bytes (100%)"},
             {{"mac", "compute", "--key-fd", "3", "--in", Path("mac.bin")},
              Path("key"),
              "MAC over 8192/8192 bytes"},
             {{"rsa", "gen", "APP", "r", "--bits", "1024", "--out", Path("r.der"), "--pin-fd", "3"},
              Path("pin"),
              "generating an RSA-1024 key pair on the key ... done in "},
         }) {
        // The words are joined with spaces for a shell to split again, so none of them may contain
        // a space or a character that the shell treats specially.
        std::string command = tool;
        for (const auto& w : c.words) command += " " + w;
        if (!c.fd3.empty()) command += " 3<" + c.fd3;
        int exit_code = -1;
        const std::string shown = OnTerminal(command, &exit_code);
        EXPECT_EQ(exit_code, 0) << shown;
        // Searches for the text, as the terminal also shows the earlier progress and whatever the
        // command printed.
        EXPECT_NE(shown.find(c.progress), std::string::npos) << command << "\n" << shown;
        // The same through pipes: no progress.
        const ToolRun piped = RunSkftool(c.words, c.fd3.empty() ? "" : ReadText(c.fd3));
        EXPECT_EQ(piped.exit_code, 0) << piped.err;
        // Demands an empty standard error, so a changed wording of the progress cannot slip past
        // this check.
        EXPECT_EQ(piped.err, "") << command;
    }
}

TEST_F(SkftoolGrammarTest, CompletionAndManPageKnowEveryVerbOfTheHelp) {
    const ToolRun help = Tool({"--help"});
    ASSERT_EQ(help.exit_code, 0);
    const std::string source = SKF_VT_SKFTOOL_SOURCE_DIR;
    // Both files are read from the source tree. They are compared byte for byte with what the tool
    // generates, so a change to the command table needs them written anew with the commands in the
    // failure messages.
    const std::string completion = ReadText(source + "/skftool.bash-completion");
    const std::string man = ReadText(source + "/skftool.1");
    // The files are what the table makes now.
    EXPECT_EQ(completion, Tool({"help", "completion"}).out)
        << "run: skftool help completion > " << source << "/skftool.bash-completion";
    EXPECT_EQ(man, Tool({"help", "man"}).out) << "run: skftool help man > " << source << "/skftool.1";
    std::set<std::string> families;
    size_t verbs = 0;
    for (const auto& [family, verb] : HelpVerbs(help.out)) {
        ++verbs;
        families.insert(family);
        // Looks for the verb's case label in the script, for example "sm2 sign") with its quotes
        // and bracket, so a mention elsewhere in the text is not enough.
        EXPECT_NE(completion.find("\"" + family + " " + verb + "\")"), std::string::npos)
            << family << " " << verb;
        EXPECT_NE(man.find(".B skftool " + family + " " + verb), std::string::npos) << family << " " << verb;
        // Help for a verb must work without the arguments that the verb itself needs.
        EXPECT_EQ(Tool({family, verb, "--help"}).exit_code, 0) << family << " " << verb;
    }
    EXPECT_GE(verbs, 40u);
    // Named here one by one, so a family that vanished from the help, the man page and the script
    // together would still be noticed. The newline in the search keeps a longer heading that
    // starts with the same letters from matching.
    for (const char* f : {"dev", "app", "pin", "file", "container", "cert", "rsa", "sm2", "cipher", "mac"}) {
        EXPECT_EQ(families.count(f), 1u) << f;
        EXPECT_NE(man.find(std::string(".SS ") + f + "\n"), std::string::npos) << f;
    }
    // bash completes a family's verbs from the script.
    std::ofstream(Path("complete.sh")) << "source " << source << "/skftool.bash-completion\n"
                                       << "COMP_WORDS=(skftool sm2 \"\"); COMP_CWORD=2; _skftool\n"
                                       << "echo \"${COMPREPLY[*]}\"\n";
    // complete.sh sets up what bash has after "skftool sm2 " has been typed: three words, the last
    // one empty and, at index 2, the one to complete. bash is named outright because arrays are
    // not part of the plain shell that popen starts.
    FILE* p = popen(("bash " + Path("complete.sh")).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    // One byte less than the buffer is asked for, so the text stays terminated by the zeros it
    // began with. The expected line is far shorter, and anything longer would fail the comparison.
    const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    pclose(p);
    // The full list of sm2 verbs in this order, with the newline from echo; a new sm2 verb has to
    // be added here.
    EXPECT_EQ(std::string(buf, n), "agree decrypt encrypt export gen sign verify\n");
}

#ifdef SKF_VT_ODD_LIBRARY_PATH
// Runs skftool with the faulty answers of odd_library.c that `setting` asks for.
class OddLibrary {
  public:
    // Works by changing this process's environment, which the tools started during the object's
    // life inherit. The test itself is already loaded, so LD_PRELOAD has no effect on it. Only the
    // pointer to the setting's name is kept, so the name must outlive the object, as a string
    // literal does.
    explicit OddLibrary(const char* setting) : setting_(setting) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        had_asan_ = asan != nullptr;
        // The value is copied before setenv below, which may invalidate the pointer from getenv.
        // had_asan_ keeps an unset variable apart from an empty one, so that the destructor can
        // put back the right state.
        saved_asan_ = had_asan_ ? asan : "";
        // A sanitizer runtime loaded as a library would insist on coming first.
        setenv("ASAN_OPTIONS", (saved_asan_ + ":verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", SKF_VT_ODD_LIBRARY_PATH, 1);
        setenv(setting_, "1", 1);
    }
    // Runs at the end of the scope, also when an ASSERT leaves the test early, so later runs of
    // the tool get the library's real answers again.
    ~OddLibrary() {
        unsetenv(setting_);
        unsetenv("LD_PRELOAD");
        if (had_asan_)
            setenv("ASAN_OPTIONS", saved_asan_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

  private:
    const char* setting_;
    bool had_asan_;
    std::string saved_asan_;
};

// SKF_Digest succeeding with 20 bytes: a signature over such a digest would
// be wrong, so the tool stops with its own message, not "SKF_Digest failed:
// SAR_OK".
TEST_F(SkftoolGrammarTest, ADigestOfTheWrongLengthIsAnErrorOfItsOwn) {
    // Containers and keys are made before the faulty library comes into play, so only the signing
    // runs meet its short digest.
    ASSERT_EQ(UserTool({"container", "create", "APP", "box"}).exit_code, 0);
    ASSERT_EQ(UserTool({"sm2", "gen", "APP", "box"}).exit_code, 0);
    ASSERT_EQ(UserTool({"container", "create", "APP", "rbox"}).exit_code, 0);
    ASSERT_EQ(UserTool({"rsa", "gen", "APP", "rbox", "--bits", "1024"}).exit_code, 0);
    Save(Path("msg.bin"), e2e::Pattern(40, 1));
    // Declared outside the block so that the results can be checked after the environment has been
    // restored.
    ToolRun sm2, rsa, sha1;
    {
        OddLibrary odd("SKFTOOL_TEST_SHORT_DIGEST");
        sm2 = UserTool({"sm2", "sign", "APP", "box", "--in", Path("msg.bin"), "--out", Path("s")});
        rsa = UserTool({"rsa", "sign", "APP", "rbox", "--digest", "sha256", "--in", Path("msg.bin"), "--out",
                        Path("r")});
        // The same 20 bytes are the right length for SHA-1, so this run must succeed. It shows
        // that the tool compares with the length of the chosen digest and does not simply refuse
        // 20.
        sha1 = UserTool(
            {"rsa", "sign", "APP", "rbox", "--digest", "sha1", "--in", Path("msg.bin"), "--out", Path("r1")});
    }
    EXPECT_EQ(sm2.exit_code, 1);
    EXPECT_NE(sm2.err.find("SKF_Digest gave 20 bytes, not the 32 of SM3"), std::string::npos) << sm2.err;
    EXPECT_EQ(sm2.err.find("SAR_OK"), std::string::npos) << sm2.err;
    EXPECT_EQ(rsa.exit_code, 1);
    EXPECT_NE(rsa.err.find("SKF_Digest gave 20 bytes, not the 32 of sha256"), std::string::npos) << rsa.err;
    EXPECT_EQ(sha1.exit_code, 0) << "SHA-1 is 20 bytes: " << sha1.err;
    // ReadText gives an empty string for a missing file as well as for an empty one, so either
    // outcome is accepted.
    EXPECT_EQ(ReadText(Path("s")), "") << "nothing signed";
}

// SKF_EnumDev succeeding with an empty list: no key, not a crash on the
// first name of an empty list.
TEST_F(SkftoolGrammarTest, AnEmptyDeviceListIsNoKeyAttached) {
    // Lives until the test ends, so the three commands below all see the empty list. The virtual
    // key is running meanwhile, so the answer "no key" can come only from that list.
    OddLibrary odd("SKFTOOL_TEST_EMPTY_LIST");
    // The first element spells out its type because the loop deduces the list's type from it; the
    // bare braces that follow are converted to the same type.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"dev", "info"}, {"dev", "random", "4"}, {"app", "list"}}) {
        const ToolRun r = Tool(words);
        // The exit code is the one for an absent key, so a script need not tell an empty list from
        // a library error.
        EXPECT_EQ(r.exit_code, 3) << words[1] << ": " << r.err;
        EXPECT_NE(r.err.find("skftool: no key attached"), std::string::npos) << r.err;
    }
}
#endif  // SKF_VT_ODD_LIBRARY_PATH

}  // namespace

#endif
