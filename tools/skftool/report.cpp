/*
 * Gathers what a command finds and what goes wrong, and turns both into one JSON object at the
 * end. The state is shared by the whole process: the mode flag, the data object and the error
 * note. Commands fill the last two as they run, and PrintJsonResult reads them once they are done.
 * The mode has to be set before the first Say, which prints plain text only while it is off.
 */
#include "report.h"

#include <cstdio>

#include "results.h"

namespace skftool {

namespace {

bool json_mode = false;

// `any` is set by every message, `call` only by a failed library call; function and code mean
// something only when `call` is true.
struct ErrorNote {
    bool any = false;
    bool call = false;
    std::string function;
    uint32_t code = 0;
    std::string message;
};

ErrorNote& Noted() {
    static ErrorNote note;
    return note;
}

void AddMessage(const std::string& message) {
    ErrorNote& n = Noted();
    n.any = true;
    // Several messages become one text: "a" and then "b" gives "a; b".
    if (!n.message.empty()) n.message += "; ";
    n.message += message;
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    // Control characters and bytes outside ASCII (names on a
                    // key need not be UTF-8) as \u00XX: the text stays valid JSON.
                    char esc[8];
                    snprintf(esc, sizeof(esc), "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string Hex(const uint8_t* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

// Values are turned into JSON text here, so Text() only has to join them. Keys are not checked for
// repeats.
JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
    fields_.emplace_back(key, JsonString(value));
    return *this;
}
// Without this overload a string literal would go to the bool one, since the language prefers that
// conversion to building a std::string.
JsonObject& JsonObject::Add(const std::string& key, const char* value) {
    return Add(key, std::string(value));
}
JsonObject& JsonObject::Add(const std::string& key, uint64_t value) {
    fields_.emplace_back(key, std::to_string(value));
    return *this;
}
JsonObject& JsonObject::Add(const std::string& key, bool value) {
    fields_.emplace_back(key, value ? "true" : "false");
    return *this;
}
JsonObject& JsonObject::AddNull(const std::string& key) {
    fields_.emplace_back(key, "null");
    return *this;
}
JsonObject& JsonObject::AddList(const std::string& key, const std::vector<std::string>& values) {
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) list += ",";
        list += JsonString(values[i]);
    }
    fields_.emplace_back(key, list + "]");
    return *this;
}
// The text goes in unescaped, so it must already be valid JSON, such as the Text() of another
// object.
JsonObject& JsonObject::AddRaw(const std::string& key, const std::string& json) {
    fields_.emplace_back(key, json);
    return *this;
}

std::string JsonObject::Text() const {
    std::string text = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) text += ",";
        text += JsonString(fields_[i].first);
        text += ":";
        text += fields_[i].second;
    }
    return text + "}";
}

bool JsonMode() {
    return json_mode;
}
void SetJsonMode(bool on) {
    json_mode = on;
}

JsonObject& Data() {
    static JsonObject data;
    return data;
}

// Silent in JSON mode, so that plain text does not mix with the object on standard output.
void Say(const char* format, ...) {
    if (json_mode) return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

void NoteError(const std::string& message) {
    AddMessage(message);
}

void NoteFailedCall(const char* function, uint32_t code, const std::string& message) {
    ErrorNote& n = Noted();
    // The first failed call keeps its function and code; later ones only add their messages.
    if (!n.call) {
        n.call = true;
        n.function = function;
        n.code = code;
    }
    AddMessage(message);
}

void PrintJsonResult(const std::string& command, int exit_code) {
    JsonObject o;
    o.Add("ok", exit_code == 0);
    o.Add("exit_code", static_cast<uint64_t>(exit_code));
    o.Add("command", command);
    o.AddRaw("data", Data().Text());
    const ErrorNote& n = Noted();
    // A command that succeeded but noted a message still gets an error object, beside "ok": true.
    if (exit_code == 0 && !n.any) {
        o.AddNull("error");
    } else {
        JsonObject e;
        if (n.call) {
            const ResultInfo* r = FindResult(n.code);
            e.Add("function", n.function);
            e.Add("code", static_cast<uint64_t>(n.code));
            char hex[16];
            snprintf(hex, sizeof(hex), "0x%08X", n.code);
            e.Add("code_hex", hex);
            e.Add("name", r != nullptr ? r->name : "unknown");
            e.Add("meaning", r != nullptr ? r->meaning : "a result code the table does not know");
        } else {
            // An error without a library call, such as wrong usage, has the same keys with null
            // values, so readers find one shape.
            e.AddNull("function").AddNull("code").AddNull("code_hex").AddNull("name").AddNull("meaning");
        }
        e.Add("message", n.message);
        o.AddRaw("error", e.Text());
    }
    // The text may still sit in the buffer after this; Finish, called next by End, flushes it and
    // checks for failure.
    printf("%s\n", o.Text().c_str());
}

}  // namespace skftool
