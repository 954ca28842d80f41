// The RSA functions against a real virtual key, with OpenSSL as the peer:
// signatures made on the key verify with OpenSSL and OpenSSL's verify on the
// key; session keys exported under an OpenSSL key; encryption pairs made by
// OpenSSL, wrapped, imported and used (a short CRT component included);
// wrapped keys of k - 1 bytes; invalid padding; the pair's size kept after a
// signature certificate; key files of another size made anew; bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/keys.h"
#include "card/rsa_commands.h"
#include "rsa_helpers.h"
#include "store_helpers.h"

namespace {

using e2e::Bytes;
using e2e::kOk;
using e2e::Pattern;

// Thin wrappers around the SKF calls on one container. A test calls Begin() first, then
// MakeContainer() before any helper that uses container_; Verify needs only the device.
class RsaTest : public e2e::StoreTest {
  protected:
    HCONTAINER container_ = nullptr;

    void MakeContainer(const std::string& name = "RSA") {
        // The API takes a writable char pointer, so the name is copied.
        std::string n = name;
        // A fatal assertion leaves only this helper; the calling test would carry on with whatever
        // container_ then holds.
        ASSERT_EQ(SKF_CreateContainer(app_, n.data(), &container_), kOk);
    }
    // Swaps the handle for a new one. Tests do this after the container's record, its certificate
    // or the application handle has changed, so that what follows works from a fresh open.
    void Reopen(const std::string& name = "RSA") {
        std::string n = name;
        SKF_CloseContainer(container_);
        ASSERT_EQ(SKF_OpenContainer(app_, n.data(), &container_), kOk);
    }
    RSAPUBLICKEYBLOB Generate(ULONG bits) {
        RSAPUBLICKEYBLOB blob{};
        // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(SKF_GenRSAKeyPair(container_, bits, &blob), kOk);
        return blob;
    }
    // Gives an empty signature on failure, so a caller's check of the size also catches a failed
    // call; `rc` is for tests that expect a certain code.
    Bytes Sign(const Bytes& data, ULONG* rc = nullptr) {
        // 256 bytes hold a signature of the largest size tested, 2048 bits; `len` goes in as the
        // room and comes back as the length.
        Bytes sig(256);
        ULONG len = static_cast<ULONG>(sig.size());
        const ULONG r = SKF_RSASignData(container_, const_cast<BYTE*>(data.data()),
                                        static_cast<ULONG>(data.size()), sig.data(), &len);
        if (rc != nullptr) *rc = r;
        if (r != kOk) return {};
        sig.resize(len);
        return sig;
    }
    // The blob is taken by value because the API wants a non-const pointer; the caller's copy
    // cannot change.
    ULONG Verify(RSAPUBLICKEYBLOB blob, const Bytes& data, const Bytes& sig) {
        return SKF_RSAVerify(dev_, &blob, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                             const_cast<BYTE*>(sig.data()), static_cast<ULONG>(sig.size()));
    }
    // `plain` is emptied on failure, so it cannot keep bytes from an earlier call.
    ULONG DecryptOnKey(const Bytes& cipher, Bytes* plain) {
        Bytes out(256, 0x5A);
        ULONG len = static_cast<ULONG>(out.size());
        const ULONG rc = SKF_RSAPrvKeyDecrypt(container_, const_cast<BYTE*>(cipher.data()),
                                              static_cast<ULONG>(cipher.size()), out.data(), &len);
        out.resize(rc == kOk ? len : 0);
        *plain = out;
        return rc;
    }
    ULONG Import(const e2e::WrappedPair& w, ULONG alg = SGD_SMS4_ECB) {
        return SKF_ImportRSAKeyPair(
            container_, alg, const_cast<BYTE*>(w.wrappedKey.data()), static_cast<ULONG>(w.wrappedKey.size()),
            const_cast<BYTE*>(w.encryptedKey.data()), static_cast<ULONG>(w.encryptedKey.size()));
    }
    // The modulus a public-key file holds, big-endian, read with the card command.
    Bytes ModulusOnKey(uint16_t fid, uint32_t bits) {
        // The card command delivers the least significant byte first, so the bytes are reversed
        // before they are compared with a blob. A failed read gives an empty result, which equals
        // no modulus.
        Bytes keyOrder(bits / 8);
        if (CmdReadRsaModulus(CurrentKey(), fid, keyOrder.data(), bits) != kCardOk) return {};
        return Bytes(keyOrder.rbegin(), keyOrder.rend());
    }
    const ContainerSlot& Slot() { return *SlotOf(container_); }
};

// The parameter is the modulus size in bits; k in the tests is the same size in bytes.
class RsaSizes : public RsaTest, public ::testing::WithParamInterface<ULONG> {};

// Proves the generated pair from both sides: the blob must match the public-key file, and
// signatures must verify with OpenSSL and through SKF_RSAVerify. The checks after the login is
// cleared come last because signing no longer works then.
TEST_P(RsaSizes, SignaturesVerifyWithOpenSslAndOnTheKey) {
    const ULONG bits = GetParam();
    const size_t k = bits / 8;
    Begin();
    MakeContainer();
    const RSAPUBLICKEYBLOB blob = Generate(bits);
    EXPECT_EQ(blob.AlgID, static_cast<ULONG>(SGD_RSA));
    EXPECT_EQ(blob.BitLen, bits);
    // For 1024 bits the first 128 bytes must be 0; for 2048 bits the modulus fills the field and
    // the loop does nothing.
    for (size_t i = 0; i < sizeof(blob.Modulus) - k; ++i) ASSERT_EQ(blob.Modulus[i], 0) << "right-aligned";
    const Bytes n(blob.Modulus + sizeof(blob.Modulus) - k, blob.Modulus + sizeof(blob.Modulus));
    EXPECT_EQ(ModulusOnKey(static_cast<uint16_t>(Slot().SignPubID), bits), n) << "the modulus the key holds";
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(container_, &type), kOk);
    // A container with a signature pair and no certificate is already reported as type 1.
    EXPECT_EQ(type, 1u);

