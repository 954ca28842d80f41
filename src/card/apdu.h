// One card command: the APDU value, its reply, its result, and the one send
// that every card command uses.
//
//   Apdu apdu(0x00, 0xB0, p1, p2);
//   apdu.Le(n);
//   CardReply reply;
//   CardResult rc = SendCardCommand(key, apdu, &reply);
//
// SendCardCommand exchanges the APDU with `key`, stores the status word in
// LastSw1/LastSw2 (card/status.h) and judges it: kCardOk only on 9000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/codes.h"

// The key a command goes to: HID index 0 or 1. Any other index is no key:
// every command to it fails without an exchange. The exported functions
// choose it (the key of their handle, or the current key: card/keys.h).
struct CardKey {
    int32_t index = -1;
};

constexpr size_t kMaxApdu = 6 + 1792;  // the block-cipher command with its largest chunk
constexpr size_t kMaxReply = 3070;     // data and status word

// Whether the data a file command carries (UPDATE BINARY) or gets (READ
// BINARY) is a secret: a secret stays out of the log's dumps.
enum class Secrecy { kPlain, kSecret };

// A command APDU: CLA INS P1 P2, then a one-byte Lc and data, or the
// two-byte length and data of the block-cipher command, or Le. The bytes
// are wiped when the value goes.
class Apdu {
  public:
    Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2);
    ~Apdu();
    Apdu(const Apdu&) = delete;
    Apdu& operator=(const Apdu&) = delete;

    // Lc (the low byte of n) and n data bytes; callers keep n at most 255.
    Apdu& Data(const uint8_t* data, size_t n);
    // An Lc byte of its own and n data bytes (the key-loading command states
    // 10 for every key length).
    Apdu& DataWithLc(uint8_t lc, const uint8_t* data, size_t n);
    // Lh Ll (n, high byte first) and n data bytes; n at most 1792.
    Apdu& LongData(const uint8_t* data, size_t n);
    // Le.
    Apdu& Le(uint8_t le);
    // Lh Ll of a 16-bit Le.
    Apdu& LongLe(uint16_t le);

    // The command carries a PIN, a key value or a private-key part: it is
    // left out of the log's dump.
    Apdu& SecretCommand() {
        secret_command_ = true;
        return *this;
    }
    // The response carries a private-key part or decrypted data: it is left
    // out of the log's dump, and the reply is wiped when it goes.
    Apdu& SecretResponse() {
        secret_response_ = true;
        return *this;
    }
    // Both of the above.
    Apdu& Secret() { return SecretCommand().SecretResponse(); }
    // LastSw1/LastSw2 stay as they are (key loading, block cipher, probes).
    Apdu& LeaveLastSw() {
        stores_last_sw_ = false;
        return *this;
    }
    // The exchange goes to the key without any log line (probes).
    Apdu& Unlogged() {
        logged_ = false;
        return *this;
    }
    // A response of more than n bytes (data and status word) fails the
    // exchange; kMaxReply by default.
    Apdu& ReplyLimit(size_t n);

    const uint8_t* bytes() const { return bytes_; }
    size_t length() const { return length_; }
    bool secret_command() const { return secret_command_; }
    bool secret_response() const { return secret_response_; }
    bool stores_last_sw() const { return stores_last_sw_; }
    bool logged() const { return logged_; }
    size_t reply_limit() const { return reply_limit_; }
    // False when something was added beyond kMaxApdu bytes (nothing past it
    // was written; such an APDU is never sent).
    bool whole() const { return whole_; }

  private:
    uint8_t bytes_[kMaxApdu] = {};
    size_t length_ = 4;
    size_t reply_limit_ = kMaxReply;
    bool secret_command_ = false;
    bool secret_response_ = false;
    bool stores_last_sw_ = true;
    bool logged_ = true;
    bool whole_ = true;

    // Room for n more bytes; false (and the APDU no longer whole) when there is none.
    bool Room(size_t n);
};

// A command's response: data followed by SW1 SW2. Wiped when it goes.
struct CardReply {
    uint8_t bytes[kMaxReply];
    uint32_t length = 0;  // data and status word; 0 when the exchange failed
    CardReply() = default;
    ~CardReply();
    CardReply(const CardReply&) = delete;
    CardReply& operator=(const CardReply&) = delete;
    bool answered() const { return length >= 2; }
    uint32_t data_length() const { return length >= 2 ? length - 2 : 0; }
};

// The status word of a result that has none of its own.
constexpr uint16_t kSwNoAnswer = 0xFFFF;

// A card command's result: its code (kCardOk, SCARD_E_UNEXPECTED,
// E_INVALIDARG, SCARD_W_CHV_BLOCKED) and the status word the code rests on.
// When nothing was answered (the exchange failed, or nothing was sent)
// `answered` is false and sw is kSwNoAnswer: such a result is never judged
// by an older status word. It reads as its code.
struct CardResult {
    uint32_t code = kCardOk;
    uint16_t sw = 0x9000;
    bool answered = true;
    operator uint32_t() const { return code; }  // NOLINT: a result is compared as its code
};

// A result without an exchange of its own (nothing sent, or no answer).
CardResult CardFailure(uint32_t code);

// Sends the APDU to the key and judges the answer. `reply` may be null when
// only the result is needed. An APDU that is not whole gives E_INVALIDARG
// with nothing sent.
CardResult SendCardCommand(CardKey key, const Apdu& apdu, CardReply* reply);

// How many commands SendCardCommand has sent to any key in this process
// (a counter for benchmarks and tests).
uint64_t CardCommandsSent();

// A 9000 reply must still hold what the command takes from it: the result
// as it is when the reply has n data bytes, else SCARD_E_UNEXPECTED.
CardResult NeedData(const CardResult& result, const CardReply& reply, uint32_t n);
