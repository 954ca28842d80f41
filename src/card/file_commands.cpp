/*
 * Selects a file by name and decodes its type, identifier and usable size from the answer.
 */
#include "card/file_commands.h"

#include <cstring>

#include "card/lists.h"

CardResult CmdSelectEFByName(CardKey key, const char* name, SelectedEF* out) {
    // Looking at no more than 33 bytes is enough to tell that a name is too long, even if it has
    // no terminator in reach.
    const size_t n = name == nullptr ? 0 : strnlen(name, kUserFileNameSize + 1);
    if (n == 0 || n > kUserFileNameSize) return CardFailure(E_INVALIDARG);
    Apdu apdu(0x00, 0xA4, 0x06, 0x00);
    apdu.Data(reinterpret_cast<const uint8_t*>(name), n);
    CardReply reply;
    const CardResult rc = NeedData(SendCardCommand(key, apdu, &reply), reply, out != nullptr ? 12 : 0);
    if (rc != kCardOk) return rc;
    if (out != nullptr) {
        out->fid = static_cast<uint16_t>(reply.bytes[7] << 8 | reply.bytes[8]);
        out->type = reply.bytes[9];
        const uint32_t size = static_cast<uint32_t>(reply.bytes[10]) * 256 + reply.bytes[11];
        out->usableSize = size >= 10 ? size - 10 : 0;
    }
    return rc;
}