    e2e::Pkey peer = e2e::KeyOfBlob(blob);
    ASSERT_NE(peer, nullptr);
    // Type 1 padding takes at least 11 bytes (00 01, eight FF, 00), so the longest message is 117
    // bytes for k = 128 and 245 for k = 256.
    for (size_t len : {size_t{1}, size_t{20}, k - 11}) {
        const Bytes data = Pattern(len, static_cast<uint8_t>(len));
        const Bytes sig = Sign(data);
        ASSERT_EQ(sig.size(), k);
        EXPECT_TRUE(e2e::RawVerify(peer.get(), data, sig)) << len << " bytes";
        EXPECT_EQ(Verify(blob, data, sig), kOk);
        if (len > 0) {
            Bytes changed = data;
            // One flipped bit in the middle; for a single byte the index is 1 / 2 = 0.
            changed[len / 2] ^= 1;
            EXPECT_EQ(Verify(blob, changed, sig), static_cast<ULONG>(SAR_HASHNOTEQUALERR));
        }
    }
    ULONG rc = 0;
    // One byte over the limit, 118 for k = 128.
    Sign(Pattern(k - 10, 1), &rc);
    EXPECT_EQ(rc, static_cast<ULONG>(SAR_INDATALENERR)) << "k - 10 bytes do not fit the padding";

    // A length query answers k without the login; a stated length below k
    // is refused with the length needed.
    SKF_ClearSecureState(app_);
    ULONG len = 0;
    Bytes data = Pattern(16, 2);
    EXPECT_EQ(SKF_RSASignData(container_, data.data(), 16, nullptr, &len), kOk);
    EXPECT_EQ(len, k);
    Bytes small(k, 0x5A);
    // The login is already gone, yet the short buffer is what gets reported: the length check
    // comes before the login check. Only the last call, with room for k bytes, reaches the missing
    // login.
    len = static_cast<ULONG>(k - 1);
    EXPECT_EQ(SKF_RSASignData(container_, data.data(), 16, small.data(), &len),
              static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(len, k);
    // The 0x5A fill shows that the refused call wrote nothing.
    EXPECT_EQ(small, Bytes(k, 0x5A));
    len = static_cast<ULONG>(k);
    EXPECT_EQ(SKF_RSASignData(container_, data.data(), 16, small.data(), &len),
              static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
}

// The opposite direction: OpenSSL signs and the key verifies. The public key arrives in the blob,
// so no container is made.
TEST_P(RsaSizes, VerifyOnTheKeyAcceptsOpenSslSignatures) {
    const ULONG bits = GetParam();
    const size_t k = bits / 8;
    Begin();
    e2e::Pkey key = e2e::GenerateOpenSslKey(static_cast<int>(bits));
    const RSAPUBLICKEYBLOB blob = e2e::BlobOf(key.get());
    const Bytes data = Pattern(k - 11, 7);
    const Bytes sig = e2e::RawSign(key.get(), data);
    ASSERT_EQ(sig.size(), k);
    EXPECT_EQ(Verify(blob, data, sig), kOk);
    Bytes changed = sig;
    changed[k / 3] ^= 0x10;
    // A damaged signature recovers to an unpredictable block, so the exact code is left open;
    // intact padding around other data, as below, has a definite one.
    EXPECT_NE(Verify(blob, data, changed), kOk);
    Bytes otherData = data;
    otherData[0] ^= 1;
    EXPECT_EQ(Verify(blob, otherData, sig), static_cast<ULONG>(SAR_HASHNOTEQUALERR));

    // Lengths: data beyond k - 11, signatures of every other length, a
    // BitLen of neither size; all before the handle.
    struct Case {
        Bytes data;
        Bytes sig;
        ULONG bitLen;
    };
    // The fourth case has a signature length that is right for the other key size, so it must be
    // held against this blob's BitLen and not against a list of known sizes.
    const std::vector<Case> cases = {{Pattern(k - 10, 1), sig, bits},
                                     {data, Bytes(sig.begin(), sig.begin() + 100), bits},
                                     {data, Bytes(sig.begin(), sig.end() - 1), bits},
                                     {data, Bytes(bits == 1024 ? 256 : 128, 1), bits},
                                     {data, sig, 512},
                                     {data, sig, 4096},
                                     {data, sig, 0}};
    for (const Case& c : cases) {
        RSAPUBLICKEYBLOB b = blob;
        b.BitLen = c.bitLen;
        // The device is null, so a length code can come back only if the lengths are checked ahead
        // of the handle.
        EXPECT_EQ(
            SKF_RSAVerify(nullptr, &b, const_cast<BYTE*>(c.data.data()), static_cast<ULONG>(c.data.size()),
                          const_cast<BYTE*>(c.sig.data()), static_cast<ULONG>(c.sig.size())),
            static_cast<ULONG>(SAR_INDATALENERR))
            << c.data.size() << " " << c.sig.size() << " " << c.bitLen;
    }
    EXPECT_EQ(Verify(blob, data, Bytes()), static_cast<ULONG>(SAR_INDATALENERR));
    RSAPUBLICKEYBLOB three = blob;
    // Turns the big-endian exponent 00 01 00 01 into 00 00 00 03.
    three.PublicExponent[1] = 0;
    three.PublicExponent[3] = 3;
    EXPECT_EQ(Verify(three, data, sig), static_cast<ULONG>(SAR_KEYINFOTYPEERR))
        << "the key computes with 65537";
    RSAPUBLICKEYBLOB half = blob;  // the modulus shifted down a byte: not one of BitLen bits
    // The lowest byte drops out and the top byte of the last k becomes 0, for 1024 bits as well,
    // where the byte moved in is field padding. The ranges overlap, hence memmove.
    std::memmove(half.Modulus + 1, half.Modulus, sizeof(half.Modulus) - 1);
    half.Modulus[0] = 0;
    EXPECT_EQ(Verify(half, data, sig), static_cast<ULONG>(SAR_CSPIMPRTPUBKEYERR));
}

// The container makes a session key, wraps it to a public key from outside and keeps it behind a
// handle. OpenSSL holds the private half here, so the test can recover the key and compare what
// the handle encrypts.
TEST_P(RsaSizes, ExportedSessionKeyDecryptsWithOpenSsl) {
    const ULONG bits = GetParam();
    const size_t k = bits / 8;
    Begin();
    MakeContainer();
    e2e::Pkey peer = e2e::GenerateOpenSslKey(static_cast<int>(bits));
    RSAPUBLICKEYBLOB blob = e2e::BlobOf(peer.get());

    // Results of two rounds are kept so that they can be compared after the loop.
    Bytes wrapped[2];
    Bytes sessionKeys[2];
    for (int round = 0; round < 2; ++round) {
        Bytes out(256, 0x5A);
        ULONG len = static_cast<ULONG>(out.size());
        HANDLE h = nullptr;
        ASSERT_EQ(SKF_RSAExportSessionKey(container_, SGD_SMS4_ECB, &blob, out.data(), &len, &h), kOk);
        ASSERT_EQ(len, k);
        out.resize(len);
        wrapped[round] = out;
        sessionKeys[round] = e2e::Decrypt(peer.get(), out);
        ASSERT_EQ(sessionKeys[round].size(), 16u);

        // The handle encrypts as SM4 under the key OpenSSL recovered.
        BLOCKCIPHERPARAM param{};
        ASSERT_EQ(SKF_EncryptInit(h, param), kOk);
        Bytes data = Pattern(32, 3), cipher(64);
        ULONG cipherLen = static_cast<ULONG>(cipher.size());
        ASSERT_EQ(SKF_Encrypt(h, data.data(), 32, cipher.data(), &cipherLen), kOk);
        cipher.resize(cipherLen);
        EXPECT_EQ(cipher, e2e::Sm4Ecb(sessionKeys[round], data, true));
        SKF_CloseHandle(h);
    }
    EXPECT_NE(wrapped[0], wrapped[1]);
    // Random padding alone would make the wrapped forms differ; comparing the recovered keys shows
    // that each call makes a new key.
    EXPECT_NE(sessionKeys[0], sessionKeys[1]);

    ULONG len = 0;
    HANDLE h = nullptr;
    // A null output buffer makes this a length query.
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SMS4_ECB, &blob, nullptr, &len, &h), kOk);
    EXPECT_EQ(len, k);
    Bytes out(256, 0x5A);
    len = static_cast<ULONG>(k - 1);
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SMS4_ECB, &blob, out.data(), &len, &h),
              static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(len, k);
    // Still all 0x5A: the refused call left the buffer alone and only reported the length.
    EXPECT_EQ(out, Bytes(256, 0x5A));
    // The refused call set `len` to k; full room is restored so that the algorithm is the only
    // thing left to refuse.
    len = 256;
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SM2_1, &blob, out.data(), &len, &h),
              static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
    // An exponent of 1 would hand out the padded session key as it is; an
    // even one is no key. Neither is used, nothing is written, no handle made.
    for (const BYTE last : {BYTE{1}, BYTE{4}}) {
        RSAPUBLICKEYBLOB weak = blob;
        std::memset(weak.PublicExponent, 0, sizeof(weak.PublicExponent));
        // The exponent is big-endian, so with the other bytes 0 its value is just `last`.
        weak.PublicExponent[3] = last;
        Bytes untouched(256, 0x5A);
        len = 256;
        HANDLE none = nullptr;
        EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SMS4_ECB, &weak, untouched.data(), &len, &none),
                  static_cast<ULONG>(SAR_KEYINFOTYPEERR))
            << "exponent " << int{last};
        EXPECT_EQ(untouched, Bytes(256, 0x5A));
        EXPECT_EQ(none, nullptr);
    }
    // An unsupported BitLen is a key type error here, whereas SKF_RSAVerify reports the same value
    // as a length error.
    blob.BitLen = 512;
    EXPECT_EQ(SKF_RSAExportSessionKey(container_, SGD_SMS4_ECB, &blob, out.data(), &len, &h),
              static_cast<ULONG>(SAR_KEYINFOTYPEERR));
}

