// The card commands of the user-file family. The shared file commands
// (SELECT by identifier, READ/UPDATE BINARY, CREATE FILE, the deletion) are
// in card/commands.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/apdu.h"

// The EF a select by name found.
struct SelectedEF {
    uint8_t type = 0;
    uint16_t fid = 0;
    uint32_t usableSize = 0;  // the response's size field less 10 (0 if below)
};

// 00 A4 06 00 n name: selects an EF of the current directory by its name. A
// name of 0 or more than 32 bytes fails with E_INVALIDARG, nothing sent.
// The response's bytes 7-8 give the identifier, 9 the type, 10-11 the size.
CardResult CmdSelectEFByName(CardKey key, const char* name, SelectedEF* out);
