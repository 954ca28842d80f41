#include "frame/tables.h"

#include "platform/crypto.h"
#include "platform/platform.h"
#include "soft/bytes.h"

SessionTables Sessions{};
AgreementSlot AgreementTable[kTableSize]{};
int DevAuthPassed = 0;

namespace {

template <class Slot>
bool InTable(Slot (&table)[kTableSize], uint32_t handle) {
    return FindLiveHandle(table, handle) != kNoSlot;
}

// Draws before a value is stepped instead: with at most 7 x 256 live
// handles among 2^31 values, only a broken generator gets there.
constexpr int kMaxHandleDraws = 64;
// The ends of the range a draw can give: two draws of 0 at index 0 make 10, two of 32767 at index
// 255 make the upper end. Stepping wraps inside it and so reaches neither 0 nor kForeignHandle.
constexpr uint32_t kLowestHandle = 10;
constexpr uint32_t kHighestHandle = 32767u * 65536u + 32767u + (kTableSize - 1) + 10u;  // 0x7FFF8108

}  // namespace

bool HandleInUse(uint32_t handle) {
    if (handle == 0) return false;
    return InTable(Sessions.devh, handle) || InTable(Sessions.apph, handle) ||
           InTable(Sessions.conh, handle) || InTable(Sessions.keyh, handle) ||
           InTable(Sessions.hashh, handle) || InTable(Sessions.mach, handle) ||
           InTable(AgreementTable, handle);
}

uint32_t NewHandleValue(int index) {
    // Seeded once, ahead of the loop, so that a redraw moves on in the sequence instead of
    // starting it again.
    platform::SeedRand(platform::TickMs());
    uint32_t value = 0;
    for (int draw = 0; draw < kMaxHandleDraws; ++draw) {
        const uint32_t r1 = static_cast<uint32_t>(platform::DrawRand());
        const uint32_t r2 = static_cast<uint32_t>(platform::DrawRand());
        // Draws of 1 and 2 for index 3 give 65536 + 2 + 3 + 10 = 65551.
        value = r1 * 65536u + r2 + static_cast<uint32_t>(index) + 10u;
        if (!HandleInUse(value)) return value;
    }
    while (HandleInUse(value)) value = value >= kHighestHandle ? kLowestHandle : value + 1;
    return value;
}

namespace {

template <class Slot>
Slot* FindLiveSlot(Slot (&table)[kTableSize], HANDLE h) {
    const int i = FindLiveHandle(table, HandleValue(h));
    return i == kNoSlot ? nullptr : &table[i];
}

}  // namespace

// clang-format off
DeviceSlot* FindDevice(HANDLE hDev) { return FindLiveSlot(Sessions.devh, hDev); }
ApplicationSlot* FindApplication(HANDLE hApplication) { return FindLiveSlot(Sessions.apph, hApplication); }
ContainerSlot* FindContainer(HANDLE hContainer) { return FindLiveSlot(Sessions.conh, hContainer); }
KeySlot* FindKey(HANDLE hKey) { return FindLiveSlot(Sessions.keyh, hKey); }
HashSlot* FindHash(HANDLE hHash) { return FindLiveSlot(Sessions.hashh, hHash); }
MacSlot* FindMac(HANDLE hMac) { return FindLiveSlot(Sessions.mach, hMac); }
AgreementSlot* FindAgreement(HANDLE hAgreement) { return FindLiveSlot(AgreementTable, hAgreement); }
// clang-format on

void ClearKeySlot(KeySlot& slot) {
    slot.Handle = 0;
    slot.AlgId = 0;
    slot.IVLen = 0;
    slot.FeedBitLen = 0;
    std::memset(slot.IV, 0, sizeof(slot.IV));
    slot.PaddingType = 255;
    slot.SoftCipherFlag = 0;
    slot.LoadId = 0;
    // The key value goes with its handle.
    WipeSecret(slot.Key, sizeof(slot.Key));
}

void ClearHashSlot(HashSlot& slot) {
    slot.Handle = 0;
    slot.AlgId = 0;
    // The running digest goes with its handle.
    platform::FreeShaContext(slot.Sha);
    slot.Sha = nullptr;
    WipeSecret(&slot.Sm3, sizeof(slot.Sm3));
    slot.ZFlag = 0;
    slot.UpdateStarted = 0;
}

void ClearMacSlot(MacSlot& slot) {
    slot.Handle = 0;
    slot.IVLen = 0;
    slot.FeedBitLen = 0;
    std::memset(slot.IV, 0, sizeof(slot.IV));
    slot.PaddingType = 255;
    slot.LoadId = 0;
    // The copy of the key value goes with its handle.
    WipeSecret(slot.Key, sizeof(slot.Key));
}

void ClearAgreementSlot(AgreementSlot& slot) {
    WipeSecret(slot.TempPrivKey, sizeof(slot.TempPrivKey));
    std::memset(&slot, 0, sizeof(slot));
    slot.Record = -1;
}

// Handle 0 alone makes the entry free; the type and key-identifier fields keep their old values,
// so whoever fills the entry must set them.
void ClearContainerSlot(ContainerSlot& slot) {
    slot.Handle = 0;
    std::memset(slot.AppName, 0, sizeof(slot.AppName));
    // The name and the first two spare bytes after it.
    std::memset(slot.ContainerName, 0, 64 + 2);
    std::memset(slot.szDevName, 0, sizeof(slot.szDevName));
    slot.Record = -1;
}

// Clears live entries only and leaves TableHighWater as it was, so later searches still cover
// every entry that has been in use.
void ResetSessionTables() {
    DevAuthPassed = 0;
    for (auto& d : Sessions.devh) {
        if (d.dh != 0) d.dh = 0;  // the name and OpKeyMutex stay
    }
    for (auto& a : Sessions.apph) {
        if (a.ah != 0) std::memset(&a, 0, sizeof(a));
    }
    for (auto& c : Sessions.conh) {
        if (c.Handle != 0) ClearContainerSlot(c);
    }
    for (auto& k : Sessions.keyh) {
        if (k.Handle != 0) ClearKeySlot(k);
    }
    for (auto& h : Sessions.hashh) {
        if (h.Handle != 0) ClearHashSlot(h);
    }
    for (auto& m : Sessions.mach) {
        if (m.Handle != 0) ClearMacSlot(m);
    }
}
