// Checkpoints of a whole terminal: writing, composing from history rows, restoring.
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

Bytes Terminal::checkpoint() const {
    return encodeCheckpoint(true);
}

Bytes Terminal::workingStateCheckpoint() const {
    return encodeCheckpoint(false);
}

Bytes Terminal::encodeCheckpoint(bool) const {
    throw TerminalCheckpointError();
}

Bytes Terminal::composeCheckpoint(ByteView, const std::vector<TerminalHistoryRow>&) {
    throw TerminalCheckpointError();
}

void Terminal::restoreCheckpoint(ByteView) {
    throw TerminalCheckpointError();
}

}  // namespace corvane::termloom
