// SM2 against a real virtual key, with OpenSSL 3's SM2 as the peer: key
// pairs and their export, signatures over SM3(Z || M) that either side
// verifies, encryption and decryption both ways, session keys exported and
// imported, envelopes imported, the blob conventions, and bad input.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "api/ecc_blobs.h"
#include "card/keys.h"
#include "log_dump.h"
#include "sm2_peer.h"
#include "soft/sm2_point.h"
#include "store_helpers.h"

namespace {

using e2e::kOk;
using sm2peer::Bytes;

// Runs the library's SKF calls and OpenSSL on the same keys and data, and checks that each accepts
// or recovers what the other made; refusals are checked by their exact return code. Keys and
// signatures travel as 64-byte strings, X||Y and r||s, and the sm2peer functions turn them into
// the SKF blobs or OpenSSL's forms. The fixture's helpers work on dev_, app_ and con_, so Begin or
// BeginWithPair has to run first in a test. Some tests also send raw commands to the key or change
// the library's own tables, to reach states that the SKF calls alone would not give.
constexpr ULONG kFail = SAR_FAIL;

// The bytes differ on every run, unlike those of e2e::Pattern, which depend on length and seed
// alone. Tests therefore keep the value they drew and compare against that.
Bytes Random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Takes the start of a 64-byte blob field. A 256-bit number sits right-aligned in bytes 32 to 63,
// so bytes 0 to 31 must be zero in what the library writes.
bool HighHalvesZero(const BYTE* field) {
    for (int i = 0; i < 32; ++i) {
        if (field[i] != 0) return false;
    }
    return true;
}

class Sm2Test : public e2e::StoreTest {
  protected:
    HCONTAINER con_ = nullptr;

    // A container "C" with a new signature pair; its public key.
    Bytes BeginWithPair() {
        // Begin sets dev_ and app_, which the calls below need. A failed ASSERT inside it returns
        // from Begin alone, so this function would still go on.
        Begin();
        std::string name = "C";
        // The helpers that return a value use EXPECT, because gtest's ASSERT returns without one
        // and compiles only in void functions.
        EXPECT_EQ(SKF_CreateContainer(app_, name.data(), &con_), kOk);
        ECCPUBLICKEYBLOB blob;
        // Filled with a non-zero pattern, so that zero high halves below prove the library wrote
        // them and did not just leave them alone.
        std::memset(&blob, 0xA5, sizeof(blob));
        EXPECT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &blob), kOk);
        EXPECT_EQ(blob.BitLen, 256u);
        EXPECT_TRUE(HighHalvesZero(blob.XCoordinate) && HighHalvesZero(blob.YCoordinate));
        return sm2peer::PublicOfBlob(blob);
    }

    // SM3(Z || M) through the library, Z of the public key and the ID.
    Bytes LibraryDigest(const Bytes& pub, const Bytes& msg, const std::string& id = sm2peer::kDefaultId) {
        // Handing the public key and the ID to SKF_DigestInit is what puts Z in front of the
        // message. The result is the digest that the sign and verify calls take, since those do
        // not hash the message themselves.
        ECCPUBLICKEYBLOB blob = sm2peer::BlobOfPublic(pub);
        HANDLE h = nullptr;
        // A copy, because the call takes a non-const pointer and id is const.
        std::string idText = id;
        EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, &blob, reinterpret_cast<BYTE*>(idText.data()),
                                 static_cast<ULONG>(idText.size()), &h),
                  kOk);
        Bytes digest(32);
        ULONG n = 32;
        EXPECT_EQ(
            SKF_Digest(h, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), digest.data(), &n),
            kOk);
        SKF_CloseHandle(h);
        return digest;
    }

    // Sends the same input to either of the two verify functions, so that a test can show where
    // they agree and where they differ. The digest goes in at its own length, which lets callers
    // try 31 or 33 bytes. It is taken by value because the calls want a writable pointer.
    ULONG Verify(bool ext, const Bytes& pub, Bytes digest, const Bytes& rs) {
        ECCPUBLICKEYBLOB p = sm2peer::BlobOfPublic(pub);
        ECCSIGNATUREBLOB s = sm2peer::BlobOfRs(rs);
        return ext ? SKF_ExtECCVerify(dev_, &p, digest.data(), static_cast<ULONG>(digest.size()), &s)
                   : SKF_ECCVerify(dev_, &p, digest.data(), static_cast<ULONG>(digest.size()), &s);
    }

    // An envelope of the pair (priv, pub): the session key encrypted by OpenSSL
    // to `wrapTo`, the private key under the session key with `alg` (SM1 on
    // the key itself, SM4 by OpenSSL).
    std::vector<uint8_t> Envelope(ULONG alg, const Bytes& wrapTo, const Bytes& priv, const Bytes& pub,
                                  const Bytes& sessionKey, ULONG labelled) {
        // A private key is 32 bytes, two whole cipher blocks, so its ciphertext has the same
        // length under either cipher.
        Bytes encrypted(32);
        // The cipher really used follows alg, while the one written into the envelope is labelled.
        // Passing two different values builds an envelope that names the wrong cipher.
        if (alg == SGD_SM1_ECB) {
            HANDLE hKey = nullptr;
            EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(sessionKey.data()), SGD_SM1_ECB, &hKey), kOk);
            BLOCKCIPHERPARAM param{};
            EXPECT_EQ(SKF_EncryptInit(hKey, param), kOk);
            ULONG n = 32;
            EXPECT_EQ(SKF_Encrypt(hKey, const_cast<BYTE*>(priv.data()), 32, encrypted.data(), &n), kOk);
            SKF_CloseHandle(hKey);
        } else {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            int n = 0;
            EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, sessionKey.data(), nullptr);
            // With padding off, the 32 bytes are exactly two blocks and EVP_EncryptUpdate gives
            // the whole ciphertext, so no final call is needed.
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            EVP_EncryptUpdate(ctx, encrypted.data(), &n, priv.data(), 32);
            EVP_CIPHER_CTX_free(ctx);
        }
        // The cipher blob is the envelope's last member and its data runs on past the declared
        // struct, so 256 more bytes make room for it. Starting from zeros also leaves the high
        // half of cbEncryptedPriKey clear.
        std::vector<uint8_t> bytes(sizeof(ENVELOPEDKEYBLOB) + 256, 0);
        auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(bytes.data());
        env->Version = 1;
        env->ulSymmAlgID = labelled;
        env->ulBits = 256;
        // Right-aligned like the other 256-bit values: the field is 64 bytes and the ciphertext
        // takes the last 32.
        std::memcpy(env->cbEncryptedPriKey + 32, encrypted.data(), 32);
        env->PubKey = sm2peer::BlobOfPublic(pub);
        // Tests pass the container's signature public key as wrapTo, because the import unwraps
        // the session key with the signature private key. The container must therefore have its
        // signature pair before an envelope can be imported.
        auto peer = sm2peer::FromParts(wrapTo);
        EXPECT_TRUE(sm2peer::DerToBlob(sm2peer::Encrypt(peer.get(), sessionKey), &env->ECCCipherBlob));
        return bytes;
    }
    // An OpenSSL ciphertext to pub as a cipher blob.
    sm2peer::CipherBlob PeerCipher(const Bytes& pub, const Bytes& plain) {
        // OpenSSL gives an SM2 ciphertext as DER, while the SKF calls take a struct with the
        // point, the hash and the data apart; DerToBlob converts between them.
        sm2peer::CipherBlob blob;
        auto peer = sm2peer::FromParts(pub);
        EXPECT_TRUE(sm2peer::DerToBlob(sm2peer::Encrypt(peer.get(), plain), blob.get()));
        return blob;
    }
    // A keySpec of 2 decrypts with the signature pair and 1 with the encryption pair that an
    // envelope brought in. On success out is cut to the plaintext's length; on failure it keeps
    // all 64 bytes.
    ULONG PrvDecrypt(ULONG keySpec, sm2peer::CipherBlob& c, Bytes* out) {
        out->assign(64, 0x5A);
        ULONG n = static_cast<ULONG>(out->size());
        const ULONG rc = SKF_PrvKeyDecrypt(con_, keySpec, c.get(), out->data(), &n);
        if (rc == SAR_OK) out->resize(n);
        return rc;
    }
};

