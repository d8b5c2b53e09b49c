// History rows taken from the normal buffer, and reading rows put back into it.
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

std::int64_t Terminal::historyRowCount() const {
    return 0;
}

std::vector<TerminalHistoryRow> Terminal::historyRows(std::optional<RowRange>) const {
    throw TerminalCheckpointError();
}

std::vector<TerminalHistoryRow> Terminal::normalRows(std::optional<RowRange>) const {
    throw TerminalCheckpointError();
}

std::vector<std::string> Terminal::historyTexts(std::optional<RowRange>) const {
    return {};
}

std::vector<Bytes> Terminal::historyIdentities(std::optional<RowRange>) const {
    return {};
}

TerminalReadingCursor Terminal::readingCursor() const {
    return {};
}

std::vector<std::uint16_t> Terminal::readingColors() const {
    return {};
}

std::int64_t Terminal::replaceReadingRows(const std::vector<TerminalHistoryRow>&,
                                          std::optional<std::int64_t>,
                                          std::optional<std::int64_t>) {
    throw TerminalCheckpointError();
}

}  // namespace corvane::termloom
