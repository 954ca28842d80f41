// The device-notification thread's loop on Windows: a hidden window of
// class "VT_SKF_DEV" registered for the arrival and removal of HID class
// interfaces, and a message loop that also wakes for Stop, for a newly
// installed watcher and for a watcher's timed look.
//
// The loop is stopped at unload under the loader lock. The window is then
// not destroyed (destroying it there hung under Wine): its procedure is
// switched to DefWindowProcA, so that no message reaches the library's code
// any more, and the window goes when its thread ends. The class is made
// once per process with DefWindowProcA as its procedure, so a later load of
// the library finds it standing and uses it.
#include <windows.h>
// windows.h first
#include <dbt.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/hid.h"
#include "platform/platform.h"
#include "platform/watcher.h"

namespace platform {

namespace {

constexpr char kWindowClass[] = "VT_SKF_DEV";
// GUID_DEVINTERFACE_HID {4D1E55B2-F16F-11CF-88CB-001111000030}
constexpr GUID kHidInterfaceClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// HID class notifications come to the window itself: the watcher of the
// SetupAPI backend has nothing of its own to wait for.
class WindowNotices final : public DeviceWatcher {
  public:
    int Descriptor() const override { return -1; }
    void Deliver(DeviceChangeSink&) override {}
};

class WindowLoop final : public DeviceWatchLoop {
  public:
    explicit WindowLoop(HANDLE wake) : wake_(wake) {}
    ~WindowLoop() override {
        watcher_.reset();
        pending_.reset();
        CloseHandle(wake_);
    }
    WindowLoop(const WindowLoop&) = delete;
    WindowLoop& operator=(const WindowLoop&) = delete;

    void Run(DeviceChangeSink& sink) override {
        sink_ = &sink;
        HWND window = MakeWindow(sink);
        while (!stopping_.load(std::memory_order_acquire)) {
            TakePending();
            const int recover = watcher_ ? watcher_->RecoverAfterMs() : -1;
            const DWORD timeout = recover < 0 ? INFINITE : static_cast<DWORD>(recover);
            const DWORD r = MsgWaitForMultipleObjects(1, &wake_, FALSE, timeout, QS_ALLINPUT);
            if (r == WAIT_OBJECT_0) continue;
            if (r == WAIT_OBJECT_0 + 1) {
                MSG msg;
                while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    if (msg.message == WM_QUIT) {
                        stopping_.store(true, std::memory_order_release);
                        break;
                    }
                    TranslateMessage(&msg);
                    DispatchMessageA(&msg);
                }
            } else if (r == WAIT_TIMEOUT) {
                if (watcher_) watcher_->Recover(sink);
            } else {
                sink.OnWatchNote("device watch: the message wait failed, no further key events");
                WaitForSingleObject(wake_, INFINITE);
                while (!stopping_.load(std::memory_order_acquire)) WaitForSingleObject(wake_, INFINITE);
            }
        }
        if (window != nullptr) {
            // No message may reach this library once it is gone.
            SetWindowLongPtrA(window, GWLP_USERDATA, 0);
            SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
        }
        sink_ = nullptr;
    }

    void Install(std::unique_ptr<DeviceWatcher> watcher) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            pending_ = std::move(watcher);
        }
        SetEvent(wake_);
    }

    void Stop() override {
        stopping_.store(true, std::memory_order_release);
        SetEvent(wake_);
    }

    bool MadeInThisProcess() const override { return true; }

  private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        if (message != WM_DEVICECHANGE) return DefWindowProcA(hwnd, message, wparam, lparam);
        auto* self = reinterpret_cast<WindowLoop*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (self != nullptr && self->sink_ != nullptr) self->OnDeviceChange(wparam, lparam);
        return 0;
    }

    void OnDeviceChange(WPARAM wparam, LPARAM lparam) {
        if (wparam != DBT_DEVICEARRIVAL && wparam != DBT_DEVICEREMOVECOMPLETE) return;
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
        if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
        const auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header);
        const size_t fixed = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
        if (header->dbch_size < fixed) return;
        // The name ends at its NUL or at the record's end, whichever is first.
        const std::string path(iface->dbcc_name, strnlen(iface->dbcc_name, header->dbch_size - fixed));
        sink_->OnDeviceChange(wparam == DBT_DEVICEARRIVAL ? DeviceChange::kArrival : DeviceChange::kRemoval, path);
    }

    HWND MakeWindow(DeviceChangeSink& sink) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = kWindowClass;
        if (RegisterClassA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            sink.OnWatchNote("device watch: window class VT_SKF_DEV not registered, no key events");
            return nullptr;
        }
        HWND window = CreateWindowExA(0, kWindowClass, "", WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                      nullptr);
        // Without a desktop: a message-only window receives the notices too.
        if (window == nullptr) {
            window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        }
        if (window == nullptr) {
            sink.OnWatchNote("device watch: no window, no key events");
            return nullptr;
        }
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc));
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = kHidInterfaceClass;
        if (RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE) == nullptr) {
            sink.OnWatchNote("device watch: device notifications not registered, no key events");
        }
        return window;
    }

    void TakePending() {
        std::lock_guard<std::mutex> guard(lock_);
        if (pending_) watcher_ = std::move(pending_);
    }

    const HANDLE wake_;
    std::atomic<bool> stopping_{false};
    DeviceChangeSink* sink_ = nullptr;  // the loop's thread only
    std::mutex lock_;
    std::unique_ptr<DeviceWatcher> pending_;  // under lock_
    std::unique_ptr<DeviceWatcher> watcher_;  // the loop's thread only
};

}  // namespace

std::unique_ptr<DeviceWatcher> MakeDeviceWatcher(DeviceChangeSink& sink) {
    (void)sink;
    // Virtual keys over TCP are listed every second (the loop's timed look).
    if (ChosenHidBackend() == HidBackendChoice::kVirtualTcp) return MakeVirtualKeyTcpWatcher();
    return std::make_unique<WindowNotices>();
}

std::unique_ptr<DeviceWatchLoop> DeviceWatchLoop::Make() {
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (wake == nullptr) return nullptr;
    return std::make_unique<WindowLoop>(wake);
}

}  // namespace platform
