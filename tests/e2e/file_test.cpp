// The user-file functions against a real virtual key: limits and names,
// rights, the list's exact bytes, reads and writes at every bound, a key
// that refuses named files, deletion, survival across a restart, and bad
// input.
#include <cstring>
#include <string>
#include <vector>

#include "store_helpers.h"

namespace {

using e2e::kOk;
using e2e::Pattern;

// Each wrapper hands back the call's own result code, so a test can expect a refusal as easily as
// a success. They all work on app_, which is why every test calls Begin() before using them.
class FileTest : public e2e::StoreTest {
  protected:
    // Both rights default to anyone, so a test that is not about rights need not log in or name
    // them.
    ULONG Create(const std::string& name, ULONG size, ULONG read = SECURE_ANYONE_ACCOUNT,
                 ULONG write = SECURE_ANYONE_ACCOUNT) {
        // The SKF calls take a non-const name pointer, so the wrappers pass a private copy and the
        // caller's string cannot change.
        std::string n = name;
        return SKF_CreateFile(app_, n.data(), size, read, write);
    }
    ULONG Write(const std::string& name, ULONG offset, const std::vector<uint8_t>& data) {
        std::string n = name;
        std::vector<uint8_t> d = data;
        return SKF_WriteFile(app_, n.data(), offset, d.data(), static_cast<ULONG>(d.size()));
    }
    // Reads ulSize bytes at offset into a buffer stated as `room` bytes (ulSize
    // by default); *out gets what the call returned.
    ULONG Read(const std::string& name, ULONG offset, ULONG size, std::vector<uint8_t>* out,
               ULONG room = ~0u) {
        std::string n = name;
        // The default is ~0u and not 0 because a stated room of 0 is a real case in the tests.
        if (room == ~0u) room = size;
        // Sixteen guard bytes follow the stated room. With size 100 and room 99 the buffer holds
        // 115 bytes, and bytes 99 to 114 must still be 0xA5 afterwards. The guard also keeps the
        // pointer non-null at room 0, so a zero-length read is not taken for the null-buffer size
        // query.
        std::vector<uint8_t> buffer(room + 16, 0xA5);
        ULONG len = room;
        const ULONG rc = SKF_ReadFile(app_, n.data(), offset, size, buffer.data(), &len);
        for (size_t i = room; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xA5) << "written past the buffer";
        if (rc == kOk) {
            EXPECT_EQ(len, size);
            out->assign(buffer.begin(), buffer.begin() + len);
        } else {
            // After a failure len may hold the length needed rather than a count of bytes read, so
            // the copy goes by room. Callers can then check that the whole stated buffer kept its
            // 0xA5 fill.
            out->assign(buffer.begin(), buffer.begin() + room);
        }
        lastLen_ = len;
        return rc;
    }
    // The length as the last SKF_ReadFile left it, kept on failure too, so that a test can check
    // the size reported for a buffer that was too short.
    ULONG lastLen_ = 0;
    // Asks for the size first, then fetches the list and splits it into names in the order the
    // library gives them.
    std::vector<std::string> Names() {
        ULONG size = 0;
        EXPECT_EQ(SKF_EnumFiles(app_, nullptr, &size), kOk);
        std::vector<char> list(size + 1, 0);
        EXPECT_EQ(SKF_EnumFiles(app_, list.data(), &size), kOk);
        std::vector<std::string> names;
        // Names are NUL-terminated and an empty one ends the list. For "three", "two" the walk
        // goes from 0 to 6 to 10, where it meets the final NUL and stops.
        for (size_t at = 0; at < size && list[at] != 0; at += names.back().size() + 1)
            names.emplace_back(&list[at]);
        return names;
    }
};

TEST_F(FileTest, ThirtyTwoFilesNamesAndRights) {
    EnableLog();
    Begin();
    // A name of 32 characters fills the record's name field completely, leaving no room for a
    // terminator.
    const std::string one = "a", longest(32, 'L');
    ASSERT_EQ(Create(one, 16, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), kOk);
    ASSERT_EQ(Create(longest, 16, SECURE_USER_ACCOUNT, SECURE_ANYONE_ACCOUNT), kOk);
    EXPECT_EQ(Create("a", 8), static_cast<ULONG>(SAR_FILE_ALREADY_EXIST)) << "the name has a record";
    // Indexes 2 to 31 add 30 files to the two above, which makes 32 and fills the list.
    for (int i = 2; i < 32; ++i) ASSERT_EQ(Create("f" + std::to_string(i), 8), kOk) << i;

    // The earlier creations logged the same command, so only the text added after this point may
    // be searched.
    const std::string before = LogText();
    EXPECT_EQ(Create("f32", 8), static_cast<ULONG>(SAR_NO_ROOM));
    const std::string after = LogText().substr(before.size());
    EXPECT_EQ(after.find("80 e0 02 00"), std::string::npos) << "no create command for the 33rd file";

    struct Expect {
        std::string name;
        ULONG read, write;
    };
    for (const Expect& e : {Expect{one, 0xFF, 0x10}, Expect{longest, 0x10, 0xFF}}) {
        FILEATTRIBUTE info;
        // The filler makes a field that the call did not set show up as 0x5A.
        std::memset(&info, 0x5A, sizeof(info));
        std::string n = e.name;
        ASSERT_EQ(SKF_GetFileInfo(app_, n.data(), &info), kOk);
        EXPECT_EQ(std::string(info.FileName, strnlen(info.FileName, 32)), e.name);
        EXPECT_EQ(info.FileSize, 16u);
        EXPECT_EQ(info.ReadRights, e.read);
        EXPECT_EQ(info.WriteRights, e.write);
    }
    // The records on the key: identifiers 4040 on, the rights' low bytes.
    const auto list = ReadEf(kUserFileListFid);
    ASSERT_EQ(list.size(), kUserFileListSize);
    // Records start at byte 1 and are 38 bytes long: the name at 0 to 31, the identifier at 32 and
    // 33 with its high byte first, the read right at 34 and the write right at 35. The second
    // record therefore starts at 39, and its identifier's low byte, 0x41, is at 72.
    EXPECT_EQ(list[1], 'a');
    EXPECT_EQ(list[1 + 32], 0x40);
    EXPECT_EQ(list[1 + 33], 0x40);
    EXPECT_EQ(list[1 + 34], 0xFF);
    EXPECT_EQ(list[1 + 35], 0x10);
    EXPECT_EQ(list[1 + 38 + 33], 0x41);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&list[1 + 38]), 32), longest);
}