// The signature pair has to exist first, because the SM4 key that protects the imported pair is
// encrypted to it. The test then uses the imported pair for plain decryption and for importing a
// session key.
TEST_P(RsaSizes, ImportedPairDecryptsOpenSslCiphertexts) {
    const ULONG bits = GetParam();
    const size_t k = bits / 8;
    Begin();
    MakeContainer();
    const RSAPUBLICKEYBLOB signBlob = Generate(bits);
    // Holds only the public half; the private key stays in the container, which must unwrap the
    // SM4 key with it.
    e2e::Pkey signKey = e2e::KeyOfBlob(signBlob);
    e2e::Pkey pair = e2e::GenerateOpenSslKey(static_cast<int>(bits));
    const e2e::WrappedPair w = e2e::WrapPair(signKey.get(), pair.get(), Pattern(16, 9));
    ASSERT_EQ(Import(w), kOk);
    EXPECT_EQ(ModulusOnKey(static_cast<uint16_t>(Slot().EncPubID), bits), e2e::Modulus(pair.get()));
    RSAPUBLICKEYBLOB exported{};
    ULONG blobLen = sizeof(exported);
    // FALSE asks for the encryption key, TRUE for the signature key.
    ASSERT_EQ(SKF_ExportPublicKey(container_, FALSE, reinterpret_cast<BYTE*>(&exported), &blobLen), kOk);
    EXPECT_EQ(
        Bytes(exported.Modulus + sizeof(exported.Modulus) - k, exported.Modulus + sizeof(exported.Modulus)),
        e2e::Modulus(pair.get()))
        << "SKF_ExportPublicKey gives OpenSSL's modulus";

    // The shortest message, a key-sized one and the longest that type 2 padding allows.
    for (size_t len : {size_t{1}, size_t{16}, k - 11}) {
        const Bytes message = Pattern(len, static_cast<uint8_t>(len + 1));
        Bytes plain;
        ASSERT_EQ(DecryptOnKey(e2e::Encrypt(pair.get(), message), &plain), kOk);
        EXPECT_EQ(plain, message);
    }
    const Bytes cipher = e2e::Encrypt(pair.get(), Pattern(16, 4));
    Bytes out(256, 0x5A);
    ULONG len = 0;
    EXPECT_EQ(SKF_RSAPriKeyDecrypt(container_, const_cast<BYTE*>(cipher.data()), static_cast<ULONG>(k),
                                   nullptr, &len),
              kOk);
    // The query gives k, not the 16 bytes of the message, whose length shows only after
    // decryption.
    EXPECT_EQ(len, k) << "length query";
    // One byte too little. After decrypting, the call knows the real length and reports 16 instead
    // of k.
    len = 15;
    EXPECT_EQ(SKF_RSAPriKeyDecrypt(container_, const_cast<BYTE*>(cipher.data()), static_cast<ULONG>(k),
                                   out.data(), &len),
              static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(len, 16u) << "the length needed";
    EXPECT_EQ(out, Bytes(256, 0x5A)) << "nothing written";
    len = 16;
    EXPECT_EQ(SKF_RSAPriKeyDecrypt(container_, const_cast<BYTE*>(cipher.data()), static_cast<ULONG>(k),
                                   out.data(), &len),
              kOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Pattern(16, 4));
    // The byte after the message keeps its fill, so exactly 16 bytes were written.
    EXPECT_EQ(out[16], 0x5A);

    // Broken padding: a failure code, never success with nothing.
    Bytes bad(k, 0x33);
    bad[0] = 0x00;
    bad[1] = 0x03;
    Bytes plain;
    const Bytes badCipher = e2e::Encrypt(pair.get(), bad, RSA_NO_PADDING);
    len = 256;
    EXPECT_EQ(SKF_RSAPrvKeyDecrypt(container_, const_cast<BYTE*>(badCipher.data()), static_cast<ULONG>(k),
                                   out.data(), &len),
              static_cast<ULONG>(SAR_RSADECERR));
    // The length is cleared on a padding failure, unlike the case of too little room, where it
    // names the size needed.
    EXPECT_EQ(len, 0u);
    // Wrong ciphertext lengths.
    EXPECT_EQ(DecryptOnKey(Bytes(cipher.begin(), cipher.end() - 1), &plain),
              static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(DecryptOnKey(Bytes(k + 1, 1), &plain), static_cast<ULONG>(SAR_INDATALENERR));

    // A session key wrapped to the encryption key imports and encrypts as SM4.
    const Bytes sessionKey = Pattern(16, 11);
    // Encrypted to the imported pair, not to the signature key: SKF_ImportSessionKey unwraps with
    // the encryption key.
    const Bytes wrappedSession = e2e::Encrypt(pair.get(), sessionKey);
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(container_, SGD_SMS4_ECB, const_cast<BYTE*>(wrappedSession.data()),
                                   static_cast<ULONG>(k), &h),
              kOk);
    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(SKF_EncryptInit(h, param), kOk);
    Bytes data = Pattern(16, 5), enc(32);
    ULONG encLen = static_cast<ULONG>(enc.size());
    ASSERT_EQ(SKF_Encrypt(h, data.data(), 16, enc.data(), &encLen), kOk);
    enc.resize(encLen);
    EXPECT_EQ(enc, e2e::Sm4Ecb(sessionKey, data, true));
    // The same broken block gives SAR_FAIL here, while the plain decryption reported
    // SAR_RSADECERR.
    EXPECT_EQ(SKF_ImportSessionKey(container_, SGD_SMS4_ECB, const_cast<BYTE*>(badCipher.data()),
                                   static_cast<ULONG>(k), &h),
              static_cast<ULONG>(SAR_FAIL));
    // A zero in front leaves the number unchanged, but k + 1 bytes are refused on length alone.
    Bytes longer(k + 1, 0);
    std::memcpy(longer.data() + 1, wrappedSession.data(), k);
    EXPECT_EQ(SKF_ImportSessionKey(container_, SGD_SMS4_ECB, longer.data(), static_cast<ULONG>(k + 1), &h),
              static_cast<ULONG>(SAR_INDATALENERR));
}

// Each TEST_P above runs twice, with k = 128 and k = 256.
INSTANTIATE_TEST_SUITE_P(Bits, RsaSizes, ::testing::Values(1024u, 2048u));

// A ciphertext whose first byte is 0, handed over without it (k - 1
// bytes), works like the full form: for the pair's wrapped key and for a
// session key.
TEST_F(RsaTest, WrappedKeysOfKMinusOneBytes) {
    Begin();
    MakeContainer();
    const RSAPUBLICKEYBLOB signBlob = Generate(1024);
    e2e::Pkey signKey = e2e::KeyOfBlob(signBlob);
    e2e::Pkey pair = e2e::GenerateOpenSslKey(1024);
    e2e::WrappedPair w;
    // Random padding gives a new ciphertext on each try, and roughly one in 128 to 256 starts with
    // 0, so 20000 tries practically always find one. Rebuilding the whole pair keeps wrappedKey
    // and encryptedKey under the same session key.
    for (int i = 0; i < 20000; ++i) {
        w = e2e::WrapPair(signKey.get(), pair.get(), Pattern(16, static_cast<uint8_t>(i)));
        if (w.wrappedKey[0] == 0) break;
    }
    ASSERT_EQ(w.wrappedKey[0], 0) << "no ciphertext with a leading zero";
    // 127 bytes remain and still stand for the same number.
    w.wrappedKey.erase(w.wrappedKey.begin());
    ASSERT_EQ(Import(w), kOk);
    Bytes plain;
    ASSERT_EQ(DecryptOnKey(e2e::Encrypt(pair.get(), Pattern(20, 1)), &plain), kOk);
    EXPECT_EQ(plain, Pattern(20, 1));

    Bytes session;
    // The same search for a ciphertext under the imported pair; the session key stays fixed and
    // only the padding varies.
    for (int i = 0; i < 20000; ++i) {
        session = e2e::Encrypt(pair.get(), Pattern(16, 0x77));
        if (session[0] == 0) break;
    }
    ASSERT_EQ(session[0], 0);
    HANDLE h = nullptr;
    // Skips the zero byte by starting one byte further and stating 127 bytes.
    ASSERT_EQ(SKF_ImportSessionKey(container_, SGD_SMS4_ECB, session.data() + 1, 127, &h), kOk);
    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(SKF_EncryptInit(h, param), kOk);
    Bytes data = Pattern(16, 5), enc(32);
    ULONG encLen = 32;
    ASSERT_EQ(SKF_Encrypt(h, data.data(), 16, enc.data(), &encLen), kOk);
    enc.resize(encLen);
    EXPECT_EQ(enc, e2e::Sm4Ecb(Pattern(16, 0x77), data, true));
}

// OpenSSL writes a CRT component with a leading zero byte as a shorter
// INTEGER (about one key in 85 has one); such a pair imports and works.
TEST_F(RsaTest, PairWithAShortComponentImports) {
    Begin();
    MakeContainer();
    const RSAPUBLICKEYBLOB signBlob = Generate(1024);
    e2e::Pkey signKey = e2e::KeyOfBlob(signBlob);
    e2e::Pkey pair;
    // With about one key in 85 suitable, 3000 tries all but rule out a miss.
    for (int i = 0; i < 3000 && !pair; ++i) {
        e2e::Pkey candidate = e2e::GenerateOpenSslKey(1024);
        for (const char* name : {OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
            // A 1024-bit key has 64-byte primes, so its CRT components take up to 64 bytes and
            // fewer means a leading zero. After the move `candidate` is empty, and the break below
            // keeps the loop from reading it again.
            if (e2e::SignificantBytes(candidate.get(), name) < 64) pair = std::move(candidate);
            if (pair) break;
        }
    }
    ASSERT_NE(pair, nullptr) << "no key with a short component";
    ASSERT_EQ(Import(e2e::WrapPair(signKey.get(), pair.get(), Pattern(16, 3))), kOk);
    // A wrongly aligned component would spoil the decryption, so working messages show that the
    // short one was placed correctly.
    for (int i = 0; i < 3; ++i) {
        Bytes plain;
        const Bytes message = Pattern(40, static_cast<uint8_t>(i));
        ASSERT_EQ(DecryptOnKey(e2e::Encrypt(pair.get(), message), &plain), kOk);
        EXPECT_EQ(plain, message);
    }
}

// Each refused import changes one thing in a good pair `w`. Importing `w` itself near the end
// shows that the changes caused the refusals and that none of them left the container unusable.
TEST_F(RsaTest, ImportRefusals) {
    Begin();
    MakeContainer();
    e2e::Pkey pair = e2e::GenerateOpenSslKey(1024);
    e2e::Pkey other = e2e::GenerateOpenSslKey(1024);
    // The container has no key to wrap to yet, so an unrelated one stands in; the missing
    // signature pair is what must be reported.
    const e2e::WrappedPair early = e2e::WrapPair(other.get(), pair.get(), Pattern(16, 1));
    EXPECT_EQ(Import(early), static_cast<ULONG>(SAR_KEYINFOTYPEERR)) << "no pair yet";
    const RSAPUBLICKEYBLOB signBlob = Generate(1024);
    e2e::Pkey signKey = e2e::KeyOfBlob(signBlob);
    e2e::WrappedPair w = e2e::WrapPair(signKey.get(), pair.get(), Pattern(16, 1));

    EXPECT_EQ(Import(w, SGD_SMS4_CBC), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
    e2e::WrappedPair longWrap = w;
    // 129 bytes for a 128-byte key; the extra zero does not change the number, yet the length is
    // refused.
    longWrap.wrappedKey.insert(longWrap.wrappedKey.begin(), 0);
    EXPECT_EQ(Import(longWrap), static_cast<ULONG>(SAR_INDATALENERR));
    e2e::WrappedPair huge = w;
    huge.encryptedKey.resize(4096);
    EXPECT_EQ(Import(huge), static_cast<ULONG>(SAR_INDATALENERR));
    e2e::WrappedPair odd = w;
    odd.encryptedKey.pop_back();
    EXPECT_EQ(Import(odd), static_cast<ULONG>(SAR_FAIL)) << "not a multiple of 16";
    // A decrypted key cut short: its headers run past the data.
    e2e::WrappedPair cut = w;
    Bytes der = e2e::PrivateDer(pair.get());
    // 256 bytes is a whole number of SM4 blocks, so decryption succeeds and the failure has to
    // come from reading the DER.
    der.resize(256);
    // Encrypted under w's own session key, so the wrappedKey copied from `w` still fits.
    cut.encryptedKey = e2e::Sm4Ecb(w.sessionKey, der, true);
    EXPECT_EQ(Import(cut), static_cast<ULONG>(SAR_FAIL));
    e2e::Pkey big = e2e::GenerateOpenSslKey(2048);
    EXPECT_EQ(Import(e2e::WrapPair(signKey.get(), big.get(), Pattern(16, 1))), static_cast<ULONG>(SAR_FAIL))
        << "a pair of another size";

    ASSERT_EQ(Import(w), kOk);
    SKF_ClearSecureState(app_);
    std::string name = e2e::AppParams{}.name;
    // After the login is cleared, the application and then the container are opened again, so the
    // refusals below are met through new handles without a PIN.
    ASSERT_EQ(SKF_OpenApplication(dev_, name.data(), &app_), kOk);
    Reopen();
    EXPECT_EQ(Import(w), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    RSAPUBLICKEYBLOB blob{};
    EXPECT_EQ(SKF_GenRSAKeyPair(container_, 1024, &blob), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    // Generation replaces an existing pair, so the login must be checked before the old key files
    // are touched.
    EXPECT_TRUE(EfExists(static_cast<uint16_t>(Slot().SignPriID))) << "nothing deleted";
}

// A container whose pair changes size imports again: key files of the old
// size are made anew.
TEST_F(RsaTest, ImportAfterThePairChangedSize) {
    // Goes from 1024 to 2048 bits. The second import has to be wrapped to the newly generated
    // signature key, because the first one no longer exists in the container.
    Begin();
    MakeContainer();
    e2e::Pkey sign1024 = e2e::KeyOfBlob(Generate(1024));
    e2e::Pkey small = e2e::GenerateOpenSslKey(1024);
    ASSERT_EQ(Import(e2e::WrapPair(sign1024.get(), small.get(), Pattern(16, 1))), kOk);
    e2e::Pkey sign2048 = e2e::KeyOfBlob(Generate(2048));
    e2e::Pkey large = e2e::GenerateOpenSslKey(2048);
    ASSERT_EQ(Import(e2e::WrapPair(sign2048.get(), large.get(), Pattern(16, 2))), kOk);
    Bytes plain;
    ASSERT_EQ(DecryptOnKey(e2e::Encrypt(large.get(), Pattern(30, 1)), &plain), kOk);
    EXPECT_EQ(plain, Pattern(30, 1));
    // The public file must hold the full 256-byte modulus of the new pair, not one cut to the old
    // size.
    EXPECT_EQ(ModulusOnKey(static_cast<uint16_t>(Slot().EncPubID), 2048), e2e::Modulus(large.get()));
}

// After a signature certificate the container is listed in CspIndex and
// reported as type 1; its 2048-bit pair keeps working at its size.
TEST_F(RsaTest, PairKeepsItsSizeAfterASignatureCertificate) {
    Begin();
    MakeContainer();
    const RSAPUBLICKEYBLOB blob = Generate(2048);
    // A test pattern and no real certificate, so the import must take the bytes without parsing
    // them.
    Bytes cert = Pattern(300, 1);
    ASSERT_EQ(SKF_ImportCertificate(container_, TRUE, cert.data(), static_cast<ULONG>(cert.size())), kOk);
    // Opened again so that the slot reflects the entry the certificate import made.
    Reopen();
    EXPECT_EQ(Slot().cspType, 1u);
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(container_, &type), kOk);
    EXPECT_EQ(type, 1u);
    // 200 bytes exceed the 117 a 1024-bit key could sign, so success shows that the pair is still
    // treated as 2048 bits.
    const Bytes data = Pattern(200, 3);
    const Bytes sig = Sign(data);
    ASSERT_EQ(sig.size(), 256u);
    e2e::Pkey peer = e2e::KeyOfBlob(blob);
    EXPECT_TRUE(e2e::RawVerify(peer.get(), data, sig));
    // The exported public key is the whole 2048-bit pair's.
    RSAPUBLICKEYBLOB exported{};
    ULONG blobLen = sizeof(exported);
    ASSERT_EQ(SKF_ExportPublicKey(container_, TRUE, reinterpret_cast<BYTE*>(&exported), &blobLen), kOk);
    EXPECT_EQ(exported.BitLen, 2048u);
    EXPECT_EQ(Bytes(exported.Modulus, exported.Modulus + sizeof(exported.Modulus)),
              Bytes(blob.Modulus, blob.Modulus + sizeof(blob.Modulus)));
}

// Pins the order of checks: an unsupported size is reported even for a null handle, and the handle
// only once the size is valid. The rest covers containers that have no RSA pair to use.
TEST_F(RsaTest, BitLengthsBeforeHandlesAndOtherContainers) {
    Begin();
    RSAPUBLICKEYBLOB pub{};
    RSAPRIVATEKEYBLOB pri{};
    for (ULONG bits : {0u, 512u, 1023u, 4096u}) {
        EXPECT_EQ(SKF_GenRSAKeyPair(nullptr, bits, &pub), static_cast<ULONG>(SAR_RSAMODULUSLENERR));
        EXPECT_EQ(SKF_GenExtRSAKey(nullptr, bits, &pri), static_cast<ULONG>(SAR_RSAMODULUSLENERR));
    }
    EXPECT_EQ(SKF_GenRSAKeyPair(nullptr, 1024, &pub), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    MakeContainer();
    Bytes data = Pattern(16, 1), out(256);
    ULONG len = 256;
    // The container exists but has no pair, which is reported as a key type error and not as a bad
    // handle.
    EXPECT_EQ(SKF_RSASignData(container_, data.data(), 16, out.data(), &len),
              static_cast<ULONG>(SAR_KEYINFOTYPEERR));
    len = 256;
    EXPECT_EQ(SKF_RSAPrvKeyDecrypt(container_, out.data(), 128, out.data(), &len),
              static_cast<ULONG>(SAR_KEYINFOTYPEERR));
    // A container typed SM2 in its record.
    ASSERT_EQ(SetContainerKeyType(CurrentKey(), "RSA", kKeyTypeSm2), 0);
    Reopen();
    len = 256;
    EXPECT_EQ(SKF_RSASignData(container_, data.data(), 16, out.data(), &len),
              static_cast<ULONG>(SAR_KEYINFOTYPEERR))
        << "an SM2 container";
    EXPECT_EQ(SKF_RSASignData(nullptr, data.data(), 16, out.data(), &len),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

// The generated pair in the blob: numbers right-aligned, n = p q, and the
// software operations with it agree with OpenSSL.
TEST_F(RsaTest, ExternalPairAndSoftwareOperations) {
    // The key pair here lives in blobs and not in a container, so only the device handle is needed
    // and none is made.
    Begin();
    for (ULONG bits : {1024u, 2048u}) {
        const size_t k = bits / 8;
        RSAPRIVATEKEYBLOB pri{};
        ASSERT_EQ(SKF_GenExtRSAKey(dev_, bits, &pri), kOk);
        EXPECT_EQ(pri.BitLen, bits);
        const BYTE f4[4] = {0x00, 0x01, 0x00, 0x01};
        EXPECT_EQ(std::memcmp(pri.PublicExponent, f4, 4), 0);
        // The whole fields are read as big-endian numbers; zeros in front of a right-aligned value
        // do not change it.
        BIGNUM* n = BN_bin2bn(pri.Modulus, sizeof(pri.Modulus), nullptr);
        BIGNUM* p = BN_bin2bn(pri.Prime1, sizeof(pri.Prime1), nullptr);
        BIGNUM* q = BN_bin2bn(pri.Prime2, sizeof(pri.Prime2), nullptr);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* pq = BN_new();
        BN_mul(pq, p, q, ctx);
        EXPECT_EQ(BN_cmp(pq, n), 0);
        // Pins the alignment too: a 1024-bit modulus placed at the left of its 256-byte field
        // would count 2048 bits.
        EXPECT_EQ(BN_num_bits(n), static_cast<int>(bits));
        BN_free(n);
        BN_free(p);
        BN_free(q);
        BN_free(pq);
        BN_CTX_free(ctx);

        // The public half is copied from the private blob, so both describe the same key.
        RSAPUBLICKEYBLOB pub{};
        pub.AlgID = SGD_RSA;
        pub.BitLen = bits;
        std::memcpy(pub.Modulus, pri.Modulus, sizeof(pub.Modulus));
        std::memcpy(pub.PublicExponent, pri.PublicExponent, 4);
        const Bytes message = Pattern(k - 11, 2);
        Bytes c1(256), c2(256), plain(256, 0x5A);
        ULONG l1 = 256, l2 = 256, pl = 256;
        // Two functions encrypt the same message under the same key; differing results show that
        // each pads with fresh random bytes.
        ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, const_cast<BYTE*>(message.data()),
                                            static_cast<ULONG>(message.size()), c1.data(), &l1),
                  kOk);
        ASSERT_EQ(SKF_RSAPubKeyEncrypt(dev_, &pub, const_cast<BYTE*>(message.data()),
                                       static_cast<ULONG>(message.size()), c2.data(), &l2),
                  kOk);
        ASSERT_EQ(l1, k);
        c1.resize(l1);
        c2.resize(l2);
        EXPECT_NE(c1, c2) << "random padding";
        // Decrypting c1 with the private blob closes the circle without OpenSSL; the ciphertext
        // below brings it in as the other side.
        ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &pri, c1.data(), l1, plain.data(), &pl), kOk);
        plain.resize(pl);
        EXPECT_EQ(plain, message);
        // OpenSSL's ciphertext under the blob's public key decrypts too.
        e2e::Pkey peer = e2e::KeyOfBlob(pub);
        Bytes c3 = e2e::Encrypt(peer.get(), Pattern(16, 6));
        Bytes p3(256);
        ULONG l3 = 256;
        ASSERT_EQ(
            SKF_ExtRSAPriKeyOperation(dev_, &pri, c3.data(), static_cast<ULONG>(c3.size()), p3.data(), &l3),
            kOk);
        p3.resize(l3);
        EXPECT_EQ(p3, Pattern(16, 6));
        // A recovered message longer than the stated room: its length, nothing written.
        Bytes room(256, 0x5A);
        // One byte less than the 16-byte message needs.
        l3 = 15;
        EXPECT_EQ(
            SKF_ExtRSAPriKeyOperation(dev_, &pri, c3.data(), static_cast<ULONG>(c3.size()), room.data(), &l3),
            static_cast<ULONG>(SAR_INDATALENERR));
        EXPECT_EQ(l3, 16u);
        EXPECT_EQ(room, Bytes(256, 0x5A));

        // Lengths.
        Bytes longer = Pattern(k - 10, 1);
        ULONG len = 256;
        EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, longer.data(), static_cast<ULONG>(longer.size()),
                                            c1.data(), &len),
                  static_cast<ULONG>(SAR_INDATALENERR));
        len = 0;
        // A length query answers k whatever data length is stated; 4000 is more than the padding
        // allows and more than `longer` holds.
        EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, longer.data(), 4000, nullptr, &len), kOk);
        EXPECT_EQ(len, k);
        len = static_cast<ULONG>(k - 1);
        Bytes guard(256, 0x5A);
        EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, longer.data(), 16, guard.data(), &len),
                  static_cast<ULONG>(SAR_INDATALENERR));
        EXPECT_EQ(guard, Bytes(256, 0x5A));
        len = 256;
        // Half a ciphertext: the input must be k bytes.
        EXPECT_EQ(
            SKF_ExtRSAPriKeyOperation(dev_, &pri, c3.data(), static_cast<ULONG>(k / 2), plain.data(), &len),
            static_cast<ULONG>(SAR_INDATALENERR));
        RSAPUBLICKEYBLOB wrong = pub;
        // An unsupported size has a different code for each direction: SAR_RSAMODULUSLENERR for
        // the public operation, SAR_KEYINFOTYPEERR for the private one.
        wrong.BitLen = 512;
        EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &wrong, longer.data(), 16, c1.data(), &len),
                  static_cast<ULONG>(SAR_RSAMODULUSLENERR));
        RSAPRIVATEKEYBLOB wrongPri = pri;
        wrongPri.BitLen = 4096;
        EXPECT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &wrongPri, c3.data(), 256, plain.data(), &len),
                  static_cast<ULONG>(SAR_KEYINFOTYPEERR));
        EXPECT_EQ(SKF_ExtRSAPubKeyOperation(nullptr, &pub, longer.data(), 16, c1.data(), &len),
                  static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    }
}

