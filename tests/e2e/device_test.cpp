// The device functions against real virtual keys: enumeration, connection,
// presence, and what a key that goes away leaves behind.
#include <cstring>

#include "frame/tables.h"
#include "vkey_fixture.h"

namespace {

using e2e::VKeyTest;

// Follows virtual keys as they appear, stop, die or come back, and checks what enumeration,
// connect, state and handle calls report at each point. Device names give just a position, so the
// tests start keys with known serials and use SerialOf to prove which key a handle reaches.
// KeysAttached runs one body over a table of key sets, while the DeviceTest cases build their own
// situation. Output variables are preset to values such as 0x1234 or 7 to show whether a call
// wrote them. Which call first notices a lost key matters, because it changes the error that later
// calls on the old handle return.
class DeviceTest : public VKeyTest {};

// Writable arrays, because the names are passed to SKF_ConnectDev and SKF_GetDevState as plain
// char pointers. Each name has 21 characters, 22 bytes with its zero.
char kName0[] = "Veltrane UsbKey HID 0";
char kName1[] = "Veltrane UsbKey HID 1";

// Returns an empty string when the call fails, which matches no serial the tests expect, so a dead
// handle shows up as a failed comparison.
std::string SerialOf(DEVHANDLE h) {
    DEVINFO info{};
    if (SKF_GetDevInfo(h, &info) != SAR_OK) return "";
    return std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof(info.SerialNumber)));
}

// A null list asks for the size alone. A return of 0 stands for a failed call, since a list with
// one name already takes 23 bytes.
ULONG EnumSize(BOOL present) {
    ULONG size = 0;
    const ULONG rc = SKF_EnumDev(present, nullptr, &size);
    return rc == SAR_OK ? size : 0;
}

// The written \0 ends the name and the literal's own zero ends the list: 21 + 1 + 1 = 23 bytes.
// With two names it is 22 + 22 + 1 = 45.
const char kOneKeyList[] = "Veltrane UsbKey HID 0\0";
const char kTwoKeysList[] = "Veltrane UsbKey HID 0\0Veltrane UsbKey HID 1\0";

// One row of the table. The serials are not chosen freely: the test numbers the keys in the order
// listed, so the second entry of keys gets the serial ending in 2. The name also becomes the
// test's suffix, so it must be made of letters, digits or underscores.
struct KeysCase {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> keys;  // socket name, options
    ULONG list_size;
    std::string serial0;  // of the key connected as HID 0
    std::string serial1;  // "" when HID 1 is absent
};

// Joins the key fixture to a KeysCase parameter, so each row starts its own set of keys.
class KeysAttached : public VKeyTest, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(KeysAttached, EnumerateAndConnect) {
    const KeysCase& c = GetParam();
    int n = 0;
    for (const auto& [name, options] : c.keys) {
        ++n;
        // Fifteen zeros and one digit give the 16 characters of a serial; this holds for up to
        // nine keys.
        const std::string serial = "000000000000000" + std::to_string(n);
        ASSERT_TRUE(StartKey(name, options, serial));
    }
    char list[64];
    std::memset(list, 0x5A, sizeof(list));
    ULONG size = sizeof(list);
    ASSERT_EQ(SKF_EnumDev(1, list, &size), static_cast<ULONG>(SAR_OK));
    // Stops the test on a wrong size, because size is used below as a compare length and as an
    // index into list.
    ASSERT_EQ(size, c.list_size);
    // The comparison covers the closing zeros too. Size 23 selects the one-name list, which is
    // also what three attached keys must give.
    EXPECT_EQ(std::memcmp(list, size == 23 ? kOneKeyList : kTwoKeysList, size), 0);
    EXPECT_EQ(list[size], 0x5A) << "nothing past the list";

    DEVHANDLE h0 = nullptr;
    ASSERT_EQ(SKF_ConnectDev(kName0, &h0), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SerialOf(h0), c.serial0);
    // A non-null start value shows that a connect to an absent key writes null to its output and
    // does not merely leave it.
    DEVHANDLE h1 = reinterpret_cast<DEVHANDLE>(0x1234);
    if (c.serial1.empty()) {
        EXPECT_EQ(SKF_ConnectDev(kName1, &h1), static_cast<ULONG>(SAR_DEVICE_REMOVED));
        EXPECT_EQ(h1, nullptr);
    } else {
        ASSERT_EQ(SKF_ConnectDev(kName1, &h1), static_cast<ULONG>(SAR_OK));
        EXPECT_NE(h1, h0);
        EXPECT_EQ(SerialOf(h1), c.serial1);
        // Reads the first handle again after the second connect, which must not have redirected
        // it.
        EXPECT_EQ(SerialOf(h0), c.serial0) << "each handle reaches its own key";
    }
}

