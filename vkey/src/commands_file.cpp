#include "card.h"
#include "command_table.h"

namespace vkey {

void RegisterFileCommands(CommandTable& /*table*/) {}

}  // namespace vkey
