// What a command prints: lines for people on standard output, or, with
// --json, exactly one JSON object (`ok`, `exit_code`, `command`, `data`,
// `error`) written when the command ends. Commands put their data in both
// forms through these functions and never call printf for data themselves.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace skftool {

// A JSON object built field by field, in order.
class JsonObject {
  public:
    JsonObject& Add(const std::string& key, const std::string& value);
    JsonObject& Add(const std::string& key, const char* value);
    JsonObject& Add(const std::string& key, uint64_t value);
    JsonObject& Add(const std::string& key, bool value);
    JsonObject& AddNull(const std::string& key);
    JsonObject& AddList(const std::string& key, const std::vector<std::string>& values);
    // A value that is JSON text already (an object or an array).
    JsonObject& AddRaw(const std::string& key, const std::string& json);
    std::string Text() const;
    bool empty() const { return fields_.empty(); }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// A JSON string literal of `text` (quotes included).
std::string JsonString(const std::string& text);
// Lowercase hexadecimal digits of bytes.
std::string Hex(const uint8_t* bytes, size_t n);

bool JsonMode();
void SetJsonMode(bool on);

// The data of the running command (the `data` member of its JSON object).
JsonObject& Data();
// A line for people: printed on standard output unless --json.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The error of the command, kept for its JSON object: the first failed call
// (function and result code) and every message, joined.
void NoteError(const std::string& message);
void NoteFailedCall(const char* function, uint32_t code, const std::string& message);

// Writes the command's JSON object on standard output (with --json).
void PrintJsonResult(const std::string& command, int exit_code);

}  // namespace skftool
