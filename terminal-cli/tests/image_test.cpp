/*
 * Checks how a picture file becomes a JPEG small enough to travel inside a notification, and how
 * the decoder beneath refuses input it must not read. Pictures are made on the spot by
 * command-line programs or from bytes written out here. They then go through the whole tool with a
 * scripted helper that records what was sent, straight into NotificationImagePreview::jpeg, or
 * into image::decode. Expected sizes, colours and error sentences are spelled out, so a change to
 * the scaling steps, the quality steps or the wording must be made here too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <cstring>

#include "../../platform/tests/support/hand_pictures.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/image.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/terminal-cli/image_preview.hpp"
#include "corvane/terminal/model.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using testing::ToolLayout;
namespace fs = std::filesystem;

// A fatal gtest assertion can stand only in a function that returns void, so
// writeTurnedPhotograph, which returns a path, hands its commands to this one. A failed command
// ends this function and marks the test failed, but does not by itself end the caller.
void runOrFail(const std::vector<std::string>& arguments) {
    const process::RunResult result = process::run(arguments, {});
    ASSERT_TRUE(result.status.succeeded()) << arguments[0] << ": " << result.errorOutput;
}

// Red over blue, 6000 by 4000 as stored, with EXIF orientation 6 (turn 90 degrees clockwise
// to show): upright it is 4000 wide and 6000 high, red on the right.
fs::path writeTurnedPhotograph(const fs::path& folder) {
    const fs::path path = folder / "photo.jpg";
    // Two fields of 6000 by 2000 are appended top to bottom, which gives the 6000 by 4000 pixels
    // as stored.
    runOrFail({"/usr/bin/convert", "-size", "6000x2000", "xc:red", "-size", "6000x2000", "xc:blue",
               "-append", "-quality", "90", path.string()});
    // With -n the orientation is taken as the number 6 and not as a phrase; -overwrite_original
    // keeps exiftool from leaving a backup copy beside the picture.
    runOrFail(
        {"/usr/bin/exiftool", "-q", "-n", "-Orientation=6", "-overwrite_original", path.string()});
    return path;
}

std::string identified(const fs::path& path) {
    return process::run({"/usr/bin/identify", "-format", "%m %w %h", path.string()}, {}).output;
}

// The red, green and blue of one pixel.
std::array<int, 3> pixelAt(const image::Picture& picture, int x, int y) {
    const image::PremultipliedImage argb = image::premultipliedARGB32(picture);
    std::uint32_t word = 0;
    // Row y begins y * stride bytes in and a pixel takes 4 bytes; memcpy puts no alignment demand
    // on the buffer. Opaque red reads as 0xFFFF0000, from which the shifts below take 255, 0 and
    // 0. The colours are premultiplied, so they equal the picture's own only where it is opaque.
    std::memcpy(&word, argb.data.data() + static_cast<std::size_t>(y) * argb.stride + x * 4, 4);
    return {static_cast<int>((word >> 16) & 0xFF), static_cast<int>((word >> 8) & 0xFF),
            static_cast<int>(word & 0xFF)};
}

TEST(TerminalCliImage, AMessagesPhotographTravelsUprightAndSmallEnough) {
    ToolLayout layout;
    const fs::path photo = writeTurnedPhotograph(layout.root());
    layout.startHelper(R"({"contentCommand:device:reply:":{"data":"{}"}})");
    const auto run = layout.run({"notify", "look", "--image", photo.string()});
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    const auto requests = layout.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json::Document command = json::Document::parse(requests[0].arguments.at(0));
    // The service gets the picture's bytes as base64 and must not be given a path to read for
    // itself.
    EXPECT_FALSE(command.root().find("imagePath"));
    EXPECT_EQ(command.root().find("imageType")->asString(), "public.jpeg");
    const std::optional<Bytes> jpeg = base64Decode(command.root().find("image")->asString());
    ASSERT_TRUE(jpeg);
    EXPECT_LE(jpeg->size(), NotificationImagePreview::maximumBytes);
    const fs::path sent = layout.root() / "sent.jpg";
    files::writeFileAtomically(sent, *jpeg);
    // Upright the photograph is 4000 by 6000. Bringing the longer edge to 2048 makes the other
    // 4000 * 2048 / 6000 = 1365.3, so 1365. Had the turn been left out, the wider side would come
    // first.
    EXPECT_EQ(identified(sent), "JPEG 1365 2048");
    // Decoding as stored ignores any orientation tag, so the colours below can be right only if
    // the pixels themselves were turned before encoding.
    const image::Picture picture = image::decode(*jpeg, image::Orientation::asStored);
    EXPECT_GT(pixelAt(picture, 1300, 1000)[0], 200);  // red on the right
    EXPECT_GT(pixelAt(picture, 60, 1000)[2], 200);    // blue on the left
}

TEST(TerminalCliImage, EachEdgeAndQualityIsTriedInTurn) {
    // mkdtemp writes the folder's real name over the X's, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/cvi-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const fs::path wide = folder / "wide.png";
    runOrFail({"/usr/bin/convert", "-size", "2500x100", "xc:gray", wide.string()});
    std::vector<std::string> tries;
    // Takes the place of the JPEG encoder: it notes the size and quality it was asked for and
    // returns one byte more than the limit, so no try is accepted and the whole ladder is walked.
    auto tooLarge = [&](const image::Picture& picture, int quality) -> std::optional<Bytes> {
        tries.push_back(fmt::format("{}x{}/{}", picture.width(), picture.height(), quality));
        return Bytes(NotificationImagePreview::maximumBytes + 1, 0);
    };
    try {
        NotificationImagePreview::jpeg(wide.string(), tooLarge);
        ADD_FAILURE() << "a JPEG above the limit was taken";
    } catch (const terminal::TerminalFailure& failure) {
        EXPECT_EQ(failure.errorDescription(),
                  "The image is too large to send with a notification.");
    }
    // Each of the edges 2048, 1600, 1200 and 900 is tried at qualities 82, 68 and 55 before the
    // next smaller one. The height follows the width: 100 * 2048 / 2500 = 81.9, so 82, and 100 *
    // 1600 / 2500 = 64.
    EXPECT_EQ(tries,
              (std::vector<std::string>{"2048x82/82", "2048x82/68", "2048x82/55", "1600x64/82",
                                        "1600x64/68", "1600x64/55", "1200x48/82", "1200x48/68",
                                        "1200x48/55", "900x36/82", "900x36/68", "900x36/55"}));
    // The first that fits is sent; a failed encoding counts as not fitting.
    tries.clear();
    // At 2048 the first two tries are too large and the third gives no bytes; 1600 at 82 is too
    // large, and 1600 at 68 fits. The search must stop there, so five tries are noted and 1600 at
    // 55 is not among them.
    auto fitsAt1600 = [&](const image::Picture& picture, int quality) -> std::optional<Bytes> {
        tries.push_back(fmt::format("{}/{}", picture.width(), quality));
        if (picture.width() == 1600 && quality == 68) return Bytes{1, 2, 3};
        if (quality == 55) return std::nullopt;
        return Bytes(NotificationImagePreview::maximumBytes + 1, 0);
    };
    EXPECT_EQ(NotificationImagePreview::jpeg(wide.string(), fitsAt1600), (Bytes{1, 2, 3}));
    EXPECT_EQ(tries,
              (std::vector<std::string>{"2048/82", "2048/68", "2048/55", "1600/82", "1600/68"}));
    fs::remove_all(folder);
}

TEST(TerminalCliImage, ASmallPictureKeepsItsSizeAndGetsAWhiteBackground) {
    char pattern[] = "/tmp/cvi-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const fs::path dot = folder / "dot.png";
    // The circle is centred on 50,50 and passes through 50,20, a radius of 30, so the four corners
    // stay fully transparent. JPEG has no alpha channel, and without a background laid under them
    // those pixels could come out black.
    runOrFail({"/usr/bin/convert", "-size", "100x100", "xc:none", "-fill", "black", "-draw",
               "circle 50,50 50,20", dot.string()});
    const Bytes jpeg = NotificationImagePreview::jpeg(dot.string());
    const image::Picture picture = image::decode(jpeg);
    EXPECT_EQ(picture.width(), 100);
    EXPECT_EQ(picture.height(), 100);
    // White is 255 and black 0; the margins of ten leave room for what lossy encoding changes.
    for (const auto& [x, y] : {std::pair{0, 0}, {99, 0}, {0, 99}, {99, 99}})
        for (int channel : pixelAt(picture, x, y))
            EXPECT_GT(channel, 245) << x << "," << y;
    for (int channel : pixelAt(picture, 50, 50))
        EXPECT_LT(channel, 10);
    fs::remove_all(folder);
}

TEST(TerminalCliImage, UnreadableFilesNameThePathAsGiven) {
    // A missing file under the home folder, a missing absolute path, and a file that exists but
    // holds text. The first shows that the message keeps the tilde and not the folder it stands
    // for.
    const std::vector<std::string> paths{"~/corvane-test-no-such-picture.jpg", "/nonexistent/x.jpg",
                                         "/etc/hostname"};
    for (const std::string& path : paths) {
        try {
            NotificationImagePreview::jpeg(path);
            ADD_FAILURE() << path;
        } catch (const terminal::TerminalFailure& failure) {
            EXPECT_EQ(failure.errorDescription(), "The image could not be read: " + path);
        }
    }
}

// The tool reads pictures in its drawing half and reports that half's failure as its own, for
// any path as given, a line feed in it included; a picture refused from its header is named
// with the reason, as validate names it. Nothing is sent.
TEST(TerminalCliImage, TheToolNamesAnUnreadablePictureAsGiven) {
    ToolLayout layout;
    layout.startHelper(R"({"contentCommand:device:reply:":{"data":"{}"}})");
    // This makes a folder and not a picture, so the path exists and still cannot be read as an
    // image.
    fs::create_directories(layout.home() / "two\nlines");
    // A GIF of 35 bytes whose logical screen is 7999 by 7999, and a PNG header that declares
    // 20,000 by 20,000 pixels.
    files::writeFileAtomically(layout.home() / "screen.gif", testing_support::handGif(7999, 7999));
    // The PNG signature, then the length 13 and the name of the header chunk. The width and height
    // that follow are big-endian: 0x00004E20 is 20,000, and 20,000 times 20,000 is 400 million
    // pixels against the 64 million allowed.
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const std::uint8_t byte : {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20, 8, 2, 0, 0, 0})
        png.push_back(byte);
    png.insert(png.end(), {0, 0, 0, 0});
    files::writeFileAtomically(layout.home() / "huge.png", png);
    const struct {
        std::string path;
        std::string sentence;
    } cases[] = {
        {"/nonexistent/x.jpg", "The image could not be read: /nonexistent/x.jpg"},
        {"~/two\nlines", "The image could not be read: ~/two\nlines"},
        {"/etc/hostname", "The image could not be read: /etc/hostname"},
        {"~/screen.gif",
         "\u201c~/screen.gif\u201d takes more memory to decode than this computer gives a "
         "picture; save it smaller."},
        {"~/huge.png", "\u201c~/huge.png\u201d has more than 64 million pixels; save it smaller."},
    };
    for (const auto& c : cases) {
        const auto run = layout.run({"notify", "look", "--image", c.path});
        EXPECT_EQ(run.exitCode, 1) << c.path;
        EXPECT_EQ(run.output, "") << c.path;
        EXPECT_EQ(run.errorOutput, c.sentence + "\n");
    }
    // The helper would have answered any request, so an empty list shows that all five pictures
    // were refused before the service was asked.
    EXPECT_TRUE(layout.requests().empty());
}

// A PNG of a few bytes that declares 20,000 by 20,000 pixels is refused before decoding.
TEST(TerminalCliImage, AHugeDeclaredSizeIsRefusedBeforeDecoding) {
    // Unlike a bare header, this file has its data and end chunks with computed checksums, so the
    // declared size is what the decoder is left to refuse. The image data is 64 zero bytes before
    // compression, far less than 400 million pixels need.
    const process::RunResult png = process::run(
        {"/usr/bin/python3", "-c",
         "import struct,sys,zlib\n"
         "def chunk(kind,data):\n"
         "    return "
         "struct.pack('>I',len(data))+kind+data+struct.pack('>I',zlib.crc32(kind+data))\n"
         "ihdr=struct.pack('>IIBBBBB',20000,20000,8,2,0,0,0)\n"
         "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',ihdr)+"
         "chunk(b'IDAT',zlib.compress(b'\\0'*64))+chunk(b'IEND',b''))\n"},
        {});
    ASSERT_TRUE(png.status.succeeded()) << png.errorOutput;
    ASSERT_LT(png.output.size(), 200u);
    try {
        image::decode(asBytes(png.output));
        FAIL() << "a 400-megapixel picture was decoded";
    } catch (const image::ImageError& error) {
        EXPECT_STREQ(error.what(), "The picture is larger than allowed.");
    }
}

// SVG documents are never read (they can name other files and cost what they like), and pixels
// come out as premultiplied ARGB32.
TEST(TerminalCliImage, DecodingRefusesSVGAndPremultiplies) {
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="10">)"
                            R"(<rect width="12" height="10" fill="red"/></svg>)";
    EXPECT_THROW(image::decode(asBytes(svg)), image::ImageError);

    const process::RunResult png =
        process::run({"/usr/bin/convert", "-size", "2x1", "xc:rgba(255,0,0,0.5)", "png:-"}, {});
    ASSERT_TRUE(png.status.succeeded()) << png.errorOutput;
    const image::PremultipliedImage argb =
        image::premultipliedARGB32(image::decode(asBytes(png.output)));
    ASSERT_EQ(argb.width, 2);
    // Two pixels of 4 bytes with no padding, so the second pixel begins at byte 4, where the copy
    // below reads.
    ASSERT_EQ(argb.stride, 8);
    std::uint32_t word = 0;
    std::memcpy(&word, argb.data.data() + 4, 4);
    // Half of 255 is about 128 for the alpha, and premultiplying brings the red from 255 down to
    // the same value. Unmultiplied red would still be 255 here. Green and blue, the low 16 bits,
    // stay 0.
    EXPECT_NEAR(static_cast<int>(word >> 24), 128, 1);
    EXPECT_NEAR(static_cast<int>((word >> 16) & 0xFF), 128, 1);
    EXPECT_EQ(word & 0xFFFF, 0u);
    EXPECT_THROW(image::decode(asBytes(std::string("not a picture"))), image::ImageError);
}

}  // namespace
}  // namespace corvane::terminal_cli
