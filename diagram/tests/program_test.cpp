// The diagram program as the helper starts it: a real child, the real Node and D2 package.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "../../platform/tests/support/hand_pictures.hpp"
#include "../../platform/tests/support/processes.hpp"
#include "../../platform/tests/support/temporary_folder.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/image.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "product_folder.hpp"

namespace corvane::diagram {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What one run of the program gave. The reply is the parsed form of the output, and the raw output
// is kept beside it so that a failed check can print what really came back.
struct ProgramRun {
    int exitCode = -1;
    std::string output;
    Json reply;
};

// Starts the given program file with the input as its whole standard input. Tests call this
// directly when they need raw text, such as a request that is not JSON, or a copy of the program
// in another folder; the rest go through runDiagram.
ProgramRun runProgram(const fs::path& program, const std::string& input,
                      std::vector<std::string> environment = {}) {
    process::RunOptions options;
    // Node must not take this process's options: a NODE_OPTIONS that breaks every start.
    environment.push_back("NODE_OPTIONS=--require=/nonexistent/module.js");
    // Node searches the folders of NODE_PATH for modules, so one that names nothing shows whether
    // a start leans on the caller's environment.
    environment.push_back("NODE_PATH=/nonexistent");
    options.environment = environment;
    options.input = input;
    options.timeout = std::chrono::seconds(120);  // a safety net only
    // 64 MiB leaves room for the replies of megabytes that the drawing of two hundred icons gives.
    options.maxOutputBytes = 64 << 20;
    auto result = process::run({program.string()}, options);
    // The last argument turns exceptions off: output that is not JSON becomes a discarded value,
    // for which is_object() and contains() are false, so a test can fail with the output in its
    // message instead of ending in a parse error.
    ProgramRun run{result.status.exitCode, result.output,
                   Json::parse(result.output, nullptr, false)};
    return run;
}

// Runs the program the build made. The request is dumped to JSON here, so its text is valid
// whatever the fields hold; wrong keys or types still reach the program.
ProgramRun runDiagram(const Json& request, std::vector<std::string> environment = {}) {
    return runProgram(programs::programPath(programs::Program::diagram), request.dump(),
                      std::move(environment));
}

// A drawing started beside others: independent drawings run at once, and are checked in turn.
std::future<ProgramRun> startDiagram(Json request) {
    // The async policy matters: the default one may put the work off until get(), and the drawings
    // would then run one after another. The request is moved into the lambda because the caller's
    // temporary is gone before the thread has finished with it.
    return std::async(std::launch::async,
                      [request = std::move(request)] { return runDiagram(request); });
}

// Gives the message when the reply is an object whose one key is "problems" with one entry. A
// reply that also carries an svg or a size does not count. Anything else gives the start of the
// output, which then shows in the failed comparison. The checks run in this order because reading
// a missing key of a const JSON object is not allowed.
std::string onlyProblem(const ProgramRun& run) {
    if (!run.reply.is_object() || run.reply.size() != 1 || !run.reply.contains("problems") ||
        run.reply["problems"].size() != 1)
        return "not one problem: " + run.output.substr(0, 300);
    return run.reply["problems"][0]["message"].get<std::string>();
}

// The signature and header of a PNG of that size: what the program reads of a picture that fits.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
    // The lengths are given because the text holds zero bytes, where a plain C string would end.
    // The second piece is the chunk's length, 13, in four bytes, and then its name.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8);
    // PNG stores both sizes with the highest byte first: a width of 9000, which is 0x2328, becomes
    // 00 00 23 28.
    for (std::uint32_t value : {width, height})
        for (int shift : {24, 16, 8, 0})
            png += static_cast<char>((value >> shift) & 0xFF);
    // Five bytes finish the header (depth 8, colour type 6, then three zeros) and four zeros stand
    // where the chunk's checksum goes. The checksum is not computed and no pixels follow, so this
    // suits code that reads the header and goes no further.
    return png + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
}

// A temporary folder that tests fill with files.
class TemporaryFolder : public testing_support::TemporaryFolder {
  public:
    // The name may hold folders, as "parts/inc.d2" does, and they are made first. The stream is a
    // temporary, so the file is flushed and closed when the statement ends, before a program that
    // reads it starts. Writing a name again replaces its content, which the SVG picture cases rely
    // on.
    void write(const std::string& name, const std::string& bytes) const {
        fs::create_directories((path() / name).parent_path());
        std::ofstream(path() / name, std::ios::binary) << bytes;
    }
};

