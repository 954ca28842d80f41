// With logging on, a flow through the library and through skftool with
// secrets of known value: PINs verified, given wrong, changed and unblocked;
// an SM4 key; an RSA pair imported with its wrapping key; a session key
// imported; SM2 private keys handed over in blobs and in an envelope;
// decrypted plaintexts. The
// logs and skftool's output are then searched for every secret as raw bytes,
// as hex text (lower and upper case, with and without the dump's spaces,
// dumps joined across their line breaks) and as 12-byte pieces of longer
// values. The same search must find a ciphertext the log dumps, so that it
// can fail.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "known_secrets.h"
#include "log_dump.h"
#include "rsa_helpers.h"
#include "skftool_fixture.h"
#include "sm2_peer.h"
#include "store_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using e2e::kOk;

Bytes Random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}
Bytes Of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string Hex(const Bytes& b, bool upper, bool spaced) {
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
        if (spaced) s += ' ';
    }
    return s;
}

// The texts searched: every log file's bytes with skftool's output, and the
// log's dumps as one run of hex digits.
struct Haystack {
    std::string text, dumps;
};

// Where a value shows: "" when nowhere. Values longer than 16 bytes are
// also searched for in 12-byte pieces.
std::string FoundAs(const Haystack& h, const Bytes& value) {
    std::vector<Bytes> pieces = {value};
    if (value.size() > 16)
        for (size_t at = 0; at + 12 <= value.size(); at += 6)
            pieces.emplace_back(value.begin() + at, value.begin() + at + 12);
    for (const Bytes& p : pieces) {
        if (h.text.find(std::string(p.begin(), p.end())) != std::string::npos) return "raw bytes";
        for (bool upper : {false, true}) {
            for (bool spaced : {false, true}) {
                if (h.text.find(Hex(p, upper, spaced)) != std::string::npos) return "hex text";
            }
        }
        if (h.dumps.find(Hex(p, false, false)) != std::string::npos) return "a dump";
    }
    return "";
}

// An envelope of `pair`: its private key under SM4 ECB with `sessionKey`
// (by OpenSSL), the session key encrypted by the key to `wrapTo`; empty when
// it could not be made.
Bytes EnvelopeOf(DEVHANDLE dev, EVP_PKEY* pair, const Bytes& sessionKey, ECCPUBLICKEYBLOB wrapTo) {
    Bytes bytes(sizeof(ENVELOPEDKEYBLOB) + 256, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SMS4_ECB;
    env->ulBits = 256;
    const Bytes d = sm2peer::PrivateOf(pair);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, sessionKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, env->cbEncryptedPriKey + 32, &written, d.data(), 32);
    EVP_CIPHER_CTX_free(ctx);
    env->PubKey = sm2peer::BlobOfPublic(sm2peer::PublicOf(pair));
    if (written != 32 || SKF_ExtECCEncrypt(dev, &wrapTo, const_cast<BYTE*>(sessionKey.data()), 16,
                                           &env->ECCCipherBlob) != SAR_OK)
        return {};
    return bytes;
}

class SecretsTest : public e2e::StoreTest {
  protected:
    std::vector<std::pair<std::string, Bytes>> secrets_;
    std::string toolOutput_;

    void Secret(const std::string& what, const Bytes& value) { secrets_.emplace_back(what, value); }
    e2e::ToolRun Tool(const std::vector<std::string>& words, const std::string& fd3 = {}) {
        e2e::ToolRun r = e2e::RunSkftool(words, fd3);
        toolOutput_ += r.out + r.err;
        return r;
    }
};

