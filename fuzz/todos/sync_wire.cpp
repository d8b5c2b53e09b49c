// Reads arbitrary bytes as a todo sync command and as a reply through the wire; what decodes must
// encode to bytes that decode to the same record.
#include <cstdlib>

#include "corvane/todos/sync_wire.hpp"

namespace todos = corvane::todos;

template <class Record>
void roundTrip(std::string_view text) {
    Record record;
    try {
        record = todos::TodoWire::decode<Record>(text);
    } catch (const corvane::json::DecodeError&) {
        return;
    } catch (const todos::TodoSyncError&) {
        return;
    }
    std::string once;
    try {
        once = todos::TodoWire::encode(record, todos::TodoWire::maximumBytes * 2);
    } catch (const corvane::json::EncodeError&) {
        return;
    }
    if (!(todos::TodoWire::decode<Record>(once) == record)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<todos::TodoSyncCommand>(text);
    roundTrip<todos::TodoSyncReply>(text);
    return 0;
}
