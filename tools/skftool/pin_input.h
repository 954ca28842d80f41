// Reading PINs (and other secrets) for the commands: from a prompt on the
// terminal without echo, from a file descriptor (one per line), or from the
// command line only through an explicit option. A secret is never printed.
#pragma once

#include <string>
#include <vector>

#include "skftool.h"

namespace skftool {

// The longest PIN the keys take; a line read for a PIN stops beyond it.
constexpr size_t kMaxPinLength = 16;

// A secret string that is wiped when it goes.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string s) : value_(std::move(s)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.Wipe(); }
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { Wipe(); }
    // A NUL-terminated, writable copy for the library's LPSTR parameters.
    char* data() { return value_.data(); }
    size_t size() const { return value_.size(); }

  private:
    void Wipe();
    std::string value_;
};

// Where the secrets of one command come from.
struct SecretSource {
    int fd = -1;                    // --pin-fd N: one secret per line, in the order asked
    std::vector<std::string> args;  // the explicit command-line values, by prompt index
    ~SecretSource();
};

// Takes "--pin-fd N" and the explicit options named in `arg_options` (one
// per secret the command asks for, e.g. "--pin-arg") out of args. False with
// a usage message in *error.
bool TakeSecretSource(Args* args, const std::vector<std::string>& arg_options, SecretSource* source,
                      std::string* error);

// The index-th secret of the command: its explicit option, else the next
// line of --pin-fd, else a prompt without echo on the terminal. False (with
// the message reported) when none can be read.
bool ReadSecret(SecretSource* source, size_t index, const char* prompt, Secret* out);

}  // namespace skftool
