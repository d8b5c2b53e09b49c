// Reads arbitrary bytes as an ISO 8601 date-time: refused or read, never a crash, and a read
// instant always has its nanoseconds within a second.
#include <corvane/platform/iso8601.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto instant = corvane::iso8601::parse(text))
        if (instant->nanoseconds < 0 || instant->nanoseconds > 999'999'999) std::abort();
    return 0;
}