// Found by gtest through the argument's type; it makes failures show the row's name instead of the
// bytes of the struct.
void PrintTo(const KeysCase& c, std::ostream* os) {
    *os << c.name;
}

using Keys = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Gives a virtual device different vendor and product ids, so that the library must pass over it.
const std::vector<std::string> kMouse = {"--vendor-id", "046D", "--product-id", "C077"};

// In the last two rows the foreign device is started first and takes the serial ending in 1.
// Expecting the serial ending in 2 on HID 0 proves that the index counts matching keys, not HID
// devices. The OtherRelease device is given nothing but a different release number, and that alone
// must exclude it.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeysAttached,
    ::testing::Values(
        KeysCase{"OneKey", Keys{{"k0", {}}}, 23, "0000000000000001", ""},
        KeysCase{"TwoKeys", Keys{{"k0", {}}, {"k1", {}}}, 45, "0000000000000001", "0000000000000002"},
        // Three keys: only key 0, the first in name order.
        KeysCase{"ThreeKeys", Keys{{"k0", {}}, {"k1", {}}, {"k2", {}}}, 23, "0000000000000001", ""},
        // A HID device that is not a key, listed before the key.
        KeysCase{"NonKeyBeside", Keys{{"a_mouse", kMouse}, {"b_key", {}}}, 23, "0000000000000002", ""},
        KeysCase{"OtherRelease", Keys{{"a_other", {"--release", "0200"}}, {"b_key", {}}}, 23,
                 "0000000000000002", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, NoKeyAttached) {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    // 45 bytes are two full names, although no key is running.
    EXPECT_EQ(EnumSize(0), 45u) << "bPresent 0 lists both names without looking";
    DEVHANDLE h = reinterpret_cast<DEVHANDLE>(0x1234);
    EXPECT_EQ(SKF_ConnectDev(kName0, &h), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    EXPECT_EQ(h, nullptr);
}

// An application that connects by a name it knows, with no enumeration in
// the process before: the probe looks for the named key first. Once the index
// holds a handle, a key that went is not looked for again.
TEST_F(DeviceTest, ConnectByNameWithoutEnumeration) {
    ASSERT_TRUE(StartKey("k0", {}, "00000000000000aa"));
    ASSERT_TRUE(StartKey("k1", {}, "00000000000000bb"));
    DEVHANDLE h1 = nullptr;
    // Connects to the second key first, so a lookup that simply took the first key found would
    // return the serial ending in aa.
    ASSERT_EQ(SKF_ConnectDev(kName1, &h1), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SerialOf(h1), "00000000000000bb");
    // 7 is neither of the states checked here, 0 and 1, so the call must have written the value.
    ULONG state = 7;
    ASSERT_EQ(SKF_GetDevState(kName0, &state), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(state, 1u);
    DEVHANDLE h0 = nullptr;
    ASSERT_EQ(SKF_ConnectDev(kName0, &h0), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SerialOf(h0), "00000000000000aa");
    StopKey("k0");
    StopKey("k1");
    h0 = reinterpret_cast<DEVHANDLE>(0x1234);
    EXPECT_EQ(SKF_ConnectDev(kName0, &h0), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    EXPECT_EQ(h0, nullptr);
}

TEST_F(DeviceTest, StateByNameWithoutEnumeration) {
    ASSERT_TRUE(StartKey("k0"));
    ULONG state = 7;
    // The state query is the test's first library call, so it has to find the key with no list or
    // connect before it.
    ASSERT_EQ(SKF_GetDevState(kName0, &state), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(state, 1u);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SKF_ConnectDev(kName0, &h), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SerialOf(h), e2e::kDefaultSerial);
}

TEST_F(DeviceTest, EnumBufferRules) {
    ASSERT_TRUE(StartKey("k0"));
    EXPECT_EQ(SKF_EnumDev(1, nullptr, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    char list[64];
    std::memset(list, 0x5A, sizeof(list));
    ULONG size = 22;  // one short of the 23 needed
    EXPECT_EQ(SKF_EnumDev(1, list, &size), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(size, 23u) << "the length needed";
    // A list that does not fit is not written in part; the buffer keeps its filler throughout.
    EXPECT_EQ(std::count(list, list + sizeof(list), 0x5A), static_cast<long>(sizeof(list)));
    // One short of 45: with bPresent 0 the size needed covers both names even though one key is
    // attached.
    size = 44;
    EXPECT_EQ(SKF_EnumDev(0, list, &size), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(size, 45u);
    EXPECT_EQ(std::count(list, list + sizeof(list), 0x5A), static_cast<long>(sizeof(list)));
    // The exact size is enough; no spare byte is required.
    size = 45;
    EXPECT_EQ(SKF_EnumDev(0, list, &size), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(std::memcmp(list, kTwoKeysList, 45), 0);
}

TEST_F(DeviceTest, StoppedKeyIsAbsentAndItsHandlesGo) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    DEVHANDLE other = ConnectKey(0);
    ULONG state = 7;
    ASSERT_EQ(SKF_GetDevState(kName0, &state), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(state, 1u);
    StopKey("k0");
    // This query succeeds and reports the key as absent, and it also ends the handles. That is why
    // the calls below get SAR_INVALIDHANDLEERR and not SAR_DEVICE_REMOVED.
    ASSERT_EQ(SKF_GetDevState(kName0, &state), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(state, 0u);
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    // The second handle was never used after the stop, yet it is gone as well: the loss affects
    // the key's handles together.
    EXPECT_EQ(SKF_GetDevInfo(other, &info), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    BYTE random[8];
    EXPECT_EQ(SKF_GenRandom(h, random, 8), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_DEVICE_REMOVED));
}

TEST_F(DeviceTest, KeyBackAfterRestart) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    StopKey("k0");
    DEVINFO info;
    // No state query came between, so this command is the first to meet the missing key and
    // reports SAR_DEVICE_REMOVED.
    EXPECT_EQ(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    ASSERT_TRUE(StartKey("k0"));  // same state file, same serial
    // The restarted key is reached through a new connect; the handle from before the stop is not
    // reused.
    h = ConnectKey(0);
    EXPECT_EQ(SerialOf(h), e2e::kDefaultSerial);
}

TEST_F(DeviceTest, DeadSocketEndsTheWalk) {
    ASSERT_TRUE(StartKey("k0"));
    KillKey("k0");  // the socket file stays, nobody answers
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_DEVICE_REMOVED));
}

TEST_F(DeviceTest, KeyGoneMidCommand) {
    // Three feature reports: EnumDev reads attributes only; the connect's
    // first probe takes two reports, the read of its second probe meets a
    // key that has gone.
    ASSERT_TRUE(StartKey("k0", {"--stop-after", "3"}));
    ULONG size = 0;
    // This must use none of the three reports, or the key would be gone earlier in the connect
    // than the test intends.
    ASSERT_EQ(SKF_EnumDev(1, nullptr, &size), static_cast<ULONG>(SAR_OK));
    DEVHANDLE h = reinterpret_cast<DEVHANDLE>(0x1234);
    EXPECT_EQ(SKF_ConnectDev(kName0, &h), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    EXPECT_EQ(h, nullptr);
    ULONG state = 7;
    ASSERT_EQ(SKF_GetDevState(kName0, &state), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(state, 0u);
}

TEST_F(DeviceTest, TwoConnectsAreIndependent) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE a = ConnectKey(0);
    DEVHANDLE b = ConnectKey(0);
    ASSERT_NE(a, b);
    EXPECT_EQ(SKF_DisConnectDev(a), static_cast<ULONG>(SAR_OK));
    // Closing one handle must not close the key underneath the other.
    EXPECT_EQ(SerialOf(b), e2e::kDefaultSerial);
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(a, &info), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    // A second disconnect gives SAR_FAIL, whereas other calls on the closed handle give
    // SAR_INVALIDHANDLEERR.
    EXPECT_EQ(SKF_DisConnectDev(a), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(SKF_DisConnectDev(b), static_cast<ULONG>(SAR_OK));
}

TEST_F(DeviceTest, TheTwoHundredFiftySeventhConnectFails) {
    ASSERT_TRUE(StartKey("k0"));
    ASSERT_EQ(EnumSize(1), 23u);
    // The handles are deliberately not closed: 256 open connections fill the table, and the next
    // connect must fail although the key is present.
    for (int i = 0; i < 256; ++i) {
        DEVHANDLE h = nullptr;
        ASSERT_EQ(SKF_ConnectDev(kName0, &h), static_cast<ULONG>(SAR_OK)) << "connect " << i;
    }
    DEVHANDLE h = reinterpret_cast<DEVHANDLE>(0x1234);
    EXPECT_EQ(SKF_ConnectDev(kName0, &h), static_cast<ULONG>(SAR_FAIL));
    // This differs from a missing key, where the output is set to null.
    EXPECT_EQ(h, reinterpret_cast<DEVHANDLE>(0x1234)) << "the output is left as it was";
}

TEST_F(DeviceTest, OtherNamesMeanKeyOne) {
    ASSERT_TRUE(StartKey("k0", {}, "00000000000000aa"));
    ASSERT_TRUE(StartKey("k1", {}, "00000000000000bb"));
    ASSERT_EQ(EnumSize(1), 45u);
    char other[] = "some other key";
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SKF_ConnectDev(other, &h), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SerialOf(h), "00000000000000bb");
    // Looks into the library's own session table to see the name stored for the handle. The slot
    // must be checked before it is used as an index.
    const int slot = FindLiveHandle(Sessions.devh, HandleValue(h));
    ASSERT_NE(slot, kNoSlot);
    EXPECT_STREQ(Sessions.devh[slot].szDevName, other) << "the caller's name is kept";
    // A name that begins with device name 0 is key 0 where names are matched
    // by their first 21 characters.
    char longer[] = "Veltrane UsbKey HID 0 extra";
    ULONG state = 7;
    // Key 1 keeps running, so a state of 0 can come from key 0 alone.
    StopKey("k0");
    ASSERT_EQ(SKF_GetDevState(longer, &state), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(state, 0u) << "the state of key 0";
}

TEST_F(DeviceTest, OtherNameWithOneKey) {
    ASSERT_TRUE(StartKey("k0"));
    ASSERT_EQ(EnumSize(1), 23u);
    char other[] = "nobody";
    DEVHANDLE h = reinterpret_cast<DEVHANDLE>(0x1234);
    // An unknown name means key 1 here too, and with one key attached there is none, so the
    // running key 0 is not offered in its place.
    EXPECT_EQ(SKF_ConnectDev(other, &h), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    EXPECT_EQ(h, nullptr);
    // The state of a name that is neither: the last of the two probes that
    // answered (key 0's) decides.
    ULONG state = 7;
    ASSERT_EQ(SKF_GetDevState(other, &state), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(SKF_ConnectDev(nullptr, &h), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_ConnectDev(kName0, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_GetDevState(kName0, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

TEST_F(DeviceTest, LabelOfFFBytesReadsEmpty) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    char label[] = "first label";
    // Writing a label first makes sure there is a label file to select and overwrite below.
    ASSERT_EQ(SKF_SetLabel(h, label), static_cast<ULONG>(SAR_OK));
    // Overwrite the label file with 32 bytes of FF.
    ASSERT_TRUE(e2e::EndsWith9000(e2e::Transmit(h, {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00})));
    // Selected after 3F 00, the root of the card's file system, so the result does not depend on
    // which directory earlier calls left selected.
    ASSERT_TRUE(e2e::EndsWith9000(e2e::Transmit(h, {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0x05})));
    std::vector<uint8_t> update = {0x00, 0xD6, 0x00, 0x00, 0x20};
    // The 32 bytes match the length 0x20 in the command header; the two must change together.
    update.insert(update.end(), 32, 0xFF);
    ASSERT_TRUE(e2e::EndsWith9000(e2e::Transmit(h, update)));
    // The label is taken over at connect, so the overwritten file shows up only through a new
    // handle.
    h = ConnectKey(0);
    DEVINFO info;
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_OK));
    // The FF bytes must not come through as text: the whole field is zero, as for a key that never
    // had a label.
    EXPECT_EQ(std::count(info.Label, info.Label + 32, 0), 32);
}

}  // namespace
