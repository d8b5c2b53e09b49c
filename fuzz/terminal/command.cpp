// Decodes arbitrary bytes as a terminal command and as a terminal reply; whatever decodes must
// survive a write and a second read unchanged.
#include <corvane/terminal/command.hpp>

#include <cstdlib>

namespace json = corvane::json;
using corvane::terminal::TerminalCommand;
using corvane::terminal::TerminalReply;

template <class Record>
void roundTrip(std::string_view text) {
    try {
        Record record = json::decode<Record>(text);
        if (json::decode<Record>(json::encode(record)) != record) std::abort();
    } catch (const json::DecodeError&) {
    } catch (const json::EncodeError&) {
        // A decoded date can be a number the writer refuses (none today); never a crash.
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    roundTrip<TerminalCommand>(text);
    roundTrip<TerminalReply>(text);
    return 0;
}
