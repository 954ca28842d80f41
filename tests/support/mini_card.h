// A small card model for the in-process tests: a flat set of EFs that
// SELECT (by identifier), READ BINARY, UPDATE BINARY, CREATE FILE and the EF
// deletion act on, with failures that a test can switch on per file. Every
// other command answers 9000 unless a test's hook answers it first. It
// answers as key 0 of ScriptedKeys, so the library's real framing and
// exchange carry every command.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "scripted_key.h"

struct MiniCard {
    struct Ef {
        fakes::Bytes contents;
        uint8_t type = 0;
    };
    std::map<uint16_t, Ef> efs;
    std::set<uint16_t> unreadable;   // READ BINARY answers 6982
    std::set<uint16_t> unwritable;   // UPDATE BINARY answers 6982
    std::set<uint16_t> undeletable;  // deletion answers 6985
    std::optional<uint16_t> selected;
    // Answers a command before the card does when it returns a response.
    std::function<std::optional<fakes::Bytes>(const fakes::Bytes&)> hook;
    // Every command, cut to its APDU length (CLA INS P1 P2 P3 and P3 bytes).
    std::vector<fakes::Bytes> log;

    fakes::ScriptedKeys keys;
    fakes::CardState& key = keys.key[0];  // its `dead` stops every report

    MiniCard() {
        key.answer = [this](const fakes::Bytes& c) { return Answer(c); };
    }

    void AddEf(uint16_t fid, fakes::Bytes contents, uint8_t type = 0) {
        efs[fid] = {std::move(contents), type};
    }
    const fakes::Bytes& Contents(uint16_t fid) { return efs.at(fid).contents; }

    static fakes::Bytes Sw(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

    fakes::Bytes Answer(const fakes::Bytes& c) {
        const size_t n = c[1] == 0x84 || c[1] == 0xB0 || c[1] == 0xCA ? 5 : 5 + c[4];
        log.emplace_back(c.begin(), c.begin() + static_cast<long>(std::min(n, c.size())));
        if (hook) {
            if (auto r = hook(c)) return *r;
        }
        const uint16_t p1p2 = static_cast<uint16_t>(c[2] << 8 | c[3]);
        switch (c[1]) {
            case 0xA4:
                if (c[2] == 0x02) return SelectEf(static_cast<uint16_t>(c[5] << 8 | c[6]));
                return Sw(0x9000);
            case 0xB0: {
                if (!selected || unreadable.count(*selected)) return Sw(0x6982);
                const auto& d = efs[*selected].contents;
                if (p1p2 + c[4] > d.size()) return Sw(0x6B00);
                fakes::Bytes r(d.begin() + p1p2, d.begin() + p1p2 + c[4]);
                r.push_back(0x90);
                r.push_back(0x00);
                return r;
            }
            case 0xD6: {
                if (!selected || unwritable.count(*selected)) return Sw(0x6982);
                auto& d = efs[*selected].contents;
                if (p1p2 + c[4] > d.size()) return Sw(0x6B00);
                std::copy(c.begin() + 5, c.begin() + 5 + c[4], d.begin() + p1p2);
                return Sw(0x9000);
            }
            case 0xE0:
                if (c[2] == 0x02) {
                    const uint16_t fid = static_cast<uint16_t>(c[5] << 8 | c[6]);
                    if (efs.count(fid)) return Sw(0x6A89);
                    AddEf(fid, fakes::Bytes(static_cast<size_t>(c[10] << 8 | c[11]), 0), c[7]);
                    selected = fid;  // a new EF is the current one
                }
                return Sw(0x9000);
            case 0x28:
                if (c[3] == 0x01) {
                    if (!selected || undeletable.count(*selected)) return Sw(0x6985);
                    efs.erase(*selected);
                    selected.reset();
                }
                return Sw(0x9000);
            default:
                return Sw(0x9000);
        }
    }

    fakes::Bytes SelectEf(uint16_t fid) {
        auto it = efs.find(fid);
        if (it == efs.end()) return Sw(0x6A82);
        selected = fid;
        const size_t size = it->second.contents.size() + 10;
        return {0x62,
                0x0A,
                0,
                0,
                0,
                0,
                0,
                static_cast<uint8_t>(fid >> 8),
                static_cast<uint8_t>(fid),
                it->second.type,
                static_cast<uint8_t>(size >> 8),
                static_cast<uint8_t>(size),
                0x90,
                0x00};
    }

    // The commands with this CLA INS (and P1 when given).
    std::vector<fakes::Bytes> Sent(uint8_t cla, uint8_t ins, int p1 = -1) const {
        std::vector<fakes::Bytes> out;
        for (const auto& c : log) {
            if (c[0] == cla && c[1] == ins && (p1 < 0 || c[2] == p1)) out.push_back(c);
        }
        return out;
    }
};
