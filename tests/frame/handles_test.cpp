/*
 * Checks the handle tables from inside, by making entries, looking them up and closing them
 * directly in the global Sessions and AgreementTable. An entry whose handle is 0 is free, so
 * zeroing a table empties it; MakeHandle fills a free entry and returns its index, or kNoSlot when
 * the table is full. The tests then read the entries after SKF_CloseHandle or ResetSessionTables
 * to see what was cleared and what stayed. A last test compares record layouts between C and C++.
 */
#include <gtest/gtest.h>

#include <set>

#include "frame/tables.h"
#include "skf.h"

namespace {

class HandlesTest : public ::testing::Test {
  protected:
    // The tables are globals, so each test starts by emptying them. AgreementTable is not part of
    // Sessions and keeps its entries here.
    void SetUp() override {
        std::memset(&Sessions, 0, sizeof(Sessions));
        DevAuthPassed = 0;
    }
};

TEST_F(HandlesTest, HandlesLieInRangeAndEncodeTheirIndex) {
    for (int round = 0; round < 50; ++round) {
        // Emptied in each round, so that MakeHandle gives index 0 again and the split below holds.
        std::memset(&Sessions.hashh, 0, sizeof(Sessions.hashh));
        int i = MakeHandle(Sessions.hashh);
        ASSERT_EQ(i, 0);
        uint32_t h = Sessions.hashh[0].Handle;
        EXPECT_GE(h, 10u);
        EXPECT_LE(h, 2147451144u);
        // At index 0, taking off the offset 10 leaves two halves below 32768. The largest such
        // handle is 32767 * 65536 + 32767 + 10 = 2147450889; the bound above is 255 more, which is
        // the last index of a table with 256 entries.
        uint32_t v = h - 10;
        EXPECT_LT(v >> 16, 32768u);
        EXPECT_LT(v & 0xFFFF, 32768u);
    }
}

TEST_F(HandlesTest, TableHoldsExactly256DistinctHandles) {
    std::set<uint32_t> seen;
    for (int i = 0; i < kTableSize; ++i) {
        int slot = MakeHandle(Sessions.keyh);
        ASSERT_EQ(slot, i);
        uint32_t h = Sessions.keyh[slot].Handle;
        EXPECT_GE(h, 10u);
        EXPECT_TRUE(seen.insert(h).second) << "duplicate handle " << h;
        EXPECT_EQ(FindHandle(Sessions.keyh, h), slot);
    }
    // The 257th open with none closed: no slot, nothing stored.
    SessionTables before = Sessions;
    EXPECT_EQ(MakeHandle(Sessions.keyh), kNoSlot);
    // Compares all the session tables byte by byte, so a stray write into another table would show
    // too.
    EXPECT_EQ(std::memcmp(&before, &Sessions, sizeof(Sessions)), 0);
    // A freed entry is reused by the next handle.
    Sessions.keyh[17].Handle = 0;
    // Entry 17 is the one free entry in a full table, so no other index can come back.
    EXPECT_EQ(MakeHandle(Sessions.keyh), 17);
}

// Handles made in the same millisecond differ only by their index, so the
// first entry of every table would get the same value: a new handle is drawn
// again while any live entry of any table holds it.
TEST_F(HandlesTest, ANewHandleNeverEqualsALiveHandleOfAnyTable) {
    // Repeated many times because a clash depends on the moment at which the handles are made.
    for (int round = 0; round < 200; ++round) {
        std::memset(&Sessions, 0, sizeof(Sessions));
        // Cleared by hand, as the memset of Sessions does not reach it; otherwise the next round
        // would take entry 1 instead of the first.
        std::memset(&AgreementTable[0], 0, sizeof(AgreementTable[0]));
        // A braced list is evaluated from left to right, so each handle is made while those before
        // it are live.
        const uint32_t made[] = {
            Sessions.keyh[MakeHandle(Sessions.keyh)].Handle,
            Sessions.hashh[MakeHandle(Sessions.hashh)].Handle,
            Sessions.mach[MakeHandle(Sessions.mach)].Handle,
            Sessions.devh[MakeHandle(Sessions.devh)].dh,
            Sessions.apph[MakeHandle(Sessions.apph)].ah,
            Sessions.conh[MakeHandle(Sessions.conh)].Handle,
            AgreementTable[MakeHandle(AgreementTable)].Handle,
        };
        const std::set<uint32_t> distinct(std::begin(made), std::end(made));
        ASSERT_EQ(distinct.size(), std::size(made)) << "round " << round;
        for (uint32_t h : made) {
            EXPECT_GE(h, 10u);
            EXPECT_LE(h, 2147451144u);
        }
        // Closing the hash handle closes the hash entry, not the key entry.
        ASSERT_EQ(SKF_CloseHandle(ToHandle(made[1])), SAR_OK);
        // The key table is searched first, so an equal value in it would have been closed in place
        // of the hash entry.
        ASSERT_NE(Sessions.keyh[0].Handle, 0u) << "round " << round;
        ASSERT_EQ(Sessions.hashh[0].Handle, 0u);
    }
    // SetUp leaves this table alone, so the entry is freed here for tests that follow in the same
    // process.
    std::memset(&AgreementTable[0], 0, sizeof(AgreementTable[0]));
}

TEST_F(HandlesTest, FindingNeverAcceptsZeroWhereAHandleIsRequired) {
    // Free entries hold 0, so a plain comparison would take 0 for a match; FindLiveHandle refuses
    // it.
    EXPECT_EQ(FindLiveHandle(Sessions.devh, 0), kNoSlot);
    EXPECT_EQ(FindHandle(Sessions.devh, 0), 0);  // a plain scan meets the first free entry
    const int i = MakeHandle(Sessions.devh);
    ASSERT_NE(i, kNoSlot);
    EXPECT_EQ(FindLiveHandle(Sessions.devh, Sessions.devh[i].dh), i);
    // The device handle is live, but a lookup sees just the table it is given, and the application
    // table is empty.
    EXPECT_EQ(FindLiveHandle(Sessions.apph, Sessions.devh[i].dh), kNoSlot);
}

TEST_F(HandlesTest, ResetInvalidatesEveryHandleButKeepsDeviceNamesAndAgreements) {
    int d = MakeHandle(Sessions.devh);
    std::strcpy(Sessions.devh[d].szDevName, "Veltrane UsbKey HID 0");
    int a = MakeHandle(Sessions.apph);
    std::strcpy(Sessions.apph[a].szAppName, "APP");
    int c = MakeHandle(Sessions.conh);
    std::strcpy(Sessions.conh[c].ContainerName, "C1");
    Sessions.conh[c].KeyType = 2;
    int k = MakeHandle(Sessions.keyh);
    Sessions.keyh[k].AlgId = SGD_SMS4_ECB;
    Sessions.keyh[k].IV[3] = 9;
    Sessions.keyh[k].Key[0] = 0x55;
    int h = MakeHandle(Sessions.hashh);
    int m = MakeHandle(Sessions.mach);
    int g = MakeHandle(AgreementTable);
    // Saved before the reset, because afterwards the entries no longer hold these values to search
    // for.
    const uint32_t handles[] = {Sessions.devh[d].dh,     Sessions.apph[a].ah,      Sessions.conh[c].Handle,
                                Sessions.keyh[k].Handle, Sessions.hashh[h].Handle, Sessions.mach[m].Handle};
    const uint32_t agreement = AgreementTable[g].Handle;
    DevAuthPassed = 1;

    ResetSessionTables();

    EXPECT_EQ(DevAuthPassed, 0);
    EXPECT_EQ(FindLiveHandle(Sessions.devh, handles[0]), kNoSlot);
    EXPECT_EQ(FindLiveHandle(Sessions.apph, handles[1]), kNoSlot);
    EXPECT_EQ(FindLiveHandle(Sessions.conh, handles[2]), kNoSlot);
    EXPECT_EQ(FindLiveHandle(Sessions.keyh, handles[3]), kNoSlot);
    EXPECT_EQ(FindLiveHandle(Sessions.hashh, handles[4]), kNoSlot);
    EXPECT_EQ(FindLiveHandle(Sessions.mach, handles[5]), kNoSlot);
    // The device entry loses its handle but keeps its name, while the application and container
    // names are emptied.
    EXPECT_STREQ(Sessions.devh[d].szDevName, "Veltrane UsbKey HID 0");
    EXPECT_EQ(Sessions.apph[a].szAppName[0], 0);
    EXPECT_EQ(Sessions.conh[c].ContainerName[0], 0);
    EXPECT_EQ(Sessions.conh[c].KeyType, 2u);  // stale until reused
    // A reset key entry holds 255 here, not 0, so it differs from one that was merely zeroed by
    // SetUp.
    EXPECT_EQ(Sessions.keyh[k].PaddingType, 255u);
    EXPECT_EQ(Sessions.keyh[k].IV[3], 0);
    EXPECT_EQ(Sessions.keyh[k].Key[0], 0);
    EXPECT_EQ(AgreementTable[g].Handle, agreement);
}

TEST_F(HandlesTest, CloseHandleSearchesKeyThenHashThenMac) {
    // The same value in use in the key and the hash table: the key entry goes.
    int k = MakeHandle(Sessions.keyh);
    int h = MakeHandle(Sessions.hashh);
    // MakeHandle avoids duplicates, so one is forced. The first close then takes the key entry,
    // the second the hash entry, and the third finds nothing.
    Sessions.hashh[h].Handle = Sessions.keyh[k].Handle;
    const uint32_t shared = Sessions.keyh[k].Handle;
    EXPECT_EQ(SKF_CloseHandle(ToHandle(shared)), SAR_OK);
    EXPECT_EQ(Sessions.keyh[k].Handle, 0u);
    EXPECT_EQ(Sessions.keyh[k].PaddingType, 255u);
    EXPECT_EQ(Sessions.hashh[h].Handle, shared);
    EXPECT_EQ(SKF_CloseHandle(ToHandle(shared)), SAR_OK);
    EXPECT_EQ(Sessions.hashh[h].Handle, 0u);
    // Closing a hash handle twice.
    EXPECT_EQ(SKF_CloseHandle(ToHandle(shared)), SAR_INVALIDHANDLEERR);

    int m = MakeHandle(Sessions.mach);
    Sessions.mach[m].IV[0] = 1;
    EXPECT_EQ(SKF_CloseHandle(ToHandle(Sessions.mach[m].Handle)), SAR_OK);
    EXPECT_EQ(Sessions.mach[m].Handle, 0u);
    // Closing clears the entry's contents as well as its handle.
    EXPECT_EQ(Sessions.mach[m].IV[0], 0);
    EXPECT_EQ(Sessions.mach[m].PaddingType, 255u);
}

TEST_F(HandlesTest, CloseHandleLeavesOtherTablesAlone) {
    int d = MakeHandle(Sessions.devh);
    int a = MakeHandle(Sessions.apph);
    int c = MakeHandle(Sessions.conh);
    int g = MakeHandle(AgreementTable);
    for (uint32_t v :
         {Sessions.devh[d].dh, Sessions.apph[a].ah, Sessions.conh[c].Handle, AgreementTable[g].Handle}) {
        // Make sure no key/hash/MAC entry happens to hold the value.
        EXPECT_EQ(SKF_CloseHandle(ToHandle(v)), SAR_INVALIDHANDLEERR);
    }
    // The refused calls must not have freed the entries.
    EXPECT_NE(Sessions.devh[d].dh, 0u);
    EXPECT_NE(Sessions.apph[a].ah, 0u);
    EXPECT_NE(Sessions.conh[c].Handle, 0u);
    // A pointer value wider than 32 bits is no handle.
    if (sizeof(HANDLE) > 4) {
        // Guarded by the size check, since a 32-bit pointer could not carry bit 32. The low half
        // is a live device handle.
        EXPECT_EQ(SKF_CloseHandle(
                      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x100000000ull | Sessions.devh[d].dh))),
                  SAR_INVALIDHANDLEERR);
    }
}

