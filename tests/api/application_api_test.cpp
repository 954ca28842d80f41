// The commands that application creation and the PIN functions send, and the
// results of each refusal, against a scripted key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "card/layout.h"
#include "card/pin_commands.h"
#include "frame/tables.h"
#include "mini_card.h"
#include "skf.h"
#include "soft/des.h"

namespace {

using fakes::Bytes;

// The handle of the newest AppCard's device entry. Each constructor overwrites it, so a test that
// builds a card per case passes the right handle without storing it.
uint32_t kDevHandle = 0;

// A scripted key with a device entry: DF selections answer 6A82 (no
// application) unless the test says otherwise.
struct AppCard : MiniCard {
    // Looked up under the two data bytes as one number, so bytes 00 FF are key 0x00FF. An
    // identifier without an entry answers 6A82.
    std::map<uint16_t, uint16_t> dfStatus;  // SELECT DF by identifier
    // Consulted before dfStatus, so an entry for 0xA4 would also override the answers to
    // selections.
    std::map<uint8_t, uint16_t> insStatus;  // any command of this INS
    // Asked first of all. Returning std::nullopt passes the command on to the tables below, so a
    // test can refuse one command and leave the rest alone.
    std::function<std::optional<Bytes>(const Bytes&)> extra;

    // Sessions and DevAuthPassed are process-wide, so the card sets both up from zero instead of
    // relying on what an earlier test left.
    AppCard() {
        std::memset(&Sessions, 0, sizeof(Sessions));
        const int d = MakeHandle(Sessions.devh);
        kDevHandle = Sessions.devh[d].dh;
        std::strcpy(Sessions.devh[d].szDevName, "Veltrane UsbKey HID 0");
        // Without this, creation and deletion stop with SAR_USER_NOT_LOGGED_IN before a command is
        // sent.
        DevAuthPassed = 1;
        // The order of the checks is the order of precedence: extra, insStatus, then the selection
        // rules. The lambda holds `this`, so a card must stay where it was constructed.
        hook = [this](const Bytes& c) -> std::optional<Bytes> {
            if (extra) {
                if (auto r = extra(c)) return r;
            }
            if (auto it = insStatus.find(c[1]); it != insStatus.end()) return Sw(it->second);
            // Selection by identifier (P1 00), with the identifier at offsets 5 and 6 behind the
            // five header bytes. 3F00, the master file, is excluded and falls through, because it
            // has to stay selectable while every application directory is reported missing.
            if (c[1] == 0xA4 && c[2] == 0x00 && !(c[5] == 0x3F && c[6] == 0x00)) {
                auto it = dfStatus.find(static_cast<uint16_t>(c[5] << 8 | c[6]));
                return Sw(it == dfStatus.end() ? 0x6A82 : it->second);
            }
            // Selection by name (P1 04) finds nothing, so creation sees the name as free. The
            // "name exists" case overrides this through `extra`.
            if (c[1] == 0xA4 && c[2] == 0x04) return Sw(0x6A82);
            // P2 00 opens a directory and P2 01 ends its creation. The files are dropped at the
            // opening, so those of an earlier application cannot show up in Contents, while the
            // ending leaves the new ones in place. The command itself is still passed on.
            if (c[1] == 0xE0 && c[2] == 0x01 && c[3] == 0x00) efs.clear();  // a new directory
            return std::nullopt;
        };
    }
    ~AppCard() {
        std::memset(&Sessions, 0, sizeof(Sessions));
        DevAuthPassed = 0;
    }
    // The strings are copied because the API takes writable pointers. The retry counts are fixed
    // at 6 for the administrator and 10 for the user, which the key records show as bytes 66 and
    // AA.
    ULONG Create(const char* name, const char* admin, const char* user, DWORD rights, HAPPLICATION* app) {
        std::string n = name, a = admin, u = user;
        return SKF_CreateApplication(ToHandle(kDevHandle), n.data(), a.data(), 6, u.data(), 10, rights, app);
    }
};

TEST(ApplicationApi, CreationSendsTheRecordsInOrder) {
    AppCard card;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(card.Create("APP", "12345678", "123456", SECURE_USER_ACCOUNT, &app),
              static_cast<ULONG>(SAR_OK));

    // Creation brackets everything with two commands of the same INS and P1. The first has Lc 07:
    // identifier 00 FF, access byte 1F, a zero byte and the three letters of the name. The second,
    // with P2 01, repeats the identifier to end the creation.
    const auto df = card.Sent(0x80, 0xE0, 0x01);
    ASSERT_EQ(df.size(), 2u);
    EXPECT_EQ(df[0], (Bytes{0x80, 0xE0, 0x01, 0x00, 0x07, 0x00, 0xFF, 0x1F, 0x00, 'A', 'P', 'P'}));
    EXPECT_EQ(df[1], (Bytes{0x80, 0xE0, 0x01, 0x01, 0x02, 0x00, 0xFF}));

    // WRITE KEY: user PIN record (Lc 0E for six characters), admin PIN and
    // unblock key records (Lc 18).
    const auto keys = card.Sent(0x80, 0xD4);
    // Each record is a 5-byte command header, 8 bytes of key attributes, then the value, so values
    // start at offset 13. The user PIN goes at its own length (8 + 6 = 0E), while the other two
    // values fill 16 bytes (8 + 16 = 18).
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], (Bytes{0x80, 0xD4, 0x00, 0x00, 0x0E, 0x01, 0x08, 0x00, 0x0B, 0x0F, 0x02, 0x2F, 0xAA,
                              '1', '2', '3', '4', '5', '6'}));
    EXPECT_EQ(Bytes(keys[1].begin(), keys[1].begin() + 13),
              (Bytes{0x80, 0xD4, 0x00, 0x00, 0x18, 0x01, 0x01, 0x00, 0x08, 0x0F, 0x01, 0x11, 0x66}));
    EXPECT_EQ(std::string(keys[1].begin() + 13, keys[1].begin() + 21), "12345678");
    uint8_t unblock[16];
    // The expected key comes from the same function that creation relies on, not from a literal,
    // so the check follows whatever key is configured.
    ASSERT_TRUE(PinUnblockKey(unblock));
    Bytes expected{0x80, 0xD4, 0x00, 0x00, 0x18, 0x01, 0x01, 0x00, 0x07, 0x11, 0x01, 0x11, 0x66};
    expected.insert(expected.end(), unblock, unblock + 16);
    EXPECT_EQ(keys[2], expected);

    // The EFs, created in order.
    const Bytes records[] = {
        {0x00, 0x01, 0x05, 0x2F, 0x00, 0x05, 0x00}, {0x00, 0x05, 0x00, 0x0F, 0x2F, 0x00, 0x21},
        {0x00, 0x07, 0x0C, 0x0F, 0x0F, 0x00, 0x64}, {0x00, 0x02, 0x00, 0x0F, 0x0F, 0x01, 0xB1},
        {0x00, 0x03, 0x00, 0x0F, 0x0F, 0x00, 0x40}, {0x10, 0x11, 0x0B, 0x2F, 0x0F, 0x02, 0x80},
        {0x10, 0x12, 0x0A, 0x0F, 0x0F, 0x01, 0x00}, {0x10, 0x1B, 0x0B, 0x2F, 0x0F, 0x02, 0x80},
        {0x10, 0x1C, 0x0A, 0x0F, 0x0F, 0x01, 0x00}, {0x00, 0x17, 0x0C, 0x0F, 0x0F, 0x04, 0xC1},
        {0x00, 0x12, 0x00, 0x0F, 0x0F, 0x01, 0xE1}};
    // Five files come first, then six pairs of key files at indexes 5 to 16, then two more: 5 + 12
    // + 2 = 19. Only the first and last pair are compared; identifiers rise by two per pair, from
    // 1011 to 101B over five steps.
    const auto efs = card.Sent(0x80, 0xE0, 0x02);
    ASSERT_EQ(efs.size(), 19u);
    // Strips the 5-byte command header. What remains starts with the file identifier and ends with
    // the size, high byte first: 00 21 for file 0005 is the 33 bytes checked below.
    auto record = [&](size_t i) { return Bytes(efs[i].begin() + 5, efs[i].end()); };
    EXPECT_EQ(record(0), records[0]);
    EXPECT_EQ(record(1), records[1]);
    EXPECT_EQ(record(2), records[2]);
    EXPECT_EQ(record(3), records[3]);
    EXPECT_EQ(record(4), records[4]);
    EXPECT_EQ(record(5), records[5]);
    EXPECT_EQ(record(6), records[6]);
    EXPECT_EQ(record(15), records[7]);  // 6 pairs: indexes 5 to 16
    EXPECT_EQ(record(16), records[8]);
    EXPECT_EQ(record(17), records[9]);
    EXPECT_EQ(record(18), records[10]);
    EXPECT_EQ(card.Contents(kUserFileListFid).size(), kUserFileListSize);
    // The lists are compared with the encoders' output for the default tables. This proves that
    // creation writes the defaults, not that the encoders' layout is right.
    uint8_t list[kContainerListSize];
    EncodeContainerList(DefaultContainerList(), list);
    EXPECT_EQ(card.Contents(kContainerListFid), Bytes(list, list + kContainerListSize));
    uint8_t index[kCspIndexSize];
    EncodeCspIndex(DefaultCspIndex(), index);
    EXPECT_EQ(card.Contents(kCspIndexFid), Bytes(index, index + kCspIndexSize));
    const Bytes ef5 = card.Contents(0x0005);
    EXPECT_EQ(ef5[0], 'V');
    EXPECT_EQ(ef5[1], 'T');
    EXPECT_EQ(ef5.size(), 33u);
    EXPECT_TRUE(card.Contents(0x0003) == Bytes(64, 0));

    const int slot = FindLiveHandle(Sessions.apph, HandleValue(app));
    // Must be fatal: kNoSlot is no valid index for the lines below.
    ASSERT_NE(slot, kNoSlot);
    EXPECT_STREQ(Sessions.apph[slot].szDevName, "Veltrane UsbKey HID 0");
    EXPECT_EQ(std::string(Sessions.apph[slot].szAppName), "APP");
}

