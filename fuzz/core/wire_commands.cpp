// Feeds arbitrary bytes to the phone's presentation command and reply readers: a record that
// reads must write a text that reads back and writes the same text again.
#include <corvane/core/presentation_wire.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace core = corvane::core;
namespace json = corvane::json;

namespace {

template <class Record>
void checkWireRoundTrip(std::string_view text) {
    std::optional<Record> record;
    try {
        record = json::decode<Record>(text);
    } catch (const json::DecodeError&) {
        return;
    }
    const std::string written = core::encodeWire(*record);
    if (core::encodeWire(json::decode<Record>(written)) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkWireRoundTrip<core::PresentationWireCommand>(text);
    checkWireRoundTrip<core::PresentationWireReply>(text);
    return 0;
}
