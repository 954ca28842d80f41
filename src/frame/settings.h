// Configuration values given by settings as hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes hexadecimal digits ('0'-'9', 'a'-'f', 'A'-'F') two at a time, the
// first of a pair the high nibble, into out (at most outSize bytes). A text
// of odd length is decoded as if a '0' were appended. Decoding stops at the
// first character that is not a digit (a byte whose first character was a
// digit and second was not keeps only its high nibble) or when out is full.
// Returns the number of digit characters consumed, the appended '0'
// included. A null text consumes nothing.
size_t HexToBytes(const char* text, uint8_t* out, size_t outSize);

// A 16-byte configuration value given by a setting as 32 hexadecimal digits,
// or the built-in default (also 32 digits) when the setting is unset. False,
// with out zeroed, when the setting is set but not exactly 32 digits.
bool ConfiguredKey16(const char* settingName, const char* builtInHex, uint8_t out[16]);