TEST(ApplicationApi, AccessBytesOfTheCreateRight) {
    // The mapping is not a plain copy of bits. 0xFF contains 0x10 and 0x01, yet gives 0F like 0x02
    // does, not 1F or 2F, and no rights at all give F0.
    const std::pair<DWORD, uint8_t> cases[] = {
        {0x10, 0x1F}, {0xFF, 0x0F}, {0x02, 0x0F}, {0x01, 0x2F}, {0x00, 0xF0}};
    for (const auto& [rights, access] : cases) {
        AppCard card;
        HAPPLICATION app = nullptr;
        ASSERT_EQ(card.Create("A", "12345678", "12345678", rights, &app), static_cast<ULONG>(SAR_OK));
        // Offset 7 is the access byte: five header bytes and two identifier bytes precede it.
        EXPECT_EQ(card.Sent(0x80, 0xE0, 0x01).at(0).at(7), access) << rights;
    }
}

// Creation probes identifiers downwards from 00FF. Status 9303 means taken and moves on to the
// next; another status ends the search with the identifier just probed. After eight taken ones, FF
// to F8, the next lower, F7, is used without a probe, which is why the last case expects 8 probes
// and not 9.
TEST(ApplicationApi, IdentifierChoice) {
    struct Case {
        std::map<uint16_t, uint16_t> taken;
        uint8_t fid;
        size_t probes;  // SELECT DF commands after SELECT MF
    };
    const Case cases[] = {
        {{}, 0xFF, 1},
        {{{0x00FF, 0x9303}}, 0xFE, 2},
        {{{0x00FF, 0x9303}, {0x00FE, 0x6985}}, 0xFE, 2},  // another refusal ends the search
        {{{0x00FF, 0x9303},
          {0x00FE, 0x9303},
          {0x00FD, 0x9303},
          {0x00FC, 0x9303},
          {0x00FB, 0x9303},
          {0x00FA, 0x9303},
          {0x00F9, 0x9303},
          {0x00F8, 0x9303}},
         0xF7,
         8},
    };
    for (const auto& c : cases) {
        AppCard card;
        card.dfStatus = c.taken;
        HAPPLICATION app = nullptr;
        ASSERT_EQ(card.Create("A", "12345678", "12345678", 0xFF, &app), static_cast<ULONG>(SAR_OK));
        EXPECT_EQ(card.Sent(0x80, 0xE0, 0x01).at(0).at(6), c.fid);
        // Enumeration probes 8 directories first.
        EXPECT_EQ(card.Sent(0x00, 0xA4, 0x00).size(), 8 + 1 + c.probes + 0u);
    }
}