// A blob's exponent is used: a public key with e = 3 encrypts for its
// private key; a modulus left-aligned in its field does not encrypt.
TEST_F(RsaTest, SoftwareOperationsUseTheBlobsExponent) {
    Begin();
    // GenerateOpenSslKey cannot choose an exponent, so the key context is driven by hand; the size
    // and exponent can be set only after keygen_init.
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* raw = nullptr;
    BIGNUM* three = BN_new();
    BN_set_word(three, 3);
    ASSERT_GT(EVP_PKEY_keygen_init(gen), 0);
    EVP_PKEY_CTX_set_rsa_keygen_bits(gen, 1024);
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(gen, three);
    ASSERT_GT(EVP_PKEY_generate(gen, &raw), 0);
    // Takes ownership of `raw`; the context and `three` are no longer needed once the key exists,
    // since the set1 call leaves `three` with the caller.
    e2e::Pkey key(raw);
    EVP_PKEY_CTX_free(gen);
    BN_free(three);

    RSAPUBLICKEYBLOB blob = e2e::BlobOf(key.get());
    // BlobOf has written 65537; these two bytes make it 3.
    blob.PublicExponent[1] = 0;
    blob.PublicExponent[3] = 3;
    Bytes message = Pattern(50, 1), cipher(128);
    ULONG len = 128;
    ASSERT_EQ(SKF_RSAPubKeyEncrypt(dev_, &blob, message.data(), 50, cipher.data(), &len), kOk);
    // Had the call used 65537 regardless, the private key for e = 3 would not recover the message.
    EXPECT_EQ(e2e::Decrypt(key.get(), cipher), message);

    // Only n, e and d are filled in and the primes and CRT fields stay 0, so the private operation
    // must manage without them.
    RSAPRIVATEKEYBLOB pri{};
    pri.AlgID = SGD_RSA;
    pri.BitLen = 1024;
    std::memcpy(pri.Modulus, blob.Modulus, sizeof(pri.Modulus));
    std::memcpy(pri.PublicExponent, blob.PublicExponent, 4);
    const Bytes d = e2e::BnParam(key.get(), OSSL_PKEY_PARAM_RSA_D, 128);
    // Right-aligned like the modulus: 128 bytes of d after 128 zeros.
    std::memcpy(pri.PrivateExponent + 128, d.data(), 128);
    Bytes plain(256);
    ULONG pl = 256;
    const Bytes c2 = e2e::Encrypt(key.get(), message);
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &pri, const_cast<BYTE*>(c2.data()), 128, plain.data(), &pl),
              kOk);
    plain.resize(pl);
    EXPECT_EQ(plain, message);

    RSAPUBLICKEYBLOB even = blob;
    even.PublicExponent[3] = 4;
    len = 128;
    EXPECT_EQ(SKF_RSAPubKeyEncrypt(dev_, &even, message.data(), 50, cipher.data(), &len),
              static_cast<ULONG>(SAR_KEYINFOTYPEERR));
    RSAPUBLICKEYBLOB left = blob;
    // Moves the modulus to the front and clears the last 128 bytes, the place where a 1024-bit
    // modulus is expected.
    std::memmove(left.Modulus, left.Modulus + 128, 128);
    std::memset(left.Modulus + 128, 0, 128);
    len = 128;
    EXPECT_EQ(SKF_RSAPubKeyEncrypt(dev_, &left, message.data(), 50, cipher.data(), &len),
              static_cast<ULONG>(SAR_FAIL));
}

