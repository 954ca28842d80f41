// The application functions against a real virtual key: device
// authentication, creation (deleting what is there), enumeration, deletion,
// opening with and without a logged-in user, and bad input.
#include <cstring>
#include <string>

#include "app_helpers.h"
#include "frame/tables.h"
#include "vkey_fixture.h"

namespace {

using e2e::AppParams;
using e2e::CreateApp;
using e2e::DevAuth;
using e2e::EnumApps;
using e2e::VKeyTest;

// Most tests get a fresh key through Connect. The two about a failed creation call StartKey
// themselves, because they must hand the virtual key a fault option. Results are checked both
// through the SKF calls and in the library's own tables (Sessions.apph, DevAuthPassed).
class ApplicationTest : public VKeyTest {
  protected:
    // A failed start is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a
    // function that returns a value. The connection is tried even then, so the handle may be null.
    DEVHANDLE Connect() {
        EXPECT_TRUE(StartKey("k0"));
        return ConnectKey(0);
    }
};

// Reads the identifier from the library's handle table, high byte first: AppFid {0x00, 0xFF} gives
// 0x00FF. A handle that is not live gives 0, so comparing the result with a nonzero identifier
// also shows that the handle is live.
uint16_t AppFidOf(HAPPLICATION app) {
    const int i = FindLiveHandle(Sessions.apph, HandleValue(app));
    if (i == kNoSlot) return 0;
    return static_cast<uint16_t>(Sessions.apph[i].AppFid[0] << 8 | Sessions.apph[i].AppFid[1]);
}

TEST_F(ApplicationTest, DeviceAuthenticationWithTheKeysOwnCipher) {
    DEVHANDLE h = Connect();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(e2e::DevAuthWithKey(h, e2e::kDefaultDevAuthKey, /*corrupt=*/true),
              static_cast<ULONG>(SAR_FAIL));
    // Checked while no authentication has yet succeeded, so this shows that a refused proof does
    // not set the flag. That a refusal also takes back an earlier success is tested with the
    // deletion below.
    EXPECT_EQ(DevAuthPassed, 0);
    BYTE wrongKey[16] = {};
    EXPECT_EQ(e2e::DevAuthWithKey(h, wrongKey), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(DevAuthPassed, 1);
}

TEST_F(ApplicationTest, CreationDeletesTheApplicationThereAndTakes00FF) {
    DEVHANDLE h = Connect();
    ASSERT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    ULONG size = 99;
    // With nothing on the key the stated size is 0, and EnumApps returns before it asks for the
    // list itself.
    EXPECT_TRUE(EnumApps(h, &size).empty());
    EXPECT_EQ(size, 0u);

    AppParams p;
    p.name = "OLD";
    HAPPLICATION first = nullptr;
    ASSERT_EQ(CreateApp(h, p, &first), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(AppFidOf(first), 0x00FF);
    EXPECT_EQ(EnumApps(h, &size), std::vector<std::string>{"OLD"});
    EXPECT_EQ(size, 6u);  // "OLD", its zero byte, two zero bytes

    p.name = "NEW";
    HAPPLICATION second = nullptr;
    ASSERT_EQ(CreateApp(h, p, &second), static_cast<ULONG>(SAR_OK));
    // NEW gets the identifier OLD had, because OLD's directory is deleted before a new one is
    // made. A table entry left over from OLD would therefore name NEW's directory, which is why
    // the old handle has to die with its application.
    EXPECT_EQ(AppFidOf(second), 0x00FF);
    EXPECT_EQ(EnumApps(h), std::vector<std::string>{"NEW"});
    // Deleting OLD cleared its entry.
    EXPECT_EQ(SKF_CloseApplication(first), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_CloseApplication(second), static_cast<ULONG>(SAR_OK));
}

TEST_F(ApplicationTest, EnumerationSizes) {
    DEVHANDLE h = Connect();
    ASSERT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    // The size is the name's length plus 3: its own zero byte and two more. "A" gives 1 + 3 = 4
    // and the 32-character name 32 + 3 = 35. A name of 33 characters is refused, as the bad-input
    // test shows. Each creation replaces the previous application, so one name is listed per pass.
    const std::pair<std::string, ULONG> cases[] = {{"A", 4}, {std::string(32, 'N'), 35}};
    for (const auto& [name, expected] : cases) {
        AppParams p;
        p.name = name;
        HAPPLICATION app = nullptr;
        ASSERT_EQ(CreateApp(h, p, &app), static_cast<ULONG>(SAR_OK));
        ULONG size = 0;
        EXPECT_EQ(EnumApps(h, &size), std::vector<std::string>{name});
        EXPECT_EQ(size, expected);
    }
    // A buffer shorter than the list: nothing written, the size needed.
    char small[8];
    // The short-buffer check relies on the loop's last case still being on the key: its list needs
    // 35 bytes and the buffer has 8. With the cases swapped, the 4-byte list of "A" would fit. The
    // fill pattern shows whether the buffer was touched.
    std::memset(small, 0x5A, sizeof(small));
    ULONG stated = sizeof(small);
    EXPECT_EQ(SKF_EnumApplication(h, small, &stated), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(stated, 35u);
    EXPECT_EQ(small[0], 0x5A);
}

TEST_F(ApplicationTest, CreationRefusesBadInput) {
    DEVHANDLE h = Connect();
    AppParams good;
    // A marker that is never used as a handle. It must still be there after each refusal, which
    // shows that a failed creation leaves the caller's variable alone.
    HAPPLICATION app = reinterpret_cast<HAPPLICATION>(0x77);
    // Without device authentication.
    EXPECT_EQ(CreateApp(h, good, &app), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    ASSERT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    struct Case {
        const char* what;
        AppParams p;
        ULONG rc;
    };
    // Starts from the valid defaults and changes one field, so a refusal can only come from that
    // field.
    auto with = [](auto change) {
        AppParams p;
        change(p);
        return p;
    };
    // Lengths are tried one step outside the limits: 33 for a name, 5 and 17 for a PIN. Of the
    // retry counts, the low nibble of 16 is 0, that of 17 is 1 and that of 0xFFFFFFFF is 15, so a
    // cut value could look valid and has to be refused before it is sent.
    const Case cases[] = {
        {"empty name", with([](AppParams& p) { p.name = ""; }), SAR_APPLICATION_NAME_INVALID},
        {"33-character name", with([](AppParams& p) { p.name = std::string(33, 'n'); }),
         SAR_APPLICATION_NAME_INVALID},
        {"5-character admin PIN", with([](AppParams& p) { p.adminPin = "12345"; }), SAR_PIN_LEN_RANGE},
        {"17-character admin PIN", with([](AppParams& p) { p.adminPin = std::string(17, '1'); }),
         SAR_PIN_LEN_RANGE},
        {"5-character user PIN", with([](AppParams& p) { p.userPin = "12345"; }), SAR_PIN_LEN_RANGE},
        {"17-character user PIN", with([](AppParams& p) { p.userPin = std::string(17, '1'); }),
         SAR_PIN_LEN_RANGE},
        // A retry count is one nibble on the key: 0 would lock the PIN from
        // the start, 16 and above would be cut.
        {"admin retry 0", with([](AppParams& p) { p.adminRetry = 0; }), SAR_INVALIDPARAMERR},
        {"admin retry 16", with([](AppParams& p) { p.adminRetry = 16; }), SAR_INVALIDPARAMERR},
        {"user retry 0", with([](AppParams& p) { p.userRetry = 0; }), SAR_INVALIDPARAMERR},
        {"user retry 17", with([](AppParams& p) { p.userRetry = 17; }), SAR_INVALIDPARAMERR},
        {"user retry 0xFFFFFFFF", with([](AppParams& p) { p.userRetry = 0xFFFFFFFFu; }), SAR_INVALIDPARAMERR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreateApp(h, c.p, &app), c.rc) << c.what;
        EXPECT_EQ(app, reinterpret_cast<HAPPLICATION>(0x77)) << c.what;
    }
    // The refusals left nothing behind on the key.
    EXPECT_TRUE(EnumApps(h).empty());
    // Direct calls from here on, because AppParams holds strings and cannot carry a null pointer.
    // A null name or PIN gets the same code as one of bad length; a null output pointer is a bad
    // parameter.
    std::string name = "APP", admin = "12345678", user = "12345678";
    EXPECT_EQ(SKF_CreateApplication(h, name.data(), admin.data(), 3, user.data(), 3, 0xFF, nullptr),
              static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_CreateApplication(h, nullptr, admin.data(), 3, user.data(), 3, 0xFF, &app),
              static_cast<ULONG>(SAR_APPLICATION_NAME_INVALID));
    EXPECT_EQ(SKF_CreateApplication(h, name.data(), nullptr, 3, user.data(), 3, 0xFF, &app),
              static_cast<ULONG>(SAR_PIN_LEN_RANGE));

    // Handles: 0, unknown, and one of another table.
    ASSERT_EQ(CreateApp(h, good, &app), static_cast<ULONG>(SAR_OK));
    // The name is that of the application just created, so only the handle can be the reason for
    // the refusal. The last value is a live handle, but of an application: a lookup must search
    // the table of the type it expects.
    for (HANDLE bad :
         {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x12345), static_cast<HANDLE>(app)}) {
        HAPPLICATION other = nullptr;
        EXPECT_EQ(CreateApp(bad, good, &other), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
        EXPECT_EQ(SKF_DeleteApplication(bad, name.data()), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
        EXPECT_EQ(SKF_OpenApplication(bad, name.data(), &other), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
        ULONG size = 0;
        EXPECT_EQ(SKF_EnumApplication(bad, nullptr, &size), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    }
    // The reverse mix-up: a live device handle given where an application's is expected.
    EXPECT_EQ(SKF_CloseApplication(h), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_CloseApplication(nullptr), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(ApplicationTest, DeletionNeedsAuthenticationAndClearsEveryHandle) {
    DEVHANDLE h = Connect();
    ASSERT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    AppParams p;
    HAPPLICATION created = nullptr, a1 = nullptr, a2 = nullptr;
    ASSERT_EQ(CreateApp(h, p, &created), static_cast<ULONG>(SAR_OK));
    std::string name = p.name;
    // Opening adds a table entry each time, so one application now has three handles with the same
    // identifier.
    ASSERT_EQ(SKF_OpenApplication(h, name.data(), &a1), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(SKF_OpenApplication(h, name.data(), &a2), static_cast<ULONG>(SAR_OK));
    EXPECT_NE(a1, a2);
    EXPECT_EQ(AppFidOf(a1), 0x00FF);

    // A new SKF_DevAuth that fails clears the authentication.
    EXPECT_EQ(e2e::DevAuthWithKey(h, e2e::kDefaultDevAuthKey, true), static_cast<ULONG>(SAR_FAIL));
    // The application exists and its name is right, so the lost authentication is the only reason
    // left for the refusal. The enumeration after it shows that nothing was deleted.
    EXPECT_EQ(SKF_DeleteApplication(h, name.data()), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(EnumApps(h), std::vector<std::string>{name});

    ASSERT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    std::string missing = "MISSING", tooLong(33, 'x'), empty;
    EXPECT_EQ(SKF_DeleteApplication(h, missing.data()), static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
    EXPECT_EQ(SKF_DeleteApplication(h, tooLong.data()), static_cast<ULONG>(SAR_APPLICATION_NAME_INVALID));
    EXPECT_EQ(SKF_DeleteApplication(h, empty.data()), static_cast<ULONG>(SAR_APPLICATION_NAME_INVALID));
    ASSERT_EQ(SKF_DeleteApplication(h, name.data()), static_cast<ULONG>(SAR_OK));
    EXPECT_TRUE(EnumApps(h).empty());
    // One deletion by name ends all three handles, not only the one that creation returned.
    for (HAPPLICATION a : {created, a1, a2}) {
        EXPECT_EQ(SKF_CloseApplication(a), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    }
}

TEST_F(ApplicationTest, OpeningWithAndWithoutALoggedInUser) {
    DEVHANDLE h = Connect();
    ASSERT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    AppParams p;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(CreateApp(h, p, &app), static_cast<ULONG>(SAR_OK));
    std::string missing = "ELSEWHERE", name = p.name, userPin = p.userPin;
    HAPPLICATION other = reinterpret_cast<HAPPLICATION>(0x55);
    // The new directory is selected, nobody is logged in: the name is checked.
    EXPECT_EQ(SKF_OpenApplication(h, missing.data(), &other), static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
    EXPECT_EQ(other, reinterpret_cast<HAPPLICATION>(0x55));
    std::string tooLong(33, 'x');
    EXPECT_EQ(SKF_OpenApplication(h, tooLong.data(), &other),
              static_cast<ULONG>(SAR_APPLICATION_NAME_INVALID));
    EXPECT_EQ(SKF_OpenApplication(h, name.data(), nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));

    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, userPin.data(), &retry), static_cast<ULONG>(SAR_OK));
    // A user is logged in: nothing is selected, the name is not checked, and
    // the login survives.
    ASSERT_EQ(SKF_OpenApplication(h, missing.data(), &other), static_cast<ULONG>(SAR_OK));
    // The identifier is that of the directory already selected, whatever name was passed.
    EXPECT_EQ(AppFidOf(other), 0x00FF);
    HAPPLICATION same = nullptr;
    ASSERT_EQ(SKF_OpenApplication(h, name.data(), &same), static_cast<ULONG>(SAR_OK));
    // The unknown name doubles as a probe for the login: it opens only while a user is logged in
    // and gives SAR_APPLICATION_NOT_EXISTS otherwise. Succeeding again after two further opens
    // shows that opening did not log the user out.
    ASSERT_EQ(SKF_OpenApplication(h, missing.data(), &other), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_CloseApplication(other), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_CloseApplication(other), static_cast<ULONG>(SAR_INVALIDHANDLEERR));

    // Clearing the secure state logs the user out: the name is checked again.
    ASSERT_EQ(SKF_ClearSecureState(same), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_OpenApplication(h, missing.data(), &other), static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
}

TEST_F(ApplicationTest, AFailedCreationGivesNoHandle) {
    // The key refuses WRITE KEY: creation stops after the directory was made.
    ASSERT_TRUE(StartKey("k0", {"--status", "D4=6A80"}));
    DEVHANDLE h = ConnectKey(0);
    ASSERT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    AppParams p;
    HAPPLICATION app = reinterpret_cast<HAPPLICATION>(0x66);
    EXPECT_EQ(CreateApp(h, p, &app), static_cast<ULONG>(SAR_USER_PIN_NOT_INITIALIZED));
    EXPECT_EQ(app, reinterpret_cast<HAPPLICATION>(0x66));
    // The unchanged output variable would not reveal an entry taken and never given back, so the
    // table itself is searched.
    for (const ApplicationSlot& a : Sessions.apph) EXPECT_EQ(a.ah, 0u);
    // The unfinished directory is not listed.
    EXPECT_TRUE(EnumApps(h).empty());
}

TEST_F(ApplicationTest, CreationAfterAFailedOneSucceeds) {
    // The first creation stops after CREATE DF, leaving an unfinished
    // directory that neither enumeration nor deletion can reach; the key is
    // then started again without the fault.
    ASSERT_TRUE(StartKey("k0", {"--status", "D4=6A80"}));
    DEVHANDLE h = ConnectKey(0);
    ASSERT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    AppParams p;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(CreateApp(h, p, &app), static_cast<ULONG>(SAR_USER_PIN_NOT_INITIALIZED));
    // The restarted key has to be connected and authenticated afresh. It keeps the name "k0"
    // because the test needs the unfinished directory to still be there: that directory is what
    // makes the new application take 00FE instead of 00FF.
    SKF_DisConnectDev(h);
    StopKey("k0");
    ASSERT_TRUE(StartKey("k0"));
    h = ConnectKey(0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(DevAuth(h), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(CreateApp(h, p, &app), static_cast<ULONG>(SAR_OK));
    // 00FF still answers 9303 (taken); the key replaces the unfinished
    // directory of the same name by the new one.
    EXPECT_EQ(AppFidOf(app), 0x00FE);
    EXPECT_EQ(EnumApps(h), std::vector<std::string>{p.name});
    ULONG retry = 0;
    std::string userPin = p.userPin;
    // A working user PIN shows that the new application is complete, including the key-writing
    // step at which the first creation stopped.
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, userPin.data(), &retry), static_cast<ULONG>(SAR_OK));
}

}  // namespace
