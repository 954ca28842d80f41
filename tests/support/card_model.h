// An in-process key for the session-key, cipher and device-authentication
// tests: a card model that answers as key 0 of ScriptedKeys.
// It keeps a few EFs, the login state, one loaded key per cipher, the CBC
// initial vector and chain, and runs the block ciphers through OpenSSL: SM4
// as itself, 3DES as DES-EDE3, and two distinct stand-ins for SM1 (AES-128)
// and SSF33 (SM4 under the key XOR A5). Every command is recorded.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/session_cipher.h"
#include "evp_crypt.h"
#include "frame/tables.h"
#include "scripted_key.h"
#include "skf.h"
#include "frame/log.h"

namespace fakekey {

using Bytes = std::vector<uint8_t>;

enum Cipher { kSm1 = 1, kSsf33 = 2, kSm4 = 3, k3Des = 4 };

// One block-cipher pass through OpenSSL in ECB mode (no padding).
inline Bytes Ecb(int cipher, const uint8_t* key, bool encrypt, const Bytes& in) {
    uint8_t k[24];
    const EVP_CIPHER* c = nullptr;
    switch (cipher) {
        case kSm1:
            c = EVP_aes_128_ecb();
            std::memcpy(k, key, 16);
            break;
        case kSsf33:
            c = EVP_sm4_ecb();
            for (int i = 0; i < 16; ++i) k[i] = key[i] ^ 0xA5;
            break;
        case kSm4:
            c = EVP_sm4_ecb();
            std::memcpy(k, key, 16);
            break;
        default:
            c = EVP_des_ede3_ecb();
            std::memcpy(k, key, 24);
            break;
    }
    return fakes::EvpCrypt(c, k, nullptr, encrypt, in);
}

// CBC built on Ecb, chain updated to the last ciphertext block.
inline Bytes Cbc(int cipher, const uint8_t* key, bool encrypt, uint8_t chain[16], const Bytes& in) {
    Bytes out(in.size());
    for (size_t at = 0; at + 16 <= in.size(); at += 16) {
        Bytes block(in.begin() + at, in.begin() + at + 16);
        if (encrypt) {
            for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
            Bytes c = Ecb(cipher, key, true, block);
            std::memcpy(out.data() + at, c.data(), 16);
            std::memcpy(chain, c.data(), 16);
        } else {
            Bytes p = Ecb(cipher, key, false, block);
            for (int i = 0; i < 16; ++i) out[at + i] = p[i] ^ chain[i];
            std::memcpy(chain, block.data(), 16);
        }
    }
    return out;
}

struct Command {
    uint8_t cla, ins, p1, p2;
    Bytes data;  // the command's data (after Lc, or the two length bytes of a block-cipher command)
};

struct CardModel {
    std::map<uint16_t, Bytes> efs;
    std::map<uint16_t, std::string> efNames;
    uint16_t selected = 0;
    uint8_t keys[5][24] = {};
    bool refuseLoad[5] = {};
    bool refuseIv = false;
    bool refuseNamedEf = false;
    bool refuseEf = false;
    uint8_t chain[16] = {};
    uint8_t loginState = 2;
    bool refuseLoginState = false;  // GET DATA of the login state answers 6A88
    std::vector<Command> log;
    // The RSA private operation (80 86, 80 87): input and output in key order.
    std::function<Bytes(uint16_t fid, const Bytes& keyOrderBlock)> rsaPrivate;
    Bytes rsaStaged = Bytes(256);
    Bytes rsaResult;
    // The SM2 decryption (88 C5): the answer's plaintext.
    std::function<Bytes(uint16_t fid, const Bytes& c1c2c3)> eccDecrypt;

    static Bytes Sw(uint8_t a, uint8_t b, Bytes data = {}) {
        data.push_back(a);
        data.push_back(b);
        return data;
    }

