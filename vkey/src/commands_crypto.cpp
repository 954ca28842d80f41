// The cryptographic command family (key loading 80 3F, block ciphers 80 32-35,
// RSA 80 Fx / 8x, SM2 88 xx). Its helpers live in vkey/src/crypto/.
#include "command_table.h"

namespace vkey {

void RegisterCryptoCommands(CommandTable& /*table*/) {}

}  // namespace vkey