TEST_F(SecretsTest, NoSecretReachesTheLogOrSkftoolOutput) {
    EnableLog();
    ASSERT_NO_FATAL_FAILURE(Begin());
    const e2e::AppParams app;
    Secret("the administrator PIN", Of(app.adminPin));
    Secret("the user PIN", Of(app.userPin));

    // PINs: wrong, changed, unblocked, changed back.
    ULONG retry = 0;
    std::string wrong = "Wr0ng#Pin!", user2 = "N3w#UserPin", user3 = "Unbl0cked#Pin", admin = app.adminPin,
                user = app.userPin;
    Secret("a wrong PIN", Of(wrong));
    Secret("a changed user PIN", Of(user2));
    Secret("an unblocking PIN", Of(user3));
    EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, wrong.data(), &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    ASSERT_EQ(SKF_ChangePIN(app_, USER_TYPE, user.data(), user2.data(), &retry), kOk);
    ASSERT_EQ(SKF_UnblockPIN(app_, admin.data(), user3.data(), &retry), kOk);
    ASSERT_EQ(SKF_ChangePIN(app_, USER_TYPE, user3.data(), user.data(), &retry), kOk);
    ASSERT_EQ(Login(), kOk);

    // An SM4 key on the key: encryption (its ciphertext is dumped) and the
    // decryption back.
    const Bytes sm4Key = Random(16), plain = Random(48);
    Secret("the SM4 key", sm4Key);
    Secret("SM4-decrypted data", plain);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(sm4Key.data()), SGD_SMS4_ECB, &key), kOk);
    Bytes cipher(48), back(48);
    ULONG n = 48;
    ASSERT_EQ(SKF_EncryptInit(key, BLOCKCIPHERPARAM{}), kOk);
    ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), 48, cipher.data(), &n), kOk);
    n = 48;
    ASSERT_EQ(SKF_DecryptInit(key, BLOCKCIPHERPARAM{}), kOk);
    ASSERT_EQ(SKF_Decrypt(key, cipher.data(), 48, back.data(), &n), kOk);
    ASSERT_EQ(back, plain);
    SKF_CloseHandle(key);

    // An RSA pair imported under a wrapping key, a decryption with it, and a
    // session key imported to it.
    std::string rsaName = "RSA";
    HCONTAINER rsa = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app_, rsaName.data(), &rsa), kOk);
    RSAPUBLICKEYBLOB signBlob{};
    ASSERT_EQ(SKF_GenRSAKeyPair(rsa, 1024, &signBlob), kOk);
    e2e::Pkey signKey = e2e::KeyOfBlob(signBlob);
    e2e::Pkey pair = e2e::GenerateOpenSslKey(1024);
    const e2e::WrappedPair w = e2e::WrapPair(signKey.get(), pair.get(), Random(16));
    Secret("the pair's wrapping key", w.sessionKey);
    for (const char* part :
         {"d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"})
        Secret(std::string("the imported pair's ") + part,
               e2e::BnParam(pair.get(), part, e2e::SignificantBytes(pair.get(), part)));
    Secret("the imported pair's private key", e2e::PrivateDer(pair.get()));
    ASSERT_EQ(SKF_ImportRSAKeyPair(rsa, SGD_SMS4_ECB, const_cast<BYTE*>(w.wrappedKey.data()),
                                   static_cast<ULONG>(w.wrappedKey.size()),
                                   const_cast<BYTE*>(w.encryptedKey.data()),
                                   static_cast<ULONG>(w.encryptedKey.size())),
              kOk);
    const Bytes rsaPlain = Random(40);
    Secret("RSA-decrypted data", rsaPlain);
    const Bytes rsaCipher = e2e::Encrypt(pair.get(), rsaPlain);
    Bytes rsaOut(128);
    n = 128;
    ASSERT_EQ(SKF_RSAPrvKeyDecrypt(rsa, const_cast<BYTE*>(rsaCipher.data()), 128, rsaOut.data(), &n), kOk);
    ASSERT_EQ(Bytes(rsaOut.begin(), rsaOut.begin() + n), rsaPlain);
    const Bytes session = Random(16);
    Secret("an imported session key", session);
    const Bytes wrappedSession = e2e::Encrypt(pair.get(), session);
    ASSERT_EQ(SKF_ImportSessionKey(rsa, SGD_SMS4_ECB, const_cast<BYTE*>(wrappedSession.data()), 128, &key),
              kOk);
    n = 16;
    Bytes block(16);
    ASSERT_EQ(SKF_EncryptInit(key, BLOCKCIPHERPARAM{}), kOk);
    ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), 16, block.data(), &n), kOk);
    SKF_CloseHandle(key);

    // SM2 private keys in blobs: a signature and a decryption.
    sm2peer::Pkey sm2 = sm2peer::Generate();
    const Bytes d = sm2peer::PrivateOf(sm2.get());
    Secret("an SM2 private key", d);
    ECCPRIVATEKEYBLOB priv{};
    priv.BitLen = 256;
    std::memcpy(priv.PrivateKey + 32, d.data(), 32);
    BYTE digest[32] = {7, 7, 7};
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ExtECCSign(dev_, &priv, digest, 32, &sig), kOk);
    const Bytes sm2Plain = Random(32);
    Secret("SM2-decrypted data", sm2Plain);
    sm2peer::CipherBlob blob;
    ASSERT_TRUE(sm2peer::DerToBlob(sm2peer::Encrypt(sm2.get(), sm2Plain), blob.get()));
    Bytes sm2Out(64);
    n = 64;
    ASSERT_EQ(SKF_ExtECCDecrypt(dev_, &priv, blob.get(), sm2Out.data(), &n), kOk);
    ASSERT_EQ(Bytes(sm2Out.begin(), sm2Out.begin() + n), sm2Plain);

    // An SM2 pair imported in an envelope (its session key under SM4 by
    // OpenSSL, encrypted to the container's signature key), then a decryption
    // with it.
    std::string sm2Name = "SM2";
    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app_, sm2Name.data(), &con), kOk);
    ECCPUBLICKEYBLOB signPub{};
    ASSERT_EQ(SKF_GenECCKeyPair(con, SGD_SM2_1, &signPub), kOk);
    sm2peer::Pkey encPair = sm2peer::Generate();
    const Bytes encD = sm2peer::PrivateOf(encPair.get()), envelopeKey = Random(16);
    Secret("an SM2 private key from an envelope", encD);
    Secret("the envelope's session key", envelopeKey);
    Bytes envelope = EnvelopeOf(dev_, encPair.get(), envelopeKey, signPub);
    ASSERT_FALSE(envelope.empty());
    ASSERT_EQ(SKF_ImportECCKeyPair(con, reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data())), kOk);
    const Bytes envPlain = Random(30);
    Secret("data decrypted with the enveloped key", envPlain);
    sm2peer::CipherBlob toEnc;
    ASSERT_TRUE(sm2peer::DerToBlob(sm2peer::Encrypt(encPair.get(), envPlain), toEnc.get()));
    n = 64;
    ASSERT_EQ(SKF_PrvKeyDecrypt(con, 1, toEnc.get(), sm2Out.data(), &n), kOk);
    ASSERT_EQ(Bytes(sm2Out.begin(), sm2Out.begin() + n), envPlain);

    // skftool: PINs on descriptor 3 (a wrong one too), a key given on
    // descriptor 3, a decryption to a file.
    const std::string kApp = "APP";
    EXPECT_NE(Tool({"pin", "verify", kApp, "--pin-fd", "3"}, e2e::Lines({wrong})).exit_code, 0);
    EXPECT_EQ(Tool({"pin", "change", kApp, "--pin-fd", "3"}, e2e::Lines({user, user2})).exit_code, 0);
    EXPECT_EQ(Tool({"pin", "unblock", kApp, "--pin-fd", "3"}, e2e::Lines({admin, user3})).exit_code, 0);
    EXPECT_EQ(Tool({"pin", "change", kApp, "--pin-fd", "3"}, e2e::Lines({user3, user})).exit_code, 0);
    EXPECT_EQ(Tool({"pin", "verify", kApp, "--pin-fd", "3"}, e2e::Lines({user})).exit_code, 0);
    const Bytes toolKeyBytes = Random(16);
    const std::string toolKey = Hex(toolKeyBytes, false, false);
    Secret("skftool's key", toolKeyBytes);
    Secret("skftool's key as text", Of(toolKey));
    const std::string in = dir() + "/cipher.bin", out = dir() + "/plain.bin";
    { std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(cipher.data()), 48); }
    EXPECT_EQ(Tool({"decrypt", "--alg", "sm4-ecb", "--key-fd", "3", "--in", in, "--out", out},
                   e2e::Lines({toolKey}))
                  .exit_code,
              0);

    Haystack h;
    h.text = LogText() + toolOutput_;
    h.dumps = e2e::DumpedHex(LogText());
    ASSERT_NE(LogText().find("SKF_ChangePIN"), std::string::npos) << "the flow was logged";
    EXPECT_EQ(FoundAs(h, cipher), "a dump") << "the search finds a dumped ciphertext";
    EXPECT_EQ(FoundAs(h, Bytes(cipher.begin() + 5, cipher.begin() + 40)), "a dump") << "and its pieces";
    for (const auto& [what, value] : secrets_) {
        ASSERT_FALSE(value.empty()) << what;
        EXPECT_EQ(FoundAs(h, value), "") << what;
    }
}

