// Software RSA under a caller's key: SKF_ExtRSAPubKeyOperation and
// SKF_RSAPubKeyEncrypt (PKCS #1 v1.5 type-2 encryption under a public-key
// blob) and SKF_ExtRSAPriKeyOperation (decryption under a private-key blob).
// None addresses the key; the device handle is only validated.
//
// Beyond the interface's own checks:
// - the blob's PublicExponent is used (a field of zeros means 65537); an
//   exponent the raw operation refuses (even, or below 3) is SAR_KEYINFOTYPEERR;
// - the plaintext handed to the encryptions (often a session key) is not
//   dumped to the log, and no recovered plaintext is;
// - outputs are never written past the length the caller states: with a
//   buffer, a stated length below what the call writes is SAR_INDATALENERR
//   with the length needed;
// - null pointers are SAR_INVALIDPARAMERR.
#include <cstring>

#include "api/rsa_pair.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/secret.h"
#include "frame/tables.h"
#include "platform/crypto.h"
#include "skf.h"
#include "soft/rsa.h"

namespace {

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}

ULONG PublicEncrypt(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* blob, const BYTE* input, ULONG inputLength,
                    BYTE* output, ULONG* outputLength) {
    if (blob == nullptr || outputLength == nullptr) return SAR_INVALIDPARAMERR;
    const int bits = BlobBits(blob->BitLen);
    if (bits == 0) return SAR_RSAMODULUSLENERR;
    const ULONG k = static_cast<ULONG>(bits) / 8;
    if (ULONG rc = CheckOutputRoom(output, outputLength, k); rc != SAR_OK || output == nullptr) return rc;
    if (inputLength > k - kPkcs1Overhead) return SAR_INDATALENERR;
    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    if (input == nullptr && inputLength > 0) return SAR_INVALIDPARAMERR;
    const uint32_t e = BlobExponent(blob->PublicExponent);
    if (!UsableExponent(e)) return SAR_KEYINFOTYPEERR;

    Secret<kRsaMaxModulus> block;
    if (!AddPkcs1Type2(input, inputLength, block.bytes, k, platform::RandomBytes)) return SAR_FAIL;
    uint8_t modulus[kRsaMaxModulus];
    ReverseBytes(blob->Modulus, sizeof(blob->Modulus), modulus);
    if (!platform::RsaPublicRaw(bits, modulus, e, block.bytes, k, output)) return SAR_FAIL;
    *outputLength = k;
    return SAR_OK;
}

ULONG PrivateDecrypt(DEVHANDLE hDev, const RSAPRIVATEKEYBLOB* blob, const BYTE* input, ULONG inputLength,
                     BYTE* output, ULONG* outputLength) {
    if (blob == nullptr || outputLength == nullptr) return SAR_INVALIDPARAMERR;
    const int bits = BlobBits(blob->BitLen);
    if (bits == 0) return SAR_KEYINFOTYPEERR;
    const ULONG k = static_cast<ULONG>(bits) / 8;
    const ULONG room = *outputLength;
    *outputLength = k;
    if (inputLength != k) return SAR_INDATALENERR;
    if (output == nullptr) return SAR_OK;
    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    if (input == nullptr) return SAR_INVALIDPARAMERR;
    const uint32_t e = BlobExponent(blob->PublicExponent);
    if (!UsableExponent(e)) return SAR_KEYINFOTYPEERR;

    uint8_t modulus[kRsaMaxModulus];
    ReverseBytes(blob->Modulus, sizeof(blob->Modulus), modulus);
    Secret<kRsaMaxModulus> d;
    ReverseBytes(blob->PrivateExponent, sizeof(blob->PrivateExponent), d.bytes);
    Secret<kRsaMaxModulus> block;
    if (!platform::RsaPrivateRaw(bits, modulus, e, d.bytes, input, inputLength, block.bytes)) return SAR_FAIL;
    Secret<kRsaMaxModulus> plain;
    size_t length = 0;
    if (!CheckPkcs1Type2(block.bytes, k, plain.bytes, &length)) return SAR_FAIL;
    *outputLength = static_cast<ULONG>(length);
    if (length > room) return SAR_INDATALENERR;
    std::memcpy(output, plain.bytes, length);
    return SAR_OK;
}

// The two exported forms of PublicEncrypt, each with its own log lines.
ULONG LoggedPublicEncrypt(const char* inLine, const char* outLine, DEVHANDLE hDev,
                          const RSAPUBLICKEYBLOB* blob, const BYTE* input, ULONG inputLength, BYTE* output,
                          ULONG* outputLength) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    // No dump: the plaintext is often a session key.
    LogPrintf(inLine, AsInt(inputLength));
    const ULONG rc = PublicEncrypt(hDev, blob, input, inputLength, output, outputLength);
    if (rc == SAR_OK && output != nullptr) {
        LogPrintf(outLine, AsInt(*outputLength));
        LogHex(output, static_cast<long>(*outputLength));
    }
    return rc;
}

}  // namespace

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev,
                                                                RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                                BYTE* pbInput, ULONG ulInputLen,
                                                                BYTE* pbOutput, ULONG* pulOutputLen) {
    return LoggedPublicEncrypt("SKF_ExtRSAPubKeyOperation in:ulInputLen=%d\n",
                               "SKF_ExtRSAPubKeyOperation out:pulOutputLen=%d\n", hDev, pRSAPubKeyBlob,
                               pbInput, ulInputLen, pbOutput, pulOutputLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_RSAPubKeyEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                           BYTE* pbInData, ULONG ulInDataLen, BYTE* pbOutData,
                                                           ULONG* pulOutDataLen) {
    return LoggedPublicEncrypt("SKF_RSAPubKeyEncrypt in:dwInDataLen=%d\n",
                               "SKF_RSAPubKeyEncrypt out:pdwOutDataLen=%d\n", hDev, pRSAPubKeyBlob, pbInData,
                               ulInDataLen, pbOutData, pulOutDataLen);
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev,
                                                                RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                                                BYTE* pbInput, ULONG ulInputLen,
                                                                BYTE* pbOutput, ULONG* pulOutputLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ExtRSAPriKeyOperation in:ulInputLen=%d\n", AsInt(ulInputLen));
    // An input longer than the largest modulus is refused and not read.
    if (pbInput != nullptr && ulInputLen <= kRsaMaxModulus) LogHex(pbInput, static_cast<long>(ulInputLen));
    const ULONG rc = PrivateDecrypt(hDev, pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    if (rc == SAR_OK && pbOutput != nullptr)  // no dump: recovered plaintext
        LogPrintf("SKF_ExtRSAPriKeyOperation out:pulOutputLen=%d\n", AsInt(*pulOutputLen));
    return rc;
}
