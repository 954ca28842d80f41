// skftool mac and agree against real virtual keys: the MAC of a file equals
// OpenSSL's CBC with the key's stand-ins; an agreement between two keys ends
// with equal key check values, and no key is printed.
#include <openssl/evp.h>

#include <fstream>
#include <regex>

#include "app_helpers.h"
#include "skftool_runner.h"
#include "vkey_fixture.h"

#ifdef SKF_VT_SKFTOOL_PATH

namespace {

using Bytes = std::vector<uint8_t>;
using e2e::ToolRun;

// The same hex strings go to the tool and to PeerMac, so both sides compute with one key and one
// IV.
const char* kKeyHex = e2e::kToolKeyHex;
const char* kIvHex = e2e::kToolIvHex;

// Takes two hex digits per byte; an odd last digit is dropped, so "abc" gives the single byte
// 0xab. std::stoi throws on a pair that does not start with a hex digit.
Bytes FromHex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}
std::string ToHex(const Bytes& b) {
    std::string s;
    char d[3];
    for (uint8_t x : b) {
        snprintf(d, sizeof(d), "%02x", x);
        s += d;
    }
    return s;
}

// The last CBC block under the stand-in of the key's cipher.
std::string PeerMac(const EVP_CIPHER* cipher, const Bytes& data) {
    // The data must be a non-empty multiple of 16 bytes. Padding is off, so EVP_EncryptUpdate
    // alone writes all blocks and n equals the data size; for 32 bytes the MAC is out[16..32). The
    // 16 spare bytes are the room OpenSSL asks for beyond the input. The added newline matches the
    // line the tool prints.
    const Bytes key = FromHex(kKeyHex), iv = FromHex(kIvHex);
    Bytes out(data.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    return ToHex(Bytes(out.begin() + n - 16, out.begin() + n)) + "\n";
}

// The MAC cases hand the key over as hex, so no application or container has to exist on the
// virtual key first.
class SkftoolMacAgreeTest : public e2e::VKeyTest {};

TEST_F(SkftoolMacAgreeTest, MacOfAFile) {
    ASSERT_TRUE(StartKey("k0"));
    const std::string path = dir() + "/data";
    Bytes data(70000);
    // The term i * 7 alone would repeat every 256 bytes; i >> 8 shifts each following stretch.
    // Byte 0 is 0 and byte 256 is 1793 mod 256 = 1, so a block that is skipped or read twice
    // changes the data being chained.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // One block, 64 KiB, and 70000 (already 4375 whole blocks) must work unpadded; 17 is the
    // length that needs --pad.
    for (size_t length : {size_t{16}, size_t{65536}, size_t{70000 - 70000 % 16}, size_t{17}}) {
        SCOPED_TRACE(length);
        const Bytes part(data.begin(), data.begin() + static_cast<long>(length));
        // Opening truncates the file of the previous length, and the temporary stream is closed at
        // the end of this statement, so the tool finds the complete data.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(part.data()), length);
        // The padding is one 0x80 byte, then zeros up to a block boundary. It is added to whole
        // blocks too: 16 bytes become 32, and 17 bytes also become 32, with 14 zeros.
        Bytes padded = part;
        padded.push_back(0x80);
        while (padded.size() % 16 != 0) padded.push_back(0);
        for (auto [alg, cipher] :
             {std::pair{"sm1", EVP_aes_128_cbc()}, std::pair{"ssf33", EVP_camellia_128_cbc()}}) {
            ToolRun r = e2e::RunSkftool({"mac", "--alg", alg, "--key-fd", "3", "--iv", kIvHex, "--in", path},
                                        std::string(kKeyHex) + "\n");
            // Without --pad an incomplete last block is a usage error, not something the tool
            // fills up silently.
            if (length % 16 == 0) {
                ASSERT_EQ(r.exit_code, 0) << r.err;
                EXPECT_EQ(r.out, PeerMac(cipher, part));
            } else {
                EXPECT_EQ(r.exit_code, 2);
                EXPECT_NE(r.err.find("multiple of 16"), std::string::npos) << r.err;
            }
            r = e2e::RunSkftool({"mac", "--alg", alg, "--key-fd", "3", "--iv", kIvHex, "--pad", "--in", path},
                                std::string(kKeyHex) + "\n");
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, PeerMac(cipher, padded));
            EXPECT_EQ((r.out + r.err).find(kKeyHex), std::string::npos);
        }
    }
    // Exit code 2 stands for refused arguments, here a missing key and an algorithm mac does not
    // take; 4 stands for an input file that cannot be read.
    EXPECT_EQ(e2e::RunSkftool({"mac", "--in", path}).exit_code, 2) << "no key";
    EXPECT_EQ(e2e::RunSkftool({"mac", "--alg", "sm4", "--key", kKeyHex, "--in", path}).exit_code, 2);
    EXPECT_EQ(e2e::RunSkftool({"mac", "--key", kKeyHex, "--in", dir() + "/none"}).exit_code, 4);
}

