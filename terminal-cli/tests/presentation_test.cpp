// The presentation commands of the tool, run as the real program against the fake service:
// the requests the command line sends, decks loaded from manifests and drawn by the real slide
// renderer (fonts pinned to DejaVu), PDF import through poppler, and diagram records copied out
// and turned into images.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <tuple>

#include "../../platform/tests/support/hand_pictures.hpp"
#include "../../platform/tests/support/processes.hpp"
#include "../../platform/tests/support/resident_memory.hpp"
#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal/model.hpp"
#include "support/pictures.hpp"
#include "support/tool_layout.hpp"

namespace corvane::terminal_cli {
namespace {

using json::MutableValue;
using testing::Picture;
using testing::ToolLayout;
namespace fs = std::filesystem;

// A full UUID in upper case. Tests put it in CORVANE_SESSION_ID and expect the same text back as
// "sessionID" in the request, so a change of case on the way would show as a mismatch.
constexpr std::string_view deckSession = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
// The key the fake service's answer table is indexed by; answering() files its one reply under it.
const std::string presentationSelector = "presentationCommand:reply:";

// The pinned fonts, and the session id only where a test asks for one.
std::vector<std::string> toolEnvironment(std::vector<std::string> extra = {}) {
    // Outside a Corvane terminal unless a test names the session.
    extra.insert(extra.begin(), "CORVANE_SESSION_ID");
    // Fontconfig reads this file in place of the system's configuration. Which lines overflow a
    // slide and which characters lack a glyph depend on the fonts, so without the pin the
    // validation tests would vary with the machine.
    extra.push_back("FONTCONFIG_FILE=" CORVANE_TEST_FONTS_CONF);
    return extra;
}

// The fake's answers: every presentation request gets `data`.
std::string answering(std::string_view data) {
    // The reply goes in as a text, not as nested JSON: answering("{}") gives
    // {"presentationCommand:reply:":{"data":"{}"}}. Encoding through MutableValue escapes the
    // quotes inside it, which joining strings by hand would have to do itself.
    MutableValue answer = MutableValue::object();
    answer.set("data", data);
    MutableValue answers = MutableValue::object();
    answers.set(presentationSelector, std::move(answer));
    return answers.encode();
}

// Parsing and encoding again with sorted keys lets two JSON texts be compared as strings whatever
// the order of their members. An expected text compared with lastRequest() must go through this
// too, or be written with its keys already sorted.
std::string sortedForm(std::string_view json) {
    return MutableValue::parse(json).encode(json::EncodeOptions{.sortKeys = true});
}

// The last request the fake logged, in sorted compact form.
std::string lastRequest(const ToolLayout& layout) {
    // The first argument of a logged request is its JSON text. With an empty log the placeholder
    // comes back, so a command that sent nothing shows up as a readable mismatch instead of back()
    // being called on an empty list.
    const auto logged = layout.requests();
    if (logged.empty()) return "nothing sent";
    return sortedForm(logged.back().arguments.at(0));
}

// The id stands in a comment on the slide's first line, so the body starts one line further down.
// Issues and the --slide option refer to a slide by this id, not by its title.
std::string slideText(const std::string& id, const std::string& body) {
    return "<!-- id: " + id + " -->\n" + body;
}

std::string deckOf(const std::vector<std::string>& slides, std::string_view aspect = "16:9") {
    std::string text = "---\ndeck: 1\ntitle: Talk\naspect: " + std::string(aspect) + "\n---\n\n";
    for (std::size_t index = 0; index < slides.size(); ++index) {
        // The separator goes between slides only: one before the first would follow the closing
        // line of the front matter and read as an empty slide.
        if (index > 0) text += "\n\n---\n\n";
        text += slides[index];
    }
    return text + "\n";
}

// A deck folder in the layout with its manifest, as the service would answer for it.
struct DeckFixture {
    // The folder that relative picture names such as "assets/big.png" are resolved in. Tests put
    // their picture files here before they run the tool.
    fs::path folder;
    // Open to change after construction: tests add issues, assets and rendered files to it.
    // reply() encodes it as it is at that moment, so such changes have to come before the call to
    // answering(fixture.reply()).
    core::PresentationManifest manifest;

    // Writes the deck to disk and fills in a manifest that agrees with it. "D1", "H1" and "R1" are
    // plain markers, chosen so that a test can tell in the printed output which manifest member a
    // value came from.
    DeckFixture(const ToolLayout& layout, const std::string& text) {
        folder = layout.root() / "talk";
        fs::create_directories(folder);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before any tool process opens it. The other one-line writes in these tests rely on the
        // same.
        std::ofstream(folder / "deck.md") << text;
        manifest.id = "D1";
        manifest.deckFile = (folder / "deck.md").string();
        manifest.text = text;
        manifest.textHash = "H1";
        manifest.theme = core::PresentationTheme::technical();
        manifest.revision = "R1";
    }
    // The manifest is encoded by the program's own encoder and parsed back, so that it is nested
    // in the reply as an object. Setting the encoded text directly would make it a string member.
    std::string reply() const {
        MutableValue out = MutableValue::object();
        out.set("accepted", true);
        out.set("manifest", MutableValue::parse(json::encode(manifest)));
        return out.encode();
    }
};

// Ten slides with ids s1 to s10, of which only s5 is too long for its page: its code block has 40
// lines. Validation counts on that one overflow, and the export on a number of slides that needs
// two digits.
std::vector<std::string> tenSlides() {
    std::vector<std::string> slides;
    std::string lines;
    for (int index = 0; index < 40; ++index)
        lines += "line " + std::to_string(index) + "\n";
    for (int index = 1; index <= 10; ++index) {
        const std::string id = "s" + std::to_string(index);
        // The code block's closing fence needs no line feed before it, as each of the 40 lines
        // already ends in one.
        slides.push_back(slideText(id, index == 5 ? "# Long\n\n```\n" + lines + "```"
                                                  : "# Slide " + std::to_string(index)));
    }
    return slides;
}

// Pins how command-line words map to the JSON request: one request for each command, the service's
// reply printed as it came, and option values that cannot be used left out of the request instead
// of failing the command.
TEST(TerminalCliPresentationCommand, WordsBecomeOneRequest) {
    ToolLayout layout;
    layout.startHelper(answering(R"({"accepted":true})"));
    const std::string root = layout.root().string();
    // Read only by the save at the end of the test, which must send exactly this text.
    std::ofstream(layout.root() / "new.md") << "---\ndeck: 1\n---\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string request;
        std::vector<std::string> environment = {};
        // Standard input for the run. It is empty here, so no case can be waiting for input from
        // the test's own terminal.
        std::string input = "";
    };
    const std::string session(deckSession);
    // The cases fix the less obvious rules. An option takes the next word even if it looks like an
    // option, and the last one wins: --title A --title --theme gives the title "--theme". Empty
    // values, "seven" as a number and "-1" for --reports-after are dropped, while "+3" reads as 3.
    // "on" is true unless --off is given. "quarterly" goes out as a name, but "deck.md" becomes a
    // path under the working folder, and "./talk" is joined to that folder without being tidied.
    const std::vector<Case> cases{
        {{"presentation", "create", "./talk", "--title", "Demo"},
         R"({"action":"presentation-create","path":")" + root + R"(/./talk","title":"Demo"})"},
        {{"presentation", "create", "./talk", "--title", "Demo", "--theme", ""},
         R"({"action":"presentation-create","path":")" + root + R"(/./talk","sessionID":")" +
             session + R"(","title":"Demo"})",
         {"CORVANE_SESSION_ID=" + session}},
        {{"presentation", "create", "t", "--title", "A", "--title", "--theme"},
         R"({"action":"presentation-create","path":")" + root + R"(/t","title":"--theme"})"},
        {{"presentation", "control", "next", "--off", "--show", "S1", "--expect", "7", "--id",
          "C1"},
         R"({"action":"presentation-control","command":"next","commandID":"C1",)"
         R"("expectSequence":7,"on":false,"show":"S1"})"},
        {{"presentation", "control", "set", "--expect", "seven", "--value", "", "--deck", "q"},
         R"({"action":"presentation-control","command":"set","deck":"q","on":true})"},
        {{"presentation", "events"}, R"({"action":"presentation-events","waitMilliseconds":0})"},
        {{"presentation", "events", "--wait-ms", "60000", "--after", "+3", "--reports-after", "-1"},
         R"({"action":"presentation-events","after":3,"waitMilliseconds":60000})"},
        {{"presentation", "remove", "quarterly"},
         R"({"action":"presentation-remove","deck":"quarterly"})"},
        {{"presentation", "remove", "deck.md"},
         R"({"action":"presentation-remove","deck":")" + root + R"(/deck.md"})"},
        {{"presentation", "show", "--device", "Phone"},
         R"({"action":"presentation-show","device":"Phone"})"},
    };
    for (const Case& c : cases) {
        // The log grows over the whole loop, so the count is taken anew for each case. Comparing
        // it afterwards catches a command that sends twice, which a look at the last request alone
        // would miss.
        const std::size_t before = layout.requests().size();
        const auto run =
            layout.run(c.arguments, toolEnvironment(c.environment), c.input, layout.root());
        EXPECT_EQ(run.exitCode, 0) << c.arguments[1] << run.errorOutput;
        EXPECT_EQ(run.output, "{\"accepted\":true}\n");
        EXPECT_EQ(layout.requests().size(), before + 1);
        EXPECT_EQ(lastRequest(layout), sortedForm(c.request)) << c.arguments[1];
    }

    // A save sends the file's text and a new upper-case UUID.
    ASSERT_EQ(layout
                  .run({"presentation", "save", "D1", "--base", "H", "--file", "new.md"},
                       toolEnvironment(), std::nullopt, layout.root())
                  .exitCode,
              0);
    // The request holds an id made up for this run, so it cannot be compared as a whole like the
    // cases above; its members are checked one by one.
    const MutableValue save = MutableValue::parse(layout.requests().back().arguments.at(0));
    EXPECT_EQ(*save.find("text")->string(), "---\ndeck: 1\n---\n");
    EXPECT_EQ(*save.find("base")->string(), "H");
    const std::string requestID = *save.find("requestID")->string();
    // ASSERT stops the test here if the text is no UUID, since the next line dereferences the
    // parsed value.
    ASSERT_TRUE(Uuid::parse(requestID));
    // Parsing accepts a UUID and text() writes it in its standard form; equality shows that the id
    // was sent in that form already.
    EXPECT_EQ(Uuid::parse(requestID)->text(), requestID);
}

