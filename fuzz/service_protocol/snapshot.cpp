// Decodes arbitrary bytes as a service snapshot and, when they decode, checks that writing the
// record and reading it again gives the same record.
#include <corvane/service-protocol/snapshot.hpp>

#include <cstdlib>
#include <string>

namespace json = corvane::json;
using corvane::service_protocol::ServiceSnapshot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<ServiceSnapshot> snapshot = json::tryDecode<ServiceSnapshot>(text);
    if (!snapshot) return 0;
    if (json::decode<ServiceSnapshot>(json::encode(*snapshot)) != *snapshot) std::abort();
    return 0;
}