// OpenSSL is given the message and works out Z and SM3 itself, while the library is given the
// finished digest. A wrong Z or hash on the library's side would thus make the two disagree, in
// either direction.
TEST_F(Sm2Test, SignaturesVerifyBothWays) {
    const Bytes pub = BeginWithPair();
    auto peer = sm2peer::FromParts(pub);
    ASSERT_NE(peer, nullptr);
    const Bytes msg = e2e::Pattern(1000, 3);
    const Bytes digest = LibraryDigest(pub, msg);

    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xA5, sizeof(sig));
    ASSERT_EQ(SKF_ECCSignData(con_, const_cast<BYTE*>(digest.data()), 32, &sig), kOk);
    EXPECT_TRUE(HighHalvesZero(sig.r) && HighHalvesZero(sig.s));
    const Bytes rs = sm2peer::RsOfBlob(sig);
    EXPECT_TRUE(sm2peer::VerifyMessage(peer.get(), msg, sm2peer::RsToSig(rs))) << "OpenSSL accepts it over M";
    // The ID goes into Z, so another ID means another digest. This shows that the check above
    // really depends on the ID.
    EXPECT_FALSE(sm2peer::VerifyMessage(peer.get(), msg, sm2peer::RsToSig(rs), "another id"));

    // OpenSSL's signatures over M verify with the library, over the same digest.
    auto own = sm2peer::Generate();
    const Bytes ownPub = sm2peer::PublicOf(own.get());
    const Bytes ownDigest = LibraryDigest(ownPub, msg);
    const Bytes peerRs = sm2peer::SigToRs(sm2peer::SignMessage(own.get(), msg));
    ASSERT_EQ(peerRs.size(), 64u);
    Bytes changed = ownDigest;
    // One flipped bit in the digest is enough to make a good signature fail.
    changed[7] ^= 1;
    for (bool ext : {false, true}) {
        EXPECT_EQ(Verify(ext, ownPub, ownDigest, peerRs), kOk) << ext;
        EXPECT_EQ(Verify(ext, ownPub, changed, peerRs), kFail) << ext;
        EXPECT_EQ(Verify(ext, pub, digest, rs), kOk) << ext;
    }
    // The two functions part ways at 31 bytes: SKF_ECCVerify takes the short digest and finds that
    // the signature does not match, while SKF_ExtECCVerify refuses the length. At 33 bytes
    // SKF_ECCVerify refuses too.
    EXPECT_EQ(Verify(false, pub, Bytes(digest.begin(), digest.begin() + 31), rs), kFail) << "31 bytes taken";
    EXPECT_EQ(Verify(true, pub, Bytes(digest.begin(), digest.begin() + 31), rs),
              static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(Verify(false, pub, Bytes(33, 1), rs), static_cast<ULONG>(SAR_INDATALENERR));
}

