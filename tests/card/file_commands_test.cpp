// The select by name and the UserFileList operations against a scripted
// key: the bytes sent, the records left, and untrusted answers.
#include "card/file_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "card/keys.h"
#include "card/layout.h"
#include "mini_card.h"

namespace {

// Runs the select by name, the user file list operations and the container checks against a small
// simulated card. FileCard starts with the default user file list; operations reach the card
// through CurrentKey(), and tests then read its log or decode its stored list. A hook can answer
// chosen commands itself, and the unreadable and unwritable sets make file access fail. Operations
// that change or list records return 0 for success and a number for the step that failed, whereas
// identifier lookups return 0 when there is nothing to give.
struct FileCard : MiniCard {
    FileCard() {
        fakes::Bytes list(kUserFileListSize);
        EncodeUserFileList(DefaultUserFileList(), list.data());
        AddEf(kUserFileListFid, list);
    }
    // Decodes the stored bytes anew on each call, so the result is a snapshot: changing it does
    // not change the card, and a later write does not show in it.
    UserFileList Files() { return DecodeUserFileList(Contents(kUserFileListFid).data()); }
};

TEST(FileCommands, SelectByNameSendsTheNameAndReadsTheAnswer) {
    FileCard card;
    card.hook = [](const fakes::Bytes& c) -> std::optional<fakes::Bytes> {
        // Only a select with 06 in byte 2 is answered here; for other commands the hook gives no
        // answer of its own.
        if (c[1] != 0xA4 || c[2] != 0x06) return std::nullopt;
        return fakes::Bytes{0x62, 0x0A, 0, 0, 0, 0, 0, 0x40, 0x41, 0x00, 0x01, 0x0E, 0x90, 0x00};
    };
    SelectedEF ef;
    ASSERT_EQ(CmdSelectEFByName(CurrentKey(), "ab", &ef), kCardOk);
    // The length byte is the name's 2 characters; no terminating zero is counted.
    EXPECT_EQ(card.log.back(), (fakes::Bytes{0x00, 0xA4, 0x06, 0x00, 0x02, 'a', 'b'}));
    EXPECT_EQ(ef.fid, 0x4041);
    EXPECT_EQ(ef.type, 0x00);
    // The size field is 0x010E = 270, and 10 comes off to leave 260.
    EXPECT_EQ(ef.usableSize, 0x010Eu - 10);
}

TEST(FileCommands, SelectByNameRefusesBadNamesAndShortAnswers) {
    FileCard card;
    SelectedEF ef;
    // Counted beforehand so that commands logged earlier do not matter.
    const size_t before = card.log.size();
    EXPECT_EQ(CmdSelectEFByName(CurrentKey(), "", &ef).code, static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(CmdSelectEFByName(CurrentKey(), std::string(33, 'n').c_str(), &ef).code,
              static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(card.log.size(), before) << "nothing sent";
    card.hook = [](const fakes::Bytes& c) -> std::optional<fakes::Bytes> {
        if (c[1] != 0xA4 || c[2] != 0x06) return std::nullopt;
        return fakes::Bytes{0x62, 0x0A, 0x90, 0x00};  // 9000, but too short
    };
    // A 32-character name is still allowed, so it gets past the name check and fails on the short
    // answer instead, with a different code.
    EXPECT_EQ(CmdSelectEFByName(CurrentKey(), std::string(32, 'n').c_str(), &ef).code,
              static_cast<uint32_t>(SCARD_E_UNEXPECTED));
}

TEST(UserFileOps, AddFindListAndClear) {
    FileCard card;
    EXPECT_EQ(FreeUserFileId(CurrentKey()), 0x4040);
    // Rights are kept as one byte each, so 0x1FF is stored as 0xFF. Read back together they are
    // 0xFF in the high byte and 0x10 in the low one, hence 0xFF10.
    ASSERT_EQ(AddUserFileRecord(CurrentKey(), "a", 0x4040, 0x1FF, 0x10), 0);
    ASSERT_EQ(AddUserFileRecord(CurrentKey(), "bc", 0x4041, 0x01, 0x00), 0);
    EXPECT_EQ(FreeUserFileId(CurrentKey()), 0x4042);
    EXPECT_EQ(UserFileIdByName(CurrentKey(), "bc"), 0x4041);
    // The whole name has to match; "b" is only the start of "bc".
    EXPECT_EQ(UserFileIdByName(CurrentKey(), "b"), 0);
    EXPECT_EQ(UserFileIdByName(CurrentKey(), std::string(33, 'a').c_str()), 0);
    EXPECT_EQ(UserFileRightsByName(CurrentKey(), "a"), 0xFF10u) << "the low bytes";
    const UserFileList files = card.Files();
    EXPECT_EQ(files.records[0].inUse, 1);
    EXPECT_EQ(files.records[0].readRights, 0xFF);

    uint8_t out[kLongestUserFileList];
    uint32_t length = 0;
    ASSERT_EQ(ListUserFileNames(CurrentKey(), out, sizeof(out), &length), 0);
    // Each name ends in a zero and one more zero ends the list: 2 + 3 + 1 = 6 bytes. The explicit
    // 6 keeps the literal from being cut at its first zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), std::string("a\0bc\0\0", 6));

    ASSERT_EQ(ClearUserFileRecord(CurrentKey(), 0x4040), 0);
    // The lowest free identifier is offered again, even though 0x4041 after it is in use.
    EXPECT_EQ(FreeUserFileId(CurrentKey()), 0x4040);
    EXPECT_EQ(UserFileIdByName(CurrentKey(), "a"), 0);
    EXPECT_EQ(ClearUserFileRecord(CurrentKey(), 0x4160), 4) << "no record with that identifier";
    EXPECT_EQ(AddUserFileRecord(CurrentKey(), "x", 0x4099, 0, 0), 4);
}

TEST(UserFileOps, ListFailures) {
    FileCard card;
    card.unwritable.insert(kUserFileListFid);
    EXPECT_EQ(AddUserFileRecord(CurrentKey(), "a", 0x4040, 0, 0), 3);
    // The file is still unwritable as well, but reading comes before writing, so the result
    // changes from 3 to 2.
    card.unreadable.insert(kUserFileListFid);
    EXPECT_EQ(AddUserFileRecord(CurrentKey(), "a", 0x4040, 0, 0), 2);
    EXPECT_EQ(FreeUserFileId(CurrentKey()), 0);
    uint8_t out[kLongestUserFileList];
    // Starts at 99 so that the reset to 0 on failure can be seen.
    uint32_t length = 99;
    EXPECT_EQ(ListUserFileNames(CurrentKey(), out, sizeof(out), &length), 2);
    EXPECT_EQ(length, 0u);
    // A missing file is reported as 1 although its identifier is still in the unreadable set.
    card.efs.erase(kUserFileListFid);
    EXPECT_EQ(ClearUserFileRecord(CurrentKey(), 0x4040), 1);
}

TEST(ContainerStanding, RecordAndCspIndexChecks) {
    MiniCard card;
    fakes::Bytes list(kContainerListSize), index(kCspIndexSize);
    EncodeContainerList(DefaultContainerList(), list.data());
    EncodeCspIndex(DefaultCspIndex(), index.data());
    card.AddEf(kContainerListFid, list);
    card.AddEf(kCspIndexFid, index);
    ASSERT_EQ(AddContainerRecord(CurrentKey(), "old"), 0);
    int record = -2;
    ASSERT_EQ(ContainerRecordIndex(CurrentKey(), "old", &record), 0);
    EXPECT_EQ(record, 0);
    EXPECT_EQ(ContainerStands(CurrentKey(), "old", 0), 0);
    EXPECT_EQ(ContainerStands(CurrentKey(), "old", 1), 3) << "not in that record";
    // Frees record 0, which the next container then takes. A caller still holding record number 0
    // for "old" must be told 3, not be given "new".
    ASSERT_EQ(ClearContainerRecord(CurrentKey(), "old"), 0);
    ASSERT_EQ(AddContainerRecord(CurrentKey(), "new"), 0);
    EXPECT_EQ(ContainerStands(CurrentKey(), "old", 0), 3) << "another container in its record";
    // With -1 in place of a record number, the name is looked for in CspIndex; having a
    // ContainerRecord is not enough.
    EXPECT_EQ(ContainerStands(CurrentKey(), "new", -1), 3) << "not in CspIndex";
    ASSERT_EQ(RegisterInCspIndex(CurrentKey(), "new"), 0);
    EXPECT_EQ(ContainerStands(CurrentKey(), "new", -1), 0);
    card.unreadable.insert(kContainerListFid);
    EXPECT_EQ(ContainerStands(CurrentKey(), "new", 0), 2);
}

}  // namespace
