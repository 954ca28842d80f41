// The certificate functions against a real virtual key: import and export
// round trips, replacement by a shorter certificate, the CspIndex records of
// a signature certificate in an RSA container (and none otherwise), buffer
// bounds, survival across a restart, and bad input.
#include <cstring>
#include <string>
#include <vector>

#include "store_helpers.h"

namespace {

using e2e::kOk;
using e2e::Pattern;

// Certificates go in through Import and come back through Export, and the tests compare them with
// the input bytes, with the raw files that ReadEf fetches and with the decoded CspIndex. Each test
// calls Begin() before it uses app_, then makes a container and works through its handle. The
// helpers copy names and certificates because the interface functions take pointers to non-const
// data. TypeAsRsa changes the key type in the container's record, which decides whether a later
// signature import also fills CspIndex.
class CertTest : public e2e::StoreTest {
  protected:
    // A failed creation is recorded without stopping the test, and h is then returned as the call
    // left it, nullptr if it was untouched.
    HCONTAINER MakeContainer(const std::string& name) {
        std::string n = name;
        HCONTAINER h = nullptr;
        EXPECT_EQ(SKF_CreateContainer(app_, n.data(), &h), kOk);
        return h;
    }
    ULONG Import(HCONTAINER h, BOOL sign, const std::vector<uint8_t>& cert) {
        std::vector<uint8_t> c = cert;
        return SKF_ImportCertificate(h, sign, c.data(), static_cast<ULONG>(c.size()));
    }
    // The size query, then the read into a buffer of exactly that length.
    std::vector<uint8_t> Export(HCONTAINER h, BOOL sign, ULONG* rc = nullptr) {
        ULONG len = 0;
        ULONG r = SKF_ExportCertificate(h, sign, nullptr, &len);
        if (rc != nullptr) *rc = r;
        // When the size query fails, rc holds its error and the read is skipped. The tests for a
        // certificate that was never imported rely on this.
        if (r != kOk) return {};
        // Eight guard bytes follow the certificate: for 700 bytes the buffer has 708, and bytes
        // 700 to 707 must still be 0xA5 after the read.
        std::vector<uint8_t> out(len + 8, 0xA5);
        // The call is told the exact length and not the larger allocation, so an overrun lands in
        // the guard bytes.
        ULONG stated = len;
        r = SKF_ExportCertificate(h, sign, out.data(), &stated);
        if (rc != nullptr) *rc = r;
        EXPECT_EQ(stated, len);
        for (size_t i = len; i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5) << "written past the length";
        out.resize(len);
        return out;
    }
    CspIndex Index() {
        const auto bytes = ReadEf(kCspIndexFid);
        EXPECT_EQ(bytes.size(), kCspIndexSize);
        // EXPECT_EQ does not stop the test, so the size is tested again before decoding. A file of
        // the wrong size gives an empty index instead of a read past the bytes.
        return bytes.size() == kCspIndexSize ? DecodeCspIndex(bytes.data()) : CspIndex{};
    }
    // Types the container's record as RSA 2048, as key generation does,
    // and reopens it.
    HCONTAINER TypeAsRsa(const std::string& name) {
        CardKey key{0};
        EXPECT_EQ(SetContainerKeyType(key, name.c_str(), kKeyTypeRsa2048), 0);
        // Callers go on with the handle opened here, after the type was set, and not with the one
        // MakeContainer returned.
        std::string n = name;
        HCONTAINER h = nullptr;
        EXPECT_EQ(SKF_OpenContainer(app_, n.data(), &h), kOk);
        return h;
    }
};

TEST_F(CertTest, ImportExportAndShorterReplacement) {
    Begin();
    HCONTAINER h = MakeContainer("certs");
    ULONG rc = 0;
    Export(h, TRUE, &rc);
    EXPECT_EQ(rc, static_cast<ULONG>(SAR_CERTNOTFOUNTERR)) << "never imported";

    const auto first = Pattern(1500, 11);
    ASSERT_EQ(Import(h, TRUE, first), kOk);
    EXPECT_EQ(Export(h, TRUE), first);
    // FALSE selects the encryption certificate, which must stay absent although the signature
    // certificate of the same container exists.
    Export(h, FALSE, &rc);
    EXPECT_EQ(rc, static_cast<ULONG>(SAR_CERTNOTFOUNTERR)) << "the other certificate";

    // Going from 1500 to 700 bytes shows that the old length does not survive: a leftover tail
    // would make the size query answer more than 700. The different seed makes old content visible
    // too.
    const auto shorter = Pattern(700, 12);
    ASSERT_EQ(Import(h, TRUE, shorter), kOk);
    EXPECT_EQ(Export(h, TRUE), shorter);
    const auto enc = Pattern(900, 13);
    ASSERT_EQ(Import(h, FALSE, enc), kOk);
    EXPECT_EQ(Export(h, FALSE), enc);
    // Record 0 keeps its signature certificate in 0x2120 and its encryption certificate in 0x2121.
    // Comparing the whole files shows that the stored length shrank as well, not only the length
    // that the export states.
    EXPECT_EQ(ReadEf(0x2120), shorter);
    EXPECT_EQ(ReadEf(0x2121), enc);

    // A buffer shorter than the certificate: its length, nothing written.
    std::vector<uint8_t> small(699, 0xA5);
    // 699 is one byte less than the 700 needed, the closest length that must be refused.
    ULONG stated = 699;
    EXPECT_EQ(SKF_ExportCertificate(h, TRUE, small.data(), &stated), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(stated, 700u);
    EXPECT_EQ(small, std::vector<uint8_t>(699, 0xA5));

    // SM2 and untyped containers: nothing in CspIndex.
    const CspIndex index = Index();
    for (const auto& r : index.records) EXPECT_EQ(r.inUse, 0);
    EXPECT_EQ(index.header, 0);
}

TEST_F(CertTest, SignatureCertificateInAnRsaContainerIsIndexed) {
    Begin();
    // This container takes record 0 so that "rsa" lands in record 1. The identifiers expected
    // below then differ from those of the first record, and a copy from the wrong record would
    // show.
    MakeContainer("pad");  // record 0
    MakeContainer("rsa");  // record 1
    HCONTAINER h = TypeAsRsa("rsa");
    // The encryption certificate goes in first: alone it leaves CspIndex empty, and the signature
    // import that follows must then enter both.
    const auto enc = Pattern(300, 1);
    ASSERT_EQ(Import(h, FALSE, enc), kOk);
    EXPECT_EQ(Index().records[0].inUse, 0) << "an encryption certificate is not indexed";
    const auto sign = Pattern(400, 2);
    ASSERT_EQ(Import(h, TRUE, sign), kOk);

    const CspIndex index = Index();
    EXPECT_EQ(index.header, 2) << "both certificates exist";
    // Positions in CspIndex are separate from container records: the container in record 1 fills
    // index records 0 (signature) and 1 (encryption).
    const CspIndexRecord& s = index.records[0];
    const CspIndexRecord& e = index.records[1];
    EXPECT_EQ(s.inUse, 1);
    EXPECT_EQ(e.inUse, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.name)), "rsa");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.name)), "rsa");
    // Record 1's identifiers, copied from its ContainerRecord.
    EXPECT_EQ(s.priFile, 0x1115);
    EXPECT_EQ(s.pubFile, 0x1116);
    EXPECT_EQ(s.certFile, 0x2122);
    EXPECT_EQ(e.priFile, 0x1117);
    EXPECT_EQ(e.pubFile, 0x1118);
    EXPECT_EQ(e.certFile, 0x2123);
    for (int j = 2; j < 6; ++j) EXPECT_EQ(index.records[j].inUse, 0);

    // Opened now, it is found in CspIndex: an RSA container.
    std::string n = "rsa";
    HCONTAINER again = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app_, n.data(), &again), kOk);
    // A container that is not in CspIndex gets cspType 2 when opened, so 1 shows that the index
    // was consulted.
    EXPECT_EQ(SlotOf(again)->cspType, 1u);
    ULONG type = 0;
    EXPECT_EQ(SKF_GetContainerType(again, &type), kOk);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(Export(again, TRUE), sign);
    // Listed once, though in both lists.
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumContainer(app_, nullptr, &size), kOk);
    std::vector<char> list(size);
    ASSERT_EQ(SKF_EnumContainer(app_, list.data(), &size), kOk);
    // The names take 4 bytes each with their zeros and the closing zero makes 9. The length is
    // passed explicitly because the string would otherwise end at the first zero. "rsa" comes
    // before "pad" although "pad" has the lower record, so the indexed container is listed first.
    EXPECT_EQ(std::string(list.data(), size), std::string("rsa\0pad\0\0", 9));

    // Deleting the container frees both lists and its certificates.
    ASSERT_EQ(SKF_DeleteContainer(app_, n.data()), kOk);
    EXPECT_EQ(Index().records[0].inUse, 0);
    EXPECT_FALSE(EfExists(0x2122));
    EXPECT_FALSE(EfExists(0x2123));
}