TEST_F(Sm2Test, ShortDigestsAreZeroFilledAndExtSignVerifies) {
    const Bytes pub = BeginWithPair();
    auto peer = sm2peer::FromParts(pub);
    const Bytes twenty = Random(20);
    Bytes padded = twenty;
    // The 12 zero bytes go after the 20 given ones, not before them. OpenSSL verifies over this
    // 32-byte form, so the test fixes the side on which the library fills.
    padded.resize(32, 0);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ECCSignData(con_, const_cast<BYTE*>(twenty.data()), 20, &sig), kOk);
    EXPECT_TRUE(sm2peer::VerifyDigest(peer.get(), padded, sm2peer::RsToSig(sm2peer::RsOfBlob(sig))));
    // 32 is the longest digest taken, and 33 is the first length refused.
    EXPECT_EQ(SKF_ECCSignData(con_, padded.data(), 33, &sig), static_cast<ULONG>(SAR_INDATALENERR));

    // A private key in the blob: the signature is the peer key's.
    auto own = sm2peer::Generate();
    ECCPRIVATEKEYBLOB priv{};
    priv.BitLen = 256;
    std::memset(priv.PrivateKey, 0x77, 32);  // the high half is never read
    std::memcpy(priv.PrivateKey + 32, sm2peer::PrivateOf(own.get()).data(), 32);
    ASSERT_EQ(SKF_ExtECCSign(dev_, &priv, padded.data(), 32, &sig), kOk);
    EXPECT_TRUE(sm2peer::VerifyDigest(own.get(), padded, sm2peer::RsToSig(sm2peer::RsOfBlob(sig))));
    ECCSIGNATUREBLOB sig31{};
    // Bytes 20 to 31 of padded are zero already, so dropping the last one and letting the library
    // fill it gives the same 32 bytes. The signature must therefore verify over padded again.
    ASSERT_EQ(SKF_ExtECCSign(dev_, &priv, padded.data(), 31, &sig31), kOk);
    EXPECT_TRUE(sm2peer::VerifyDigest(own.get(), padded, sm2peer::RsToSig(sm2peer::RsOfBlob(sig31))));
}

TEST_F(Sm2Test, DecryptionOfPeerCiphertexts) {
    const Bytes pub = BeginWithPair();
    // From the shortest plaintext to the longest: 32 bytes is the limit, as the refusal of 33
    // below shows.
    for (size_t n : {1, 16, 32}) {
        const Bytes plain = Random(n);
        auto c = PeerCipher(pub, plain);
        Bytes out;
        ASSERT_EQ(PrvDecrypt(2, c, &out), kOk) << n;
        EXPECT_EQ(out, plain);
    }
    auto c = PeerCipher(pub, Random(32));
    Bytes out;
    // A key spec of 0 gets a length error although the blob is well formed. A spec of 1 is
    // accepted as a value but fails, as this container has only its signature pair.
    EXPECT_EQ(PrvDecrypt(0, c, &out), static_cast<ULONG>(SAR_INDATALENERR)) << "dwKeySpec 0";
    EXPECT_EQ(PrvDecrypt(1, c, &out), kFail) << "no encryption pair yet";

    // The length queries answer 128 whatever CipherLen is.
    c.get()->CipherLen = 1000;
    ULONG n = 0;
    // A null output pointer makes the call a length query. The answer is a fixed 128, not the
    // plaintext's size, and SKF_ExtECCDecrypt gives it even with a null private key.
    EXPECT_EQ(SKF_PrvKeyDecrypt(con_, 2, c.get(), nullptr, &n), kOk);
    EXPECT_EQ(n, 128u);
    n = 0;
    EXPECT_EQ(SKF_ExtECCDecrypt(dev_, nullptr, c.get(), nullptr, &n), kOk);
    EXPECT_EQ(n, 128u);
    // Only the length field changes here; the data behind it is still the 32-byte ciphertext. So
    // the refusal comes from the field's value alone.
    for (ULONG bad : {33u, 160u, 1000u}) {
        c.get()->CipherLen = bad;
        EXPECT_EQ(PrvDecrypt(2, c, &out), static_cast<ULONG>(SAR_INDATALENERR)) << bad;
    }
    // Zero passes the length check and fails later, hence the general error in place of the length
    // error.
    c.get()->CipherLen = 0;
    EXPECT_EQ(PrvDecrypt(2, c, &out), kFail);

    // A caller's buffer shorter than the plaintext is not written.
    auto c20 = PeerCipher(pub, Random(20));
    Bytes small(19, 0x5A);
    // The plaintext is 20 bytes and the buffer 19. The call puts the needed 20 in n, so a caller
    // can retry with a larger buffer, and leaves the 0x5A fill as it was.
    n = 19;
    EXPECT_EQ(SKF_PrvKeyDecrypt(con_, 2, c20.get(), small.data(), &n), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(small, Bytes(19, 0x5A));

    // With the private key in a blob.
    auto own = sm2peer::FromParts(Bytes(std::begin(e2e::kSm2PublicKey), std::end(e2e::kSm2PublicKey)),
                                  Bytes(std::begin(e2e::kSm2PrivateKey), std::end(e2e::kSm2PrivateKey)));
    ASSERT_NE(own.get(), nullptr);
    ECCPRIVATEKEYBLOB priv{};
    priv.BitLen = 256;
    std::memcpy(priv.PrivateKey + 32, sm2peer::PrivateOf(own.get()).data(), 32);
    const Bytes plain(e2e::kDecryptedPlaintext, e2e::kDecryptedPlaintext + 32);
    auto oc = PeerCipher(sm2peer::PublicOf(own.get()), plain);
    // Eight bytes more than the 32 of plaintext, filled with 0x5A, to show a write past the end.
    Bytes got(40, 0x5A);
    n = static_cast<ULONG>(got.size());
    ASSERT_EQ(SKF_ExtECCDecrypt(dev_, &priv, oc.get(), got.data(), &n), kOk);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 32), plain);
    EXPECT_EQ(got[32], 0x5A) << "nothing past the plaintext";
    // HASH is the ciphertext's own check value. With one bit changed the decryption must fail,
    // even though the point and the data are untouched.
    oc.get()->HASH[0] ^= 1;
    EXPECT_EQ(SKF_ExtECCDecrypt(dev_, &priv, oc.get(), got.data(), &n), kFail);
}

