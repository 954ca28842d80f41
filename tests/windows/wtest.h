// A small test harness for the Windows test programs (run under Wine): tests
// register themselves, main runs all of them or those named on the command
// line, and the exit code is the number of failed tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace wtest {

using TestBody = void (*)();
int Register(const char* name, TestBody body);
// Records a failure of the running test.
void Fail(const char* file, int line, const std::string& what);
bool Failed();  // the running test failed so far
std::string Hex(const void* data, size_t n);
int Main(int argc, char** argv);

}  // namespace wtest

#define WTEST(name)                                                  \
    static void name();                                              \
    static const int name##_registered = wtest::Register(#name, name); \
    static void name()

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) wtest::Fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
    } while (0)

#define CHECK_EQ(a, b)                                                                                  \
    do {                                                                                                \
        const auto wtest_a = (a);                                                                       \
        const auto wtest_b = (b);                                                                       \
        if (!(wtest_a == wtest_b))                                                                      \
            wtest::Fail(__FILE__, __LINE__,                                                             \
                        std::string(#a " == " #b ": ") + std::to_string(static_cast<long long>(wtest_a)) + \
                            " vs " + std::to_string(static_cast<long long>(wtest_b)));                  \
    } while (0)

#define CHECK_BYTES(a, b, n)                                                                          \
    do {                                                                                              \
        if (wtest::Hex((a), (n)) != wtest::Hex((b), (n)))                                             \
            wtest::Fail(__FILE__, __LINE__,                                                           \
                        std::string(#a " == " #b ": ") + wtest::Hex((a), (n)) + " vs " + wtest::Hex((b), (n))); \
    } while (0)

// Ends the running test when the condition fails (later steps need it).
#define REQUIRE(cond)                                                          \
    do {                                                                       \
        if (!(cond)) {                                                         \
            wtest::Fail(__FILE__, __LINE__, "REQUIRE(" #cond ")");             \
            return;                                                            \
        }                                                                      \
    } while (0)
