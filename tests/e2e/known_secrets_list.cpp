// Prints the end-to-end tests' known secrets, one a line: "secret", a tab,
// its label, a tab, its bytes in hex; then the values a run must have
// logged, marked "logged". scripts/secrets.sh reads this list.
#include <cctype>
#include <cstdio>
#include <string>

#include "known_secrets.h"

namespace {

void Print(const char* kind, const e2e::KnownSecret& s) {
    const auto* b = static_cast<const unsigned char*>(s.value);
    std::string hex;
    if (s.hexText) {
        for (size_t i = 0; i < s.size; ++i) hex += static_cast<char>(std::tolower(b[i]));
    } else {
        static const char* d = "0123456789abcdef";
        for (size_t i = 0; i < s.size; ++i) {
            hex += d[b[i] >> 4];
            hex += d[b[i] & 15];
        }
    }
    std::printf("%s\t%s\t%s\n", kind, s.label, hex.c_str());
}

}  // namespace

int main() {
    for (const auto& s : e2e::kKnownSecrets) Print("secret", s);
    for (const auto& s : e2e::kMustBeLogged) Print("logged", s);
    return 0;
}
