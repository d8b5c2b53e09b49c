// Reads arbitrary bytes as the media data a phone or host takes from the other side: a directive
// push ("CVD1"), a tile batch header ("CVT1") and an audio datagram ("CVA1"). An accepted
// directive must pass the directive rules and survive a round trip; an accepted tile header must
// build on an older generation; an accepted audio datagram must carry a stream id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    const corvane::ByteView input(data, size);
    try {
        const MediaDeliveryDirective directive = decodeMediaDirective(input);
        if (!validMediaDirective(directive)) std::abort();
        if (!(decodeMediaDirective(encodeMediaDirective(directive)) == directive)) std::abort();
    } catch (const Error&) {
    }
    if (auto header = losslessTileMetadata(input)) {
        if (header->baseGeneration >= header->tileGeneration || header->sourceEpoch == 0)
            std::abort();
    }
    if (auto streamID = audioDatagramStreamID(input)) {
        if (*streamID == 0 || size < minimumAudioDatagramBytes) std::abort();
    }
    return 0;
}
