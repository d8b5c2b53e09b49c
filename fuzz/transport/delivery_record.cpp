// Reads a delivery record file as the queue's load does, and writes it back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/transport/delivery_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = corvane::json::tryDecode<DeliveryRecord>(text);
    if (!record) return 0;
    validContentID(record->summary.id);
    validOpenURL(record->summary.url);
    try {
        corvane::json::encode(*record);
    } catch (const corvane::json::EncodeError&) {
    }
    return 0;
}
