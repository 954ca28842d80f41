/*
 * skf.h - the GM/T 0016 smart-key cryptographic interface of SKF_VT.
 *
 * Types, records, constants and the prototype of every exported function.
 * Records are packed to 1 byte. On 64-bit systems a handle is pointer-sized
 * and carries a 32-bit value. Compiles as C and as C++.
 */
#ifndef SKF_VT_SKF_H
#define SKF_VT_SKF_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define DEVAPI __stdcall
#else
#define DEVAPI
#endif

#if defined(_WIN32) && defined(SKF_VT_BUILDING_DLL)
#define SKF_VT_EXPORT /* the DLL's exports are listed in its .def file */
#elif defined(_WIN32)
#define SKF_VT_EXPORT __declspec(dllimport)
#else
/* Keeps the functions visible in the shared object even when the rest is built with
   -fvisibility=hidden. */
#define SKF_VT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types ------------------------------------------------------------ */

typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* Four bytes wide, unlike C++ bool. An output such as pbDefaultPin writes all four, so it must not
   be pointed at a one-byte bool. */
typedef int32_t BOOL;

typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
#if defined(_WIN32)
/* The types of windows.h (32-bit there on 32- and 64-bit Windows), so that
   applications can include both headers. */
typedef long LONG;
typedef unsigned long ULONG;
typedef unsigned long DWORD;
#else
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
#endif
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t FLAGS;
/* Not const, so C++ code cannot pass a string literal directly. The fuzz target copies its names
   and PINs into local arrays for this reason. */
typedef char *LPSTR;
typedef void *HANDLE;
/* The handle kinds are all aliases of void *, so the compiler accepts an application handle where
   a container or device handle is expected. Only a check at run time can tell them apart. */
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
/* Guarded because platform headers, those of Windows among them, may already define the name. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Constants ---------------------------------------------------------- */

#define MAX_RSA_MODULUS_LEN 256
/* This and the modulus limit count bytes, while the ECC limits below count bits. The usual
   exponent 65537 needs three of the four bytes. */
#define MAX_RSA_EXPONENT_LEN 4
/* Divided by 8 where the records use it, giving 64-byte fields. A 256-bit coordinate needs only 32
   of them, and BitLen in the record tells the size in use. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
/* In bytes. It is room for an IV, not its length: a 16-byte block cipher uses half of it and says
   so in IVLen. */
#define MAX_IV_LEN 32

/* Block ciphers */
#define SGD_SM1_ECB 0x00000101
/* The second-lowest byte gives the cipher family and the low byte has one bit for the mode: 01
   ECB, 02 CBC, 04 CFB, 08 OFB, 10 MAC. So 0x402 is 0x400 (SMS4) with 0x02 (CBC). The 3DES
   identifier further down does not follow this scheme. */
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SMS4_ECB 0x00000401
#define SGD_SMS4_CBC 0x00000402
#define SGD_SMS4_CFB 0x00000404
#define SGD_SMS4_OFB 0x00000408
#define SGD_SMS4_MAC 0x00000410
/* This maker's identifier for three-key 3DES in ECB mode. */
#define SGD_3DES_ECB 0x00000001

/* Asymmetric */
#define SGD_RSA 0x00010000
/* The SM2 identifiers share 0x00020000 and differ in a single bit of the next byte, so a test for
   the family has to mask that byte out. */
#define SGD_SM2_1 0x00020100
#define SGD_SM2_2 0x00020200
#define SGD_SM2_3 0x00020400

/* Hash */
#define SGD_SM3 0x00000001
/* The hash identifiers are numbered apart from the ciphers: SGD_SM3 and SGD_3DES_ECB are both 1.
   An identifier therefore has a meaning only together with the function it is passed to, and one
   switch cannot serve both groups. */
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* Access rights */
#define SECURE_NEVER_ACCOUNT 0x00000000
/* Rights are bit masks. Administrator or user is 0x01 | 0x10 = 0x11; the "anyone" value 0xFF
   contains both bits, so a mask test for either role succeeds on it, and "never" (0) matches
   neither. */
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/* PIN types */
#define ADMIN_TYPE 0
/* PIN types are plain numbers, not the access-right masks above: the value 1 means the user here
   but the administrator there. A type left at zero selects the administrator PIN. */