TEST_F(CertTest, SignatureCertificateInAnSm2ContainerIsNotIndexed) {
    Begin();
    MakeContainer("sm2");
    CardKey key{0};
    // The type is set explicitly here, so this covers a container typed SM2 and not merely one
    // without a type.
    ASSERT_EQ(SetContainerKeyType(key, "sm2", kKeyTypeSm2), 0);
    std::string n = "sm2";
    HCONTAINER h = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app_, n.data(), &h), kOk);
    ASSERT_EQ(Import(h, TRUE, Pattern(200, 4)), kOk);
    const CspIndex index = Index();
    for (const auto& r : index.records) EXPECT_EQ(r.inUse, 0);
}

TEST_F(CertTest, FilesContainersAndCertificatesSurviveARestart) {
    Begin();
    std::string file = "kept";
    ASSERT_EQ(SKF_CreateFile(app_, file.data(), 3000, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), kOk);
    auto content = Pattern(3000, 21);
    ASSERT_EQ(SKF_WriteFile(app_, file.data(), 0, content.data(), 3000), kOk);
    HCONTAINER h = MakeContainer("box");
    const auto cert = Pattern(1200, 22);
    ASSERT_EQ(Import(h, TRUE, cert), kOk);

    // Nothing is written again after this point, so what the calls below return must have been
    // kept by the key.
    Restart();
    std::vector<uint8_t> got(3000);
    ULONG len = 3000;
    ASSERT_EQ(SKF_ReadFile(app_, file.data(), 0, 3000, got.data(), &len), kOk);
    EXPECT_EQ(got, content);
    FILEATTRIBUTE info{};
    ASSERT_EQ(SKF_GetFileInfo(app_, file.data(), &info), kOk);
    // The file was created with different read and write rights, so a mix-up of the two would show
    // here.
    EXPECT_EQ(info.WriteRights, static_cast<ULONG>(SECURE_USER_ACCOUNT));
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumContainer(app_, nullptr, &size), kOk);
    EXPECT_EQ(size, 5u);  // "box", its zero byte, the closing zero
    std::string box = "box";
    HCONTAINER reopened = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app_, box.data(), &reopened), kOk);
    EXPECT_EQ(Export(reopened, TRUE), cert);
    // The handle of before the restart still names the same container.
    EXPECT_EQ(Export(h, TRUE), cert);
}

