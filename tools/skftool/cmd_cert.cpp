// Certificate commands: cert import, export.
//
// A certificate is read as DER or PEM (recognised by its "-----BEGIN"
// line) and written as DER, or as PEM with --pem. import logs the user in
// first; the user PIN comes from a prompt without echo, --pin-fd N or
// --pin-arg PIN.
#include <cstdio>
#include <cstring>
#include <string>

#include "pem.h"
#include "store_common.h"

namespace skftool {

namespace {

// Moves one certificate between a local file or standard stream and a container on the key.
// TakeCertArgs parses the options of both verbs into a CertArgs, and its flag import decides which
// apply. RunImport reads the input, turns PEM into DER, checks the size and only then opens a
// session; RunExport fetches the DER bytes first and converts them to PEM on the way out. The key
// therefore deals in DER alone, whatever the file format.
constexpr const char* kPemLabel = "CERTIFICATE";
constexpr const char* kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kPemEnd = "-----END CERTIFICATE-----";

// The DER bytes of the first PEM certificate in the text; false when the
// text is not PEM or its base64 is damaged.
bool PemToDer(const std::string& text, std::vector<uint8_t>* der) {
    const size_t begin = text.find(kPemBegin);
    if (begin == std::string::npos) return false;
    // The base64 starts right after the 27 characters of the begin marker; the search for the end
    // marker starts here too, so an end marker earlier in the text is not matched.
    const size_t body = begin + strlen(kPemBegin);
    const size_t end = text.find(kPemEnd, body);
    if (end == std::string::npos) return false;
    return DecodeBase64(text, body, end, Base64Padding::kTrailing, der);
}

struct CertArgs {
    std::string app, container, path;
    // TRUE for the signature certificate, FALSE for the encryption one; passed as it is to the SKF
    // calls.
    BOOL sign = TRUE;
    bool pem = false;
    StoreOptions options;
};

bool TakeCertArgs(Call& call, bool import, CertArgs* out, int* exit_code) {
    std::string error;
    bool found = false;
    bool enc = false, sign = false;
    if (!TakeSignOrEnc(call, &enc, &sign, exit_code)) return false;
    // Only enc is consulted, so giving neither flag selects the signature certificate.
    out->sign = enc ? FALSE : TRUE;
    // Taken for export only. On import --pem stays in the arguments and is rejected as an extra
    // one, since the input format is detected from the data.
    if (!import) out->pem = TakeFlag(&call.args, "--pem");
    if (!TakeOption(&call.args, import ? "--in" : "--out", &out->path, &found, &error)) {
        *exit_code = UsageError(call, error);
        return false;
    }
    if (!TakeStoreOptions(call, import, &out->options, exit_code)) return false;
    out->app = call.app;
    out->container = call.container;
    *exit_code = NoExtraArguments(call, call.args);
    // The check for leftovers comes last, after all the known options are removed, and its result
    // doubles as the exit code.
    return *exit_code == kExitOk;
}

int RunImport(Call& call) {
    CertArgs c;
    int exit_code = kExitOk;
    if (!TakeCertArgs(call, true, &c, &exit_code)) return exit_code;
    // Refused before any input is read, because standard input cannot serve as both the
    // certificate and the PIN prompt.
    if (PinFromPrompt(c.options) && IsStandardStream(c.path)) {
        return UsageError(call, "with the certificate on standard input, give the PIN with --pin-fd N");
    }
    std::vector<uint8_t> data;
    if (!ReadLocal(c.path, &data)) return kExitIo;
    std::vector<uint8_t> der;
    const std::string text(data.begin(), data.end());
    // The marker may stand anywhere, so text ahead of it is allowed. Once it is found, a decoding
    // failure is an error and the data is not retried as DER.
    if (text.find(kPemBegin) != std::string::npos) {
        if (!PemToDer(text, &der)) {
            Error("the PEM certificate is damaged");
            return kExitIo;
        }
    } else {
        der = data;
    }
    // Applies to the decoded bytes, not the file: a PEM file longer than 65535 bytes can still
    // pass. Empty input ends here too, before any login.
    if (der.empty() || der.size() > 65535) {
        Error("a certificate is 1 to 65535 bytes");
        return kExitUsage;
    }
    AppSession s(c.options, c.app);
    if (!s.ok()) return s.exit_code();
    OpenContainer h(s, c.container);
    if (!h.ok()) return h.exit_code();
    Progress progress("imported", der.size());
    const ULONG rc = SKF_ImportCertificate(h.get(), c.sign, der.data(), static_cast<ULONG>(der.size()));
    if (rc != SAR_OK) return CallFailed("SKF_ImportCertificate", rc);
    progress.Update(der.size());
    Say("imported %s certificate (%lu bytes) into %s\n", c.sign ? "signature" : "encryption",
        static_cast<unsigned long>(der.size()), c.container.c_str());
    Data()
        .Add("container", c.container)
        .Add("certificate", c.sign ? "signature" : "encryption")
        .Add("bytes", static_cast<uint64_t>(der.size()));
    return kExitOk;
}

int RunExport(Call& call) {
    CertArgs c;
    int exit_code = kExitOk;
    if (!TakeCertArgs(call, false, &c, &exit_code)) return exit_code;
    AppSession s(c.options, c.app);
    if (!s.ok()) return s.exit_code();
    std::vector<uint8_t> der;
    {
        OpenContainer h(s, c.container);
        if (!h.ok()) return h.exit_code();
        ULONG len = 0;
        // With a null buffer the call only reports the length, which sizes der for the second
        // call.
        ULONG rc = SKF_ExportCertificate(h.get(), c.sign, nullptr, &len);
        if (rc == SAR_OK) {
            der.assign(len, 0);
            Progress progress("exported", len);
            rc = SKF_ExportCertificate(h.get(), c.sign, der.data(), &len);
            if (rc == SAR_OK) {
                // The second call may set len lower than the first one announced; trimming keeps
                // the unused zeros out of the output.
                der.resize(len);
                progress.Update(len);
            }
        }
        // Covers both calls, as the second runs only when the first succeeded. The container's
        // scope ends just after, before the output is written.
        if (rc != SAR_OK) return CallFailed("SKF_ExportCertificate", rc);
    }
    return WriteLocal(c.path, c.pem ? ToPem(kPemLabel, der) : der, c.pem) ? kExitOk : kExitIo;
}

#define SKFTOOL_CERT_DETAILS                                                         \
    "--sign (the default) is the signature certificate, --enc the encryption one.\n" \
    "Input may be DER or PEM. The user PIN is asked for without echo; --pin-fd N\n"  \
    "reads it from file descriptor N, --pin-arg PIN takes it from the command line.\n"

// Both verbs share one details text, but only import lists the PIN options, as export does not log
// in.
const VerbRegistration kImport({"cert", "import", Scope::kContainer,
                                "[--sign|--enc] [--in FILE] [--pin-fd N]",
                                "log the user in, then store the certificate of FILE (or standard input)",
                                "--sign --enc --in= --pin-fd= --pin-arg=", SKFTOOL_CERT_DETAILS, RunImport});
const VerbRegistration kExport({"cert", "export", Scope::kContainer, "[--sign|--enc] [--out FILE] [--pem]",
                                "the certificate to FILE or standard output, DER (or PEM with --pem)",
                                "--sign --enc --out= --pem", SKFTOOL_CERT_DETAILS, RunExport});

}  // namespace

}  // namespace skftool