TEST(DiagramProgram, DrawsAPlainDiagramAsOneLineOfJson) {
    ProgramRun run = runDiagram({{"source", "a -> b"}});
    ASSERT_EQ(run.exitCode, 0);
    ASSERT_TRUE(run.reply.is_object()) << run.output.substr(0, 300);
    // The first newline is also the last byte, so the reply is exactly one line; newlines inside
    // the SVG must have been escaped.
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1);
    EXPECT_EQ(run.output.rfind("{\"svg\":\"<svg ", 0), 0u) << "markup is written unescaped";
    EXPECT_EQ(run.reply["engine"], "dagre");
    EXPECT_EQ(run.reply["direction"], "down");
    // The size comes from the labels of the two shapes. The arrow has no label, so smallestText()
    // in render.cpp leaves it out.
    EXPECT_EQ(run.reply["smallestText"], 16);
    EXPECT_FALSE(run.reply.contains("problems"));
    // The reply's size is the inner picture's, and the SVG is well-formed XML.
    std::string svg = run.reply["svg"];
    std::string size = "width=\"" + std::to_string(run.reply["width"].get<int>()) + "\" height=\"" +
                       std::to_string(run.reply["height"].get<int>()) + "\"";
    EXPECT_NE(svg.find(size), std::string::npos);
    TemporaryFolder folder;
    folder.write("a.svg", svg);
    auto lint =
        process::run({"/usr/bin/xmllint", "--noout", (folder.path() / "a.svg").string()}, {});
    EXPECT_TRUE(lint.status.succeeded()) << lint.errorOutput;

    ProgramRun empty = runDiagram({{"Source", ""}});
    EXPECT_EQ(empty.reply["width"], 16);
    EXPECT_EQ(empty.reply["height"], 16);
    // smallestText() gives 0 when nothing holds text, and the reply then leaves the key out
    // instead of writing 0.
    EXPECT_FALSE(empty.reply.contains("smallestText"));
}

TEST(DiagramProgram, ExitsWithOneOnlyWhenTheReplyCannotBeWritten) {
    process::RunOptions options;
    options.input = R"({"source":""})";
    options.timeout = std::chrono::seconds(120);
    // Writing to /dev/full fails as on a full disk. The shell's exec replaces the shell with the
    // program, so the exit code is the program's own, and passing the path as $0 spares quoting it
    // inside the script.
    auto full = process::run({"/bin/sh", "-c", "exec \"$0\" >/dev/full",
                              programs::programPath(programs::Program::diagram).string()},
                             options);
    EXPECT_EQ(full.status.exitCode, 1);
    // Empty input is not JSON, so this run takes the refusal path, where the reply that cannot be
    // written is the refusal itself.
    options.input = "";
    auto refused = process::run({"/bin/sh", "-c", "exec \"$0\" >/dev/full",
                                 programs::programPath(programs::Program::diagram).string()},
                                options);
    EXPECT_EQ(refused.status.exitCode, 0) << "a refusal ignores its write error";
}

TEST(DiagramProgram, RefusesRequestsTooLargeOrNotJson) {
    const std::string head = R"({"source":"","pad":")";
    // Pads the request to exactly 1 MiB: the head has 20 bytes and the closing quote and brace 2,
    // so 1,048,554 letters go between. The size is still accepted, and the key "pad" is ignored.
    // The next run adds one space, which is valid JSON, so its length alone gets it refused.
    std::string exact = head + std::string(1'048'576 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), 1'048'576u);
    ProgramRun read = runProgram(programs::programPath(programs::Program::diagram), exact);
    EXPECT_EQ(read.reply["width"], 16) << read.output.substr(0, 300);
    ProgramRun large = runProgram(programs::programPath(programs::Program::diagram), exact + " ");
    EXPECT_EQ(onlyProblem(large), "The diagram request could not be read or is larger than 1 MiB.");
    // Besides broken text, a colour that is a number and a request that is a list get the same
    // sentence. The line is 0 because the problem has no place in a diagram's source.
    for (const char* text : {"", "{", R"({"colors":{"b1":5}})", "[1]"}) {
        ProgramRun invalid = runProgram(programs::programPath(programs::Program::diagram), text);
        EXPECT_EQ(invalid.exitCode, 0);
        EXPECT_EQ(onlyProblem(invalid), "The diagram request is not valid JSON.") << text;
        EXPECT_EQ(invalid.reply["problems"][0]["line"], 0);
    }
}

TEST(DiagramProgram, ReportsAMissingDriverAsTheMeasurerNotStarting) {
    TemporaryFolder prefix;
    // Only the program is copied, with no share folder beside it. It finds its driver from its own
    // place, so here the measurer cannot start. The test compares just the head of the sentence,
    // as the rest is the error's own text.
    fs::create_directories(prefix.path() / "bin");
    fs::copy_file(programs::programPath(programs::Program::diagram), prefix.path() / "bin/diagram");
    ProgramRun run = runProgram(prefix.path() / "bin/diagram", R"({"source":"a"})");
    EXPECT_EQ(onlyProblem(run).rfind("The text measurer could not start: ", 0), 0u) << run.output;
}