// Agreement uses key pairs stored on the keys, so each key is prepared through the SKF calls
// before the tool is started.
class SkftoolAgreeTest : public e2e::VKeyTest {
  protected:
    // Application "APP" with container "C" and a signature pair on key `index`.
    void Prepare(int index) {
        DEVHANDLE dev = ConnectKey(index);
        ASSERT_NE(dev, nullptr);
        // Creating an application needs device authentication, and creating a container or key
        // pair needs the user PIN verified, hence this order of calls.
        ASSERT_EQ(e2e::DevAuth(dev), static_cast<ULONG>(SAR_OK));
        HAPPLICATION app = nullptr;
        ASSERT_EQ(e2e::CreateApp(dev, e2e::AppParams{}, &app), static_cast<ULONG>(SAR_OK));
        ULONG retry = 0;
        std::string pin = e2e::AppParams{}.userPin, name = "C";
        ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, pin.data(), &retry), static_cast<ULONG>(SAR_OK));
        HCONTAINER con = nullptr;
        ASSERT_EQ(SKF_CreateContainer(app, name.data(), &con), static_cast<ULONG>(SAR_OK));
        ECCPUBLICKEYBLOB pub{};
        ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), static_cast<ULONG>(SAR_OK));
        // Handles are released from the inside out. The verified PIN state is cleared before the
        // application is closed, and the device is disconnected before the tool connects to it in
        // its own process.
        SKF_CloseContainer(con);
        SKF_ClearSecureState(app);
        SKF_CloseApplication(app);
        SKF_DisConnectDev(dev);
    }
};

TEST_F(SkftoolAgreeTest, TwoKeysAgree) {
    ASSERT_TRUE(StartKey("k0"));
    ASSERT_TRUE(StartKey("k1"));
    Prepare(0);
    Prepare(1);
    const std::string pin = e2e::AppParams{}.userPin;
    // Six digits are three bytes, short enough not to trip the search for 32 hex digits below.
    const std::regex line("key check value ([0-9a-f]{6})\n");
    for (const char* alg : {"sm4-ecb", "sm1-ecb"}) {
        // Descriptor 3 carries two lines, the sponsor's PIN first and the responder's second.
        ToolRun r = e2e::RunSkftool({"agree", "APP", "C", "--sponsor", "Veltrane UsbKey HID 0", "--responder",
                                     "Veltrane UsbKey HID 1", "--alg", alg, "--id", "alice", "--pin-fd", "3"},
                                    e2e::Lines({pin, pin}));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::smatch m;
        std::vector<std::string> values;
        // Each pass continues after the previous match. The match refers to the text in rest, so
        // its value is copied out before rest is replaced.
        for (std::string rest = r.out; std::regex_search(rest, m, line); rest = m.suffix())
            values.push_back(m[1]);
        // One value from each side; a single printed value would leave nothing to compare.
        ASSERT_EQ(values.size(), 2u) << r.out;
        EXPECT_EQ(values[0], values[1]);
        EXPECT_NE(r.out.find("the two keys are equal"), std::string::npos);
        // Nothing that could be a key: no run of 32 hex digits.
        EXPECT_FALSE(std::regex_search(r.out + r.err, std::regex("[0-9a-fA-F]{32}"))) << r.out;
    }
    // A wrong responder PIN, a missing key name, an ID too long.
    ToolRun r = e2e::RunSkftool({"agree", "APP", "C", "--sponsor", "Veltrane UsbKey HID 0", "--responder",
                                 "Veltrane UsbKey HID 1", "--pin-fd", "3"},
                                e2e::Lines({pin, e2e::kWrongPin}));
    // A failed SKF call ends with 1, unlike the refused arguments below, which end with 2.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("SKF_VerifyPIN"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::RunSkftool({"agree", "APP", "C", "--sponsor", "Veltrane UsbKey HID 0"}).exit_code, 2);
    // The 33 characters of this ID are refused with both keys present and named correctly.
    EXPECT_EQ(e2e::RunSkftool({"agree", "APP", "C", "--sponsor", "Veltrane UsbKey HID 0", "--responder",
                               "Veltrane UsbKey HID 1", "--id", std::string(33, 'x')})
                  .exit_code,
              2);
}

}  // namespace

#endif
