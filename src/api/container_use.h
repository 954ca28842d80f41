// What the functions that take a container handle share: resolving the
// handle for use, and the user-login test of the container, certificate and
// file families.
#pragma once

#include "card/apdu.h"
#include "frame/tables.h"
#include "skf.h"

// Resolves a container handle for use: finds its entry (hContainer 0 or not
// found: SAR_INVALIDHANDLEERR), makes the key of the container's device
// current, and checks that the container still stands in the record it was
// read from (ContainerStands, card/layout.h): a container deleted since, or
// replaced by another one in its record, gives SAR_INVALIDHANDLEERR, a list
// that cannot be read SAR_READFILEERR. On SAR_OK *slot and *key are set.
// Every function that works with a container's key files or certificates
// calls it before its first command for the container.
ULONG UseContainer(HCONTAINER hContainer, ContainerSlot** slot, CardKey* key);

// The same check for an entry already found and a key already chosen.
ULONG CheckContainerStands(CardKey key, const ContainerSlot& slot);

// The login state (GET DATA 00 03, one byte): SAR_OK when a user is logged
// in (2 or more), SAR_USER_NOT_LOGGED_IN below, SAR_UNKNOWNERR when the
// command fails.
ULONG RequireUserLogin(CardKey key);
