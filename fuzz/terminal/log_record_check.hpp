// The checks shared by the log record fuzz targets.
#pragma once

#include <corvane/terminal/semantic_parser.hpp>

#include <cstdlib>
#include <exception>

namespace corvane::terminal::fuzzing {

// Feeds the line twice, the second time to a parser restarted from the stored context of the
// first, and aborts when a refused line touched the context, an item has no id or a blank
// summary, or the restarted parser makes other items than an unbroken one.
inline void checkLogRecord(TerminalProvider provider, ByteView line) {
    TerminalSemanticParser parser(provider);
    try {
        parser.append(line, "record-0");
    } catch (const json::DecodeError&) {
        if (!(parser.context == TerminalSemanticParser::Context{}) || !parser.changes.empty())
            std::abort();
        return;
    }
    for (const TerminalSemanticItem& item : parser.changes) {
        if (item.id.empty()) std::abort();
        if (item.summary &&
            (item.summary->empty() || item.summary->size() > TerminalSemanticParser::summaryBytes))
            std::abort();
        if (item.actionID && item.actionID->size() > TerminalSemanticParser::actionIDBytes)
            std::abort();
        if (item.visibility) item.visibility->validate();
    }

    TerminalSemanticParser restarted(provider);
    std::string stored;
    try {
        stored = json::encode(parser.context);
    } catch (const json::EncodeError&) {
        std::abort();  // every text of the context came from valid JSON
    }
    restarted.context = json::decode<TerminalSemanticParser::Context>(stored);
    if (!(restarted.context == parser.context)) std::abort();
    parser.append(line, "record-1");
    restarted.append(line, "record-1");
    if (!(restarted.changes == parser.changes) || !(restarted.context == parser.context) ||
        restarted.node != parser.node || restarted.rollbackTurns != parser.rollbackTurns)
        std::abort();
}

}  // namespace corvane::terminal::fuzzing
