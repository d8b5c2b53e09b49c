// Reads a phone's archive stream request as the host does: at most 4096 bytes of JSON with the
// job's request id and an offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/transport/content_polls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    std::optional<ArchiveRequest> request = decodeArchiveRequest(corvane::ByteView(data, size));
    if (request && size > maximumArchiveRequestBytes) std::abort();
    if (request) (void)corvane::json::encode(*request);
    return 0;
}
