// Process-wide state of the device functions that other families read.
// Accessed under the process-wide lock.
#pragma once

#include <cstdint>

// The label that the last SKF_ConnectDev read from its key (32 bytes, zero
// padded; all zero when the key's label file holds 32 bytes of FF or cannot
// be read). Reported by SKF_GetDevInfo.
extern uint8_t DeviceLabel[32];

// The bytes of the last SKF_GenRandom of exactly 8 bytes; device
// authentication checks the caller's proof against it. A challenge serves
// one SKF_DevAuth: DevAuthChallengeFresh is set by the 8-byte SKF_GenRandom
// and cleared by every SKF_DevAuth, which fails without one (0 at load).
constexpr uint32_t kDevAuthChallengeSize = 8;
extern uint8_t DevAuthChallenge[kDevAuthChallengeSize];
extern int DevAuthChallengeFresh;

// The device label file: EF 0005 under the master file.
constexpr uint16_t kLabelFileId = 0x0005;
constexpr uint32_t kLabelSize = 32;
// The default application directory, selected after connecting.
constexpr uint16_t kDefaultAppDirId = 0x00FF;
