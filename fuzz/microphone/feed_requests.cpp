// Feed socket request frames: any payload is read as a request or refused, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/microphone/feed.hpp"
#include "corvane/microphone/feed_request.hpp"
#include "corvane/platform/local_ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    try {
        local_ipc::FrameDecoder decoder;
        decoder.feed(ByteView(data, size));
        while (std::optional<SecureBuffer> payload = decoder.next()) {
            if (payload->size() > microphone::maxFeedFrameBytes) break;
            microphone::parseFeedRequest(
                std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
        }
    } catch (const local_ipc::IpcError&) {
    }
    // The payload on its own, too.
    microphone::parseFeedRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