// The fake service is running and would answer, so an empty log at the end shows that the tool
// refused on its own and not that it had nobody to talk to.
TEST(TerminalCliPresentationCommand, UsageFailuresSendNothing) {
    ToolLayout layout;
    layout.startHelper(answering("{}"));
    // Missing required options, an option without its value, a word too many and unknown
    // subcommands all end the same way. So does --help: it prints the usage to standard error and
    // exits with 1, like a mistake.
    const std::vector<std::vector<std::string>> cases{
        {"presentation"},
        {"presentation", "list", "--device"},
        {"presentation", "create", "./talk"},
        {"presentation", "import", "slides.pdf"},
        {"presentation", "export", "talk"},
        {"presentation", "diagram", "render", "a.d2", "b.d2"},
        {"presentation", "diagram", "draw", "a.d2"},
        {"presentation", "frob"},
        {"presentation", "--help"},
    };
    for (const auto& arguments : cases) {
        const auto run = layout.run(arguments, toolEnvironment());
        EXPECT_EQ(run.exitCode, 1) << arguments.back();
        EXPECT_EQ(run.errorOutput, std::string(PresentationCLI::usage) + "\n") << arguments.back();
        EXPECT_EQ(run.output, "");
    }
    // Checked once after the loop, which is enough: the log keeps the requests of all the runs.
    EXPECT_TRUE(layout.requests().empty());
}

// Validation joins two sources in a fixed order: first the issues the service put in the manifest,
// then those the tool finds by laying the slides out itself. The deck is built so that each source
// has something to report.
TEST(TerminalCliPresentationDecks, ValidatePrintsTheManifestIssuesThenTheLayoutCheck) {
    ToolLayout layout;
    // Slide s11's title has characters that no font of the pinned ones has.
    std::vector<std::string> slides = tenSlides();
    // Appended after the ten slides, so its issue must come after the overflow of s5 if the layout
    // check goes through the slides in deck order.
    slides.push_back(slideText("s11", "# 你好"));
    DeckFixture fixture(layout, deckOf(slides));
    // An issue of the deck as a whole: it has a line but no slide id. It must appear first, and
    // without a "slideID" member.
    fixture.manifest.issues.push_back({core::PresentationIssue::Severity::warning, "theme-missing",
                                       "The theme is missing.", std::nullopt, 3});
    layout.startHelper(answering(fixture.reply()));
    const auto run = layout.run({"presentation", "validate", "talk"}, toolEnvironment());
    // Exit code 0 although one of the issues is an error: validate succeeds when it could do the
    // check, whatever the check found. Callers have to read the counts.
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    // Besides the deck, the request carries a time limit of 12 seconds for the service's answer.
    // The literal is written with its keys in sorted order because lastRequest() returns them so.
    EXPECT_EQ(lastRequest(layout), R"({"action":"presentation-manifest",)"
                                   R"("answerWithinMilliseconds":12000,"deck":"talk"})");
    const MutableValue printed = MutableValue::parse(run.output);
    EXPECT_EQ(*printed.find("deck")->string(), "D1");
    EXPECT_EQ(*printed.find("revision")->string(), "R1");
    EXPECT_EQ(*printed.find("textHash")->string(), "H1");
    // Counts cover both sources together: 1 error and 2 warnings make up the three issues listed.
    // The service's issue is a warning, so the layout check supplies one of each kind.
    EXPECT_EQ(*printed.find("errors")->numberText(), "1");
    EXPECT_EQ(*printed.find("warnings")->numberText(), "2");
    const auto& issues = printed.find("issues")->elements();
    // ASSERT, because the lines below index the first three elements.
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(*issues[0].find("code")->string(), "theme-missing");
    // The member is left out altogether when an issue has no slide; it is not written as null.
    EXPECT_EQ(issues[0].find("slideID"), nullptr);
    EXPECT_EQ(*issues[1].find("code")->string(), "overflow");
    EXPECT_EQ(*issues[1].find("slideID")->string(), "s5");
    EXPECT_EQ(*issues[2].find("code")->string(), "missing-glyphs");
    EXPECT_EQ(*issues[2].find("slideID")->string(), "s11");

    // The printed form is the one python's json module writes with indent 2 and sorted keys.
    process::RunOptions options;
    // Python reads the tool's output and prints it anew. Equal texts mean that indentation, key
    // order, number forms and the final line feed all agree, and ensure_ascii=False keeps
    // characters beyond ASCII unescaped on both sides.
    options.input = run.output;
    const auto python = process::run({"/usr/bin/python3", "-c",
                                      "import json,sys; print(json.dumps(json.load(sys.stdin), "
                                      "indent=2, sort_keys=True, ensure_ascii=False))"},
                                     options);
    EXPECT_EQ(run.output, python.output);
}

