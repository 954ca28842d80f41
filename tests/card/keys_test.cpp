// The current key: SelectHidByName and ProbeKey.
#include "card/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_key.h"

namespace {

using fakes::Bytes;

// Checks how a device name chooses the current key and how a probe tests it with an 8-byte GET
// CHALLENGE, the command held here. CurrentHidIndex is global and outlives a test, so each test
// sets it before calling anything. The probe tests then compare its value with the returned
// result, since a probe can fail and still change the current key.
const Bytes kChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

struct NameCase {
    const char* name;
    int start;
    int expected;
};
// GoogleTest finds this overload by its name when it prints a parameter. The null check is needed
// because streaming a null char pointer is undefined.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << (c.name ? c.name : "(null)");
}

class SelectByName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SelectByName, Index) {
    CurrentHidIndex = GetParam().start;
    // The result is true for each case, even for an unknown, empty or null name, so only the index
    // shows whether a name matched. Text after a known name does not matter: "0 and more" still
    // selects 0.
    EXPECT_TRUE(SelectHidByName(GetParam().name));
    EXPECT_EQ(CurrentHidIndex.load(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, SelectByName,
                         ::testing::Values(NameCase{"Veltrane UsbKey HID 0", 1, 0},
                                           NameCase{"Veltrane UsbKey HID 1", 0, 1},
                                           NameCase{"Veltrane UsbKey HID 0 and more", -1, 0},
                                           NameCase{"Veltrane UsbKey HID 2", 1, 1},
                                           NameCase{"Veltrane UsbKey HID", 0, 0}, NameCase{"", -1, -1},
                                           NameCase{nullptr, 1, 1}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ProbeKey, NamedKeyBecomesCurrentAndLastSwStays) {
    fakes::ScriptedKeys rig(2);
    CurrentHidIndex = 0;
    StoreLastSw(0x6A, 0x82);
    EXPECT_TRUE(ProbeKey("Veltrane UsbKey HID 1"));
    EXPECT_EQ(CurrentHidIndex.load(), 1);
    EXPECT_TRUE(LastSwIs(0x6A, 0x82));
    // key 0 once, key 1 twice, all GET CHALLENGE of 8 bytes.
    EXPECT_EQ(rig.Commands(0, 5), std::vector<Bytes>({kChallenge}));
    EXPECT_EQ(rig.Commands(1, 5), std::vector<Bytes>({kChallenge, kChallenge}));
}

TEST(ProbeKey, AbsentNamedKeyFails) {
    fakes::ScriptedKeys rig(1);
    CurrentHidIndex = 0;
    EXPECT_FALSE(ProbeKey("Veltrane UsbKey HID 1"));
    EXPECT_EQ(CurrentHidIndex.load(), 0);
}

TEST(ProbeKey, RefusingKeyFails) {
    fakes::ScriptedKeys rig(1);
    rig.key[0].answer = [](const Bytes&) { return Bytes{0x6D, 0x00}; };
    CurrentHidIndex = -1;
    EXPECT_FALSE(ProbeKey("Veltrane UsbKey HID 0"));
    EXPECT_EQ(CurrentHidIndex.load(), 0) << "the key answered, so it is current";
}

TEST(ProbeKey, OtherNameReportsTheLastOfTheFirstTwo) {
    fakes::ScriptedKeys rig(2);
    rig.key[1].answer = [](const Bytes&) { return Bytes{0x69, 0x85}; };
    CurrentHidIndex = 1;
    // Key 0 would accept, but key 1 is asked after it and its refusal decides. With the answers
    // swapped below, the probe succeeds, and the current index stays 1 both times.
    EXPECT_FALSE(ProbeKey("someone else"));
    EXPECT_EQ(CurrentHidIndex.load(), 1);
    rig.key[1].answer = nullptr;
    rig.key[0].answer = [](const Bytes&) { return Bytes{0x69, 0x85}; };
    EXPECT_TRUE(ProbeKey("someone else"));
    EXPECT_EQ(CurrentHidIndex.load(), 1);
}

TEST(ProbeKey, NoKeyAtAll) {
    // No scripted keys are set up here, so nothing can answer and the index must stay at -1.
    CurrentHidIndex = -1;
    EXPECT_FALSE(ProbeKey("Veltrane UsbKey HID 0"));
    EXPECT_FALSE(ProbeKey("other"));
    EXPECT_EQ(CurrentHidIndex.load(), -1);
}

}  // namespace
