// The exported calls that talk to the key, beside a bare client of the wire
// format in the same run: SKF_GenRandom(8), SKF_Transmit of GET CHALLENGE,
// SKF_ReadFile of 240 bytes and SKF_EncryptInit + SKF_Encrypt of 1792 bytes
// (SM4-ECB on the key). The bare client sends, over a connection of its
// own, exactly the feature reports that the library sent for one call
// (recorded by a pass-through HID backend), and checks that the key's
// answers are the ones the library got (for the random numbers: of the
// same length and status). The log setting points at a folder that does
// not exist. The figure is CPU time of this process's thread; the key's own
// work is in the vkey process.
//
//   bench_transport [--rounds=N] [--ms=M]
//
// Needs the vkey program: SKF_VT_BENCH_VKEY, or ../vkey/vkey next to this
// program's folder (the build tree).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/hid.h"
#include "skf.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kReport = platform::kFeatureReportSize;

// One report exchanged: 'S' (sent) or 'G' (asked for), the request's 65
// bytes, and for 'G' the answer.
struct Report {
    char op;
    uint8_t request[kReport];
    uint8_t answer[kReport];
};

// ---- the recording backend: the virtual-key backend, passed through ----

std::vector<Report>* g_recording = nullptr;  // non-null while recording

class RecordingDevice final : public platform::HidDevice {
  public:
    explicit RecordingDevice(std::unique_ptr<platform::HidDevice> inner) : inner_(std::move(inner)) {}
    bool GetAttributes(platform::HidAttributes* out) override { return inner_->GetAttributes(out); }
    bool SetFeature(const uint8_t report[kReport]) override {
        if (g_recording != nullptr) {
            Report r{'S', {}, {}};
            std::memcpy(r.request, report, kReport);
            g_recording->push_back(r);
        }
        return inner_->SetFeature(report);
    }
    bool GetFeature(uint8_t report[kReport]) override {
        Report r{'G', {}, {}};
        std::memcpy(r.request, report, kReport);
        const bool ok = inner_->GetFeature(report);
        if (g_recording != nullptr) {
            std::memcpy(r.answer, report, kReport);
            g_recording->push_back(r);
        }
        return ok;
    }

  private:
    std::unique_ptr<platform::HidDevice> inner_;
};

class RecordingBackend final : public platform::HidBackend {
  public:
    explicit RecordingBackend(const std::string& folder) : inner_(platform::MakeVirtualKeyBackend(folder)) {}
    std::vector<std::string> ListInterfaces() override { return inner_->ListInterfaces(); }
    std::unique_ptr<platform::HidDevice> Open(const std::string& path) override {
        auto d = inner_->Open(path);
        if (!d) return nullptr;
        return std::make_unique<RecordingDevice>(std::move(d));
    }
    std::string Tag(const std::string& path) const override { return inner_->Tag(path); }

  private:
    std::unique_ptr<platform::HidBackend> inner_;
};

// ---- the bare client ----

int g_fd = -1;

