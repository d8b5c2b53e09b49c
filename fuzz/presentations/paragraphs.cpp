// Splits arbitrary bytes, as the markdown of a row or grid slot, into one block per paragraph
// and checks what the split promises: every paragraph is a part of the text, not empty, without
// white space at either end and without a blank line inside; a text of white space alone gives
// no paragraph.
#include <cstdlib>
#include <string>

#include "corvane/presentations/slide_content.hpp"

namespace core = corvane::core;
namespace presentations = corvane::presentations;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    core::PresentationBlock block;
    block.kind = core::PresentationBlock::Markdown{text};
    const auto paragraphs = presentations::paragraphBlocks({block});
    const auto space = [](char c) {
        return std::string_view(" \t\n\r\v\f").find(c) != std::string_view::npos;
    };
    for (const auto& paragraph : paragraphs) {
        const auto* markdown = std::get_if<core::PresentationBlock::Markdown>(&paragraph.kind);
        if (!markdown || markdown->text.empty() || text.find(markdown->text) == std::string::npos ||
            space(markdown->text.front()) || space(markdown->text.back()) ||
            markdown->text.find("\n\n") != std::string::npos) {
            std::abort();
        }
    }
    if (text.find_first_not_of(" \t\n\r\v\f") == std::string::npos && !paragraphs.empty())
        std::abort();
    return 0;
}
