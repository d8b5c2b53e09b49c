// The transcript controller's state on one line, for logs and diagnostic views.
#include <cmath>
#include <limits>
#include <string_view>

#include "corvane/platform/utf8.hpp"
#include "corvane/terminal/transcript_controller.hpp"
#include "transcript_controller_shared.hpp"

namespace corvane::terminal {

using Controller = TerminalTranscriptController;

namespace {

// The first `count` characters (Unicode scalars) of the text.
std::string summaryPrefix(std::string_view text, std::size_t count) {
    // The index moves past one whole character at a time, so the cut never splits a multi-byte
    // one: two characters of "aéb" are three bytes, "aé". Shorter text is returned whole.
    std::size_t index = 0;
    for (std::size_t taken = 0; taken < count && index < text.size(); ++taken)
        if (!utf8::decodeNext(text, index)) break;
    return std::string(text.substr(0, index));
}

const char* summaryName(bool value) {
    return value ? "true" : "false";
}

// The detail's numeric value is the index, so the names must stay in the order of the enumerators,
// and a new detail needs its name added here.
const char* summaryName(TerminalDetail detail) {
    static constexpr const char* names[] = {"replies", "conversation", "activity", "all"};
    return names[static_cast<int>(detail)];
}

// The pixel offset cut toward zero; a value beyond the signed 64-bit range counts as its
// nearest end, and NaN as 0.
std::int64_t summaryPixels(double pixels) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(pixels)) return 0;
    constexpr double highest = 9223372036854775807.0;  // rounds to 2^63
    // The bound itself must be caught, since 2^63 is one more than the largest signed 64-bit
    // value.
    if (pixels >= highest) return std::numeric_limits<std::int64_t>::max();
    if (pixels <= -highest) return std::numeric_limits<std::int64_t>::min();
    // The value is now in range, and the cast drops the fraction: 12.9 gives 12 and -12.9 gives
    // -12.
    return static_cast<std::int64_t>(pixels);
}

}  // namespace

asio::awaitable<std::string> Controller::diagnosticSummary() const {
    return onStrand(diagnosticSummaryOnStrand());
}

// Builds the whole line without suspending, so its fields describe one moment and can be compared
// with each other.
asio::awaitable<std::string> Controller::diagnosticSummaryOnStrand() const {
    std::string line = "transcript detail=";
    line += summaryName(detail_);

    line += " marker=";
    // Binding 3 at revision 12 reads as 3/, the first eight characters of the generation, then
    // /r12.
    if (const auto& marker = transcript_.marker) {
        line += std::to_string(marker->binding) + "/" + summaryPrefix(marker->generation, 8) +
                "/r" + std::to_string(marker->revision) +
                " indexing=" + summaryName(marker->indexing) +
                " available=" + summaryName(marker->sourceAvailable);
    } else {
        line += "none";
    }

    line += " coverage=";
    // Stays "none" unless the binding, its conversation and a coverage revision are all present,
    // the same conditions as in coverageRevisionOnStrand.
    std::string coverage = "none";
    if (const std::optional<std::uint64_t> binding = transcript_.currentBinding())
        if (const auto* conversation = transcript_.conversation(*binding))
            if (const std::optional<std::uint64_t> revision = conversation->coverageRevision())
                coverage = std::to_string(*binding) + "/" +
                           summaryPrefix(conversation->source.generation, 8) + "/r" +
                           std::to_string(*revision);
    line += coverage;

    line += " latest=";
    line += summaryName(latest_);
    line += " anchor=";
    // The anchor is printed even while latest is true, unlike in savedAnchor(), so the line can
    // show a position that is not in use. It reads as item@offset+pixels.
    if (viewAnchor_)
        line += summaryPrefix(viewAnchor_->id.item, 24) + "@" +
                std::to_string(viewAnchor_->offset) + "+" +
                std::to_string(summaryPixels(viewAnchor_->pixels));
    else
        line += "none";

    // Without a frame both the version and the row count are printed as 0.
    line += " frame=" + std::to_string(frame_ ? frame_->version : 0);
    line += " navigation=" + std::to_string(navigation_);
    line += " rows=" + std::to_string(frame_ ? frame_->rows.size() : 0);
    line += " visibleItems=" + std::to_string(regionEntries_.size());
    // The upper end is exclusive: 20..<60 covers 40 of the visible items.
    line += " window=" + std::to_string(windowLower_) + "..<" + std::to_string(windowUpper_);
    line += " reachesEnd=";
    line += summaryName(frame_ && frame_->reachesEnd);
    line += " produced=" + std::to_string(framesProduced_);
    line += " requests=" + std::to_string(requests_);
    line += " pending=";
    if (inFlight_)
        line +=
            std::string(purposeName(inFlight_->purpose)) + "#" + std::to_string(inFlight_->ticket);
    else
        line += "none";
    line += " blocked=" + std::to_string(blocked_.size());
    line += " renewing=";
    line += summaryName(renewing_.has_value());
    line += " interacting=";
    line += summaryName(interacting_);
    line += " report=";
    if (lastReport_)
        line += lastReport_->view.text().substr(0, 8) + "#" + std::to_string(lastReport_->sequence);
    else
        line += "none";
    // The text is added unshortened, and an empty one leaves nothing after the equals sign.
    line += " diagnosticFailure=" + diagnosticFailure_;
    co_return line;
}

}  // namespace corvane::terminal