TEST_F(CertTest, BadInput) {
    Begin();
    HCONTAINER h = MakeContainer("c");
    const auto cert = Pattern(100, 5);
    // A valid certificate is stored first, so the export after the table can show that no refused
    // import changed or removed it.
    ASSERT_EQ(Import(h, TRUE, cert), kOk);
    std::vector<uint8_t> huge(65536, 0x30);
    BYTE one[1] = {0x30};
    ULONG len = 0;
    struct Case {
        const char* what;
        ULONG rc, expected;
    };
    // The calls run while the array is being initialised, in the order written, and the loop
    // afterwards only compares results. Each row has one bad argument: the null certificate comes
    // with length 10, so the length cannot be the reason for the refusal.
    const Case cases[] = {
        {"zero length", SKF_ImportCertificate(h, TRUE, one, 0), SAR_INDATALENERR},
        {"larger than a file holds", SKF_ImportCertificate(h, TRUE, huge.data(), 65536), SAR_INDATALENERR},
        {"null certificate", SKF_ImportCertificate(h, TRUE, nullptr, 10), SAR_INVALIDPARAMERR},
        {"import handle 0", SKF_ImportCertificate(nullptr, TRUE, one, 1), SAR_INVALIDHANDLEERR},
        {"export handle 0", SKF_ExportCertificate(nullptr, TRUE, nullptr, &len), SAR_INVALIDHANDLEERR},
        {"export null length", SKF_ExportCertificate(h, TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    EXPECT_EQ(Export(h, TRUE), cert) << "the certificate stays";
    // Without a logged-in user: refused before the handle is looked at.
    ASSERT_EQ(SKF_ClearSecureState(app_), kOk);
    // With a user logged in, the same null handle gave SAR_INVALIDHANDLEERR in the table, so this
    // result proves the order of the two checks.
    EXPECT_EQ(SKF_ImportCertificate(nullptr, TRUE, one, 1), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    EXPECT_EQ(SKF_ImportCertificate(h, TRUE, one, 1), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    // Reading a certificate needs no login, unlike importing one.
    EXPECT_EQ(Export(h, TRUE), cert);
}

}  // namespace