TEST_F(Sm2Test, EncryptionDecryptsWithPeer) {
    Begin();
    auto own = sm2peer::Generate();
    ECCPUBLICKEYBLOB pub = sm2peer::BlobOfPublic(sm2peer::PublicOf(own.get()));
    for (size_t n : {1, 31, 32}) {
        const Bytes plain = Random(n);
        sm2peer::CipherBlob c;
        // The blob starts as 0xA5 throughout, so CipherLen and the zero high halves checked below
        // must have been written by the call.
        std::memset(c.bytes.data(), 0xA5, c.bytes.size());
        ASSERT_EQ(
            SKF_ExtECCEncrypt(dev_, &pub, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(n), c.get()),
            kOk);
        EXPECT_EQ(c.get()->CipherLen, n);
        EXPECT_TRUE(HighHalvesZero(c.get()->XCoordinate) && HighHalvesZero(c.get()->YCoordinate));
        EXPECT_EQ(sm2peer::Decrypt(own.get(), sm2peer::BlobToDer(c.get())), plain) << n;
    }
    // Length 0 with a buffer: 32 bytes of it.
    Bytes buffer = Random(64);
    sm2peer::CipherBlob c;
    ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &pub, buffer.data(), 0, c.get()), kOk);
    EXPECT_EQ(c.get()->CipherLen, 32u);
    EXPECT_EQ(sm2peer::Decrypt(own.get(), sm2peer::BlobToDer(c.get())),
              Bytes(buffer.begin(), buffer.begin() + 32));
    // Only a length of 0 is read as 32; one byte over the limit is refused, not cut.
    EXPECT_EQ(SKF_ExtECCEncrypt(dev_, &pub, buffer.data(), 33, c.get()),
              static_cast<ULONG>(SAR_INDATALENERR));
    // The error for a null buffer depends on the length passed with it: 0 gives a length error and
    // 5 gives a data error.
    EXPECT_EQ(SKF_ExtECCEncrypt(dev_, &pub, nullptr, 0, c.get()), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(SKF_ExtECCEncrypt(dev_, &pub, nullptr, 5, c.get()), static_cast<ULONG>(SAR_INDATAERR));
    // A point off the curve.
    ECCPUBLICKEYBLOB off = pub;
    // Byte 63 is the lowest byte of Y, so this changes Y by one and takes the point off the curve.
    off.YCoordinate[63] ^= 1;
    EXPECT_EQ(SKF_ExtECCEncrypt(dev_, &off, buffer.data(), 16, c.get()), kFail);
}

TEST_F(Sm2Test, ImportedEnvelopeDecryptsPeerCiphertexts) {
    const Bytes signPub = BeginWithPair();
    struct Case {
        // alg is the cipher that encrypts the private key, labelled the one the envelope names,
        // and expect the import's return code.
        ULONG alg, labelled, expect;
    };
    const Case cases[] = {
        {SGD_SM1_ECB, SGD_SM1_ECB, kOk},
        {SGD_SMS4_ECB, SGD_SMS4_ECB, kOk},
        {SGD_SMS4_ECB, SGD_SM1_ECB, SAR_INDATAERR},  // read with the cipher it names: not a pair
        {SGD_SMS4_ECB, SGD_SMS4_CBC, SAR_NOTSUPPORTYETERR},
    };
    Bytes lastPub;
    for (const Case& k : cases) {
        auto pair = sm2peer::Generate();
        const Bytes pub = sm2peer::PublicOf(pair.get());
        auto env = Envelope(k.alg, signPub, sm2peer::PrivateOf(pair.get()), pub, Random(16), k.labelled);
        ASSERT_EQ(SKF_ImportECCKeyPair(con_, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), k.expect)
            << std::hex << k.alg << " " << k.labelled;
        // A refused import leaves lastPub at the last accepted pair. The decryption at the end of
        // the test then shows that none of the refusals replaced that pair.
        if (k.expect != kOk) continue;  // the last pair stands: checked below
        lastPub = pub;
        const Bytes plain = Random(24);
        auto c = PeerCipher(pub, plain);
        Bytes out;
        ASSERT_EQ(PrvDecrypt(1, c, &out), kOk);
        EXPECT_EQ(out, plain);
    }
    // The envelope's session key does not stay in the key's SM1 memory.
    {
        auto p = sm2peer::Generate();
        const Bytes sessionKey = Random(16);
        auto e = Envelope(SGD_SM1_ECB, signPub, sm2peer::PrivateOf(p.get()), sm2peer::PublicOf(p.get()),
                          sessionKey, SGD_SM1_ECB);
        ASSERT_EQ(SKF_ImportECCKeyPair(con_, reinterpret_cast<ENVELOPEDKEYBLOB*>(e.data())), kOk);
        // This import succeeds and replaces the container's encryption pair, so lastPub has to
        // follow it.
        lastPub = sm2peer::PublicOf(p.get());
        const Bytes block = Random(16);
        Bytes raw = {0x80, 0x32, 0x00, 0x00, 0x00, 0x10};
        raw.insert(raw.end(), block.begin(), block.end());
        // The raw command must come straight after the import. SKF_SetSymmKey below loads the same
        // session key itself, and sending the block after that would prove nothing.
        const auto leftOver = e2e::Transmit(dev_, raw);
        ASSERT_TRUE(e2e::EndsWith9000(leftOver));
        HANDLE h = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(sessionKey.data()), SGD_SM1_ECB, &h), kOk);
        BLOCKCIPHERPARAM param{};
        ASSERT_EQ(SKF_EncryptInit(h, param), kOk);
        Bytes withKey(16);
        ULONG n = 16;
        ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(block.data()), 16, withKey.data(), &n), kOk);
        // If the session key were still in place, the raw command would give the block's
        // encryption under it, which is what withKey holds.
        EXPECT_NE(Bytes(leftOver.begin(), leftOver.begin() + 16), withKey);
        SKF_CloseHandle(h);
    }
    // CipherLen above 159 is refused before anything is read from it.
    auto pair = sm2peer::Generate();
    auto env = Envelope(SGD_SM1_ECB, signPub, sm2peer::PrivateOf(pair.get()), sm2peer::PublicOf(pair.get()),
                        Random(16), SGD_SM1_ECB);
    auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());
    blob->ECCCipherBlob.CipherLen = 160;
    EXPECT_EQ(SKF_ImportECCKeyPair(con_, blob), static_cast<ULONG>(SAR_INDATALENERR));
    // A session key shorter than 16 bytes.
    auto peer = sm2peer::FromParts(signPub);
    // Writes a new cipher blob into the same envelope, CipherLen included, so the 160 set above no
    // longer causes the refusal. What remains wrong is the 15-byte session key inside it.
    ASSERT_TRUE(sm2peer::DerToBlob(sm2peer::Encrypt(peer.get(), Random(15)), &blob->ECCCipherBlob));
    EXPECT_EQ(SKF_ImportECCKeyPair(con_, blob), static_cast<ULONG>(SAR_INDATAERR));
    // The pair imported last stands.
    auto c = PeerCipher(lastPub, Bytes(5, 9));
    Bytes out;
    ASSERT_EQ(PrvDecrypt(1, c, &out), kOk);
    EXPECT_EQ(out, Bytes(5, 9));
}

