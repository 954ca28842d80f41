/*
 * Builds, sends and judges the card commands of an SM2 key agreement. The caller gets a Z value
 * for each party and the shared point, joins them, and passes them to the derivation as one input.
 * Replies of fixed size go through one helper that demands the exact length, while the derived key
 * may vary in length and is checked where it is received. Results reach the caller's buffers only
 * after these checks, so a failed call leaves them unchanged.
 */
#include "card/agreement_commands.h"

#include <cstring>

namespace {

uint8_t High(uint16_t fid) {
    return static_cast<uint8_t>(fid >> 8);
}
uint8_t Low(uint16_t fid) {
    return static_cast<uint8_t>(fid & 0xFF);
}

// The upper bound also keeps the copy in CmdEccZByPublicKey inside its buffer, which has room for
// kAgreementMaxId identity bytes after the public key.
bool IdLengthOk(const uint8_t* id, size_t idLength) {
    return id != nullptr && idLength >= 1 && idLength <= kAgreementMaxId;
}

// Sends the command and copies its answer, exactly n bytes, to out.
CardResult SendTakingExactly(CardKey key, const Apdu& apdu, uint8_t* out, uint32_t n) {
    CardReply reply;
    CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, n);
    // NeedData has already refused a shorter reply, so this catches a longer one. The status word
    // in the result stays 9000 although the code is now a failure.
    if (rc == kCardOk && reply.data_length() != n) rc.code = SCARD_E_UNEXPECTED;
    if (rc == kCardOk) std::memcpy(out, reply.bytes, n);
    return rc;
}

}  // namespace

CardResult CmdEccZByKeyFile(CardKey key, uint16_t fid, const uint8_t* id, size_t idLength,
                            uint8_t z[kSm2ValueSize]) {
    // File 0000 is the key's working memory, not a stored key pair, so it is refused before
    // anything is sent.
    if (fid == 0 || !IdLengthOk(id, idLength)) return CardFailure(E_INVALIDARG);
    Apdu apdu(0x88, 0xC9, High(fid), Low(fid));
    apdu.Data(id, idLength);
    return SendTakingExactly(key, apdu, z, kSm2ValueSize);
}

CardResult CmdEccZByPublicKey(CardKey key, const uint8_t pub[kSm2PublicSize], const uint8_t* id,
                              size_t idLength, uint8_t z[kSm2ValueSize]) {
    if (!IdLengthOk(id, idLength)) return CardFailure(E_INVALIDARG);
    uint8_t data[kSm2PublicSize + kAgreementMaxId];
    std::memcpy(data, pub, kSm2PublicSize);
    std::memcpy(data + kSm2PublicSize, id, idLength);
    Apdu apdu(0x88, 0xC1, 0x00, 0x00);
    apdu.Data(data, kSm2PublicSize + idLength);
    return SendTakingExactly(key, apdu, z, kSm2ValueSize);
}

CardResult CmdEccAgreementPoint(CardKey key, uint16_t fid, const uint8_t peerPub[kSm2PublicSize],
                                const uint8_t peerTemp[kSm2PublicSize], uint8_t point[kAgreementPointSize]) {
    if (fid == 0) return CardFailure(E_INVALIDARG);
    uint8_t data[2 * kSm2PublicSize];
    std::memcpy(data, peerPub, kSm2PublicSize);
    std::memcpy(data + kSm2PublicSize, peerTemp, kSm2PublicSize);
    Apdu apdu(0x88, 0xCF, High(fid), Low(fid));
    apdu.Data(data, sizeof(data)).SecretResponse();  // the shared point
    return SendTakingExactly(key, apdu, point, kAgreementPointSize);
}

CardResult CmdEccAgreementKdf(CardKey key, const uint8_t input[kAgreementKdfInput],
                              uint8_t derived[kAgreementMaxKey], size_t* keyLength) {
    Apdu apdu(0x88, 0xCB, 0x00, 0x00);
    apdu.Data(input, kAgreementKdfInput).Secret();  // the shared point in, the key out
    CardReply reply;
    CardResult rc = SendCardCommand(key, apdu, &reply);
    // The length must be judged before the copy, because a reply can be far longer than the 32
    // bytes of derived. A reply of 18 bytes, for example, gives a 16-byte key after the status
    // word is taken off.
    if (rc == kCardOk && (reply.data_length() == 0 || reply.data_length() > kAgreementMaxKey))
        rc.code = SCARD_E_UNEXPECTED;
    if (rc == kCardOk) {
        std::memcpy(derived, reply.bytes, reply.data_length());
        *keyLength = reply.data_length();
    }
    return rc;
}
