// The PIN family: key records (WRITE KEY), VERIFY, CHANGE PIN, UNBLOCK of the
// user PIN, and EXTERNAL AUTHENTICATE of the administrator. The records live
// in the current directory; login is to that directory's PINs.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <vector>

#include "card.h"
#include "command_table.h"
#include "des.h"

namespace vkey {

namespace {

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A wrong secret: one try less, 63Cx with the tries left.
Response WrongSecret(KeyRecord& record) {
    const uint8_t left = record.tries_left() > 0 ? record.tries_left() - 1 : 0;
    record.set_tries_left(left);
    return Response::Status(static_cast<uint16_t>(sw::kTriesLeft | left));
}

void RightSecret(KeyRecord& record) {
    record.set_tries_left(record.max_tries());
}

// Checks `pin` against the user PIN record: 9000 (and the counter reset),
// 63Cx, or 6983 when no tries are left.
Response CheckUserPin(KeyRecord& record, std::span<const uint8_t> pin) {
    if (record.tries_left() == 0) return Response::Status(sw::kBlocked);
    if (!SameBytes(pin, record.value)) return WrongSecret(record);
    RightSecret(record);
    return Response::Status(sw::kOk);
}

}  // namespace

// 80 D4 P1 00 Lc record: P1 00 writes (or replaces) a key record of the
// current directory, P1 01 replaces an existing one. Outside a directory
// whose creation is open, writing needs the administrator.
Response CmdWriteKey(Card& card, const Apdu& apdu) {
    if ((apdu.p1 != 0x00 && apdu.p1 != 0x01) || apdu.p2 != 0x00) return Response::Status(sw::kP1P2);
    if (apdu.data.size() < 10 || apdu.data.size() > 24) return Response::Status(sw::kLength);
    if (!card.AccessAllows(0x2F)) return Response::Status(sw::kSecurity);
    KeyRecord record;
    std::copy_n(apdu.data.begin(), 8, record.header.begin());
    record.value.assign(apdu.data.begin() + 8, apdu.data.end());
    Df& df = card.CurrentDf();
    KeyRecord* existing = df.FindKey(record.id());
    if (apdu.p1 == 0x01 && existing == nullptr) return Response::Status(sw::kNotFound);
    if (existing != nullptr) {
        *existing = std::move(record);
    } else {
        df.keys.push_back(std::move(record));
    }
    return Response::Status(sw::kOk);
}

// 00 20 00 08 Lc PIN: verifies the user PIN; logs the user in.
Response CmdVerifyPin(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0x00 || apdu.p2 != 0x08) return Response::Status(sw::kP1P2);
    if (apdu.data.size() < 4 || apdu.data.size() > 16) return Response::Status(sw::kLength);
    KeyRecord* record = card.CurrentDf().FindKey(keyid::kUserPin);
    if (record == nullptr) return Response::Status(sw::kConditions);
    Response r = CheckUserPin(*record, apdu.data);
    if (r.sw == sw::kOk) card.Login(login::kUser);
    return r;
}

// 80 5E 01 08 Lc old FF new: changes the user PIN.
Response CmdChangeUserPin(Card& card, const Apdu& apdu) {
    const auto& d = apdu.data;
    if (d.size() < 9 || d.size() > 33) return Response::Status(sw::kLength);
    auto sep = std::find(d.begin(), d.end(), 0xFF);
    if (sep == d.end()) return Response::Status(sw::kData);
    std::span<const uint8_t> old_pin(d.begin(), sep);
    std::span<const uint8_t> new_pin(sep + 1, d.end());
    if (old_pin.size() > 16 || new_pin.size() < 4 || new_pin.size() > 16) {
        return Response::Status(sw::kData);
    }
    KeyRecord* record = card.CurrentDf().FindKey(keyid::kUserPin);
    if (record == nullptr) return Response::Status(sw::kConditions);
    Response r = CheckUserPin(*record, old_pin);
    if (r.sw == sw::kOk) record->value.assign(new_pin.begin(), new_pin.end());
    return r;
}

