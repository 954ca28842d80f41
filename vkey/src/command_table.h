// The key's command table: one entry per (CLA, INS), each with the rule that
// tells how long the command is and the handler that runs it.
//
// How a family adds its commands
// ------------------------------
// 1. Put the handlers in vkey/src/commands_<family>.cpp, one small function per
//    command, named for it:  Response CmdReadBinary(Card& card, const Apdu& apdu).
// 2. Give that file one registration function that adds its instructions:
//        void RegisterFileCommands(CommandTable& table) {
//          table.Add({0x00, 0xB0, NoData(), CmdReadBinary, "READ BINARY"});
//          ...
//        }
//    One entry per (CLA, INS); a handler that serves several P1 values
//    (e.g. key loading 80 3F P1) switches on apdu.p1 itself.
// 3. Declare the function below and call it from BuildCommandTable()
//    (command_table.cpp). The cryptographic commands are three families
//    (commands_cipher.cpp, commands_rsa.cpp, commands_sm2.cpp) that share
//    commands_crypto.h, registered together by RegisterCryptoCommands; their
//    arithmetic lives in vkey/src/crypto/.
//
// Length rules: the key learns a command's length from the command itself.
// A rule gets the first report's 64 payload bytes (always kHeadSize bytes,
// zero-filled past what the sender put there, so head[0..63] may be read
// freely) and returns the whole command's length. The ready-made
// rules cover the shapes in use; a family may pass its own function:
//   NoData()         CLA INS P1 P2 Le            5 bytes; P3 is Le
//   ShortData()      CLA INS P1 P2 Lc data       5 + Lc bytes
//   TwoByteLength()  CLA INS P1 P2 Lh Ll data    6 + L bytes (block ciphers)
//   Fixed(n, off)    exactly n bytes, data from off (GET RANDOM: Fixed(6, 6))
//   Custom(f, off)   f(head) bytes, data from off, e.g. key loading, where
//                    P1 04 carries 24 bytes after an Lc of 10:
//                      Custom([](auto h) { return h[2] == 0x04 ? 29 : 5 + h[4]; }, 5)
// A rule's result is clamped to kMaxCommandLength; a result below 4 makes the
// command a length error (6700).
//
// The dispatcher (Card::Execute) checks, in this order: a --status fault for
// the instruction, the class (6E00), the instruction (6D00), that the command
// arrived whole and without bytes past its end (6700); then it calls the
// handler. Handlers check their own P1 P2, Lc and data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "apdu.h"

namespace vkey {

class Card;

inline constexpr size_t kHeadSize = 64;

struct LengthRule {
    std::function<size_t(std::span<const uint8_t> head)> total;
    size_t data_offset = 5;
};

LengthRule NoData();
LengthRule ShortData();
LengthRule TwoByteLength();
LengthRule Fixed(size_t length, size_t data_offset);
LengthRule Custom(std::function<size_t(std::span<const uint8_t> head)> total, size_t data_offset);

using Handler = std::function<Response(Card& card, const Apdu& apdu)>;

struct CommandEntry {
    uint8_t cla = 0;
    uint8_t ins = 0;
    LengthRule length;
    Handler handler;
    const char* name = "";
};

class CommandTable {
  public:
    // Adds one instruction. Adding a (CLA, INS) twice is a programming error
    // and aborts the program.
    void Add(CommandEntry entry);

    const CommandEntry* Find(uint8_t cla, uint8_t ins) const;
    bool KnowsClass(uint8_t cla) const;
    bool KnowsInstruction(uint8_t ins) const;

    // The length of the command that starts with `command` (only its first
    // 64 bytes are looked at). Unknown instructions are taken as
    // CLA INS P1 P2 Lc data.
    size_t CommandLength(std::span<const uint8_t> command) const;

    // The data offset for the command's rule (5 for unknown instructions).
    size_t DataOffset(uint8_t cla, uint8_t ins) const;

    const std::vector<CommandEntry>& entries() const { return entries_; }

  private:
    std::vector<CommandEntry> entries_;
};

// The families.
void RegisterFileCommands(CommandTable& table);    // commands_file.cpp
void RegisterPinCommands(CommandTable& table);     // commands_pin.cpp
void RegisterDataCommands(CommandTable& table);    // commands_data.cpp
void RegisterCipherCommands(CommandTable& table);  // commands_cipher.cpp
void RegisterRsaCommands(CommandTable& table);     // commands_rsa.cpp
void RegisterSm2Commands(CommandTable& table);     // commands_sm2.cpp
// The three cryptographic families: block ciphers, RSA, SM2.
void RegisterCryptoCommands(CommandTable& table);

// The table with every family registered.
CommandTable BuildCommandTable();

}  // namespace vkey