TEST(DiagramProgram, PositionsCompileErrorsAndNamesUnavailableEngines) {
    ProgramRun syntax = runDiagram({{"source", "a -> b\nc\nd: {\n"}});
    ASSERT_EQ(syntax.reply["problems"].size(), 1u) << syntax.output;
    EXPECT_EQ(syntax.reply["problems"][0]["line"], 3);
    EXPECT_EQ(syntax.reply["problems"][0]["column"], 4);
    EXPECT_EQ(syntax.reply["problems"][0]["message"], "maps must be terminated with }");

    const std::string tala = "vars: {d2-config: {layout-engine: tala}}\n";
    ProgramRun named = runDiagram({{"source", tala + "a -> b"}});
    EXPECT_EQ(onlyProblem(named), R"(layout engine "tala" is not available; use dagre or elk)");
    EXPECT_EQ(named.reply["problems"][0]["line"], 0);
    EXPECT_EQ(named.reply["problems"][0]["column"], 0);
    // With no shapes the same setting compiles, so the unknown engine is no error. The reply names
    // it because drawn() copies the engine the diagram configures.
    ProgramRun shapeless = runDiagram({{"source", tala}});
    EXPECT_EQ(shapeless.reply["width"], 16) << shapeless.output.substr(0, 300);
    EXPECT_EQ(shapeless.reply["height"], 16);
    EXPECT_EQ(shapeless.reply["engine"], "tala");
}

TEST(DiagramProgram, ValidatesWithoutDrawingOrFitting) {
    Json target = {{"width", 100}, {"height", 100}};
    ProgramRun labelled =
        runDiagram({{"source", "a -> b: {source-arrowhead.label: q}\nc: {style.font-size: 12}"},
                    {"validateOnly", true},
                    {"target", target}});
    // The sizes are 16 for the labels left alone, 12 for c and 0 for the arrowhead label. A size
    // of 0 means none is known and is skipped; otherwise the answer would be 0. Nothing else is in
    // the line because drawn() returns before it renders or looks at the target.
    EXPECT_EQ(labelled.output, "{\"smallestText\":12}\n");
    ProgramRun empty = runDiagram({{"source", ""}, {"validateOnly", true}});
    EXPECT_EQ(empty.output, "{}\n");
    // Validation still checks the icons: settingsFor() runs before the early return, so a bad icon
    // is found without a drawing.
    ProgramRun icon = runDiagram({{"source", "a.icon: k.png"}, {"validateOnly", true}});
    EXPECT_EQ(onlyProblem(icon), "The icon k.png is not a file in the deck folder.");
}

TEST(DiagramProgram, AppliesTheCallersColoursOnlyToDiagramsWithoutATheme) {
    const Json colors = {{"b1", "#ff0000"}};
    struct Case {
        const char* source;
        bool coloured;
    };
    // What counts is whether the diagram writes a theme, not which one: theme 0 keeps the caller's
    // red out just as theme 4 does. Overrides written in the diagram count as a theme of its own
    // too.
    const Case cases[] = {
        {"a -> b", true},
        {"vars: {d2-config: {theme-id: 0}}\na -> b", false},
        {"vars: {d2-config: {theme-id: 4}}\na -> b", false},
        {"vars: {d2-config: {theme-overrides: {B1: \"#00ff00\"}}}\na -> b", false},
    };
    for (const Case& c : cases) {
        ProgramRun run = runDiagram({{"source", c.source}, {"colors", colors}});
        std::string svg = run.reply.value("svg", "");
        ASSERT_FALSE(svg.empty()) << c.source << run.output.substr(0, 300);
        EXPECT_EQ(svg.find("#ff0000") != std::string::npos, c.coloured) << c.source;
    }
}

