#include "frame/load_record.h"

#include <cstring>

#include "platform/crypto.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kMagic = 0x534B4C44;  // "SKLD"
constexpr uint32_t kLayoutVersion = 1;
constexpr int kRecordedKeys = 16;
constexpr size_t kTagSize = 64;

struct KeyLoads {
    char tag[kTagSize];  // NUL-terminated; empty when the entry is free
    uint64_t held[kKeyCiphers];
    uint64_t lastUse;  // the counter at the entry's last use, for eviction
};

struct LoadRecord {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t reserved;
    uint64_t counter;  // the last load id given out
    KeyLoads keys[kRecordedKeys];
};

uint64_t Load(const uint64_t& v) {
    return __atomic_load_n(&v, __ATOMIC_SEQ_CST);
}
void Store(uint64_t& v, uint64_t x) {
    __atomic_store_n(&v, x, __ATOMIC_SEQ_CST);
}

// The mapped record; nullptr when it cannot be mapped or is not one of
// ours. `make`: a missing record is made (callers holding the lock only, so
// it is made once); otherwise a missing or new record is none: it holds
// nothing to read or forget.
LoadRecord* Record(bool make) {
    auto* r = static_cast<LoadRecord*>(platform::OpenWorldMemory(kLoadRecordName, sizeof(LoadRecord), make));
    if (r == nullptr) return nullptr;
    if (__atomic_load_n(&r->magic, __ATOMIC_ACQUIRE) == 0) {
        if (!make) return nullptr;
        uint64_t start = 0;
        if (!platform::RandomBytes(reinterpret_cast<uint8_t*>(&start), sizeof(start))) return nullptr;
        std::memset(r->keys, 0, sizeof(r->keys));
        r->version = kLayoutVersion;
        r->size = sizeof(LoadRecord);
        Store(r->counter, start >> 2);  // far from wrapping
        __atomic_store_n(&r->magic, kMagic, __ATOMIC_RELEASE);
    }
    if (r->magic != kMagic || r->version != kLayoutVersion || r->size != sizeof(LoadRecord)) return nullptr;
    return r;
}

bool Recordable(const std::string& tag) {
    return !tag.empty() && tag.size() < kTagSize;
}

KeyLoads* FindKey(LoadRecord* r, const std::string& tag) {
    for (KeyLoads& k : r->keys) {
        if (std::strncmp(k.tag, tag.c_str(), kTagSize) == 0) return &k;
    }
    return nullptr;
}

// The entry of the tag, made when missing (a free one, else the least
// recently used one, whose knowledge is dropped).
KeyLoads* KeyEntry(LoadRecord* r, const std::string& tag) {
    if (KeyLoads* k = FindKey(r, tag)) return k;
    KeyLoads* chosen = &r->keys[0];
    for (KeyLoads& k : r->keys) {
        if (k.tag[0] == '\0') {
            chosen = &k;
            break;
        }
        if (k.lastUse < chosen->lastUse) chosen = &k;
    }
    for (uint64_t& h : chosen->held) Store(h, 0);
    std::memset(chosen->tag, 0, kTagSize);
    std::memcpy(chosen->tag, tag.c_str(), tag.size());
    return chosen;
}

int Index(KeyCipher c) {
    return static_cast<int>(c);
}

}  // namespace

uint64_t HeldLoad(const std::string& tag, KeyCipher cipher) {
    LoadRecord* r = Record(false);
    if (r == nullptr || !Recordable(tag)) return 0;
    const KeyLoads* k = FindKey(r, tag);
    return k == nullptr ? 0 : Load(k->held[Index(cipher)]);
}

uint64_t BeginLoad(const std::string& tag, KeyCipher cipher) {
    LoadRecord* r = Record(true);
    if (r == nullptr || !Recordable(tag)) return 0;
    KeyLoads* k = KeyEntry(r, tag);
    Store(k->held[Index(cipher)], 0);
    const uint64_t id = __atomic_add_fetch(&r->counter, 1, __ATOMIC_SEQ_CST);
    k->lastUse = id;
    return id;
}

void NoteLoadDone(const std::string& tag, KeyCipher cipher, uint64_t id) {
    LoadRecord* r = Record(false);
    if (r == nullptr || !Recordable(tag) || id == 0) return;
    if (KeyLoads* k = FindKey(r, tag)) Store(k->held[Index(cipher)], id);
}

void ForgetLoad(const std::string& tag, KeyCipher cipher) {
    LoadRecord* r = Record(false);
    if (r == nullptr || !Recordable(tag)) return;
    if (KeyLoads* k = FindKey(r, tag)) Store(k->held[Index(cipher)], 0);
}

void ForgetKeyLoads(const std::string& tag) {
    LoadRecord* r = Record(false);
    if (r == nullptr || !Recordable(tag)) return;
    if (KeyLoads* k = FindKey(r, tag)) {
        for (uint64_t& h : k->held) Store(h, 0);
    }
}

void ForgetAllLoads() {
    LoadRecord* r = Record(false);
    if (r == nullptr) return;
    for (KeyLoads& k : r->keys) {
        for (uint64_t& h : k.held) Store(h, 0);
    }
}