// Covers which file a picture is drawn from, how a slide is picked by id, and what happens when
// the service's reply has no manifest.
TEST(TerminalCliPresentationDecks, ManifestRepliesAndSlideChoice) {
    ToolLayout layout;
    // The folder's picture is red, the rendered file under the same name blue: the rendered
    // file wins.
    DeckFixture fixture(layout, deckOf({slideText("intro", "# Intro"),
                                        "<!-- id: pic; layout: image -->\n![Pic](pic.png)"}));
    // Writes a one-colour PNG of 64 by 36 pixels. That is the 16:9 shape of the slide, so the
    // picture can cover it without bars and the centre pixel is sure to lie inside.
    const auto solidPng = [](const fs::path& file, double red, double blue) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 36);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, red, 0, blue);
        cairo_paint(cr);
        // The drawing context is released before the surface is written; the surface has its own
        // reference and lives until it is destroyed below.
        cairo_destroy(cr);
        cairo_surface_write_to_png(surface, file.c_str());
        cairo_surface_destroy(surface);
    };
    solidPng(fixture.folder / "pic.png", 1, 0);
    solidPng(layout.root() / "rendered.png", 0, 1);
    fixture.manifest.assets.push_back({"pic.png", 0, "x"});
    // The entry pairs the name used in the deck with a file elsewhere. Both files exist and can be
    // read, so the colour of the slide tells which one was taken.
    fixture.manifest.rendered = std::vector<core::PresentationManifest::Rendered>{
        {"pic.png", (layout.root() / "rendered.png").string(), 0, "y", std::nullopt}};
    layout.startHelper(answering(fixture.reply()));

    const fs::path out = layout.root() / "pic-preview.png";
    // The deck is given as its folder's path here, while other tests name it "talk"; the manifest
    // in the reply is the same either way.
    const auto shown = layout.run({"presentation", "preview", fixture.folder.string(), "--slide",
                                   "pic", "--out", out.string()},
                                  toolEnvironment());
    ASSERT_EQ(shown.exitCode, 0) << shown.errorOutput;
    EXPECT_EQ(shown.output, "{\n  \"preview\": \"" + out.string() + "\"\n}\n");
    const Picture picture(out);
    // The size must be right before a pixel is sampled, so this one is an ASSERT.
    ASSERT_EQ(picture.width(), 1280);
    EXPECT_EQ(picture.height(), 720);
    // The centre of the 1280 by 720 slide, as alpha, red, green, blue: opaque blue. Had the
    // folder's own picture been drawn, it would be 0xFFFF0000.
    EXPECT_EQ(picture.at(640, 360), 0xFF0000FFu);

    // The slide's id is "intro" and its title "Intro". The failure shows that the choice goes by
    // id, that upper and lower case differ, and that the title is not tried.
    const auto missing =
        layout.run({"presentation", "preview", "talk", "--slide", "Intro"}, toolEnvironment());
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.errorOutput, "No slide \u201cIntro\u201d in that deck.\n");

    // The fake's answers are set when it starts, so another reply needs a stop and a new start.
    layout.stopHelper();
    layout.startHelper(answering(R"({"accepted":false,"error":"x"})"));
    const auto none = layout.run({"presentation", "validate", "talk"}, toolEnvironment());
    EXPECT_EQ(none.exitCode, 1);
    // The "error" text of the reply is not passed on: a reply without a manifest gets the tool's
    // own sentence.
    EXPECT_EQ(none.errorOutput, "No manifest for that deck.\n");
}

