// The session tables: process-wide arrays of 256 entries, one per kind of
// handle. An entry is free when its handle is 0. Every access happens under
// the process-wide lock (KeyLock), except the device-lock functions, which
// read the device table without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "skf.h"
#include "soft/sm3.h"

namespace platform {
struct ShaContext;
}

constexpr int kTableSize = 256;
constexpr int kNoSlot = -1;

struct DeviceSlot {
    uint32_t dh;         // device handle; 0 when free
    char szDevName[50];  // the name given to SKF_ConnectDev, NUL-terminated
    void* OpKeyMutex;    // the "OP_KEY" mutex while SKF_LockDev holds it through this handle
};

struct ApplicationSlot {
    uint32_t ah;         // application handle; 0 when free
    char szDevName[50];  // device the application was opened on
    char szAppName[32];  // no terminator when 32 long
    uint8_t AppFid[2];   // directory identifier, high byte first
};

struct ContainerSlot {
    uint32_t Handle;
    char AppName[32];
    char ContainerName[64 + 4];  // the spare bytes take the terminator of a 64-character name
    uint32_t cspType;            // 1 CspIndex, 2 ContainerList, 0 none
    uint32_t KeyType;
    uint32_t SignPriID, SignPubID, SignCertID;
    uint32_t EncPriID, EncPubID, EncCertID;
    // Beyond the cached fields: the device the container's application was
    // opened on (its key is made current on each use) and the ContainerList
    // record the container was read from (-1: found only in CspIndex), which
    // each use checks it still stands in (ContainerStands, card/layout.h).
    char szDevName[50];
    int32_t Record;
};

struct KeySlot {
    uint32_t Handle;
    uint32_t AlgId;
    uint8_t Key[32];
    uint8_t IV[32];  // the handle's own CBC chaining value
    uint32_t IVLen;
    uint32_t PaddingType;
    uint32_t FeedBitLen;
    // 1 when the key refused this handle's SM4 or 3DES key value: its
    // operations run in the library (set by the Init calls, and by an
    // operation whose reload the key refuses).
    uint32_t SoftCipherFlag;
    // The id of this handle's last load of Key into the key's working memory
    // (frame/load_record.h); 0 when none is known. Whoever changes Key sets
    // it to 0.
    uint64_t LoadId;
};

// A digest of one handle: each hash handle runs its own.
struct HashSlot {
    uint32_t Handle;
    uint32_t AlgId;
    uint8_t Z[32];
    Sm3Context Sm3;
    platform::ShaContext* Sha;  // SHA-1 or SHA-256 by AlgId while one runs, else null
    int ZFlag;                  // SM3 with an identity: Z goes in front of the message
    int UpdateStarted;          // set by the first SM3 SKF_DigestUpdate after SKF_DigestInit
};

struct MacSlot {
    uint32_t Handle;
    uint32_t AlgId;
    uint8_t IV[32];  // the chain; its first 16 bytes are the MAC so far
    uint32_t IVLen;
    uint32_t PaddingType;
    uint32_t FeedBitLen;
    // Beyond the recorded fields: the session key's value as SKF_MacInit
    // found it, and the id of this handle's last load of it into the key's
    // working memory (frame/load_record.h; 0 when none is known). Each MAC
    // step makes sure the key holds this value before its CBC routine.
    uint8_t Key[32];
    uint64_t LoadId;
};

struct AgreementSlot {
    uint32_t Handle;
    uint32_t AlgId;
    ECCPUBLICKEYBLOB TempPubKey;
    uint8_t SponsorId[32];
    uint32_t SponsorIdLen;
    char ContainerName[64];
    // Beyond the recorded fields: the agreement's own temporary private key
    // (wiped when the slot is freed), and the sponsor's container as its
    // handle knew it: the device its application was opened on, the
    // ContainerList record it stands in (-1: CspIndex only) and its
    // signature key-pair identifier.
    uint8_t TempPrivKey[32];
    char szDevName[50];
    int32_t Record;
    uint32_t SignPriID;
};

static_assert(sizeof(ApplicationSlot) == 88, "ApplicationSlot is 88 bytes");
static_assert(offsetof(ContainerSlot, szDevName) == 136, "ContainerSlot caches 136 bytes");

