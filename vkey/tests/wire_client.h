// A small client of the virtual key for the tests: starts vkey processes in a
// temporary directory and frames commands into feature reports the way the
// library does (64-byte payloads, response stream L || data || SW).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vkey::test {

std::vector<uint8_t> Hex(const std::string& text);  // "00 A4 00 00" -> bytes

struct Answer {
    std::vector<uint8_t> data;
    uint16_t sw = 0;
    bool ok = false;  // the exchange itself succeeded
};

class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class WireClient {
  public:
    WireClient() = default;
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool Connect(const std::string& socket_path);
    void Close();
    // One request of 66 bytes and its reply; false when the connection failed.
    bool Request(uint8_t op, const std::array<uint8_t, 65>& report, std::array<uint8_t, 66>* reply);
    bool SendPayload(const uint8_t* bytes, size_t n);   // one S report, zero-padded
    bool GetPayload(std::array<uint8_t, 64>* payload);  // one G report
    // Frames the command, reads the response stream.
    Answer Transmit(const std::vector<uint8_t>& command);
    Answer Transmit(const std::string& hex) { return Transmit(Hex(hex)); }
    // Reads the response stream of a command already sent.
    Answer ReadResponse();

  private:
    int fd_ = -1;
};

class VkeyProcess {
  public:
    explicit VkeyProcess(std::string dir, std::string name = "k0");
    ~VkeyProcess();

    // Starts vkey with --dir, --name, --state <dir>/<name>.state and `extra`;
    // waits until the socket accepts connections. False when it exited first
    // (its exit code is then in exit_code()).
    bool Start(const std::vector<std::string>& extra);
    bool StartNew(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--init", "--serial", "0102030405060708"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(args);
    }
    int Stop();   // SIGTERM, wait; the exit code
    void Kill();  // SIGKILL, wait
    int exit_code() const { return exit_code_; }
    std::string socket_path() const { return dir_ + "/" + name_ + ".sock"; }
    std::string state_path() const { return dir_ + "/" + name_ + ".state"; }
    std::string stderr_text() const;

  private:
    int Wait();
    std::string dir_, name_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

// Runs vkey to completion with `args`; its exit code, and its stdout and
// stderr joined in *output.
int RunVkey(const std::vector<std::string>& args, std::string* output);

}  // namespace vkey::test