// An output buffer holds whatever the caller kept in it until the call fills
// it: none of that reaches the log, before or after the call.
TEST_F(SecretsTest, WhatAnOutputBufferHeldBeforeTheCallStaysOutOfTheLog) {
    EnableLog();
    ASSERT_NO_FATAL_FAILURE(Begin());
    std::string file = "F";
    ASSERT_EQ(SKF_CreateFile(app_, file.data(), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), kOk);
    const Bytes kept = Random(200);
    Bytes buffer = kept;
    ULONG size = static_cast<ULONG>(buffer.size());
    ASSERT_EQ(SKF_EnumFiles(app_, reinterpret_cast<char*>(buffer.data()), &size), kOk);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), "F");
    Haystack h;
    h.text = LogText();
    h.dumps = e2e::DumpedHex(h.text);
    ASSERT_NE(h.text.find("SKF_EnumFiles OUT"), std::string::npos) << "the call was logged";
    EXPECT_EQ(FoundAs(h, Bytes(kept.begin() + 2, kept.end())), "");
}

// The search of a whole run's kept output (scripts/secrets.sh) on folders
// of known content: it passes only when the logged value is there and no
// secret is, and names the file and the secret without showing it.
std::string DumpOf(const Bytes& b) {
    std::string text;
    for (size_t i = 0; i < b.size(); ++i) text += Hex({b[i]}, false, true) + (i % 16 == 15 ? "\r\n" : "");
    return text + "\r\n";
}

