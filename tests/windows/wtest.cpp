#include "wtest.h"

#include <cstring>

namespace wtest {

namespace {
struct Entry {
    const char* name;
    TestBody body;
};
std::vector<Entry>& Tests() {
    static std::vector<Entry> tests;
    return tests;
}
bool current_failed = false;
}  // namespace

int Register(const char* name, TestBody body) {
    Tests().push_back({name, body});
    return 0;
}

void Fail(const char* file, int line, const std::string& what) {
    current_failed = true;
    std::printf("  %s:%d: %s\n", file, line, what.c_str());
    std::fflush(stdout);
}

bool Failed() { return current_failed; }

std::string Hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

int Main(int argc, char** argv) {
    int failed = 0, ran = 0;
    for (const Entry& t : Tests()) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], t.name) == 0;
        if (!wanted) continue;
        current_failed = false;
        std::printf("[ RUN  ] %s\n", t.name);
        std::fflush(stdout);
        t.body();
        ++ran;
        std::printf("[ %s ] %s\n", current_failed ? "FAIL" : " OK ", t.name);
        std::fflush(stdout);
        if (current_failed) ++failed;
    }
    if (ran == 0) {
        std::printf("no test matched\n");
        return 1;
    }
    std::printf("%d of %d tests failed\n", failed, ran);
    return failed;
}

}  // namespace wtest
