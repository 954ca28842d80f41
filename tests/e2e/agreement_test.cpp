// SM2 key agreement against real virtual keys: a sponsor and a responder on
// two keys derive one session key; each side of the library agrees with an
// independent GM/T 0003 computation (OpenSSL's EC arithmetic and SM3) playing
// the other side; agreements interleaved and in long runs; agreement
// handles; bad input; nothing secret in the log.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_helpers.h"
#include "frame/tables.h"
#include "log_dump.h"
#include "sm2_exchange.h"
#include "sm2_peer.h"
#include "vkey_fixture.h"

namespace {

using sm2peer::Bytes;

constexpr ULONG kOk = SAR_OK;
constexpr ULONG kAlg = SGD_SMS4_ECB;  // the derived keys' algorithm: OpenSSL's SM4 checks them

const std::string kSponsorId = "sponsor@example";
const std::string kResponderId = "1234567812345678";

Bytes Random(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

Bytes Sm4Ecb(const Bytes& key, const Bytes& data, bool encrypt) {
    Bytes out(data.size() + 16);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n));
    return out;
}

BYTE* IdBytes(std::string& id) {
    return reinterpret_cast<BYTE*>(id.data());
}

struct Side {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    Bytes pub;  // the container's signature public key
};

class AgreementTest : public e2e::VKeyTest {
  protected:
    // Key k0 (the sponsor's) and, when `two`, k1 (the responder's), each with
    // application "APP", its user logged in and container "C" with a
    // signature pair.
    void Start(bool two, const std::vector<std::string>& sponsorOptions = {},
               const std::vector<std::string>& responderOptions = {}) {
        ASSERT_TRUE(StartKey("k0", sponsorOptions));
        if (two) {
            ASSERT_TRUE(StartKey("k1", responderOptions));
        }
        Prepare(0, &s_);
        if (two) Prepare(1, &r_);
    }
    void Prepare(int index, Side* s) {
        s->dev = ConnectKey(index);
        ASSERT_NE(s->dev, nullptr);
        ASSERT_EQ(e2e::DevAuth(s->dev), kOk);
        ASSERT_EQ(e2e::CreateApp(s->dev, e2e::AppParams{}, &s->app), kOk);
        ASSERT_EQ(Login(*s), kOk);
        std::string name = "C";
        ASSERT_EQ(SKF_CreateContainer(s->app, name.data(), &s->con), kOk);
        ECCPUBLICKEYBLOB blob{};
        ASSERT_EQ(SKF_GenECCKeyPair(s->con, SGD_SM2_1, &blob), kOk);
        s->pub = sm2peer::PublicOfBlob(blob);
    }
    static ULONG Login(const Side& s) {
        ULONG retry = 0;
        std::string pin = e2e::AppParams{}.userPin;
        return SKF_VerifyPIN(s.app, USER_TYPE, pin.data(), &retry);
    }

    ULONG SponsorStart(ECCPUBLICKEYBLOB* temp, HANDLE* agreement, std::string id = kSponsorId) {
        return SKF_GenerateAgreementDataWithECC(s_.con, kAlg, temp, IdBytes(id),
                                                static_cast<ULONG>(id.size()), agreement);
    }
    ULONG Respond(const Side& r, const Bytes& sponsorPub, const Bytes& sponsorTemp, ECCPUBLICKEYBLOB* temp,
                  HANDLE* key, std::string id = kResponderId, std::string sponsorId = kSponsorId) {
        ECCPUBLICKEYBLOB p = sm2peer::BlobOfPublic(sponsorPub), t = sm2peer::BlobOfPublic(sponsorTemp);
        return SKF_GenerateAgreementDataAndKeyWithECC(r.con, kAlg, &p, &t, temp, IdBytes(id),
                                                      static_cast<ULONG>(id.size()), IdBytes(sponsorId),
                                                      static_cast<ULONG>(sponsorId.size()), key);
    }
    static ULONG SponsorFinish(HANDLE agreement, const Bytes& responderPub, const Bytes& responderTemp,
                               HANDLE* key, std::string id = kResponderId) {
        ECCPUBLICKEYBLOB p = sm2peer::BlobOfPublic(responderPub), t = sm2peer::BlobOfPublic(responderTemp);
        return SKF_GenerateKeyWithECC(agreement, &p, &t, IdBytes(id), static_cast<ULONG>(id.size()), key);
    }

