// Feeds arbitrary bytes to the spoken phrase reader: it must never throw, and an utterance it
// understands must mean the same with an exclamation mark after it.
#include <corvane/core/presentation_showing.hpp>

#include <cstdlib>
#include <string>

namespace core = corvane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto meant = core::PresentationSpokenControl::of(text);
    if (meant && core::PresentationSpokenControl::of(std::string(text) + "!") != meant)
        std::abort();
    return 0;
}
