// The device-notification thread's loop (poll on an eventfd and the
// watcher's descriptor) and the choice of the watcher, which follows the
// choice of the HID backend.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/hid.h"
#include "platform/linux/watchers.h"
#include "platform/platform.h"

namespace platform {

std::unique_ptr<DeviceWatcher> MakeDeviceWatcher(DeviceChangeSink& sink) {
    switch (ChosenHidBackend()) {
        case HidBackendChoice::kVirtualTcp:
            return MakeVirtualKeyTcpWatcher();
        case HidBackendChoice::kVirtualFolder:
            if (const char* dir = Setting("SKF_VT_VKEY_DIR")) return MakeVirtualKeyFolderWatcher(dir, sink);
            break;
        case HidBackendChoice::kHidapi:
            break;
    }
    return MakeHidrawWatcher(sink);
}

namespace {

class PollLoop final : public DeviceWatchLoop {
  public:
    explicit PollLoop(int wake_fd) : wake_fd_(wake_fd), pid_(getpid()) {}
    ~PollLoop() override {
        watcher_.reset();
        pending_.reset();
        close(wake_fd_);
    }
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    void Run(DeviceChangeSink& sink) override {
        while (!stopping_.load(std::memory_order_acquire)) {
            TakePending();
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
            nfds_t count = 1;
            int timeout = -1;
            if (watcher_) {
                fds[1].fd = watcher_->Descriptor();
                if (fds[1].fd >= 0) count = 2;
                timeout = watcher_->RecoverAfterMs();
            }
            const int n = poll(fds, count, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Cannot happen with valid descriptors; never spin on it.
                sink.OnWatchNote("device watch: poll failed, no further key events");
                WaitForStop();
                return;
            }
            if (fds[0].revents != 0) {
                uint64_t value;
                ssize_t r = read(wake_fd_, &value, sizeof(value));
                (void)r;  // the count does not matter, only the wake-up
                continue;
            }
            if (!watcher_) continue;
            if (n == 0) {
                watcher_->Recover(sink);
            } else if (count == 2 && fds[1].revents != 0) {
                watcher_->Deliver(sink);
            }
        }
    }

    void Install(std::unique_ptr<DeviceWatcher> watcher) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            pending_ = std::move(watcher);
        }
        Wake();
    }

    void Stop() override {
        stopping_.store(true, std::memory_order_release);
        Wake();
    }

    bool MadeInThisProcess() const override { return getpid() == pid_; }

  private:
    void Wake() {
        const uint64_t one = 1;
        ssize_t r;
        do {
            r = write(wake_fd_, &one, sizeof(one));
        } while (r < 0 && errno == EINTR);
    }

    void TakePending() {
        std::lock_guard<std::mutex> guard(lock_);
        if (pending_) watcher_ = std::move(pending_);
    }

    // After a failed poll: sleeps on the wake-up alone, or plain sleeps if
    // even that fails, until Stop.
    void WaitForStop() {
        while (!stopping_.load(std::memory_order_acquire)) {
            pollfd fd = {wake_fd_, POLLIN, 0};
            if (poll(&fd, 1, -1) < 0 && errno != EINTR) SleepMs(1000);
            uint64_t value;
            ssize_t r = read(wake_fd_, &value, sizeof(value));
            (void)r;
        }
    }

    const int wake_fd_;
    const pid_t pid_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::unique_ptr<DeviceWatcher> pending_;  // under lock_
    std::unique_ptr<DeviceWatcher> watcher_;  // the loop's thread only
};

}  // namespace

std::unique_ptr<DeviceWatchLoop> DeviceWatchLoop::Make() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::make_unique<PollLoop>(fd);
}

}  // namespace platform
