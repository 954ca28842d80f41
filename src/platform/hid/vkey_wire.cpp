// The virtual key's wire format over a byte stream (see vkey_wire.h).
#include "platform/hid/vkey_wire.h"

#include <cstring>

namespace platform {

namespace {

constexpr size_t kWireSize = 1 + kFeatureReportSize;

class VirtualKeyDevice final : public HidDevice {
  public:
    explicit VirtualKeyDevice(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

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
        if (!stream_->SendAll(request, kWireSize) || !stream_->ReceiveExactly(reply, kWireSize) || reply[0] != 0) {
            broken_ = true;
            stream_->Close();
            return false;
        }
        return true;
    }

    std::unique_ptr<ByteStream> stream_;
    bool broken_ = false;
};

}  // namespace

std::unique_ptr<HidDevice> MakeVirtualKeyDevice(std::unique_ptr<ByteStream> stream) {
    if (!stream) return nullptr;
    return std::make_unique<VirtualKeyDevice>(std::move(stream));
}

}  // namespace platform
