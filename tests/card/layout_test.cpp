// The layout operations against a scripted key: their numeric results, the
// records they leave, and the commands they send.
#include "card/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "mini_card.h"

namespace {

// A key holding a fresh application's list files.
struct LayoutCard : MiniCard {
    // Stores the default lists as files, so a test starts with no container recorded. The fixed
    // file identifiers are already in the records.
    LayoutCard() {
        fakes::Bytes list(kContainerListSize), index(kCspIndexSize);
        EncodeContainerList(DefaultContainerList(), list.data());
        EncodeCspIndex(DefaultCspIndex(), index.data());
        AddEf(kContainerListFid, list);
        AddEf(kCspIndexFid, index);
    }
    // Decodes what the card holds at the moment of the call, so a test has to call it again after
    // an operation to see the change.
    ContainerList Containers() { return DecodeContainerList(Contents(kContainerListFid).data()); }
    CspIndex Index() { return DecodeCspIndex(Contents(kCspIndexFid).data()); }
};

// A name of full length leaves no room for a terminating zero, so the search for the end is
// bounded by the field's size.
std::string NameOf(const uint8_t* field, size_t size) {
    return std::string(reinterpret_cast<const char*>(field),
                       strnlen(reinterpret_cast<const char*>(field), size));
}

TEST(LayoutOps, AddFindAndReadContainers) {
    LayoutCard card;
    int list = -1;
    EXPECT_EQ(FindContainer(CurrentKey(), "c0", &list), 4);
    // The list is reported as none also when the search fails, so the output is set on result 4
    // too.
    EXPECT_EQ(list, kListNone);
    EXPECT_EQ(AddContainerRecord(CurrentKey(), "c0"), 0);
    EXPECT_EQ(FindContainer(CurrentKey(), "c0", &list), 0);
    EXPECT_EQ(list, kListContainerList);
    EXPECT_EQ(AddContainerRecord(CurrentKey(), "c0"), 1);  // already recorded

    const ContainerInfo info = ReadContainerInfo(CurrentKey(), "c0");
    EXPECT_EQ(info.list, kListContainerList);
    EXPECT_EQ(info.keyType, 0u);
    EXPECT_EQ(info.signPri, 0x1111);
    EXPECT_EQ(info.signPub, 0x1112);
    EXPECT_EQ(info.signCert, 0x2120);
    EXPECT_EQ(info.encPri, 0x1113);
    EXPECT_EQ(info.encPub, 0x1114);
    EXPECT_EQ(info.encCert, 0x2121);
    // The third argument picks the pair, 0 for signature and 1 for encryption; the last picks
    // private key, public key or certificate as 0, 1 or 2. So 1, 1 is the encryption public key.
    // Values outside these ranges and unknown names give 0, which is not a usable identifier.
    EXPECT_EQ(ContainerKeyFileId(CurrentKey(), "c0", 1, 1), 0x1114);
    EXPECT_EQ(ContainerKeyFileId(CurrentKey(), "c0", 0, 2), 0x2120);
    EXPECT_EQ(ContainerKeyFileId(CurrentKey(), "c0", 2, 0), 0);
    EXPECT_EQ(ContainerKeyFileId(CurrentKey(), "c0", 0, 3), 0);
    EXPECT_EQ(ContainerKeyFileId(CurrentKey(), "none", 0, 0), 0);
    EXPECT_EQ(ReadContainerInfo(CurrentKey(), "none").list, kListNone);

    // With "c0" already present, five more fill all six records, so the next one finds no room.
    for (int k = 1; k < 6; ++k)
        EXPECT_EQ(AddContainerRecord(CurrentKey(), ("c" + std::to_string(k)).c_str()), 0);
    EXPECT_EQ(AddContainerRecord(CurrentKey(), "c6"), 5);  // a seventh container
    const ContainerList containers = card.Containers();
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(containers.records[k].inUse, 1);
        EXPECT_EQ(NameOf(containers.records[k].name, 64), "c" + std::to_string(k));
    }
    // Each record has its own fixed identifiers, and certificates advance by two per record:
    // 0x2121 + 5 * 2 = 0x212B.
    EXPECT_EQ(ReadContainerInfo(CurrentKey(), "c5").encCert, 0x212B);
}