TEST(ApplicationApi, CreationRefusals) {
    struct Case {
        const char* what;
        std::function<std::optional<Bytes>(const Bytes&)> refuse;
        ULONG rc;
    };
    // Builds a script that refuses one command: the nth match, counted from 0, of this INS and P1,
    // where a negative p1 matches every P1. Earlier and later matches pass through.
    auto on = [](uint8_t ins, int p1, uint16_t sw, int nth = 0) {
        // Shared, because std::function copies the lambda and the copies must count together. The
        // count never restarts, so each script serves a single creation.
        auto count = std::make_shared<int>(0);
        return [=](const Bytes& c) -> std::optional<Bytes> {
            if (c[1] != ins || (p1 >= 0 && c[2] != p1)) return std::nullopt;
            if ((*count)++ != nth) return std::nullopt;
            return MiniCard::Sw(sw);
        };
    };
    // The result depends on the step as well as the status: 6A84 is SAR_NO_ROOM for the directory
    // but SAR_FILE_ALREADY_EXIST for a key file. The last argument picks the step: D4 number 2 is
    // the third key record, E0/02 number 7 opens the second pair of key files, and E0/01 number 1
    // is the command that ends the creation.
    const Case cases[] = {
        {"no room", on(0xE0, 0x01, 0x6A84), SAR_NO_ROOM},
        {"name length", on(0xE0, 0x01, 0x6700), SAR_NAMELENERR},
        {"DF refused", on(0xE0, 0x01, 0x6985), SAR_FILEERR},
        {"EF 0001", on(0xE0, 0x02, 0x6A89), SAR_FILE_ALREADY_EXIST},
        {"user PIN record", on(0xD4, -1, 0x6A80, 0), SAR_USER_PIN_NOT_INITIALIZED},
        {"unblock key record", on(0xD4, -1, 0x6A80, 2), SAR_USER_PIN_NOT_INITIALIZED},
        {"key file", on(0xE0, 0x02, 0x6A84, 7), SAR_FILE_ALREADY_EXIST},
        {"list write", on(0xD6, -1, 0x6581, 2), SAR_WRITEFILEERR},
        {"end of creation", on(0xE0, 0x01, 0x6985, 1), SAR_FILEERR},
        {"name exists",
         [](const Bytes& c) -> std::optional<Bytes> {
             // A successful selection by name, whose data carries identifier 00 FF, means that the
             // name is in use.
             if (c[1] == 0xA4 && c[2] == 0x04) return Bytes{0x6F, 0, 0, 0, 0x00, 0xFF, 0x90, 0x00};
             return std::nullopt;
         },
         SAR_APPLICATION_EXISTS},
    };
    for (const auto& c : cases) {
        AppCard card;
        card.extra = c.refuse;
        // A marker value that shows whether a refused creation wrote to the caller's handle. The
        // slot check below shows that no application entry was left behind either.
        HAPPLICATION app = reinterpret_cast<HAPPLICATION>(0x99);
        EXPECT_EQ(card.Create("A", "12345678", "12345678", 0xFF, &app), c.rc) << c.what;
        EXPECT_EQ(app, reinterpret_cast<HAPPLICATION>(0x99)) << c.what;
        for (const ApplicationSlot& a : Sessions.apph) EXPECT_EQ(a.ah, 0u) << c.what;
    }
}