// No plaintext handed to the public-key encryptions, no recovered
// plaintext and no private part of a generated pair reaches the log.
TEST_F(RsaTest, NoSecretInTheLog) {
    // Turned on before Begin() so that the calls of the whole session can be logged.
    EnableLog();
    Begin();
    MakeContainer();
    const RSAPUBLICKEYBLOB blob = Generate(1024);
    RSAPRIVATEKEYBLOB pri{};
    ASSERT_EQ(SKF_GenExtRSAKey(dev_, 1024, &pri), kOk);
    RSAPUBLICKEYBLOB pub{};
    pub.BitLen = 1024;
    std::memcpy(pub.Modulus, pri.Modulus, sizeof(pub.Modulus));
    std::memcpy(pub.PublicExponent, pri.PublicExponent, 4);
    const Bytes secret = Pattern(16, 0xC3);
    Bytes c(128), p(256);
    ULONG len = 128, pl = 256;
    ASSERT_EQ(SKF_RSAPubKeyEncrypt(dev_, &pub, const_cast<BYTE*>(secret.data()), 16, c.data(), &len), kOk);
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &pri, c.data(), 128, p.data(), &pl), kOk);
    e2e::Pkey signKey = e2e::KeyOfBlob(blob);
    (void)signKey;

    // Writes each byte as two lowercase digits and a space, so C3 0A becomes "c3 0a ". The
    // searches below prove something only while this matches the way the log prints bytes.
    auto hex = [](const BYTE* b, size_t n) {
        static const char* d = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            s += d[b[i] >> 4];
            s += d[b[i] & 15];
            s += ' ';
        }
        return s;
    };
    const std::string log = LogText();
    // Shows that the log was on and recorded the call; without it, the absences below would also
    // hold for an empty log.
    ASSERT_NE(log.find("SKF_RSAPubKeyEncrypt in:dwInDataLen=16"), std::string::npos);
    // Eight bytes are enough to notice a dump that prints only the start of a buffer, and too many
    // to match by accident.
    EXPECT_EQ(log.find(hex(secret.data(), 8)), std::string::npos) << "plaintext";
    // The numbers are right-aligned, so the offsets skip the leading zeros of a 1024-bit key's
    // fields; a search from offset 0 would look for zeros and not for key material.
    EXPECT_EQ(log.find(hex(pri.Prime1 + 64, 8)), std::string::npos) << "a prime";
    EXPECT_EQ(log.find(hex(pri.PrivateExponent + 200, 8)), std::string::npos) << "d";
    EXPECT_EQ(log.find(hex(pri.Coefficient + 100, 8)), std::string::npos) << "qinv";
}

}  // namespace
