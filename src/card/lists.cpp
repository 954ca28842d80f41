#include "card/lists.h"

#include <cstring>

namespace {

uint16_t LoadBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t Fid(uint8_t high, int low) {
    return static_cast<uint16_t>(high << 8 | (low & 0xFF));
}

}  // namespace

// ---- File record -------------------------------------------------------------

FileRecord MakeFileRecord(uint16_t fid, uint8_t type, uint8_t readAccess, uint8_t writeAccess,
                          uint16_t size) {
    FileRecord r{};
    StoreBe16(&r[0], fid);
    r[2] = type;
    r[3] = readAccess;
    r[4] = writeAccess;
    StoreBe16(&r[5], size);
    return r;
}

uint8_t AccessByte(uint32_t rights) {
    switch (rights) {
        case 0x00:
            return 0xF0;  // SECURE_NEVER_ACCOUNT
        case 0x01:
            return 0x2F;  // SECURE_ADM_ACCOUNT
        case 0x10:
            return 0x1F;  // SECURE_USER_ACCOUNT
        default:
            return 0x0F;  // SECURE_ANYONE_ACCOUNT and everything else
    }
}

// ---- Names -------------------------------------------------------------------

bool NameField(const char* name, uint8_t* field, size_t size) {
    std::memset(field, 0, size);
    if (name == nullptr) return true;
    const size_t n = strnlen(name, size + 1);
    if (n > size) return false;
    std::memcpy(field, name, n);
    return true;
}

// ---- ContainerList -------------------------------------------------------------

ContainerList DefaultContainerList() {
    ContainerList list{};
    for (int k = 0; k < kContainerRecordCount; ++k) {
        ContainerRecord& r = list.records[k];
        r.signPri = Fid(0x11, 0x11 + 4 * k);
        r.signPub = Fid(0x11, 0x12 + 4 * k);
        r.signCert = Fid(0x21, 0x20 + 2 * k);
        r.encPri = Fid(0x11, 0x13 + 4 * k);
        r.encPub = Fid(0x11, 0x14 + 4 * k);
        r.encCert = Fid(0x21, 0x21 + 2 * k);
        r.extra = Fid(0x31, 0x30 + k);
    }
    return list;
}

void EncodeContainerList(const ContainerList& list, uint8_t out[kContainerListSize]) {
    out[0] = list.header;
    for (int k = 0; k < kContainerRecordCount; ++k) {
        const ContainerRecord& r = list.records[k];
        uint8_t* p = out + 1 + k * kContainerRecordSize;
        std::memcpy(p, r.name, kNameFieldSize);
        StoreBe16(p + 64, r.signPri);
        StoreBe16(p + 66, r.signPub);
        StoreBe16(p + 68, r.signCert);
        StoreBe16(p + 70, r.encPri);
        StoreBe16(p + 72, r.encPub);
        StoreBe16(p + 74, r.encCert);
        StoreBe16(p + 76, r.extra);
        p[78] = r.inUse;
        p[79] = r.keyType;
    }
}

ContainerList DecodeContainerList(const uint8_t in[kContainerListSize]) {
    ContainerList list{};
    list.header = in[0];
    for (int k = 0; k < kContainerRecordCount; ++k) {
        ContainerRecord& r = list.records[k];
        const uint8_t* p = in + 1 + k * kContainerRecordSize;
        std::memcpy(r.name, p, kNameFieldSize);
        r.signPri = LoadBe16(p + 64);
        r.signPub = LoadBe16(p + 66);
        r.signCert = LoadBe16(p + 68);
        r.encPri = LoadBe16(p + 70);
        r.encPub = LoadBe16(p + 72);
        r.encCert = LoadBe16(p + 74);
        r.extra = LoadBe16(p + 76);
        r.inUse = p[78];
        r.keyType = p[79];
    }
    return list;
}

// ---- CspIndex -------------------------------------------------------------------

void SetDefaultCspIdentifiers(CspIndexRecord& record, int j) {
    record.priFile = Fid(0x10, 0x11 + 2 * j);
    record.pubFile = Fid(0x10, 0x12 + 2 * j);
    record.certFile = Fid(0x20, 0x20 + j);
}

CspIndex DefaultCspIndex() {
    CspIndex index{};
    for (int j = 0; j < kCspIndexRecordCount; ++j) SetDefaultCspIdentifiers(index.records[j], j);
    return index;
}

void EncodeCspIndex(const CspIndex& index, uint8_t out[kCspIndexSize]) {
    out[0] = index.header;
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        const CspIndexRecord& r = index.records[j];
        uint8_t* p = out + 1 + j * kCspIndexRecordSize;
        std::memcpy(p, r.name, kNameFieldSize);
        StoreBe16(p + 64, r.priFile);
        StoreBe16(p + 66, r.pubFile);
        StoreBe16(p + 68, r.certFile);
        p[70] = r.inUse;
        p[71] = r.reserved;
    }
}

CspIndex DecodeCspIndex(const uint8_t in[kCspIndexSize]) {
    CspIndex index{};
    index.header = in[0];
    for (int j = 0; j < kCspIndexRecordCount; ++j) {
        CspIndexRecord& r = index.records[j];
        const uint8_t* p = in + 1 + j * kCspIndexRecordSize;
        std::memcpy(r.name, p, kNameFieldSize);
        r.priFile = LoadBe16(p + 64);
        r.pubFile = LoadBe16(p + 66);
        r.certFile = LoadBe16(p + 68);
        r.inUse = p[70];
        r.reserved = p[71];
    }
    return index;
}

// ---- UserFileList -----------------------------------------------------------------

UserFileList DefaultUserFileList() {
    UserFileList list{};
    for (int i = 0; i < kUserFileRecordCount; ++i) {
        list.records[i].fid = static_cast<uint16_t>(kFirstUserFileFid + i);
    }
    return list;
}

void EncodeUserFileList(const UserFileList& list, uint8_t out[kUserFileListSize]) {
    out[0] = list.header;
    for (int i = 0; i < kUserFileRecordCount; ++i) {
        const UserFileRecord& r = list.records[i];
        uint8_t* p = out + 1 + i * kUserFileRecordSize;
        std::memcpy(p, r.name, kUserFileNameSize);
        StoreBe16(p + 32, r.fid);
        p[34] = r.readRights;
        p[35] = r.writeRights;
        p[36] = r.inUse;
        p[37] = r.reserved;
    }
}

UserFileList DecodeUserFileList(const uint8_t in[kUserFileListSize]) {
    UserFileList list{};
    list.header = in[0];
    for (int i = 0; i < kUserFileRecordCount; ++i) {
        UserFileRecord& r = list.records[i];
        const uint8_t* p = in + 1 + i * kUserFileRecordSize;
        std::memcpy(r.name, p, kUserFileNameSize);
        r.fid = LoadBe16(p + 32);
        r.readRights = p[34];
        r.writeRights = p[35];
        r.inUse = p[36];
        r.reserved = p[37];
    }
    return list;
}
