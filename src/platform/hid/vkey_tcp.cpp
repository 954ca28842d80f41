// Virtual keys over TCP loopback: the setting SKF_VT_VKEY_TCP lists the
// keys' addresses ("127.0.0.1:5000,[::1]:5001"), in index order. A key is
// present when its address accepts a connection; one connection is one open
// device, speaking the wire format of vkey_wire.h. The setting is parsed
// here (numbers only, loopback only): no name is ever looked up, and an
// entry that is refused is never connected to.
#include <mutex>

#include "platform/hid.h"
#include "platform/hid/vkey_wire.h"
#include "platform/stream.h"

namespace platform {

namespace {

// A present key accepts at once; a stopped one whose queue is full would
// make the walk wait, so each look is bounded.
constexpr int kProbeTimeoutMs = 2000;

class VirtualKeyTcpBackend final : public HidBackend {
  public:
    explicit VirtualKeyTcpBackend(std::string_view list) {
        size_t position = 0;
        bool dropped = false;
        for (;;) {
            ++position;
            const size_t comma = list.find(',');
            std::string_view entry = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (!entry.empty()) {
                LoopbackAddress a;
                if (!ParseLoopbackAddress(entry, &a)) {
                    // The entry's text is not repeated: the log says where it is.
                    notes_.push_back("SKF_VT_VKEY_TCP: entry " + std::to_string(position) +
                                     " is not a loopback address and port (127.x.x.x:PORT or [::1]:PORT), "
                                     "ignored");
                } else {
                    std::string text = FormatLoopbackAddress(a);
                    bool seen = false;
                    for (const auto& k : keys_) seen = seen || k.text == text;
                    if (!seen && keys_.size() < kMaxVirtualTcpKeys) {
                        keys_.push_back({a, std::move(text)});
                    } else if (!seen) {
                        dropped = true;
                    }
                }
            }
            if (comma == std::string_view::npos) break;
        }
        if (dropped) {
            notes_.push_back("SKF_VT_VKEY_TCP: more than " + std::to_string(kMaxVirtualTcpKeys) +
                             " keys, the later ones ignored");
        }
    }

    std::vector<std::string> ListInterfaces() override {
        std::vector<std::string> present;
        for (const auto& k : keys_) {
            if (ConnectLoopback(k.address, kProbeTimeoutMs, kProbeTimeoutMs)) present.push_back(k.text);
        }
        return present;
    }

    std::unique_ptr<HidDevice> Open(const std::string& path) override {
        for (const auto& k : keys_) {
            if (k.text == path) {
                return MakeVirtualKeyDevice(
                    ConnectLoopback(k.address, kProbeTimeoutMs, kVirtualKeyReplyTimeoutMs));
            }
        }
        return nullptr;  // only the keys of the setting are ever connected to
    }

    std::vector<std::string> TakeNotes() override {
        std::lock_guard<std::mutex> guard(notes_lock_);
        std::vector<std::string> out;
        out.swap(notes_);
        return out;
    }

  private:
    struct Key {
        LoopbackAddress address;
        std::string text;  // canonical: the path and the instance tag
    };
    std::vector<Key> keys_;  // fixed once made
    std::mutex notes_lock_;
    std::vector<std::string> notes_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeVirtualKeyTcpBackend(const std::string& list) {
    return std::make_unique<VirtualKeyTcpBackend>(list);
}

}  // namespace platform