    // One whole agreement between the two keys: both session keys.
    void Agree(HANDLE* sponsorKey, HANDLE* responderKey) {
        ECCPUBLICKEYBLOB ta{}, tb{};
        HANDLE agreement = nullptr;
        ASSERT_EQ(SponsorStart(&ta, &agreement), kOk);
        ASSERT_EQ(Respond(r_, s_.pub, sm2peer::PublicOfBlob(ta), &tb, responderKey), kOk);
        ASSERT_EQ(SponsorFinish(agreement, r_.pub, sm2peer::PublicOfBlob(tb), sponsorKey), kOk);
    }

    static Bytes Crypt(HANDLE key, const Bytes& data, bool encrypt) {
        BLOCKCIPHERPARAM p{};
        Bytes in = data, out(data.size());
        ULONG n = static_cast<ULONG>(out.size());
        ULONG rc = encrypt ? SKF_EncryptInit(key, p) : SKF_DecryptInit(key, p);
        if (rc == kOk) {
            rc = encrypt ? SKF_Encrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &n)
                         : SKF_Decrypt(key, in.data(), static_cast<ULONG>(in.size()), out.data(), &n);
        }
        EXPECT_EQ(rc, kOk);
        return rc == kOk ? out : Bytes{};
    }
    // The two handles hold one key: each decrypts what the other encrypted.
    static void ExpectSameKey(HANDLE a, HANDLE b) {
        const Bytes data = Random(32);
        EXPECT_EQ(Crypt(b, Crypt(a, data, true), false), data);
        EXPECT_EQ(Crypt(a, Crypt(b, data, true), false), data);
    }
    // The handle holds `key`: its SM4 encryption is OpenSSL's under key.
    static void ExpectKey(HANDLE h, const Bytes& key) {
        const Bytes data = Random(48);
        EXPECT_EQ(Crypt(h, data, true), Sm4Ecb(key, data, true));
    }

    static int AgreementsInFlight() {
        int n = 0;
        for (const AgreementSlot& a : AgreementTable) n += a.Handle != 0 ? 1 : 0;
        return n;
    }

    Side s_, r_;
};

TEST_F(AgreementTest, SponsorAndResponderOnTwoKeysDeriveOneKey) {
    Start(true);
    ECCPUBLICKEYBLOB ta, tb;
    std::memset(&ta, 0xA5, sizeof(ta));
    std::memset(&tb, 0xA5, sizeof(tb));
    HANDLE agreement = nullptr, ka = nullptr, kb = nullptr;
    ASSERT_EQ(SponsorStart(&ta, &agreement), kOk);
    EXPECT_NE(agreement, nullptr);
    EXPECT_EQ(AgreementsInFlight(), 1);
    EXPECT_EQ(ta.BitLen, 256u);
    EXPECT_EQ(Bytes(ta.XCoordinate, ta.XCoordinate + 32), Bytes(32, 0)) << "high halves zeroed";
    EXPECT_NE(sm2peer::FromParts(sm2peer::PublicOfBlob(ta)), nullptr) << "a point of the curve";
    ASSERT_EQ(Respond(r_, s_.pub, sm2peer::PublicOfBlob(ta), &tb, &kb), kOk);
    EXPECT_EQ(Bytes(tb.YCoordinate, tb.YCoordinate + 32), Bytes(32, 0));
    ASSERT_EQ(SponsorFinish(agreement, r_.pub, sm2peer::PublicOfBlob(tb), &ka), kOk);
    EXPECT_EQ(AgreementsInFlight(), 0) << "a finished agreement takes no entry";
    ExpectSameKey(ka, kb);
    EXPECT_NE(sm2peer::PublicOfBlob(ta), sm2peer::PublicOfBlob(tb));
    // A second agreement draws new temporary pairs and gives another key.
    HANDLE ka2 = nullptr, kb2 = nullptr;
    Agree(&ka2, &kb2);
    ExpectSameKey(ka2, kb2);
    const Bytes data = Random(16);
    EXPECT_NE(Crypt(ka, data, true), Crypt(ka2, data, true));
}

