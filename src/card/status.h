// Status words: the process-wide last one, and their translation into the
// result codes of the exported functions.
//
// Card commands never return SAR_ codes: they return a CardResult (a
// card-command code and the status word it rests on). An exported function
// translates each step's CardResult here, naming the status words that its
// step tests; everything else gives the code fixed for the step.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "card/apdu.h"
#include "skf.h"

// ---- Last status word --------------------------------------------------------

// The status word of the last answered card command, 00 00 at load. Every
// command that got a response stores it (unless its family says otherwise);
// a command whose exchange failed leaves it as it was, and its CardResult
// says it was not answered (CardResult::answered).
extern uint8_t LastSw1;
extern uint8_t LastSw2;

inline void StoreLastSw(uint8_t sw1, uint8_t sw2) {
    LastSw1 = sw1;
    LastSw2 = sw2;
}
inline bool LastSwIs(uint8_t sw1, uint8_t sw2) {
    return LastSw1 == sw1 && LastSw2 == sw2;
}
inline uint16_t LastSw() {
    return static_cast<uint16_t>(LastSw1 << 8 | LastSw2);
}

// ---- Status words the exported functions test ----------------------------------

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwNotLoggedIn = 0x6982;
constexpr uint16_t kSwPinBlocked = 0x6983;
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwNoRoom = 0x6A84;
constexpr uint16_t kSwCreationNotEnded = 0x9303;  // a directory whose creation was not ended
// kSwNoAnswer (card/apdu.h): stored by the families that mark a failed exchange.

// ---- Translation -----------------------------------------------------------------

// One entry of a step's list: a failed command with this status word gives
// this result code.
struct StatusRule {
    uint16_t sw;
    uint32_t result;
};

// The status words and their result codes, one table for every family. A
// step names the entries it tests (in the order it tests them); where a step
// gives a status word its own meaning it adds its own StatusRule instead.
constexpr StatusRule kSwRuleNotLoggedIn{kSwNotLoggedIn, SAR_USER_NOT_LOGGED_IN};
constexpr StatusRule kSwRuleFileNotFound{kSwFileNotFound, SAR_FILE_NOT_EXIST};
constexpr StatusRule kSwRuleWrongLength{kSwWrongLength, SAR_INDATALENERR};
constexpr StatusRule kSwRuleNoRoom{kSwNoRoom, SAR_NO_ROOM};

// The result of one step: SAR_OK when the command succeeded; otherwise,
// when the key answered, the result of the first rule whose status word is
// the command's; otherwise `otherwise` (the step's code for a failed command,
// also when nothing was answered).
uint32_t StepResult(const CardResult& result, uint32_t otherwise,
                    std::initializer_list<StatusRule> rules = {});

// The PIN family: a blocked PIN (6983, or 63C0) is SAR_PIN_LOCKED; a length
// the command refused before sending is SAR_PIN_LEN_RANGE; a command the key
// did not answer is SAR_DEVICE_REMOVED with *retries unchanged; 63Cx is
// SAR_PIN_INCORRECT with x tries left in *retries (any 63xx sets the low
// nibble); everything else SAR_PIN_INCORRECT with *retries unchanged.
uint32_t PinResult(const CardResult& result, ULONG* retries);
