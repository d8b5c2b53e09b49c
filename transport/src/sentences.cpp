// The sentences of the table that carry values.
#include "corvane/transport/sentences.hpp"

#include <fmt/format.h>

namespace corvane::transport {

// Formats run-time values into fixed message texts and returns them as new strings. One text sets
// the phone's version and compatibility number beside the computer's minimum; the other puts an
// export's name before its failure. Nothing is compared here, so the numbers appear as passed.
std::string appTooOldSentence(std::string_view clientVersion, std::int64_t clientCompatibility,
                              std::string_view hostVersion,
                              std::int64_t minimumClientCompatibility) {
    return fmt::format(
        "This iPhone app: {}, compatibility {}\nComputer: {}, requires compatibility {} or "
        "later\n\nInstall the current Corvane iPhone app, then connect again.",
        clientVersion, clientCompatibility, hostVersion, minimumClientCompatibility);
}

std::string exportFailedInsideTransport(std::string_view exportName, std::string_view failure) {
    return fmt::format("{} failed inside the transport: {}", exportName, failure);
}

}  // namespace corvane::transport