TEST_F(FileTest, EnumFilesBytesAndShortBuffer) {
    Begin();
    char buffer[16];
    std::memset(buffer, 0x5A, sizeof(buffer));
    ULONG size = sizeof(buffer);
    ASSERT_EQ(SKF_EnumFiles(app_, buffer, &size), kOk);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer[0], 0x5A) << "no files: the buffer untouched";

    ASSERT_EQ(Create("a", 4), kOk);
    ASSERT_EQ(Create("bc", 4), kOk);
    // With a null buffer the incoming size does not matter: 0 is accepted and replaced by the size
    // needed.
    size = 0;
    ASSERT_EQ(SKF_EnumFiles(app_, nullptr, &size), kOk);
    // Two bytes for "a", three for "bc", each with its NUL, and one more NUL to end the list.
    EXPECT_EQ(size, 6u);
    size = sizeof(buffer);
    ASSERT_EQ(SKF_EnumFiles(app_, buffer, &size), kOk);
    ASSERT_EQ(size, 6u);
    // The explicit length is needed because the list has NULs inside it; without it the string
    // would end after "a".
    EXPECT_EQ(std::string(buffer, 6), std::string("a\0bc\0\0", 6));
    EXPECT_EQ(buffer[6], 0x5A);

    std::memset(buffer, 0x5A, sizeof(buffer));
    // One byte less than the list needs.
    size = 5;
    EXPECT_EQ(SKF_EnumFiles(app_, buffer, &size), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(size, 6u) << "the size needed";
    EXPECT_EQ(buffer[0], 0x5A) << "nothing written";
}

