// The walk over HID interfaces, against a scripted backend.
#include "transport/discovery.h"

#include <gtest/gtest.h>

#include "scripted_key.h"

namespace {

using fakes::FakeBackend;
using fakes::ScriptedDevice;

// What Rig scripts for each interface: kMouse opens but reports other attributes, kUnreadable
// opens but fails the attribute read, and kUnopenable has no open function at all. kKey keeps the
// device's default attributes.
enum class Kind { kKey, kMouse, kUnreadable, kUnopenable };

// Installs a backend with one interface per Kind, named dev0, dev1 and so on. The open functions
// capture this, so a Rig must stay where it was built.
struct Rig {
    FakeBackend backend;
    int live = 0;  // devices open right now
    fakes::BackendScope scope{&backend};

    explicit Rig(const std::vector<Kind>& kinds) {
        for (size_t i = 0; i < kinds.size(); ++i) {
            FakeBackend::Interface itf;
            itf.path = "dev" + std::to_string(i);
            const Kind k = kinds[i];
            if (k != Kind::kUnopenable) {
                itf.open = [this, k]() -> std::unique_ptr<platform::HidDevice> {
                    auto d = std::make_unique<ScriptedDevice>(&live);
                    if (k == Kind::kMouse) d->attributes = {0x046D, 0xC077, 0x0100};
                    if (k == Kind::kUnreadable) d->attributes_fail = true;
                    return d;
                };
            }
            backend.interfaces.push_back(itf);
        }
    }
    // Handles kept by the discovery code are dropped here, before the members go, because a
    // closing device still updates live.
    ~Rig() { ForgetHidKeysForTest(); }
};

// One arrangement of interfaces and the tags expected at index 0 and index 1. An empty tag also
// means that the call returns no handle.
struct EnumCase {
    const char* name;
    std::vector<Kind> kinds;
    std::string tag0;  // "" when index 0 finds none
    std::string tag1;
};
// Makes googletest print the case name in failures instead of the raw bytes of the struct.
void PrintTo(const EnumCase& c, std::ostream* os) {
    *os << c.name;
}

class EnumerateKeys : public ::testing::TestWithParam<EnumCase> {};

// Index 0 takes the first key, while index 1 is filled only when there are exactly two. Both
// indexes are walked before anything is checked, so the second walk must not disturb the first
// result.
TEST_P(EnumerateKeys, OneTwoThreeKeyRule) {
    const EnumCase& c = GetParam();
    Rig rig(c.kinds);
    HidHandle h0 = EnumerateHidKey(0);
    HidHandle h1 = EnumerateHidKey(1);
    EXPECT_EQ(h0 != nullptr, !c.tag0.empty());
    EXPECT_EQ(h1 != nullptr, !c.tag1.empty());
    EXPECT_EQ(HidInstanceTag(0), c.tag0);
    EXPECT_EQ(HidInstanceTag(1), c.tag1);
    EXPECT_EQ(HidDeviceHandle(0), h0);
    EXPECT_EQ(HidDeviceHandle(1), h1);
    if (h0 && h1) {
        EXPECT_NE(h0, h1);
    }
    // Every handle the walks did not keep is closed.
    h0.reset();
    h1.reset();
    EXPECT_EQ(rig.live, (c.tag0.empty() ? 0 : 1) + (c.tag1.empty() ? 0 : 1));
}

// A tag is "tag:" plus the interface path, so its number counts interfaces and not keys. In
// MouseBetweenKeys the second key is therefore dev2. In UnopenableEndsWalk the last key is never
// reached, which leaves one key and an empty index 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnumerateKeys,
    ::testing::Values(
        EnumCase{"NoDevice", {}, "", ""}, EnumCase{"OnlyMouse", {Kind::kMouse}, "", ""},
        EnumCase{"OneKey", {Kind::kKey}, "tag:dev0", ""},
        EnumCase{"TwoKeys", {Kind::kKey, Kind::kKey}, "tag:dev0", "tag:dev1"},
        EnumCase{"ThreeKeys", {Kind::kKey, Kind::kKey, Kind::kKey}, "tag:dev0", ""},
        EnumCase{"NineKeys", std::vector<Kind>(9, Kind::kKey), "tag:dev0", ""},
        EnumCase{"MouseBesideKey", {Kind::kMouse, Kind::kKey}, "tag:dev1", ""},
        EnumCase{"MouseBetweenKeys", {Kind::kKey, Kind::kMouse, Kind::kKey}, "tag:dev0", "tag:dev2"},
        // A failed attribute read ends the call with no key.
        EnumCase{"UnreadableAfterKey", {Kind::kKey, Kind::kUnreadable, Kind::kKey}, "", ""},
        // An interface that does not open ends the walk as if it were the last.
        EnumCase{"UnopenableEndsWalk", {Kind::kKey, Kind::kUnopenable, Kind::kKey}, "tag:dev0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Handles are shared: enumerating again replaces the one stored at the index but must not close a
// device that somebody still holds.
TEST(EnumerateKeys, ReplacedHandleStaysOpenWhileInUse) {
    Rig rig({Kind::kKey});
    HidHandle in_use = EnumerateHidKey(0);
    ASSERT_TRUE(in_use);
    HidHandle fresh = EnumerateHidKey(0);
    ASSERT_TRUE(fresh);
    EXPECT_NE(in_use, fresh);
    EXPECT_EQ(rig.live, 2) << "the old handle is held by its user";
    in_use.reset();
    // The new device is still open, held by both fresh and the index.
    EXPECT_EQ(rig.live, 1) << "and closed when its user lets go";
}

TEST(EnumerateKeys, IndexIsClearedFirst) {
    {
        Rig rig({Kind::kKey, Kind::kKey});
        ASSERT_TRUE(EnumerateHidKey(1));
        // With one key left, index 1 no longer has a match. The failed walk must empty the index
        // rather than leave the earlier dev1 there, and the live count of 0 shows that its device
        // was closed too.
        rig.backend.interfaces.pop_back();
        EXPECT_FALSE(EnumerateHidKey(1));
        EXPECT_FALSE(HidDeviceHandle(1));
        EXPECT_EQ(HidInstanceTag(1), "");
        EXPECT_EQ(rig.live, 0);
    }
}

// A return of 0 is success. The mouse is dev0, so the wanted key is the third interface, and a
// live count of 1 shows that devices opened during the search were closed again.
TEST(OpenHidKeyByTag, FindsTheKeyWithThatTag) {
    Rig rig({Kind::kMouse, Kind::kKey, Kind::kKey});
    EXPECT_EQ(OpenHidKeyByTag(1, "tag:dev2"), 0);
    EXPECT_EQ(HidInstanceTag(1), "tag:dev2");
    EXPECT_TRUE(HidDeviceHandle(1));
    EXPECT_EQ(rig.live, 1);
    // A mouse's tag is no key's; nothing changes at the index.
    EXPECT_EQ(OpenHidKeyByTag(1, "tag:dev0"), kTagNotFound);
    EXPECT_EQ(OpenHidKeyByTag(1, "tag:nothing"), kTagNotFound);
    // Unlike EnumerateHidKey, a failed search by tag leaves the key already at the index in place.
    EXPECT_EQ(HidInstanceTag(1), "tag:dev2");
    // The tag belongs to a real key, so it is index 2 that causes the refusal; only 0 and 1 are
    // used for keys.
    EXPECT_EQ(OpenHidKeyByTag(2, "tag:dev1"), kTagNotFound);
}

// The unreadable interface comes before the wanted key, and the search fails there instead of
// skipping it.
TEST(OpenHidKeyByTag, UnreadableAttributesFail) {
    Rig rig({Kind::kUnreadable, Kind::kKey});
    EXPECT_EQ(OpenHidKeyByTag(0, "tag:dev1"), kTagNotFound);
    EXPECT_EQ(HidInstanceTag(0), "");
}

// Expected is 0 when the key is present, 1 when it is absent and kTagNotFound when the walk itself
// fails.
struct AbsentCase {
    const char* name;
    std::vector<Kind> kinds;
    std::string tag;
    int expected;
};
void PrintTo(const AbsentCase& c, std::ostream* os) {
    *os << c.name;
}

class HidKeyAbsentCases : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(HidKeyAbsentCases, Result) {
    Rig rig(GetParam().kinds);
    EXPECT_EQ(HidKeyAbsent(GetParam().tag), GetParam().expected);
    // The query keeps no handle, whatever its result.
    EXPECT_EQ(rig.live, 0);
}

// Presence follows the same counting as enumeration: the third of three keys counts as absent. An
// empty tag matches a single key but not one of two. In Unreadable, the failed read outweighs the
// match at dev0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidKeyAbsentCases,
    ::testing::Values(AbsentCase{"Present", {Kind::kKey}, "tag:dev0", 0},
                      AbsentCase{"SecondOfTwo", {Kind::kKey, Kind::kKey}, "tag:dev1", 0},
                      AbsentCase{"ThirdIsNotConsidered", {Kind::kKey, Kind::kKey, Kind::kKey}, "tag:dev2", 1},
                      AbsentCase{"PulledOut", {Kind::kKey}, "tag:dev9", 1},
                      AbsentCase{"MouseIsNoKey", {Kind::kMouse}, "tag:dev0", 1},
                      AbsentCase{"EmptyTagWithOneKey", {Kind::kKey}, "", 0},
                      AbsentCase{"EmptyTagWithTwoKeys", {Kind::kKey, Kind::kKey}, "", 1},
                      AbsentCase{"NoDeviceAtAll", {}, "tag:dev0", 1},
                      AbsentCase{"Unreadable", {Kind::kKey, Kind::kUnreadable}, "tag:dev0", kTagNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

// Each negative case changes just one of the three values by one, so ignoring any of them would
// make a case fail.
TEST(KeyIdentity, AllThreeAttributesMustMatch) {
    EXPECT_TRUE(IsKeyIdentity({0x04B4, 0x1220, 0x0100}));
    EXPECT_FALSE(IsKeyIdentity({0x04B5, 0x1220, 0x0100}));
    EXPECT_FALSE(IsKeyIdentity({0x04B4, 0x1221, 0x0100}));
    EXPECT_FALSE(IsKeyIdentity({0x04B4, 0x1220, 0x0101}));
}

}  // namespace