TEST_F(HandlesTest, CloseHandleOfZeroMatchesAFreeKeyEntry) {
    EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_OK);
    // The call above left the key table empty, so this loop fills all of it and the next search
    // for 0 has to move on to the hash table.
    for (int i = 0; i < kTableSize; ++i) ASSERT_NE(MakeHandle(Sessions.keyh), kNoSlot);
    // No free key entry; 0 then meets the first free hash entry.
    EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_OK);
    for (int i = 0; i < kTableSize; ++i) ASSERT_NE(MakeHandle(Sessions.hashh), kNoSlot);
    for (int i = 0; i < kTableSize; ++i) ASSERT_NE(MakeHandle(Sessions.mach), kNoSlot);
    // With all three tables full, no entry holds 0 and the search fails.
    EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR);
}

}  // namespace

// Defined in a file compiled as C; extern "C" makes the names match when linking.
extern "C" unsigned long SkfHeaderDevinfoSizeFromC(void);
extern "C" unsigned long SkfHeaderEnvelopedCipherOffsetFromC(void);

TEST(PublicHeader, SameLayoutInCAndCxx) {
    EXPECT_EQ(SkfHeaderDevinfoSizeFromC(), sizeof(DEVINFO));
    EXPECT_EQ(SkfHeaderEnvelopedCipherOffsetFromC(), offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
    // The offset of the inner record plus that of its field gives the byte position in the whole.
    // Fixed numbers catch a layout change that C and C++ would share; below, YCoordinate starts at
    // 144, and 32 more makes 176.
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher), 372u);
    EXPECT_EQ(offsetof(ENVELOPEDKEYBLOB, PubKey) + offsetof(ECCPUBLICKEYBLOB, YCoordinate) + 32, 176u);
}
