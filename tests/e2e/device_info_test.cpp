// Device information, label, lock, raw commands and random numbers against
// real virtual keys.
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "api/device_state.h"
#include "card/status.h"
#include "frame/codes.h"
#include "vkey_fixture.h"

namespace {

using e2e::VKeyTest;

// Checks what the SKF calls on a connected key report and what they leave alone: information
// fields, label, random numbers, raw commands and the device lock. A test starts a virtual key
// through the fixture, connects, makes its calls, then looks at the outputs, the library's log or
// library state such as DevAuthChallenge and the last status word. Several buffers are filled with
// a marker byte first, so an untouched byte can be told from a written one. The log checks need
// EnableLog before the calls under test, and the lock test across processes must fork before the
// parent connects.
class DeviceInfoTest : public VKeyTest {};

// Fields of the packed record are read by value (a reference to one may be
// misaligned).
template <class T>
T Value(T v) {
    return v;
}

// Stops at the first zero or after n bytes, so a field filled to its last byte, with no
// terminator, is not read past its end.
std::string Field(const char* p, size_t n) {
    return std::string(p, strnlen(p, n));
}

TEST_F(DeviceInfoTest, EveryField) {
    ASSERT_TRUE(StartKey("k0", {}, "0123456789abcdef"));
    DEVHANDLE h = ConnectKey(0);
    DEVINFO info;
    // The 0xAB filler makes a skipped field visible: the zeros counted below must have been
    // written by SKF_GetDevInfo.
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(info.Version.major, 1);
    EXPECT_EQ(info.Version.minor, 0);
    // Nine bytes are the eight letters and the terminating zero, so a longer name with the same
    // beginning would fail.
    EXPECT_EQ(std::memcmp(info.Manufacturer, "Veltrane", 9), 0);
    EXPECT_EQ(std::memcmp(info.Issuer, "Veltrane", 9), 0);
    EXPECT_EQ(std::count(info.Label, info.Label + 32, 0), 32) << "a new key has no label";
    EXPECT_EQ(std::memcmp(info.SerialNumber, "0123456789abcdef", 16), 0);
    // The serial given to StartKey takes 16 of the 32 bytes; the other half must be zeroed, not
    // left as filler.
    EXPECT_EQ(std::count(info.SerialNumber + 16, info.SerialNumber + 32, 0), 16);
    EXPECT_EQ(info.HWVersion.major, 1);
    EXPECT_EQ(info.HWVersion.minor, 2);
    EXPECT_EQ(info.FirmwareVersion.major, 3);
    EXPECT_EQ(info.FirmwareVersion.minor, 4);
    EXPECT_EQ(Value(info.AlgSymCap), 0x713u);
    EXPECT_EQ(Value(info.AlgAsymCap), 0x30700u);
    EXPECT_EQ(Value(info.AlgHashCap), 7u);
    EXPECT_EQ(Value(info.DevAuthAlgId), 0x201u);
    EXPECT_EQ(Value(info.TotalSpace), 65536u);
    EXPECT_GT(Value(info.FreeSpace), 0u);
    EXPECT_LE(Value(info.FreeSpace), 65535u);
    // Works in bytes from the start of the record; the 4 skips FreeSpace itself.
    const auto* after = reinterpret_cast<const uint8_t*>(&info) + offsetof(DEVINFO, FreeSpace) + 4;
    EXPECT_EQ(std::count(after, after + 32, 0), 32) << "the 32 bytes after FreeSpace";
}

TEST_F(DeviceInfoTest, RefusedGetData) {
    ASSERT_TRUE(StartKey("k0", {"--refuse-get-data"}));
    DEVHANDLE h = ConnectKey(0);
    DEVINFO info;
    std::memset(&info, 0xAB, sizeof(info));
    // A key that refuses the data does not make the call fail: free space falls back to 0 and the
    // serial to sixteen '0' characters, which is not the same as an empty field.
    ASSERT_EQ(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(Value(info.FreeSpace), 0u);
    EXPECT_EQ(Field(info.SerialNumber, 32), "0000000000000000");
    EXPECT_EQ(SKF_GetDevInfo(h, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_GetDevInfo(nullptr, &info), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(DeviceInfoTest, LabelShowsAfterTheNextConnect) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    char label[] = "payroll key";
    ASSERT_EQ(SKF_SetLabel(h, label), static_cast<ULONG>(SAR_OK));
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(Field(info.Label, 32), "") << "DeviceLabel changes only on connect";
    // The second connect is what picks up the new label; the information call before it still gave
    // the empty one although the write had succeeded.
    h = ConnectKey(0);
    ASSERT_EQ(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(Field(info.Label, 32), "payroll key");
    // 32 characters are written without a terminator.
    char full[] = "0123456789abcdefghijklmnopqrstuv";
    // 32 characters is the longest label accepted. The field then has no room for a zero, which is
    // why the check below compares raw bytes instead of a C string.
    ASSERT_EQ(SKF_SetLabel(h, full), static_cast<ULONG>(SAR_OK));
    h = ConnectKey(0);
    ASSERT_EQ(SKF_GetDevInfo(h, &info), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(std::memcmp(info.Label, full, 32), 0);
}

TEST_F(DeviceInfoTest, LabelLengthsAndHandles) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    char empty[] = "";
    char too_long[] = "0123456789abcdefghijklmnopqrstuvw";  // 33
    // Logging starts after the connect, so the connect's own commands cannot appear in the text
    // that must stay empty.
    EnableLog();
    EXPECT_EQ(SKF_SetLabel(h, empty), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(SKF_SetLabel(h, too_long), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(SKF_SetLabel(h, nullptr), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(LogText(), "") << "refused before any log line and any command";
    char ok[] = "x";
    // The label is valid here, so the handle decides the result. SKF_SetLabel answers
    // SAR_DEVICE_REMOVED for an unknown or null handle, while SKF_GetDevInfo answers
    // SAR_INVALIDHANDLEERR for a null one.
    EXPECT_EQ(SKF_SetLabel(reinterpret_cast<DEVHANDLE>(0x77), ok), static_cast<ULONG>(SAR_DEVICE_REMOVED));
    EXPECT_EQ(SKF_SetLabel(nullptr, ok), static_cast<ULONG>(SAR_DEVICE_REMOVED));
}

TEST_F(DeviceInfoTest, EightRandomBytesBecomeTheChallenge) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    BYTE random[8];
    ASSERT_EQ(SKF_GenRandom(h, random, 8), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(std::memcmp(DevAuthChallenge, random, 8), 0);
    // A copy is needed because DevAuthChallenge is the library's own buffer and the last request
    // overwrites it.
    uint8_t before[8];
    std::memcpy(before, DevAuthChallenge, 8);
    BYTE sixteen[16];
    ASSERT_EQ(SKF_GenRandom(h, sixteen, 16), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(std::memcmp(DevAuthChallenge, before, 8), 0) << "only 8-byte requests replace it";
    ASSERT_EQ(SKF_GenRandom(h, random, 8), static_cast<ULONG>(SAR_OK));
    EXPECT_NE(std::memcmp(DevAuthChallenge, before, 8), 0);
}

TEST_F(DeviceInfoTest, LongRandomInPieces) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    EnableLog();
    // One byte more than requested: the byte at index 2000 is the guard against writing too far.
    std::vector<BYTE> random(2001, 0xCC);
    ASSERT_EQ(SKF_GenRandom(h, random.data(), 2000), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(random[2000], 0xCC);
    // About 8 of 2000 random bytes equal 0xCC by chance (2000 / 256). If the second piece of 208
    // bytes were left unfilled, the count would be at least 208 and break the limit of 100.
    EXPECT_LT(std::count(random.begin(), random.begin() + 2000, 0xCC), 100);
    const std::string log = LogText();
    // 07 d0 is 2000, the whole length asked for and not that of a piece, so the same text is
    // expected once per piece.
    const std::string command = "00 83 00 00 07 d0 \r\n";
    size_t first = log.find(command);
    ASSERT_NE(first, std::string::npos);
    size_t second = log.find(command, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(log.find(command, second + 1), std::string::npos) << "two pieces: 1792 and 208 bytes";
}

TEST_F(DeviceInfoTest, RandomArguments) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    BYTE random[8];
    // A null buffer gives SAR_MEMORYERR here, not the SAR_INVALIDPARAMERR that SKF_GetDevInfo
    // returns for a null output.
    EXPECT_EQ(SKF_GenRandom(h, nullptr, 8), static_cast<ULONG>(SAR_MEMORYERR));
    EXPECT_EQ(SKF_GenRandom(h, random, 0), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(SKF_GenRandom(nullptr, random, 8), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(DeviceInfoTest, TransmitGivesTheRefusingStatusWord) {
    ASSERT_TRUE(StartKey("k0", {"--status", "B0=6A86"}));
    DEVHANDLE h = ConnectKey(0);
    // Plants a recognisable status word, 12 34, so that the check below would notice if a raw
    // command replaced it.
    StoreLastSw(0x12, 0x34);
    // With no data to return, the response is just the two status bytes the key was told to give
    // for instruction B0.
    EXPECT_EQ(e2e::Transmit(h, {0x00, 0xB0, 0x00, 0x00, 0x04}), (std::vector<uint8_t>{0x6A, 0x86}));
    EXPECT_EQ(e2e::Transmit(h, {0x00, 0x5E, 0x00, 0x00, 0x00}).size(), 2u);  // an unknown instruction
    EXPECT_TRUE(LastSwIs(0x12, 0x34)) << "SKF_Transmit leaves the last status word";
    const std::vector<uint8_t> challenge = e2e::Transmit(h, {0x00, 0x84, 0x00, 0x00, 0x08});
    // Eight random bytes plus two status bytes make 10, so index 8 is the first status byte.
    ASSERT_EQ(challenge.size(), 10u);
    EXPECT_EQ(challenge[8], 0x90);
}

TEST_F(DeviceInfoTest, TransmitNeverWritesPastTheStatedLength) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    BYTE command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE data[16];
    std::memset(data, 0xCC, sizeof(data));
    ULONG length = 9;  // the response is 10 bytes
    // When the buffer is one byte short, the call reports the length needed in length and copies
    // nothing, not even the part that would fit.
    EXPECT_EQ(SKF_Transmit(h, command, 5, data, &length), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(std::count(data, data + sizeof(data), 0xCC), 16);
    length = 10;
    EXPECT_EQ(SKF_Transmit(h, command, 5, data, &length), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(data[10], 0xCC);
    EXPECT_EQ(SKF_Transmit(h, command, 5, data, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    // A null buffer is refused, so the needed length cannot be asked for that way, as it can with
    // SKF_EnumDev.
    EXPECT_EQ(SKF_Transmit(h, command, 5, nullptr, &length), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_Transmit(nullptr, command, 5, data, &length), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(DeviceInfoTest, TransmitLeavesRawCommandsOutOfTheLog) {
    // A raw command may carry a PIN or a key value, its response decrypted
    // data: the library cannot tell, so neither is dumped.
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE h = ConnectKey(0);
    EnableLog();
    // VERIFY with a PIN the key refuses, and a command answered with data.
    const std::vector<uint8_t> verify = {0x00, 0x20, 0x00, 0x01, 0x06, 0xA7, 0xB8, 0xC9, 0xDA, 0xEB, 0xFC};
    EXPECT_FALSE(e2e::Transmit(h, verify).empty());
    const std::vector<uint8_t> challenge = e2e::Transmit(h, {0x00, 0x84, 0x00, 0x00, 0x08});
    ASSERT_EQ(challenge.size(), 10u);
    const std::string log = LogText();
    // These three lines show that logging was on and the command went through it; without them the
    // absences checked below would prove nothing.
    EXPECT_NE(log.find("SKF_Transmit \r\n"), std::string::npos);
    EXPECT_NE(log.find("device_transmit_hid IN 0:\r\n"), std::string::npos);
    EXPECT_NE(log.find("device_transmit_hid OUT 0:\r\n"), std::string::npos);
    EXPECT_EQ(log.find("a7 b8 c9 da eb fc"), std::string::npos) << "the PIN bytes of the raw command";
    EXPECT_EQ(log.find("00 84 00 00 08"), std::string::npos) << "no raw command is dumped";
    // Room for two hex digits, a space and the terminating zero.
    char hex[4];
    std::string random;
    for (int i = 0; i < 8; ++i) {
        // Builds the text a dump would contain, lower-case pairs each followed by a space: 0x0A
        // becomes "0a ".
        std::snprintf(hex, sizeof(hex), "%02x ", challenge[static_cast<size_t>(i)]);
        random += hex;
    }
    EXPECT_EQ(log.find(random), std::string::npos) << "nor its response";
}

TEST_F(DeviceInfoTest, LockIsRecursiveWithinOneThread) {
    ASSERT_TRUE(StartKey("k0"));
    DEVHANDLE a = ConnectKey(0);
    DEVHANDLE b = ConnectKey(0);
    EXPECT_EQ(SKF_UnlockDev(a), static_cast<ULONG>(SAR_OK)) << "never locked";
    ASSERT_EQ(SKF_LockDev(a, 1000), static_cast<ULONG>(SAR_OK));
    // Ownership goes by thread, but one handle cannot take the lock twice. Handle b of the same
    // thread gets it at once, even with a wait of 0.
    EXPECT_EQ(SKF_LockDev(a, 1000), static_cast<ULONG>(SAR_FAIL)) << "the same handle twice";
    EXPECT_EQ(SKF_LockDev(b, 0), static_cast<ULONG>(SAR_OK)) << "a second handle of the owning thread";
    EXPECT_EQ(SKF_UnlockDev(a), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_UnlockDev(b), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(SKF_LockDev(nullptr, 0), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_UnlockDev(nullptr), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(DeviceInfoTest, LockAcrossProcessesWaitsThenFails) {
    ASSERT_TRUE(StartKey("k0"));
    // Two pipes order the processes: the child reports on locked once it holds the lock, and the
    // parent tells it on release to let go.
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    // The other process connects on its own (no library state is shared yet).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child uses no gtest assertions and leaves through _exit, so it never runs the
        // parent's remaining tests or teardown. Its results travel as one byte and an exit code.
        char names[64];
        ULONG size = sizeof(names);
        DEVHANDLE h = nullptr;
        char name[] = "Veltrane UsbKey HID 0";
        // Evaluation stops at the first call that fails, so 1 means the child was enumerated,
        // connected and holding the lock.
        char ok = SKF_EnumDev(1, names, &size) == SAR_OK && SKF_ConnectDev(name, &h) == SAR_OK &&
                          SKF_LockDev(h, 1000) == SAR_OK
                      ? 1
                      : 0;
        if (write(locked[1], &ok, 1) != 1) _exit(2);
        char c;
        // Blocks here with the lock held until the parent has made its failing attempts.
        if (read(release[0], &c, 1) != 1) _exit(3);
        _exit(SKF_UnlockDev(h) == SAR_OK ? 0 : 4);
    }
    char ok = 0;
    ASSERT_EQ(read(locked[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    DEVHANDLE h = ConnectKey(0);
    EXPECT_EQ(SKF_LockDev(h, 300), static_cast<ULONG>(SAR_FAIL));
    EXPECT_EQ(SKF_LockDev(h, 0), static_cast<ULONG>(SAR_FAIL)) << "still held elsewhere";
    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    // Waiting for the child's exit puts its unlock before the next attempt; exit code 0 confirms
    // that the unlock succeeded.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The failed attempts must leave no mark on h, or this call would be refused like a second
    // lock on the same handle.
    EXPECT_EQ(SKF_LockDev(h, 5000), static_cast<ULONG>(SAR_OK)) << "the same handle tries again";
    EXPECT_EQ(SKF_UnlockDev(h), static_cast<ULONG>(SAR_OK));
}

}  // namespace
