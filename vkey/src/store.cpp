/*
 * Holds the card's tree of directories, files and key records, answers lookups in it, and converts
 * it to and from the state-file body. WriteDf and ReadDf must agree field by field, because the
 * format carries no tags; Writer and Reader supply the big-endian integers and length-prefixed
 * blobs they share. Parse also enforces the card's invariants, and a body that breaks one yields
 * no Store. The lookups return pointers into vectors, which adding or removing elements can
 * invalidate.
 */
#include "store.h"

#include <algorithm>
#include <set>
#include <string>

namespace vkey {

inline constexpr size_t kMaxEfsPerDf = 256;

// ReadDf refuses other types, so a type added to eftype must be listed here too, or state files
// that contain it will not load.
bool IsKnownEfType(uint8_t type) {
    switch (type) {
        case eftype::kData:
        case eftype::kRecordFile:
        case eftype::kRsaPublic:
        case eftype::kRsaPrivate:
        case eftype::kKey:
        case eftype::kEccKeyPair:
            return true;
        default:
            return false;
    }
}

bool IsSecretEfType(uint8_t type) {
    return type == eftype::kRsaPrivate || type == eftype::kEccKeyPair;
}

Ef* Df::FindEf(uint16_t id) {
    for (auto& ef : efs) {
        if (ef.fid == id) return &ef;
    }
    return nullptr;
}

Ef* Df::FindEfByName(const std::vector<uint8_t>& n) {
    // An empty name means no name; without this test, searching for it would match the first
    // unnamed file.
    if (n.empty()) return nullptr;
    for (auto& ef : efs) {
        if (ef.name == n) return &ef;
    }
    return nullptr;
}

KeyRecord* Df::FindKey(uint8_t id) {
    for (auto& k : keys) {
        if (k.id() == id) return &k;
    }
    return nullptr;
}

// Counts file contents alone: names, access bytes and key records take nothing from kTotalSpace.
// Two files of 96 bytes use 192.
size_t Store::UsedSpace() const {
    size_t used = 0;
    for (const auto& ef : mf.efs) used += ef.data.size();
    for (const auto& app : apps) {
        for (const auto& ef : app.efs) used += ef.data.size();
    }
    return used;
}

// Looks through the applications alone; the MF is held apart from them and is not found here.
Df* Store::FindApp(uint16_t fid) {
    for (auto& app : apps) {
        if (app.fid == fid) return &app;
    }
    return nullptr;
}

Df* Store::FindAppByName(const std::vector<uint8_t>& name) {
    if (name.empty()) return nullptr;
    for (auto& app : apps) {
        if (app.name == name) return &app;
    }
    return nullptr;
}

// ---- serialisation -------------------------------------------------------

namespace {

// A name as a set key. Sets of byte vectors trip a false overread warning of
// GCC 12 at -O3 (in the vector comparison); strings compare the same bytes.
std::string NameKey(const std::vector<uint8_t>& name) {
    return std::string(name.begin(), name.end());
}

class Writer {
  public:
    void U8(uint8_t v) { out.push_back(v); }
    void U16(uint16_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    void Bytes(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
    // The length goes into one byte, so v may hold at most 255 bytes. The limits that ReadDf sets,
    // 32 for names and 16 for key values, are well below that.
    void Blob8(const std::vector<uint8_t>& v) {
        U8(static_cast<uint8_t>(v.size()));
        Bytes(v.data(), v.size());
    }
    std::vector<uint8_t> out;
};

// A bounds-checked cursor over a body. It keeps a reference, so the vector must outlive it. A
// failed Blob8 may already have consumed the length byte, so callers give up at the first false.
class Reader {
  public:
    explicit Reader(const std::vector<uint8_t>& in) : in_(in) {}
    bool U8(uint8_t* v) {
        if (pos_ + 1 > in_.size()) return false;
        *v = in_[pos_++];
        return true;
    }
    bool U16(uint16_t* v) {
        if (pos_ + 2 > in_.size()) return false;
        *v = static_cast<uint16_t>(in_[pos_] << 8 | in_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool Bytes(size_t n, std::vector<uint8_t>* v) {
        // Comparing with what is left, instead of adding n to pos_, cannot overflow, because pos_
        // stays within the size.
        if (n > in_.size() - pos_) return false;
        v->assign(in_.begin() + static_cast<long>(pos_), in_.begin() + static_cast<long>(pos_ + n));
        pos_ += n;
        return true;
    }
    bool Blob8(size_t max, std::vector<uint8_t>* v) {
        uint8_t n = 0;
        return U8(&n) && n <= max && Bytes(n, v);
    }
    bool AtEnd() const { return pos_ == in_.size(); }

  private:
    const std::vector<uint8_t>& in_;
    size_t pos_ = 0;
};

// An unnamed DF without files or keys takes 9 bytes: id 2, name length 1, access 1, finished flag
// 1, and two counts of 2 each. An unnamed file of 96 bytes adds 8 + 96 = 104.
void WriteDf(Writer& w, const Df& df) {
    w.U16(df.fid);
    w.Blob8(df.name);
    w.U8(df.create_access);
    w.U8(df.finished ? 1 : 0);
    w.U16(static_cast<uint16_t>(df.efs.size()));
    for (const auto& ef : df.efs) {
        w.U16(ef.fid);
        w.U8(ef.type);
        w.U8(ef.read_access);
        w.U8(ef.write_access);
        w.Blob8(ef.name);
        w.U16(static_cast<uint16_t>(ef.data.size()));
        w.Bytes(ef.data.data(), ef.data.size());
    }
    w.U16(static_cast<uint16_t>(df.keys.size()));
    for (const auto& k : df.keys) {
        w.Bytes(k.header.data(), k.header.size());
        w.Blob8(k.value);
    }
}

bool ReadDf(Reader& r, Df* df) {
    uint8_t finished = 0;
    uint16_t count = 0;
    if (!r.U16(&df->fid) || !r.Blob8(kMaxNameLength, &df->name) || !r.U8(&df->create_access) ||
        !r.U8(&finished) || finished > 1 || !r.U16(&count) || count > kMaxEfsPerDf) {
        return false;
    }
    df->finished = finished == 1;
    std::set<uint16_t> fids;
    std::set<std::string> names;
    for (uint16_t i = 0; i < count; ++i) {
        Ef ef;
        uint16_t size = 0;
        if (!r.U16(&ef.fid) || !r.U8(&ef.type) || !r.U8(&ef.read_access) || !r.U8(&ef.write_access) ||
            !r.Blob8(kMaxNameLength, &ef.name) || !r.U16(&size) || size > kMaxEfSize ||
            !r.Bytes(size, &ef.data)) {
            return false;
        }
        // A file may not use the MF's id, 0 or FFFF, nor an id already seen in this directory;
        // insert reports a repeat with second == false.
        if (ef.fid == kMfId || ef.fid == 0 || ef.fid == 0xFFFF || !IsKnownEfType(ef.type) ||
            !fids.insert(ef.fid).second)
            return false;
        // Unnamed files may be many, but a real name must be unique for FindEfByName to be
        // unambiguous.
        if (!ef.name.empty() && !names.insert(NameKey(ef.name)).second) return false;
        df->efs.push_back(std::move(ef));
    }
    // Record ids are one byte and must differ, so a directory cannot hold more than 256.
    if (!r.U16(&count) || count > 256) return false;
    std::set<uint8_t> ids;
    for (uint16_t i = 0; i < count; ++i) {
        KeyRecord k;
        std::vector<uint8_t> header;
        if (!r.Bytes(8, &header) || !r.Blob8(16, &k.value)) return false;
        std::copy(header.begin(), header.end(), k.header.begin());
        if (!ids.insert(k.id()).second) return false;
        df->keys.push_back(std::move(k));
    }
    return true;
}

}  // namespace

size_t MaxEfsPerDf() {
    return kMaxEfsPerDf;
}

// A default store gives 18 bytes: 8 for the serial number, 9 for the MF and 1 for the application
// count.
std::vector<uint8_t> Store::Serialize() const {
    Writer w;
    w.Bytes(serial.data(), serial.size());
    WriteDf(w, mf);
    w.U8(static_cast<uint8_t>(apps.size()));
    for (const auto& app : apps) WriteDf(w, app);
    // out is a member of w, so without std::move it would be copied.
    return std::move(w.out);
}

std::optional<Store> Store::Parse(const std::vector<uint8_t>& body) {
    Reader r(body);
    Store s;
    std::vector<uint8_t> serial;
    if (!r.Bytes(8, &serial)) return std::nullopt;
    std::copy(serial.begin(), serial.end(), s.serial.begin());
    // The MF must be unnamed and finished. Applications need a name but may be unfinished, so a
    // card saved in the middle of creating one still loads.
    if (!ReadDf(r, &s.mf) || s.mf.fid != kMfId || !s.mf.name.empty() || !s.mf.finished) {
        return std::nullopt;
    }
    uint8_t apps = 0;
    if (!r.U8(&apps) || apps > kMaxApplications) return std::nullopt;
    std::set<uint16_t> fids;
    std::set<std::string> names;
    for (uint8_t i = 0; i < apps; ++i) {
        Df df;
        if (!ReadDf(r, &df) || df.fid == kMfId || df.fid == 0 || df.fid == 0xFFFF || df.name.empty() ||
            !fids.insert(df.fid).second || !names.insert(NameKey(df.name)).second) {
            return std::nullopt;
        }
        s.apps.push_back(std::move(df));
    }
    // Left-over bytes mean a damaged body. The space limit keeps the subtraction in FreeSpace from
    // wrapping around.
    if (!r.AtEnd() || s.UsedSpace() > kTotalSpace) return std::nullopt;
    return s;
}

}  // namespace vkey