#define USER_TYPE 1

/* Device states */
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
/* The fuzz target accepts only 0 or 1 from a successful SKF_GetDevState, so returning this value
   from that call would trip its check. */
#define DEV_UNKNOW_STATE 0x00000002

/* Device events */
#define DEV_EVENT_ARRIVAL 1
/* Events start at 1, so an output variable set to 0 beforehand shows whether one was stored. */
#define DEV_EVENT_REMOVAL 2

/* Container types */
#define CONTAINER_TYPE_NONE 0
#define CONTAINER_TYPE_RSA 1
#define CONTAINER_TYPE_ECC 2

/* ---- Result codes ------------------------------------------------------- */

#define SAR_OK 0x00000000
/* The failures run without a gap from 0x0A000001 to 0x0A000032, which is 50 codes. Success is zero
   alone, and because results are unsigned a test such as "rc < 0" can never detect a failure;
   compare with SAR_OK. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* ---- Records (1-byte packing) ------------------------------------------ */

#pragma pack(push, 1)

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* The two-byte versions put the numbers at offsets that are not multiples of four: 2 + 64 + 64 +
   32 + 32 + 2 + 2 = 198 for AlgSymCap. Normal alignment would insert two bytes there, which is why
   the packing must hold for every program that shares this record. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    /* A label of 32 characters fills the field and leaves no room for a terminating zero, so bound
       the length when reading it as text. */
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    /* Unaligned from here on. Read these numbers through the record; a plain ULONG pointer to one
       of them loses the packing information and may fault on processors that demand alignment. */
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    /* Part of what a caller must provide: SKF_GetDevInfo is given no record size, so the buffer
       has to be the full 294 bytes. */
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* The arrays have their full size for any key. A 1024-bit modulus needs 128 of the 256 bytes, yet
   the exponent still begins at offset 264. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    /* This and the four fields after it are each half a modulus long, 128 bytes at most, and of
       these a 1024-bit key needs 64. */
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* A record of variable length: the ciphertext starts in Cipher and runs on past the declared end.
   Allocate offsetof(ECCCIPHERBLOB, Cipher) plus the length, so 164 + 16 = 180 bytes for 16 bytes
   of ciphertext. An array of these records, or a copy by assignment, carries only the first
   ciphertext byte. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    /* Counts the bytes in Cipher only, not the coordinates or the hash before it. */
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* Two fixed 64-byte fields, not a DER sequence, so a signature from OpenSSL's DER interface must
   be converted. The size is 128 bytes whatever the curve, which is why the signing calls take no
   signature length. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* Passed by value to SKF_EncryptInit and SKF_DecryptInit but by pointer to SKF_MacInit. A change
   in its size therefore changes the calling interface itself, not just a buffer. Zero the whole
   record first, as the fuzz target does, so that unused fields hold no stray values. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* ECCCipherBlob has to stay last, since its ciphertext extends beyond this record. It begins at
   208, so the ciphertext begins at 208 + 164 = 372, and a 16-byte wrapped key takes 388 bytes in
   all, more than sizeof reports. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    /* This and WriteRights take the SECURE_ masks, as do the matching arguments of SKF_CreateFile. */
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* ---- Exported functions -------------------------------------------------- */

#define SKF_API SKF_VT_EXPORT ULONG DEVAPI

/* Device events */
SKF_API SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
/* Takes no argument, so it cannot name one particular wait. A thread blocked in
   SKF_WaitForDevEvent cannot make this call itself; another thread has to. */
SKF_API SKF_CancelWaitForDevEvent(void);

/* Devices */
SKF_API SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
/* szName is one name out of the SKF_EnumDev list. The handle is given back with SKF_DisConnectDev. */
SKF_API SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
SKF_API SKF_DisConnectDev(DEVHANDLE hDev);
SKF_API SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
SKF_API SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
SKF_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
SKF_API SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_API SKF_UnlockDev(DEVHANDLE hDev);
/* pulDataLen holds the capacity of pbData on entry and the response length on return. Set it again
   before each call, as the benchmark loop does; otherwise the length of the last response becomes
   the next capacity. */
SKF_API SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen);
SKF_API SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);

/* Access control */
SKF_API SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
/* Depends on an earlier SKF_GenRandom: the caller fetches a challenge, computes pbAuthData from it
   with the device key, then calls this. A refused proof also clears an authentication that had
   passed before. */