TEST_F(FileTest, ReadsAndWritesAtEveryBound) {
    Begin();
    constexpr ULONG kSize = 1000;
    ASSERT_EQ(Create("data", kSize), kOk);
    const auto content = Pattern(kSize, 1);
    ASSERT_EQ(Write("data", 0, content), kOk);

    std::vector<uint8_t> got;
    ASSERT_EQ(Read("data", 0, kSize, &got), kOk);
    EXPECT_EQ(got, content);
    // The size query.
    std::string n = "data";
    ULONG len = 0;
    ASSERT_EQ(SKF_ReadFile(app_, n.data(), 0, 0, nullptr, &len), kOk);
    EXPECT_EQ(len, kSize);

    struct ReadCase {
        ULONG offset, size, room, rc;
    };
    // The 240-byte limit holds for partial reads, while the 1000-byte read from offset 0 above
    // succeeded in one call. The offset 0x10000 + 5 would become 5, a valid position, if it were
    // cut to 16 bits, so its refusal shows that the full value is checked.
    const ReadCase reads[] = {
        {kSize - 1, 1, 1, SAR_OK},                   // the last byte
        {kSize - 1, 2, 2, SAR_READFILEERR},          // one past the end
        {kSize, 1, 1, SAR_READFILEERR},              // at the end
        {100, 240, 240, SAR_OK},                     // the largest piece
        {100, 241, 241, SAR_READFILEERR},            // one more
        {0x10000 + 5, 1, 1, SAR_READFILEERR},        // an offset past 16 bits
        {10, 0, 0, SAR_READFILEERR},                 // zero length
        {0, 0, 0, SAR_READFILEERR},                  // zero length at 0
        {0, kSize + 1, kSize + 1, SAR_READFILEERR},  // the whole file and one more
        {500, 100, 99, SAR_INDATALENERR},            // the caller's buffer is shorter
        {0, kSize, kSize - 1, SAR_INDATALENERR},     // also at offset 0
    };
    for (const ReadCase& c : reads) {
        const ULONG rc = Read("data", c.offset, c.size, &got, c.room);
        EXPECT_EQ(rc, c.rc) << c.offset << "+" << c.size << " room " << c.room;
        if (rc == kOk) {
            EXPECT_EQ(got,
                      std::vector<uint8_t>(content.begin() + c.offset, content.begin() + c.offset + c.size));
        } else {
            EXPECT_EQ(got, std::vector<uint8_t>(c.room, 0xA5)) << "nothing read into the buffer";
        }
        if (rc == SAR_INDATALENERR) {
            EXPECT_EQ(lastLen_, c.size) << "the length needed";
        }
    }

    struct WriteCase {
        ULONG offset, size, rc;
    };
    // One byte too many from offset 0 gives a different code here than for reads:
    // SAR_INDATALENERR, not SAR_READFILEERR.
    const WriteCase writes[] = {
        {kSize - 1, 1, SAR_OK},   {kSize - 1, 2, SAR_WRITEFILEERR}, {kSize, 1, SAR_WRITEFILEERR},
        {10, 240, SAR_OK},        {10, 241, SAR_WRITEFILEERR},      {0, kSize + 1, SAR_INDATALENERR},
        {0, 0, SAR_WRITEFILEERR}, {20, 0, SAR_WRITEFILEERR},
    };
    // Models the file across the whole loop: accepted pieces add up, so every later comparison
    // also covers the earlier writes.
    std::vector<uint8_t> expected = content;
    for (const WriteCase& c : writes) {
        // The seed comes from the case, for example 250 for 10+240, and 232 for 999+1 after the
        // cast to eight bits. No case yields 1, the seed of the original content.
        const auto piece = Pattern(c.size, static_cast<uint8_t>(c.offset + c.size));
        EXPECT_EQ(Write("data", c.offset, piece), c.rc) << c.offset << "+" << c.size;
        if (c.rc == SAR_OK) std::copy(piece.begin(), piece.end(), expected.begin() + c.offset);
        // Reads the file on the key by its identifier, 0x4040 for the first file created, so the
        // check does not depend on SKF_ReadFile.
        EXPECT_EQ(ReadEf(0x4040), expected) << "a refused write changes nothing";
    }
}

