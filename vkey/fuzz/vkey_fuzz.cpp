// libFuzzer target: arbitrary report sequences on up to three connections of
// one key. The key must never crash, and its state image must always decode.
//
// Input: a sequence of steps. Each step is a selector byte: bits 0-1 the
// operation (0 and 2: set-feature report with the next 64 bytes, zero-padded
// at the input's end; 1: get-feature report; 3: restart the key from its last
// state image), bits 2-3 the connection. The first byte picks fault options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "card.h"
#include "command_table.h"
#include "framing.h"
#include "state_file.h"

namespace {

using namespace vkey;

const CommandTable& Table() {
    static const CommandTable table = BuildCommandTable();
    return table;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    return {b.begin(), b.end()};
}

// A card with an application in it, as the library leaves one, so that runs
// start deep in the command set.
const Store& BaseStore() {
    static const Store store = [] {
        MemorySink sink;
        Card card(Store{}, Table(), {}, &sink);
        const std::vector<std::vector<uint8_t>> setup = {
            Bytes({0x80, 0xE0, 0x02, 0x00, 0x07, 0x00, 0x05, 0x00, 0x0F, 0x0F, 0x00, 0x21}),
            Bytes({0x80, 0xE0, 0x01, 0x00, 0x07, 0x00, 0xFF, 0x1F, 0x00, 'A', 'P', 'P'}),
            Bytes({0x80, 0xD4, 0x00, 0x00, 0x0E, 0x01, 0x08, 0x00, 0x0B, 0x0F, 0x02, 0x2F, 0x33, '1', '2',
                   '3', '4', '5', '6'}),
            Bytes({0x80, 0xD4, 0x00, 0x00, 0x18, 0x01, 0x01, 0x00, 0x08, 0x0F, 0x01, 0x11, 0x33, 'a', 'd',
                   'm',  'i',  'n',  '1',  '2',  '3',  0,    0,    0,    0,    0,    0,    0,    0}),
            Bytes({0x80, 0xD4, 0x00, 0x00, 0x18, 0x01, 0x01, 0x00, 0x07, 0x11, 0x01, 0x11, 0x33, 1, 2,
                   3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,   16}),
            Bytes({0x80, 0xE0, 0x02, 0x00, 0x07, 0x40, 0x40, 0x00, 0x1F, 0x1F, 0x01, 0x00}),
            Bytes({0x80, 0xE0, 0x02, 0x00, 0x07, 0x10, 0x11, 0x0B, 0x2F, 0x0F, 0x02, 0x80}),
            Bytes({0x80, 0xE0, 0x02, 0x00, 0x09, 0x00, 0x17, 0x0C, 0x0F, 0x0F, 0x04, 0xC1, 'n', 'm'}),
            Bytes({0x80, 0xE0, 0x01, 0x01, 0x02, 0x00, 0xFF}),
        };
        for (const auto& c : setup) {
            if (card.Execute(c).sw != 0x9000) std::abort();
        }
        return card.store();
    }();
    return store;
}

void CheckImage(const std::vector<uint8_t>& image) {
    std::string reason;
    if (!DecodeState(image, &reason)) {
        std::fprintf(stderr, "state image does not decode: %s\n", reason.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CardFaults faults;
    faults.refuse_named_ef = (data[0] & 1) != 0;
    faults.refuse_get_data = (data[0] & 2) != 0;
    if (data[0] & 4) faults.status[data[0]] = 0x6A81;
    MemorySink sink;
    auto card = std::make_unique<Card>(BaseStore(), Table(), faults, &sink);
    std::vector<std::unique_ptr<Session>> sessions;
    auto open = [&] {
        sessions.clear();
        for (int i = 0; i < 3; ++i) sessions.push_back(std::make_unique<Session>(*card, Table()));
    };
    open();
    Attributes attributes;
    size_t pos = 1;
    while (pos < size) {
        const uint8_t selector = data[pos++];
        Session& session = *sessions[((selector >> 2) & 3) % 3];
        WireFrame request{};
        switch (selector & 3) {
            case 0:
            case 2: {
                request[0] = 'S';
                const size_t n = std::min<size_t>(64, size - pos);
                std::copy_n(data + pos, n, request.begin() + 2);
                pos += n;
                break;
            }
            case 1:
                request[0] = 'G';
                break;
            default: {
                const std::vector<uint8_t> image = card->saved_image();
                CheckImage(image);
                auto store = DecodeState(image, nullptr);
                card = std::make_unique<Card>(std::move(*store), Table(), faults, &sink);
                open();
                continue;
            }
        }
        (void)AnswerRequest(session, attributes, request);
    }
    CheckImage(card->saved_image());
    if (sink.saves > 0) CheckImage(sink.last);
    return 0;
}
