// Virtual keys in a folder: every Unix stream socket in the folder
// SKF_VT_VKEY_DIR is one plugged-in key (a `vkey` process), listed in name
// order; one connection is one open device, speaking the wire format of
// vkey_wire.h.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/hid.h"
#include "platform/hid/vkey_wire.h"
#include "platform/stream.h"

namespace platform {

namespace {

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
        // A key whose listener queue is full is given as long as a reply.
        return MakeVirtualKeyDevice(
            ConnectLocalSocket(path, kVirtualKeyReplyTimeoutMs, kVirtualKeyReplyTimeoutMs));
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