    Bytes Answer(const Bytes& raw) {
        Command c{raw[0], raw[1], raw[2], raw[3], {}};
        const bool blockCipher = c.cla == 0x80 && c.ins >= 0x32 && c.ins <= 0x35;
        if (blockCipher) {
            const size_t n = size_t{raw[4]} << 8 | raw[5];
            c.data.assign(raw.begin() + 6, raw.begin() + 6 + n);
        } else if (c.cla == 0x80 && c.ins == 0x3F) {
            c.data.assign(raw.begin() + 5, raw.begin() + 5 + (c.p1 == 0x04 ? 24 : 16));
        } else if (raw.size() > 4 && !(c.ins == 0xB0 || c.ins == 0xCA || c.ins == 0x84 || c.ins == 0xF4 ||
                                       (c.ins == 0x87 && c.cla == 0x80))) {
            c.data.assign(raw.begin() + 5, raw.begin() + 5 + raw[4]);
        }
        log.push_back(c);
        return Run(c, raw);
    }

    Bytes Run(const Command& c, const Bytes& raw) {
        if (c.cla == 0x80 && c.ins == 0x3F) {
            if (c.p1 == 0x10) {
                if (refuseIv) return Sw(0x69, 0x85);
                std::memcpy(chain, c.data.data(), 16);
                return Sw(0x90, 0x00);
            }
            if (c.p1 < 1 || c.p1 > 4) return Sw(0x6A, 0x86);
            if (refuseLoad[c.p1]) return Sw(0x69, 0x85);
            std::memcpy(keys[c.p1], c.data.data(), c.data.size());
            return Sw(0x90, 0x00);
        }
        if (c.cla == 0x80 && c.ins >= 0x32 && c.ins <= 0x35) {
            const int cipher = c.ins - 0x31;
            if (c.p1 <= 1) return Sw(0x90, 0x00, Ecb(cipher, keys[cipher], c.p1 == 0, c.data));
            if (cipher == k3Des) return Sw(0x6A, 0x86);
            return Sw(0x90, 0x00, Cbc(cipher, keys[cipher], c.p1 == 2, chain, c.data));
        }
        if (c.ins == 0xA4) {
            const uint16_t fid = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
            if (c.p1 == 0x00) return Sw(0x90, 0x00);  // MF or a DF
            auto it = efs.find(fid);
            if (it == efs.end()) return Sw(0x6A, 0x82);
            selected = fid;
            Bytes r(12, 0);
            r[0] = 0x62;
            r[1] = 0x0A;
            r[7] = c.data[0];
            r[8] = c.data[1];
            const size_t size = it->second.size() + 10;
            r[10] = static_cast<uint8_t>(size >> 8);
            r[11] = static_cast<uint8_t>(size);
            return Sw(0x90, 0x00, r);
        }
        if (c.cla == 0x80 && c.ins == 0xE0 && c.p1 == 0x02) {
            const bool named = c.data.size() > 7;
            if ((named && refuseNamedEf) || (!named && refuseEf)) return Sw(0x6A, 0x80);
            const uint16_t fid = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
            if (efs.count(fid)) return Sw(0x6A, 0x89);
            efs[fid] = Bytes(size_t{c.data[5]} << 8 | c.data[6], 0);
            if (named) efNames[fid] = std::string(c.data.begin() + 7, c.data.end());
            selected = fid;
            return Sw(0x90, 0x00);
        }
        if (c.ins == 0xB0) {
            Bytes& f = efs[selected];
            const size_t off = size_t{c.p1} << 8 | c.p2, n = raw[4];
            if (off + n > f.size()) return Sw(0x6B, 0x00);
            return Sw(0x90, 0x00, Bytes(f.begin() + off, f.begin() + off + n));
        }
        if (c.ins == 0xD6) {
            Bytes& f = efs[selected];
            const size_t off = size_t{c.p1} << 8 | c.p2;
            if (off + c.data.size() > f.size()) return Sw(0x6A, 0x84);
            std::memcpy(f.data() + off, c.data.data(), c.data.size());
            return Sw(0x90, 0x00);
        }
        if (c.cla == 0x80 && c.ins == 0xCA && c.p2 == 0x03) {
            return refuseLoginState ? Sw(0x6A, 0x88) : Sw(0x90, 0x00, Bytes{loginState});
        }
        if (c.ins == 0x84) return Sw(0x90, 0x00, Bytes(8, 0x42));
        if (c.cla == 0x80 && c.ins == 0xF1) {
            std::memcpy(rsaStaged.data() + c.p2, c.data.data(), 128);
            return Sw(0x90, 0x00);
        }
        if (c.cla == 0x80 && (c.ins == 0x86 || c.ins == 0x87)) {
            const uint16_t fid = static_cast<uint16_t>(c.p1 << 8 | c.p2);
            if (!rsaPrivate) return Sw(0x69, 0x85);
            if (c.ins == 0x86) return Sw(0x90, 0x00, rsaPrivate(fid, c.data));
            rsaResult = rsaPrivate(fid, rsaStaged);
            return Sw(0x90, 0x00);
        }
        if (c.cla == 0x80 && c.ins == 0xF4) {
            return Sw(0x90, 0x00, Bytes(rsaResult.begin() + c.p2, rsaResult.begin() + c.p2 + 128));
        }
        if (c.cla == 0x88 && c.ins == 0xC5) {
            if (!eccDecrypt) return Sw(0x69, 0x85);
            return Sw(0x90, 0x00, eccDecrypt(static_cast<uint16_t>(c.p1 << 8 | c.p2), c.data));
        }
        return Sw(0x6D, 0x00);
    }

