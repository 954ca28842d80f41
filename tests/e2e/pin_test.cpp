// The PIN functions against a real virtual key: tries left, locking,
// unblocking with the administrator PIN, changing both PINs, PIN state, and
// what the log never holds.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app_helpers.h"
#include "frame/tables.h"
#include "vkey_fixture.h"

namespace {

using e2e::AppParams;
using e2e::VKeyTest;

// Shared fixture: params_ holds the PINs and retry counts the application is made with, and dev_
// is the handle of the current connection. A test that needs other settings changes params_ before
// calling MakeApplication, since that is when they are used.
class PinTest : public VKeyTest {
  protected:
    // A key with one application: user PIN with 4 tries, admin PIN with 6.
    HAPPLICATION MakeApplication(const std::vector<std::string>& options = {}) {
        // The steps depend on each other: the device authentication needs the connection, and
        // creating the application comes after both. They use EXPECT rather than ASSERT because a
        // fatal assertion can only be used in a function returning void; after a failure the
        // caller may therefore get a null handle.
        EXPECT_TRUE(StartKey("k0", options));
        dev_ = ConnectKey(0);
        EXPECT_EQ(e2e::DevAuth(dev_), static_cast<ULONG>(SAR_OK));
        HAPPLICATION app = nullptr;
        EXPECT_EQ(e2e::CreateApp(dev_, params_, &app), static_cast<ULONG>(SAR_OK));
        return app;
    }
    // The PIN is taken by value because SKF_VerifyPIN wants a non-const pointer; the copy gives it
    // a writable, null-terminated buffer, so constants can be passed too.
    ULONG Verify(HAPPLICATION app, ULONG type, std::string pin, ULONG* retry) {
        return SKF_VerifyPIN(app, type, pin.data(), retry);
    }
    ULONG RemainingUserTries(HAPPLICATION app) {
        // 99 and 7 are values the call should not return, so a result left unwritten shows up as a
        // mismatch. The maximum is expected to be 10 even though the application is made with 4
        // tries, so only the remaining count follows the key's real counter.
        ULONG max = 0, remain = 99;
        BOOL isDefault = 7;
        EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &isDefault), static_cast<ULONG>(SAR_OK));
        EXPECT_EQ(max, 10u);
        EXPECT_EQ(isDefault, 0);
        return remain;
    }
    DEVHANDLE dev_ = nullptr;
    AppParams params_;
};

