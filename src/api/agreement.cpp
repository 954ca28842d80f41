// SM2 key agreement (GM/T 0003 key exchange): SKF_GenerateAgreementDataWithECC
// (the sponsor's first step: its temporary public key and an agreement
// handle), SKF_GenerateAgreementDataAndKeyWithECC (the responder, in one
// call) and SKF_GenerateKeyWithECC (the sponsor's second step). All the
// curve arithmetic runs on the key: the Z values of both parties, the shared
// point from the own container's private key, the own temporary pair and
// the peer's two public keys, and the key derivation from point || Z of the
// sponsor || Z of the responder. Both sides end with a session-key handle.
//
// Beyond the interface's own steps:
// - every exchange draws a fresh temporary pair on the key, in either role;
//   neither role uses StoredEccKeyPair (that stays SKF_GenExtECCKeyPair's).
//   The sponsor's pair is kept with its agreement (AgreementSlot) and
//   written into the key's working memory again by SKF_GenerateKeyWithECC,
//   so agreements in flight at once do not disturb each other;
// - an agreement is used up by the SKF_GenerateKeyWithECC that gets past its
//   argument checks, whatever its result: its entry is freed and its
//   temporary private key wiped, so only agreements in flight count against
//   the 256 entries;
// - once the shared point is computed (or could not be), the key's working
//   memory gets a throwaway pair of its own in place of the temporary pair;
//   temporary private keys, shared points and derived keys never reach the
//   log;
// - a container whose signature key-pair identifier is 0 is refused
//   (SAR_KEYNOTFOUNTERR): 0000 would name the key's working memory;
// - the sponsor's container is used as its handle knew it: the agreement
//   keeps the container's device, record and key-pair identifier, and the
//   second step checks that the container still stands there
//   (SAR_INVALIDHANDLEERR when it does not);
// - a peer public key that is not a point of the curve is SAR_FAIL before any
//   command; of each blob field only the last 32 bytes are read;
// - a derived key of more than 32 bytes (or none) is refused with SAR_FAIL;
// - a full agreement table is SAR_FAIL before any pair is drawn;
// - null blobs, IDs or handle pointers are SAR_INVALIDPARAMERR;
// - SKF_GenerateKeyWithECC writes its log lines under the lock.
#include <cstring>

#include "api/container_use.h"
#include "api/ecc_blobs.h"
#include "card/agreement_commands.h"
#include "card/keys.h"
#include "card/layout.h"
#include "card/sm2_commands.h"
#include "card/status.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "skf.h"
#include "soft/sm2_point.h"

namespace {

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}
int AsInt(HANDLE h) {
    return static_cast<int>(HandleValue(h));
}

// The log's texts (GBK).
const char* const kSponsorId = "\xB7\xA2\xC6\xF0\xB7\xBD\xB5\xC4ID\xA1\xA3\n";  // 发起方的ID。
const char* const kSponsorTempOut =
    "\xB7\xA2\xC6\xF0\xB7\xBD\xC1\xD9\xCA\xB1"
    "ECC\xB9\xAB\xD4\xBF\xA1\xA3\n";  // 发起方临时ECC公钥。
const char* const kSponsorTemp =
    "\xB7\xA2\xC6\xF0\xB7\xBD\xB5\xC4\xC1\xD9\xCA\xB1"
    "ECC\xB9\xAB\xD4\xBF\xA1\xA3\n";  // 发起方的临时ECC公钥。
const char* const kSponsorPub =
    "\xB7\xA2\xC6\xF0\xB7\xBD\xB5\xC4"
    "ECC\xB9\xAB\xD4\xBF\xA1\xA3\n";                                              // 发起方的ECC公钥。
const char* const kResponderId = "\xCF\xEC\xD3\xA6\xB7\xBD\xB5\xC4ID\xA1\xA3\n";  // 响应方的ID。
const char* const kResponderTemp =
    "\xCF\xEC\xD3\xA6\xB7\xBD\xB5\xC4\xC1\xD9\xCA\xB1"
    "ECC\xB9\xAB\xD4\xBF\xA1\xA3\n";  // 响应方的临时ECC公钥。
const char* const kGivenResponderPub =
    "\xCD\xE2\xB2\xBF\xCA\xE4\xC8\xEB\xB5\xC4\xCF\xEC\xD3\xA6\xB7\xBD"
    "ECC\xB9\xAB\xD4\xBF\xA1\xA3\n";  // 外部输入的响应方ECC公钥。