TEST_F(Sm2Test, ExportedSessionKeyImportsOnTheMatchingContainer) {
    const Bytes signPub = BeginWithPair();
    auto pair = sm2peer::Generate();
    const Bytes encPub = sm2peer::PublicOf(pair.get());
    auto env =
        Envelope(SGD_SM1_ECB, signPub, sm2peer::PrivateOf(pair.get()), encPub, Random(16), SGD_SM1_ECB);
    ASSERT_EQ(SKF_ImportECCKeyPair(con_, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), kOk);

    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(con_, &type), kOk);
    // Type 2 is a container with SM2 keys; the RSA test below uses 1 and 3.
    ASSERT_EQ(type, 2u);
    ECCPUBLICKEYBLOB encBlob;
    ULONG len = sizeof(encBlob);
    // FALSE asks for the encryption public key and TRUE for the signature one. It must be the
    // public key that came in with the envelope.
    ASSERT_EQ(SKF_ExportPublicKey(con_, FALSE, reinterpret_cast<BYTE*>(&encBlob), &len), kOk);
    ASSERT_EQ(sm2peer::PublicOfBlob(encBlob), encPub);

    for (ULONG alg : {SGD_SM1_ECB, SGD_SMS4_ECB}) {
        sm2peer::CipherBlob wrapped;
        HANDLE first = nullptr, second = nullptr;
        // Makes a session key, wraps it for encBlob and returns a handle to it. As encBlob is this
        // container's own encryption key, the import below can unwrap it again.
        ASSERT_EQ(SKF_ECCExportSessionKey(con_, alg, &encBlob, wrapped.get(), &first), kOk);
        EXPECT_EQ(wrapped.get()->CipherLen, 16u);
        // The peer holding the encryption key recovers the key too.
        EXPECT_EQ(sm2peer::Decrypt(pair.get(), sm2peer::BlobToDer(wrapped.get())).size(), 16u);
        // 180 is the blob's exact size with a 16-byte key: 64 + 64 for the point, 32 for the hash,
        // 4 for CipherLen and 16 of data.
        ASSERT_EQ(SKF_ImportSessionKey(con_, alg, wrapped.bytes.data(), 180, &second), kOk);
        const Bytes data = e2e::Pattern(64, 1);
        Bytes out1(64), out2(64);
        // Neither handle shows its key, so both encrypt the same 64 bytes. Equal output means that
        // the import recovered the key the export made.
        for (auto [h, out] : {std::pair{first, &out1}, std::pair{second, &out2}}) {
            BLOCKCIPHERPARAM param{};
            ASSERT_EQ(SKF_EncryptInit(h, param), kOk);
            ULONG n = 64;
            ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(data.data()), 64, out->data(), &n), kOk);
        }
        EXPECT_EQ(out1, out2) << std::hex << alg;
        EXPECT_NE(out1, data);
        SKF_CloseHandle(first);
        SKF_CloseHandle(second);
    }
    sm2peer::CipherBlob wrapped;
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_ECCExportSessionKey(con_, SGD_SM1_MAC, &encBlob, wrapped.get(), &h),
              static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
}

