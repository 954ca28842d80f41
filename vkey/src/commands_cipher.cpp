// The block-cipher command family: key loading (80 3F) and the block
// ciphers (80 32-35). Status words as in commands_crypto.h.
#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "card.h"
#include "command_table.h"
#include "commands_crypto.h"
#include "crypto/block.h"

namespace vkey {
namespace {

using crypto::BlockCipher;

// 1792 bytes; with the six header bytes the longest accepted command is 1798 bytes.
constexpr size_t kMaxChunk = 0x700;  // one block-cipher command's data

// 80 3F P1 00 10 + key: P1 01 SM1, 02 SSF33, 03 SM4, 04 3DES (24 bytes after
// the Lc of 10), 10 the CBC initial vector.
Response CmdLoadKey(Card& card, const Apdu& a) {
    // The checks all come before the first write to RAM, so a refused load leaves the earlier key
    // or vector in place.
    if (a.p2 != 0x00) return Response::Status(sw::kP1P2);
    BlockCipher cipher;
    switch (a.p1) {
        case 0x01:
            cipher = BlockCipher::kSm1;
            break;
        case 0x02:
            cipher = BlockCipher::kSsf33;
            break;
        case 0x03:
            cipher = BlockCipher::kSm4;
            break;
        case 0x04:
            cipher = BlockCipher::kDes3;
            break;
        case 0x10:
            // This vector lands in the one chain value that CmdBlockCipher uses for CBC with
            // whichever cipher runs next, so loading it starts a new chain.
            if (a.p3 != 0x10 || a.data.size() != crypto::kChainLength) return Response::Status(sw::kLength);
            if (card.faults().refuse_iv) return Response::Status(sw::kConditions);
            std::copy(a.data.begin(), a.data.end(), card.ram().chain.begin());
            return Response::Status(sw::kOk);
        default:
            return Response::Status(sw::kP1P2);
    }
    // For 3DES p3 stays 0x10 while 24 bytes follow, so the key size has to be checked on the data
    // itself.
    if (a.p3 != 0x10 || a.data.size() != crypto::BlockKeyLength(cipher)) return Response::Status(sw::kLength);
    if (card.faults().refuse_key_load.count(std::string(crypto::BlockCipherName(cipher))) != 0)
        return Response::Status(sw::kConditions);
    RamState::LoadedKey& key = card.ram().key(cipher);
    // Clears the full buffer, so that no old bytes remain past the end of the new key.
    OPENSSL_cleanse(key.value.data(), key.value.size());
    std::copy(a.data.begin(), a.data.end(), key.value.begin());
    key.loaded = true;
    return Response::Status(sw::kOk);
}

// ------------------------------------------------------------ block ciphers

// 80 INS P1 00 Lh Ll + data: INS 32 SM1, 33 SSF33, 34 SM4, 35 3DES;
// P1 00 ECB encrypt, 01 ECB decrypt, 02 CBC encrypt, 03 CBC decrypt (not 3DES).
Response CmdBlockCipher(Card& card, const Apdu& a) {
    static constexpr BlockCipher kByIns[] = {BlockCipher::kSm1, BlockCipher::kSsf33, BlockCipher::kSm4,
                                             BlockCipher::kDes3};
    // The handler is registered for INS 32 to 35 alone, which keeps the index within 0 to 3: INS
    // 34 gives 2, kSm4. Another INS would need its own array entry.
    const BlockCipher cipher = kByIns[a.ins - 0x32];
    const uint8_t max_p1 = cipher == BlockCipher::kDes3 ? 0x01 : 0x03;
    if (a.p2 != 0x00 || a.p1 > max_p1) return Response::Status(sw::kP1P2);
    const size_t len = a.data.size();
    // The output is as long as the input, with no room for padding, so the sender must supply
    // whole multiples of kChainLength, for 3DES too.
    if (len == 0 || len > kMaxChunk || len % crypto::kChainLength != 0) return Response::Status(sw::kLength);
    const RamState::LoadedKey& loaded = card.ram().key(cipher);
    if (!loaded.loaded) return Response::Status(sw::kConditions);
    std::span<const uint8_t> key(loaded.value.data(), crypto::BlockKeyLength(cipher));
    // Bit 0 of P1 is the direction and bit 1 the mode: 02 is CBC encrypt, 03 CBC decrypt.
    const bool encrypt = (a.p1 & 0x01) == 0;
    std::vector<uint8_t> out(len);
    bool ok;
    if (a.p1 < 0x02) {
        ok = crypto::BlockEcb(cipher, key, encrypt, a.data, out);
    } else {
        // BlockCbc works on a copy that is stored back on success alone. A later CBC command goes
        // on from the stored value, and a failed one leaves the chain as it was.
        crypto::ChainValue chain = card.ram().chain;
        ok = crypto::BlockCbc(cipher, key, encrypt, chain, a.data, out);
        if (ok) card.ram().chain = chain;
    }
    if (!ok) {
        // The buffer may hold partial output, so it is wiped before it is freed.
        OPENSSL_cleanse(out.data(), out.size());
        return Response::Status(sw::kConditions);
    }
    return Response::Ok(std::move(out));
}

}  // namespace

void RegisterCipherCommands(CommandTable& table) {
    // Key loading: P1 04 (3DES) carries 24 bytes after its Lc of 10.
    table.Add({0x80, 0x3F,
               Custom(
                   [](std::span<const uint8_t> h) -> size_t {
                       // P1 04 gives 29 bytes whatever Lc says, and CmdLoadKey then refuses an Lc
                       // other than 10. For the other P1 values an Lc of 10 gives 5 + 16 = 21.
                       return h.size() > 4 && h[2] == 0x04 ? 5 + 24
                                                           : 5 + size_t{h.size() > 4 ? h[4] : uint8_t{0}};
                   },
                   5),
               CmdLoadKey, "LOAD KEY"});
    table.Add({0x80, 0x32, TwoByteLength(), CmdBlockCipher, "SM1"});
    table.Add({0x80, 0x33, TwoByteLength(), CmdBlockCipher, "SSF33"});
    table.Add({0x80, 0x34, TwoByteLength(), CmdBlockCipher, "SM4"});
    table.Add({0x80, 0x35, TwoByteLength(), CmdBlockCipher, "3DES"});
}

}  // namespace vkey