struct SearchCase {
    const char* name;
    std::string file, text;  // a file of the folder besides the logged value's
    bool logged;             // the value the run must log is there
    int exitCode;
    const char* named;  // what the report must say
};

TEST(SecretsSearch, FindsEverySecretInEveryFormAndNamesIt) {
    const Bytes iv(e2e::kMacIv, e2e::kMacIv + 16), user = Of(e2e::kUserPin);
    const Bytes sm2(e2e::kSm2PrivateKey, e2e::kSm2PrivateKey + 32);
    // The PIN across a dump line break (made at its full size at once: GCC 12
    // at -O2 reports a false -Warray-bounds for an insert into the 9 bytes).
    Bytes across(9 + user.size(), 0x11);
    std::copy(user.begin(), user.end(), across.begin() + 9);
    std::string toolKey;  // skftool's key (given as hex text) as its bytes
    for (size_t i = 0; i < 32; i += 2)
        toolKey += static_cast<char>(std::stoi(std::string(e2e::kToolKeyHex + i, 2), nullptr, 16));
    const std::vector<SearchCase> cases = {
        {"nothing secret", "a/log/x.log", "//0 SKF_VerifyPIN in:szPIN=\r\n", true, 0, "none in 2 files"},
        {"no logged value", "a/log/x.log", "//0 SKF_VerifyPIN in:szPIN=\r\n", false, 1,
         "the MAC initial vector"},
        {"a PIN as text", "a/log/x.log", std::string("szPIN=") + e2e::kUserPin, true, 1,
         "a/log/x.log holds the user PIN"},
        {"a PIN dumped across a line", "b/own-log/y.log", DumpOf(across), true, 1,
         "b/own-log/y.log holds the user PIN"},
        {"a private key in upper-case hex", "c/skftool.txt", Hex(sm2, true, false), true, 1,
         "an SM2 private key"},
        {"18 bytes of a private key, spaced", "c/skftool.txt",
         Hex(Bytes(sm2.begin() + 5, sm2.begin() + 23), false, true), true, 1, "an SM2 private key"},
        {"a key given as hex text, as its bytes", "d/skftool.txt", toolKey, true, 1, "skftool's key"},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        char t[] = "/tmp/skf_secrets_search.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        const std::string dir = t;
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + c.file).parent_path());
        std::ofstream(dir + "/" + c.file, std::ios::binary) << c.text;
        if (c.logged) std::ofstream(dir + "/mac.log", std::ios::binary) << "//0 IV:\r\n" << DumpOf(iv);
        const std::string command =
            std::string("'" SKF_VT_SECRETS_SCRIPT "' '") + dir + "' '" SKF_VT_BUILD_DIR "' 2>&1";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string said;
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) said.append(buf, n);
        const int status = pclose(p);
        std::filesystem::remove_all(dir);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.exitCode) << said;
        EXPECT_NE(said.find(c.named), std::string::npos) << said;
        EXPECT_EQ(said.find(e2e::kUserPin), std::string::npos) << "the value itself";
        EXPECT_EQ(said.find(Hex(sm2, false, false).substr(0, 16)), std::string::npos) << "the value itself";
    }
}

}  // namespace