TEST(DiagramProgram, EmbedsOnlyImagesInsideTheDeckFolder) {
    TemporaryFolder outside;
    outside.write("secret.png", "outside");
    TemporaryFolder deck;
    // The bytes after the header are no real image data. The test later looks for the base64 of
    // exactly these bytes, so it also pins that a small picture is embedded unchanged.
    const std::string png = pngHeader(1, 1) + "pixels";
    deck.write("k.png", png);
    deck.write("notes.txt", "text");
    deck.write("big.png", std::string(9 << 20, 'x'));
    deck.write("parts/inc.d2", "z: from the import");
    // Two links with the same look: the first leads out of the deck folder and must be refused,
    // the second stays inside and must be followed.
    fs::create_symlink(outside.path() / "secret.png", deck.path() / "out.png");
    fs::create_symlink("k.png", deck.path() / "same.png");
    // A pipe with an image's name. A plain open for reading would wait for a writer that never
    // comes, so it has to be refused without waiting.
    ASSERT_EQ(::mkfifo((deck.path() / "pipe.png").c_str(), 0600), 0);
    outside.write("up.d2", "u: up");

    struct Case {
        std::string icon;
        std::string message;
    };
    const Case cases[] = {
        {"../k.png", "The icon ../k.png is not a file in the deck folder."},
        {"/etc/passwd", "The icon /etc/passwd is not a file in the deck folder."},
        {"out.png", "The icon out.png is not a file in the deck folder."},
        {"pipe.png", "The icon pipe.png is not a file in the deck folder."},
        {"missing.png", "The icon missing.png is not a file in the deck folder."},
        {"https://example.com/k.png",
         "The icon https://example.com/k.png is a web address; save it in the deck folder and name "
         "that file."},
        {"notes.txt", "The icon notes.txt is not an image."},
        {"big.png", "The icon big.png cannot be embedded."},
    };
    // One shape for each case, in one drawing: each shape has its own problem, in the shapes'
    // order.
    std::string refused;
    for (std::size_t index = 0; index < std::size(cases); ++index)
        refused += "s" + std::to_string(index) + ".icon: " + cases[index].icon + "\n";

    // The drawings are independent: they run beside each other, and are checked in turn.
    std::future<ProgramRun> sharedRun =
        startDiagram({{"source", "x.icon: ./k.png\ny.icon: k.png\nw.icon: same.png"},
                      {"folder", deck.path().string()}});
    std::future<ProgramRun> refusedRun =
        startDiagram({{"source", refused}, {"folder", deck.path().string()}});
    std::future<ProgramRun> noFolderRun =
        startDiagram({{"source", "a.icon: k.png\nb.icon: ./k.png"}});
    std::future<ProgramRun> insideRun =
        startDiagram({{"source", "...@parts/inc\na -> z"}, {"folder", deck.path().string()}});
    std::future<ProgramRun> aboveRun =
        startDiagram({{"source", "...@../up\na"}, {"folder", deck.path().string()}});
    std::future<ProgramRun> unreadableRun =
        startDiagram({{"source", "a"}, {"folder", (deck.path() / "none").string()}});

    ProgramRun shared = sharedRun.get();
    std::string svg = shared.reply.value("svg", "");
    std::string url =
        "data:image/png;base64," +
        base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    // Three shapes name the same file in three ways, and each carries its own copy of the data
    // URL. Each search starts one past the last match, so three finds mean three separate copies.
    std::size_t first = svg.find(url);
    ASSERT_NE(first, std::string::npos) << shared.output.substr(0, 300);
    std::size_t second = svg.find(url, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(svg.find(url, second + 1), std::string::npos)
        << "a link that stays inside is followed";

    ProgramRun run = refusedRun.get();
    // One bad icon is enough to withhold the drawing: drawn() returns the problems alone, with no
    // svg, size or engine.
    EXPECT_EQ(run.reply.size(), 1u) << "nothing but the problems";
    ASSERT_EQ(run.reply["problems"].size(), std::size(cases)) << run.output.substr(0, 600);
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        EXPECT_EQ(run.reply["problems"][index]["message"], cases[index].message)
            << cases[index].icon;
    }
    // Without a folder every local icon fails; each failing shape has its problem.
    ProgramRun noFolder = noFolderRun.get();
    // The message repeats the icon as the diagram wrote it, with its "./", although the path is
    // cleaned before the folder is searched.
    ASSERT_EQ(noFolder.reply["problems"].size(), 2u) << noFolder.output;
    EXPECT_EQ(noFolder.reply["problems"][1]["message"],
              "The icon ./k.png is not a file in the deck folder.");

    ProgramRun inside = insideRun.get();
    // compileFiles() hands the compiler the .d2 files it finds under the deck folder, so an import
    // from a subfolder resolves and its label reaches the drawing.
    EXPECT_NE(inside.reply.value("svg", "").find("from the import"), std::string::npos)
        << inside.output.substr(0, 300);
    ProgramRun above = aboveRun.get();
    ASSERT_TRUE(above.reply.contains("problems")) << above.output.substr(0, 300);
    EXPECT_FALSE(above.reply.contains("svg"));
    ProgramRun unreadable = unreadableRun.get();
    // The folder is opened before anything is compiled, so one that is not there stops even a
    // diagram that uses no file.
    EXPECT_EQ(onlyProblem(unreadable),
              "the folder " + (deck.path() / "none").string() + " cannot be read");
}

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The sizes of the raster pictures that data URLs of `svg` embed, as their headers declare them.
std::vector<std::pair<std::uint32_t, std::uint32_t>> embeddedSizes(const std::string& svg) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    static const std::string marker = "data:image/";
    // Each round first moves past the marker it found, so a skipped URL cannot be found again and
    // the loop ends.
    for (std::size_t at = svg.find(marker); at != std::string::npos; at = svg.find(marker, at)) {
        at += marker.size();
        const std::size_t start = svg.find(";base64,", at);
        const std::size_t end = svg.find_first_of("\"'", at);
        // A base64 mark beyond the closing quote belongs to a later URL, so this one is not base64
        // and is passed over.
        if (start == std::string::npos || start > end) continue;
        const std::optional<Bytes> bytes = base64Decode(svg.substr(start + 8, end - start - 8));
        if (!bytes) continue;
        // What readHeader() does not know as a picture is left out of the list, so a count that is
        // too low shows in the comparison.
        if (const auto header = image::readHeader(*bytes))
            out.emplace_back(header->width, header->height);
    }
    return out;
}