    std::vector<Command> Sent(uint8_t ins) const {
        std::vector<Command> out;
        for (const auto& c : log) {
            if (c.ins == ins) out.push_back(c);
        }
        return out;
    }
};

// Installs the model as the scripted key 0, which is current, and adds a
// device entry. The lock mutexes get a namespace of this
// process; logging is off unless a test turns it on.
class FakeKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("SKF_VT_MUTEX_NAMESPACE", ("skfvt_api" + std::to_string(getpid()) + "_").c_str(), 1);
        setenv("SKF_VT_LOG_DIR", "/nonexistent/skf_vt_no_log", 1);
        RereadLogSettingForTest();
        // Every test starts from empty tables (they may share a process).
        Sessions = SessionTables{};
        DevAuthPassed = 0;
        keys_.key[0].answer = [this](const Bytes& cmd) { return card.Answer(cmd); };
        ASSERT_TRUE(HidDeviceHandle(0) != nullptr);
        CurrentHidIndex = 0;
        const int d = MakeHandle(Sessions.devh);
        // Handles of different tables made in the same millisecond can be
        // equal; this value lies above every value the maker gives.
        Sessions.devh[d].dh = 0x7FFFFF00u;
        std::strcpy(Sessions.devh[d].szDevName, "Veltrane UsbKey HID 0");
        hDev = ToHandle(Sessions.devh[d].dh);
    }

    // The slot of a key handle.
    static KeySlot& Slot(HANDLE h) { return Sessions.keyh[FindHandle(Sessions.keyh, HandleValue(h))]; }

    HANDLE SetKey(ULONG alg, const uint8_t* key) {
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(hDev, const_cast<BYTE*>(key), alg, &h), SAR_OK);
        return h;
    }

    CardModel card;

  private:
    fakes::ScriptedKeys keys_;

  protected:
    bool& dead = keys_.key[0].dead;  // the key stops answering
    HANDLE hDev = nullptr;
};

inline BLOCKCIPHERPARAM Param(uint32_t padding, const uint8_t* iv = nullptr) {
    BLOCKCIPHERPARAM p{};
    if (iv != nullptr) std::memcpy(p.IV, iv, 16);
    p.IVLen = 16;
    p.PaddingType = padding;
    return p;
}

inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

}  // namespace fakekey
