// Decodes arbitrary bytes as a stored-history query and a segment manifest, and validates the
// manifest against the query; validation may refuse but never crash.
#include <corvane/terminal/model.hpp>
#include <corvane/terminal/segment_manifest.hpp>

#include <cstdlib>

namespace json = corvane::json;
using namespace corvane::terminal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<TerminalStoredHistoryQuery> query;
    try {
        query = TerminalStoredHistoryQuery::decode({data, size});
    } catch (const json::DecodeError&) {
    } catch (const TerminalFailure&) {
    }
    try {
        auto manifest = json::decode<TerminalSegmentManifest>(text);
        manifest.validate(manifest.source.session, query);
    } catch (const json::DecodeError&) {
    } catch (const TerminalFailure&) {
    }
    return 0;
}
