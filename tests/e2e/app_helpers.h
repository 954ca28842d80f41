// Shared steps of the application and PIN tests: device authentication with
// the challenge encrypted by the key itself, and application creation.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "known_secrets.h"
#include "skf.h"

namespace e2e {

// SKF_GenRandom(8), the challenge encrypted under SSF33 ECB by the key
// (SKF_SetSymmKey, SKF_EncryptInit, SKF_Encrypt), then SKF_DevAuth. With
// `corrupt`, one byte of the proof is changed before it is handed over.
inline ULONG DevAuthWithKey(DEVHANDLE h, const BYTE key[16], bool corrupt = false) {
    BYTE challenge[16] = {};
    if (ULONG rc = SKF_GenRandom(h, challenge, 8); rc != SAR_OK) return rc;
    HANDLE hKey = nullptr;
    if (ULONG rc = SKF_SetSymmKey(h, const_cast<BYTE*>(key), SGD_SSF33_ECB, &hKey); rc != SAR_OK) return rc;
    BLOCKCIPHERPARAM param{};
    param.PaddingType = 0;
    BYTE proof[16] = {};
    ULONG proofLen = sizeof(proof);
    ULONG rc = SKF_EncryptInit(hKey, param);
    if (rc == SAR_OK) rc = SKF_Encrypt(hKey, challenge, sizeof(challenge), proof, &proofLen);
    SKF_CloseHandle(hKey);
    if (rc != SAR_OK) return rc;
    if (corrupt) proof[3] ^= 0x40;
    return SKF_DevAuth(h, proof, proofLen);
}

inline ULONG DevAuth(DEVHANDLE h) {
    return DevAuthWithKey(h, kDefaultDevAuthKey);
}

struct AppParams {
    std::string name = "APP";
    std::string adminPin = kAdminPin;
    DWORD adminRetry = 6;
    std::string userPin = kUserPin;
    DWORD userRetry = 4;
    DWORD rights = SECURE_ANYONE_ACCOUNT;
};

inline ULONG CreateApp(DEVHANDLE h, const AppParams& p, HAPPLICATION* app) {
    std::string name = p.name, admin = p.adminPin, user = p.userPin;
    return SKF_CreateApplication(h, name.data(), admin.data(), p.adminRetry, user.data(), p.userRetry,
                                 p.rights, app);
}

// The names SKF_EnumApplication lists, and its size.
inline std::vector<std::string> EnumApps(DEVHANDLE h, ULONG* sizeOut = nullptr) {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(h, nullptr, &size), static_cast<ULONG>(SAR_OK));
    if (sizeOut != nullptr) *sizeOut = size;
    std::vector<std::string> names;
    if (size == 0) return names;
    std::vector<char> list(size + 8, 0x5A);
    ULONG stated = size;
    EXPECT_EQ(SKF_EnumApplication(h, list.data(), &stated), static_cast<ULONG>(SAR_OK));
    EXPECT_EQ(stated, size);
    EXPECT_EQ(list[size], 0x5A) << "nothing past the list";
    EXPECT_EQ(list[size - 1], 0);
    EXPECT_EQ(list[size - 2], 0);
    for (size_t at = 0; at < size && list[at] != 0; at += names.back().size() + 1)
        names.emplace_back(&list[at]);
    return names;
}

}  // namespace e2e
