// Reads a phone's content poll as the host does, and writes it back as the phone would send it.
#include <cstddef>
#include <cstdint>

#include "corvane/transport/content_polls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    const corvane::ByteView bytes(data, size);
    (void)requestType(bytes);
    std::optional<ContentPoll> poll = decodeContentPoll(bytes);
    if (!poll) return 0;
    try {
        (void)corvane::json::encode(*poll);
    } catch (const corvane::json::EncodeError&) {
    }
    return 0;
}