TEST(LayoutOps, RecreatedContainerTakesFirstFreeRecordWithItsIdentifiers) {
    LayoutCard card;
    for (const char* n : {"a", "b", "c"}) ASSERT_EQ(AddContainerRecord(CurrentKey(), n), 0);
    // A key type is set first so that the check after clearing shows it going back to 0 and not
    // staying for the record's next user.
    ASSERT_EQ(SetContainerKeyType(CurrentKey(), "a", kKeyTypeSm2), 0);
    EXPECT_EQ(card.Containers().records[0].keyType, kKeyTypeSm2);
    ASSERT_EQ(ClearContainerRecord(CurrentKey(), "a"), 0);
    const ContainerRecord cleared = card.Containers().records[0];
    EXPECT_EQ(cleared.inUse, 0);
    EXPECT_EQ(cleared.keyType, 0);
    EXPECT_EQ(NameOf(cleared.name, 64), "");
    // Records 0 and 1 are now both free. The new container has to take record 0, not the one "b"
    // had, and gets that record's identifiers: they belong to the position, not to the name.
    ASSERT_EQ(ClearContainerRecord(CurrentKey(), "b"), 0);
    ASSERT_EQ(AddContainerRecord(CurrentKey(), "b-new"), 0);
    const ContainerInfo info = ReadContainerInfo(CurrentKey(), "b-new");
    EXPECT_EQ(info.signPri, 0x1111);  // record 0's fixed identifiers
    EXPECT_EQ(info.keyType, 0u);
    // "a" is gone from both lists, so the operations that need an existing container return 1.
    EXPECT_EQ(ClearContainerRecord(CurrentKey(), "a"), 1);
    EXPECT_EQ(SetContainerKeyType(CurrentKey(), "a", 1), 1);
}

TEST(LayoutOps, NamesOfSixtyFourCharacters) {
    LayoutCard card;
    const std::string name64(64, 'x');
    // 64 characters fill the name field to its last byte, with no terminating zero.
    ASSERT_EQ(AddContainerRecord(CurrentKey(), name64.c_str()), 0);
    const ContainerRecord r = card.Containers().records[0];
    for (uint8_t b : r.name) EXPECT_EQ(b, 'x');
    EXPECT_EQ(FindContainer(CurrentKey(), name64.c_str(), nullptr), 0);
    // The stored name begins with these 63 characters, so a comparison over the shorter length
    // alone would wrongly match.
    EXPECT_EQ(FindContainer(CurrentKey(), std::string(63, 'x').c_str(), nullptr), 4);
    const std::string name65(65, 'x');
    EXPECT_EQ(FindContainer(CurrentKey(), name65.c_str(), nullptr), 4);
    // A name that is too long or empty returns 1, the same number as for a name already recorded.
    EXPECT_EQ(AddContainerRecord(CurrentKey(), name65.c_str()), 1);
    EXPECT_EQ(AddContainerRecord(CurrentKey(), ""), 1);
}

// Each failure of a list, and the number each operation reports for it.
TEST(LayoutOps, ListFailures) {
    struct Case {
        const char* what;
        std::function<void(LayoutCard&)> breakIt;
        // The columns are not in the order of the calls below: clear is third from the end here
        // but is called last.
        int find, add, set, clear, clearCsp, reg;
    };
    const Case cases[] = {
        {"CspIndex missing", [](LayoutCard& c) { c.efs.erase(kCspIndexFid); }, 1, 0, 1, 1, 1, 4},
        {"CspIndex unreadable", [](LayoutCard& c) { c.unreadable.insert(kCspIndexFid); }, 2, 0, 1, 1, 2, 5},
        {"CspIndex unwritable", [](LayoutCard& c) { c.unwritable.insert(kCspIndexFid); }, 0, 0, 0, 0, 3, 6},
        {"ContainerList missing", [](LayoutCard& c) { c.efs.erase(kContainerListFid); }, 1, 2, 1, 1, 0, 1},
        {"ContainerList unreadable", [](LayoutCard& c) { c.unreadable.insert(kContainerListFid); }, 2, 3, 1,
         1, 0, 2},
        {"ContainerList unwritable", [](LayoutCard& c) { c.unwritable.insert(kContainerListFid); }, 0, 6, 3,
         3, 0, 0},
    };
    // Each case gets a new card, because both the fault and the operations change its files.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LayoutCard card;
        // Recorded before the fault is put in, so that a failure below comes from the list and not
        // from an absent name.
        ASSERT_EQ(AddContainerRecord(CurrentKey(), "k"), 0);
        c.breakIt(card);
        EXPECT_EQ(FindContainer(CurrentKey(), "k", nullptr), c.find);
        EXPECT_EQ(AddContainerRecord(CurrentKey(), "other"), c.add);
        // An unwritable CspIndex does not matter here, because the type is kept in ContainerList.
        // A CspIndex that cannot be read does, since the name is looked up first and a failed
        // lookup gives 1.
        EXPECT_EQ(SetContainerKeyType(CurrentKey(), "k", 1), c.set);
        EXPECT_EQ(ClearCspIndexRecords(CurrentKey(), "k"), c.clearCsp);
        // Results 1 and 2 stand for ContainerList and 4 to 6 for CspIndex. An unwritable
        // ContainerList gives 0, as registering does not write to it.
        EXPECT_EQ(RegisterInCspIndex(CurrentKey(), "k"), c.reg);
        // Kept until last because the calls before it need the record of "k".
        EXPECT_EQ(ClearContainerRecord(CurrentKey(), "k"), c.clear);
    }
}

