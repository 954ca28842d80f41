// Virtual keys come and go as sockets NAME.sock in the virtual-key folder:
// inotify on the folder reports them by name.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/linux/watchers.h"

namespace platform {

namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// How often a folder that is missing is looked for again.
constexpr int kRewatchMs = 2000;

// A key's socket is NAME.sock; a key binds a hidden name first and links it
// into place, so names that start with a dot are not (yet) keys.
bool IsKeySocketName(const std::string& name) {
    constexpr std::string_view kSuffix = ".sock";
    return !name.empty() && name[0] != '.' && name.size() > kSuffix.size() &&
           std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix;
}

class FolderWatcher final : public DeviceWatcher {
  public:
    FolderWatcher(std::string folder, DeviceChangeSink& sink) : folder_(std::move(folder)) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            sink.OnWatchNote("device watch: inotify_init1 failed (" + std::string(std::strerror(errno)) +
                             "), no virtual key events");
            return;
        }
        Watch(sink, false);
    }
    ~FolderWatcher() override {
        if (fd_ >= 0) close(fd_);
    }
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    int Descriptor() const override { return wd_ >= 0 ? fd_ : -1; }

    void Deliver(DeviceChangeSink& sink) override {
        // Aligned for the event records; a batch per wake-up.
        alignas(inotify_event) char buffer[16 * 1024];
        const ssize_t n = read(fd_, buffer, sizeof(buffer));
        if (n <= 0) return;  // EAGAIN or EINTR: the next wake-up reads it
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (at + size > n) break;
            at += size;
            if ((e->mask & IN_Q_OVERFLOW) != 0) {
                sink.OnWatchNote("device watch: too many changes in " + folder_ + ", some key events lost");
                continue;
            }
            if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 && e->wd == wd_) {
                if (wd_ >= 0) {
                    inotify_rm_watch(fd_, wd_);  // a moved folder keeps its watch; drop it
                    wd_ = -1;
                    sink.OnWatchNote("device watch: virtual-key folder " + folder_ +
                                     " went away, no key events until it is made again");
                }
                continue;
            }
            if (e->wd != wd_ || e->len == 0 || (e->mask & IN_ISDIR) != 0) continue;
            const std::string name(e->name, strnlen(e->name, e->len));
            if (!IsKeySocketName(name)) continue;
            const std::string path = folder_ + "/" + name;
            if ((e->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                sink.OnDeviceChange(DeviceChange::kArrival, path);
            } else if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                sink.OnDeviceChange(DeviceChange::kRemoval, path);
            }
        }
    }

    int RecoverAfterMs() const override { return (fd_ >= 0 && wd_ < 0) ? kRewatchMs : -1; }

    void Recover(DeviceChangeSink& sink) override {
        if (fd_ >= 0 && wd_ < 0) Watch(sink, true);
    }

  private:
    // Notes the first failure and a return, not every retry.
    void Watch(DeviceChangeSink& sink, bool again) {
        wd_ = inotify_add_watch(fd_, folder_.c_str(), kEntryEvents | kFolderEvents);
        if (wd_ >= 0) {
            if (again) sink.OnWatchNote("device watch: virtual-key folder " + folder_ + " is back");
            return;
        }
        if (!again) {
            sink.OnWatchNote("device watch: virtual-key folder " + folder_ + " cannot be watched (" +
                             std::strerror(errno) + "), no key events until it exists");
        }
    }

    std::string folder_;
    int fd_ = -1;
    int wd_ = -1;
};

}  // namespace

std::unique_ptr<DeviceWatcher> MakeVirtualKeyFolderWatcher(const std::string& folder,
                                                           DeviceChangeSink& sink) {
    return std::make_unique<FolderWatcher>(folder, sink);
}

}  // namespace platform
