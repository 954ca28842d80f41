// Raw commands and random numbers: SKF_Transmit, SKF_GenRandom. Both send to
// the current key; the handle's key is not made current.
#include <cstring>

#include "api/device_state.h"
#include "card/commands.h"
#include "card/keys.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"

uint8_t DevAuthChallenge[kDevAuthChallengeSize] = {};
int DevAuthChallengeFresh = 0;

// The status word is not examined (a refused command is SAR_OK with its
// status word at the end of pbData) and the last status word stays. A response
// longer than *pulDataLen is not written: *pulDataLen is set to its length
// and the result is SAR_INDATALENERR (the command has run on the key).
// A raw command may carry a PIN or a key value and its response decrypted
// data; the library cannot tell, so neither is dumped to the log (the
// heading lines are written).
extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen,
                                                   BYTE* pbData, ULONG* pulDataLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    LogPrintf("SKF_Transmit \n");
    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    if ((pbCommand == nullptr && ulCommandLen > 0) || pbData == nullptr || pulDataLen == nullptr) {
        return SAR_INVALIDPARAMERR;
    }
    uint8_t response[kMaxReply];
    uint32_t length = 0;
    if (!TransmitRaw(CurrentKey(), pbCommand, ulCommandLen, response, sizeof(response), &length))
        return SAR_FAIL;
    if (length > *pulDataLen) {
        *pulDataLen = length;
        return SAR_INDATALENERR;
    }
    std::memcpy(pbData, response, length);
    *pulDataLen = length;
    return SAR_OK;
}

extern "C" SKF_VT_EXPORT ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    KeyLock lock;
    if (!lock.held()) return SAR_UNKNOWNERR;
    const uint32_t h = HandleValue(hDev);
    LogPrintf("SKF_GenRandom in:hDev=%d ulRandomLen=%d \n", static_cast<int>(h),
              static_cast<int>(ulRandomLen));
    if (pbRandom == nullptr) return SAR_MEMORYERR;
    if (ulRandomLen == 0) return SAR_INDATALENERR;
    if (FindDevice(hDev) == nullptr) return SAR_INVALIDHANDLEERR;
    const CardKey key = CurrentKey();
    if (CmdGetRandom(key, pbRandom, ulRandomLen) != kCardOk &&
        CmdGetChallenge(key, pbRandom, ulRandomLen) != kCardOk) {
        return SAR_GENRANDERR;
    }
    if (ulRandomLen == kDevAuthChallengeSize) {
        std::memcpy(DevAuthChallenge, pbRandom, kDevAuthChallengeSize);
        DevAuthChallengeFresh = 1;
    }
    // Callers make keys from these bytes: the heading line goes without the
    // dump, as for key values.
    LogPrintf("SKF_GenRandom out:hDev=%d ulRandomLen=%d pbRandom=\n", static_cast<int>(h),
              static_cast<int>(ulRandomLen));
    return SAR_OK;
}