TEST(LayoutOps, SetTypeFindsOnlyContainerRecords) {
    LayoutCard card;
    ASSERT_EQ(AddContainerRecord(CurrentKey(), "rsa"), 0);
    ASSERT_EQ(RegisterInCspIndex(CurrentKey(), "rsa"), 0);
    // A name in CspIndex alone is found, but has no ContainerRecord.
    ASSERT_EQ(ClearContainerRecord(CurrentKey(), "rsa"), 0);
    EXPECT_EQ(FindContainer(CurrentKey(), "rsa", nullptr), 0);
    // The result is 4 and not 1: the name was found, but only in CspIndex, so there is no record
    // to change.
    EXPECT_EQ(SetContainerKeyType(CurrentKey(), "rsa", 1), 4);
    EXPECT_EQ(ClearContainerRecord(CurrentKey(), "rsa"), 4);
    // A name left in CspIndex still counts as taken, so the container cannot be added again until
    // those records are cleared.
    EXPECT_EQ(AddContainerRecord(CurrentKey(), "rsa"), 1);
}

TEST(LayoutOps, RegisterAndClearInCspIndex) {
    LayoutCard card;
    // Takes record 0, so that "rsa" lands in record 1. Its identifiers then differ from those of
    // the first ContainerRecord, and a copy from the wrong record would show.
    ASSERT_EQ(AddContainerRecord(CurrentKey(), "first"), 0);
    ASSERT_EQ(AddContainerRecord(CurrentKey(), "rsa"), 0);  // record 1: 1115 1116 2122 / 1117 1118 2123
    ASSERT_EQ(SetContainerKeyType(CurrentKey(), "rsa", kKeyTypeRsa2048), 0);
    card.AddEf(0x2122, fakes::Bytes(16));  // the signature certificate
    ASSERT_EQ(RegisterInCspIndex(CurrentKey(), "rsa"), 0);
    CspIndex index = card.Index();
    // The header counts the certificate files that exist. Only 0x2122 is on the card, so it is 1,
    // although both records name a certificate.
    EXPECT_EQ(index.header, 1);
    // One container takes two records, the signature pair first and the encryption pair right
    // after it.
    EXPECT_EQ(index.records[0].inUse, 1);
    EXPECT_EQ(index.records[1].inUse, 1);
    EXPECT_EQ(index.records[2].inUse, 0);
    EXPECT_EQ(NameOf(index.records[1].name, 64), "rsa");
    EXPECT_EQ(index.records[0].priFile, 0x1115);
    EXPECT_EQ(index.records[0].certFile, 0x2122);
    EXPECT_EQ(index.records[1].pubFile, 0x1118);
    EXPECT_EQ(index.records[1].certFile, 0x2123);
    EXPECT_EQ(index.records[2].priFile, 0x1015);  // untouched default

    int list = 0;
    // The name is now in both lists, and CspIndex is the one reported.
    ASSERT_EQ(FindContainer(CurrentKey(), "rsa", &list), 0);
    EXPECT_EQ(list, kListCspIndex);
    const ContainerInfo info = ReadContainerInfo(CurrentKey(), "rsa");
    EXPECT_EQ(info.list, kListCspIndex);
    EXPECT_EQ(info.keyType, 1u);  // also for a 2048-bit pair
    EXPECT_EQ(info.signPub, 0x1116);
    EXPECT_EQ(info.encCert, 0x2123);
    EXPECT_EQ(ContainerKeyFileId(CurrentKey(), "rsa", 1, 0), 0x1117);
    EXPECT_EQ(ContainerKeyFileId(CurrentKey(), "rsa", 0, 2), 0x2122);

    // Registering again, with both certificates: the same pair, header 2.
    card.AddEf(0x2123, fakes::Bytes(16));
    // The pair already held by the name is used again; record 2 staying free below shows that no
    // second pair was added.
    ASSERT_EQ(RegisterInCspIndex(CurrentKey(), "rsa"), 0);
    index = card.Index();
    // The certificates are counted afresh: the header is 2, not the earlier 1 plus 2.
    EXPECT_EQ(index.header, 2);
    EXPECT_EQ(index.records[0].inUse, 1);
    EXPECT_EQ(index.records[2].inUse, 0);

    // Clearing: names and in-use bytes go, identifiers stay; the header
    // counts the certificates of the cleared records.
    ASSERT_EQ(ClearCspIndexRecords(CurrentKey(), "rsa"), 0);
    index = card.Index();
    EXPECT_EQ(index.header, 2);
    EXPECT_EQ(index.records[0].inUse, 0);
    EXPECT_EQ(NameOf(index.records[0].name, 64), "");
    EXPECT_EQ(index.records[0].priFile, 0x1115);
    // Only the CspIndex records were cleared. The ContainerRecord remains, so the lookup falls
    // back to it.
    ASSERT_EQ(FindContainer(CurrentKey(), "rsa", &list), 0);
    EXPECT_EQ(list, kListContainerList);

    // A name without a ContainerRecord registers nothing.
    ASSERT_EQ(RegisterInCspIndex(CurrentKey(), "nobody"), 0);
    EXPECT_EQ(card.Index().records[0].inUse, 0);
}

