/*
 * Runs one command and its response in strict turn: all command reports go out before the first
 * response report is read, and the length in that report decides how many more follow. HidExchange
 * finds the index's handle and takes its lock; HidExchangeOn takes none, so its caller must keep
 * exchanges on a device apart.
 */
#include "transport/framing.h"

#include <cstring>

#include "frame/secret.h"
#include "transport/discovery.h"

bool HidExchangeOn(platform::HidDevice& device, const uint8_t* command, size_t commandLength,
                   uint8_t* response, size_t capacity, uint32_t* responseLength) {
    // A null command is accepted with length 0; no report is then sent and reading starts at once.
    if (commandLength > kMaxCommandLength || (command == nullptr && commandLength > 0)) return false;
    if (response == nullptr || responseLength == nullptr) return false;
    // Reports and the joined stream may carry key values or decrypted data.
    Secret<platform::kFeatureReportSize> reportBytes;
    SecretScratch<kMaxResponseStream> streamBytes;  // wipes only the bytes received
    uint8_t* const report = reportBytes.bytes;
    uint8_t* const stream = streamBytes.bytes;

    const size_t full = commandLength / kReportPayload;
    const size_t rest = commandLength % kReportPayload;
    for (size_t k = 0; k < full; ++k) {
        std::memset(report, 0, platform::kFeatureReportSize);
        std::memcpy(report + 1, command + k * kReportPayload, kReportPayload);
        if (!device.SetFeature(report)) return false;
    }
    if (rest > 0) {
        std::memset(report, 0, platform::kFeatureReportSize);
        std::memcpy(report + 1, command + full * kReportPayload, rest);
        if (!device.SetFeature(report)) return false;
    }

    std::memset(report, 0, platform::kFeatureReportSize);
    if (!device.GetFeature(report)) return false;
    // With L = 60 the total is 64 and the first report holds everything; L = 61 needs a second.
    const size_t length = static_cast<size_t>(report[1]) * 256 + report[2];
    const size_t total = length + 4;
    if (total > kMaxResponseStream) return false;
    if (length + 2 > capacity) return false;
    std::memcpy(stream, report + 1, kReportPayload);
    streamBytes.used = kReportPayload;

    if (total > kReportPayload) {
        size_t at = kReportPayload;
        // A total of 200 gives two more full reports, then one of which 8 bytes count.
        const size_t further = (total - kReportPayload) / kReportPayload;
        for (size_t k = 0; k < further; ++k) {
            std::memset(report, 0, platform::kFeatureReportSize);
            if (!device.GetFeature(report)) return false;
            std::memcpy(stream + at, report + 1, kReportPayload);
            at += kReportPayload;
            // Kept current after each report, so an early return still wipes what has arrived.
            streamBytes.used = at;
        }
        if (total % kReportPayload != 0) {
            std::memset(report, 0, platform::kFeatureReportSize);
            if (!device.GetFeature(report)) return false;
            std::memcpy(stream + at, report + 1, total % kReportPayload);
            streamBytes.used = at + total % kReportPayload;
        }
    }

    // Copied only now, past the two length bytes, so failures above leave the caller's buffer
    // alone.
    std::memcpy(response, stream + 2, length + 2);
    *responseLength = static_cast<uint32_t>(length + 2);
    return true;
}

bool HidExchange(int index, const uint8_t* command, size_t commandLength, uint8_t* response, size_t capacity,
                 uint32_t* responseLength) {
    HidHandle h = HidDeviceHandle(index);
    if (!h) return false;
    // Declared after h so that it unlocks first: h may be the last reference to the handle holding
    // this mutex.
    std::lock_guard<std::mutex> guard(h->exchange);
    return HidExchangeOn(*h->device, command, commandLength, response, capacity, responseLength);
}