SKF_API SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
SKF_API SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                      ULONG *pulRetryCount);
SKF_API SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                       ULONG *pulRemainRetryCount, BOOL *pbDefaultPin);
SKF_API SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount);
/* Has no PIN type because the roles are fixed: the administrator PIN authorises the call and the
   user PIN is replaced. */
SKF_API SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount);
SKF_API SKF_ClearSecureState(HAPPLICATION hApplication);

/* Applications */
SKF_API SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                              LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                              HAPPLICATION *phApplication);
/* szAppName receives a list here, though it is a name to look up in the neighbouring functions.
   Call once with a null list to learn the size, then again with a buffer of that size. */
SKF_API SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
SKF_API SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_API SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication);
SKF_API SKF_CloseApplication(HAPPLICATION hApplication);

/* Files */
SKF_API SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                       ULONG ulWriteRights);
SKF_API SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_API SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
SKF_API SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo);
SKF_API SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData,
                     ULONG *pulOutLen);
SKF_API SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize);

/* Containers */
SKF_API SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer);
/* Works by application and name, not by an open container handle. */
SKF_API SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_API SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer);
SKF_API SKF_CloseContainer(HCONTAINER hContainer);
SKF_API SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize);
SKF_API SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);

/* Certificates */
SKF_API SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen);
SKF_API SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen);

/* RSA */
SKF_API SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob);
/* Returns the public half only and the pair belongs to the container, whereas SKF_GenExtRSAKey
   hands the private parts to the caller in host memory. */
SKF_API SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
SKF_API SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                             BYTE *pbEncryptedData, ULONG ulEncryptedDataLen);
SKF_API SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                        ULONG *pulSignLen);
SKF_API SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                      BYTE *pbSignature, ULONG ulSignLen);
SKF_API SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                ULONG *pulDataLen, HANDLE *phSessionKey);
SKF_API SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE *pbCipherData, ULONG ulCipherDataLen, BYTE *pbData,
                             ULONG *pulDataLen);
/* Has the same parameters as SKF_RSAPrvKeyDecrypt. Both spellings are exported names, so dropping
   either would break programs linked against it. */
SKF_API SKF_RSAPriKeyDecrypt(HCONTAINER hContainer, BYTE *pbCipherData, ULONG ulCipherDataLen, BYTE *pbData,
                             ULONG *pulDataLen);
SKF_API SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                  ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);
SKF_API SKF_RSAPubKeyEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInData, ULONG ulInDataLen,
                             BYTE *pbOutData, ULONG *pulOutDataLen);
SKF_API SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,
                                  ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);

/* ECC (SM2) */
SKF_API SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob);
SKF_API SKF_GenExtECCKeyPair(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pBlob);
SKF_API SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
SKF_API SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen);
SKF_API SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_API SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                      PECCSIGNATUREBLOB pSignature);
SKF_API SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,
                       PECCSIGNATUREBLOB pSignature);
SKF_API SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                         PECCSIGNATUREBLOB pSignature);
/* No capacity is passed for pCipherText, so the function cannot detect a short buffer. The caller
   must allocate for the plaintext length beforehand: 100 bytes of plaintext need 164 + 100 = 264. */
SKF_API SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                          ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
SKF_API SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText,
                          BYTE *pbPlainText, ULONG *pulPlainTextLen);
SKF_API SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG dwKeySpec, PECCCIPHERBLOB pCipherText, BYTE *pbData,
                          ULONG *pdwDataLen);
SKF_API SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                                PECCCIPHERBLOB pData, HANDLE *phSessionKey);

/* Key agreement */
SKF_API SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                         ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                         HANDLE *phAgreementHandle);
/* The responder's single step in an agreement. The sponsor first calls
   SKF_GenerateAgreementDataWithECC and sends its temporary key; the responder answers here and
   already gets its session key. */
SKF_API SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                               BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);
/* The sponsor's last step, with the agreement handle from its first call and the responder's
   permanent and temporary public keys. */
SKF_API SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                               ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                               HANDLE *phKeyHandle);

/* Session keys and ciphers */
SKF_API SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen,
                             HANDLE *phKey);