// The tool asks the service to answer a manifest with what is drawn within its own limit. What
// was still being drawn then is warned of by validate; an export refuses, writing nothing, as
// does a preview of a slide with such a drawing, while another slide previews.
TEST(TerminalCliPresentationDecks, DrawingsStillUnderWayAreWarnedOfAndHoldBackAnExport) {
    ToolLayout layout;
    DeckFixture fixture(
        layout, deckOf({slideText("plain", "# Plain"), slideText("drawn",
                                                                 "# Drawn\n\n```d2\na -> b\n```\n\n"
                                                                 "```d2\nc -> d\n```")}));
    for (const std::int64_t line : {13, 17})
        fixture.manifest.issues.push_back({core::PresentationIssue::Severity::warning,
                                           std::string(core::pendingDrawingCode),
                                           "This diagram is still being drawn; ask again in a "
                                           "moment.",
                                           "drawn", line});
    layout.startHelper(answering(fixture.reply()));

    const auto validated = layout.run({"presentation", "validate", "talk"}, toolEnvironment());
    ASSERT_EQ(validated.exitCode, 0) << validated.errorOutput;
    const MutableValue printed = MutableValue::parse(validated.output);
    // Both pending drawings count as warnings and none as an error, and validate still exits with
    // 0.
    EXPECT_EQ(*printed.find("warnings")->numberText(), "2");
    EXPECT_EQ(*printed.find("errors")->numberText(), "0");

    const struct {
        std::vector<std::string> arguments;
        // An empty text marks the case that must succeed; the loop then checks the exit code only.
        std::string refusal;
    } cases[] = {
        {{"presentation", "export", "talk", "--pdf", "talk.pdf"},
         "2 drawings of the deck are still being drawn; ask again in a moment."},
        {{"presentation", "export", "talk", "--images", "out"},
         "2 drawings of the deck are still being drawn; ask again in a moment."},
        {{"presentation", "preview", "talk", "--slide", "drawn"},
         "2 drawings of the slide are still being drawn; ask again in a moment."},
        {{"presentation", "preview", "talk", "--slide", "plain", "--out", "plain.png"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const auto run = layout.run(c.arguments, toolEnvironment(), std::nullopt, layout.root());
        if (c.refusal.empty()) {
            EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
            continue;
        }
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.errorOutput, c.refusal + "\n");
    }
    // Neither the PDF nor the images folder exists, so the refusal came before the export created
    // anything. The one preview without a pending drawing did write its file.
    EXPECT_FALSE(fs::exists(layout.root() / "talk.pdf"));
    EXPECT_FALSE(fs::exists(layout.root() / "out"));
    EXPECT_TRUE(fs::exists(layout.root() / "plain.png"));
}

// Without --out, each preview gets a new file of its own, named at random and readable by its
// owner only.
TEST(TerminalCliPresentationDecks, PreviewsGoToNewPrivateFilesInTheTemporaryFolder) {
    ToolLayout layout;
    DeckFixture fixture(layout, deckOf({slideText("intro", "# Intro")}));
    layout.startHelper(answering(fixture.reply()));
    const fs::path temporary = layout.root() / "tmp";
    fs::create_directory(temporary);
    // A set, so that two runs that chose the same name would leave one entry and fail the count at
    // the end.
    std::set<std::string> written;
    for (int index = 0; index < 2; ++index) {
        // "wide" is no number, and the preview comes out at the width of 1280 that a run without
        // --width gives; the command does not fail over it.
        const auto run = layout.run({"presentation", "preview", "talk", "--width", "wide"},
                                    toolEnvironment({"TMPDIR=" + temporary.string()}));
        ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
        const std::string path = *MutableValue::parse(run.output).find("preview")->string();
        written.insert(path);
        // The name ends in eight upper-case hexadecimal digits, and its folder is the one from
        // TMPDIR, not a fixed /tmp.
        EXPECT_TRUE(std::regex_match(
            path, std::regex(temporary.string() + "/corvane-slide-[0-9A-F]{8}\\.png")))
            << path;
        struct stat status {};
        // lstat looks at the entry itself, so the mode below is that of the new file and not of
        // something a link points to.
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(Picture(path).width(), 1280);
    }
    EXPECT_EQ(written.size(), 2u);
}

// Images and a PDF are asked for in one command first, then the PDF alone. When both are named,
// only the images are made.
TEST(TerminalCliPresentationDecks, ExportsImagesAndPdf) {
    ToolLayout layout;
    DeckFixture fixture(layout, deckOf(tenSlides()));
    layout.startHelper(answering(fixture.reply()));
    const auto images =
        layout.run({"presentation", "export", "talk", "--images", "out", "--pdf", "x.pdf"},
                   toolEnvironment(), std::nullopt, layout.root());
    ASSERT_EQ(images.exitCode, 0) << images.errorOutput;
    const MutableValue listed = MutableValue::parse(images.output);
    // A single member, "images": the output does not mention the PDF that was also asked for, and
    // further down the file is shown not to exist.
    ASSERT_EQ(listed.members().size(), 1u);
    const auto& paths = listed.find("images")->elements();
    ASSERT_EQ(paths.size(), 10u);
    for (int index = 1; index <= 10; ++index) {
        // File names start with the slide's position in two digits, then its id: slide 1 gives
        // "01-s1.png" and slide 10 "10-s10.png". The padding keeps them in deck order when sorted
        // by name.
        const fs::path expected = layout.root() / "out" /
                                  ((index < 10 ? "0" : "") + std::to_string(index) + "-s" +
                                   std::to_string(index) + ".png");
        EXPECT_EQ(*paths[index - 1].string(), expected.string());
        // ImageMagick reads the size independently of the program's own code. Exported images are
        // 1920 by 1080, larger than the 1280 by 720 of a preview.
        const auto identify =
            process::run({"/usr/bin/identify", "-format", "%wx%h", expected.string()}, {});
        EXPECT_EQ(identify.output, "1920x1080") << expected;
    }
    EXPECT_FALSE(fs::exists(layout.root() / "x.pdf"));

    const auto pdf = layout.run({"presentation", "export", "talk", "--pdf", "x.pdf"},
                                toolEnvironment(), std::nullopt, layout.root());
    ASSERT_EQ(pdf.exitCode, 0) << pdf.errorOutput;
    const fs::path file = layout.root() / "x.pdf";
    // The page count is printed as the text "10", not as a number, and a relative output path is
    // printed as an absolute one.
    EXPECT_EQ(pdf.output, "{\n  \"pages\": \"10\",\n  \"pdf\": \"" + file.string() + "\"\n}\n");
    const auto info = process::run({"/usr/bin/pdfinfo", file.string()}, {});
    // The line feed belongs to the expected text: without it a count such as 100 would match as
    // well.
    EXPECT_NE(info.output.find("Pages:           10\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Page size:       960 x 540 pts"), std::string::npos);
}

// Validation decodes and fits the deck's pictures as the export does: the pictures it names as
// unreadable are exactly those the exported pages show as missing, and pictures the export fits
// on their slide are no overflow. An SVG picture the service did not draw (its conversion took
// too long) is named by the service's issue alone.
TEST(TerminalCliPresentationDecks, ValidationNamesThePicturesTheExportShowsAsMissing) {
    ToolLayout layout;
    DeckFixture fixture(layout,
                        deckOf({slideText("square", "# Square\n\n![Square](assets/square.png)"),
                                slideText("tall", "# Tall\n\n![Tall](assets/tall.pdf)"),
                                slideText("huge", "# Huge\n\n![Huge](assets/huge.png)"),
                                slideText("noise", "# Noise\n\n![Noise](assets/noise.png)"),
                                slideText("bitmap", "# Bitmap\n\n![Bitmap](assets/old.bmp)"),
                                slideText("vector", "# Vector\n\n![Vector](assets/slow.svg)")}));
    const fs::path assets = fixture.folder / "assets";
    fs::create_directories(assets);
    // Makes a picture with ImageMagick. An ASSERT inside a lambda leaves only the lambda, so after
    // a failure here the test goes on and reports the later mismatches too.
    const auto converted = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "/usr/bin/convert");
        const auto made = process::run(arguments, {});
        ASSERT_TRUE(made.status.succeeded()) << made.errorOutput;
    };
    converted({"-size", "800x800", "xc:green", (assets / "square.png").string()});
    converted({"-size", "20x20", "xc:green", (assets / "old.bmp").string()});
    // A page 200 points wide and 14400 high, far taller than a slide. It has to be scaled down to
    // fit, and the check must not call it an overflow.
    testing::writeCairoPdf(assets / "tall.pdf", {{200, 14400}});
    // A valid PNG grown to 9000 by 9000 pixels in its header.
    converted({"-size", "20x20", "xc:green", (assets / "huge.png").string()});
    {
        // The file has to be open for reading as well as writing: opening it for output alone
        // would empty it. The enclosing block closes it before the tool reads the picture.
        std::fstream huge(assets / "huge.png", std::ios::in | std::ios::out | std::ios::binary);
        // A PNG starts with 8 bytes of signature, then the first chunk's 4 bytes of length and 4
        // of type, so the width begins at offset 16 and the height at 20.
        huge.seekp(16);
        // 0x2328 is 9000, written twice with the high byte first. The length is passed explicitly
        // because the text begins with a zero byte. That claims 81 million pixels, over the limit
        // of 64 million, while the data behind it is still that of a 20 by 20 picture: the size in
        // the header alone must lead to the refusal.
        huge.write("\0\0\x23\x28\0\0\x23\x28", 8);
    }
    std::ofstream(assets / "noise.png") << "not a picture";
    std::ofstream(assets / "slow.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                          "width=\"10\" height=\"10\"/>";
    for (const char* name :
         {"square.png", "tall.pdf", "huge.png", "noise.png", "old.bmp", "slow.svg"})
        fixture.manifest.assets.push_back({std::string("assets/") + name, 0, "x"});
    // Stands for the service's report on the SVG. The tool must print it once and add no
    // "unreadable-asset" of its own for the same picture.
    fixture.manifest.issues.push_back({core::PresentationIssue::Severity::error, "svg",
                                       "\u201cassets/slow.svg\u201d: The SVG file could not be "
                                       "drawn.",
                                       "vector", 25});
    layout.startHelper(answering(fixture.reply()));

    const auto validated = layout.run({"presentation", "validate", "talk"}, toolEnvironment());
    ASSERT_EQ(validated.exitCode, 0) << validated.errorOutput;
    std::vector<std::string> reported;
    const MutableValue printed = MutableValue::parse(validated.output);
    for (const MutableValue& issue : printed.find("issues")->elements())
        reported.push_back(*issue.find("slideID")->string() + " " + *issue.find("code")->string() +
                           ": " + *issue.find("message")->string());
    // The whole list is compared, so it also shows what is absent: nothing for "square" or "tall".
    // The service's issue leads, and the tool's own follow in deck order.
    EXPECT_EQ(reported,
              (std::vector<std::string>{
                  "vector svg: \u201cassets/slow.svg\u201d: The SVG file could not be drawn.",
                  "huge unreadable-asset: “assets/huge.png” has more than 64 million pixels; save "
                  "it smaller.",
                  "noise unreadable-asset: “assets/noise.png” holds no picture that can be read; "
                  "save it as PNG, JPEG or GIF.",
                  "bitmap unreadable-asset: “assets/old.bmp” holds no picture that can be read; "
                  "save it as PNG, JPEG or GIF."}));

    const auto exported = layout.run({"presentation", "export", "talk", "--pdf", "talk.pdf"},
                                     toolEnvironment(), std::nullopt, layout.root());
    ASSERT_EQ(exported.exitCode, 0) << exported.errorOutput;
    // The placeholder for a missing picture is real text in the PDF, so pdftotext can list the
    // names; "-" sends the text to standard output.
    const auto text =
        process::run({"/usr/bin/pdftotext", (layout.root() / "talk.pdf").string(), "-"}, {});
    std::vector<std::string> missing;
    std::istringstream lines(text.output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Missing ")) missing.push_back(line);
    // The three pictures validation called unreadable, plus the SVG that the service reported, in
    // slide order.
    EXPECT_EQ(missing,
              (std::vector<std::string>{"Missing assets/huge.png", "Missing assets/noise.png",
                                        "Missing assets/old.bmp", "Missing assets/slow.svg"}));
}

// The peak resident size, in megabytes, of the tool run with `arguments` from the layout's root,
// measured from /usr/bin/time so that runs may go on beside each other; -1 when it fails.
long toolPeakMegabytes(const ToolLayout& layout, const std::vector<std::string>& arguments) {
    process::RunOptions options;
    options.environment = layout.environment(toolEnvironment());
    options.workingDirectory = layout.root();
    // Ends a run that hangs, so that the test fails with a message instead of blocking the suite.
    options.timeout = std::chrono::seconds(60);
    std::vector<std::string> argv{layout.tool().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const testing_support::TimedRun run = testing_support::timedRun(argv, options);
    // A failed run may have stopped early with a small peak and would pass an upper limit. The -1
    // lets callers tell it apart, so they have to check for a value above 0 first.
    return run.exitCode == 0 ? run.megabytes : -1;
}

// A PNG of `size` by `size` pixels of one colour (navy) at 16 bits a channel: decoded whole it
// takes the memory of any picture of its size. Python's zlib at its quickest level packs the one
// row repeated in a seventh of the time ImageMagick takes. Whether it was written.
bool writeNavyPng48(const fs::path& file, int size) {
    // One row is a filter byte of 0 and 6 bytes a pixel, with only the blue channel set. At 7999
    // pixels that is 47,995 bytes a row and about 384 MB for the whole picture, though the packed
    // file is small. The header's 16 and 2 mean 16 bits a channel and RGB without alpha, and its
    // last 0 means not interlaced, so a decoder can go row by row. Each chunk's checksum covers
    // its type and data but not its length.
    const std::string script =
        "import struct,sys,zlib\n"
        "size=" +
        std::to_string(size) +
        "\n"
        "def chunk(k,d):\n"
        "    return struct.pack('>I',len(d))+k+d+struct.pack('>I',zlib.crc32(k+d))\n"
        "row=b'\\0'+b'\\0\\0\\0\\0\\x80\\x80'*size\n"
        "packer=zlib.compressobj(1)\n"
        "data=b''.join([packer.compress(row) for _ in range(size)]+[packer.flush()])\n"
        "header=struct.pack('>IIBBBBB',size,size,16,2,0,0,0)\n"
        "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',header)+"
        "chunk(b'IDAT',data)+chunk(b'IEND',b''))\n";
    // The path is passed as an argument and not pasted into the script, so its characters need no
    // quoting.
    return process::run({"/usr/bin/python3", "-c", script, file.string()}, {}).status.succeeded();
}

// A large picture is decoded at the size it is drawn and let go after its slide: a 7999 by 7999
// PNG costs the export, PDF and PNG alike, about what a picture of the slide's size costs.
TEST(TerminalCliPresentationDecks, ALargePictureIsExportedInLittleMemory) {
    // Each size in a layout of its own, beside the other.
    const auto peaks = [](int size) {
        // The size is captured by value: the task runs on its own thread and may outlive the call
        // that started it.
        return std::async(std::launch::async, [size] {
            ToolLayout layout;
            // Two slides use the same picture, so the peak would also show a decoded copy kept
            // from the first slide while the second is drawn.
            DeckFixture fixture(layout, deckOf({slideText("big", "# Big\n\n![Big](assets/big.png)"),
                                                slideText("again", "![Again](assets/big.png)")}));
            const fs::path picture = fixture.folder / "assets/big.png";
            fs::create_directories(picture.parent_path());
            EXPECT_TRUE(writeNavyPng48(picture, size));
            fixture.manifest.assets.push_back({"assets/big.png", 0, "x"});
            layout.startHelper(answering(fixture.reply()));
            // The PDF and the PNG export beside each other, each measured in its own process.
            std::future<long> pdf = std::async(std::launch::async, [&layout] {
                // The layout is captured by reference, which holds because the future is declared
                // after it: even on an early exit the future is destroyed first, and the
                // destructor of a future from std::async waits for its task.
                return toolPeakMegabytes(layout,
                                         {"presentation", "export", "talk", "--pdf", "talk.pdf"});
            });
            const long png =
                toolPeakMegabytes(layout, {"presentation", "export", "talk", "--images", "out"});
            return std::array<long, 2>{pdf.get(), png};
        });
    };
    // Both sizes are started before the first get(), so they run side by side; asking for one
    // result before starting the other would run them in turn.
    std::future<std::array<long, 2>> slideSizedPeaks = peaks(1000);
    std::future<std::array<long, 2>> largePeaks = peaks(7999);
    // Index 0 is the PDF export and index 1 the PNG export, in the order the task returns them.
    const std::array<long, 2> slideSized = slideSizedPeaks.get();
    const std::array<long, 2> large = largePeaks.get();
    for (std::size_t index = 0; index < 2; ++index) {
        const char* kind = index == 0 ? "PDF" : "PNG";
        // Rules out the -1 of a failed run, which would satisfy the upper limit below.
        ASSERT_GT(slideSized[index], 0) << kind;
        ASSERT_GT(large[index], 0) << kind;
        // The allowance of 48 MB is for variation between runs. It is far below what a whole
        // decode costs: 7999 by 7999 pixels take about 256 MB even at 4 bytes a pixel.
        EXPECT_LE(large[index], slideSized[index] + 48)
            << kind << ": " << large[index] << " MB beside " << slideSized[index] << " MB";
    }
}

// Pictures that no decoder reads at a smaller size cost what their header says whatever size
// they are drawn at: a 35-byte GIF whose logical screen is 7999 by 7999 (the loader composes
// its one 1 by 1 frame on the whole screen) and a progressive JPEG of 7999 by 7999 (libjpeg
// holds every coefficient). Both are refused from their header, so a one-picture deck's PDF
// and PNG export and the notification image cost what they cost with a 7999 by 7999 PNG, read
// a row at a time. Validation names each refused picture and the export shows it missing.
TEST(TerminalCliPresentationDecks, PicturesDecodedOnlyWholeAreRefusedBeforeDecoding) {
    // The first entry has to remain the PNG, since the others are measured against it. Its empty
    // data means that the picture is written by the script, not taken from here. At 7999 by 7999 a
    // picture has 63,984,001 pixels, just under 64 million, so the limit on pixels does not apply
    // and the refusals must have another cause.
    const struct {
        std::string file;
        Bytes data;
        bool refused;
    } cases[] = {
        {"big.png", {}, false},
        {"screen.gif", testing_support::handGif(7999, 7999), true},
        {"progressive.jpg", testing_support::handJpeg(7999, 7999, true), true},
    };
    struct Peaks {
        // Starting at -1 makes an early return of Peaks{} fail the checks for values above 0,
        // instead of passing as a very small peak.
        long pdf = -1, png = -1, notification = -1;
    };
    // Each case in a layout of its own, beside the others.
    const auto measure = [](const auto& c) {
        ToolLayout layout;
        const std::string asset = "assets/" + c.file;
        DeckFixture fixture(layout, deckOf({slideText("one", "![One](" + asset + ")")}));
        const fs::path picture = fixture.folder / asset;
        fs::create_directories(picture.parent_path());
        if (c.data.empty()) {
            if (!writeNavyPng48(picture, 7999)) {
                // ADD_FAILURE with a return, because a failing ASSERT leaves with a plain return
                // and this lambda has to return a value.
                ADD_FAILURE() << "the PNG was not written";
                return Peaks{};
            }
        } else {
            files::writeFileAtomically(picture, c.data);
        }
        fixture.manifest.assets.push_back({asset, 0, "x"});
        layout.startHelper(answering(fixture.reply()));

        // The exports and the notification image beside the validation, each measured in its
        // own process.
        std::future<long> pdf = std::async(std::launch::async, [&layout] {
            return toolPeakMegabytes(layout,
                                     {"presentation", "export", "talk", "--pdf", "talk.pdf"});
        });
        std::future<long> png = std::async(std::launch::async, [&layout] {
            return toolPeakMegabytes(layout, {"presentation", "export", "talk", "--images", "out"});
        });
        // The drawing program is run directly with its own command word, without the tool in
        // front, so the figure is the peak of the process that reads the picture.
        std::future<testing_support::TimedRun> notification =
            std::async(std::launch::async, [&layout, &picture] {
                return testing_support::timedRun(
                    {(layout.root() / "libexec/corvane/corvane-terminal-drawing").string(),
                     "notification-image", picture.string()},
                    {});
            });
        // Runs on this thread while the three measured processes are at work.
        const auto validated = layout.run({"presentation", "validate", "talk"}, toolEnvironment(),
                                          std::nullopt, layout.root());
        if (validated.exitCode != 0) {
            ADD_FAILURE() << c.file << ": " << validated.errorOutput;
            // Returning here is sound while the exports still run: the futures wait for them as
            // they are destroyed, and that happens before the layout they use goes away.
            return Peaks{};
        }
        std::vector<std::string> messages;
        const MutableValue printed = MutableValue::parse(validated.output);
        for (const MutableValue& issue : printed.find("issues")->elements())
            messages.push_back(*issue.find("message")->string());
        // The refused pictures give exactly one message and the PNG gives none, so a second report
        // about the same picture would fail as well.
        EXPECT_EQ(messages, c.refused
                                ? std::vector<std::string>{"“" + asset +
                                                           "” takes more memory to decode than a "
                                                           "slide allows; save it smaller."}
                                : std::vector<std::string>{})
            << c.file;

        Peaks measured;
        measured.pdf = pdf.get();
        measured.png = png.get();
        // Has to follow pdf.get(): only then is the export finished and talk.pdf complete.
        const auto text =
            process::run({"/usr/bin/pdftotext", (layout.root() / "talk.pdf").string(), "-"}, {});
        // Both sides are yes-or-no values, so this checks both ways: a refused picture is shown as
        // missing, and the PNG is not.
        EXPECT_EQ(text.output.find("Missing " + asset) != std::string::npos, c.refused)
            << c.file << ": " << text.output;
        const testing_support::TimedRun notified = notification.get();
        // A refused picture makes the notification command fail, as it has nothing else to show,
        // whereas the exports succeed with a placeholder. The peak is kept in both cases, since
        // the cost of refusing is what is measured.
        EXPECT_EQ(notified.exitCode != 0, c.refused) << c.file;
        measured.notification = notified.megabytes;
        return measured;
    };
    std::vector<std::future<Peaks>> measuring;
    // Captured references remain valid: both the lambda and the array of cases are declared before
    // the vector of futures, so they outlive the tasks.
    for (const auto& c : cases)
        measuring.push_back(std::async(std::launch::async, [&measure, &c] { return measure(c); }));
    std::vector<Peaks> peaks;
    for (std::future<Peaks>& measured : measuring)
        peaks.push_back(measured.get());
    // Results are collected in the order of the cases, so the front one is the PNG.
    const Peaks& reference = peaks.front();
    for (std::size_t index = 0; index < peaks.size(); ++index) {
        const std::string& file = cases[index].file;
        for (const auto& [kind, peak, referencePeak] :
             {std::tuple{"PDF", peaks[index].pdf, reference.pdf},
              std::tuple{"PNG", peaks[index].png, reference.png},
              std::tuple{"notification", peaks[index].notification, reference.notification}}) {
            ASSERT_GT(peak, 0) << file << " " << kind;
            // For the PNG this compares a figure with itself; its own ceiling is the absolute
            // limit further down.
            EXPECT_LE(peak, referencePeak + 48)
                << file << " " << kind << ": " << peak << " MB beside " << referencePeak
                << " MB for the PNG";
            // Without the sanitizers' allocator the figures are the program's own.
            if (!testing_support::sanitizerAllocator) EXPECT_LE(peak, 200) << file << " " << kind;
        }
    }
}

// An id becomes part of a file name in an image export, and this one holds a slash. The export
// works slide by slide, so the slide before it is already on disk when the command fails.
TEST(TerminalCliPresentationDecks, ASlideIdThatIsNoFileNameFailsBeforeItsImageIsWritten) {
    ToolLayout layout;
    DeckFixture fixture(layout,
                        deckOf({slideText("fine", "# Fine"), slideText("../escape", "# Out")}));
    layout.startHelper(answering(fixture.reply()));
    const auto run = layout.run({"presentation", "export", "talk", "--images", "out"},
                                toolEnvironment(), std::nullopt, layout.root());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.errorOutput, std::string(generalFailure) + "\n");
    // What was written before the failure stays; the command does not clean up after itself.
    EXPECT_TRUE(fs::exists(layout.root() / "out/01-fine.png"));
    // Neither the place the id would lead to from the output folder nor the joined name has a
    // file.
    EXPECT_FALSE(fs::exists(layout.root() / "escape.png"));
    EXPECT_FALSE(fs::exists(layout.root() / "out/02-../escape.png"));
}

// ---- PDF import ----------------------------------------------------------------------------

TEST(TerminalCliPresentationImport, PagesBecomePictureSlidesOfARegisteredDeck) {
    ToolLayout layout;
    layout.startHelper(answering(R"({"accepted":true})"));
    const fs::path pdf = layout.root() / "three.pdf";
    // Page sizes in points: two upright pages and one of 4:3, so the first page and the last call
    // for different shapes.
    testing::writeCairoPdf(pdf, {{595, 842}, {612, 792}, {1024, 768}});
    const fs::path folder = layout.root() / "deck";
    // A folder stands where the picture of page 2 belongs, so that file cannot be written. The
    // import must leave the page out and go on, not fail.
    fs::create_directories(folder / "assets/page-002.png");
    const auto run = layout.run({"presentation", "import", "three.pdf", "--to", "deck"},
                                toolEnvironment({"CORVANE_SESSION_ID=" + std::string(deckSession)}),
                                std::nullopt, layout.root());
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(run.output, "{\"accepted\":true}\n");
    std::ifstream in(folder / "deck.md");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Slides keep the page numbers of the PDF: after page-1 comes page-3, with no renumbering. The
    // title is the file's name without its extension, and the aspect comes from the first page:
    // 595 / 842 is about 0.71, which gives 9:16.
    EXPECT_EQ(text,
              "---\ndeck: 1\ntitle: three\naspect: 9:16\n---\n\n<!-- id: page-1; layout: image "
              "-->\n![Page 1](assets/page-001.png)\n\n---\n\n<!-- id: page-3; layout: image "
              "-->\n![Page 3](assets/page-003.png)\n");
    // The text is also read back with the deck's own parser, which shows that what the import
    // writes is a valid deck and not only the expected characters.
    const core::PresentationDeck deck = core::PresentationDeck::parse(text);
    ASSERT_EQ(deck.slides.size(), 2u);
    EXPECT_EQ(deck.slides[0].id, "page-1");
    EXPECT_EQ(deck.slides[1].id, "page-3");
    EXPECT_EQ(deck.slides[0].layout, "image");
    EXPECT_EQ(deck.aspect(), core::PresentationAspect::portrait);
    const Picture first(folder / "assets/page-001.png");
    EXPECT_EQ(first.width(), 1920);
    // Pictures are 1920 pixels wide and keep the page's shape: 842 × 1920 / 595 is 2717.04, so
    // 2717. For the third page 768 × 1920 / 1024 is exactly 1440.
    EXPECT_EQ(first.height(), 2717);
    EXPECT_EQ(first.at(0, 0), 0xFFFFFFFFu);
    const Picture third(folder / "assets/page-003.png");
    EXPECT_EQ(third.width(), 1920);
    EXPECT_EQ(third.height(), 1440);
    // Only the deck's folder is sent to be registered, as an absolute path; the pages and the PDF
    // itself are not part of the request.
    EXPECT_EQ(lastRequest(layout),
              sortedForm(R"({"action":"presentation-register","path":")" + folder.string() +
                         R"(","sessionID":")" + std::string(deckSession) + R"("})"));

    // Again: the deck is there, nothing is written and nothing sent.
    const auto again = layout.run({"presentation", "import", pdf.string(), "--to", "deck"},
                                  toolEnvironment(), std::nullopt, layout.root());
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.errorOutput, folder.string() + " already has a deck.md.\n");
    // Still the one request of the first import.
    EXPECT_EQ(layout.requests().size(), 1u);

    const fs::path broken = layout.root() / "broken.pdf";
    std::ofstream(broken) << "not a pdf";
    const auto unreadable =
        layout.run({"presentation", "import", broken.string(), "--to", "other"}, toolEnvironment());
    EXPECT_EQ(unreadable.errorOutput, "That file is not a readable PDF.\n");
    // The PDF is opened before the target is prepared, so an unreadable one leaves no empty folder
    // behind.
    EXPECT_FALSE(fs::exists(layout.root() / "other"));
}

