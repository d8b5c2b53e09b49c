// Reads arbitrary bytes as a due time in the internet date-time form: a time that reads is
// written back in UTC and, when its UTC year is still one of four digits (a zone can move it to
// year -1 or 10000), reads again as the same millisecond.
#include <cstdlib>

#include "corvane/platform/iso8601.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int64_t> milliseconds = corvane::iso8601::parseMilliseconds(text);
    if (!milliseconds) return 0;
    const std::string written = corvane::iso8601::formatMilliseconds(*milliseconds);
    constexpr std::size_t internetFormLength = std::string_view("2026-03-01T08:30:00.250Z").size();
    if (written.size() != internetFormLength) return 0;
    if (corvane::iso8601::parseMilliseconds(written) != milliseconds) std::abort();
    return 0;
}