bool Full(uint8_t* p, size_t n, bool sending) {
    while (n > 0) {
        ssize_t r = sending ? send(g_fd, p, n, MSG_NOSIGNAL) : recv(g_fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends the recorded reports; the answers to the 'G' requests go to
// `answers` (65 bytes each).
bool Replay(const std::vector<Report>& reports, uint8_t* answers) {
    uint8_t frame[1 + kReport], reply[1 + kReport];
    for (const Report& r : reports) {
        frame[0] = static_cast<uint8_t>(r.op);
        std::memcpy(frame + 1, r.request, kReport);
        if (!Full(frame, sizeof frame, true) || !Full(reply, sizeof reply, false) || reply[0] != 0) return false;
        if (r.op == 'G') {
            std::memcpy(answers, reply + 1, kReport);
            answers += kReport;
        }
    }
    return true;
}

bool ConnectBare(const std::string& socketPath) {
    g_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
    return g_fd >= 0 && connect(g_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// ---- the library's calls ----

DEVHANDLE g_dev = nullptr;
HAPPLICATION g_app = nullptr;
HANDLE g_key = nullptr;
const Bytes kData1792 = [] {
    Bytes v(1792);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 29 + 3);
    return v;
}();

bool GenRandom() {
    BYTE out[8];
    return SKF_GenRandom(g_dev, out, 8) == SAR_OK;
}

bool TransmitChallenge() {
    BYTE command[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE out[64];
    ULONG n = sizeof out;
    return SKF_Transmit(g_dev, command, 5, out, &n) == SAR_OK && n == 10;
}

bool ReadFile240() {
    char name[] = "F240";
    BYTE out[240];
    ULONG n = sizeof out;
    return SKF_ReadFile(g_app, name, 0, 240, out, &n) == SAR_OK && n == 240;
}

bool Encrypt1792() {
    BLOCKCIPHERPARAM param{};
    BYTE out[1792];
    ULONG n = sizeof out;
    return SKF_EncryptInit(g_key, param) == SAR_OK &&
           SKF_Encrypt(g_key, const_cast<BYTE*>(kData1792.data()), 1792, out, &n) == SAR_OK && n == 1792;
}

bool Setup(const bench::VirtualKey& key) {
    if (!bench::ConnectFirstKey(&g_dev) || !bench::OpenBenchApplication(g_dev, &g_app)) return false;
    char file[] = "F240";
    Bytes contents(240);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i ^ 0x5A);
    BYTE value[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8};
    return SKF_CreateFile(g_app, file, 240, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) == SAR_OK &&
           SKF_WriteFile(g_app, file, 0, contents.data(), 240) == SAR_OK &&
           SKF_SetSymmKey(g_dev, value, SGD_SMS4_ECB, &g_key) == SAR_OK && ConnectBare(key.socket());
}

struct Scenario {
    const char* name;
    bool (*call)();
    bool deterministic;  // the key answers the same every time
    std::vector<Report> reports;
    std::vector<uint8_t> answers;  // what the library got, 65 bytes per 'G'
};

// Records one call (after a first one, so that what is done once is done),
// then checks that the bare replay gets the same answers.
bool Record(Scenario* s) {
    if (!s->call()) return false;
    g_recording = &s->reports;
    const bool ok = s->call();
    g_recording = nullptr;
    if (!ok || s->reports.empty()) return false;
    for (const Report& r : s->reports) {
        if (r.op == 'G') s->answers.insert(s->answers.end(), r.answer, r.answer + kReport);
    }
    std::vector<uint8_t> bare(s->answers.size());
    if (!Replay(s->reports, bare.data())) return false;
    if (s->deterministic) return bare == s->answers;
    // Random data: the same length and status word as the library's answer.
    const size_t length = s->answers[1] * 256u + s->answers[2];
    return bare[1] == s->answers[1] && bare[2] == s->answers[2] && length + 5 <= kReport &&
           bare[3 + length] == 0x90 && bare[4 + length] == 0x00;
}

}  // namespace

int main(int argc, char** argv) {
    bench::VirtualKey key;
    if (!key.Start("bench_transport")) return 1;
    RecordingBackend backend(key.dir());
    platform::SetHidBackendForTest(&backend);
    if (!Setup(key)) {
        std::fprintf(stderr, "bench_transport: cannot set up the key\n");
        return 1;
    }
    std::vector<Scenario> scenarios = {{"SKF_GenRandom(8)", GenRandom, false, {}, {}},
                                       {"SKF_Transmit GET CHALLENGE", TransmitChallenge, false, {}, {}},
                                       {"SKF_ReadFile 240 B", ReadFile240, true, {}, {}},
                                       {"SKF_EncryptInit+Encrypt 1792 B", Encrypt1792, true, {}, {}}};
    std::vector<bench::TimedCase> cases;
    std::vector<bench::Comparison> comparisons;
    for (Scenario& s : scenarios) {
        if (!Record(&s)) {
            std::fprintf(stderr, "bench_transport: %s: the bare replay did not get the library's answers\n",
                         s.name);
            return 1;
        }
        std::printf("%-32s %3zu reports; the bare replay got the same answers\n", s.name, s.reports.size());
        const std::string lib = std::string("library ") + s.name, bare = std::string("bare   ") + s.name;
        Scenario* p = &s;
        auto buffer = std::make_shared<std::vector<uint8_t>>(s.answers.size());
        cases.push_back({lib, [p](size_t n) {
                             for (size_t i = 0; i < n; ++i) {
                                 if (!p->call()) {
                                     std::fprintf(stderr, "bench_transport: %s failed\n", p->name);
                                     std::exit(1);
                                 }
                             }
                         }});
        cases.push_back({bare, [p, buffer](size_t n) {
                             for (size_t i = 0; i < n; ++i) {
                                 if (!Replay(p->reports, buffer->data())) {
                                     std::fprintf(stderr, "bench_transport: bare %s failed\n", p->name);
                                     std::exit(1);
                                 }
                             }
                         }});
        comparisons.push_back({std::string(s.name) + ": library / bare client", lib, bare, 0});
    }
    bench::RunInterleaved(cases, comparisons, bench::ParseRoundOptions(argc, argv));
    std::printf("  (cpu: this process's thread; the ratio to read is the cpu one)\n");
    close(g_fd);
    SKF_CloseHandle(g_key);
    SKF_CloseApplication(g_app);
    SKF_DisConnectDev(g_dev);
    platform::SetHidBackendForTest(nullptr);
    return 0;
}