TEST(TerminalCliPresentationImport, PageSizesAspectsAndTitles) {
    ToolLayout layout;
    layout.startHelper(answering("{}"));
    struct Case {
        std::string file;
        std::vector<testing::PageSize> pages;
        std::string aspect;
        int width;
    };
    // Aspects follow from width / height: 1.0 and 1.33 give 4:3, 1.6 gives 16:9 and 0.55 gives
    // 9:16. The 11-point page needs a scale of 1920 / 11 = 174.54…, which has no exact binary
    // form, and its picture is expected one pixel short at 1919.
    const std::vector<Case> cases{
        {"square.pdf", {{500, 500}}, "4:3", 1920},
        {"wide.pdf", {{800, 500}}, "16:9", 1920},
        {"report.final.pdf", {{1024, 768}}, "4:3", 1920},
        {"thin.pdf", {{11, 20}}, "9:16", 1919},
    };
    for (const Case& c : cases) {
        testing::writeCairoPdf(layout.root() / c.file, c.pages);
        // Each case gets a folder of its own, because an import refuses a folder that already has
        // a deck.md.
        const fs::path folder = layout.root() / ("deck-" + c.file);
        const auto run = layout.run(
            {"presentation", "import", (layout.root() / c.file).string(), "--to", folder.string()},
            toolEnvironment());
        ASSERT_EQ(run.exitCode, 0) << c.file << run.errorOutput;
        const auto deck = core::PresentationDeck::parse(
            asText(files::readFileBounded(folder / "deck.md", 1 << 20)));
        EXPECT_EQ(deck.frontMatter.at("aspect"), c.aspect) << c.file;
        // stem() takes off the last extension only, so "report.final.pdf" has to give the title
        // "report.final".
        EXPECT_EQ(deck.frontMatter.at("title"), fs::path(c.file).stem().string());
        EXPECT_EQ(Picture(folder / "assets/page-001.png").width(), c.width) << c.file;
    }
    // A first page that would be 96,000 pixels high is left out like any page that cannot be
    // drawn: the deck starts at page 2, with its aspect.
    testing::writeCairoPdf(layout.root() / "tall.pdf", {{2, 100}, {800, 500}});
    const auto skipped =
        layout.run({"presentation", "import", (layout.root() / "tall.pdf").string(), "--to",
                    (layout.root() / "tall").string()},
                   toolEnvironment());
    ASSERT_EQ(skipped.exitCode, 0) << skipped.errorOutput;
    const auto tall = core::PresentationDeck::parse(
        asText(files::readFileBounded(layout.root() / "tall/deck.md", 1 << 20)));
    ASSERT_EQ(tall.slides.size(), 1u);
    EXPECT_EQ(tall.slides[0].id, "page-2");
    // Page 2 measures 800 by 500, which is 16:9. Had the aspect been taken from the page left out,
    // it would be 9:16.
    EXPECT_EQ(tall.frontMatter.at("aspect"), "16:9");
    EXPECT_FALSE(fs::exists(layout.root() / "tall/assets/page-001.png"));

    // Uses the wide.pdf written by the loop above. The title holds a line feed, which would end
    // its line in the front matter and leave "b" as a line of its own, so it has to come out as a
    // space.
    const auto titled = layout.run({"presentation", "import", (layout.root() / "wide.pdf").string(),
                                    "--to", (layout.root() / "t").string(), "--title", "a\nb"},
                                   toolEnvironment());
    ASSERT_EQ(titled.exitCode, 0);
    EXPECT_EQ(core::PresentationDeck::parse(
                  asText(files::readFileBounded(layout.root() / "t/deck.md", 1 << 20)))
                  .frontMatter.at("title"),
              "a b");
    // Just below square already counts as upright, while the square page above gave 4:3.
    EXPECT_EQ(PresentationCLI::aspectText(0.99), "9:16");
}

