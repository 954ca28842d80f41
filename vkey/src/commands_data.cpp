#include "card.h"
#include "command_table.h"

namespace vkey {

void RegisterDataCommands(CommandTable& /*table*/) {}

}  // namespace vkey
