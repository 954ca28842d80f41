/*
 * Converts the key's three lists between their bytes and their structs, builds the default lists,
 * and makes file records, access bytes and padded name fields. One field walk per record type
 * serves both encoding and decoding, so the two directions cannot drift apart in order or width.
 * WalkList applies such a walk to the records after the header byte. The code works on memory
 * only, sends nothing to a key, and checks no decoded value.
 */
#include "card/lists.h"

#include <cstring>
#include <type_traits>

namespace {

// High byte first: 12 34 loads as 0x1234.
uint16_t LoadBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The low part is cut to one byte, so a computed value above 0xFF cannot spill into the high byte.
uint16_t Fid(uint8_t high, int low) {
    return static_cast<uint16_t>(high << 8 | (low & 0xFF));
}

// A record's fields are stated once, in their order on the key, as a walk
// over them: FieldWalk<true> writes each into the record's bytes,
// FieldWalk<false> reads it back.
template <bool kPut>
class FieldWalk {
  public:
    using Byte = std::conditional_t<kPut, uint8_t, const uint8_t>;
    // The walk carries no length; the caller must supply a buffer that holds all the fields it
    // visits.
    explicit FieldWalk(Byte* p) : p_(p) {}
    template <class V>
    void Bytes(V* v, size_t n) {
        if constexpr (kPut) {
            std::memcpy(p_, v, n);
        } else {
            std::memcpy(v, p_, n);
        }
        p_ += n;
    }
    template <class V>
    void U16(V& v) {
        if constexpr (kPut) {
            StoreBe16(p_, v);
        } else {
            v = LoadBe16(p_);
        }
        p_ += 2;
    }
    template <class V>
    void U8(V& v) {
        if constexpr (kPut) {
            *p_ = v;
        } else {
            v = *p_;
        }
        ++p_;
    }

  private:
    Byte* p_;
};

// ContainerRecord: name (64), seven identifiers, in use, key type.
constexpr auto kContainerRecordFields = [](auto& w, auto& r) {
    // The order and widths here are the format on the key; swapping two lines would misread lists
    // already stored. The fields take 64 + 7 x 2 + 2 = 80 bytes.
    w.Bytes(r.name, kNameFieldSize);
    w.U16(r.signPri);
    w.U16(r.signPub);
    w.U16(r.signCert);
    w.U16(r.encPri);
    w.U16(r.encPub);
    w.U16(r.encCert);
    w.U16(r.extra);
    w.U8(r.inUse);
    w.U8(r.keyType);
};

// CspIndexRecord: name (64), three identifiers, in use, reserved.
constexpr auto kCspIndexRecordFields = [](auto& w, auto& r) {
    // These fields take 64 + 3 x 2 + 2 = 72 bytes.
    w.Bytes(r.name, kNameFieldSize);
    w.U16(r.priFile);
    w.U16(r.pubFile);
    w.U16(r.certFile);
    w.U8(r.inUse);
    w.U8(r.reserved);
};

// UserFileRecord: name (32), identifier, read and write rights, in use,
// reserved.
constexpr auto kUserFileRecordFields = [](auto& w, auto& r) {
    // These fields take 32 + 2 + 4 = 38 bytes, so 32 records and the header byte make the 1217
    // bytes of the list.
    w.Bytes(r.name, kUserFileNameSize);
    w.U16(r.fid);
    w.U8(r.readRights);
    w.U8(r.writeRights);
    w.U8(r.inUse);
    w.U8(r.reserved);
};

// Every list: its header byte, then its records of recordSize bytes each.
template <bool kPut, class List, class Fields>
void WalkList(List& list, typename FieldWalk<kPut>::Byte* bytes, size_t recordSize, Fields fields) {
    FieldWalk<kPut> header(bytes);
    header.U8(list.header);
    size_t at = 1;
    for (auto& r : list.records) {
        // Each record gets a new walk at a position computed from recordSize, not from where the
        // last walk ended. For user files the records start at 1, 39, 77 and so on.
        FieldWalk<kPut> w(bytes + at);
        fields(w, r);
        at += recordSize;
    }
}

}  // namespace

// ---- File record -------------------------------------------------------------

FileRecord MakeFileRecord(uint16_t fid, uint8_t type, uint8_t readAccess, uint8_t writeAccess,
                          uint16_t size) {
    // Starts zeroed, then seven bytes are set. Identifier 0x0017 and size 1217 (0x04C1) give 00
    // 17, the type, the two access bytes, then 04 C1.
    FileRecord r{};
    StoreBe16(&r[0], fid);
    r[2] = type;
    r[3] = readAccess;
    r[4] = writeAccess;
    StoreBe16(&r[5], size);
    return r;
}

uint8_t AccessByte(uint32_t rights) {
    // The rights are compared as whole values, not as bit flags: 0x11 matches no case and gives
    // 0x0F.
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
    // Zeroed first, since names are compared over the whole field and leftover bytes after a short
    // name would break the match.
    std::memset(field, 0, size);
    if (name == nullptr) return true;
    // Looking one character past the size is enough to detect a name that is too long. For size
    // 64, a 65-character name gives 65 and is refused; one of exactly 64 fits.
    const size_t n = strnlen(name, size + 1);
    if (n > size) return false;
    std::memcpy(field, name, n);
    return true;
}

// ---- ContainerList -------------------------------------------------------------

ContainerList DefaultContainerList() {
    // Zero initialisation leaves the records free and unnamed; only the identifiers are filled in.
    ContainerList list{};
    for (int k = 0; k < kContainerRecordCount; ++k) {
        ContainerRecord& r = list.records[k];
        // Record 2 gets 0x1119, 0x111A and 0x2124 for signature, 0x111B, 0x111C and 0x2125 for
        // encryption, and 0x3132 as `extra`. The steps of 4 and 2 keep the records' identifiers
        // from overlapping.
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
    WalkList<true>(list, out, kContainerRecordSize, kContainerRecordFields);
}

ContainerList DecodeContainerList(const uint8_t in[kContainerListSize]) {
    ContainerList list{};
    WalkList<false>(list, in, kContainerRecordSize, kContainerRecordFields);
    return list;
}

// ---- CspIndex -------------------------------------------------------------------

void SetDefaultCspIdentifiers(CspIndexRecord& record, int j) {
    // Position 3 gets 0x1017, 0x1018 and 0x2023. Name and in-use byte are not touched, so a caller
    // that frees a record clears those itself.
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
    WalkList<true>(index, out, kCspIndexRecordSize, kCspIndexRecordFields);
}

CspIndex DecodeCspIndex(const uint8_t in[kCspIndexSize]) {
    CspIndex index{};
    WalkList<false>(index, in, kCspIndexRecordSize, kCspIndexRecordFields);
    return index;
}

// ---- UserFileList -----------------------------------------------------------------

UserFileList DefaultUserFileList() {
    UserFileList list{};
    for (int i = 0; i < kUserFileRecordCount; ++i) {
        // The identifiers run consecutively, so the 32 records differ in their low bytes, which
        // the lookup by identifier relies on.
        list.records[i].fid = static_cast<uint16_t>(kFirstUserFileFid + i);
    }
    return list;
}

void EncodeUserFileList(const UserFileList& list, uint8_t out[kUserFileListSize]) {
    WalkList<true>(list, out, kUserFileRecordSize, kUserFileRecordFields);
}

UserFileList DecodeUserFileList(const uint8_t in[kUserFileListSize]) {
    UserFileList list{};
    WalkList<false>(list, in, kUserFileRecordSize, kUserFileRecordFields);
    return list;
}