/* No key length is passed, so the algorithm decides how much of pbKey is read: 16 bytes for SM4,
   24 for three-key 3DES. A shorter buffer would be read past its end. */
SKF_API SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
SKF_API SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
/* With a null output it only reports the length needed; the fuzz target then allocates exactly
   that and repeats the call. SKF_EncryptInit has to come first, as it supplies the IV and padding. */
SKF_API SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
SKF_API SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                          ULONG *pulEncryptedLen);
/* Ends a sequence of SKF_EncryptUpdate calls. */
SKF_API SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
SKF_API SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_API SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen);
SKF_API SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                          ULONG *pulDataLen);
SKF_API SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen);

/* Digest */
SKF_API SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID,
                       ULONG ulIDLen, HANDLE *phHash);
/* The one-call form. After SKF_DigestInit use either this or SKF_DigestUpdate calls followed by
   SKF_DigestFinal, then release the handle with SKF_CloseHandle in both cases. */
SKF_API SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen);
SKF_API SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
SKF_API SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);

/* MAC */
SKF_API SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
/* Takes the handle made by SKF_MacInit, not the key handle; both are HANDLE, so a mix-up compiles. */
SKF_API SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen);
SKF_API SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
SKF_API SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);

/* Handles */
SKF_API SKF_CloseHandle(HANDLE hHandle);

#undef SKF_API

/* ---- Layout checks -------------------------------------------------------- */

#if defined(__cplusplus)
#define SKF_VT_STATIC_ASSERT(c, m) static_assert(c, m)
#else
/* The C11 keyword, which needs no include of assert.h. */
#define SKF_VT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* Checked first because the offsets below are sums of these widths. */
SKF_VT_STATIC_ASSERT(sizeof(ULONG) == 4 && sizeof(BOOL) == 4 && sizeof(BYTE) == 1, "integer widths");
SKF_VT_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION");
SKF_VT_STATIC_ASSERT(offsetof(DEVINFO, Label) == 130 && offsetof(DEVINFO, SerialNumber) == 162, "DEVINFO");
SKF_VT_STATIC_ASSERT(offsetof(DEVINFO, AlgSymCap) == 198 && offsetof(DEVINFO, FreeSpace) == 218, "DEVINFO");
SKF_VT_STATIC_ASSERT(offsetof(DEVINFO, Reserved) == 230 && sizeof(DEVINFO) == 294, "DEVINFO");
SKF_VT_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268 && offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264,
                     "RSAPUBLICKEYBLOB");
/* 268 + 256 = 524 for the first prime, then four 128-byte fields up to 1036, and the coefficient
   ends the record at 1164. */
SKF_VT_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268 &&
                         offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524 &&
                         offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036 && sizeof(RSAPRIVATEKEYBLOB) == 1164,
                     "RSAPRIVATEKEYBLOB");
SKF_VT_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4 && offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68 &&
                         sizeof(ECCPUBLICKEYBLOB) == 132,
                     "ECCPUBLICKEYBLOB");
SKF_VT_STATIC_ASSERT(offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4 && sizeof(ECCPRIVATEKEYBLOB) == 68,
                     "ECCPRIVATEKEYBLOB");
SKF_VT_STATIC_ASSERT(offsetof(ECCSIGNATUREBLOB, s) == 64 && sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB");
/* Checks offsets but not sizeof, since the last field stands for data of any length and
   allocations are computed from its offset. */
SKF_VT_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, YCoordinate) == 64 && offsetof(ECCCIPHERBLOB, HASH) == 128 &&
                         offsetof(ECCCIPHERBLOB, CipherLen) == 160 && offsetof(ECCCIPHERBLOB, Cipher) == 164,
                     "ECCCIPHERBLOB");
SKF_VT_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID) == 4 && offsetof(ENVELOPEDKEYBLOB, ulBits) == 8 &&
                         offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12 &&
                         offsetof(ENVELOPEDKEYBLOB, PubKey) == 76 && offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208,
                     "ENVELOPEDKEYBLOB");
/* 32 bytes of IV and three 4-byte numbers make 44. */
SKF_VT_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, IVLen) == 32 && sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM");
SKF_VT_STATIC_ASSERT(offsetof(FILEATTRIBUTE, FileSize) == 32 && sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE");

#undef SKF_VT_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* SKF_VT_SKF_H */
