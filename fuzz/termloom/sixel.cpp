// Sixel data: decoded alone, and fed through a terminal as a DCS string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvane/termloom/sixel.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

// Checks that each bitmap the terminal hands over holds four bytes per pixel, so 3 by 2 needs 24.
// The entry point first decodes the input directly with sixteen default colours, then feeds the
// same bytes through a terminal, which reports to this delegate.
struct CheckingDelegate : corvane::termloom::TerminalDelegate {
    void send(corvane::termloom::Terminal&, corvane::ByteView) override {}
    void createImageFromBitmap(corvane::termloom::Terminal&, corvane::ByteView bytes, int width,
                               int height) override {
        // Both sides are widened before multiplying, so the product is not computed in int.
        if (bytes.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    corvane::ByteView input(data, size);
    const std::vector<corvane::termloom::Color> defaults(16);
    auto bitmap = corvane::termloom::decodeSixel(input, defaults);
    // No bitmap at all is an accepted result; only a returned one is measured.
    if (bitmap &&
        bitmap->pixels.size() != static_cast<std::size_t>(bitmap->width * bitmap->height * 4))
        std::abort();
    auto delegate = std::make_shared<CheckingDelegate>();
    corvane::termloom::TerminalOptions options;
    options.cols = 20;
    options.rows = 6;
    corvane::termloom::Terminal terminal(delegate, options);
    // Opens the DCS string that the ESC backslash below closes.
    std::string stream = "\x1bPq";
    stream.append(input.begin(), input.end());
    stream += "\x1b\\";
    terminal.feed(std::string_view(stream));
    return 0;
}