// Icons and the pictures SVGs name keep to the budget of slide pictures: refused from their
// header when no decoder reads them smaller (a 35-byte GIF whose screen is 7999 by 7999, a
// progressive JPEG of 7999 by 7999) or when they are over the pixel cap, and a 7999 by 7999 PNG
// embedded at the size it is drawn. Each problem names the icon, or the picture the SVG names.
TEST(DiagramProgram, IconsAndSvgPicturesKeepToThePictureBudget) {
    TemporaryFolder deck;
    const std::string screen = text(testing_support::handGif(7999, 7999));
    const std::string progressive = text(testing_support::handJpeg(7999, 7999, true));
    deck.write("screen.gif", screen);
    deck.write("progressive.jpg", progressive);
    // 9000 by 9000 is 81 million pixels, over the cap of 64 million. 7999 by 7999 is 63,984,001,
    // just under it, so the other pictures get past the cap and meet the rule on decoding memory.
    // A header is enough here, as the refusal comes from the declared size.
    deck.write("huge.png", pngHeader(9000, 9000));
    // This one must be a whole picture, since it is really decoded and scaled down.
    deck.write("big.png", testing::greyPng(7999, 7999));
    const std::string screenUrl = "data:image/gif;base64," + base64Encode(asBytes(screen));
    deck.write("holds.svg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
               "<image href=\"" +
                   screenUrl + "\" width=\"10\" height=\"10\"/></svg>");

    const std::string refusal =
        " takes more memory to decode than a slide allows; save it smaller.";
    const struct {
        std::string icon;
        std::string message;
    } icons[] = {
        {"screen.gif", "The icon screen.gif" + refusal},
        {"progressive.jpg", "The icon progressive.jpg" + refusal},
        {"huge.png", "The icon huge.png has more than 64 million pixels; save it smaller."},
        {screenUrl, "The icon given as a data URL" + refusal},
        {"holds.svg", "The icon holds.svg holds a picture as a data URL that" + refusal},
    };
    std::string source;
    for (std::size_t index = 0; index < std::size(icons); ++index)
        source += "s" + std::to_string(index) + ".icon: \"" + icons[index].icon + "\"\n";
    // Validation is enough, because the icons are prepared before it returns. All five refusals
    // come in one reply, in the order of the shapes, so the index ties each message to its icon.
    ProgramRun checked =
        runDiagram({{"source", source}, {"folder", deck.path().string()}, {"validateOnly", true}});
    ASSERT_EQ(checked.reply["problems"].size(), std::size(icons)) << checked.output.substr(0, 600);
    for (std::size_t index = 0; index < std::size(icons); ++index)
        EXPECT_EQ(checked.reply["problems"][index]["message"], icons[index].message) << index;

    // Drawn in a shape of 100 by 100: embedded at most twice that.
    ProgramRun drawn =
        runDiagram({{"source", "a: {shape: image; icon: big.png; width: 100; height: 100}"},
                    {"folder", deck.path().string()}});
    // settingsFor() allows twice the shape's longer side, 2 × 100 = 200, and the square picture of
    // 7999 shrinks to 200 by 200.
    EXPECT_EQ(embeddedSizes(drawn.reply.value("svg", "")),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{200, 200}}))
        << drawn.output.substr(0, 300);

    // An SVG picture: its pictures embedded, at most twice its own size, or its one problem.
    const auto picture = [&](const std::string& body) {
        // The cases share this one file name, so they run one after another: each run has ended
        // before the next body is written.
        deck.write("picture.svg",
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                   "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"300\" height=\"150\">" +
                       body + "</svg>");
        return runDiagram({{"picture", "picture.svg"}, {"folder", deck.path().string()}});
    };
    const ProgramRun scaled =
        picture("<image xlink:href=\"big.png\" width=\"300\" height=\"150\"/>");
    // The limit follows the longer side of the SVG, 2 × 300 = 600. The picture is square, so it
    // becomes 600 by 600 even though its box is only 150 high.
    EXPECT_EQ(embeddedSizes(scaled.reply.value("svg", "")),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{600, 600}}))
        << scaled.output.substr(0, 300);
    for (const auto& [body, problem] : {
             std::pair{std::string("<image href=\"screen.gif\"/>"),
                       "The SVG picture names screen.gif, which" + refusal},
             std::pair{std::string("<image href=\"progressive.jpg\"/>"),
                       "The SVG picture names progressive.jpg, which" + refusal},
             std::pair{std::string("<g><image href=\"holds.svg\"/></g>"),
                       "The SVG picture names holds.svg, which holds a picture as a data URL "
                       "that" +
                           refusal},
         }) {
        SCOPED_TRACE(body);
        EXPECT_EQ(onlyProblem(picture(body)), problem);
    }

    // What converts the SVG sees what was checked: entities replaced, the attributes its document
    // type defaults made, and nothing else read from outside.
    const std::string hostname = [] {
        std::ifstream file("/etc/hostname");
        std::string line;
        std::getline(file, line);
        return line;
    }();
    // An empty name would be found in any text, and the checks below would say nothing about what
    // was read.
    ASSERT_FALSE(hostname.empty());
    // Puts the declarations in the document type inside the file itself, so each case can define
    // entities or default attributes before the body uses them.
    const auto document = [&](const std::string& type, const std::string& body) {
        deck.write("picture.svg", "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [" + type +
                                      "]>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                      "xmlns:xi=\"http://www.w3.org/2001/XInclude\" width=\"10\" "
                                      "height=\"10\">" +
                                      body + "</svg>");
        return runDiagram({{"picture", "picture.svg"}, {"folder", deck.path().string()}});
    };
    // The picture's URL stands only in the entity, and the image only names the entity. The
    // refusal therefore shows that the check sees the text after replacement.
    EXPECT_EQ(onlyProblem(document("<!ENTITY u \"" + screenUrl + "\">", "<image href=\"&u;\"/>")),
              "The SVG picture holds a picture as a data URL that" + refusal);
    // The image element is written without an href; the name comes from the declared default
    // alone, and is still checked.
    EXPECT_EQ(onlyProblem(document("<!ATTLIST image href CDATA \"screen.gif\">", "<image/>")),
              "The SVG picture names screen.gif, which" + refusal);
    for (const auto& [type, body] : {
             std::pair{std::string("<!ENTITY h SYSTEM \"file:///etc/hostname\">"),
                       std::string("<text>&h;</text>")},
             std::pair{std::string(), std::string("<xi:include href=\"/etc/hostname\" "
                                                  "parse=\"text\"/>")},
         }) {
        SCOPED_TRACE(body);
        // These documents are not refused. They are drawn with the outside reference gone, so both
        // the file's content and its name must be missing from the result, along with the document
        // type.
        const ProgramRun read = document(type, body);
        const std::string svg = read.reply.value("svg", "");
        ASSERT_FALSE(svg.empty()) << read.output.substr(0, 300);
        EXPECT_EQ(svg.find(hostname), std::string::npos) << svg;
        EXPECT_EQ(svg.find("hostname"), std::string::npos) << svg;
        EXPECT_EQ(svg.find("DOCTYPE"), std::string::npos) << svg;
    }
}