struct SessionTables {
    DeviceSlot devh[kTableSize];
    ApplicationSlot apph[kTableSize];
    ContainerSlot conh[kTableSize];
    KeySlot keyh[kTableSize];
    HashSlot hashh[kTableSize];
    MacSlot mach[kTableSize];
};

extern SessionTables Sessions;
// Agreement handles: a table of its own that the reset does not touch.
extern AgreementSlot AgreementTable[kTableSize];

// Set by a successful SKF_DevAuth; cleared by the reset.
extern int DevAuthPassed;

inline uint32_t& HandleOf(DeviceSlot& s) {
    return s.dh;
}
inline uint32_t& HandleOf(ApplicationSlot& s) {
    return s.ah;
}
template <class Slot>
inline uint32_t& HandleOf(Slot& s) {
    return s.Handle;
}

// A handle value as it crosses the interface. A pointer value that does not
// fit 32 bits can be no handle of ours and never matches an entry.
constexpr uint32_t kForeignHandle = 0xFFFFFFFFu;
inline uint32_t HandleValue(HANDLE h) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    return v > 0xFFFFFFFFu ? kForeignHandle : static_cast<uint32_t>(v);
}
inline HANDLE ToHandle(uint32_t v) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
}

// One past the highest entry of each table that ever held a handle (there is
// one table per entry type). Entries above it are all free, so a search for
// a live handle stops there; a search for 0 still meets the first free entry.
template <class Slot>
inline int TableHighWater = 0;

// Whether a live entry of any table (the six and the agreements) holds this
// handle.
bool HandleInUse(uint32_t handle);

// Makes a handle value for entry `index`: seeded with the millisecond tick,
// two draws of 0..32767, plus the index and 10. A value that a live entry of
// any table holds is drawn again, so a handle names one entry only.
uint32_t NewHandleValue(int index);

// Takes the first free entry of a table: stores a new handle in it and
// returns its index, or kNoSlot when all 256 are in use (nothing stored).
template <class Slot>
int MakeHandle(Slot (&table)[kTableSize]) {
    for (int i = 0; i < kTableSize; ++i) {
        if (HandleOf(table[i]) == 0) {
            HandleOf(table[i]) = NewHandleValue(i);
            if (i >= TableHighWater<Slot>) TableHighWater<Slot> = i + 1;
            return i;
        }
    }
    return kNoSlot;
}

// Finds the first entry with this handle; kNoSlot when not found. Handles
// are stored only by MakeHandle. A value of
// 0 matches the first free entry, as a plain scan does: callers that must
// not accept 0 test it first.
template <class Slot>
int FindHandle(Slot (&table)[kTableSize], uint32_t handle) {
    const int end = handle == 0 ? kTableSize : TableHighWater<Slot>;
    for (int i = 0; i < end; ++i) {
        if (HandleOf(table[i]) == handle) return i;
    }
    return kNoSlot;
}

// Finds a handle that is never 0: kNoSlot for 0 and for handles not present.
template <class Slot>
int FindLiveHandle(Slot (&table)[kTableSize], uint32_t handle) {
    return handle == 0 ? kNoSlot : FindHandle(table, handle);
}

// The entry of a live handle as it crosses the interface, by kind; nullptr
// for 0 and for a handle not in its table. Every exported function resolves
// its handle arguments through these.
DeviceSlot* FindDevice(HANDLE hDev);
ApplicationSlot* FindApplication(HANDLE hApplication);
ContainerSlot* FindContainer(HANDLE hContainer);
KeySlot* FindKey(HANDLE hKey);
HashSlot* FindHash(HANDLE hHash);
MacSlot* FindMac(HANDLE hMac);
AgreementSlot* FindAgreement(HANDLE hAgreement);

void ClearKeySlot(KeySlot& slot);
void ClearHashSlot(HashSlot& slot);
void ClearMacSlot(MacSlot& slot);
void ClearContainerSlot(ContainerSlot& slot);
// Frees an agreement entry: handle 0, the temporary private key wiped.
void ClearAgreementSlot(AgreementSlot& slot);

// Clears all six tables (agreements excepted) when a key is found gone.
void ResetSessionTables();