TEST_F(Sm2Test, KeyPairsExportAndTypes) {
    Begin();
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(SKF_GenECCKeyPair(nullptr, SGD_SM2_3, &blob), static_cast<ULONG>(SAR_KEYUSAGEERR))
        << "algorithm before handle";
    EXPECT_EQ(SKF_GenECCKeyPair(nullptr, SGD_SM2_1, &blob), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    std::string name = "C";
    ASSERT_EQ(SKF_CreateContainer(app_, name.data(), &con_), kOk);
    ULONG len = 0;
    // A new container has no key type yet, and that is a different error from a typed container
    // that lacks the key asked for.
    EXPECT_EQ(SKF_ExportPublicKey(con_, TRUE, nullptr, &len), static_cast<ULONG>(SAR_KEYINFOTYPEERR));

    // A file of another kind where the pair goes is made anew.
    const auto created =
        e2e::Transmit(dev_, {0x80, 0xE0, 0x02, 0x00, 0x07, 0x11, 0x11, 0x0B, 0x2F, 0x0F, 0x01, 0x40});
    ASSERT_TRUE(e2e::EndsWith9000(created));
    ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &blob), kOk);
    // Selects file 0x1111, where the signature pair is kept, with a raw command, to see what the
    // key itself says of the file rather than what the library believes.
    const auto sel = e2e::Transmit(dev_, {0x00, 0xA4, 0x02, 0x00, 0x02, 0x11, 0x11});
    ASSERT_TRUE(e2e::EndsWith9000(sel));
    EXPECT_EQ(sel[9], 0x0D);
    // The reported size is two bytes, high byte first, and counts 10 more than the content, as
    // ReadEf also assumes. 106 thus means 96 bytes: 64 for a public key and 32 for a private key.
    EXPECT_EQ((sel[10] << 8 | sel[11]) - 10, 96);
    const Bytes first = sm2peer::PublicOfBlob(blob);

    ECCPUBLICKEYBLOB again{};
    ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &again), kOk);
    EXPECT_NE(sm2peer::PublicOfBlob(again), first) << "a new pair in the same file";

    len = 0;
    ASSERT_EQ(SKF_ExportPublicKey(con_, TRUE, nullptr, &len), kOk);
    // 4 bytes of BitLen and two 64-byte coordinates.
    EXPECT_EQ(len, 132u);
    ECCPUBLICKEYBLOB exported;
    std::memset(&exported, 0xA5, sizeof(exported));
    // One byte too few: the call fails, writes nothing to the blob and puts 132 in len. The next
    // call relies on that corrected value.
    len = 131;
    EXPECT_EQ(SKF_ExportPublicKey(con_, TRUE, reinterpret_cast<BYTE*>(&exported), &len),
              static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(len, 132u);
    EXPECT_EQ(exported.BitLen, 0xA5A5A5A5u) << "nothing written";
    ASSERT_EQ(SKF_ExportPublicKey(con_, TRUE, reinterpret_cast<BYTE*>(&exported), &len), kOk);
    // Compares the whole struct, high halves included, with what the generation returned, so the
    // stored key and the returned one must agree byte for byte.
    EXPECT_EQ(std::memcmp(&exported, &again, sizeof(again)), 0);
    EXPECT_EQ(SKF_ExportPublicKey(con_, FALSE, reinterpret_cast<BYTE*>(&exported), &len),
              static_cast<ULONG>(SAR_KEYNOTFOUNTERR))
        << "no encryption pair";

    // The stored pair: only its public key leaves the library.
    ECCPUBLICKEYBLOB ext;
    std::memset(&ext, 0xA5, sizeof(ext));
    ASSERT_EQ(SKF_GenExtECCKeyPair(dev_, &ext), kOk);
    EXPECT_TRUE(HighHalvesZero(ext.XCoordinate) && HighHalvesZero(ext.YCoordinate));
    EXPECT_NE(sm2peer::FromParts(sm2peer::PublicOfBlob(ext)), nullptr) << "a point of the curve";
}

TEST_F(Sm2Test, RsaContainerPublicKey) {
    Begin();
    std::string name = "R";
    ASSERT_EQ(SKF_CreateContainer(app_, name.data(), &con_), kOk);
    // A 1024-bit modulus written with raw commands into the signature public-key file.
    ASSERT_TRUE(e2e::EndsWith9000(
        e2e::Transmit(dev_, {0x80, 0xE0, 0x02, 0x00, 0x07, 0x11, 0x12, 0x0A, 0x0F, 0x0F, 0x00, 0x80})));
    Bytes modulus = Random(128);  // key order
    // The file holds the lowest byte first, so byte 127 is the highest. Setting its top bit makes
    // the modulus a full 1024 bits.
    modulus[127] |= 0x80;
    Bytes cmd = {0x80, 0xF2, 0x11, 0x12, 0x81, 0xFF};
    cmd.insert(cmd.end(), modulus.begin(), modulus.end());
    ASSERT_TRUE(e2e::EndsWith9000(e2e::Transmit(dev_, cmd)));
    // The type is kept in two places, in the key's container record and in the open container's
    // slot, and the test sets both so that they agree.
    ASSERT_EQ(SetContainerKeyType(CurrentKey(), "R", kKeyTypeRsa1024), 0);
    FindContainer(con_)->KeyType = 1;
    ULONG len = 0;
    ASSERT_EQ(SKF_ExportPublicKey(con_, TRUE, nullptr, &len), kOk);
    // 4 bytes of AlgID, 4 of BitLen, 256 of Modulus and 4 of exponent. The modulus field has room
    // for 2048 bits whatever the key's size.
    ASSERT_EQ(len, 268u);
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, 0xA5, sizeof(blob));
    ASSERT_EQ(SKF_ExportPublicKey(con_, TRUE, reinterpret_cast<BYTE*>(&blob), &len), kOk);
    EXPECT_EQ(blob.AlgID, static_cast<ULONG>(SGD_RSA));
    EXPECT_EQ(blob.BitLen, 1024u);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(blob.Modulus[i], 0) << i;
    // The blob is big-endian and right-aligned, so the file's bytes come out reversed in the upper
    // half: Modulus[128] is modulus[127] and Modulus[255] is modulus[0].
    for (int i = 0; i < 128; ++i) ASSERT_EQ(blob.Modulus[128 + i], modulus[127 - i]) << i;
    // 00 01 00 01 is 65537, highest byte first.
    EXPECT_EQ(Bytes(blob.PublicExponent, blob.PublicExponent + 4), (Bytes{0, 1, 0, 1}));
    // The container now claims 2048 bits while its file still holds the 1024-bit modulus, and the
    // export reports the key as not found.
    ASSERT_EQ(SetContainerKeyType(CurrentKey(), "R", kKeyTypeRsa2048), 0);
    FindContainer(con_)->KeyType = 3;
    EXPECT_EQ(SKF_ExportPublicKey(con_, TRUE, reinterpret_cast<BYTE*>(&blob), &len),
              static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
}

