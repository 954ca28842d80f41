// Feature-report framing from the key's side: gathering the 64-byte payloads
// of a command until the instruction's length rule says it is whole, and
// serving the response stream L(2) || data || SW1 SW2, zero-padded, in
// 64-byte payloads. A Session is one connection (one open device handle);
// the command in progress and the response being read belong to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "apdu.h"
#include "card.h"
#include "command_table.h"

namespace vkey {

inline constexpr size_t kPayloadSize = 64;
using Payload = std::array<uint8_t, kPayloadSize>;

class CommandAssembler {
  public:
    explicit CommandAssembler(const CommandTable& table) : table_(table) {}

    // Adds one payload; true when the command is now whole.
    bool Feed(std::span<const uint8_t, kPayloadSize> payload);
    bool in_progress() const { return !buffer_.empty(); }
    // Hands over the command: cut to its length when whole, or every byte that
    // arrived when it was cut short. `trailing_garbage` tells that the last
    // payload carried non-zero bytes past the command's end.
    std::vector<uint8_t> Take(bool* trailing_garbage);

  private:
    const CommandTable& table_;
    std::vector<uint8_t> buffer_;
    size_t expected_ = 0;
};

class ResponseStream {
  public:
    void Start(const Response& response);
    // The next payload; zeros once the stream is exhausted (or before any).
    Payload Next();
    void Clear() {
        stream_.clear();
        pos_ = 0;
    }

  private:
    std::vector<uint8_t> stream_;
    size_t pos_ = 0;
};

class Session {
  public:
    Session(Card& card, const CommandTable& table) : card_(card), assembler_(table) {}

    // A set-feature report: the next payload of a command. A payload after a
    // whole command starts the next command.
    void SetReport(std::span<const uint8_t, kPayloadSize> payload);
    // A get-feature report: the next payload of the response. A command still
    // incomplete at that point is run as it stands (and answers 6700).
    Payload GetReport();

  private:
    void Run();

    Card& card_;
    CommandAssembler assembler_;
    ResponseStream response_;
};

}  // namespace vkey

namespace vkey {

// The 66-byte requests and replies of the socket: op byte and 65-byte report
// in, status byte (0 done) and 65 bytes out.
inline constexpr size_t kWireSize = 66;
using WireFrame = std::array<uint8_t, kWireSize>;

struct Attributes {
    uint16_t vendor_id = 0x04B4;
    uint16_t product_id = 0x1220;
    uint16_t release = 0x0100;
};

// Whether the request is a feature report (S or G), which --stop-after counts.
bool IsFeatureReport(std::span<const uint8_t, kWireSize> request);
// Answers one request of a connection.
WireFrame AnswerRequest(Session& session, const Attributes& attributes,
                        std::span<const uint8_t, kWireSize> request);

}  // namespace vkey
