/*
 * Rejects a source whose conversation or generation does not parse or whose binding is 0, and
 * turns a source into a session's cursor at sequence 0, part 0.
 */
#include "corvane/terminal/transcript_source.hpp"

#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/session.hpp"

namespace corvane::terminal {

void TerminalTranscriptSource::validate() const {
    if (!TerminalSession::validConversationID(conversation) || binding == 0 ||
        !Uuid::parse(generation))
        throw TerminalFailure::invalid();
}

TerminalStoredHistoryCursor TerminalTranscriptSource::cursor(std::string session) const {
    return {std::move(session), binding, conversation, generation, 0, 0};
}

}  // namespace corvane::terminal
