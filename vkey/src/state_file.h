// The state file: "VKEYSTAT" magic, format version, body length, the Store
// body, and a SHA-256 over everything before it. Written as a temporary file
// in the same directory, flushed, renamed over the old one, and the directory
// flushed, so that a killed key finds either the old or the new state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace vkey {

inline constexpr uint32_t kStateVersion = 1;

std::vector<uint8_t> EncodeState(const Store& store);
// nullopt and a reason when the image is truncated, altered or malformed.
std::optional<Store> DecodeState(const std::vector<uint8_t>& image, std::string* reason);

// Where an acknowledged change goes before its response is served.
class StateSink {
  public:
    virtual ~StateSink() = default;
    virtual bool Save(const std::vector<uint8_t>& image) = 0;
};

class StateFile : public StateSink {
  public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}
    bool Save(const std::vector<uint8_t>& image) override;
    // Reads the file; nullopt and a reason when it is missing or damaged.
    std::optional<Store> Load(std::string* reason) const;
    bool Exists() const;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Keeps the last image in memory (tests, fuzzing).
class MemorySink : public StateSink {
  public:
    bool Save(const std::vector<uint8_t>& image) override {
        if (fail) return false;
        last = image;
        ++saves;
        return true;
    }
    std::vector<uint8_t> last;
    int saves = 0;
    bool fail = false;
};

}  // namespace vkey
