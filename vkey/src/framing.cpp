/*
 * Turns fixed-size frames into whole card commands and card answers back into frames. A set
 * request feeds the assembler; once the command is whole the session runs it on the card and loads
 * the answer into the response stream, which later get requests drain 64 bytes at a time. A
 * request with an unknown op byte or a non-zero report id gets status byte 1 and does not reach
 * the session.
 */
#include "framing.h"

#include <algorithm>

namespace vkey {

bool CommandAssembler::Feed(std::span<const uint8_t, kPayloadSize> payload) {
    // The length is looked up once per command, from its first payload; later payloads are only
    // counted against it.
    if (buffer_.empty()) expected_ = table_.CommandLength(payload);
    buffer_.insert(buffer_.end(), payload.begin(), payload.end());
    return buffer_.size() >= expected_;
}

std::vector<uint8_t> CommandAssembler::Take(bool* trailing_garbage) {
    std::vector<uint8_t> command = std::move(buffer_);
    buffer_.clear();
    *trailing_garbage = false;
    // A 70-byte command arrives as two payloads, 128 bytes: bytes 70 to 127 are tested for
    // non-zero values and then cut off. A command cut short skips this and keeps the bytes it has.
    if (command.size() >= expected_) {
        *trailing_garbage = std::any_of(command.begin() + static_cast<long>(expected_), command.end(),
                                        [](uint8_t b) { return b != 0; });
        command.resize(expected_);
    }
    return command;
}

void ResponseStream::Start(const Response& response) {
    const size_t n = std::min(response.data.size(), kMaxResponseData);
    // Two length bytes, the data, then two status bytes: 3 data bytes with status 9000 make 00 03,
    // the data, 90 00.
    stream_.assign(n + 4, 0);
    stream_[0] = static_cast<uint8_t>(n >> 8);
    stream_[1] = static_cast<uint8_t>(n);
    std::copy_n(response.data.begin(), n, stream_.begin() + 2);
    stream_[n + 2] = static_cast<uint8_t>(response.sw >> 8);
    stream_[n + 3] = static_cast<uint8_t>(response.sw);
    pos_ = 0;
}

Payload ResponseStream::Next() {
    Payload p{};
    if (pos_ < stream_.size()) {
        const size_t n = std::min(kPayloadSize, stream_.size() - pos_);
        std::copy_n(stream_.begin() + static_cast<long>(pos_), n, p.begin());
        pos_ += n;
    }
    return p;
}

void Session::Run() {
    bool garbage = false;
    std::vector<uint8_t> command = assembler_.Take(&garbage);
    response_.Start(card_.Execute(command, garbage));
}

void Session::SetReport(std::span<const uint8_t, kPayloadSize> payload) {
    // The first payload of a new command drops what was left unread of the previous answer.
    if (!assembler_.in_progress()) response_.Clear();
    if (assembler_.Feed(payload)) Run();
}

Payload Session::GetReport() {
    if (assembler_.in_progress()) Run();
    return response_.Next();
}

}  // namespace vkey

namespace vkey {

bool IsFeatureReport(std::span<const uint8_t, kWireSize> request) {
    return request[0] == 'S' || request[0] == 'G';
}

WireFrame AnswerRequest(Session& session, const Attributes& attributes,
                        std::span<const uint8_t, kWireSize> request) {
    WireFrame reply{};
    switch (request[0]) {
        case 'A': {
            const uint16_t values[3] = {attributes.vendor_id, attributes.product_id, attributes.release};
            for (int i = 0; i < 3; ++i) {
                // Low byte first: 0x04B4 goes out as B4 04 in bytes 1 and 2.
                reply[1 + 2 * i] = static_cast<uint8_t>(values[i]);
                reply[2 + 2 * i] = static_cast<uint8_t>(values[i] >> 8);
            }
            break;
        }
        case 'S':
            if (request[1] != 0) {  // report id
                reply[0] = 1;
                break;
            }
            session.SetReport(request.subspan<2, kPayloadSize>());
            break;
        case 'G': {
            if (request[1] != 0) {
                reply[0] = 1;
                break;
            }
            Payload p = session.GetReport();
            std::copy(p.begin(), p.end(), reply.begin() + 2);
            break;
        }
        default:
            reply[0] = 1;
            break;
    }
    return reply;
}

}  // namespace vkey