const char* const kGivenResponderTemp =
    "\xCD\xE2\xB2\xBF\xCA\xE4\xC8\xEB\xB5\xC4\xCF\xEC\xD3\xA6\xB7\xBD\xC1\xD9\xCA\xB1"
    "ECC\xB9\xAB\xD4\xBF\xA1\xA3\n";  // 外部输入的响应方临时ECC公钥。

bool IdLengthOk(ULONG length) {
    return length >= 1 && length <= kAgreementMaxId;
}

void LogPublic(const uint8_t pub[kSm2PublicSize]) {
    LogHex(pub, kSm2ValueSize);
    LogHex(pub + kSm2ValueSize, kSm2ValueSize);
}
void LogBlob(const char* line, const ECCPUBLICKEYBLOB* blob) {
    LogPrintf("%s", line);
    if (blob == nullptr) return;
    LogHex(FieldValue(blob->XCoordinate), kSm2ValueSize);
    LogHex(FieldValue(blob->YCoordinate), kSm2ValueSize);
}
void LogId(const char* line, const BYTE* id, ULONG length) {
    LogPrintf("%s", line);
    if (id != nullptr && IdLengthOk(length)) LogHex(id, static_cast<long>(length));
}

// X || Y of a peer's blob when it is a point of the curve.
bool PeerPublic(const ECCPUBLICKEYBLOB& blob, uint8_t pub[kSm2PublicSize]) {
    PublicOfBlob(blob, pub);
    return Sm2PointOnCurve(pub);
}

// A temporary pair in the library's hands: its private key is wiped when it
// goes.
struct TempPair {
    uint8_t pub[kSm2PublicSize] = {};
    Secret<kSm2ValueSize> priv;
};

// Draws a fresh pair on the key (into its working memory) and checks it.
ULONG DrawTempPair(CardKey key, TempPair* pair) {
    if (CmdGenEccKeyPair(key, 0x0000, pair->pub, pair->priv.bytes) != kCardOk) return SAR_FAIL;
    return Sm2PairMatches(pair->pub, pair->priv.bytes) ? SAR_OK : SAR_FAIL;
}

// Once armed, replaces the pair in the key's working memory with a
// throwaway one on every way out, so that no temporary private key of an
// agreement stays on the key.
class WorkingPairScrub {
  public:
    explicit WorkingPairScrub(CardKey key) : key_(key) {}
    ~WorkingPairScrub() {
        if (!armed_) return;
        TempPair throwaway;
        CmdGenEccKeyPair(key_, 0x0000, throwaway.pub, throwaway.priv.bytes);
    }
    WorkingPairScrub(const WorkingPairScrub&) = delete;
    WorkingPairScrub& operator=(const WorkingPairScrub&) = delete;
    void Arm() { armed_ = true; }

  private:
    CardKey key_;
    bool armed_ = false;
};

// One side's view of an exchange.
struct Exchange {
    bool sponsor;  // the own role
    uint16_t ownFid;
    const uint8_t* ownId;
    size_t ownIdLength;
    const uint8_t* peerPub;
    const uint8_t* peerTemp;
    const uint8_t* peerId;
    size_t peerIdLength;
    const TempPair* temp;
};

// The derivation on the key: the Z values, the temporary pair into the
// working memory, the shared point, the key. The caller scrubs the working
// memory afterwards (WorkingPairScrub).
ULONG Derive(CardKey key, const Exchange& x, Secret<kAgreementMaxKey>* derived, size_t* length) {
    uint8_t zOwn[kSm2ValueSize], zPeer[kSm2ValueSize];
    if (CmdEccZByKeyFile(key, x.ownFid, x.ownId, x.ownIdLength, zOwn) != kCardOk) return SAR_FAIL;
    if (CmdEccZByPublicKey(key, x.peerPub, x.peerId, x.peerIdLength, zPeer) != kCardOk) return SAR_FAIL;
    if (ULONG rc = StepResult(CmdWriteEccKeyPair(key, 0x0000, x.temp->pub, x.temp->priv.bytes), SAR_FAIL,
                              {kSwRuleNotLoggedIn});
        rc != SAR_OK) {
        return rc;
    }
    Secret<kAgreementKdfInput> input;  // point || Z of the sponsor || Z of the responder
    if (CmdEccAgreementPoint(key, x.ownFid, x.peerPub, x.peerTemp, input.bytes) != kCardOk) return SAR_FAIL;
    std::memcpy(input.bytes + kAgreementPointSize, x.sponsor ? zOwn : zPeer, kSm2ValueSize);
    std::memcpy(input.bytes + kAgreementPointSize + kSm2ValueSize, x.sponsor ? zPeer : zOwn, kSm2ValueSize);
    if (CmdEccAgreementKdf(key, input.bytes, derived->bytes, length) != kCardOk) return SAR_FAIL;
    return SAR_OK;
}

