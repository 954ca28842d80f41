// Key values for the devauth, encrypt and decrypt commands: hexadecimal
// digits from the command line (--key HEX) or, kept out of the process
// list, one line from a file descriptor (--key-fd N). A key is never
// printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skftool.h"

namespace skftool {

// Bytes that are wiped when they go.
struct SecretBytes {
    std::vector<uint8_t> bytes;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();
};

// Decodes an even number of hexadecimal digits; false for anything else.
bool DecodeHex(const std::string& text, std::vector<uint8_t>* out);

// Takes OPTION HEX or OPTION-fd N (--key, --key-fd by default) out of args
// and decodes the key. *found is false when neither was given. False with a
// message in *error for a bad value or when the key is not `length` bytes.
bool TakeKey(Args* args, size_t length, SecretBytes* key, bool* found, std::string* error,
             const std::string& option = "--key");

}  // namespace skftool