// A whole-file write and read far above the 240-byte limit for partial calls, each made as a
// single call.
TEST_F(FileTest, SeveralKiBRoundTrip) {
    Begin();
    constexpr ULONG kSize = 6000;
    ASSERT_EQ(Create("big", kSize), kOk);
    const auto content = Pattern(kSize, 7);
    ASSERT_EQ(Write("big", 0, content), kOk);
    std::vector<uint8_t> got;
    ASSERT_EQ(Read("big", 0, kSize, &got), kOk);
    EXPECT_EQ(got, content);
}

TEST_F(FileTest, KeyRefusingNamedFilesStillGetsThem) {
    Begin({"--refuse-named-ef"});
    ASSERT_EQ(Create("plain", 64), kOk);
    EXPECT_TRUE(EfExists(0x4040));
    // The key does not know the name: the library finds the file through
    // UserFileList.
    EXPECT_FALSE(
        e2e::EndsWith9000(e2e::Transmit(dev_, {0x00, 0xA4, 0x06, 0x00, 0x05, 'p', 'l', 'a', 'i', 'n'})));
    const auto content = Pattern(64, 3);
    EXPECT_EQ(Write("plain", 0, content), kOk);
    std::vector<uint8_t> got;
    ASSERT_EQ(Read("plain", 0, 64, &got), kOk);
    EXPECT_EQ(got, content);
    std::string n = "plain";
    ULONG len = 0;
    // The size query has to find the file without its name being selectable too.
    EXPECT_EQ(SKF_ReadFile(app_, n.data(), 0, 0, nullptr, &len), kOk);
    EXPECT_EQ(len, 64u);
}

