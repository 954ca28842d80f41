// The one scripted key of the in-process tests: scripted HID devices, a
// scripted backend, and ScriptedKeys, which puts one or two scripted keys
// behind the library's real discovery, framing and exchange. The card
// models (mini_card.h, card_model.h) answer through it.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/keys.h"
#include "card/status.h"
#include "platform/hid.h"
#include "transport/discovery.h"

namespace fakes {

using Bytes = std::vector<uint8_t>;
using Report = std::vector<uint8_t>;  // 65 bytes

// A device that records every report sent and answers reads from a script.
// Failures can be injected at the k-th send or read (counting from 0).
struct ScriptedDevice : platform::HidDevice {
    platform::HidAttributes attributes{0x04B4, 0x1220, 0x0100};
    bool attributes_fail = false;
    std::vector<Report> sent;
    std::vector<Report> script;  // reports served by GetFeature, in order
    size_t reads = 0;
    int fail_send_at = -1;
    int fail_read_at = -1;
    int* live = nullptr;  // counts open devices

    ScriptedDevice() = default;
    explicit ScriptedDevice(int* live_count) : live(live_count) {
        if (live) ++*live;
    }
    ~ScriptedDevice() override {
        if (live) --*live;
    }

    bool GetAttributes(platform::HidAttributes* out) override {
        if (attributes_fail) return false;
        *out = attributes;
        return true;
    }
    bool SetFeature(const uint8_t report[platform::kFeatureReportSize]) override {
        if (fail_send_at >= 0 && sent.size() == static_cast<size_t>(fail_send_at)) return false;
        sent.emplace_back(report, report + platform::kFeatureReportSize);
        return true;
    }
    bool GetFeature(uint8_t report[platform::kFeatureReportSize]) override {
        const size_t k = reads++;
        if (fail_read_at >= 0 && k == static_cast<size_t>(fail_read_at)) return false;
        if (k >= script.size()) return false;
        std::memcpy(report, script[k].data(), platform::kFeatureReportSize);
        return true;
    }
};

// The response stream L || data || SW, cut into 65-byte reports (report id 0).
inline std::vector<Report> ResponseReports(const Bytes& data, uint8_t sw1, uint8_t sw2) {
    Bytes stream;
    stream.push_back(static_cast<uint8_t>(data.size() >> 8));
    stream.push_back(static_cast<uint8_t>(data.size()));
    stream.insert(stream.end(), data.begin(), data.end());
    stream.push_back(sw1);
    stream.push_back(sw2);
    std::vector<Report> reports;
    for (size_t at = 0; at < stream.size(); at += 64) {
        Report r(platform::kFeatureReportSize, 0);
        std::memcpy(r.data() + 1, stream.data() + at, std::min<size_t>(64, stream.size() - at));
        reports.push_back(r);
    }
    return reports;
}

// What a scripted key remembers across its connections: how it answers,
// the commands it received (each with its zero padding), whether it is gone
// (every report then fails).
struct CardState {
    std::function<Bytes(const Bytes& command)> answer;  // returns data || SW1 SW2; unset: 90 00
    std::vector<Bytes> commands;
    bool dead = false;
};

// One connection to a scripted key: the payloads sent since the last read
// are joined and given to the key's `answer`; the response is served in
// reports.
struct CardDevice : platform::HidDevice {
    CardState* state;
    Bytes pending;
    std::vector<Report> out;
    size_t next = 0;

    explicit CardDevice(CardState* s) : state(s) {}

    bool GetAttributes(platform::HidAttributes* a) override {
        *a = {kKeyVendorId, kKeyProductId, kKeyRelease};
        return !state->dead;
    }
    bool SetFeature(const uint8_t report[platform::kFeatureReportSize]) override {
        if (state->dead) return false;
        if (!out.empty()) {  // a new command after a response
            out.clear();
            next = 0;
        }
        pending.insert(pending.end(), report + 1, report + platform::kFeatureReportSize);
        return true;
    }
    bool GetFeature(uint8_t report[platform::kFeatureReportSize]) override {
        if (state->dead) return false;
        if (!pending.empty()) {
            state->commands.push_back(pending);
            Bytes r = state->answer ? state->answer(pending) : Bytes{0x90, 0x00};
            pending.clear();
            Bytes data(r.begin(), r.end() - 2);
            out = ResponseReports(data, r[r.size() - 2], r[r.size() - 1]);
            next = 0;
        }
        if (next >= out.size()) return false;
        std::memcpy(report, out[next++].data(), platform::kFeatureReportSize);
        return true;
    }
};

// A backend over a list of interfaces; each open makes a device through its
// factory (nullptr: the interface does not open).
struct FakeBackend : platform::HidBackend {
    struct Interface {
        std::string path;
        std::function<std::unique_ptr<platform::HidDevice>()> open;
    };
    std::vector<Interface> interfaces;
    int opens = 0;

    std::vector<std::string> ListInterfaces() override {
        std::vector<std::string> paths;
        for (const auto& i : interfaces) paths.push_back(i.path);
        return paths;
    }
    std::unique_ptr<platform::HidDevice> Open(const std::string& path) override {
        ++opens;
        for (const auto& i : interfaces) {
            if (i.path == path) return i.open ? i.open() : nullptr;
        }
        return nullptr;
    }
    std::string Tag(const std::string& path) const override { return "tag:" + path; }
};

// Installs a backend for the life of the object.
struct BackendScope {
    explicit BackendScope(platform::HidBackend* b) { platform::SetHidBackendForTest(b); }
    ~BackendScope() { platform::SetHidBackendForTest(nullptr); }
};

// One or two scripted keys at HID index 0 and 1, found by the real
// discovery; key 0 is current and the last status word 00 00. Everything is
// undone when the object goes.
struct ScriptedKeys {
    FakeBackend backend;
    CardState key[2];
    BackendScope scope{&backend};

    explicit ScriptedKeys(int keys = 1) {
        for (int i = 0; i < keys; ++i) {
            backend.interfaces.push_back(
                {"key" + std::to_string(i), [this, i]() { return std::make_unique<CardDevice>(&key[i]); }});
        }
        EnumerateHidKey(0);
        if (keys == 2) EnumerateHidKey(1);
        CurrentHidIndex = 0;
        StoreLastSw(0, 0);
    }
    ~ScriptedKeys() {
        ForgetHidKeysForTest();
        CurrentHidIndex = -1;
    }
    ScriptedKeys(const ScriptedKeys&) = delete;
    ScriptedKeys& operator=(const ScriptedKeys&) = delete;

    // The commands key i received, each cut to its first n bytes.
    std::vector<Bytes> Commands(int i, size_t n) const {
        std::vector<Bytes> out;
        for (const auto& c : key[i].commands) out.emplace_back(c.begin(), c.begin() + static_cast<long>(n));
        return out;
    }
};

}  // namespace fakes
