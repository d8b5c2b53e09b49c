// Reads arbitrary bytes as the markdown of a text block and as inline text, and checks what the
// readers promise: every run of styled text lies inside the text, in order, and a text without
// any delimiter comes back unchanged.
#include <cstdlib>
#include <string_view>

#include "corvane/presentations/slide_markdown.hpp"

namespace presentations = corvane::presentations;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)presentations::SlideMarkdown::elements(text);
    const presentations::StyledText styled = presentations::inlineText(text);
    std::size_t previous = 0;
    for (const presentations::TextRun& run : styled.runs) {
        if (run.start < previous || run.end <= run.start || run.end > styled.text.size()) {
            std::abort();
        }
        previous = run.end;
    }
    if (text.find_first_of("*_`~[\\") == std::string_view::npos &&
        (styled.text != text || !styled.runs.empty())) {
        std::abort();
    }
    return 0;
}