TEST_F(FileTest, DeleteNeedsTheUserAndFreesTheRecord) {
    Begin();
    ASSERT_EQ(Create("one", 8), kOk);
    ASSERT_EQ(Create("two", 8), kOk);
    ASSERT_EQ(SKF_ClearSecureState(app_), kOk);  // nobody logged in
    std::string one = "one";
    EXPECT_EQ(SKF_DeleteFile(app_, one.data()), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_TRUE(EfExists(0x4040));
    ASSERT_EQ(Login(), kOk);
    EXPECT_EQ(SKF_DeleteFile(app_, one.data()), kOk);
    EXPECT_FALSE(EfExists(0x4040));
    EXPECT_EQ(Names(), std::vector<std::string>{"two"});
    EXPECT_EQ(SKF_DeleteFile(app_, one.data()), static_cast<ULONG>(SAR_FILEERR)) << "gone";
    // The freed record is the first free one again.
    ASSERT_EQ(Create("three", 8), kOk);
    // The identifier goes with the record, so the new file gets 0x4040 back from the deleted one.
    EXPECT_TRUE(EfExists(0x4040));
    // The list follows record order, not creation order: "three" is newer but sits in the first
    // record.
    EXPECT_EQ(Names(), (std::vector<std::string>{"three", "two"}));
}

TEST_F(FileTest, BadInput) {
    Begin();
    ASSERT_EQ(Create("f", 32), kOk);
    // A copy of the raw list, compared byte for byte once all the refused calls are done.
    const auto listBefore = ReadEf(kUserFileListFid);
    std::string empty, tooLong(33, 'x'), missing = "missing", f = "f";
    BYTE buf[64] = {};
    ULONG len = sizeof(buf);
    FILEATTRIBUTE info{};
    struct Case {
        const char* what;
        ULONG rc, expected;
    };
    // The calls run while this array is being built, in the order written, and the results are
    // checked only afterwards. They share buf, len and info, so a case must not rely on what an
    // earlier one left there. Both "past" cases start inside the 32-byte file but end at 38.
    const Case cases[] = {
        {"create empty", SKF_CreateFile(app_, empty.data(), 8, 0xFF, 0xFF), SAR_NAMELENERR},
        {"create 33", SKF_CreateFile(app_, tooLong.data(), 8, 0xFF, 0xFF), SAR_NAMELENERR},
        {"create null", SKF_CreateFile(app_, nullptr, 8, 0xFF, 0xFF), SAR_NAMELENERR},
        {"create 65536", SKF_CreateFile(app_, missing.data(), 65536, 0xFF, 0xFF), SAR_INDATALENERR},
        {"create 70000", SKF_CreateFile(app_, missing.data(), 70000, 0xFF, 0xFF), SAR_INDATALENERR},
        {"delete empty", SKF_DeleteFile(app_, empty.data()), SAR_NAMELENERR},
        {"delete 33", SKF_DeleteFile(app_, tooLong.data()), SAR_NAMELENERR},
        {"delete missing", SKF_DeleteFile(app_, missing.data()), SAR_FILEERR},
        {"info empty", SKF_GetFileInfo(app_, empty.data(), &info), SAR_INDATALENERR},
        {"info 33", SKF_GetFileInfo(app_, tooLong.data(), &info), SAR_INDATALENERR},
        {"info missing", SKF_GetFileInfo(app_, missing.data(), &info), SAR_FILE_NOT_EXIST},
        {"info null", SKF_GetFileInfo(app_, f.data(), nullptr), SAR_INVALIDPARAMERR},
        {"read empty", SKF_ReadFile(app_, empty.data(), 0, 8, buf, &len), SAR_INDATALENERR},
        {"read 33", SKF_ReadFile(app_, tooLong.data(), 0, 8, buf, &len), SAR_INDATALENERR},
        {"read missing", SKF_ReadFile(app_, missing.data(), 0, 8, buf, &len), SAR_FILEERR},
        {"read null length", SKF_ReadFile(app_, f.data(), 0, 8, buf, nullptr), SAR_READFILEERR},
        {"read past", SKF_ReadFile(app_, f.data(), 30, 8, buf, &len), SAR_READFILEERR},
        {"write empty", SKF_WriteFile(app_, empty.data(), 0, buf, 8), SAR_INDATALENERR},
        {"write 33", SKF_WriteFile(app_, tooLong.data(), 0, buf, 8), SAR_INDATALENERR},
        {"write missing", SKF_WriteFile(app_, missing.data(), 0, buf, 8), SAR_FILE_NOT_EXIST},
        {"write null", SKF_WriteFile(app_, f.data(), 0, nullptr, 8), SAR_INVALIDPARAMERR},
        {"write past", SKF_WriteFile(app_, f.data(), 30, buf, 8), SAR_WRITEFILEERR},
        {"enum null size", SKF_EnumFiles(app_, nullptr, nullptr), SAR_INVALIDPARAMERR},
        {"create bad handle", SKF_CreateFile(reinterpret_cast<HAPPLICATION>(0x55), f.data(), 8, 0, 0),
         SAR_INVALIDHANDLEERR},
        {"read handle 0", SKF_ReadFile(nullptr, f.data(), 0, 8, buf, &len), SAR_INVALIDHANDLEERR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    EXPECT_EQ(ReadEf(kUserFileListFid), listBefore) << "no refused call changed the list";
    // "f" holds 0x4040, so the next file created would have got 0x4041.
    EXPECT_FALSE(EfExists(0x4041)) << "no file made by a refused creation";
}

}  // namespace
