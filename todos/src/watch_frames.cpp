/*
 * Turns watch message frames into JSON and back, holding both directions to watchFrameLimit and
 * checking the field ranges on decoding only.
 */
#include "corvane/todos/watch_frames.hpp"

#include "corvane/platform/uuid.hpp"

namespace corvane::todos {

namespace {

[[noreturn]] void invalidFrame() {
    throw WatchMessageFailure(WatchMessageError::invalid);
}

}  // namespace

std::string WatchMessageFrame::encode() const {
    std::string bytes = json::encode(*this, json::EncodeOptions{.escapeSlash = true});
    // Reported as payloadTooLarge, which makes the courier retry with smaller chunks, whereas
    // decode() calls the same excess invalid.
    if (bytes.size() > watchFrameLimit)
        throw WatchMessageFailure(WatchMessageError::payloadTooLarge);
    return bytes;
}

WatchMessageFrame WatchMessageFrame::decode(std::string_view bytes) {
    if (bytes.size() > watchFrameLimit) invalidFrame();
    WatchMessageFrame frame = json::decode<WatchMessageFrame>(bytes);
    if (!Uuid::parse(frame.requestID)) invalidFrame();
    if (frame.hostPin.empty() || frame.hostPin.size() > watchHostPinLimit) invalidFrame();
    if (frame.chunkBytes < 1 || frame.chunkBytes > watchMessageLimit) invalidFrame();
    if (frame.total < 0 || frame.total > watchMessageLimit) invalidFrame();
    // An offset equal to total passes. Whether offset plus data stays within total is left to the
    // code that receives the frame.
    if (frame.offset < 0 || frame.offset > frame.total) invalidFrame();
    if (static_cast<std::int64_t>(frame.data.size()) > frame.chunkBytes) invalidFrame();
    return frame;
}

}  // namespace corvane::todos
