// A scripted key (or two) made current through the real discovery.
#pragma once

#include <gtest/gtest.h>

#include "card/keys.h"
#include "card/status.h"
#include "fakes.h"
#include "frame/codes.h"
#include "transport/discovery.h"
#include "transport/exchange.h"
#include "transport/framing.h"

struct CardRig {
    fakes::FakeBackend backend;
    fakes::CardState key[2];
    fakes::BackendScope scope{&backend};

    explicit CardRig(int keys = 1) {
        for (int i = 0; i < keys; ++i) {
            backend.interfaces.push_back({"key" + std::to_string(i), [this, i]() {
                                              return std::make_unique<fakes::CardDevice>(&key[i]);
                                          }});
        }
        EnumerateHidKey(0);
        if (keys == 2) EnumerateHidKey(1);
        CurrentHidIndex = 0;
        StoreLastSw(0, 0);
    }
    ~CardRig() {
        ForgetHidKeysForTest();
        CurrentHidIndex = -1;
    }
    // The commands key i received, each cut to its first n bytes.
    std::vector<fakes::Bytes> Commands(int i, size_t n) const {
        std::vector<fakes::Bytes> out;
        for (const auto& c : key[i].commands) out.emplace_back(c.begin(), c.begin() + static_cast<long>(n));
        return out;
    }
};
