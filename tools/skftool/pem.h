// PEM, base64 and the DER the key and certificate commands read and write:
// SubjectPublicKeyInfo, SEQUENCE, INTEGER, BIT and OCTET STRING.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace skftool {

using Bytes = std::vector<uint8_t>;

// ---- PEM and base64 ----------------------------------------------------------------

// "-----BEGIN LABEL-----", the base64 of the DER in lines of 64 characters,
// "-----END LABEL-----", each line ending with a newline.
Bytes ToPem(const char* label, const Bytes& der);

// How a decoder takes '=' in base64 text.
enum class Base64Padding {
    kSkipped,   // passed over wherever it stands, like white space
    kTrailing,  // at most two, and nothing but white space after them
};

// Decodes the base64 of text[from, to) into *out, passing over white space.
// False for any other character, a lone character left at the end, padding
// out of place, or nothing decoded.
bool DecodeBase64(const std::string& text, size_t from, size_t to, Base64Padding padding, Bytes* out);

// The DER of the first PEM block of the data (any label), or the bytes as
// they are when they are no PEM. False when a PEM block is damaged.
bool FromPem(const Bytes& data, Bytes* der);

// ---- DER ---------------------------------------------------------------------------

// A tag, its length (up to 65535 bytes) and the value.
Bytes Tlv(uint8_t tag, const Bytes& value);
// An INTEGER of an unsigned big-endian value (leading zeros dropped).
Bytes Integer(Bytes value);
Bytes Concat(std::initializer_list<Bytes> parts);

// A SubjectPublicKeyInfo: SEQUENCE { algorithm, BIT STRING { 00 || key } },
// `algorithm` being the whole AlgorithmIdentifier SEQUENCE.
Bytes SubjectPublicKeyInfo(const Bytes& algorithm, const Bytes& key);

// A view of DER contents, read element by element.
struct Der {
    const uint8_t* at;
    size_t left;
    // The next element of this tag (short, or one- or two-byte long form
    // length); false when there is none.
    bool Take(uint8_t tag, Der* value);
};

// The contents of the AlgorithmIdentifier and the key bits (after the
// unused-bits byte 00) of a SubjectPublicKeyInfo; false when it is none.
bool TakeSubjectPublicKeyInfo(const Bytes& der, Der* algorithm, Der* key);

}  // namespace skftool
