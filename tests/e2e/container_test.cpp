// The container functions against a real virtual key: limits and names, the
// list's exact bytes, records reused in order, the type of an empty
// container, refusing unknown names, handles whose container went (in this
// and in another process, and with their application), and bad input.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "store_helpers.h"

namespace {

using e2e::kOk;

// The tests hold two views of a container against each other: its record in the list on the key,
// read by Containers(), and the library's table of open handles, seen through SlotOf and
// ContainerSlotsInUse. A handle is good only while both agree, and much of the code brings them
// out of step by deleting, replacing or failing to clear a record. The wrappers copy the name,
// because the interface takes non-const characters, and hand back the plain result code so that
// refusals can be tested as well as successes.
class ContainerTest : public e2e::StoreTest {
  protected:
    ULONG Create(const std::string& name, HCONTAINER* h) {
        std::string n = name;
        return SKF_CreateContainer(app_, n.data(), h);
    }
    ULONG Open(const std::string& name, HCONTAINER* h) {
        std::string n = name;
        return SKF_OpenContainer(app_, n.data(), h);
    }
    ULONG Delete(const std::string& name) {
        std::string n = name;
        return SKF_DeleteContainer(app_, n.data());
    }
    ContainerList Containers() {
        const auto bytes = ReadEf(kContainerListFid);
        EXPECT_EQ(bytes.size(), kContainerListSize);
        // The size is tested again because EXPECT_EQ lets the test go on, and decoding a shorter
        // file would read past its bytes.
        return bytes.size() == kContainerListSize ? DecodeContainerList(bytes.data()) : ContainerList{};
    }
};

TEST_F(ContainerTest, SixContainersNamesAndList) {
    Begin();
    // Lengths 1 and 64 are the two ends of the allowed range; BadInput tries 0 and 65.
    const std::string one = "c", longest(64, 'K');
    HCONTAINER h = nullptr;
    ASSERT_EQ(Create(one, &h), kOk);
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(h, &type), kOk);
    EXPECT_EQ(type, 2u) << "an empty container";
    ASSERT_EQ(Create(longest, &h), kOk);
    // Names "n2" to "n5" bring the total to six, which fills the list.
    for (int i = 2; i < 6; ++i) ASSERT_EQ(Create("n" + std::to_string(i), &h), kOk);
    // The count is taken before the two refused creations, which must not leave a handle entry
    // behind.
    const int slots = ContainerSlotsInUse();
    EXPECT_EQ(Create("seventh", &h), static_cast<ULONG>(SAR_REACH_MAX_CONTAINER_COUNT));
    // The list is full at this point, yet an existing name gives SAR_FAIL and not the count error,
    // so the name is looked up before a free record is.
    EXPECT_EQ(Create(one, &h), static_cast<ULONG>(SAR_FAIL)) << "a name that exists";
    EXPECT_EQ(ContainerSlotsInUse(), slots);

    const ContainerList list = Containers();
    EXPECT_EQ(list.records[0].name[0], 'c');
    EXPECT_EQ(list.records[0].name[1], 0);
    EXPECT_EQ(std::memcmp(list.records[1].name, longest.data(), 64), 0) << "64 bytes, no terminator";
    for (const auto& r : list.records) EXPECT_EQ(r.inUse, 1);

    // Open by both names: each finds its record's identifiers.
    ASSERT_EQ(Open(longest, &h), kOk);
    // The longest name was created second, so it has record 1, and the identifiers below are that
    // record's.
    const ContainerSlot* s = SlotOf(h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->SignPriID, 0x1115u);
    EXPECT_EQ(s->EncCertID, 0x2123u);
    EXPECT_EQ(s->cspType, 2u);
    // Unlike the record on the key, the handle entry ends a 64-byte name with a zero, so it can be
    // read as a C string.
    EXPECT_EQ(std::string(s->ContainerName), longest);
}

