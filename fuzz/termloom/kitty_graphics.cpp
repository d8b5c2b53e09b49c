// Kitty graphics commands: the control-key parser and the shrinking PNG decoder on any body, then
// a feed of G commands into a terminal whose delegate lays images out as a view does. Commands
// that name a file or a shared-memory object are left out, so that the fuzzer reads and removes
// nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/termloom/image_strips.hpp"
#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/terminal.hpp"

namespace {

using namespace corvane;
using namespace corvane::termloom;

struct Strip : KittyPlacementImage {};

struct StripDelegate : TerminalDelegate {
    void send(Terminal&, ByteView) override {}
    std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override {
        return CellPixelSize{10, 20};
    }
    void place(Terminal& terminal, double width, double height, ImageStripRequests requests) {
        const ImageStripGeometry geometry{10, 20, 200, 120, 1};
        const ImageStripSource source{width, height, std::nullopt};
        auto layout =
            layoutImageStrips(source, requests.width, requests.height, requests.preserveAspectRatio,
                              geometry, terminal.kittyPlacementContext.has_value());
        insertImageStrips(terminal, source, layout, geometry,
                          [](const ImageStripRequest&) { return std::make_shared<Strip>(); });
    }
    void createImageFromBitmap(Terminal& terminal, ByteView, int width, int height) override {
        place(terminal, width, height, bitmapStripRequests(terminal, width, {10, 20, 200, 120, 1}));
    }
    void createImage(Terminal& terminal, ByteView, ImageSizeRequest w, ImageSizeRequest h,
                     bool keep) override {
        place(terminal, 30, 30, {w, h, keep});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    ByteView input(data, size);
    parseKittyGraphicsControl(input);
    // The input as a PNG, decoded shrunk as a view keeps a picture.
    decodeKittyPngWithin(input, 16, 16);

    // The input is a list of command bodies separated by newlines, fed as APC G strings.
    std::string stream;
    std::size_t start = 0;
    while (start <= size) {
        std::size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        ByteView body = input.subspan(start, end - start);
        if (parseKittyGraphicsControl(body).first.transmission != 'd') return 0;
        stream += "\x1b_G";
        stream.append(body.begin(), body.end());
        stream += "\x1b\\";
        start = end + 1;
    }
    auto delegate = std::make_shared<StripDelegate>();
    TerminalOptions options;
    options.cols = 20;
    options.rows = 6;
    options.scrollback = 10;
    options.kittyImageCacheLimitBytes = 1 << 16;
    Terminal terminal(delegate, options);
    terminal.feed(std::string_view(stream));
    terminal.feed(std::string_view("\n\n\n\n\n\n\n\n\x1b[2J"));
    return 0;
}
