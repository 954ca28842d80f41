// Runs skftool as a separate process, as a script would.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct ToolRun {
    int exit_code = -1;  // -1: not started, or ended by a signal
    std::string out, err;
};

// Runs skftool with these words; `fd3_text` (when not empty) is readable on
// file descriptor 3, where the tool reads PINs and keys given with --pin-fd 3
// or --key-fd 3.
ToolRun RunSkftool(const std::vector<std::string>& words, const std::string& fd3_text = {});

// Adds text skftool printed to the test's kept output (see vkey_fixture.h),
// when it has one. RunSkftool keeps all it reads; a test that runs the tool
// in another way keeps what it read itself.
void KeepToolOutput(const std::string& what, const std::string& text);

// One line per secret, for RunSkftool's descriptor 3.
std::string Lines(const std::vector<std::string>& secrets);

}  // namespace e2e