// A session-key handle for the derived key.
ULONG NewSessionKey(uint32_t algId, const Secret<kAgreementMaxKey>& derived, size_t length, HANDLE* phKey) {
    const int i = MakeHandle(Sessions.keyh);
    if (i == kNoSlot) return SAR_FAIL;
    KeySlot& slot = Sessions.keyh[i];
    slot.AlgId = algId;
    std::memset(slot.Key, 0, sizeof(slot.Key));
    std::memcpy(slot.Key, derived.bytes, length);
    slot.LoadId = 0;
    slot.SoftCipherFlag = 0;
    *phKey = ToHandle(slot.Handle);
    return SAR_OK;
}

bool AgreementEntryFree() {
    for (const AgreementSlot& a : AgreementTable) {
        if (a.Handle == 0) return true;
    }
    return false;
}

// The agreements' temporary private keys are wiped when the library goes.
struct AgreementTableWipe {
    ~AgreementTableWipe() {
        for (AgreementSlot& a : AgreementTable) ClearAgreementSlot(a);
    }
} agreementTableWipe;

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                                       ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                                       BYTE* pbID, ULONG ulIDLen,
                                                                       HANDLE* phAgreementHandle) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (!IdLengthOk(ulIDLen)) return SAR_INDATALENERR;  // before any log line
    LogPrintf("SKF_GenerateAgreementDataWithECC in hContainer=%d ulAlgId=%d\n", AsInt(hContainer),
              AsInt(ulAlgId));
    LogId(kSponsorId, pbID, ulIDLen);
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) return rc;
    if (pbID == nullptr || pTempECCPubKeyBlob == nullptr || phAgreementHandle == nullptr)
        return SAR_INVALIDPARAMERR;
    if (c->SignPriID == 0 || c->SignPriID > 0xFFFF) return SAR_KEYNOTFOUNTERR;
    if (!AgreementEntryFree()) return SAR_FAIL;

    TempPair temp;
    {
        // The pair stays with the agreement, not in the key's working memory.
        WorkingPairScrub scrub(key);
        scrub.Arm();
        if (ULONG rc = DrawTempPair(key, &temp); rc != SAR_OK) return rc;
    }
    const int i = MakeHandle(AgreementTable);
    if (i == kNoSlot) return SAR_FAIL;
    AgreementSlot& a = AgreementTable[i];
    a.AlgId = ulAlgId;
    FillPublicBlob(&a.TempPubKey, temp.pub);
    std::memcpy(a.TempPrivKey, temp.priv.bytes, kSm2ValueSize);
    std::memset(a.SponsorId, 0, sizeof(a.SponsorId));
    std::memcpy(a.SponsorId, pbID, ulIDLen);
    a.SponsorIdLen = ulIDLen;
    std::memset(a.ContainerName, 0, sizeof(a.ContainerName));
    std::memcpy(a.ContainerName, c->ContainerName, strnlen(c->ContainerName, sizeof(a.ContainerName)));
    std::memcpy(a.szDevName, c->szDevName, sizeof(a.szDevName));
    a.Record = c->Record;
    a.SignPriID = c->SignPriID;

    FillPublicBlob(pTempECCPubKeyBlob, temp.pub);
    *phAgreementHandle = ToHandle(a.Handle);
    LogPrintf("SKF_GenerateAgreementDataWithECC out *phAgreementHandle = %d\n", AsInt(a.Handle));
    LogPrintf("%s", kSponsorTempOut);
    LogPublic(temp.pub);
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
    ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_GenerateAgreementDataAndKeyWithECC in hContainer=%d ulAlgId=%d\n", AsInt(hContainer),
              AsInt(ulAlgId));
    LogBlob(kSponsorPub, pSponsorECCPubKeyBlob);
    LogBlob(kSponsorTemp, pSponsorTempECCPubKeyBlob);
    LogId(kResponderId, pbID, ulIDLen);
    LogId(kSponsorId, pbSponsorID, ulSponsorIDLen);
    if (!IdLengthOk(ulIDLen) || !IdLengthOk(ulSponsorIDLen)) return SAR_INDATALENERR;
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) return rc;
    if (pSponsorECCPubKeyBlob == nullptr || pSponsorTempECCPubKeyBlob == nullptr ||
        pTempECCPubKeyBlob == nullptr || pbID == nullptr || pbSponsorID == nullptr || phKeyHandle == nullptr)
        return SAR_INVALIDPARAMERR;
    if (c->SignPriID == 0 || c->SignPriID > 0xFFFF) return SAR_KEYNOTFOUNTERR;
    uint8_t sponsorPub[kSm2PublicSize], sponsorTemp[kSm2PublicSize];
    if (!PeerPublic(*pSponsorECCPubKeyBlob, sponsorPub) ||
        !PeerPublic(*pSponsorTempECCPubKeyBlob, sponsorTemp))
        return SAR_FAIL;

    TempPair temp;
    WorkingPairScrub scrub(key);
    scrub.Arm();
    if (ULONG rc = DrawTempPair(key, &temp); rc != SAR_OK) return rc;
    FillPublicBlob(pTempECCPubKeyBlob, temp.pub);
    LogPrintf("%s", kResponderTemp);
    LogPublic(temp.pub);

    const Exchange x{false,       static_cast<uint16_t>(c->SignPriID),
                     pbID,        ulIDLen,
                     sponsorPub,  sponsorTemp,
                     pbSponsorID, ulSponsorIDLen,
                     &temp};
    Secret<kAgreementMaxKey> derived;
    size_t length = 0;
    if (ULONG rc = Derive(key, x, &derived, &length); rc != SAR_OK) return rc;
    LogPrintf("SKF_GenerateAgreementDataAndKeyWithECC key = %d\n", static_cast<int>(length));  // no dump
    if (ULONG rc = NewSessionKey(ulAlgId, derived, length, phKeyHandle); rc != SAR_OK) return rc;
    LogPrintf("SKF_GenerateAgreementDataAndKeyWithECC out *phKeyHandle = %d\n", AsInt(*phKeyHandle));
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                                             ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                             ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                             ULONG ulIDLen, HANDLE* phKeyHandle) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_GenerateKeyWithECC in hAgreementHandle=%d\n", AsInt(hAgreementHandle));
    LogBlob(kGivenResponderPub, pECCPubKeyBlob);
    LogBlob(kGivenResponderTemp, pTempECCPubKeyBlob);
    LogId(kResponderId, pbID, ulIDLen);
    if (!IdLengthOk(ulIDLen)) return SAR_INDATALENERR;
    AgreementSlot* a = FindAgreement(hAgreementHandle);
    if (a == nullptr) return SAR_INVALIDHANDLEERR;
    if (pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr || pbID == nullptr ||
        phKeyHandle == nullptr)
        return SAR_INVALIDPARAMERR;
    uint8_t responderPub[kSm2PublicSize], responderTemp[kSm2PublicSize];
    if (!PeerPublic(*pECCPubKeyBlob, responderPub) || !PeerPublic(*pTempECCPubKeyBlob, responderTemp))
        return SAR_FAIL;

    // From here the agreement is used up: its entry is freed, its pair kept
    // only for this call.
    TempPair temp;
    std::memcpy(temp.pub, FieldValue(a->TempPubKey.XCoordinate), kSm2ValueSize);
    std::memcpy(temp.pub + kSm2ValueSize, FieldValue(a->TempPubKey.YCoordinate), kSm2ValueSize);
    std::memcpy(temp.priv.bytes, a->TempPrivKey, kSm2ValueSize);
    uint8_t sponsorId[kAgreementMaxId];
    const size_t sponsorIdLength = a->SponsorIdLen;
    std::memcpy(sponsorId, a->SponsorId, sizeof(sponsorId));
    ContainerSlot container{};
    std::memcpy(container.ContainerName, a->ContainerName, sizeof(a->ContainerName));
    std::memcpy(container.szDevName, a->szDevName, sizeof(container.szDevName));
    container.Record = a->Record;
    const uint16_t fid = static_cast<uint16_t>(a->SignPriID);
    const uint32_t algId = a->AlgId;
    ClearAgreementSlot(*a);

    const CardKey key = SelectHandleKey(container.szDevName);
    if (ULONG rc = CheckContainerStands(key, container); rc != SAR_OK) return rc;
    WorkingPairScrub scrub(key);
    scrub.Arm();
    const Exchange x{true, fid,     sponsorId, sponsorIdLength, responderPub, responderTemp,
                     pbID, ulIDLen, &temp};
    Secret<kAgreementMaxKey> derived;
    size_t length = 0;
    if (ULONG rc = Derive(key, x, &derived, &length); rc != SAR_OK) return rc;
    LogPrintf("SKF_GenerateKeyWithECC key = %d\n", static_cast<int>(length));  // no dump
    if (ULONG rc = NewSessionKey(algId, derived, length, phKeyHandle); rc != SAR_OK) return rc;
    LogPrintf("SKF_GenerateKeyWithECC out *phKeyHandle = %d\n", AsInt(*phKeyHandle));
    return SAR_OK;
}
