// Decodes arbitrary bytes as a stored-history query; a query that decodes must, when its encoding
// fits the size limit, decode back to itself. Decoding may refuse but never crash.
#include <corvane/terminal/model.hpp>
#include <corvane/terminal/stored_history.hpp>

#include <cstdlib>

namespace json = corvane::json;
using namespace corvane::terminal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto query = TerminalStoredHistoryQuery::decode({data, size});
        const corvane::Bytes encoded = query.encoded();
        if (encoded.size() <= TerminalStoredHistoryQuery::maximumEncodedBytes &&
            !(TerminalStoredHistoryQuery::decode(encoded) == query))
            std::abort();
    } catch (const json::DecodeError&) {
    } catch (const TerminalFailure&) {
    }
    return 0;
}
