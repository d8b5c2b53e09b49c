// Reads arbitrary bytes as a line of a Claude Code session log, twice in a row, through the
// semantic parser: a line either fails as no JSON or gives items with ids and a context that
// survives its stored form.
#include <corvane/terminal/semantic_parser.hpp>

#include "log_record_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    corvane::terminal::fuzzing::checkLogRecord(corvane::terminal::TerminalProvider::claude,
                                               {data, size});
    return 0;
}
