// Windows: standard input and output carry bytes (signatures, ciphertext,
// files), so they are switched out of text mode before main runs.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace {
struct BinaryStandardStreams {
    BinaryStandardStreams() {
        _setmode(_fileno(stdin), _O_BINARY);
        _setmode(_fileno(stdout), _O_BINARY);
    }
} binary_standard_streams;
}  // namespace
#endif