TEST(LayoutOps, CspIndexLookupOrder) {
    LayoutCard card;
    // An encryption record before any signature record of the name.
    CspIndex index = DefaultCspIndex();
    // Copies three characters without a terminator; the rest of the default name field has to be
    // zero for the name to read "odd".
    std::memcpy(index.records[1].name, "odd", 3);
    index.records[1].inUse = 1;
    std::memcpy(index.records[2].name, "odd", 3);
    index.records[2].inUse = 1;
    fakes::Bytes bytes(kCspIndexSize);
    EncodeCspIndex(index, bytes.data());
    card.efs[kCspIndexFid].contents = bytes;
    // Record 2 is in use under this name, yet its signature key is not returned: the encryption
    // record met first leads to 0. The encryption lookup below does succeed from record 1.
    EXPECT_EQ(ContainerKeyFileId(CurrentKey(), "odd", 0, 0), 0);
    EXPECT_EQ(ContainerKeyFileId(CurrentKey(), "odd", 1, 1), 0x1014);
}

TEST(LayoutOps, DeleteKeyFile) {
    LayoutCard card;
    card.AddEf(0x1111, fakes::Bytes(32));
    card.AddEf(0x1112, fakes::Bytes(32));
    card.undeletable.insert(0x1112);
    // The three failures are told apart by number: 1 for identifier 0, 2 for a file that is not
    // there, and 3 for a file the card refuses to delete.
    EXPECT_EQ(DeleteKeyFile(CurrentKey(), 0), 1);
    EXPECT_EQ(DeleteKeyFile(CurrentKey(), 0x1113), 2);
    EXPECT_EQ(DeleteKeyFile(CurrentKey(), 0x1112), 3);
    // Marks the place in the log, so the indexes below count from the select that starts this
    // deletion and not from the failed attempts above.
    const size_t before = card.log.size();
    EXPECT_EQ(DeleteKeyFile(CurrentKey(), 0x1111), 0);
    EXPECT_FALSE(EFExists(CurrentKey(), 0x1111));
    // The refused deletion must have left this file in place.
    EXPECT_TRUE(EFExists(CurrentKey(), 0x1112));
    // SELECT, 80 28 00 01 08 + 8 zeros, 80 28 00 02 08 + 8 zeros.
    ASSERT_GE(card.log.size(), before + 3);
    EXPECT_EQ(card.log[before + 1], (fakes::Bytes{0x80, 0x28, 0x00, 0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(card.log[before + 2], (fakes::Bytes{0x80, 0x28, 0x00, 0x02, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(LayoutOps, ReadAndWriteEFById) {
    LayoutCard card;
    // 300 bytes are more than one 240-byte piece, so the transfer has to continue at an offset.
    // Multiples of 7 repeat only after 256 bytes, so the second piece differs from the first: it
    // starts with 240 * 7 = 1680, which is 144 in one byte.
    fakes::Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    card.AddEf(0x4040, data);
    // An empty file, which exists but has nothing to read.
    card.AddEf(0x4041, {});

    uint32_t length = 0;
    // A null buffer asks for the length alone. A missing file gives 1 in this form but 2 when a
    // buffer is passed.
    EXPECT_EQ(ReadEFById(CurrentKey(), 0x4040, nullptr, 0, &length), 0);
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(ReadEFById(CurrentKey(), 0x4999, nullptr, 0, &length), 1);

    fakes::Bytes out(310, 0xEE);
    length = 0;
    // One byte too few is refused before anything is copied, so the first byte keeps its fill.
    EXPECT_EQ(ReadEFById(CurrentKey(), 0x4040, out.data(), 299, &length), 5);  // the buffer is too small
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(ReadEFById(CurrentKey(), 0x4040, out.data(), out.size(), &length), 0);
    EXPECT_EQ(length, 300u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    // The buffer is larger than the file; bytes after the 300th must stay as they were.
    EXPECT_EQ(out[300], 0xEE);
    EXPECT_EQ(ReadEFById(CurrentKey(), 0x4041, out.data(), out.size(), &length), 4);
    EXPECT_EQ(ReadEFById(CurrentKey(), 0x4999, out.data(), out.size(), &length), 2);
    card.unreadable.insert(0x4040);
    EXPECT_EQ(ReadEFById(CurrentKey(), 0x4040, out.data(), out.size(), &length), 3);
    card.unreadable.clear();
    // The secrecy setting must not change the data returned. The buffer is cleared each time so
    // that bytes from an earlier read cannot satisfy the comparison.
    for (Secrecy secrecy : {Secrecy::kPlain, Secrecy::kSecret}) {
        std::fill(out.begin(), out.end(), 0);
        EXPECT_EQ(ReadEFById(CurrentKey(), 0x4040, out.data(), out.size(), &length, secrecy), 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    }

    fakes::Bytes fresh(300, 0x5A);
    EXPECT_TRUE(WriteEFById(CurrentKey(), 0x4040, fresh.data(), 300, Secrecy::kSecret));
    EXPECT_EQ(card.Contents(0x4040), fresh);
    // A write reports only true or false, so a missing file and an unwritable one look alike to
    // the caller.
    EXPECT_FALSE(WriteEFById(CurrentKey(), 0x4999, fresh.data(), 300));
    card.unwritable.insert(0x4040);
    EXPECT_FALSE(WriteEFById(CurrentKey(), 0x4040, fresh.data(), 300));
}

TEST(LayoutOps, GetEFSize) {
    LayoutCard card;
    uint32_t size = 0;
    EXPECT_EQ(CmdGetEFSize(CurrentKey(), kContainerListFid, &size), kCardOk);
    EXPECT_EQ(size, 481u);
    EXPECT_EQ(CmdGetEFSize(CurrentKey(), 0x7777, &size), SCARD_E_UNEXPECTED);
    EXPECT_TRUE(LastSwIs(0x6A, 0x82));
    // A key that does not answer: the status word reads FF FF.
    card.key.dead = true;
    // The result code is the same as for the missing file above, so only the last status word
    // tells the two apart: 6A 82 came from the card, FF FF means no answer.
    EXPECT_EQ(CmdGetEFSize(CurrentKey(), kContainerListFid, &size), SCARD_E_UNEXPECTED);
    EXPECT_TRUE(LastSwIs(0xFF, 0xFF));
}

}  // namespace
