// The crash section and the journal merge on arbitrary (often truncated) text. The input is cut
// in two at its first byte's position: a saved text and a journal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/core/lifecycle_trace_recovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = data[0] % (text.size() + 1);
    namespace recovery = corvane::core::LifecycleTraceRecovery;
    const std::string merged = recovery::previousLaunch(text.substr(0, cut), text.substr(cut));
    if (!merged.starts_with(text.substr(0, cut))) std::abort();
    for (std::size_t limit :
         {std::size_t{0}, std::size_t{7}, std::size_t{64}, recovery::crashSectionLimit})
        (void)recovery::crashSection(text, limit);
    (void)recovery::firstLine(text);
    return 0;
}
