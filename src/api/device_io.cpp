// Raw commands and random numbers: SKF_Transmit, SKF_GenRandom. Both send to
// the current key; the handle's key is not made current.
#include <cstring>

#include "api/device_state.h"
#include "card/commands.h"
#include "frame/codes.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/tables.h"
#include "skf.h"
#include "transport/exchange.h"
#include "transport/framing.h"

uint8_t DevAuthChallenge[kDevAuthChallengeSize] = {};

// The status word is not examined (a refused command is SAR_OK with its
// status word at the end of pbData) and LastSw1/LastSw2 stay. A response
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
    if (FindLiveHandle(Sessions.devh, HandleValue(hDev)) == kNoSlot) return SAR_INVALIDHANDLEERR;
    if ((pbCommand == nullptr && ulCommandLen > 0) || pbData == nullptr || pulDataLen == nullptr) {
        return SAR_INVALIDPARAMERR;
    }
    uint8_t response[kMaxResponse];
    uint32_t length = 0;
    if (!TransmitApdu(pbCommand, ulCommandLen, response, sizeof(response), &length,
                      kNoCommandDump | kNoResponseDump)) {
        return SAR_FAIL;
    }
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
    if (FindLiveHandle(Sessions.devh, h) == kNoSlot) return SAR_INVALIDHANDLEERR;
    if (CmdGetRandom(pbRandom, ulRandomLen) != kCardOk && CmdGetChallenge(pbRandom, ulRandomLen) != kCardOk) {
        return SAR_GENRANDERR;
    }
    if (ulRandomLen == kDevAuthChallengeSize) std::memcpy(DevAuthChallenge, pbRandom, kDevAuthChallengeSize);
    LogPrintf("SKF_GenRandom out:hDev=%d ulRandomLen=%d pbRandom=\n", static_cast<int>(h),
              static_cast<int>(ulRandomLen));
    LogHex(pbRandom, static_cast<long>(ulRandomLen));
    return SAR_OK;
}
