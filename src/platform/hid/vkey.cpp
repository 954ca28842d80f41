// Virtual keys: every Unix stream socket in the folder SKF_VT_VKEY_DIR is one
// plugged-in key (a `vkey` process), listed in name order. One connection is
// one open device. Every request is 66 bytes, an operation byte and a
// 65-byte report; every reply is 66 bytes, a status byte (0 = done) and 65
// bytes:
//   'A'  attributes: vendor, product, release, 2 bytes each little-endian
//   'S'  set feature report
//   'G'  get feature report: the next response report
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/hid.h"

namespace platform {

namespace {

constexpr size_t kWireSize = 1 + kFeatureReportSize;
// A key that neither answers nor closes its connection (a stopped process)
// fails the exchange after this long instead of hanging the caller.
constexpr int kReplyTimeoutMs = 10000;

bool SendAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = recv(fd, data, length, 0);
        if (n == 0) return false;  // the key went away
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

class VirtualKeyDevice final : public HidDevice {
  public:
    explicit VirtualKeyDevice(int fd) : fd_(fd) {}
    ~VirtualKeyDevice() override { close(fd_); }
    VirtualKeyDevice(const VirtualKeyDevice&) = delete;
    VirtualKeyDevice& operator=(const VirtualKeyDevice&) = delete;

    bool GetAttributes(HidAttributes* out) override {
        uint8_t reply[kWireSize];
        uint8_t request[kWireSize] = {'A'};
        if (!Request(request, reply)) return false;
        out->vendor_id = static_cast<uint16_t>(reply[1] | (reply[2] << 8));
        out->product_id = static_cast<uint16_t>(reply[3] | (reply[4] << 8));
        out->release = static_cast<uint16_t>(reply[5] | (reply[6] << 8));
        return true;
    }

    bool SetFeature(const uint8_t report[kFeatureReportSize]) override {
        uint8_t request[kWireSize];
        request[0] = 'S';
        std::memcpy(request + 1, report, kFeatureReportSize);
        uint8_t reply[kWireSize];
        return Request(request, reply);
    }

    bool GetFeature(uint8_t report[kFeatureReportSize]) override {
        uint8_t request[kWireSize];
        request[0] = 'G';
        std::memcpy(request + 1, report, kFeatureReportSize);
        uint8_t reply[kWireSize];
        if (!Request(request, reply)) return false;
        std::memcpy(report, reply + 1, kFeatureReportSize);
        return true;
    }

  private:
    // Once a request failed the stream may be out of step: every later one
    // fails too, as on a key that was pulled out.
    bool Request(const uint8_t request[kWireSize], uint8_t reply[kWireSize]) {
        if (broken_) return false;
        if (!SendAll(fd_, request, kWireSize) || !ReceiveAll(fd_, reply, kWireSize) || reply[0] != 0) {
            broken_ = true;
            return false;
        }
        return true;
    }

    int fd_;
    bool broken_ = false;
};

class VirtualKeyBackend final : public HidBackend {
  public:
    explicit VirtualKeyBackend(std::string folder) : folder_(std::move(folder)) {}

    std::vector<std::string> ListInterfaces() override {
        std::vector<std::string> names;
        DIR* dir = opendir(folder_.c_str());
        if (dir == nullptr) return {};
        while (dirent* e = readdir(dir)) {
            // Hidden names are no keys: a key binds its socket under one and
            // links it into place, and a walk that met the hidden name just
            // as it went would end there.
            if (e->d_name[0] == '.') continue;
            std::string path = folder_ + "/" + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) names.emplace_back(e->d_name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        std::vector<std::string> paths;
        paths.reserve(names.size());
        for (const auto& n : names) paths.push_back(folder_ + "/" + n);
        return paths;
    }

    std::unique_ptr<HidDevice> Open(const std::string& path) override {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path)) return nullptr;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        timeval tv{kReplyTimeoutMs / 1000, (kReplyTimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        int rc;
        do {
            rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(fd);
            return nullptr;
        }
        return std::make_unique<VirtualKeyDevice>(fd);
    }

    std::string Tag(const std::string& path) const override {
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

  private:
    std::string folder_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeVirtualKeyBackend(const std::string& folder) {
    return std::make_unique<VirtualKeyBackend>(folder);
}

}  // namespace platform