// A source of `count` shapes, each with one arrow to another.
std::string shapes(int count) {
    std::string source;
    // With 200 shapes n0 points to n3 and n199 to n196. As 7 and 200 share no factor, each shape
    // then has one arrow out and one in.
    for (int i = 0; i < count; ++i)
        source += "n" + std::to_string(i) + " -> n" + std::to_string((i * 7 + 3) % count) + "\n";
    return source;
}

TEST(DiagramProgram, DrawsADiagramWhoseRepliesAreFarLongerThanAPipeHolds) {
    // Two hundred shapes, each with the same 8 KiB icon: a summary and an SVG of megabytes,
    // where a pipe holds 64 KiB.
    TemporaryFolder deck;
    std::string png = pngHeader(1, 1);
    // Fills the file to 8,192 bytes with the top byte of a wrapping product, which gives varied
    // bytes that are the same on each run: 0x00, 0x9E, 0x3C and so on.
    for (std::uint32_t i = 0; png.size() < (8u << 10); ++i)
        png += static_cast<char>(i * 2654435761u >> 24);
    deck.write("k.png", png);
    std::string source = shapes(200);
    for (int i = 0; i < 200; ++i)
        source += "n" + std::to_string(i) + ".icon: k.png\n";
    ProgramRun run = runDiagram({{"source", source}, {"folder", deck.path().string()}});
    ASSERT_TRUE(run.reply.contains("svg")) << run.output.substr(0, 300);
    const std::string svg = run.reply["svg"];
    // 8,192 bytes become 10,924 in base64, and 200 of them make 2,184,800, which is over the
    // 2,097,152 bytes of 2 MiB before any markup is counted.
    EXPECT_GT(svg.size(), 2u << 20);
    const std::string url =
        "data:image/png;base64," +
        base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    int icons = 0;
    for (std::size_t at = svg.find(url); at != std::string::npos; at = svg.find(url, at + 1))
        ++icons;
    EXPECT_EQ(icons, 200);
    // The first, a middle and the last shape. The brackets around the name keep n0 from matching
    // inside a longer label.
    for (const char* shape : {">n0<", ">n100<", ">n199<"})
        EXPECT_NE(svg.find(shape), std::string::npos) << shape;
    deck.write("large.svg", svg);
    auto lint =
        process::run({"/usr/bin/xmllint", "--noout", (deck.path() / "large.svg").string()}, {});
    EXPECT_TRUE(lint.status.succeeded()) << lint.errorOutput;
}