TEST_F(Sm2Test, BadInputAndAccess) {
    const Bytes pub = BeginWithPair();
    const Bytes digest = Random(32);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ECCSignData(con_, const_cast<BYTE*>(digest.data()), 32, &sig), kOk);
    const Bytes rs = sm2peer::RsOfBlob(sig);
    // SM2 requires r and s to be at least 1, so zeros can never be a signature.
    EXPECT_EQ(Verify(false, pub, digest, Bytes(64, 0)), kFail) << "a signature of zeros";
    Bytes offCurve = pub;
    // In the 64-byte X||Y string byte 63 is the lowest byte of Y. The signature and digest are
    // good, so the failure is due to the point.
    offCurve[63] ^= 1;
    EXPECT_EQ(Verify(true, offCurve, digest, rs), kFail);
    // High halves are never read.
    ECCPUBLICKEYBLOB p = sm2peer::BlobOfPublic(pub);
    std::memset(p.XCoordinate, 0xFF, 32);
    ECCSIGNATUREBLOB s = sm2peer::BlobOfRs(rs);
    std::memset(s.r, 0x11, 32);
    EXPECT_EQ(SKF_ECCVerify(dev_, &p, const_cast<BYTE*>(digest.data()), 32, &s), kOk);

    // An empty container: no key-pair file.
    HCONTAINER empty = nullptr;
    std::string name = "E";
    ASSERT_EQ(SKF_CreateContainer(app_, name.data(), &empty), kOk);
    EXPECT_EQ(SKF_ECCSignData(empty, const_cast<BYTE*>(digest.data()), 32, &sig), kFail);
    // A key-pair identifier of 0 never reaches the key's working memory.
    FindContainer(empty)->SignPriID = 0;
    EXPECT_EQ(SKF_ECCSignData(empty, const_cast<BYTE*>(digest.data()), 32, &sig),
              static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
    ECCPUBLICKEYBLOB out{};
    EXPECT_EQ(SKF_GenECCKeyPair(empty, SGD_SM2_1, &out), static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
    // With the slot marked as SM2 the export gets past the type check, which would otherwise
    // answer SAR_KEYINFOTYPEERR, and reaches the missing key.
    FindContainer(empty)->KeyType = 2;
    ULONG len = sizeof(out);
    EXPECT_EQ(SKF_ExportPublicKey(empty, TRUE, reinterpret_cast<BYTE*>(&out), &len),
              static_cast<ULONG>(SAR_KEYNOTFOUNTERR));

    // Without the user's login.
    ASSERT_EQ(SKF_ClearSecureState(app_), kOk);
    EXPECT_EQ(SKF_ECCSignData(con_, const_cast<BYTE*>(digest.data()), 32, &sig),
              static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &out), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    // A deleted container's handle.
    ASSERT_EQ(Login(), kOk);
    name = "C";
    ASSERT_EQ(SKF_DeleteContainer(app_, name.data()), kOk);
    EXPECT_EQ(SKF_ECCSignData(con_, const_cast<BYTE*>(digest.data()), 32, &sig),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(Sm2Test, NoPrivateKeyOrPlaintextInTheLog) {
    // Turned on before the key is started, so that the setup and all the calls below are logged
    // too.
    EnableLog();
    const Bytes signPub = BeginWithPair();
    auto pair = sm2peer::Generate();
    const Bytes encPriv = sm2peer::PrivateOf(pair.get());
    const Bytes sessionKey = Random(16);
    // SM4 is chosen because Envelope then encrypts through OpenSSL. With SM1 it would pass the
    // session key and the private key to SKF calls itself, and a find in the log could not be put
    // down to the import.
    auto env =
        Envelope(SGD_SMS4_ECB, signPub, encPriv, sm2peer::PublicOf(pair.get()), sessionKey, SGD_SMS4_ECB);
    ASSERT_EQ(SKF_ImportECCKeyPair(con_, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), kOk);
    const Bytes plain1 = Random(32);
    auto c1 = PeerCipher(sm2peer::PublicOf(pair.get()), plain1);
    Bytes out;
    ASSERT_EQ(PrvDecrypt(1, c1, &out), kOk);

    auto own = sm2peer::Generate();
    const Bytes ownPriv = sm2peer::PrivateOf(own.get());
    // BitLen stays 0 here, and signing and decrypting with the blob are still expected to succeed.
    ECCPRIVATEKEYBLOB priv{};
    std::memcpy(priv.PrivateKey + 32, ownPriv.data(), 32);
    Bytes digest = Random(32);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ExtECCSign(dev_, &priv, digest.data(), 32, &sig), kOk);
    const Bytes plain2 = Random(32);
    auto c2 = PeerCipher(sm2peer::PublicOf(own.get()), plain2);
    // Taken before out grows to 64: PrvDecrypt cut it to 32, so the call is told of a 32-byte
    // buffer, exactly the length of plain2.
    ULONG n = static_cast<ULONG>(out.size());
    out.assign(64, 0);
    ASSERT_EQ(SKF_ExtECCDecrypt(dev_, &priv, c2.get(), out.data(), &n), kOk);
    const Bytes plain3 = Random(32);
    sm2peer::CipherBlob c3;
    ECCPUBLICKEYBLOB ownPub = sm2peer::BlobOfPublic(sm2peer::PublicOf(own.get()));
    ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &ownPub, const_cast<BYTE*>(plain3.data()), 32, c3.get()), kOk);

    // The stored pair: replaced whole by each generation, its private key d of its public key.
    ECCPUBLICKEYBLOB ext{};
    ASSERT_EQ(SKF_GenExtECCKeyPair(dev_, &ext), kOk);
    // Copied out of the library's global now, because the next generation overwrites it. Both
    // private keys are searched for in the log.
    const Bytes stored1(StoredEccKeyPair.priv.bytes, StoredEccKeyPair.priv.bytes + 32);
    ASSERT_EQ(SKF_GenExtECCKeyPair(dev_, &ext), kOk);
    const Bytes stored2(StoredEccKeyPair.priv.bytes, StoredEccKeyPair.priv.bytes + 32);
    EXPECT_TRUE(StoredEccKeyPair.present);
    EXPECT_NE(stored1, stored2);
    EXPECT_EQ(Bytes(StoredEccKeyPair.pub, StoredEccKeyPair.pub + 64), sm2peer::PublicOfBlob(ext));
    EXPECT_TRUE(Sm2PairMatches(StoredEccKeyPair.pub, StoredEccKeyPair.priv.bytes));

    const std::string log = LogText();
    const std::string hex = e2e::DumpedHex(log);
    // Without this, a log that was empty or dumped in another form would let the searches below
    // pass for the wrong reason.
    ASSERT_NE(hex.find(e2e::HexOf(sm2peer::RsOfBlob(sig))), std::string::npos)
        << "signatures are dumped: the search works";
    const std::pair<const char*, Bytes> secrets[] = {
        {"imported private key", encPriv}, {"envelope session key", sessionKey},
        {"blob private key", ownPriv},     {"decrypted data", plain1},
        {"decrypted data", plain2},        {"plaintext", plain3},
        {"stored private key", stored1},   {"stored private key", stored2},
    };
    for (const auto& [what, secret] : secrets)
        EXPECT_EQ(hex.find(e2e::HexOf(secret)), std::string::npos) << what;
}

}  // namespace

