/*
 * Sends the SM2 commands to the key: pair generation, public key reading, pair writing, signing,
 * verification, encryption and decryption. Each function joins its inputs into one data field in
 * the fixed order the command expects, then checks the reply length before copying anything to the
 * caller. Signing and decryption come in two forms, one naming a key file in P1 and P2, the other
 * sending the private key first in the data with both bytes zero. Since Lc is one byte, the length
 * limits keep the data field within 255 bytes.
 */
#include "card/sm2_commands.h"

#include <cstring>

#include "card/status.h"
#include "frame/secret.h"

namespace {

uint8_t High(uint16_t fid) {
    return static_cast<uint8_t>(fid >> 8);
}
uint8_t Low(uint16_t fid) {
    return static_cast<uint8_t>(fid & 0xFF);
}

// Sends the command and copies the first n reply bytes to out.
CardResult SendTaking(CardKey key, const Apdu& apdu, uint8_t* out, uint32_t n) {
    CardReply reply;
    const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, n);
    if (rc == kCardOk) std::memcpy(out, reply.bytes, n);
    return rc;
}

// Both forms of the decryption, once their APDU is built.
CardResult SendDecrypt(CardKey key, Apdu& apdu, uint8_t* out, size_t outSize, size_t* outLength) {
    apdu.SecretResponse();
    CardReply reply;
    CardResult rc = SendCardCommand(key, apdu, &reply);
    // Changes the code of an exchange that succeeded; the status word in rc still shows the key's
    // own answer.
    if (rc == kCardOk && reply.data_length() > outSize) rc.code = SCARD_E_UNEXPECTED;
    if (rc == kCardOk) {
        std::memcpy(out, reply.bytes, reply.data_length());
        *outLength = reply.data_length();
    }
    return rc;
}

}  // namespace

// The reply is marked secret even when priv is null, because the key may send d all the same.
CardResult CmdGenEccKeyPair(CardKey key, uint16_t fid, uint8_t pub[kSm2PublicSize], uint8_t* priv) {
    const uint8_t id[2] = {High(fid), Low(fid)};
    Apdu apdu(0x88, 0xCE, 0x01, 0x00);
    apdu.Data(id, sizeof(id)).SecretResponse();  // the reply carries d
    CardReply reply;
    // Asking for d raises the required reply from 64 to 96 bytes. A 64-byte answer therefore fails
    // when priv is given, and pub is not filled either.
    const uint32_t need = priv != nullptr ? kSm2PublicSize + kSm2ValueSize : kSm2PublicSize;
    const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, need);
    if (rc != kCardOk) return rc;
    std::memcpy(pub, reply.bytes, kSm2PublicSize);
    if (priv != nullptr) std::memcpy(priv, reply.bytes + kSm2PublicSize, kSm2ValueSize);
    return rc;
}

CardResult CmdReadEccPublicKey(CardKey key, uint16_t fid, uint8_t pub[kSm2PublicSize]) {
    Apdu apdu(0x88, 0xDA, High(fid), Low(fid));
    apdu.Le(kSm2PublicSize);
    return SendTaking(key, apdu, pub, kSm2PublicSize);
}

CardResult CmdWriteEccKeyPair(CardKey key, uint16_t fid, const uint8_t pub[kSm2PublicSize],
                              const uint8_t priv[kSm2ValueSize]) {
    // The order X, Y, d is the layout of the key-pair file, and the 96 bytes fill the buffer
    // exactly.
    Secret<kSm2PairFileSize> pair;
    std::memcpy(pair.bytes, pub, kSm2PublicSize);
    std::memcpy(pair.bytes + kSm2PublicSize, priv, kSm2ValueSize);
    Apdu apdu(0x88, 0xDB, High(fid), Low(fid));
    apdu.Data(pair.bytes, kSm2PairFileSize).SecretCommand();
    return SendCardCommand(key, apdu, nullptr);
}

// The data is the 32-byte digest alone. The caller hashes the message beforehand; nothing here
// does so.
CardResult CmdEccSign(CardKey key, uint16_t fid, const uint8_t digest[kSm2ValueSize],
                      uint8_t rs[kSm2SignatureSize]) {
    Apdu apdu(0x88, 0xC3, High(fid), Low(fid));
    apdu.Data(digest, kSm2ValueSize);
    return SendTaking(key, apdu, rs, kSm2SignatureSize);
}

