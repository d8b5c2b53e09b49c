// Reads arbitrary bytes as a watch frame: refused or read, never a crash, and a frame that reads
// is within its limits and writes back to bytes that read as the same frame.
#include <cstdlib>

#include "corvane/todos/watch_frames.hpp"

namespace todos = corvane::todos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    todos::WatchMessageFrame frame;
    try {
        frame = todos::WatchMessageFrame::decode(text);
    } catch (const todos::WatchMessageFailure&) {
        return 0;
    } catch (const corvane::json::DecodeError&) {
        return 0;
    }
    if (frame.offset < 0 || frame.offset > frame.total ||
        static_cast<std::int64_t>(frame.data.size()) > frame.chunkBytes)
        std::abort();
    std::string written;
    try {
        written = frame.encode();
    } catch (const todos::WatchMessageFailure&) {
        return 0;  // escaped slashes can make a frame longer than it was read
    } catch (const corvane::json::EncodeError&) {
        return 0;
    }
    if (!(todos::WatchMessageFrame::decode(written) == frame)) std::abort();
    return 0;
}