TEST_F(ContainerTest, EnumContainerBytesAndShortBuffer) {
    Begin();
    char buffer[16];
    // The fill value shows which bytes a call wrote: any byte it left alone is still 0x5A.
    std::memset(buffer, 0x5A, sizeof(buffer));
    ULONG size = sizeof(buffer);
    ASSERT_EQ(SKF_EnumContainer(app_, buffer, &size), kOk);
    // An empty list reports size 0 although one zero byte is written, whereas a list with names
    // counts its closing zero.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer[0], 0) << "no containers: one zero byte";
    EXPECT_EQ(buffer[1], 0x5A);

    HCONTAINER h = nullptr;
    ASSERT_EQ(Create("a", &h), kOk);
    ASSERT_EQ(Create("bc", &h), kOk);
    size = 0;
    ASSERT_EQ(SKF_EnumContainer(app_, nullptr, &size), kOk);
    // "a" takes 2 bytes with its zero, "bc" takes 3, and the closing zero makes 6.
    EXPECT_EQ(size, 6u);
    std::memset(buffer, 0x5A, sizeof(buffer));
    size = sizeof(buffer);
    ASSERT_EQ(SKF_EnumContainer(app_, buffer, &size), kOk);
    ASSERT_EQ(size, 6u);
    EXPECT_EQ(std::string(buffer, 6), std::string("a\0bc\0\0", 6));
    EXPECT_EQ(buffer[6], 0x5A);

    std::memset(buffer, 0x5A, sizeof(buffer));
    // Five bytes would hold both names with their zeros but not the closing zero, so this is the
    // largest size that must be refused.
    size = 5;
    EXPECT_EQ(SKF_EnumContainer(app_, buffer, &size), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(size, 6u) << "the size needed";
    EXPECT_EQ(buffer[0], 0x5A) << "nothing written";
}

TEST_F(ContainerTest, DeleteAndRecreateTakesTheFirstFreeRecord) {
    Begin();
    HCONTAINER h = nullptr;
    // The three containers take records 0, 1 and 2. Deleting the middle one leaves a gap, and the
    // next creation must fill record 1 and not go on to record 3.
    for (const char* n : {"c0", "c1", "c2"}) ASSERT_EQ(Create(n, &h), kOk);
    ASSERT_EQ(Delete("c1"), kOk);
    EXPECT_EQ(Containers().records[1].inUse, 0);
    ASSERT_EQ(Create("fresh", &h), kOk);
    const ContainerList list = Containers();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.records[1].name)), "fresh");
    const ContainerSlot* s = SlotOf(h);
    ASSERT_NE(s, nullptr);
    // Record 1's fixed identifiers.
    EXPECT_EQ(s->SignPriID, 0x1115u);
    EXPECT_EQ(s->SignPubID, 0x1116u);
    EXPECT_EQ(s->SignCertID, 0x2122u);
    EXPECT_EQ(s->EncPriID, 0x1117u);
    EXPECT_EQ(s->EncPubID, 0x1118u);
    EXPECT_EQ(s->EncCertID, 0x2123u);
    // A reused record starts without a key type, whatever its previous container had.
    EXPECT_EQ(s->KeyType, 0u);
    ULONG type = 0;
    EXPECT_EQ(SKF_GetContainerType(h, &type), kOk);
    EXPECT_EQ(type, 2u);
    // A name that no list holds: deleted as nothing.
    EXPECT_EQ(Delete("never"), kOk);
}