TEST(ApplicationApi, NothingIsSentForBadInput) {
    AppCard card;
    HAPPLICATION app = nullptr;
    // The key setting is read from the environment and has to be usable before the first command
    // goes out, otherwise a directory could be left without its unblock key.
    setenv(kPinUnblockKeySetting, "xyz", 1);
    EXPECT_EQ(card.Create("A", "12345678", "12345678", 0xFF, &app),
              static_cast<ULONG>(SAR_USER_PIN_NOT_INITIALIZED));
    // The environment outlives the test, so the setting is removed at once; the next refusal then
    // comes from the missing device authentication alone.
    unsetenv(kPinUnblockKeySetting);
    DevAuthPassed = 0;
    EXPECT_EQ(card.Create("A", "12345678", "12345678", 0xFF, &app),
              static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    std::string name = "A";
    EXPECT_EQ(SKF_DeleteApplication(ToHandle(kDevHandle), name.data()),
              static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_TRUE(card.log.empty());
    // Retry counts outside 1 to 15 (a nibble on the key), device
    // authentication passed.
    DevAuthPassed = 1;
    std::string admin = "12345678", user = "12345678";
    // Each pair is the administrator's count, then the user's. 0x11 and 0xFFFFFFFF matter because
    // their low nibbles, 1 and 15, would pass if the count were cut to a nibble before the range
    // check.
    const DWORD counts[][2] = {{0, 10}, {16, 10}, {6, 0}, {6, 16}, {6, 0x11}, {0xFFFFFFFF, 10}};
    for (const auto& c : counts) {
        EXPECT_EQ(SKF_CreateApplication(ToHandle(kDevHandle), name.data(), admin.data(), c[0], user.data(),
                                        c[1], 0xFF, &app),
                  static_cast<ULONG>(SAR_INVALIDPARAMERR))
            << c[0] << " " << c[1];
    }
    EXPECT_TRUE(card.log.empty());
    // 1 and 15 are counts.
    EXPECT_EQ(SKF_CreateApplication(ToHandle(kDevHandle), name.data(), admin.data(), 15, user.data(), 1, 0xFF,
                                    &app),
              static_cast<ULONG>(SAR_OK));
}

// The PIN functions' commands.
struct PinCard : AppCard {
    HAPPLICATION app = nullptr;
    // The fixed answer to GET CHALLENGE (INS 84). Cryptogram uses the same bytes, which makes the
    // administrator's authentication predictable.
    uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The application entry is written straight into the session table instead of being created
    // through the API, so the log starts without creation commands. AppFid becomes 00 FF, its high
    // byte being zero from AppCard's clearing.
    PinCard() {
        const int i = MakeHandle(Sessions.apph);
        std::strcpy(Sessions.apph[i].szDevName, "Veltrane UsbKey HID 0");
        std::strcpy(Sessions.apph[i].szAppName, "APP");
        Sessions.apph[i].AppFid[1] = 0xFF;
        app = ToHandle(Sessions.apph[i].ah);
        // This takes the `extra` place, which is asked before insStatus. A test that wants INS 84
        // refused must therefore clear `extra` first.
        extra = [this](const Bytes& c) -> std::optional<Bytes> {
            if (c[1] != 0x84) return std::nullopt;
            Bytes r(challenge, challenge + 8);
            r.push_back(0x90);
            r.push_back(0x00);
            return r;
        };
    }
    // The PIN is zero-filled to a 16-byte block and combined with the challenge into 8 bytes. The
    // copy has no bound of its own, so `pin` may have at most 16 characters.
    Bytes Cryptogram(const char* pin) {
        uint8_t block[16] = {};
        std::memcpy(block, pin, std::strlen(pin));
        uint8_t out[8];
        SoftPinCryptogram(block, challenge, out);
        return Bytes(out, out + 8);
    }
};

TEST(PinApi, CommandBytes) {
    PinCard card;
    ULONG retry = 0;
    std::string adminPin = "Adm1n#Pin", newUser = "N3w#User", oldUser = "0ld#User";
    // Five characters or fewer go as six bytes, zero-filled.
    const std::pair<std::string, Bytes> verifies[] = {
        {"abc", {0x00, 0x20, 0x00, 0x08, 0x06, 'a', 'b', 'c', 0, 0, 0}},
        {"", {0x00, 0x20, 0x00, 0x08, 0x06, 0, 0, 0, 0, 0, 0}},
        {"abcdefg", {0x00, 0x20, 0x00, 0x08, 0x07, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}}};
    for (const auto& [pin, command] : verifies) {
        // A writable copy, since the table entry is const and the API takes a non-const pointer.
        std::string p = pin;
        ASSERT_EQ(SKF_VerifyPIN(card.app, USER_TYPE, p.data(), &retry), static_cast<ULONG>(SAR_OK)) << pin;
        EXPECT_EQ(card.Sent(0x00, 0x20).back(), command) << pin;
    }
    // The administrator's PIN does not travel in the command: the key gets an EXTERNAL
    // AUTHENTICATE with the cryptogram of its challenge, where the user's VERIFY carries the
    // characters themselves.
    ASSERT_EQ(SKF_VerifyPIN(card.app, ADMIN_TYPE, adminPin.data(), &retry), static_cast<ULONG>(SAR_OK));
    Bytes auth{0x00, 0x82, 0x00, 0x00, 0x08};
    const Bytes crypt = card.Cryptogram("Adm1n#Pin");
    auth.insert(auth.end(), crypt.begin(), crypt.end());
    EXPECT_EQ(card.Sent(0x00, 0x82).back(), auth);

    ASSERT_EQ(SKF_ChangePIN(card.app, USER_TYPE, oldUser.data(), newUser.data(), &retry),
              static_cast<ULONG>(SAR_OK));
    // Old and new PIN are separated by one FF byte, so Lc is 8 + 1 + 8 = 17.
    Bytes change{0x80, 0x5E, 0x01, 0x08, 17};
    change.insert(change.end(), oldUser.begin(), oldUser.end());
    change.push_back(0xFF);
    change.insert(change.end(), newUser.begin(), newUser.end());
    EXPECT_EQ(card.Sent(0x80, 0x5E, 0x01).back(), change);

    std::string newAdmin = "N3w#Admin";
    ASSERT_EQ(SKF_ChangePIN(card.app, ADMIN_TYPE, adminPin.data(), newAdmin.data(), &retry),
              static_cast<ULONG>(SAR_OK));
    // The administrator's PIN is changed by rewriting its key record, with P1 01 where creation
    // sends 00. The nine characters are zero-filled to 16, giving 8 + 16 = 24 data bytes behind
    // the header.
    Bytes record{0x80, 0xD4, 0x01, 0x00, 0x18, 0x01, 0x01, 0x00, 0x08, 0x0F, 0x01, 0x1F, 0x33};
    record.insert(record.end(), newAdmin.begin(), newAdmin.end());
    record.resize(5 + 24, 0);
    EXPECT_EQ(card.Sent(0x80, 0xD4).back(), record);

    ASSERT_EQ(SKF_UnblockPIN(card.app, adminPin.data(), newUser.data(), &retry), static_cast<ULONG>(SAR_OK));
    // The new PIN is followed by a 4-byte MAC, so Lc is 8 + 4 = 12. The MAC key is the one
    // creation stores in its third key record; if the two differed, the key would hold another
    // value than the one used here.
    uint8_t key[16], mac[4];
    ASSERT_TRUE(PinUnblockKey(key));
    ASSERT_TRUE(ComputeUnblockMac(key, newUser.c_str(), mac));
    Bytes unblock{0x80, 0x5E, 0x00, 0x08, static_cast<uint8_t>(newUser.size() + 4)};
    unblock.insert(unblock.end(), newUser.begin(), newUser.end());
    unblock.insert(unblock.end(), mac, mac + 4);
    EXPECT_EQ(card.Sent(0x80, 0x5E, 0x00).back(), unblock);

    ASSERT_EQ(SKF_ClearSecureState(card.app), static_cast<ULONG>(SAR_OK));
    // Clearing the state ends with a selection of the application's own directory, 00 FF from
    // AppFid.
    EXPECT_EQ(card.log.back(), (Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0xFF}));
}

TEST(PinApi, StatusMapping) {
    // 6983 tells a blocked PIN, the user's (VERIFY, CHANGE PIN) and the
    // administrator's (EXTERNAL AUTHENTICATE) alike.
    struct Case {
        uint16_t sw;
        ULONG userRc, adminRc;
        ULONG retry;
    };
    // In 63Cx the low digit is the number of tries left: 63C3 gives 3. With none left, 63C0 counts
    // as locked, the same as 6983. The other statuses carry no count and report 0.
    const Case cases[] = {{0x63C3, SAR_PIN_INCORRECT, SAR_PIN_INCORRECT, 3},
                          {0x63C0, SAR_PIN_LOCKED, SAR_PIN_LOCKED, 0},
                          {0x6983, SAR_PIN_LOCKED, SAR_PIN_LOCKED, 0},
                          {0x6982, SAR_PIN_INCORRECT, SAR_PIN_INCORRECT, 0},
                          {0x6A80, SAR_PIN_INCORRECT, SAR_PIN_INCORRECT, 0}};
    for (const auto& c : cases) {
        PinCard card;
        // All three PIN commands answer alike, so each function fails at the first one it sends.
        // Unblocking stops at EXTERNAL AUTHENTICATE (82) and thus reports on the administrator's
        // PIN, not the user's.
        card.insStatus[0x20] = c.sw;
        card.insStatus[0x82] = c.sw;
        card.insStatus[0x5E] = c.sw;
        std::string user = "Us3r#Pin", admin = "Adm1n#Pin", fresh = "Fr3sh#Pin";
        for (int f = 0; f < 4; ++f) {
            // 77 is none of the expected counts, so a function that left `retry` alone would be
            // noticed.
            ULONG retry = 77;
            ULONG rc = 0;
            switch (f) {
                case 0:
                    rc = SKF_VerifyPIN(card.app, USER_TYPE, user.data(), &retry);
                    break;
                case 1:
                    rc = SKF_VerifyPIN(card.app, ADMIN_TYPE, admin.data(), &retry);
                    break;
                case 2:
                    rc = SKF_ChangePIN(card.app, USER_TYPE, user.data(), fresh.data(), &retry);
                    break;
                case 3:
                    rc = SKF_UnblockPIN(card.app, admin.data(), fresh.data(), &retry);
                    break;
            }
            // Functions 0 and 2 check the user's PIN, 1 and 3 the administrator's.
            EXPECT_EQ(rc, f % 2 == 0 ? c.userRc : c.adminRc) << std::hex << c.sw << " function " << f;
            EXPECT_EQ(retry, c.retry) << std::hex << c.sw << " function " << f;
        }
    }
}

TEST(PinApi, NoChallengeAndNoCommandForBadPins) {
    PinCard card;
    // Removes PinCard's challenge answer; otherwise it would win over the insStatus entry on the
    // next line.
    card.extra = nullptr;
    card.insStatus[0x84] = 0x6A82;
    ULONG retry = 0;
    std::string admin = "Adm1n#Pin", fresh = "Fr3sh#Pin";
    EXPECT_EQ(SKF_VerifyPIN(card.app, ADMIN_TYPE, admin.data(), &retry), static_cast<ULONG>(SAR_GENRANDERR));
    EXPECT_EQ(SKF_UnblockPIN(card.app, admin.data(), fresh.data(), &retry),
              static_cast<ULONG>(SAR_GENRANDERR));
    EXPECT_TRUE(card.Sent(0x00, 0x82).empty());
    // The refused challenges above were logged. Clearing them lets the last check prove that the
    // remaining calls sent nothing.
    card.log.clear();
    // One character more than the 16-byte PIN block holds.
    std::string pin17(17, 'x');
    EXPECT_EQ(SKF_VerifyPIN(card.app, USER_TYPE, pin17.data(), &retry),
              static_cast<ULONG>(SAR_PIN_LEN_RANGE));
    // A key setting of the wrong length stops unblocking before it asks for a challenge. The
    // result here is SAR_FAIL, while creation reports a bad setting as
    // SAR_USER_PIN_NOT_INITIALIZED.
    setenv(kPinUnblockKeySetting, "0011", 1);
    EXPECT_EQ(SKF_UnblockPIN(card.app, admin.data(), fresh.data(), &retry), static_cast<ULONG>(SAR_FAIL));
    unsetenv(kPinUnblockKeySetting);
    EXPECT_TRUE(card.log.empty());
}

}  // namespace