TEST(TerminalCliPresentationImport, CropBoxesAndTurnedPagesComeOutAsShown) {
    ToolLayout layout;
    layout.startHelper(answering("{}"));
    // A red square at (150, 150)–(170, 170) in a crop box from (100, 100) to (300, 300): 50 to
    // 70 points from the crop's left, 130 to 150 from its top; 9.6 pixels a point.
    testing::writeHandPdf(layout.root() / "crop.pdf",
                          "/MediaBox [0 0 400 400] /CropBox [100 100 300 300]",
                          "1 0 0 rg 150 150 20 20 re f");
    // A page 200 × 100 turned a quarter clockwise, with a red mark at its lower-left corner:
    // upright it is 100 × 200 with the mark at the top-left.
    testing::writeHandPdf(layout.root() / "turned.pdf", "/MediaBox [0 0 200 100] /Rotate 90",
                          "1 0 0 rg 0 0 20 20 re f");
    for (const char* name : {"crop", "turned"}) {
        const auto run = layout.run(
            {"presentation", "import", (layout.root() / (std::string(name) + ".pdf")).string(),
             "--to", (layout.root() / name).string()},
            toolEnvironment());
        ASSERT_EQ(run.exitCode, 0) << name << run.errorOutput;
    }
    const Picture crop(layout.root() / "crop/assets/page-001.png");
    ASSERT_EQ(crop.width(), 1920);
    // The size alone proves little, as the full page is square too and would also give 1920 by
    // 1920; the pixels below tell whether the crop box was used.
    EXPECT_EQ(crop.height(), 1920);
    // The middle of the red square: 60 points from the left and 140 from the top, times 9.6.
    EXPECT_EQ(crop.at(576, 1344), 0xFFFF0000u);
    // About 49 points from the left, just outside the square's edge at 50 (pixel 480). The next
    // check does the same above its upper edge at 130 points (pixel 1248).
    EXPECT_EQ(crop.at(470, 1344), 0xFFFFFFFFu);
    EXPECT_EQ(crop.at(576, 1238), 0xFFFFFFFFu);
    const Picture turned(layout.root() / "turned/assets/page-001.png");
    ASSERT_EQ(turned.width(), 1920);
    EXPECT_EQ(turned.height(), 3840);
    // The scale here is 19.2 pixels a point, so the mark of 20 points covers the first 384 pixels
    // each way.
    EXPECT_EQ(turned.at(100, 100), 0xFFFF0000u);
    // The corner where the mark would be after a turn the other way; the next line checks the
    // corner it would have after half a turn.
    EXPECT_EQ(turned.at(1820, 3740), 0xFFFFFFFFu);
    EXPECT_EQ(turned.at(1820, 100), 0xFFFFFFFFu);
}

