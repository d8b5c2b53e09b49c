#include "corvane/terminal/stored_history.hpp"

#include "corvane/terminal/model.hpp"

namespace corvane::terminal {

TerminalStoredHistoryQuery TerminalStoredHistoryQuery::decode(ByteView text) {
    if (text.size() > static_cast<std::size_t>(TerminalPolicy::maximumMessageBytes))
        throw TerminalFailure::invalid();
    try {
        return json::decode<TerminalStoredHistoryQuery>(asText(text));
    } catch (const json::DecodeError&) {
        throw TerminalFailure::invalid();
    }
}

}  // namespace corvane::terminal
