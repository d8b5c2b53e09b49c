// Search terms and regular expressions as a phone sends them, over screen contents as a program
// prints them: no crash, no hang, and every match lies inside the buffer. A link lookup at the
// first match (or the first cell) exercises the implicit-link scan over the same rows.
//
// Input: one byte of search options, the term up to the first NUL, then the bytes printed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "corvane/termloom/search.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

using namespace corvane::termloom;

struct DiscardingDelegate : TerminalDelegate {
    void send(Terminal&, corvane::ByteView) override {}
};

void checkInside(Terminal& terminal, const std::optional<SearchResult>& result) {
    if (!result) return;
    if (result->row < 0 || result->row >= terminal.buffer().lines().count() || result->col < 0 ||
        result->col >= terminal.cols() || result->size < 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const SearchOptions options{.caseSensitive = (data[0] & 1) != 0,
                                .regex = (data[0] & 2) != 0,
                                .wholeWord = (data[0] & 4) != 0};
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t end = rest.find('\0');
    const std::string term = rest.substr(0, end);
    const std::string screen = end == std::string::npos ? std::string() : rest.substr(end + 1);

    TerminalOptions terminalOptions;
    terminalOptions.cols = 16;
    terminalOptions.rows = 6;
    terminalOptions.scrollback = 32;
    Terminal terminal(std::make_shared<DiscardingDelegate>(), terminalOptions);
    terminal.feed(screen);

    SearchService search(terminal);
    const auto next = search.findNext(term, options);
    checkInside(terminal, next);
    checkInside(terminal, search.findNext(term, options));
    checkInside(terminal, search.findPrevious(term, options));
    for (const SearchResult& result : search.findAll(term, options, 64))
        checkInside(terminal, result);

    const Position at = next ? Position{next->col, next->row} : Position{0, 0};
    terminal.linkMatch(LinkLookupLocation::buffer(at), LinkLookupMode::explicitAndImplicit);
    return 0;
}
