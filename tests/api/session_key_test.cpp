// SKF_SetSymmKey and SKF_ImportSessionKey against the in-process key model,
// with OpenSSL as the key's RSA private-key operation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "card/layout.h"
#include "card_model.h"

using namespace fakekey;

namespace {

// Checks how a session key reaches a slot in Sessions.keyh, either handed over in the clear or
// unwrapped by the modelled key, and what remains in the slots and in the cipher memories after
// success or refusal. Container prepares the model's files, the RSA hook and a container handle;
// Wrap encrypts under the same RSA pair, and Import hands the result to the library. The tests
// then compare the slot, card.keys and the command log. Container has to run before Wrap, because
// it sets rsa_.
const uint8_t kKey24[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                            13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const uint8_t kSession[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                              0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
constexpr uint16_t kEncPri = 0x1113;  // record 0's encryption private-key (key-pair) file

// A slot is free when its Handle is 0. Tests compare this count before and after a refused call,
// and also start from it when they fill the table.
int SlotsInUse() {
    return static_cast<int>(std::count_if(std::begin(Sessions.keyh), std::end(Sessions.keyh),
                                          [](const KeySlot& k) { return k.Handle != 0; }));
}

// Each pair is generated once and kept for the whole run, because RSA generation is slow. Only
// 2048 selects the second entry; every other size shares the first, so a third size would need an
// entry of its own.
EVP_PKEY* RsaKey(int bits) {
    static EVP_PKEY* keys[2] = {};
    EVP_PKEY*& k = keys[bits == 2048 ? 1 : 0];
    if (k == nullptr) k = EVP_RSA_gen(static_cast<unsigned>(bits));
    return k;
}

// A failed operation gives an empty result, since the output is cut to 0 bytes unless OpenSSL
// returns 1. The 512 is the buffer capacity on input; OpenSSL replaces it with the length written,
// 128 or 256 bytes for the sizes used here.
Bytes RsaCrypt(EVP_PKEY* key, bool encrypt, int padding, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    size_t n = 512;
    Bytes out(n);
    const int ok = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok == 1 ? n : 0);
    return out;
}

class SessionKeyTest : public FakeKeyTest {
  protected:
    // A container "c1" in ContainerList record 0 with this key type, its
    // encryption key file present, and OpenSSL behind the key's RSA commands.
    HANDLE Container(uint8_t keyType, int bits = 1024) {
        ContainerList list = DefaultContainerList();
        std::memcpy(list.records[0].name, "c1", 2);
        list.records[0].inUse = 1;
        list.records[0].keyType = keyType;
        // The file gets its full size first, because the encoder writes through a raw pointer and
        // cannot grow it.
        card.efs[kContainerListFid] = Bytes(kContainerListSize);
        EncodeContainerList(list, card.efs[kContainerListFid].data());
        card.efs[kCspIndexFid] = Bytes(kCspIndexSize);
        EncodeCspIndex(DefaultCspIndex(), card.efs[kCspIndexFid].data());
        // The zeros hold no key. The file only has to exist, and the arithmetic is done with rsa_
        // in the hook below.
        card.efs[kEncPri] = Bytes(640);
        rsa_ = RsaKey(bits);
        // The key takes and returns numbers with the lowest byte first, while OpenSSL wants the
        // highest first, so both directions are reversed. The operation is raw: the PKCS #1
        // padding comes back with the data, and removing it is left to the library under test.
        card.rsaPrivate = [this](uint16_t fid, const Bytes& keyOrder) {
            EXPECT_EQ(fid, kEncPri);
            Bytes be(keyOrder.rbegin(), keyOrder.rend());
            Bytes plain = RsaCrypt(rsa_, false, RSA_NO_PADDING, be);
            return Bytes(plain.rbegin(), plain.rend());
        };
        // The open handle must agree with record 0 in name and key type. A second call in one test
        // adds another handle but rewrites the same record, so earlier handles then refer to the
        // new record's type.
        const int c = MakeHandle(Sessions.conh);
        std::strcpy(Sessions.conh[c].ContainerName, "c1");
        Sessions.conh[c].KeyType = keyType;
        return ToHandle(Sessions.conh[c].Handle);
    }
    // PKCS #1 encryption padding is random, so two calls with the same key give different
    // ciphertexts.
    Bytes Wrap(const uint8_t* key, size_t n) {
        return RsaCrypt(rsa_, true, RSA_PKCS1_PADDING, Bytes(key, key + n));
    }
    ULONG Import(HANDLE c, ULONG alg, Bytes wrapped, HANDLE* h) {
        return SKF_ImportSessionKey(c, alg, wrapped.data(), static_cast<ULONG>(wrapped.size()), h);
    }
    // Pass only a live handle: the result of the lookup is used directly as the index.
    const KeySlot& Slot(HANDLE h) { return Sessions.keyh[FindHandle(Sessions.keyh, HandleValue(h))]; }

    EVP_PKEY* rsa_ = nullptr;
};

TEST_F(SessionKeyTest, SetSymmKeyStoresTheKeyLength) {
    struct Case {
        ULONG alg;
        size_t stored;
    };
    // The two 3DES cases keep all 24 bytes and the others keep 16, even for an identifier that
    // names no known algorithm. As the source is 24 bytes long, the 16-byte cases also show that
    // bytes 17 to 24 are not copied.
    for (const Case& c : {Case{2, 24}, Case{SGD_3DES_ECB, 24}, Case{SGD_SM1_MAC, 16}, Case{SGD_SMS4_CBC, 16},
                          Case{0x12345678, 16}}) {
        SCOPED_TRACE(c.alg);
        HANDLE h = SetKey(c.alg, kKey24);
        ASSERT_NE(h, nullptr);
        const KeySlot& s = Slot(h);
        EXPECT_EQ(s.AlgId, c.alg);
        EXPECT_EQ(Bytes(s.Key, s.Key + c.stored), Bytes(kKey24, kKey24 + c.stored));
        EXPECT_EQ(Bytes(s.Key + c.stored, s.Key + 32), Bytes(32 - c.stored, 0));
    }
    EXPECT_TRUE(card.log.empty());  // nothing is loaded
}

TEST_F(SessionKeyTest, SetSymmKeyRefusals) {
    HANDLE h = nullptr;
    const int before = SlotsInUse();
    EXPECT_EQ(SKF_SetSymmKey(nullptr, const_cast<BYTE*>(kKey24), SGD_SM1_ECB, &h), SAR_INVALIDHANDLEERR);
    // A value that is not in the handle table is refused in the same way as a null handle.
    EXPECT_EQ(SKF_SetSymmKey(ToHandle(12345), const_cast<BYTE*>(kKey24), SGD_SM1_ECB, &h),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_SetSymmKey(hDev, nullptr, SGD_SM1_ECB, &h), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_SetSymmKey(hDev, const_cast<BYTE*>(kKey24), SGD_SM1_ECB, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SlotsInUse(), before);
    // This has to come before the loop below, which overwrites h with real handles.
    EXPECT_EQ(h, nullptr);
    // Each success takes one slot, so counting from the slots already in use fills the table
    // exactly and the next call finds none free.
    for (int i = before; i < kTableSize; ++i)
        ASSERT_EQ(SKF_SetSymmKey(hDev, const_cast<BYTE*>(kKey24), 1, &h), SAR_OK);
    EXPECT_EQ(SKF_SetSymmKey(hDev, const_cast<BYTE*>(kKey24), 1, &h), SAR_FAIL);
}

// The RSA forms, 1024 and 2048 bits: the key is unwrapped on the key,
// loaded for its cipher and kept in the slot.
TEST_F(SessionKeyTest, ImportRsaWrapped) {
    struct Case {
        uint8_t keyType;
        int bits;
        ULONG alg;
        int cipher;
    };
    for (const Case& c : {Case{kKeyTypeRsa1024, 1024, SGD_SM1_ECB, kSm1},
                          Case{kKeyTypeRsa2048, 2048, SGD_SSF33_CBC, kSsf33}}) {
        SCOPED_TRACE(c.bits);
        HANDLE con = Container(c.keyType, c.bits);
        HANDLE h = nullptr;
        ASSERT_EQ(Import(con, c.alg, Wrap(kSession, 16), &h), SAR_OK);
        EXPECT_EQ(Slot(h).AlgId, c.alg);
        EXPECT_EQ(Bytes(Slot(h).Key, Slot(h).Key + 16), Bytes(kSession, kSession + 16));
        EXPECT_EQ(Bytes(card.keys[c.cipher], card.keys[c.cipher] + 16), Bytes(kSession, kSession + 16));
        // The log is not cleared between the rounds. The counts stay at 1 because the two key
        // sizes use different commands, 0x86 for 1024 bits and 0x87 for 2048.
        EXPECT_EQ(card.Sent(c.bits == 1024 ? 0x86 : 0x87).size(), 1u);
    }
}

// A big-endian ciphertext whose leading zero byte was dropped unwraps like
// the full form; a shorter session key is zero-filled.
TEST_F(SessionKeyTest, ImportShortForms) {
    HANDLE con = Container(kKeyTypeRsa1024);
    Bytes wrapped;
    // Roughly one ciphertext in 128 to 256 starts with a zero byte, so this repeats the randomly
    // padded wrapping until one does. Dropping that byte leaves 127 bytes of the same number.
    do {
        wrapped = Wrap(kSession, 16);
    } while (wrapped[0] != 0);
    HANDLE h = nullptr;
    ASSERT_EQ(Import(con, SGD_SMS4_ECB, Bytes(wrapped.begin() + 1, wrapped.end()), &h), SAR_OK);
    EXPECT_EQ(Bytes(Slot(h).Key, Slot(h).Key + 16), Bytes(kSession, kSession + 16));
    ASSERT_EQ(Import(con, SGD_SMS4_ECB, Wrap(kSession, 10), &h), SAR_OK);
    // Ten bytes, C0 to C9, are followed by six zeros to fill the 16-byte key.
    Bytes expected(kSession, kSession + 10);
    expected.resize(16, 0);
    EXPECT_EQ(Bytes(Slot(h).Key, Slot(h).Key + 16), expected);
}

// An imported SM4 key is loaded at once, and again by every Init call.
TEST_F(SessionKeyTest, ImportedKeyReloadedByInit) {
    HANDLE con = Container(kKeyTypeRsa1024);
    HANDLE h = nullptr;
    ASSERT_EQ(Import(con, SGD_SMS4_CBC, Wrap(kSession, 16), &h), SAR_OK);
    // Counts the loads for this key's cipher over the whole log, so the total grows: 1 after the
    // import, then one more for each of the two Init calls, making 3.
    auto loads = [&] {
        int n = 0;
        for (const auto& c : card.Sent(0x3F)) n += c.p1 == 0x03;
        return n;
    };
    EXPECT_EQ(loads(), 1);
    ASSERT_EQ(SKF_EncryptInit(h, Param(0)), SAR_OK);
    ASSERT_EQ(SKF_DecryptInit(h, Param(0)), SAR_OK);
    EXPECT_EQ(loads(), 3);
}

// The unwrapping goes to the container's own key, by the device name its
// application was opened on, whatever key another call made current.
TEST_F(SessionKeyTest, ImportGoesToTheContainersKey) {
    HANDLE con = Container(kKeyTypeRsa1024);
    const int a = MakeHandle(Sessions.apph);
    // The application and container slots carry the same application name and device name. The
    // index 0 that ends the device name is the one CurrentHidIndex must hold after the import.
    std::strcpy(Sessions.apph[a].szDevName, "Veltrane UsbKey HID 0");
    std::memcpy(Sessions.apph[a].szAppName, "APP", 3);
    ContainerSlot& slot = Sessions.conh[FindHandle(Sessions.conh, HandleValue(con))];
    std::memcpy(slot.AppName, "APP", 3);
    std::strcpy(slot.szDevName, "Veltrane UsbKey HID 0");
    CurrentHidIndex = 1;  // a call on key 1 came last; key 1 does not answer here
    HANDLE h = nullptr;
    ASSERT_EQ(Import(con, SGD_SMS4_ECB, Wrap(kSession, 16), &h), SAR_OK);
    EXPECT_EQ(CurrentHidIndex.load(), 0);
    EXPECT_EQ(card.Sent(0x86).size(), 1u);
}

// An imported key that no handle can take does not stay on the key: its
// cipher's memory is overwritten with a fresh value.
TEST_F(SessionKeyTest, ImportWithoutAFreeSlotLeavesNothingLoaded) {
    HANDLE con = Container(kKeyTypeRsa1024);
    HANDLE h = nullptr;
    // This fills only the key table. The container handle lives in a separate table and stays
    // usable.
    for (int i = SlotsInUse(); i < kTableSize; ++i)
        ASSERT_EQ(SKF_SetSymmKey(hDev, const_cast<BYTE*>(kKey24), 1, &h), SAR_OK);
    card.log.clear();
    EXPECT_EQ(Import(con, SGD_SMS4_ECB, Wrap(kSession, 16), &h), SAR_FAIL);
    const auto loads = card.Sent(0x3F);
    // The session key is loaded before the full table is noticed, so a second load has to replace
    // it.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].data, Bytes(kSession, kSession + 16));
    EXPECT_NE(Bytes(card.keys[kSm4], card.keys[kSm4] + 16), Bytes(kSession, kSession + 16));
}

// Refusals: nothing loaded and no slot taken.
TEST_F(SessionKeyTest, ImportRefusals) {
    HANDLE con = Container(kKeyTypeRsa1024);
    const Bytes good = Wrap(kSession, 16);
    // The raw private-key operation turns this back into 128 bytes of 0x33, which do not begin
    // with the 00 02 of PKCS #1 encryption padding.
    Bytes badPadding = RsaCrypt(rsa_, true, RSA_NO_PADDING, Bytes(128, 0x33));
    // A zero in front leaves the number unchanged but makes 129 bytes, so the refusal is for the
    // length alone.
    Bytes tooLong = good;
    tooLong.insert(tooLong.begin(), 0);
    struct Case {
        const char* what;
        ULONG alg;
        Bytes wrapped;
        uint8_t login;
        ULONG rc;
        // This records the order of the checks: length and login are refused before the
        // private-key operation, while the algorithm and the padding are judged only after it.
        bool unwrapped;  // the key's private-key operation ran
    };
    const Case cases[] = {
        {"MAC algorithm", SGD_SM1_MAC, good, 2, SAR_NOTSUPPORTYETERR, true},
        {"3DES", SGD_3DES_ECB, good, 2, SAR_NOTSUPPORTYETERR, true},
        {"bad padding", SGD_SM1_ECB, badPadding, 2, SAR_FAIL, true},
        {"longer than the modulus", SGD_SM1_ECB, tooLong, 2, SAR_INDATALENERR, false},
        {"no user", SGD_SM1_ECB, good, 1, SAR_USER_NOT_LOGGED_IN, false},
    };
    const int before = SlotsInUse();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.log.clear();
        card.loginState = c.login;
        HANDLE h = nullptr;
        EXPECT_EQ(Import(con, c.alg, c.wrapped, &h), c.rc);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(card.Sent(0x3F).empty());
        EXPECT_EQ(card.Sent(0x86).size(), c.unwrapped ? 1u : 0u);
    }
    EXPECT_EQ(SlotsInUse(), before);

    card.loginState = 2;
    HANDLE h = nullptr;
    // The wrapped key in good still fits afterwards, because RsaKey gives Container the same
    // 1024-bit pair again.
    EXPECT_EQ(Import(Container(kKeyTypeNone), SGD_SM1_ECB, good, &h), SAR_KEYINFOTYPEERR);
    {
        // That container took con's record; it holds con's RSA pair again (the
        // pair's size is read from the record).
        ContainerList list = DecodeContainerList(card.efs[kContainerListFid].data());
        list.records[0].keyType = kKeyTypeRsa1024;
        EncodeContainerList(list, card.efs[kContainerListFid].data());
    }
    EXPECT_EQ(Import(nullptr, SGD_SM1_ECB, good, &h), SAR_INVALIDHANDLEERR);
    // A live handle of another kind is refused too, since only container handles are accepted
    // here.
    EXPECT_EQ(Import(hDev, SGD_SM1_ECB, good, &h), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ImportSessionKey(con, SGD_SM1_ECB, nullptr, 128, &h), SAR_INVALIDPARAMERR);
    card.refuseLoad[kSm1] = true;
    EXPECT_EQ(Import(con, SGD_SM1_ECB, good, &h), SAR_FAIL);
    card.refuseLoad[kSm1] = false;
    // Drops what the refused load logged, so that the check for no loads below covers only the
    // three failures that follow.
    card.log.clear();
    // The key failing a step: the login state, the key file, the private-key operation.
    card.refuseLoginState = true;
    EXPECT_EQ(Import(con, SGD_SM1_ECB, good, &h), SAR_UNKNOWNERR);
    card.refuseLoginState = false;
    card.rsaPrivate = nullptr;
    EXPECT_EQ(Import(con, SGD_SM1_ECB, good, &h), SAR_FAIL);
    // The private-key hook is still null here, yet the missing file decides the result, so the
    // file is looked for before the operation is tried.
    card.efs.erase(kEncPri);
    EXPECT_EQ(Import(con, SGD_SM1_ECB, good, &h), SAR_FILE_NOT_EXIST);
    EXPECT_TRUE(card.Sent(0x3F).empty());
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(SlotsInUse(), before);
}

// The SM2 form: C1 || C2 || C3 from the cipher blob, to the container's
// encryption key-pair file.
TEST_F(SessionKeyTest, ImportSm2Wrapped) {
    HANDLE con = Container(kKeyTypeSm2);
    Bytes seen;
    uint16_t seenFid = 0;
    card.eccDecrypt = [&](uint16_t fid, const Bytes& c) {
        seen = c;
        seenFid = fid;
        return Bytes(kSession, kSession + 16);
    };
    // The structure already includes the first cipher byte, so 15 more make room for 16.
    Bytes blob(sizeof(ECCCIPHERBLOB) + 15, 0);
    auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    for (int i = 0; i < 64; ++i) {
        // The two halves of each 64-byte field get different values, so the test can tell which
        // half is sent. A 256-bit coordinate sits in the last 32 bytes: 20 to 3F for X and A0 to
        // BF for Y.
        b->XCoordinate[i] = static_cast<uint8_t>(i);
        b->YCoordinate[i] = static_cast<uint8_t>(0x80 + i);
    }
    std::memset(b->HASH, 0x5C, 32);
    ULONG len = 16;
    std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &len, 4);
    std::memset(blob.data() + offsetof(ECCCIPHERBLOB, Cipher), 0x77, 16);
    HANDLE h = nullptr;
    ASSERT_EQ(Import(con, SGD_SSF33_ECB, blob, &h), SAR_OK);
    EXPECT_EQ(seenFid, kEncPri);
    // The command data is 32 + 32 + 16 + 32 = 112 bytes. The hash stands before the cipher text in
    // the blob but goes last to the key.
    Bytes expected;
    for (int i = 32; i < 64; ++i) expected.push_back(static_cast<uint8_t>(i));
    for (int i = 32; i < 64; ++i) expected.push_back(static_cast<uint8_t>(0x80 + i));
    expected.insert(expected.end(), 16, 0x77);
    expected.insert(expected.end(), 32, 0x5C);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(Bytes(card.keys[kSsf33], card.keys[kSsf33] + 16), Bytes(kSession, kSession + 16));

    card.eccDecrypt = nullptr;  // the key refuses the decryption
    h = nullptr;
    EXPECT_EQ(Import(con, SGD_SSF33_ECB, blob, &h), SAR_FAIL);
    EXPECT_EQ(h, nullptr);

    // The blob is enlarged to hold all 33 bytes, so the stated length is the reason for the
    // refusal. The decryption hook is still null, and reaching it would have given SAR_FAIL as
    // above.
    len = 33;
    std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &len, 4);
    blob.resize(sizeof(ECCCIPHERBLOB) + 40);
    EXPECT_EQ(Import(con, SGD_SSF33_ECB, blob, &h), SAR_INDATALENERR);
}

}  // namespace