// ---- Diagrams ------------------------------------------------------------------------------

std::string diagramReply(const std::optional<fs::path>& pdf, const std::string& problems = "[]") {
    // The record is left open here so that the PDF's members can be added; the "}}" at the end
    // closes first the record and then the reply. `problems` is pasted in as JSON, so it must be a
    // valid array.
    std::string record = R"({"theme":"technical","background":"#0d1117","problems":)" + problems;
    // "pdf" and "smallestText" come together or not at all. A record without them is how the fake
    // says that nothing was drawn.
    if (pdf) record += R"(,"pdf":")" + pdf->string() + R"(","smallestText":12)";
    return R"({"accepted":true,"diagram":)" + record + "}}";
}

TEST(TerminalCliPresentationDiagram, ColourTexts) {
    using Color = presentations::SlidePdfPages::Color;
    // The channels of #0d1117 as fractions: 0x0d is 13, 0x11 is 17 and 0x17 is 23, each divided by
    // 255.
    const Color dark{13 / 255.0, 17 / 255.0, 23 / 255.0};
    struct Case {
        std::string text;
        std::optional<Color> color;
    };
    // Hash signs are taken off both ends, as in "##0D1117#", and six characters must be left that
    // read as a hexadecimal number. A leading plus is accepted, so "+12345" is 0x012345 with the
    // channels 1, 35 and 69, but a minus, a space or "0x" is not. "######" has nothing left.
    const std::vector<Case> cases{
        {"#0d1117", dark},        {"0D1117", dark},
        {"##0D1117#", dark},      {"+12345", Color{1 / 255.0, 35 / 255.0, 69 / 255.0}},
        {"#FFF", std::nullopt},   {"#0D1117FF", std::nullopt},
        {"-12345", std::nullopt}, {" 12345", std::nullopt},
        {"0x1234", std::nullopt}, {"######", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PresentationCLI::color(c.text), c.color) << c.text;
}

TEST(TerminalCliPresentationDiagram, RecordsAreWrittenOutOrRefused) {
    ToolLayout layout;
    const fs::path pdf = layout.root() / "drawn.pdf";
    testing::writeCairoPdf(pdf, {{300, 200}});
    std::ofstream(layout.root() / "source.d2") << "a -> b";
    layout.startHelper(answering(diagramReply(pdf)));

    // "-" reads the source from standard input, and the upper-case "out.PNG" shows that the
    // extension is matched without regard to case.
    const auto png = layout.run(
        {"presentation", "diagram", "render", "-", "--theme", "technical", "--out", "out.PNG"},
        toolEnvironment(), std::string("x -> y\n"), layout.root());
    ASSERT_EQ(png.exitCode, 0) << png.errorOutput;
    // The source is sent exactly as read, with its final line feed. The output file is the tool's
    // own business and does not appear in the request.
    EXPECT_EQ(lastRequest(layout),
              R"({"action":"diagram-render","source":"x -> y\n","theme":"technical"})");
    // The record is printed even when --out is given, so a caller gets the problems and the file
    // from one command.
    EXPECT_EQ(png.output, "{\n  \"background\": \"#0d1117\",\n  \"pdf\": \"" + pdf.string() +
                              "\",\n  \"problems\": [],\n  \"smallestText\": 12,\n  \"theme\": "
                              "\"technical\"\n}\n");
    const Picture written(layout.root() / "out.PNG");
    // The page of 300 by 200 points comes out at two pixels a point.
    EXPECT_EQ(written.width(), 600);
    EXPECT_EQ(written.height(), 400);
    // The top byte is alpha: the corner is transparent, although the record names a background
    // colour. The PNG written by --out does not have it painted in.
    EXPECT_EQ(written.at(0, 0) >> 24, 0u);

    const auto copy =
        layout.run({"presentation", "diagram", "validate", "source.d2", "--out", "copy.pdf"},
                   toolEnvironment(), std::nullopt, layout.root());
    ASSERT_EQ(copy.exitCode, 0) << copy.errorOutput;
    // Compared byte for byte: a .pdf output is a copy of the service's file, not a new rendering.
    EXPECT_EQ(files::readFileBounded(layout.root() / "copy.pdf", 1 << 20),
              files::readFileBounded(pdf, 1 << 20));

    struct Refusal {
        std::string reply;
        std::string out;
        std::string sentence;
    };
    // Each reason has its own sentence: an extension that is not supported, a form the service did
    // not keep, the first problem as line:column: message, a record without a drawing, and a reply
    // without a record.
    const std::vector<Refusal> refusals{
        {diagramReply(pdf), "out.jpeg", "Write the diagram to a .pdf, .svg or .png file."},
        {diagramReply(pdf), "out.svg", "No SVG was kept for this diagram."},
        {diagramReply(std::nullopt, R"([{"line":3,"column":7,"message":"bad arrow"}])"), "out.pdf",
         "3:7: bad arrow"},
        {diagramReply(std::nullopt), "out.png", "The diagram was not drawn."},
        {R"({"accepted":true})", "out.png", "This computer did not draw the diagram."},
    };
    for (const Refusal& refusal : refusals) {
        layout.stopHelper();
        layout.startHelper(answering(refusal.reply));
        const auto run =
            layout.run({"presentation", "diagram", "render", "source.d2", "--out", refusal.out},
                       toolEnvironment(), std::nullopt, layout.root());
        EXPECT_EQ(run.exitCode, 1) << refusal.out;
        EXPECT_EQ(run.errorOutput, refusal.sentence + "\n");
        // No refusal may leave an empty or partial file under the output name.
        EXPECT_FALSE(fs::exists(layout.root() / refusal.out));
    }

    // Without --out a render that drew nothing prints its record, then fails; a check does not.
    struct Undrawn {
        std::string problems;
        std::string mode;
        int exitCode;
        std::string sentence;
    };
    // The same empty record fails a render but not a validate, which only asks about problems.
    const std::vector<Undrawn> undrawn{
        {R"([{"line":3,"column":7,"message":"bad arrow"}])", "render", 1, "3:7: bad arrow\n"},
        {"[]", "render", 1, "The diagram was not drawn.\n"},
        {"[]", "validate", 0, ""},
    };
    for (const Undrawn& c : undrawn) {
        layout.stopHelper();
        layout.startHelper(answering(diagramReply(std::nullopt, c.problems)));
        const auto run = layout.run({"presentation", "diagram", c.mode, "source.d2"},
                                    toolEnvironment(), std::nullopt, layout.root());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.mode << c.problems;
        EXPECT_EQ(run.errorOutput, c.sentence);
        // Holds for the failing cases as well: the record goes to standard output before the
        // failure is reported on standard error.
        EXPECT_NE(run.output.find("\"theme\": \"technical\""), std::string::npos) << run.output;
    }
}

// A source or deck text that cannot be read is named with what is wrong with it, and nothing
// is sent: the service played no part.
TEST(TerminalCliPresentationDiagram, AnUnreadableSourceIsNamedAndNothingIsSent) {
    ToolLayout layout;
    layout.startHelper(answering(diagramReply(std::nullopt)));
    const fs::path root = layout.root();
    std::ofstream(root / "source.d2") << "a -> b";
    // The link points to a source that can be read, so its refusal is due to the link itself and
    // not to what it leads to.
    fs::create_symlink(root / "source.d2", root / "linked.d2");
    fs::create_directories(root / "folder.d2");
    // 0xE9 is é in Latin-1. In UTF-8 it would have to be followed by continuation bytes, and here
    // a space follows.
    std::ofstream(root / "latin1.d2") << "caf\xE9 -> b";
    struct Case {
        std::vector<std::string> arguments;
        std::string sentence;
    };
    // Relative names appear in the sentences as absolute paths, so the user sees which folder was
    // searched. The text that is not UTF-8 was read without trouble, and its sentence gives no
    // path.
    const std::vector<Case> cases{
        {{"presentation", "diagram", "validate", "nope.d2"},
         "Could not read the file " + (root / "nope.d2").string() + ": it does not exist."},
        {{"presentation", "diagram", "render", "linked.d2"},
         "Could not read the file " + (root / "linked.d2").string() + ": it is a symbolic link."},
        {{"presentation", "diagram", "validate", (root / "folder.d2").string()},
         "Could not read the file " + (root / "folder.d2").string() +
             ": it is not a regular file."},
        {{"presentation", "diagram", "validate", "latin1.d2"}, "The file is not UTF-8 text."},
        {{"presentation", "save", "D1", "--base", "H", "--file", "nope.md"},
         "Could not read the file " + (root / "nope.md").string() + ": it does not exist."},
    };
    for (const Case& c : cases) {
        const auto run = layout.run(c.arguments, toolEnvironment(), std::nullopt, root);
        // The fourth word exists in each of the cases and labels a failure well enough.
        EXPECT_EQ(run.exitCode, 1) << c.arguments[3];
        EXPECT_EQ(run.errorOutput, c.sentence + "\n");
        EXPECT_EQ(run.output, "");
    }
    EXPECT_TRUE(layout.requests().empty());
    // The file the link names is read when named itself.
    const auto drawn = layout.run({"presentation", "diagram", "validate", "source.d2"},
                                  toolEnvironment(), std::nullopt, root);
    EXPECT_EQ(drawn.exitCode, 0) << drawn.errorOutput;
    EXPECT_EQ(lastRequest(layout), R"({"action":"diagram-validate","source":"a -> b"})");
}

TEST(TerminalCliPresentationDiagram, RasterizeScalesTheFirstPage) {
    // mkdtemp writes the generated name over the X characters, so this must be an array that can
    // be changed, not a pointer to a literal.
    char pattern[] = "/tmp/cvt-raster-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    struct Case {
        testing::PageSize page;
        double longestEdge;
        int width;
        int height;
    };
    // The scale is two pixels a point unless that makes the longer side exceed the limit: 300 by
    // 200 gives 600 by 400, while 2000 by 500 would be 4000 wide and is reduced to 1600 by 400.
    // The sliver 0.2 points wide would be 0.4 pixels and is raised to 1.
    const std::vector<Case> cases{
        {{300, 200}, 4096, 600, 400},
        {{2000, 500}, 1600, 1600, 400},
        {{0.2, 100}, 1600, 1, 200},
    };
    for (const Case& c : cases) {
        const fs::path pdf = folder / "page.pdf";
        testing::writeCairoPdf(pdf, {c.page});
        // Called directly in the test's process, without the tool. The result is the PNG's bytes,
        // which are written to a file only because Picture reads from one.
        const Bytes png = PresentationCLI::rasterize(pdf.string(), "#0d1117", c.longestEdge);
        files::writeFileAtomically(folder / "page.png", png);
        const Picture picture(folder / "page.png");
        EXPECT_EQ(picture.width(), c.width) << c.page.width;
        EXPECT_EQ(picture.height(), c.height) << c.page.width;
        // With a background given, the corner is opaque and has that colour, unlike the
        // transparent corner of the PNG that --out writes.
        EXPECT_EQ(picture.at(0, 0), 0xFF0D1117u);
    }
    std::ofstream(folder / "not.pdf") << "text";
    // A file that is no PDF and one that does not exist give the same sentence.
    for (const fs::path& unreadable : {folder / "not.pdf", folder / "missing.pdf"}) {
        try {
            PresentationCLI::rasterize(unreadable.string(), std::nullopt, 1600);
            // Reached only when no failure was thrown, which is itself the error here.
            ADD_FAILURE() << unreadable;
        } catch (const terminal::TerminalFailure& failure) {
            EXPECT_EQ(failure.errorDescription(), "The diagram's PDF cannot be read.");
        }
    }
    // The folder was made by hand and no fixture removes it. Failed expectations do not skip this
    // line, as the test uses no ASSERT.
    fs::remove_all(folder);
}

}  // namespace
}  // namespace corvane::terminal_cli