// The private key must come before the digest. The command is marked secret because it carries d,
// while the signature in the reply is not.
CardResult CmdEccSign(CardKey key, const uint8_t priv[kSm2ValueSize], const uint8_t digest[kSm2ValueSize],
                      uint8_t rs[kSm2SignatureSize]) {
    Secret<2 * kSm2ValueSize> data;
    std::memcpy(data.bytes, priv, kSm2ValueSize);
    std::memcpy(data.bytes + kSm2ValueSize, digest, kSm2ValueSize);
    Apdu apdu(0x88, 0xC3, 0x00, 0x00);
    apdu.Data(data.bytes, sizeof(data.bytes)).SecretCommand();
    return SendTaking(key, apdu, rs, kSm2SignatureSize);
}

// The data field is 64 + 32 + 64 = 160 bytes. The verdict lies wholly in the returned code, so a
// code other than kCardOk may mean a rejected signature or an exchange that failed; the status
// word helps to tell them apart.
CardResult CmdEccVerify(CardKey key, const uint8_t pub[kSm2PublicSize], const uint8_t digest[kSm2ValueSize],
                        const uint8_t rs[kSm2SignatureSize]) {
    uint8_t data[kSm2PublicSize + kSm2ValueSize + kSm2SignatureSize];
    std::memcpy(data, pub, kSm2PublicSize);
    std::memcpy(data + kSm2PublicSize, digest, kSm2ValueSize);
    std::memcpy(data + kSm2PublicSize + kSm2ValueSize, rs, kSm2SignatureSize);
    Apdu apdu(0x88, 0xC4, 0x00, 0x00);
    apdu.Data(data, sizeof(data));
    return SendCardCommand(key, apdu, nullptr);
}

CardResult CmdEccEncrypt(CardKey key, const uint8_t pub[kSm2PublicSize], const uint8_t* plain, size_t length,
                         uint8_t* out, size_t outSize) {
    // The limit of 191 keeps public key and plaintext within the 255-byte buffer. Checking outSize
    // before sending means the later copy always fits.
    if (length == 0 || length > kSm2MaxPlain || outSize < length + kSm2CipherOverhead)
        return CardFailure(E_INVALIDARG);
    Secret<255> data;
    std::memcpy(data.bytes, pub, kSm2PublicSize);
    std::memcpy(data.bytes + kSm2PublicSize, plain, length);
    Apdu apdu(0x88, 0xC6, 0x00, 0x00);
    apdu.Data(data.bytes, kSm2PublicSize + length).SecretCommand();  // the plaintext stays out of the log
    CardReply reply;
    const uint32_t need = static_cast<uint32_t>(length + kSm2CipherOverhead);
    CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, need);
    // NeedData rejects a short reply and this rejects a long one, so the ciphertext length is
    // exact: 16 bytes of plaintext must give 112.
    if (rc == kCardOk && reply.data_length() != need) rc.code = SCARD_E_UNEXPECTED;
    if (rc == kCardOk) std::memcpy(out, reply.bytes, need);
    return rc;
}

CardResult CmdEccDecrypt(CardKey key, uint16_t fid, const uint8_t* c1c2c3, size_t length, uint8_t* out,
                         size_t outSize, size_t* outLength) {
    // Ciphertext of 97 to 255 bytes passes. At 96 bytes C2 would be empty, and above 255 the
    // length would not fit Lc.
    if (length <= kSm2CipherOverhead || length > kSm2CipherOverhead + kSm2MaxFileC2)
        return CardFailure(E_INVALIDARG);
    Apdu apdu(0x88, 0xC5, High(fid), Low(fid));
    apdu.Data(c1c2c3, length);
    CardResult rc = SendDecrypt(key, apdu, out, outSize, outLength);
    // Replaces the stored status word so that one from an earlier command is not mistaken for the
    // outcome of this decryption.
    if (!rc.answered) StoreLastSw(0xFF, 0xFF);  // no status word came back
    return rc;
}

CardResult CmdEccDecrypt(CardKey key, const uint8_t priv[kSm2ValueSize], const uint8_t* c1c2c3, size_t length,
                         uint8_t* out, size_t outSize, size_t* outLength) {
    // The 32 bytes of d share the data field with the ciphertext, which lowers its limit to 223
    // bytes: 32 + 223 = 255, the size of the buffer.
    if (length <= kSm2CipherOverhead || length > kSm2CipherOverhead + kSm2MaxGivenKeyC2)
        return CardFailure(E_INVALIDARG);
    Secret<255> data;
    std::memcpy(data.bytes, priv, kSm2ValueSize);
    std::memcpy(data.bytes + kSm2ValueSize, c1c2c3, length);
    Apdu apdu(0x88, 0xC5, 0x00, 0x00);
    // Here the command is secret as well as the reply, since it carries d; SendDecrypt marks the
    // reply.
    apdu.Data(data.bytes, kSm2ValueSize + length).SecretCommand();
    return SendDecrypt(key, apdu, out, outSize, outLength);
}