// 80 5E 00 08 Lc new-PIN MAC(4): unblocks the user PIN with a new value,
// after the administrator's authentication. The MAC is the first 4 bytes of
// the last DES-CBC block (zero IV) over new-PIN || 80 || zeros to a multiple
// of 8, under (unblock key bytes 0-7 XOR bytes 8-15).
Response CmdUnblockUserPin(Card& card, const Apdu& apdu) {
    const auto& d = apdu.data;
    if (d.size() < 8 || d.size() > 20) return Response::Status(sw::kLength);
    if ((card.login_state() & login::kAdmin) == 0) return Response::Status(sw::kSecurity);
    Df& df = card.CurrentDf();
    KeyRecord* pin = df.FindKey(keyid::kUserPin);
    KeyRecord* unblock = df.FindKey(keyid::kUnblockKey);
    if (pin == nullptr || unblock == nullptr || unblock->value.size() != 16) {
        return Response::Status(sw::kConditions);
    }
    std::span<const uint8_t> new_pin = d.first(d.size() - 4);
    DesBlock key;
    for (size_t i = 0; i < 8; ++i) key[i] = unblock->value[i] ^ unblock->value[8 + i];
    std::vector<uint8_t> padded(new_pin.begin(), new_pin.end());
    padded.push_back(0x80);
    padded.resize((padded.size() + 7) / 8 * 8, 0);
    DesBlock mac = DesCbcMac(key, padded);
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(padded.data(), padded.size());
    if (!SameBytes(std::span<const uint8_t>(mac).first(4), d.last(4))) {
        return Response::Status(sw::kSecurity);
    }
    pin->value.assign(new_pin.begin(), new_pin.end());
    RightSecret(*pin);
    return Response::Status(sw::kOk);
}

Response CmdPinChange(Card& card, const Apdu& apdu) {
    if (apdu.p2 != 0x08) return Response::Status(sw::kP1P2);
    if (apdu.p1 == 0x01) return CmdChangeUserPin(card, apdu);
    if (apdu.p1 == 0x00) return CmdUnblockUserPin(card, apdu);
    return Response::Status(sw::kP1P2);
}

// 00 82 00 00 08 cryptogram: the administrator's proof, E(K1, D(K2, E(K1, C)))
// of the last challenge C, with K1 K2 the administrator PIN zero-filled to
// 16 bytes. The challenge is used up by every attempt.
Response CmdExternalAuthenticate(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return Response::Status(sw::kP1P2);
    if (apdu.data.size() != 8) return Response::Status(sw::kLength);
    KeyRecord* admin = card.CurrentDf().FindKey(keyid::kAdminPin);
    if (admin == nullptr) return Response::Status(sw::kConditions);
    if (admin->tries_left() == 0) return Response::Status(sw::kBlocked);
    auto challenge = card.challenge();
    card.challenge().reset();
    if (!challenge) return Response::Status(sw::kConditions);
    std::array<uint8_t, 16> block{};
    std::copy_n(admin->value.begin(), std::min<size_t>(admin->value.size(), 16), block.begin());
    DesBlock expected = PinCryptogram(block, *challenge);
    OPENSSL_cleanse(block.data(), block.size());
    if (!SameBytes(expected, apdu.data)) return WrongSecret(*admin);
    RightSecret(*admin);
    card.Login(login::kAdmin);
    return Response::Status(sw::kOk);
}

void RegisterPinCommands(CommandTable& table) {
    table.Add({0x80, 0xD4, ShortData(), CmdWriteKey, "WRITE KEY"});
    table.Add({0x00, 0x20, ShortData(), CmdVerifyPin, "VERIFY"});
    table.Add({0x80, 0x5E, ShortData(), CmdPinChange, "CHANGE PIN / UNBLOCK"});
    table.Add({0x00, 0x82, ShortData(), CmdExternalAuthenticate, "EXTERNAL AUTHENTICATE"});
}

}  // namespace vkey
