// Reads arbitrary bytes as a due time in the internet date-time form: a time that reads is
// written back in UTC and reads again as the same millisecond.
#include <cstdlib>

#include "corvane/platform/iso8601.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int64_t> milliseconds = corvane::iso8601::parseMilliseconds(text);
    if (!milliseconds) return 0;
    const std::string written = corvane::iso8601::formatMilliseconds(*milliseconds);
    if (corvane::iso8601::parseMilliseconds(written) != milliseconds) std::abort();
    return 0;
}