TEST(DiagramProgram, FittingNeverTurnsADiagramThatDrawsInTimeIntoATimeOut) {
    // The deadline is set from this machine's time for the plain drawing, now: twice that and a
    // second, where fitting's further compiles (up to four, each nearly a plain drawing's work)
    // do not fit.
    const std::string source = shapes(200);
    const auto start = std::chrono::steady_clock::now();
    ProgramRun plain = runDiagram({{"source", source}});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(plain.reply.contains("svg")) << plain.output.substr(0, 300);
    // The setting takes whole seconds: a plain drawing of 1.3 s gives ceil(2.6) + 1 = 4 seconds.
    // The last of these is the reserve that drawn() keeps for the reply, so fitting has to stop
    // after 3.
    const int deadline = static_cast<int>(std::ceil(2 * took.count())) + 1;
    const Json target = {{"width", 800}, {"height", 450}};
    ProgramRun run = runDiagram({{"source", source}, {"target", target}},
                                {"CORVANE_DIAGRAM_DEADLINE_SECONDS=" + std::to_string(deadline)});
    ASSERT_TRUE(run.reply.contains("svg")) << deadline << " s: " << run.output.substr(0, 300);
    EXPECT_FALSE(run.reply.contains("problems"));
    // The plain layout, or one that fits better if there was time to find and draw it.
    if (run.reply["engine"] == "dagre" && run.reply["direction"] == "down") {
        EXPECT_EQ(run.reply["width"], plain.reply["width"]);
        EXPECT_EQ(run.reply["height"], plain.reply["height"]);
    } else {
        // The same measure as fit() without its cap: how far the picture can be scaled until one
        // side meets the target.
        const auto score = [&](const Json& reply) {
            return std::min(800 / reply["width"].get<double>(),
                            450 / reply["height"].get<double>());
        };
        EXPECT_GE(score(run.reply), 1.05 * score(plain.reply));
    }
}

// A product folder of its own whose driver is a stand-in: Node running a few lines that answer
// as the driver would and then stop, where the real driver never does.
class StandInDriver : public TemporaryFolder {
  public:
    // The program is copied as well as the script, because it looks for the driver relative to its
    // own place. The folder's unique path also stands in Node's command line, where a test can
    // search for what is left running.
    explicit StandInDriver(const std::string& script) {
        fs::create_directories(path() / "bin");
        fs::copy_file(programs::programPath(programs::Program::diagram), path() / "bin/diagram");
        write("share/corvane/diagram/driver.mjs", script);
    }
};

