// Images made by outside programs, fed through a terminal that runs them on a pseudo-terminal.
#include <png.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "corvane/termloom/headless_terminal.hpp"

namespace corvane::termloom {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of its own under /tmp with a PNG of two colour blocks made by python3: red on the
// left half, blue on the right, opaque.
struct PeerFiles {
    fs::path dir;
    fs::path png;
    PeerFiles() {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // mutable string and not a literal.
        std::string pattern = "/tmp/graphics-peers-XXXXXX";
        dir = ::mkdtemp(pattern.data());
        png = dir / "blocks.png";
        // The PNG is assembled chunk by chunk, so the test needs no image library in python. Each
        // of the 12 rows is a zero filter byte followed by 16 RGBA pixels, giving 12 * (1 + 64) =
        // 780 bytes before compression. A chunk's CRC covers its type and data, but not its
        // length.
        const std::string script =
            "import zlib, struct, sys\n"
            "w, h = 16, 12\n"
            "raw = b\"\".join(b\"\\0\" + b\"\".join(bytes((255, 0, 0, 255) if x < 8 else "
            "(0, 0, 255, 255)) for x in range(w)) for y in range(h))\n"
            "def chunk(t, d):\n"
            "    return struct.pack(\">I\", len(d)) + t + d + struct.pack(\">I\", "
            "zlib.crc32(t + d))\n"
            "png = b\"\\x89PNG\\r\\n\\x1a\\n\" + chunk(b\"IHDR\", struct.pack(\">IIBBBBB\", w, h, "
            "8, 6, 0, 0, 0)) + chunk(b\"IDAT\", zlib.compress(raw)) + chunk(b\"IEND\", b\"\")\n"
            "open(sys.argv[1], \"wb\").write(png)\n";
        std::ofstream(dir / "make.py") << script;
        const std::string command = "python3 " + (dir / "make.py").string() + " " + png.string();
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Removes the whole folder, including the sixel and reference files a test adds to it.
    ~PeerFiles() { fs::remove_all(dir); }
};

// Good for a single run: nothing clears `ended`, so a second run would return true without waiting
// for its child. The end callback captures `this`, so the object has to stay where it was built.
struct PeerTerminal {
    asio::io_context io;
    bool ended = false;
    std::shared_ptr<HeadlessTerminal> terminal;

    PeerTerminal() {
        TerminalOptions options;
        options.cols = 80;
        options.rows = 24;
        terminal = HeadlessTerminal::create(io.get_executor(), options,
                                            [this](std::optional<std::int32_t>) { ended = true; });
    }
    // Runs a command line to its end (or ten seconds).
    bool run(const std::string& script) {
        terminal->process().startProcess("/bin/sh", {"-c", script},
                                         Terminal::getEnvironmentVariables(std::nullopt, true));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ended) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // The 50 ms limit brings control back to the deadline check even when the child is
            // silent. Once the context has run out of work it counts as stopped and would return
            // at once from then on, so restart is needed before the next pass.
            io.run_one_for(50ms);
            io.restart();
        }
        return true;
    }
};

struct Rgba {
    std::vector<std::uint8_t> pixels;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Reads in libpng's two steps: the first parses the header and fills in the size, the second
// converts the pixels. The format has to be set between them, because both the buffer size and the
// conversion depend on it. Yields nullopt if either step fails.
std::optional<Rgba> readPng(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    // Four bytes a pixel, so a 16 by 12 image takes 768 bytes. The row stride of 0 passed below
    // means tightly packed rows.
    Rgba out{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), image.width, image.height};
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
    return out;
}

TEST(GraphicsPeersTest, KittyImagesFromChafaArriveAsOneBitmapOfTheirColours) {
    PeerFiles files;
    PeerTerminal peer;
    ASSERT_TRUE(peer.run("chafa -f kitty " + files.png.string()));
    ASSERT_EQ(peer.terminal->images.size(), 1u);
    const auto& image = peer.terminal->images[0];
    ASSERT_GT(image.width, 0);
    ASSERT_EQ(image.bytes.size(), static_cast<std::size_t>(image.width * image.height * 4));
    int red = 0;
    int blue = 0;
    for (std::size_t i = 0; i < image.bytes.size(); i += 4) {
        // Only opaque pixels are counted, and the thresholds leave out blends at the seam: (255,
        // 0, 0) is red, while (128, 0, 127) is neither colour.
        if (image.bytes[i + 3] != 255) continue;
        const bool isRed = image.bytes[i] > 200 && image.bytes[i + 2] < 55;
        const bool isBlue = image.bytes[i] < 55 && image.bytes[i + 2] > 200;
        red += isRed;
        blue += isBlue;
    }
    EXPECT_GT(red, 0);
    EXPECT_GT(blue, 0);
    // Sent without an id: shown, not stored.
    EXPECT_TRUE(peer.terminal->terminal().kittyGraphicsState.imagesById.empty());
}

TEST(GraphicsPeersTest, SixelImagesDecodeAsTheReferenceDecoderDoes) {
    PeerFiles files;
    // Both sides start from the same sixel file, so whatever the encoder loses in colour or size
    // affects them alike and only the decoders are compared.
    for (const std::string encoder : {"img2sixel", "chafa -f sixels"}) {
        const fs::path sixel = files.dir / "image.six";
        const fs::path reference = files.dir / "reference.png";
        const std::string make = encoder + " " + files.png.string() + " > " + sixel.string() +
                                 " && sixel2png -i " + sixel.string() + " -o " + reference.string();
        ASSERT_EQ(std::system(make.c_str()), 0) << encoder;
        auto expected = readPng(reference);
        ASSERT_TRUE(expected) << encoder;

        PeerTerminal peer;
        ASSERT_TRUE(peer.run("cat " + sixel.string()));
        ASSERT_EQ(peer.terminal->images.size(), 1u) << encoder;
        const auto& image = peer.terminal->images[0];
        // The terminal's bitmap may be smaller than the reference but not larger. This bound also
        // keeps every index into the expected pixels below in range.
        ASSERT_LE(image.width, expected->width) << encoder;
        ASSERT_LE(image.height, expected->height) << encoder;
        int drawn = 0;
        for (std::int64_t y = 0; y < image.height; ++y)
            for (std::int64_t x = 0; x < image.width; ++x) {
                // Each image is indexed with its own width, since the two may differ. With widths
                // 16 and 18, the pixel at x 0, y 1 starts at byte 64 here and at byte 72 in the
                // reference.
                const std::size_t ours = static_cast<std::size_t>((y * image.width + x) * 4);
                // Pixels the sixel data left transparent have no colour to compare. Counting the
                // others keeps an entirely transparent image from passing.
                if (image.bytes[ours + 3] == 0) continue;
                ++drawn;
                const std::size_t theirs = static_cast<std::size_t>((y * expected->width + x) * 4);
                // Red, green and blue may differ by one step for rounding; alpha is not compared.
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(image.bytes[ours + c], expected->pixels[theirs + c], 1)
                        << encoder << " at " << x << "," << y;
            }
        EXPECT_GT(drawn, 0) << encoder;
    }
}

}  // namespace
}  // namespace corvane::termloom
