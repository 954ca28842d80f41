// Shared steps of the file, container and certificate tests: a key with one
// application and its user logged in, a restart of the key, and raw reads
// of what the key holds.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_helpers.h"
#include "card/layout.h"
#include "card/lists.h"
#include "frame/tables.h"
#include "vkey_fixture.h"

namespace e2e {

constexpr ULONG kOk = SAR_OK;

class StoreTest : public VKeyTest {
  protected:
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;

    // Key k0 with application "APP" (anyone may create files), user logged in.
    void Begin(const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(StartKey("k0", options));
        dev_ = ConnectKey(0);
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(DevAuth(dev_), kOk);
        ASSERT_EQ(CreateApp(dev_, AppParams{}, &app_), kOk);
        ASSERT_EQ(Login(), kOk);
    }
    ULONG Login() {
        ULONG retry = 0;
        std::string pin = AppParams{}.userPin;
        return SKF_VerifyPIN(app_, USER_TYPE, pin.data(), &retry);
    }
    // Stops the key and starts it again on its state file; reconnects, opens
    // the application again and logs the user in.
    void Restart() {
        SKF_DisConnectDev(dev_);
        StopKey("k0");
        ASSERT_TRUE(StartKey("k0"));
        dev_ = ConnectKey(0);
        ASSERT_NE(dev_, nullptr);
        std::string name = AppParams{}.name;
        ASSERT_EQ(SKF_OpenApplication(dev_, name.data(), &app_), kOk);
        ASSERT_EQ(Login(), kOk);
    }

    // An EF of the current directory as the key holds it, read with raw
    // commands; empty when it cannot be selected.
    std::vector<uint8_t> ReadEf(uint16_t fid) {
        const auto sel = Transmit(
            dev_, {0x00, 0xA4, 0x02, 0x00, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)});
        if (!EndsWith9000(sel) || sel.size() < 14) return {};
        const size_t size = (size_t{sel[10]} << 8 | sel[11]) - 10;
        std::vector<uint8_t> out;
        for (size_t at = 0; at < size;) {
            const size_t n = std::min<size_t>(240, size - at);
            const auto r = Transmit(dev_, {0x00, 0xB0, static_cast<uint8_t>(at >> 8),
                                           static_cast<uint8_t>(at), static_cast<uint8_t>(n)});
            if (!EndsWith9000(r)) return {};
            out.insert(out.end(), r.begin(), r.end() - 2);
            at += n;
        }
        return out;
    }
    bool EfExists(uint16_t fid) {
        return EndsWith9000(Transmit(
            dev_, {0x00, 0xA4, 0x02, 0x00, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}));
    }

    static int ContainerSlotsInUse() {
        int n = 0;
        for (const ContainerSlot& c : Sessions.conh) n += c.Handle != 0 ? 1 : 0;
        return n;
    }
    static const ContainerSlot* SlotOf(HCONTAINER h) { return FindContainer(h); }
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = 0x9E3779B9u ^ seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

inline std::string Str(const char* s) {
    return s;
}

}  // namespace e2e
