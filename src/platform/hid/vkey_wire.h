// The wire format of virtual keys, the same over every stream: one stream is
// one open device. Every request is 66 bytes, an operation byte and a
// 65-byte report; every reply is 66 bytes, a status byte (0 = done) and 65
// bytes:
//   'A'  attributes: vendor, product, release, 2 bytes each little-endian
//   'S'  set feature report
//   'G'  get feature report: the next response report
#pragma once

#include <memory>

#include "platform/hid.h"
#include "platform/stream.h"

namespace platform {

// A key that neither answers nor closes its stream (a stopped process) fails
// the exchange after this long instead of hanging the caller.
constexpr int kVirtualKeyReplyTimeoutMs = 10000;

// The device that speaks the wire format over `stream`.
std::unique_ptr<HidDevice> MakeVirtualKeyDevice(std::unique_ptr<ByteStream> stream);

}  // namespace platform