TEST_F(ContainerTest, OpeningAnUnknownNameTakesNoHandle) {
    Begin();
    // This made-up value is never used as a handle; it only shows whether the failed call wrote to
    // its output.
    HCONTAINER h = reinterpret_cast<HCONTAINER>(0x1234);
    const int slots = ContainerSlotsInUse();
    EXPECT_EQ(Open("typo", &h), static_cast<ULONG>(SAR_FILE_NOT_EXIST));
    EXPECT_EQ(h, reinterpret_cast<HCONTAINER>(0x1234));
    EXPECT_EQ(ContainerSlotsInUse(), slots);
    // Open or create: the creation now happens.
    ASSERT_EQ(Create("typo", &h), kOk);
    // The container now has two handles. Closing this one frees its entry, so a second close of
    // the same handle is refused.
    HCONTAINER again = nullptr;
    EXPECT_EQ(Open("typo", &again), kOk);
    EXPECT_EQ(SKF_CloseContainer(again), kOk);
    EXPECT_EQ(SKF_CloseContainer(again), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(ContainerTest, AHandleWhoseContainerWentIsRefused) {
    Begin();
    HCONTAINER old = nullptr;
    ASSERT_EQ(Create("first", &old), kOk);
    // Both handles name one container, and a deletion by name must end them all, not only the one
    // its creation returned.
    HCONTAINER other = nullptr;
    ASSERT_EQ(Open("first", &other), kOk);
    ASSERT_EQ(Delete("first"), kOk);
    ULONG type = 0;
    EXPECT_EQ(SKF_GetContainerType(other, &type), static_cast<ULONG>(SAR_INVALIDHANDLEERR)) << "deleted here";

    // Opened again, then replaced by another container in its record.
    ASSERT_EQ(Create("first", &old), kOk);
    ASSERT_EQ(SKF_CloseContainer(old), kOk);
    ASSERT_EQ(Open("first", &old), kOk);
    HCONTAINER tmp = nullptr;
    // A deletion in this process closes the handle; the entry is put back
    // afterwards as a deletion in another process leaves it (the test below
    // does that with a real second process).
    const ContainerSlot saved = *SlotOf(old);
    ASSERT_EQ(Delete("first"), kOk);
    // "second" takes record 0, which "first" has just left, so both share the same file
    // identifiers.
    ASSERT_EQ(Create("second", &tmp), kOk);
    // Looking for handle 0 finds a free entry. This happens after "second" got its own entry, so
    // putting the old one back does not overwrite it.
    const int i = FindHandle(Sessions.conh, 0);
    ASSERT_NE(i, kNoSlot);
    Sessions.conh[i] = saved;
    const HCONTAINER stale = ToHandle(saved.Handle);
    // The handle is in the table again, but its entry says "first" while the record holds
    // "second". Finding the entry is therefore not enough for a call to accept the handle.
    EXPECT_EQ(SKF_GetContainerType(stale, &type), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    BYTE cert[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(SKF_ImportCertificate(stale, TRUE, cert, sizeof(cert)),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    // 0x2120 is the signature certificate file of record 0. Without the refusal, the import would
    // have given "second" a certificate meant for "first".
    EXPECT_FALSE(EfExists(0x2120)) << "nothing written into the new container";
    ULONG len = 0;
    EXPECT_EQ(SKF_ExportCertificate(stale, TRUE, nullptr, &len), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_GetContainerType(tmp, &type), kOk) << "the new container's own handle works";
}

TEST_F(ContainerTest, AnotherProcessReplacingTheContainer) {
    // One pipe tells the child to start and the other brings its result back. Both are made before
    // the fork so that the two processes share them.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_TRUE(StartKey("k0"));
    // The fork comes after the key is started but before the parent connects, so the child
    // inherits no open device and makes its own connection.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        // The child waits here until the parent has created "first" and checked its handle;
        // starting earlier, it would find no container to replace.
        if (read(go[0], &c, 1) != 1) _exit(2);
        char names[64];
        ULONG size = sizeof(names);
        DEVHANDLE h = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER made = nullptr;
        char dev[] = "Veltrane UsbKey HID 0", appName[] = "APP", pin[] = "Us3r#Pin", first[] = "first",
             second[] = "second";
        ULONG retry = 0;
        // The chain stops at the first failure. PIN verification must precede the last two calls,
        // because deleting and creating are refused without a logged-in user.
        const bool ok = SKF_EnumDev(1, names, &size) == SAR_OK && SKF_ConnectDev(dev, &h) == SAR_OK &&
                        SKF_OpenApplication(h, appName, &app) == SAR_OK &&
                        SKF_VerifyPIN(app, USER_TYPE, pin, &retry) == SAR_OK &&
                        SKF_DeleteContainer(app, first) == SAR_OK &&
                        SKF_CreateContainer(app, second, &made) == SAR_OK;
        const char r = ok ? 1 : 0;
        // _exit leaves without running the test framework's clean-up, which belongs to the parent.
        // Status 0 needs both a successful replacement and a delivered result byte.
        _exit(write(done[1], &r, 1) == 1 && ok ? 0 : 3);
    }
    dev_ = ConnectKey(0);
    ASSERT_EQ(e2e::DevAuth(dev_), kOk);
    ASSERT_EQ(e2e::CreateApp(dev_, e2e::AppParams{}, &app_), kOk);
    ASSERT_EQ(Login(), kOk);
    HCONTAINER h = nullptr;
    ASSERT_EQ(Create("first", &h), kOk);
    ULONG type = 0;
    // The handle works before the child is released, so its later refusal can only come from what
    // happened since.
    ASSERT_EQ(SKF_GetContainerType(h, &type), kOk);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    char r = 0;
    // This read blocks until the child has replaced the container, and waitpid then makes sure it
    // has exited before the parent goes on.
    ASSERT_EQ(read(done[0], &r, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(r, 1);
    // "second" stands in record 0 now, where "first" stood.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Containers().records[0].name)), "second");
    // Without this login the import below would answer SAR_USER_NOT_LOGGED_IN before looking at
    // the handle, and the test would say nothing about stale handles.
    ASSERT_EQ(Login(), kOk);  // the other process's application opening logged the user out
    EXPECT_EQ(SKF_GetContainerType(h, &type), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    BYTE cert[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(SKF_ImportCertificate(h, TRUE, cert, sizeof(cert)), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_FALSE(EfExists(0x2120));
}

TEST_F(ContainerTest, DeletingTheApplicationClosesItsContainers) {
    Begin();
    HCONTAINER h = nullptr;
    ASSERT_EQ(Create("inside", &h), kOk);
    std::string name = e2e::AppParams{}.name;
    ASSERT_EQ(SKF_DeleteApplication(dev_, name.data()), kOk);
    ULONG type = 0;
    EXPECT_EQ(SKF_GetContainerType(h, &type), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    ULONG len = 0;
    EXPECT_EQ(SKF_ExportCertificate(h, TRUE, nullptr, &len), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    // The deletion has already removed the entry, so even closing is refused and a caller has
    // nothing left to release.
    EXPECT_EQ(SKF_CloseContainer(h), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(ContainerSlotsInUse(), 0);
}

TEST_F(ContainerTest, DeleteReportsARecordThatCannotBeCleared) {
    Begin();
    HCONTAINER h = nullptr;
    // The container has to exist before the key is restarted with the refusal, since creating it
    // also writes the list.
    ASSERT_EQ(Create("stuck", &h), kOk);
    // The key now refuses every UPDATE BINARY: the record cannot be cleared.
    SKF_DisConnectDev(dev_);
    StopKey("k0");
    // The same key comes back with its stored data. D6 is the instruction byte of UPDATE BINARY,
    // and each such command now answers with status 6581, while reads and the login still work.
    ASSERT_TRUE(StartKey("k0", {"--status", "D6=6581"}));
    dev_ = ConnectKey(0);
    std::string appName = e2e::AppParams{}.name;
    ASSERT_EQ(SKF_OpenApplication(dev_, appName.data(), &app_), kOk);
    ASSERT_EQ(Login(), kOk);
    EXPECT_EQ(Delete("stuck"), static_cast<ULONG>(SAR_WRITEFILEERR));
    EXPECT_EQ(Containers().records[0].inUse, 1) << "still recorded, and reported so";
    // The handle dates from before the restart. Because the record could not be cleared, the
    // failed deletion must not drop it: the container still exists.
    EXPECT_NE(SlotOf(h), nullptr) << "its handle stays";
}

TEST_F(ContainerTest, BadInput) {
    Begin();
    HCONTAINER h = nullptr;
    ASSERT_EQ(Create("keep", &h), kOk);
    // The raw bytes are kept so that the last check notices a change anywhere in the list, not
    // only in the record of "keep".
    const auto before = ReadEf(kContainerListFid);
    std::string empty, tooLong(65, 'x'), keep = "keep";
    HCONTAINER out = nullptr;
    ULONG size = 0, type = 0;
    struct Case {
        const char* what;
        ULONG rc, expected;
    };
    // The calls run in this order while the array is filled, and the loop only compares. "keep"
    // already exists, so the null output handle is refused before the name is looked up; otherwise
    // the result would be SAR_FAIL. The last row shows that an application handle does not pass
    // for a container handle.
    const Case cases[] = {
        {"create empty", SKF_CreateContainer(app_, empty.data(), &out), SAR_INDATALENERR},
        {"create 65", SKF_CreateContainer(app_, tooLong.data(), &out), SAR_INDATALENERR},
        {"create null name", SKF_CreateContainer(app_, nullptr, &out), SAR_INDATALENERR},
        {"create null handle out", SKF_CreateContainer(app_, keep.data(), nullptr), SAR_INVALIDPARAMERR},
        {"open empty", SKF_OpenContainer(app_, empty.data(), &out), SAR_INDATALENERR},
        {"open 65", SKF_OpenContainer(app_, tooLong.data(), &out), SAR_INDATALENERR},
        {"delete empty", SKF_DeleteContainer(app_, empty.data()), SAR_INDATALENERR},
        {"delete 65", SKF_DeleteContainer(app_, tooLong.data()), SAR_INDATALENERR},
        {"enum null size", SKF_EnumContainer(app_, nullptr, nullptr), SAR_INVALIDPARAMERR},
        {"enum bad handle", SKF_EnumContainer(reinterpret_cast<HAPPLICATION>(0x77), nullptr, &size),
         SAR_INVALIDHANDLEERR},
        {"type null", SKF_GetContainerType(h, nullptr), SAR_INVALIDPARAMERR},
        {"type handle 0", SKF_GetContainerType(nullptr, &type), SAR_INVALIDHANDLEERR},
        {"type app handle", SKF_GetContainerType(reinterpret_cast<HCONTAINER>(app_), &type),
         SAR_INVALIDHANDLEERR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    ASSERT_EQ(SKF_ClearSecureState(app_), kOk);
    // With a user, creating "keep" again would give SAR_FAIL and deleting it would succeed, so
    // both results show that the login is checked first.
    EXPECT_EQ(SKF_CreateContainer(app_, keep.data(), &out), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(SKF_DeleteContainer(app_, keep.data()), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(ReadEf(kContainerListFid), before) << "no refused call changed the list";
}

}  // namespace
