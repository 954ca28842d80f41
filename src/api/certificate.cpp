// Certificates: SKF_ImportCertificate, SKF_ExportCertificate.
//
// A container has two certificate files, one per key pair, whose identifiers
// its ContainerRecord fixes. Importing replaces the file with one of exactly
// the certificate's length (a plain data file anyone may read and write);
// importing a signature certificate into an RSA container also records the
// container in CspIndex. Exporting reads the whole file back.
//
// Both make the key of the container's device current and check that the
// container still stands in its record (UseContainer, api/container_use.h).
// Beyond the interface's own checks: a certificate above 65535 bytes (more
// than a file can hold) is SAR_INDATALENERR before any command, and
// SKF_ExportCertificate writes no more than *pulCertLen bytes: a shorter
// buffer gets the length needed and SAR_INDATALENERR, nothing written.
#include <cstring>

#include "api/container_use.h"
#include "card/commands.h"
#include "card/keys.h"
#include "card/layout.h"
#include "card/lists.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"

namespace {

constexpr ULONG kMaxCertLength = 0xFFFF;

int AsInt(uint32_t v) {
    return static_cast<int>(v);
}
int AsInt(HANDLE h) {
    return static_cast<int>(HandleValue(h));
}

}  // namespace

// Beyond the checks of the interface: a null pbCert is SAR_INVALIDPARAMERR.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag,
                                                            BYTE* pbCert, ULONG ulCertLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_ImportCertificate : hContainer=%d bSignFlag=%d ulCertLen=%d pbCert=\n ", AsInt(hContainer),
              static_cast<int>(bSignFlag), AsInt(ulCertLen));
    if (ulCertLen == 0 || ulCertLen > kMaxCertLength) return SAR_INDATALENERR;
    if (pbCert != nullptr) LogHex(pbCert, static_cast<long>(ulCertLen));
    if (pbCert == nullptr) return SAR_INVALIDPARAMERR;
    // The login is tested before the handle: on the container's key when the
    // handle is known, else on the current key.
    ContainerSlot* c = FindContainer(hContainer);
    const CardKey key = c != nullptr ? SelectContainerKey(*c) : CurrentKey();
    if (ULONG rc = RequireUserLogin(key); rc != SAR_OK) return rc;
    if (c == nullptr) return SAR_INVALIDHANDLEERR;
    if (ULONG rc = CheckContainerStands(key, *c); rc != SAR_OK) return rc;

    uint8_t bytes[kContainerListSize];
    if (CmdSelectEF(key, kContainerListFid) != kCardOk) return SAR_FILE_NOT_EXIST;
    if (ReadWholeFile(key, bytes, kContainerListSize) != kCardOk) return SAR_READFILEERR;
    const ContainerList containers = DecodeContainerList(bytes);
    uint8_t field[kNameFieldSize];
    std::memcpy(field, c->ContainerName, kNameFieldSize);
    bool recorded = false;
    for (const ContainerRecord& r : containers.records) {
        recorded = recorded || (r.inUse == 1 && std::memcmp(r.name, field, kNameFieldSize) == 0);
    }
    if (!recorded) return SAR_FAIL;

    const uint16_t fid = ContainerKeyFileId(key, c->ContainerName, bSignFlag != 0 ? 0 : 1, 2);
    if (fid == 0) return SAR_FAIL;
    if (EFExists(key, fid) && DeleteKeyFile(key, fid) != 0) return SAR_FILEERR;
    const FileRecord record = MakeFileRecord(fid, kEfTypeData, 0x0F, 0x0F, static_cast<uint16_t>(ulCertLen));
    if (CmdCreateEF(key, record.data()) != kCardOk) return SAR_FILE_ALREADY_EXIST;
    if (!WriteEFById(key, fid, pbCert, ulCertLen)) return SAR_WRITEFILEERR;
    if (bSignFlag != 0 && (c->KeyType == kKeyTypeRsa1024 || c->KeyType == kKeyTypeRsa2048)) {
        RegisterInCspIndex(key, c->ContainerName);  // its result is not tested
    }
    return SAR_OK;
}

// Beyond the checks of the interface: a null pulCertLen is
// SAR_INVALIDPARAMERR.
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag,
                                                            BYTE* pbCert, ULONG* pulCertLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    if (pulCertLen == nullptr) return SAR_INVALIDPARAMERR;
    LogPrintf("SKF_ExportCertificate in: hContainer=%d bSignFlag=%d pulCertLen=%d\n", AsInt(hContainer),
              static_cast<int>(bSignFlag), AsInt(*pulCertLen));
    if (FindContainer(hContainer) == nullptr) {
        LogPrintf("SKF_ExportCertificate 1\n");
        return SAR_INVALIDHANDLEERR;
    }
    ContainerSlot* c = nullptr;
    CardKey key;
    if (ULONG rc = UseContainer(hContainer, &c, &key); rc != SAR_OK) return rc;
    if (c->cspType == kListCspIndex) LogPrintf("SKF_ExportCertificate cspType == 1\n");
    if (c->cspType == kListContainerList) LogPrintf("SKF_ExportCertificate cspType == 2\n");
    const uint16_t fid = static_cast<uint16_t>(bSignFlag != 0 ? c->SignCertID : c->EncCertID);
    if (fid == 0 || !EFExists(key, fid)) return SAR_CERTNOTFOUNTERR;

    uint32_t length = 0;
    if (ReadEFById(key, fid, nullptr, 0, &length) != 0) {
        LogPrintf("SKF_ExportCertificate 4\n");
        return SAR_READFILEERR;
    }
    if (pbCert == nullptr) {
        *pulCertLen = length;
        LogPrintf("SKF_ExportCertificate out: pulCertLen=%d\n", AsInt(length));
        return SAR_OK;
    }
    const ULONG stated = *pulCertLen;
    if (stated < length) {
        *pulCertLen = length;
        return SAR_INDATALENERR;
    }
    if (ReadEFById(key, fid, pbCert, stated, &length) != 0) {
        LogPrintf("SKF_ExportCertificate 5\n");
        return SAR_READFILEERR;
    }
    *pulCertLen = length;
    LogPrintf("SKF_ExportCertificate out: pulCertLen=%d pbCert= \n", AsInt(length));
    LogHex(pbCert, static_cast<long>(length));
    return SAR_OK;
}
