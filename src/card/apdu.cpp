#include "card/apdu.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "card/key_memory.h"
#include "card/status.h"
#include "soft/bytes.h"
#include "transport/exchange.h"
#include "transport/framing.h"

static_assert(kMaxReply == kMaxResponse, "a reply holds the longest response");
static_assert(kMaxApdu <= kMaxCommandLength, "every APDU fits the framing");

Apdu::Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2) {
    bytes_[0] = cla;
    bytes_[1] = ins;
    bytes_[2] = p1;
    bytes_[3] = p2;
}

Apdu::~Apdu() {
    WipeSecret(bytes_, length_);
}

Apdu& Apdu::Data(const uint8_t* data, size_t n) {
    // The cast keeps only the low byte: 256 data bytes would be announced as Lc 0, which is why
    // callers must stay within 255.
    return DataWithLc(static_cast<uint8_t>(n), data, n);
}

// The failure is sticky: after one refused addition a later, shorter one is refused too, so a
// command with a missing middle can never pass as whole. The subtraction cannot wrap, since
// length_ starts at 4 and grows only within kMaxApdu.
bool Apdu::Room(size_t n) {
    if (whole_ && n <= kMaxApdu - length_) return true;
    whole_ = false;
    return false;
}

Apdu& Apdu::DataWithLc(uint8_t lc, const uint8_t* data, size_t n) {
    // The Lc byte and the data are reserved together, so a length is never written without its
    // data.
    if (!Room(1 + n)) return *this;
    bytes_[length_++] = lc;
    if (n > 0) std::memcpy(bytes_ + length_, data, n);
    length_ += n;
    return *this;
}

Apdu& Apdu::LongData(const uint8_t* data, size_t n) {
    if (!Room(2 + n)) return *this;
    LongLe(static_cast<uint16_t>(n));
    if (n > 0) std::memcpy(bytes_ + length_, data, n);
    length_ += n;
    return *this;
}

Apdu& Apdu::Le(uint8_t le) {
    if (!Room(1)) return *this;
    bytes_[length_++] = le;
    return *this;
}

Apdu& Apdu::LongLe(uint16_t le) {
    if (!Room(2)) return *this;
    bytes_[length_++] = static_cast<uint8_t>(le >> 8);
    bytes_[length_++] = static_cast<uint8_t>(le);
    return *this;
}

Apdu& Apdu::ReplyLimit(size_t n) {
    reply_limit_ = std::min(n, kMaxReply);
    return *this;
}

CardReply::~CardReply() {
    WipeSecret(bytes, std::min<size_t>(length, sizeof(bytes)));
}

CardResult CardFailure(uint32_t code) {
    return CardResult{code, kSwNoAnswer, false};
}

namespace {
std::atomic<uint64_t> commandsSent{0};
}  // namespace

uint64_t CardCommandsSent() {
    return commandsSent.load();
}

CardResult SendCardCommand(CardKey key, const Apdu& apdu, CardReply* reply) {
    CardReply local;
    CardReply& r = reply != nullptr ? *reply : local;
    // Clearing the length first keeps a reused reply from presenting its previous answer when this
    // call fails early.
    r.length = 0;
    if (!apdu.whole()) return CardFailure(E_INVALIDARG);
    uint32_t got = 0;
    bool sent;
    // Counted before the exchange, so failed exchanges are included, but an APDU refused above is
    // not.
    commandsSent.fetch_add(1);
    if (apdu.logged()) {
        const unsigned secrecy =
            (apdu.secret_command() ? kNoCommandDump : 0u) | (apdu.secret_response() ? kNoResponseDump : 0u);
        sent =
            TransmitApdu(key.index, apdu.bytes(), apdu.length(), r.bytes, apdu.reply_limit(), &got, secrecy);
    } else {
        sent = HidExchange(key.index, apdu.bytes(), apdu.length(), r.bytes, apdu.reply_limit(), &got);
    }
    // Fewer than two bytes cannot hold a status word, so this counts as no answer. LastSw1 and
    // LastSw2 keep their earlier values.
    if (!sent || got < 2) {
        // The command may have run in part: what the key holds is not known.
        ForgetKeyMemory(key);
        return CardFailure(SCARD_E_UNEXPECTED);
    }
    r.length = got;
    // The status word is the last two bytes: with got = 18, data fills bytes 0 to 15, and 90 at 16
    // and 00 at 17 combine to 0x9000.
    const uint8_t sw1 = r.bytes[got - 2];
    const uint8_t sw2 = r.bytes[got - 1];
    if (apdu.stores_last_sw()) StoreLastSw(sw1, sw2);
    const uint16_t sw = static_cast<uint16_t>(sw1 << 8 | sw2);
    // A refusal keeps the card's own status word and counts as answered, which lets callers tell
    // it from a lost exchange with the same code.
    return CardResult{sw == kSwOk ? kCardOk : SCARD_E_UNEXPECTED, sw};
}

CardResult NeedData(const CardResult& result, const CardReply& reply, uint32_t n) {
    // An earlier failure passes through unchanged, so its status word is not hidden by the length
    // check.
    if (result.code != kCardOk || reply.data_length() >= n) return result;
    return CardResult{SCARD_E_UNEXPECTED, result.sw, result.answered};
}
