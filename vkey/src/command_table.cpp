/*
 * Maps each CLA and INS pair to a length rule and a handler, and answers lookups on that map.
 * BuildCommandTable has each family put its entries in through Add; Card::Dispatch then uses Find,
 * CommandLength, KnowsClass and KnowsInstruction to choose a handler or an error status. A length
 * rule sees just the zero-padded head, so it can give a length before the whole command is there.
 */
#include "command_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace vkey {

namespace {
uint8_t At(std::span<const uint8_t> head, size_t i) {
    return i < head.size() ? head[i] : 0;
}
}  // namespace

LengthRule NoData() {
    return {[](std::span<const uint8_t>) -> size_t { return 5; }, 5};
}

LengthRule ShortData() {
    return {[](std::span<const uint8_t> h) -> size_t { return 5 + size_t{At(h, 4)}; }, 5};
}

// Lh is the high byte: 07 00 gives 6 + 1792 = 1798 bytes.
LengthRule TwoByteLength() {
    return {
        [](std::span<const uint8_t> h) -> size_t { return 6 + (size_t{At(h, 4)} << 8 | size_t{At(h, 5)}); },
        6};
}

LengthRule Fixed(size_t length, size_t data_offset) {
    return {[length](std::span<const uint8_t>) { return length; }, data_offset};
}

LengthRule Custom(std::function<size_t(std::span<const uint8_t> head)> total, size_t data_offset) {
    return {std::move(total), data_offset};
}

void CommandTable::Add(CommandEntry entry) {
    // Find returns the first match, so a second entry for a pair would never run; an empty rule or
    // handler would throw once called.
    if (Find(entry.cla, entry.ins) != nullptr || !entry.handler || !entry.length.total) {
        std::fprintf(stderr, "vkey: command %02X %02X registered twice or incomplete\n", entry.cla,
                     entry.ins);
        std::abort();
    }
    entries_.push_back(std::move(entry));
}

// The pointer leads into entries_, so a later Add can leave it dangling.
const CommandEntry* CommandTable::Find(uint8_t cla, uint8_t ins) const {
    for (const auto& e : entries_) {
        if (e.cla == cla && e.ins == ins) return &e;
    }
    return nullptr;
}

bool CommandTable::KnowsClass(uint8_t cla) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.cla == cla; });
}

bool CommandTable::KnowsInstruction(uint8_t ins) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.ins == ins; });
}

size_t CommandTable::CommandLength(std::span<const uint8_t> command) const {
    // Rules always see 64 bytes: the first report, zero-filled past its end.
    std::array<uint8_t, kHeadSize> head{};
    std::copy_n(command.begin(), std::min(command.size(), head.size()), head.begin());
    const CommandEntry* entry = Find(head[0], head[1]);
    size_t n = entry ? entry->length.total(head) : ShortData().total(head);
    // TwoByteLength can ask for as much as 6 + 65535 = 65541 bytes, which becomes 16383 here.
    return std::min(n, kMaxCommandLength);
}

size_t CommandTable::DataOffset(uint8_t cla, uint8_t ins) const {
    const CommandEntry* entry = Find(cla, ins);
    return entry ? entry->length.data_offset : 5;
}

void RegisterCryptoCommands(CommandTable& table) {
    RegisterCipherCommands(table);
    RegisterRsaCommands(table);
    RegisterSm2Commands(table);
}

CommandTable BuildCommandTable() {
    CommandTable table;
    RegisterFileCommands(table);
    RegisterPinCommands(table);
    RegisterDataCommands(table);
    RegisterCryptoCommands(table);
    return table;
}

}  // namespace vkey
