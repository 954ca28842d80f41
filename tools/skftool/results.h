// The library's result codes by name and meaning, for every command's
// messages.
#pragma once

#include <cstdint>
#include <string>

namespace skftool {

struct ResultInfo {
    uint32_t code;
    const char* name;
    const char* meaning;
};

// The entry of a code; nullptr for a code the table does not know.
const ResultInfo* FindResult(uint32_t code);

// "SAR_DEVICE_REMOVED (0x0A000023): the key does not answer".
std::string DescribeResult(uint32_t code);

}  // namespace skftool

namespace skftool {

// Every entry of the table, in its order.
const ResultInfo* AllResults(size_t* count);

}  // namespace skftool