namespace {

// Two keys in one process: a container's functions work on the key its
// application was opened on, whatever key another call made current.
class Sm2TwoKeysTest : public Sm2Test {};

// SKF_GetDevInfo serves here to make a chosen key current. It is called just before the container
// call under test, since other calls, even those of the helpers, can move the current key.
TEST_F(Sm2TwoKeysTest, ContainerFunctionsUseTheirOwnKey) {
    const Bytes pub0 = BeginWithPair();
    ASSERT_TRUE(StartKey("k1", {}, "fedcba9876543210"));
    DEVHANDLE dev1 = ConnectKey(1);
    ASSERT_NE(dev1, nullptr);
    ASSERT_EQ(e2e::DevAuth(dev1), kOk);
    HAPPLICATION app1 = nullptr;
    ASSERT_EQ(e2e::CreateApp(dev1, e2e::AppParams{}, &app1), kOk);
    ULONG retry = 0;
    std::string pin = e2e::AppParams{}.userPin;
    // Login() works on app_, key 0's application, so the user of the second one is logged in
    // directly.
    ASSERT_EQ(SKF_VerifyPIN(app1, USER_TYPE, pin.data(), &retry), kOk);
    std::string name = "C";
    HCONTAINER con1 = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app1, name.data(), &con1), kOk);
    ECCPUBLICKEYBLOB blob1{};
    ASSERT_EQ(SKF_GenECCKeyPair(con1, SGD_SM2_1, &blob1), kOk);
    const Bytes pub1 = sm2peer::PublicOfBlob(blob1);
    // With equal pairs, a signature from the wrong key would still verify and the test would show
    // nothing.
    ASSERT_NE(pub0, pub1);

    // Key 1 is current; the signature for key 0's container is key 0's.
    const Bytes msg = e2e::Pattern(100, 9);
    const Bytes digest0 = LibraryDigest(pub0, msg);
    DEVINFO info{};
    // Has to come after LibraryDigest, which works on dev_ and so makes key 0 current again.
    ASSERT_EQ(SKF_GetDevInfo(dev1, &info), kOk);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ECCSignData(con_, const_cast<BYTE*>(digest0.data()), 32, &sig), kOk);
    auto peer0 = sm2peer::FromParts(pub0);
    EXPECT_TRUE(sm2peer::VerifyMessage(peer0.get(), msg, sm2peer::RsToSig(sm2peer::RsOfBlob(sig))));

    // A new pair for key 0's container made while key 1 is current leaves
    // key 1's pair as it was.
    ASSERT_EQ(SKF_GetDevInfo(dev1, &info), kOk);
    ECCPUBLICKEYBLOB again{};
    ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &again), kOk);
    ECCPUBLICKEYBLOB exported{};
    ULONG n = sizeof(exported);
    ASSERT_EQ(SKF_ExportPublicKey(con1, TRUE, reinterpret_cast<BYTE*>(&exported), &n), kOk);
    // Both containers are called "C" and have the same layout, so a generation sent to the wrong
    // key would have replaced this pair.
    EXPECT_EQ(sm2peer::PublicOfBlob(exported), pub1);
    const Bytes digest1 = LibraryDigest(pub1, msg);
    ASSERT_EQ(SKF_GetDevInfo(dev_, &info), kOk);  // key 0 current
    // The same check the other way round: key 0 is current and the container belongs to key 1.
    ASSERT_EQ(SKF_ECCSignData(con1, const_cast<BYTE*>(digest1.data()), 32, &sig), kOk);
    auto peer1 = sm2peer::FromParts(pub1);
    EXPECT_TRUE(sm2peer::VerifyMessage(peer1.get(), msg, sm2peer::RsToSig(sm2peer::RsOfBlob(sig))));
}

}  // namespace