// A request outgrows the pipe, so the program writes it as the driver reads; a driver that reads
// nothing is ended at the deadline all the same.
TEST(DiagramProgram, ADriverThatReadsNoRequestIsEndedAtTheDeadline) {
    // The ready line lets the measurer start, so the run gets as far as the request. The timer
    // keeps Node alive with its input paused; without it Node would end by itself and the deadline
    // would not be tested.
    const StandInDriver driver(
        R"(process.stdout.write('{"ready":true}\n'); process.stdin.pause(); setInterval(() => {}, 1000);)");
    ProgramRun run = runProgram(driver.path() / "bin/diagram", R"({"source":"a -> b"})",
                                {"CORVANE_DIAGRAM_DEADLINE_SECONDS=1"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(onlyProblem(run), "The layout took longer than 1 seconds; simplify the diagram.");
    EXPECT_TRUE(testing_support::processesNaming(driver.path().string()).empty());
}

TEST(DiagramProgram, SaysTheMeasurerEndedOrCutItsReplyRatherThanThatItWasSlow) {
    // The cut reply has 17 bytes, the number the message must give. Node exits in the callback of
    // the write, so those bytes have gone out first.
    const struct {
        const char* afterRequest;
        const char* message;
    } cases[] = {
        {R"(process.stdout.write('{"handle":1,"shap', () => process.exit(0));)",
         "The diagram could not be drawn: the driver's reply was cut off after 17 bytes"},
        {"process.exit(0);", "The diagram could not be drawn: the driver ended without a reply"},
    };
    for (const auto& c : cases) {
        const StandInDriver driver(
            std::string(R"(process.stdout.write('{"ready":true}\n'); let got = '';)") +
            "process.stdin.on('data', (d) => { got += d; if (got.includes('\\n')) {" +
            c.afterRequest + "} });");
        ProgramRun run = runProgram(driver.path() / "bin/diagram", R"({"source":"a -> b"})");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(onlyProblem(run), c.message);
    }
}

struct Laid {
    int width = 0;
    int height = 0;
};

// A reply without a size gives 0 by 0, and the comparisons of the two layouts then stop the test.
Laid laidOut(const ProgramRun& run) {
    return {run.reply.value("width", 0), run.reply.value("height", 0)};
}

TEST(DiagramProgram, KeepsARefittedLayoutOnlyWhenItFitsFivePercentBetter) {
    // Naming the engine limits fitted() to dagre, so only the directions down and right compete.
    // Down is the plain layout again and takes its score without a compile.
    const std::string source = "vars: {d2-config: {layout-engine: dagre}}\na -> b -> c -> d";
    // The drawings are independent but for the targets made of the first two's sizes: those two
    // run beside the one that needs no size, and the others beside each other after them.
    std::future<ProgramRun> plainRun = startDiagram({{"source", source}});
    // The direction is put in front of the source just as fitted() does it, so this size is the
    // one the fitting will get.
    std::future<ProgramRun> rightRun = startDiagram({{"source", "direction: right\n" + source}});
    std::future<ProgramRun> ownRun = startDiagram({{"source", "direction: left\na -> b -> c -> d"},
                                                   {"target", {{"width", 100}, {"height", 4000}}}});
    const Laid plain = laidOut(plainRun.get());
    const Laid right = laidOut(rightRun.get());
    // The target below needs both facts: the plain layout must be the taller one and the right one
    // the wider, so that each is held back by a different side.
    ASSERT_GT(plain.height, right.height);
    ASSERT_GT(right.width, plain.width);
    // The plain layout scores 0.5 by its height; the right one by its width.
    auto tried = [&](double factor) {
        // Say plain is 100 by 400 and right 400 by 100. With a factor of 1.05 the target is 210 by
        // 200: plain scores min(2.1, 0.5) = 0.5 and right min(0.525, 2) = 0.525. The factor is
        // thus the ratio of the two scores.
        Json target = {{"width", factor * 0.5 * right.width}, {"height", 0.5 * plain.height}};
        return startDiagram({{"source", source}, {"target", target}});
    };
    // The tiny addition keeps rounding from putting the score just below the threshold. At 1.04
    // the right layout still fits better, but not by enough.
    std::future<ProgramRun> betterRun = tried(1.05 + 1e-9);
    std::future<ProgramRun> notEnoughRun = tried(1.04);
    // Sequence and grid roots keep their layout; a root's own direction stays.
    const Json wide = {{"width", 4000}, {"height", 0.5 * plain.height}};
    // worthFitting() turns both roots away before any other layout is compiled, although the wide
    // target would suit a layout to the right.
    const std::string fixedRoots[] = {"shape: sequence_diagram\na -> b -> c -> d",
                                      "grid-columns: 1\na\nb\nc\nd"};
    std::vector<std::future<ProgramRun>> fixedRuns;
    for (const std::string& fixed : fixedRoots)
        fixedRuns.push_back(startDiagram({{"source", fixed}, {"target", wide}}));

    ProgramRun better = betterRun.get();
    EXPECT_EQ(better.reply["direction"], "right") << better.output.substr(0, 200);
    EXPECT_EQ(better.reply["engine"], "dagre");
    EXPECT_EQ(better.reply["width"], right.width);
    ProgramRun notEnough = notEnoughRun.get();
    EXPECT_EQ(notEnough.reply["direction"], "down");
    EXPECT_EQ(notEnough.reply["width"], plain.width);
    for (std::size_t index = 0; index < std::size(fixedRoots); ++index) {
        ProgramRun run = fixedRuns[index].get();
        EXPECT_EQ(run.reply["direction"], "down") << fixedRoots[index] << run.output.substr(0, 200);
        EXPECT_EQ(run.reply["engine"], "dagre");
    }
    ProgramRun own = ownRun.get();
    // A direction written in the source is not replaced: fitted() then compiles the source as it
    // stands, even for a target as narrow and tall as this one.
    EXPECT_EQ(own.reply["direction"], "left");
}

TEST(DiagramProgram, PastTheDeadlineRepliesOnlyTheTimeOutAndLeavesNoNode) {
    const testing::DiagramProductFolder prefix;
    Json request = {{"source", testing::connectedShapes(60)},
                    {"target", {{"width", 800}, {"height", 450}}}};
    ProgramRun run =
        runProgram(prefix.program(), request.dump(), {"CORVANE_DIAGRAM_DEADLINE_SECONDS=1"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(onlyProblem(run), "The layout took longer than 1 seconds; simplify the diagram.");
    // The folder is this test's own, so drawings of tests running beside it are not counted. Both
    // the program and the driver it starts would show up by that path.
    EXPECT_TRUE(testing_support::processesNaming(prefix.path().string()).empty());
}

TEST(DiagramProgram, NodeEndsWithTheProgramWhicheverSignalEndsIt) {
    // SIGKILL cannot be caught, so the program gets no chance to end Node itself; Node has to end
    // all the same.
    for (int signal : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        const testing::DiagramProductFolder prefix;
        process::SpawnOptions options;
        options.input = process::Stream::pipe;
        process::Child diagram = process::Child::spawn({prefix.program().string()}, options);
        // 1,000 shapes keep D2 busy far longer than the test waits.
        const std::string request = Json{{"source", testing::connectedShapes(1000)}}.dump();
        // The test writes to the pipe itself, in one call. The thousand lines come to less than 14
        // KB, below the 64 KiB a pipe holds, so the write does not wait for the program to read.
        ASSERT_EQ(::write(diagram.input().get(), request.data(), request.size()),
                  ssize_t(request.size()));
        // Closing the pipe gives the program the end of its input, and so the whole request.
        diagram.input().reset();
        // The signal must not be sent before Node runs, or there would be nothing to outlive the
        // program. The records are kept to follow these same processes afterwards.
        const std::vector<process::ProcessRecord> node =
            testing_support::awaitProcessesNaming(prefix.driver(), 1, std::chrono::seconds(60));
        ASSERT_EQ(node.size(), 1u);
        diagram.sendSignal(signal);
        // The program must end by the signal itself, not turn it into an exit code, so that
        // whoever started it can see why it ended.
        EXPECT_EQ(diagram.wait().signal, signal);
        EXPECT_TRUE(testing_support::allEndWithin(node, std::chrono::seconds(1)));
    }
}

}  // namespace
}  // namespace corvane::diagram