TEST_F(PinTest, WrongUserPinCountsDownLocksAndIsUnblocked) {
    HAPPLICATION app = MakeApplication();
    // 77 marks the count as not yet written. A successful verification must overwrite it with 0,
    // so 0 alone does not mean locked: the return code has to be read first.
    ULONG retry = 77;
    ASSERT_EQ(Verify(app, USER_TYPE, params_.userPin, &retry), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(retry, 0u);
    EXPECT_EQ(RemainingUserTries(app), 4u);

    // 63C3, 63C2, 63C1: wrong, with the tries left; 63C0: locked.
    for (ULONG left : {3u, 2u, 1u}) {
        // From 4 tries, three wrong PINs leave 3, 2 and 1. The count from SKF_VerifyPIN is
        // compared with the one from SKF_GetPINInfo, and as the next round is only one lower,
        // asking for the information costs no try.
        retry = 77;
        EXPECT_EQ(Verify(app, USER_TYPE, e2e::kWrongPin, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
        EXPECT_EQ(retry, left);
        EXPECT_EQ(RemainingUserTries(app), left);
    }
    // The fourth wrong PIN uses up the last try, so this same call already answers locked instead
    // of incorrect.
    retry = 77;
    EXPECT_EQ(Verify(app, USER_TYPE, e2e::kWrongPin, &retry), static_cast<ULONG>(SAR_PIN_LOCKED));
    EXPECT_EQ(retry, 0u);
    // Now even the right PIN meets a blocked PIN (6983).
    EXPECT_EQ(Verify(app, USER_TYPE, params_.userPin, &retry), static_cast<ULONG>(SAR_PIN_LOCKED));
    EXPECT_EQ(RemainingUserTries(app), 0u);

    // Unblocking: a wrong administrator PIN counts down the admin tries.
    std::string wrongAdmin = e2e::kWrongAdminPin, admin = params_.adminPin, newUser = e2e::kNewUserPin;
    retry = 77;
    // The failed call takes the administrator count from 6 to 5 and, as the checks below need the
    // right administrator PIN to succeed, leaves the user PIN still to be unblocked.
    EXPECT_EQ(SKF_UnblockPIN(app, wrongAdmin.data(), newUser.data(), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 5u);
    ASSERT_EQ(SKF_UnblockPIN(app, admin.data(), newUser.data(), &retry), static_cast<ULONG>(SAR_OK));
    // Unblocking does two things: it puts the user count back to its full 4 and replaces the PIN,
    // so the old one now counts as wrong.
    EXPECT_EQ(RemainingUserTries(app), 4u);
    EXPECT_EQ(Verify(app, USER_TYPE, params_.userPin, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(Verify(app, USER_TYPE, newUser, &retry), static_cast<ULONG>(SAR_OK));
}

TEST_F(PinTest, AdministratorPinVerification) {
    HAPPLICATION app = MakeApplication();
    ULONG retry = 77;
    EXPECT_EQ(Verify(app, ADMIN_TYPE, e2e::kWrongAdminPin, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 5u);
    EXPECT_EQ(Verify(app, ADMIN_TYPE, params_.adminPin, &retry), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(retry, 0u);
    // The administrator is logged in: an application that is not on the key
    // is not opened without a user.
    std::string missing = "NOPE";
    HAPPLICATION other = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev_, missing.data(), &other),
              static_cast<ULONG>(SAR_APPLICATION_NOT_EXISTS));
}

// The administrator PIN blocked: every function that proves it reports it
// locked (6983 to EXTERNAL AUTHENTICATE), the right PIN included.
TEST_F(PinTest, BlockedAdministratorPinIsLocked) {
    // This must be set before MakeApplication, which creates the application from params_. With 2
    // tries the first wrong PIN leaves 1 and the second locks.
    params_.adminRetry = 2;
    HAPPLICATION app = MakeApplication();
    ULONG retry = 77;
    EXPECT_EQ(Verify(app, ADMIN_TYPE, e2e::kWrongAdminPin, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 1u);
    EXPECT_EQ(Verify(app, ADMIN_TYPE, e2e::kWrongAdminPin, &retry),
              static_cast<ULONG>(SAR_PIN_LOCKED));  // 63C0
    std::string admin = params_.adminPin, fresh = e2e::kFreshAdminPin, user = e2e::kNewUserPin;
    // The lambdas capture the strings by reference and pass their buffers, so the strings must
    // outlive the table. All three calls use the right administrator PIN, so only the lock can
    // explain a refusal.
    const std::vector<std::pair<const char*, std::function<ULONG(ULONG*)>>> calls = {
        {"verify", [&](ULONG* r) { return Verify(app, ADMIN_TYPE, admin, r); }},
        {"change", [&](ULONG* r) { return SKF_ChangePIN(app, ADMIN_TYPE, admin.data(), fresh.data(), r); }},
        {"unblock", [&](ULONG* r) { return SKF_UnblockPIN(app, admin.data(), user.data(), r); }},
    };
    for (const auto& [what, call] : calls) {
        retry = 77;
        EXPECT_EQ(call(&retry), static_cast<ULONG>(SAR_PIN_LOCKED)) << what;
        EXPECT_EQ(retry, 0u) << what;
    }
}

// A key pulled out after a real answer (63C3): no PIN function reports the
// old status word; each says the key is gone, or the code of the step that
// failed (no challenge for the administrator proof).
TEST_F(PinTest, PulledKeyGivesNoInventedPinResults) {
    HAPPLICATION app = MakeApplication();
    ULONG retry = 77;
    // This wrong PIN leaves a genuine answer with 3 tries behind. If a later call reused it, the
    // call would report an incorrect PIN and 3 instead of the expected code and 0.
    ASSERT_EQ(Verify(app, USER_TYPE, e2e::kWrongPin, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    ASSERT_EQ(retry, 3u);
    StopKey("k0");
    std::string user = params_.userPin, admin = params_.adminPin, fresh = e2e::kFreshUserPin;
    // The expected code depends on the first exchange that fails: the user PIN calls meet the
    // missing key directly, while the administrator calls first ask it for a challenge and fail
    // there.
    const std::vector<std::tuple<const char*, std::function<ULONG(ULONG*)>, ULONG>> calls = {
        {"verify user", [&](ULONG* r) { return Verify(app, USER_TYPE, user, r); }, SAR_DEVICE_REMOVED},
        {"change user", [&](ULONG* r) { return SKF_ChangePIN(app, USER_TYPE, user.data(), fresh.data(), r); },
         SAR_DEVICE_REMOVED},
        {"verify admin", [&](ULONG* r) { return Verify(app, ADMIN_TYPE, admin, r); }, SAR_GENRANDERR},
        {"unblock", [&](ULONG* r) { return SKF_UnblockPIN(app, admin.data(), fresh.data(), r); },
         SAR_GENRANDERR},
    };
    for (const auto& [what, call, rc] : calls) {
        retry = 77;
        EXPECT_EQ(call(&retry), rc) << what;
        EXPECT_EQ(retry, 0u) << what;
    }
    ULONG max = 0, remain = 99;
    BOOL isDefault = 7;
    EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &isDefault),
              static_cast<ULONG>(SAR_DEVICE_REMOVED));
    // Unlike the PIN calls above, which set their count to 0, a failed SKF_GetPINInfo leaves the
    // caller's variable as it was.
    EXPECT_EQ(remain, 99u) << "nothing reported";
}

TEST_F(PinTest, ChangingBothPins) {
    HAPPLICATION app = MakeApplication();
    std::string user = params_.userPin, admin = params_.adminPin, newUser = e2e::kFreshUserPin,
                newAdmin = e2e::kFreshAdminPin;
    std::string wrong = e2e::kWrongPin;
    ULONG retry = 77;
    // A change proves the old PIN first, so a wrong one costs a try just as in verification: 4
    // becomes 3 and the PIN stays the same, which the next change with the right PIN confirms.
    EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, wrong.data(), newUser.data(), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 3u);
    ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, user.data(), newUser.data(), &retry), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(Verify(app, USER_TYPE, user, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(Verify(app, USER_TYPE, newUser, &retry), static_cast<ULONG>(SAR_OK));

    // The wrong user PIN serves here as a wrong administrator PIN. It is charged to the
    // administrator's own counter, 6 to 5, whatever was spent on the user PIN above.
    EXPECT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, wrong.data(), newAdmin.data(), &retry),
              static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(retry, 5u);
    ASSERT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, admin.data(), newAdmin.data(), &retry),
              static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(Verify(app, ADMIN_TYPE, admin, &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    EXPECT_EQ(Verify(app, ADMIN_TYPE, newAdmin, &retry), static_cast<ULONG>(SAR_OK));
    // Unblocking takes the new administrator PIN.
    std::string again = "Ag41n#Usr";
    EXPECT_EQ(SKF_UnblockPIN(app, admin.data(), again.data(), &retry), static_cast<ULONG>(SAR_PIN_INCORRECT));
    // The user PIN is not blocked at this point, so this also shows that SKF_UnblockPIN can set a
    // new user PIN at any time, given the right administrator PIN.
    EXPECT_EQ(SKF_UnblockPIN(app, newAdmin.data(), again.data(), &retry), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(Verify(app, USER_TYPE, again, &retry), static_cast<ULONG>(SAR_OK));
}

TEST_F(PinTest, BadLengthsTypesAndHandles) {
    HAPPLICATION app = MakeApplication();
    std::string good = params_.userPin, admin = params_.adminPin;
    // 17 is one character too long and 5 is too short where a minimum applies. pin16 fills the new
    // PIN's place in calls where another argument is the one under test.
    const std::string pin17(17, '7'), pin16(16, '6'), pin5(5, '5');
    ULONG retry = 77;
    struct Case {
        const char* what;
        std::function<ULONG()> call;
        ULONG rc;
    };
    // Casting away const only suits functions that read the PIN, because the pin strings are const
    // objects and must not be written through this pointer. The pointer is valid as long as the
    // string it came from.
    auto s = [](const std::string& v) { return const_cast<char*>(v.c_str()); };
    const Case cases[] = {
        {"verify 17", [&] { return SKF_VerifyPIN(app, USER_TYPE, s(pin17), &retry); }, SAR_PIN_LEN_RANGE},
        {"verify admin 5", [&] { return SKF_VerifyPIN(app, ADMIN_TYPE, s(pin5), &retry); },
         SAR_PIN_LEN_RANGE},
        {"verify type 2", [&] { return SKF_VerifyPIN(app, 2, s(good), &retry); }, SAR_NOTSUPPORTYETERR},
        {"verify null", [&] { return SKF_VerifyPIN(app, USER_TYPE, nullptr, &retry); }, SAR_INVALIDPARAMERR},
        {"verify null count", [&] { return SKF_VerifyPIN(app, USER_TYPE, s(good), nullptr); },
         SAR_INVALIDPARAMERR},
        {"change old 5", [&] { return SKF_ChangePIN(app, USER_TYPE, s(pin5), s(pin16), &retry); },
         SAR_PIN_LEN_RANGE},
        {"change new 17", [&] { return SKF_ChangePIN(app, USER_TYPE, s(good), s(pin17), &retry); },
         SAR_PIN_LEN_RANGE},
        {"change type 2", [&] { return SKF_ChangePIN(app, 2, s(good), s(pin16), &retry); },
         SAR_NOTSUPPORTYETERR},
        {"unblock admin 5", [&] { return SKF_UnblockPIN(app, s(pin5), s(pin16), &retry); },
         SAR_PIN_LEN_RANGE},
        {"unblock new 17", [&] { return SKF_UnblockPIN(app, s(admin), s(pin17), &retry); },
         SAR_PIN_LEN_RANGE},
        {"info admin",
         [&] {
             ULONG a, b;
             BOOL c;
             return SKF_GetPINInfo(app, ADMIN_TYPE, &a, &b, &c);
         },
         SAR_NOTSUPPORTYETERR},
        {"info type 7",
         [&] {
             ULONG a, b;
             BOOL c;
             return SKF_GetPINInfo(app, 7, &a, &b, &c);
         },
         SAR_NOTSUPPORTYETERR},
        {"info null", [&] { return SKF_GetPINInfo(app, USER_TYPE, nullptr, nullptr, nullptr); },
         SAR_INVALIDPARAMERR},
    };
    // Each row holds a call that runs only here, after the whole table is built. The message names
    // the row, which is the only way to tell apart the many rows expecting the same code.
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.rc) << c.what;
    // None of them spent a try.
    EXPECT_EQ(RemainingUserTries(app), 4u);

    // Handles: 0, unknown, the device's (another table).
    for (HANDLE bad :
         {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x4321), static_cast<HANDLE>(dev_)}) {
        ULONG a = 0, b = 0;
        BOOL c = 0;
        EXPECT_EQ(SKF_VerifyPIN(bad, USER_TYPE, s(good), &retry), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
        EXPECT_EQ(SKF_ChangePIN(bad, USER_TYPE, s(good), s(pin16), &retry),
                  static_cast<ULONG>(SAR_INVALIDHANDLEERR));
        EXPECT_EQ(SKF_UnblockPIN(bad, s(admin), s(pin16), &retry), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
        EXPECT_EQ(SKF_GetPINInfo(bad, USER_TYPE, &a, &b, &c), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
        EXPECT_EQ(SKF_ClearSecureState(bad), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    }
}

TEST_F(PinTest, EmptyAndShortUserPinsGoAsSixBytes) {
    // A user PIN of five characters or fewer is sent zero-filled to six
    // bytes: a wrong one costs a try like any other.
    HAPPLICATION app = MakeApplication();
    // The user PIN has no lower limit in verification, whereas SKF_ChangePIN refuses an old user
    // PIN of five characters before it reaches the key. Two wrong PINs here take the count from 4
    // to 2.
    ULONG retry = 0;
    for (const char* pin : {"", "abc"}) {
        std::string p = pin;
        EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, p.data(), &retry), static_cast<ULONG>(SAR_PIN_INCORRECT))
            << pin;
    }
    EXPECT_EQ(retry, 2u);
}

// One row of the fault table: the options the key is restarted with, the call made against it, and
// the result expected. The call also receives the fixture, which the functions below leave unused.
struct KeyFault {
    const char* what;
    std::vector<std::string> options;
    std::function<ULONG(HAPPLICATION, PinTest*)> call;
    ULONG rc;
};

// GoogleTest finds this function through the parameter's namespace and uses it to print a row by
// its description instead of as raw bytes. It has to stay in the same namespace as KeyFault.
void PrintTo(const KeyFault& f, std::ostream* os) {
    *os << f.what;
}

class PinFaults : public PinTest, public ::testing::WithParamInterface<KeyFault> {};

// Each refusal of the key, started after the application was made.
TEST_P(PinFaults, Refusals) {
    const KeyFault& f = GetParam();
    HAPPLICATION app = MakeApplication();
    // The application is made on a key without faults because its creation has checks of its own,
    // which a refused command could make fail before the call under test is reached.
    StopKey("k0");
    ASSERT_TRUE(StartKey("k0", f.options));
    // The restart needs a new connection, so dev_ is replaced, but app is still the handle
    // obtained before it.
    dev_ = ConnectKey(0);
    // The application entry outlives the key's restart; reselecting its
    // directory makes it the key's current one again.
    ASSERT_EQ(SKF_ClearSecureState(app), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(f.call(app, this), f.rc);
}

// Only the return code counts here. The same call serves two rows: status 6983 must come back as
// locked, while 6985, which carries no count, must come back as an incorrect PIN.
ULONG VerifyUser(HAPPLICATION app, PinTest*) {
    ULONG retry = 0;
    std::string pin = e2e::kUserPin;
    return SKF_VerifyPIN(app, USER_TYPE, pin.data(), &retry);
}

// The administrator PIN change whose key-record write fails reports the user
// PIN's tries left.
ULONG ChangeAdminWriteRefused(HAPPLICATION app, PinTest*) {
    ULONG retry = 0;
    std::string pin = e2e::kAdminPin, fresh = e2e::kFreshAdminPin;
    const ULONG rc = SKF_ChangePIN(app, ADMIN_TYPE, pin.data(), fresh.data(), &retry);
    // The row can compare only one number, so the count is folded into it. With the right code but
    // a count of 3, the top bit is set and the result no longer equals SAR_PIN_INCORRECT, while
    // the original code can still be read in the failure message.
    return rc == SAR_PIN_INCORRECT && retry == 4 ? SAR_PIN_INCORRECT : rc | 0x80000000u;
}

ULONG GetInfoWithoutData(HAPPLICATION app, PinTest*) {
    ULONG max = 0, remain = 99;
    BOOL d = 1;
    const ULONG rc = SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &d);
    // The call succeeds even though the key refuses the data: the maximum is still 10 and the
    // remaining count is 0. Since remain starts at 99, the 0 shows that it was written and not
    // just left alone.
    return rc == SAR_OK && max == 10 && remain == 0 ? SAR_OK : rc | 0x80000000u;
}

ULONG UnblockRefused(HAPPLICATION app, PinTest*) {
    ULONG retry = 0;
    std::string admin = e2e::kAdminPin, fresh = e2e::kNewUserPin;
    return SKF_UnblockPIN(app, admin.data(), fresh.data(), &retry);
}

INSTANTIATE_TEST_SUITE_P(
    Key, PinFaults,
    ::testing::Values(KeyFault{"verify blocked", {"--status", "20=6983"}, VerifyUser, SAR_PIN_LOCKED},
                      KeyFault{"verify refused", {"--status", "20=6985"}, VerifyUser, SAR_PIN_INCORRECT},
                      KeyFault{"admin change write refused",
                               {"--status", "D4=6985"},
                               ChangeAdminWriteRefused,
                               SAR_PIN_INCORRECT},
                      KeyFault{"pin info refused", {"--refuse-get-data"}, GetInfoWithoutData, SAR_OK},
                      KeyFault{
                          "unblock refused", {"--status", "5E=6985"}, UnblockRefused, SAR_PIN_INCORRECT}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in test names, so "verify
        // blocked" becomes "verify_blocked". Descriptions must still differ after this
        // replacement. The cast is needed because isalnum is undefined for negative char values.
        std::string n = info.param.what;
        for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

// After a full run with logging on, the day's log holds none of the PINs or
// keys used, neither as text nor as a dump.
TEST_F(PinTest, LogHoldsNoPinOrKey) {
    // Logging is turned on before the application is made, so that the device authentication and
    // the PINs passed at creation are searched for as well.
    EnableLog();
    HAPPLICATION app = MakeApplication();
    std::string user = params_.userPin, admin = params_.adminPin, newUser = e2e::kLogNewUserPin,
                newAdmin = e2e::kLogNewAdminPin;
    ULONG retry = 0;
    ASSERT_EQ(Verify(app, USER_TYPE, user, &retry), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(Verify(app, ADMIN_TYPE, admin, &retry), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, user.data(), newUser.data(), &retry), static_cast<ULONG>(SAR_OK));
    ASSERT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, admin.data(), newAdmin.data(), &retry),
              static_cast<ULONG>(SAR_OK));
    // Each step relies on the one before: the administrator PIN was just changed, so only newAdmin
    // can unblock, and the user PIN goes back to its first value. All four PINs have then passed
    // through the library.
    ASSERT_EQ(SKF_UnblockPIN(app, newAdmin.data(), user.data(), &retry), static_cast<ULONG>(SAR_OK));
    const std::string text = LogText();
    // Dumps break their lines every 16 bytes: search them joined too.
    std::string log = text + "\n";
    // The joined copy follows the original text, with a line break between them so that no match
    // can span the two. Dropping each CR LF pair turns "0a " at the end of one line and "ff " on
    // the next into "0a ff ", so a value dumped across lines is still found.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\r\n") == 0) {
            ++i;
            continue;
        }
        log += text[i];
    }
    // Without these two checks an empty log, or one lacking the exchange with the key, would pass
    // all the searches below.
    ASSERT_NE(log.find("SKF_VerifyPIN in:"), std::string::npos);
    ASSERT_NE(log.find("device_transmit_hid IN 0"), std::string::npos);

    // This builds the text a dump of the bytes would show: "ab" becomes "61 62 ". The unsigned
    // char keeps bytes from 0x80 up at two digits; a negative char would print as eight and be cut
    // off by the four-byte buffer.
    auto dump = [](const std::string& bytes) {
        std::string out;
        char b[4];
        for (unsigned char c : bytes) {
            snprintf(b, sizeof(b), "%02x ", c);
            out += b;
        }
        return out;
    };
    // The unblock key in the log's hex form (the built-in value).
    const std::string unblockKey = "\x7d\xa8\x14\xe2\xa9\x51\x99\xff\xbf\x2c\x45\x80\x84\xf5\xcb\x53";
    // The length is given because the key is binary: without it the string would end at the first
    // zero byte.
    const std::string devAuthKey(reinterpret_cast<const char*>(e2e::kDefaultDevAuthKey), 16);
    for (const std::string& secret : {user, admin, newUser, newAdmin}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(dump(secret)), std::string::npos) << secret;
    }
    // Unlike the PIN checks, these print no value on failure, so the keys do not end up in the
    // test output through the message.
    for (const std::string& secret : {unblockKey, devAuthKey}) {
        EXPECT_EQ(log.find(dump(secret)), std::string::npos);
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
    EXPECT_EQ(log.find("1234567812345678"), std::string::npos);
}

}  // namespace
