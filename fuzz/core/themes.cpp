// Reads arbitrary bytes as a theme file. A theme the reader accepts must write out and read back
// equal, with the same hash, and its derived values must be computable.
#include <corvane/core/presentation_deck.hpp>
#include <corvane/core/presentation_theme.hpp>

#include <cstdlib>
#include <string_view>

namespace core = corvane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    core::PresentationTheme theme;
    try {
        theme = core::PresentationTheme::decode(bytes);
    } catch (const std::exception&) {
        return 0;
    }
    std::string written;
    try {
        written = corvane::json::encode(theme);
    } catch (const corvane::json::EncodeError&) {
        return 0;  // a text that is not UTF-8: the hash falls back to the name
    }
    const core::PresentationTheme again = core::PresentationTheme::decode(written);
    if (!(again == theme) || again.hash() != theme.hash()) std::abort();
    if (theme.diagramColors().size() != 18) std::abort();
    (void)theme.issues();
    core::PresentationSlide slide;
    for (const auto& [name, layout] : theme.layouts) {
        slide.layout = name;
        for (const std::string& slot : layout.slots) {
            core::PresentationArea area =
                theme.blockArea(slide, slot, core::PresentationAspect::portrait);
            if (!(area.width >= 1) || !(area.height >= 1)) std::abort();
        }
    }
    return 0;
}
