// Certificate commands: cert import|export.
//
// A certificate is read as DER or PEM (recognised by its "-----BEGIN"
// line) and written as DER, or as PEM with --pem. import logs the user in
// first; the user PIN comes from a prompt without echo, --pin-fd N or
// --pin-arg PIN.
#include <cstdio>
#include <cstring>
#include <string>

#include "store_common.h"

namespace skftool {

namespace {

constexpr const char* kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kPemEnd = "-----END CERTIFICATE-----";
constexpr const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    const char* p = c == '\0' ? nullptr : strchr(kBase64, c);
    return p == nullptr ? -1 : static_cast<int>(p - kBase64);
}

// The DER bytes of the first PEM certificate in the text; false when the
// text is not PEM or its base64 is damaged.
bool PemToDer(const std::string& text, std::vector<uint8_t>* der) {
    const size_t begin = text.find(kPemBegin);
    if (begin == std::string::npos) return false;
    const size_t body = begin + strlen(kPemBegin);
    const size_t end = text.find(kPemEnd, body);
    if (end == std::string::npos) return false;
    der->clear();
    uint32_t bits = 0;
    int count = 0, padding = 0;
    for (size_t i = body; i < end; ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = Base64Value(c);
        if (v < 0 || padding > 0) return false;
        bits = bits << 6 | static_cast<uint32_t>(v);
        if (++count == 4) {
            der->push_back(static_cast<uint8_t>(bits >> 16));
            der->push_back(static_cast<uint8_t>(bits >> 8));
            der->push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 1 || padding > 2) return false;
    if (count == 2) der->push_back(static_cast<uint8_t>(bits >> 4));
    if (count == 3) {
        der->push_back(static_cast<uint8_t>(bits >> 10));
        der->push_back(static_cast<uint8_t>(bits >> 2));
    }
    return !der->empty();
}

std::vector<uint8_t> DerToPem(const std::vector<uint8_t>& der) {
    std::string text = std::string(kPemBegin) + "\n";
    size_t line = 0;
    for (size_t i = 0; i < der.size(); i += 3) {
        const uint32_t b = static_cast<uint32_t>(der[i]) << 16 |
                           (i + 1 < der.size() ? static_cast<uint32_t>(der[i + 1]) << 8 : 0) |
                           (i + 2 < der.size() ? der[i + 2] : 0);
        text += kBase64[b >> 18 & 63];
        text += kBase64[b >> 12 & 63];
        text += i + 1 < der.size() ? kBase64[b >> 6 & 63] : '=';
        text += i + 2 < der.size() ? kBase64[b & 63] : '=';
        if ((line += 4) == 64) {
            text += '\n';
            line = 0;
        }
    }
    if (line != 0) text += '\n';
    text += std::string(kPemEnd) + "\n";
    return {text.begin(), text.end()};
}

struct CertArgs {
    std::string app, container, path;
    BOOL sign = TRUE;
    bool pem = false;
    StoreOptions options;
};

bool TakeCertArgs(const char* sub, Args* args, bool import, CertArgs* out, int* exit_code) {
    std::string error;
    bool found = false;
    const bool enc = TakeFlag(args, "--enc");
    const bool sign = TakeFlag(args, "--sign");
    if (enc && sign) {
        *exit_code = UsageError("cert", "--sign or --enc, not both");
        return false;
    }
    out->sign = enc ? FALSE : TRUE;
    if (!import) out->pem = TakeFlag(args, "--pem");
    if (!TakeOption(args, import ? "--in" : "--out", &out->path, &found, &error)) {
        *exit_code = UsageError("cert", error);
        return false;
    }
    if (!TakeStoreOptions("cert", args, import, &out->options, exit_code)) return false;
    if (args->size() != 2) {
        *exit_code = UsageError("cert", std::string("cert ") + sub + " APP CONTAINER");
        return false;
    }
    out->app = (*args)[0];
    out->container = (*args)[1];
    if (out->app.empty() || out->app.size() > 32 || out->container.empty() || out->container.size() > 64) {
        *exit_code = UsageError("cert", "APP must be 1 to 32 bytes, CONTAINER 1 to 64");
        return false;
    }
    return true;
}

int RunImport(Args args) {
    CertArgs c;
    int exit_code = kExitOk;
    if (!TakeCertArgs("import", &args, true, &c, &exit_code)) return exit_code;
    if (c.options.secrets.fd < 0 && c.options.secrets.args[0].empty() && (c.path.empty() || c.path == "-")) {
        return UsageError("cert", "with the certificate on standard input, give the PIN with --pin-fd N");
    }
    std::vector<uint8_t> data;
    if (!ReadLocal(c.path, &data)) return kExitIo;
    std::vector<uint8_t> der;
    const std::string text(data.begin(), data.end());
    if (text.find(kPemBegin) != std::string::npos) {
        if (!PemToDer(text, &der)) {
            Error("the PEM certificate is damaged");
            return kExitIo;
        }
    } else {
        der = data;
    }
    if (der.empty() || der.size() > 65535) {
        Error("a certificate is 1 to 65535 bytes");
        return kExitUsage;
    }
    AppSession s(c.options, c.app);
    if (!s.ok()) return s.exit_code();
    HCONTAINER h = nullptr;
    if (ULONG rc = SKF_OpenContainer(s.app(), c.container.data(), &h); rc != SAR_OK) {
        return CallFailed("SKF_OpenContainer", rc);
    }
    Progress progress("imported", der.size());
    const ULONG rc = SKF_ImportCertificate(h, c.sign, der.data(), static_cast<ULONG>(der.size()));
    SKF_CloseContainer(h);
    if (rc != SAR_OK) return CallFailed("SKF_ImportCertificate", rc);
    progress.Update(der.size());
    printf("imported %s certificate (%zu bytes) into %s\n", c.sign ? "signature" : "encryption", der.size(),
           c.container.c_str());
    return kExitOk;
}

int RunExport(Args args) {
    CertArgs c;
    int exit_code = kExitOk;
    if (!TakeCertArgs("export", &args, false, &c, &exit_code)) return exit_code;
    AppSession s(c.options, c.app);
    if (!s.ok()) return s.exit_code();
    HCONTAINER h = nullptr;
    if (ULONG rc = SKF_OpenContainer(s.app(), c.container.data(), &h); rc != SAR_OK) {
        return CallFailed("SKF_OpenContainer", rc);
    }
    ULONG len = 0;
    ULONG rc = SKF_ExportCertificate(h, c.sign, nullptr, &len);
    std::vector<uint8_t> der;
    if (rc == SAR_OK) {
        der.assign(len, 0);
        Progress progress("exported", len);
        rc = SKF_ExportCertificate(h, c.sign, der.data(), &len);
        if (rc == SAR_OK) {
            der.resize(len);
            progress.Update(len);
        }
    }
    SKF_CloseContainer(h);
    if (rc != SAR_OK) return CallFailed("SKF_ExportCertificate", rc);
    return WriteLocal(c.path, c.pem ? DerToPem(der) : der) ? kExitOk : kExitIo;
}

int RunCert(const Args& in) {
    if (in.empty()) return UsageError("cert", "cert needs import or export");
    const std::string sub = in.front();
    Args args(in.begin() + 1, in.end());
    if (sub == "import") return RunImport(args);
    if (sub == "export") return RunExport(args);
    return UsageError("cert", "no cert command '" + sub + "'");
}

const CommandRegistration cert_command({
    "cert",
    "cert import|export APP CONTAINER [--sign|--enc] [--dev NAME]",
    "import or export a container's certificate (DER or PEM)",
    "  cert import APP CONTAINER [--in FILE]    logs the user in, then stores the\n"
    "                                           certificate of FILE (or standard input)\n"
    "  cert export APP CONTAINER [--out FILE] [--pem]\n"
    "                                           the certificate to FILE or standard\n"
    "                                           output, DER (or PEM with --pem)\n"
    "\n"
    "--sign (the default) is the signature certificate, --enc the encryption one.\n"
    "Input may be DER or PEM. The user PIN is asked for without echo; --pin-fd N\n"
    "reads it from file descriptor N, --pin-arg PIN takes it from the command line.\n",
    RunCert,
});

}  // namespace

}  // namespace skftool
