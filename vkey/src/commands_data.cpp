// Random numbers and GET DATA.
#include <array>
#include <vector>

#include "card.h"
#include "command_table.h"

namespace vkey {

// Bytes one GET RANDOM answers at most; a larger request gets this many.
inline constexpr size_t kMaxRandomPiece = 1792;

// 00 84 00 00 08: an 8-byte challenge, kept for EXTERNAL AUTHENTICATE.
Response CmdGetChallenge(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kP1P2);
    if (apdu.p3 != 8) return Response::Status(sw::kLength);
    std::array<uint8_t, 8> c;
    card.RandomBytes(c);
    card.challenge() = c;
    return Response::Ok({c.begin(), c.end()});
}

// 00 83 00 00 Lh Ll: min(L, 1792) random bytes; L 0000 stands for 65536.
Response CmdGetRandom(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kP1P2);
    size_t n = size_t{apdu.raw[4]} << 8 | apdu.raw[5];
    if (n == 0) n = 65536;
    std::vector<uint8_t> out(std::min(n, kMaxRandomPiece));
    card.RandomBytes(out);
    return Response::Ok(std::move(out));
}

// 80 CA 00 P2 Le: 00 user PIN tries left (1), 01 serial (8), 02 free space
// (2, high byte first, at most FFFF), 03 login state (1). Le must be the
// item's length (or 00 for it).
Response CmdGetData(Card& card, const Apdu& apdu) {
    if (card.faults().refuse_get_data) return Response::Status(sw::kNoSuchData);
    if (apdu.p1 != 0x00 || apdu.p2 > 0x03) return Response::Status(sw::kP1P2);
    std::vector<uint8_t> out;
    switch (apdu.p2) {
        case 0x00: {
            KeyRecord* pin = card.CurrentDf().FindKey(keyid::kUserPin);
            if (pin == nullptr) return Response::Status(sw::kConditions);
            out = {pin->tries_left()};
            break;
        }
        case 0x01:
            out.assign(card.store().serial.begin(), card.store().serial.end());
            break;
        case 0x02: {
            const size_t free = std::min<size_t>(card.store().FreeSpace(), 0xFFFF);
            out = {static_cast<uint8_t>(free >> 8), static_cast<uint8_t>(free)};
            break;
        }
        default:
            out = {card.login_state()};
            break;
    }
    if (apdu.p3 != 0 && apdu.p3 != out.size()) return Response::Status(sw::kLength);
    return Response::Ok(std::move(out));
}

void RegisterDataCommands(CommandTable& table) {
    table.Add({0x00, 0x84, NoData(), CmdGetChallenge, "GET CHALLENGE"});
    table.Add({0x00, 0x83, Fixed(6, 6), CmdGetRandom, "GET RANDOM"});
    table.Add({0x80, 0xCA, NoData(), CmdGetData, "GET DATA"});
}

}  // namespace vkey
