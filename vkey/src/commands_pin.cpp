#include "card.h"
#include "command_table.h"

namespace vkey {

void RegisterPinCommands(CommandTable& /*table*/) {}

}  // namespace vkey