// The library as the sponsor, OpenSSL as the responder: the responder's key
// by the independent computation is the library's.
TEST_F(AgreementTest, LibrarySponsorMatchesIndependentResponder) {
    Start(false);
    auto own = sm2peer::Generate(), temp = sm2peer::Generate();
    sm2exchange::Party responder{sm2peer::PrivateOf(own.get()), sm2peer::PublicOf(own.get()),
                                 sm2peer::PrivateOf(temp.get()), sm2peer::PublicOf(temp.get()), kResponderId};
    ECCPUBLICKEYBLOB ta{};
    HANDLE agreement = nullptr, ka = nullptr;
    ASSERT_EQ(SponsorStart(&ta, &agreement), kOk);
    sm2exchange::Party sponsor{{}, s_.pub, {}, sm2peer::PublicOfBlob(ta), kSponsorId};
    ASSERT_EQ(SponsorFinish(agreement, responder.pub, responder.tempPub, &ka), kOk);
    ExpectKey(ka, sm2exchange::Key(responder, sponsor, false));
}

// The library as the responder, OpenSSL as the sponsor.
TEST_F(AgreementTest, LibraryResponderMatchesIndependentSponsor) {
    Start(false);
    auto own = sm2peer::Generate(), temp = sm2peer::Generate();
    sm2exchange::Party sponsor{sm2peer::PrivateOf(own.get()), sm2peer::PublicOf(own.get()),
                               sm2peer::PrivateOf(temp.get()), sm2peer::PublicOf(temp.get()), kSponsorId};
    ECCPUBLICKEYBLOB tb{};
    HANDLE kb = nullptr;
    ASSERT_EQ(Respond(s_, sponsor.pub, sponsor.tempPub, &tb, &kb), kOk);
    sm2exchange::Party responder{{}, s_.pub, {}, sm2peer::PublicOfBlob(tb), kResponderId};
    ExpectKey(kb, sm2exchange::Key(sponsor, responder, true));
    // IDs of 1 and 32 bytes.
    const char* const ids[][2] = {{"x", "z"},
                                  {"0123456789abcdef0123456789ABCDEF", "sponsor-id-of-32-bytes-is-here!!"}};
    for (const auto& [sponsorId, responderId] : ids) {
        HANDLE k = nullptr;
        sponsor.id = sponsorId;
        responder.id = responderId;
        ASSERT_EQ(Respond(s_, sponsor.pub, sponsor.tempPub, &tb, &k, responder.id, sponsor.id), kOk);
        responder.tempPub = sm2peer::PublicOfBlob(tb);
        ExpectKey(k, sm2exchange::Key(sponsor, responder, true));
    }
}

// Two agreements of one sponsor in flight at once, in the order A1, B1, A2,
// B2: each its own temporary pair, both succeed.
TEST_F(AgreementTest, InterleavedAgreementsOfOneSponsor) {
    Start(true);
    ECCPUBLICKEYBLOB ta1{}, ta2{}, tb1{}, tb2{};
    HANDLE g1 = nullptr, g2 = nullptr, ka1 = nullptr, ka2 = nullptr, kb1 = nullptr, kb2 = nullptr;
    ASSERT_EQ(SponsorStart(&ta1, &g1), kOk);
    ASSERT_EQ(SponsorStart(&ta2, &g2), kOk);
    EXPECT_NE(g1, g2);
    EXPECT_NE(sm2peer::PublicOfBlob(ta1), sm2peer::PublicOfBlob(ta2)) << "a fresh pair per agreement";
    // Something else replaces the key's working memory and the stored pair in between.
    ECCPUBLICKEYBLOB ext{};
    ASSERT_EQ(SKF_GenExtECCKeyPair(s_.dev, &ext), kOk);
    ASSERT_EQ(Respond(r_, s_.pub, sm2peer::PublicOfBlob(ta1), &tb1, &kb1), kOk);
    ASSERT_EQ(Respond(r_, s_.pub, sm2peer::PublicOfBlob(ta2), &tb2, &kb2), kOk);
    ASSERT_EQ(SponsorFinish(g1, r_.pub, sm2peer::PublicOfBlob(tb1), &ka1), kOk);
    ASSERT_EQ(SKF_GenExtECCKeyPair(s_.dev, &ext), kOk);
    ASSERT_EQ(SponsorFinish(g2, r_.pub, sm2peer::PublicOfBlob(tb2), &ka2), kOk);
    ExpectSameKey(ka1, kb1);
    ExpectSameKey(ka2, kb2);
    const Bytes data = Random(16);
    EXPECT_NE(Crypt(ka1, data, true), Crypt(ka2, data, true));
}

