// The key's persistent card: the file system (MF 3F00, application DFs, EFs)
// with the key records of each directory, and the serial number. Everything
// here is written to the state file; nothing transient lives here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkey {

inline constexpr uint16_t kMfId = 0x3F00;
inline constexpr size_t kMaxNameLength = 32;
inline constexpr size_t kTotalSpace = 65536;
inline constexpr size_t kMaxEfSize = 65525;  // so that size + 10 fits the select response
inline constexpr size_t kMaxApplications = 16;

// EF types.
namespace eftype {
inline constexpr uint8_t kData = 0x00;
inline constexpr uint8_t kRecordFile = 0x05;
inline constexpr uint8_t kRsaPublic = 0x0A;
inline constexpr uint8_t kRsaPrivate = 0x0B;
inline constexpr uint8_t kKey = 0x0C;
inline constexpr uint8_t kEccKeyPair = 0x0D;
}  // namespace eftype

// At most this many EFs in one directory.
size_t MaxEfsPerDf();

bool IsKnownEfType(uint8_t type);
// READ BINARY of these is always refused.
bool IsSecretEfType(uint8_t type);

struct Ef {
    uint16_t fid = 0;
    uint8_t type = 0;
    uint8_t read_access = 0;
    uint8_t write_access = 0;
    std::vector<uint8_t> name;  // empty: no name
    std::vector<uint8_t> data;  // its size is the file's size
};

// A key record as CmdWriteKey writes it: 8 header bytes and the value.
// Header byte 3 identifies the record; byte 7 holds the retry counts
// (maximum in the high nibble, tries left in the low nibble).
struct KeyRecord {
    std::array<uint8_t, 8> header{};
    std::vector<uint8_t> value;  // at most 16 bytes

    uint8_t id() const { return header[3]; }
    uint8_t max_tries() const { return header[7] >> 4; }
    uint8_t tries_left() const { return header[7] & 0x0F; }
    void set_tries_left(uint8_t n) { header[7] = static_cast<uint8_t>((header[7] & 0xF0) | (n & 0x0F)); }
};

namespace keyid {
inline constexpr uint8_t kUnblockKey = 0x07;
inline constexpr uint8_t kAdminPin = 0x08;
inline constexpr uint8_t kUserPin = 0x0B;
}  // namespace keyid

struct Df {
    uint16_t fid = kMfId;
    std::vector<uint8_t> name;  // empty for the MF
    uint8_t create_access = 0x0F;
    bool finished = true;  // false from CREATE DF until its end-of-creation command
    std::vector<Ef> efs;
    std::vector<KeyRecord> keys;

    Ef* FindEf(uint16_t id);
    Ef* FindEfByName(const std::vector<uint8_t>& n);
    KeyRecord* FindKey(uint8_t id);
};

struct Store {
    std::array<uint8_t, 8> serial{};
    Df mf;
    std::vector<Df> apps;  // application DFs, directly under the MF

    size_t UsedSpace() const;
    size_t FreeSpace() const { return kTotalSpace - UsedSpace(); }
    Df* FindApp(uint16_t fid);
    Df* FindAppByName(const std::vector<uint8_t>& name);

    // The state-file body (without the file's header and checksum).
    std::vector<uint8_t> Serialize() const;
    // Parses a body; nullopt when it is malformed or breaks an invariant of
    // the card (sizes, names, unique identifiers, total space).
    static std::optional<Store> Parse(const std::vector<uint8_t>& body);
};

}  // namespace vkey