TEST_F(AgreementTest, ThreeHundredAgreementsInARow) {
    Start(true);
    const Bytes data = Random(16);
    for (int i = 0; i < 300; ++i) {
        HANDLE ka = nullptr, kb = nullptr;
        Agree(&ka, &kb);
        ASSERT_FALSE(HasFatalFailure()) << "agreement " << i;
        ASSERT_EQ(Crypt(ka, data, true), Crypt(kb, data, true)) << "agreement " << i;
        ASSERT_EQ(SKF_CloseHandle(ka), kOk);
        ASSERT_EQ(SKF_CloseHandle(kb), kOk);
    }
    EXPECT_EQ(AgreementsInFlight(), 0);
}

// 256 agreements in flight fill the table; the 257th is refused; finishing
// one makes room again.
TEST_F(AgreementTest, AtMost256InFlight) {
    Start(false);
    ECCPUBLICKEYBLOB t{};
    std::vector<HANDLE> agreements(256);
    for (HANDLE& g : agreements) ASSERT_EQ(SponsorStart(&t, &g), kOk);
    HANDLE extra = nullptr;
    EXPECT_EQ(SponsorStart(&t, &extra), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(extra, nullptr);
    auto responder = sm2peer::Generate(), temp = sm2peer::Generate();
    HANDLE k = nullptr;
    ASSERT_EQ(
        SponsorFinish(agreements[7], sm2peer::PublicOf(responder.get()), sm2peer::PublicOf(temp.get()), &k),
        kOk);
    EXPECT_EQ(SponsorStart(&t, &extra), kOk);
}

// An agreement handle is no handle SKF_CloseHandle closes; the agreement
// still works after it. A handle no agreement returned, and one already
// used, are invalid.
TEST_F(AgreementTest, AgreementHandles) {
    Start(true);
    ECCPUBLICKEYBLOB ta{}, tb{};
    HANDLE g = nullptr, ka = nullptr, kb = nullptr;
    ASSERT_EQ(SponsorStart(&ta, &g), kOk);
    EXPECT_EQ(SKF_CloseHandle(g), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    ASSERT_EQ(Respond(r_, s_.pub, sm2peer::PublicOfBlob(ta), &tb, &kb), kOk);
    // Neither a session key's handle nor a container's is an agreement.
    for (HANDLE other : {kb, static_cast<HANDLE>(s_.con), static_cast<HANDLE>(nullptr),
                         reinterpret_cast<HANDLE>(uintptr_t{0x7777})}) {
        EXPECT_EQ(SponsorFinish(other, r_.pub, sm2peer::PublicOfBlob(tb), &ka),
                  static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    }
    ASSERT_EQ(SponsorFinish(g, r_.pub, sm2peer::PublicOfBlob(tb), &ka), kOk);
    ExpectSameKey(ka, kb);
    HANDLE again = nullptr;
    EXPECT_EQ(SponsorFinish(g, r_.pub, sm2peer::PublicOfBlob(tb), &again),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR))
        << "an agreement is used once";
}

TEST_F(AgreementTest, BadIdsAndHandles) {
    EnableLog();
    Start(false);
    ECCPUBLICKEYBLOB t{};
    HANDLE g = nullptr, k = nullptr;
    for (const std::string& id : {std::string(), std::string(33, 'i')}) {
        const std::string before = LogText();
        EXPECT_EQ(SponsorStart(&t, &g, id), static_cast<ULONG>(SAR_INDATALENERR));
        EXPECT_EQ(LogText(), before) << "no log line";
        EXPECT_EQ(Respond(s_, s_.pub, s_.pub, &t, &k, id), static_cast<ULONG>(SAR_INDATALENERR));
        EXPECT_EQ(Respond(s_, s_.pub, s_.pub, &t, &k, kResponderId, id),
                  static_cast<ULONG>(SAR_INDATALENERR));
    }
    ASSERT_EQ(SponsorStart(&t, &g), kOk);
    for (const std::string& id : {std::string(), std::string(33, 'i')})
        EXPECT_EQ(SponsorFinish(g, s_.pub, s_.pub, &k, id), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(AgreementsInFlight(), 1) << "a refused length leaves the agreement";
    std::string sid = kSponsorId;
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(nullptr, kAlg, &t, IdBytes(sid), 4, &g),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    ECCPUBLICKEYBLOB p = sm2peer::BlobOfPublic(s_.pub);
    std::string id = kResponderId;
    EXPECT_EQ(
        SKF_GenerateAgreementDataAndKeyWithECC(nullptr, kAlg, &p, &p, &t, IdBytes(id), 4, IdBytes(id), 4, &k),
        static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    // The lock is released: the next call works.
    EXPECT_EQ(SponsorStart(&t, &g), kOk);
    // A container whose key-pair identifier is 0 (the key's working memory).
    ContainerSlot* c = FindContainer(s_.con);
    ASSERT_NE(c, nullptr);
    const uint32_t fid = c->SignPriID;
    c->SignPriID = 0;
    EXPECT_EQ(SponsorStart(&t, &g), static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
    auto sponsor = sm2peer::Generate();
    EXPECT_EQ(Respond(s_, sm2peer::PublicOf(sponsor.get()), sm2peer::PublicOf(sponsor.get()), &t, &k),
              static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
    c->SignPriID = fid;
}

// A peer public key off the curve is refused before any command; of a blob
// field only the last 32 bytes count.
TEST_F(AgreementTest, PublicKeysOffTheCurveAndHighHalves) {
    Start(true);
    ECCPUBLICKEYBLOB ta{}, tb{};
    HANDLE g = nullptr, ka = nullptr, kb = nullptr;
    ASSERT_EQ(SponsorStart(&ta, &g), kOk);
    Bytes offCurve = s_.pub;
    offCurve[63] ^= 1;
    const Bytes tempA = sm2peer::PublicOfBlob(ta);
    EXPECT_EQ(Respond(r_, offCurve, tempA, &tb, &kb), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(Respond(r_, s_.pub, offCurve, &tb, &kb), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(Respond(r_, s_.pub, Bytes(64, 0), &tb, &kb), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(Respond(r_, s_.pub, Bytes(64, 0xFF), &tb, &kb), static_cast<ULONG>(SAR_FAIL));
    // Junk in the high halves of the caller's blobs is not read.
    ECCPUBLICKEYBLOB p = sm2peer::BlobOfPublic(s_.pub), t = sm2peer::BlobOfPublic(tempA);
    std::memset(p.XCoordinate, 0x5A, 32);
    std::memset(t.YCoordinate, 0xC3, 32);
    std::string id = kResponderId, sid = kSponsorId;
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(r_.con, kAlg, &p, &t, &tb, IdBytes(id),
                                                     static_cast<ULONG>(id.size()), IdBytes(sid),
                                                     static_cast<ULONG>(sid.size()), &kb),
              kOk);
    Bytes badResponder = r_.pub;
    badResponder[10] ^= 0x80;
    EXPECT_EQ(SponsorFinish(g, badResponder, sm2peer::PublicOfBlob(tb), &ka), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(SponsorFinish(g, r_.pub, badResponder, &ka), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(AgreementsInFlight(), 1) << "refused before the derivation: the agreement stays";
    p = sm2peer::BlobOfPublic(r_.pub);
    t = sm2peer::BlobOfPublic(sm2peer::PublicOfBlob(tb));
    std::memset(p.YCoordinate, 0x11, 32);
    std::memset(t.XCoordinate, 0x22, 32);
    ASSERT_EQ(SKF_GenerateKeyWithECC(g, &p, &t, IdBytes(id), static_cast<ULONG>(id.size()), &ka), kOk);
    ExpectSameKey(ka, kb);
}

// A derivation of more than 32 bytes is refused, not stored; 32 are taken.
// Without a logged-in user the temporary pair cannot be written.
TEST_F(AgreementTest, DerivationLengthAndLogin) {
    Start(true, {"--kdf-length", "33"}, {"--kdf-length", "32"});
    ECCPUBLICKEYBLOB ta{}, tb{};
    HANDLE g = nullptr, ka = nullptr, kb = nullptr;
    ASSERT_EQ(SponsorStart(&ta, &g), kOk);
    ASSERT_EQ(Respond(r_, s_.pub, sm2peer::PublicOfBlob(ta), &tb, &kb), kOk);
    ASSERT_NE(FindKey(kb), nullptr);
    EXPECT_NE(Bytes(FindKey(kb)->Key + 16, FindKey(kb)->Key + 32), Bytes(16, 0)) << "all 32 bytes kept";
    int keysBefore = 0;
    for (const KeySlot& s : Sessions.keyh) keysBefore += s.Handle != 0 ? 1 : 0;
    ka = nullptr;
    EXPECT_EQ(SponsorFinish(g, r_.pub, sm2peer::PublicOfBlob(tb), &ka), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(ka, nullptr);
    int keysAfter = 0;
    for (const KeySlot& s : Sessions.keyh) keysAfter += s.Handle != 0 ? 1 : 0;
    EXPECT_EQ(keysAfter, keysBefore) << "no session key for a refused derivation";
    EXPECT_EQ(AgreementsInFlight(), 0) << "a failed derivation frees its agreement";

    // The responder's side refuses 33 bytes too.
    ASSERT_EQ(SponsorStart(&ta, &g), kOk);
    EXPECT_EQ(Respond(s_, r_.pub, sm2peer::PublicOfBlob(ta), &tb, &kb), static_cast<ULONG>(SAR_FAIL));

    // Logged out: the pair is not written into the working memory.
    ASSERT_EQ(SKF_ClearSecureState(r_.app), kOk);
    ASSERT_EQ(SKF_ClearSecureState(s_.app), kOk);
    EXPECT_EQ(Respond(r_, s_.pub, sm2peer::PublicOfBlob(ta), &tb, &kb),
              static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    auto peer = sm2peer::Generate();
    EXPECT_EQ(SponsorFinish(g, sm2peer::PublicOf(peer.get()), sm2peer::PublicOf(peer.get()), &ka),
              static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
}

// The sponsor's container deleted between the two steps, and another one
// made in its record: its agreement does not reach the new container's key
// files.
TEST_F(AgreementTest, ContainerGoneBetweenTheSteps) {
    Start(false);
    ECCPUBLICKEYBLOB ta{};
    HANDLE g1 = nullptr, g2 = nullptr, k = nullptr;
    ASSERT_EQ(SponsorStart(&ta, &g1), kOk);
    ASSERT_EQ(SponsorStart(&ta, &g2), kOk);
    std::string name = "C", other = "D";
    ASSERT_EQ(SKF_DeleteContainer(s_.app, name.data()), kOk);
    auto peer = sm2peer::Generate(), temp = sm2peer::Generate();
    const Bytes peerPub = sm2peer::PublicOf(peer.get()), peerTemp = sm2peer::PublicOf(temp.get());
    EXPECT_EQ(SponsorFinish(g1, peerPub, peerTemp, &k), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    HCONTAINER again = nullptr;
    ASSERT_EQ(SKF_CreateContainer(s_.app, other.data(), &again), kOk);
    ECCPUBLICKEYBLOB blob{};
    ASSERT_EQ(SKF_GenECCKeyPair(again, SGD_SM2_1, &blob), kOk);
    EXPECT_EQ(SponsorFinish(g2, peerPub, peerTemp, &k), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(k, nullptr);
}

// Temporary private keys and derived keys never reach the log; the
// temporary private key of a finished agreement is wiped.
TEST_F(AgreementTest, NothingSecretInTheLog) {
    EnableLog();
    Start(true);
    ECCPUBLICKEYBLOB ta{}, tb{};
    HANDLE g = nullptr, ka = nullptr, kb = nullptr;
    ASSERT_EQ(SponsorStart(&ta, &g), kOk);
    AgreementSlot* a = FindAgreement(g);
    ASSERT_NE(a, nullptr);
    const Bytes tempPriv(a->TempPrivKey, a->TempPrivKey + 32);
    EXPECT_NE(tempPriv, Bytes(32, 0));
    ASSERT_EQ(Respond(r_, s_.pub, sm2peer::PublicOfBlob(ta), &tb, &kb), kOk);
    ASSERT_EQ(SponsorFinish(g, r_.pub, sm2peer::PublicOfBlob(tb), &ka), kOk);
    for (const AgreementSlot& slot : AgreementTable)
        EXPECT_EQ(Bytes(slot.TempPrivKey, slot.TempPrivKey + 32), Bytes(32, 0));
    const Bytes derived(FindKey(ka)->Key, FindKey(ka)->Key + 16);
    const std::string hex = e2e::DumpedHex(LogText());
    ASSERT_NE(hex.find(e2e::HexOf(sm2peer::PublicOfBlob(ta))), std::string::npos)
        << "temporary public keys are dumped: the search works";
    EXPECT_EQ(hex.find(e2e::HexOf(tempPriv)), std::string::npos) << "temporary private key";
    EXPECT_EQ(hex.find(e2e::HexOf(derived)), std::string::npos) << "derived key";
    EXPECT_NE(LogText().find("SKF_GenerateKeyWithECC key = 16"), std::string::npos);
}

}  // namespace
