// Diagrams through the real service: corvane-service started from a temporary product folder that
// holds the real diagram program, its Node driver and the D2 package, drawing for
// corvane-terminal's presentation commands and for an agent's requests on the control socket, under
// the service's own limits. The product folder is the test's own, so the drawing's processes are
// found by their command lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <functional>

#include "../../diagram/tests/product_folder.hpp"
#include "../../platform/tests/support/hand_pictures.hpp"
#include "../../platform/tests/support/processes.hpp"
#include "../../platform/tests/support/resident_memory.hpp"
#include "corvane/core/presentation_issue.hpp"
#include "corvane/core/presentation_wire.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/service/diagram_renderer.hpp"
#include "corvane/service/drawing_svg.hpp"
#include "product_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::PresentationWireReply;

std::string fileBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

class DiagramEndToEnd : public testing::ProductServiceTest {
  protected:
    void prepareHome() override { diagram::testing::placeDiagramProgram(root_); }
    // This test program speaks for an agent on the control socket.
    std::vector<std::string> serviceArguments() override {
        return {"--allow-peer", "CorvaneAgentControl", fs::canonical("/proc/self/exe").string()};
    }

    // An agent's presentation request: the reply's data, or its error.
    local_ipc::Response agent(const std::string& request) {
        asio::io_context io;
        local_ipc::Request sent;
        sent.selector = "presentationCommand:reply:";
        sent.arguments.emplace_back(request);
        std::future<SecureBuffer> reply = asio::co_spawn(
            io,
            local_ipc::exchange(
                local_ipc::controlSocketPath(),
                local_ipc::acceptExecutables({root_ / "libexec/corvane/corvane-service"}),
                local_ipc::encodeRequest(sent)),
            asio::use_future);
        io.run();
        return local_ipc::decodeResponse(reply.get().view());
    }
    PresentationWireReply presentation(const std::string& request) {
        const local_ipc::Response response = agent(request);
        EXPECT_TRUE(response.data) << response.error.value_or("");
        return json::decode<PresentationWireReply>(response.data.value_or("{}"));
    }
    // Registers the deck in `folder` and waits (up to a minute) until the service has built it.
    void registerUntilBuilt(const fs::path& folder) {
        const PresentationWireReply registered = presentation(
            R"({"action":"presentation-register","path":")" + folder.string() + R"("})");
        EXPECT_TRUE(registered.decks && registered.decks->size() == 1);
        for (int i = 0; i < 6000; ++i) {
            const PresentationWireReply listed = presentation(R"({"action":"presentation-list"})");
            const bool built =
                listed.decks &&
                std::any_of(listed.decks->begin(), listed.decks->end(),
                            [&](const core::PresentationDeckSummary& summary) {
                                return summary.path == (folder / "deck.md").string() &&
                                       !summary.revision.empty();
                            });
            if (built) return;
            std::this_thread::sleep_for(10ms);
        }
    }

    // The D2 file of `shapes` connected shapes in the work folder.
    fs::path source(int shapes) {
        const fs::path file = work() / ("s" + std::to_string(shapes) + ".d2");
        std::ofstream(file) << diagram::testing::connectedShapes(shapes);
        return file;
    }
    // What the drawing's processes name: the diagram program and its Node.
    std::vector<std::string> drawingProcesses() const {
        return {(root_ / "bin/diagram").string(),
                (root_ / "share/corvane/diagram/driver.mjs").string()};
    }
};

// The page's size in points, as pdfinfo reads it; zero when it cannot.
std::pair<double, double> pageSize(const fs::path& pdf) {
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    const process::RunResult info = process::run({"/usr/bin/pdfinfo", pdf.string()}, options);
    double width = 0, height = 0;
    const std::size_t at = info.output.find("Page size:");
    if (at != std::string::npos)
        std::sscanf(info.output.c_str() + at, "Page size: %lf x %lf", &width, &height);
    return {width, height};
}

// Each size is drawn beside the others, as the service's three children's places allow.
TEST_F(DiagramEndToEnd, DrawsDiagramsOfHundredsOfShapesAsSvgPdfAndPng) {
    const auto drawnAt = [&](int shapes) {
        SCOPED_TRACE(std::to_string(shapes) + " shapes");
        const fs::path d2 = source(shapes);
        for (const char* kind : {"pdf", "svg", "png"}) {
            const fs::path out = work() / ("s" + std::to_string(shapes) + "." + kind);
            const process::RunResult run = terminal(
                {"presentation", "diagram", "render", d2.string(), "--out", out.string()}, work());
            ASSERT_TRUE(run.status.succeeded()) << kind << ": " << run.errorOutput;
        }
        const std::string base = (work() / ("s" + std::to_string(shapes))).string();
        // The SVG is D2's own, label mask and all; the PDF is its size, a pixel a point.
        const std::string svg = fileBytes(base + ".svg");
        EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 100);
        EXPECT_NE(svg.find("<mask "), std::string::npos);
        double width = 0, height = 0;
        const std::size_t box = svg.find("viewBox=\"0 0 ");
        ASSERT_NE(box, std::string::npos);
        ASSERT_EQ(std::sscanf(svg.c_str() + box, "viewBox=\"0 0 %lf %lf", &width, &height), 2);
        EXPECT_EQ(pageSize(base + ".pdf"), std::pair(width, height));
        // The PNG: its longer side 4,096 pixels, or twice the drawing's.
        const std::string png = fileBytes(base + ".png");
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        const auto be32 = [&](std::size_t at) {
            return (std::uint32_t(std::uint8_t(png[at])) << 24) |
                   (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                   (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
        };
        const double longest = std::max(width, height);
        EXPECT_NEAR(double(std::max(be32(16), be32(20))), std::min(4096.0, 2 * longest), 1);
    };
    std::vector<std::future<void>> sizes;
    for (int shapes : {90, 200, 300})
        sizes.push_back(std::async(std::launch::async, drawnAt, shapes));
    for (std::future<void>& size : sizes)
        size.get();
}

// A program's run under /usr/bin/time, with its peak only when it succeeds.
testing_support::TimedRun timed(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment,
                                std::optional<std::string> input = std::nullopt) {
    process::RunOptions options;
    options.environment = environment;
    options.input = std::move(input);
    options.timeout = std::chrono::seconds(120);
    options.maxOutputBytes = 64 << 20;
    testing_support::TimedRun run = testing_support::timedRun(arguments, options);
    if (run.exitCode != 0) run.megabytes = -1;
    return run;
}

// A deck of three pictures of `size` by `size` in `work`/`name`: a GIF (its screen that size, 35
// bytes), a progressive JPEG and a grey PNG, each used as a D2 icon and named by an SVG picture.
fs::path writePictureDeck(const fs::path& work, const std::string& name, std::uint32_t size) {
    const fs::path folder = work / name;
    fs::create_directories(folder / "assets");
    std::ofstream(folder / "assets/big.png", std::ios::binary)
        << diagram::testing::greyPng(int(size), int(size));
    const Bytes gif = testing_support::handGif(size, size);
    const Bytes jpeg = testing_support::handJpeg(size, size, true);
    std::ofstream(folder / "assets/screen.gif", std::ios::binary)
        << std::string(gif.begin(), gif.end());
    std::ofstream(folder / "assets/progressive.jpg", std::ios::binary)
        << std::string(jpeg.begin(), jpeg.end());
    for (const char* picture : {"screen.gif", "progressive.jpg", "big.png"})
        std::ofstream(folder / ("assets/" + std::string(picture) + ".svg"))
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"300\">"
               "<image href=\""
            << picture << "\" width=\"300\" height=\"300\"/></svg>";
    std::string text = "---\ndeck: 1\ntitle: Pictures\n---\n\n";
    for (const char* picture : {"screen.gif", "progressive.jpg", "big.png"}) {
        text += "# " + std::string(picture) + "\n\n```d2\na: {shape: image; icon: assets/" +
                picture + "; width: 200; height: 200}\n```\n\n---\n\n";
        text += "# " + std::string(picture) + " in SVG\n\n![In SVG](assets/" + picture +
                ".svg)\n\n---\n\n";
    }
    std::ofstream(folder / "deck.md") << text << "# End\n";
    return folder;
}

// Pictures used as D2 icons and pictures an SVG picture names keep to the budget of slide
// pictures, beside the slide pictures' own rows: a 35-byte GIF whose screen is 7999 by 7999 and a
// progressive JPEG of 7999 by 7999 are refused from their header, each named at its deck line,
// and a PNG of 7999 by 7999 is embedded at the size it is drawn. The peaks of each process are
// printed beside those of the same drawings with a picture of 1000 by 1000 (the reference). The
// service's, while it builds each deck, are measured one deck after the other; the programs'
// (the tool's drawing half exporting the deck, the diagram program with its Node, and
// rsvg-convert converting what they made) each in its own process, in a test of their own.
TEST_F(DiagramEndToEnd, IconsAndSvgPicturesKeepToThePictureBudgetInTheService) {
    const fs::path reference = writePictureDeck(work(), "reference", 1000);
    const fs::path large = writePictureDeck(work(), "large", 7999);

    // The service's peak while it builds each deck in the background once registered, whatever
    // the machine's load; then what validate reports.
    const std::string service = std::to_string(host_->pid());
    const auto validated = [&](const fs::path& deck, long& peak) {
        testing_support::resetPeakResident(service);
        registerUntilBuilt(deck);
        peak = long(testing_support::peakResidentBytes(service) >> 20);
        const process::RunResult run =
            terminal({"presentation", "validate", deck.string()}, work());
        EXPECT_TRUE(run.status.succeeded()) << run.errorOutput;
        std::vector<std::string> issues;
        const json::Document printed = json::Document::parse(run.output);
        const json::Value list = *printed.root().find("issues");
        for (std::size_t i = 0; i < list.size(); ++i)
            issues.push_back(std::to_string(list[i].find("line")->asInt64()) + " " +
                             std::string(list[i].find("message")->asString()));
        return issues;
    };
    long referenceService = 0, largeService = 0;
    EXPECT_EQ(validated(reference, referenceService), std::vector<std::string>{});
    const std::string refusal =
        " takes more memory to decode than a slide allows; save it smaller.";
    EXPECT_EQ(validated(large, largeService),
              (std::vector<std::string>{
                  "9 D2: The icon assets/screen.gif" + refusal,
                  "23 D2: The icon assets/progressive.jpg" + refusal,
                  "28 \u201cassets/progressive.jpg.svg\u201d: The SVG picture names "
                  "progressive.jpg, which" +
                      refusal,
                  "14 \u201cassets/screen.gif.svg\u201d: The SVG picture names screen.gif, which" +
                      refusal}));
    std::printf("peaks in MB, 1000x1000 / 7999x7999 decks: service %ld / %ld\n", referenceService,
                largeService);
    // The service decodes no picture; the sanitizers' allocator holds what it frees.
    if (!testing_support::sanitizerAllocator) EXPECT_LE(largeService, 200);
}

TEST_F(DiagramEndToEnd, IconsAndSvgPicturesKeepToThePictureBudgetInTheDrawingPrograms) {
    const fs::path reference = writePictureDeck(work(), "reference", 1000);
    const fs::path large = writePictureDeck(work(), "large", 7999);

    // The drawing half exporting each deck; the diagram program and its Node drawing the large
    // icon, beside the same shape without it; the diagram program preparing the large SVG
    // picture. Each is measured in its own process, so they run beside each other; then
    // rsvg-convert converts what the diagram program made of the icon and of the SVG picture.
    const auto exported = [&](const fs::path& deck) {
        return std::async(std::launch::async, [this, deck] {
            return timed({(root_ / "bin/corvane-terminal").string(), "presentation", "export",
                          deck.string(), "--pdf", (deck / "deck.pdf").string()},
                         environment_)
                .megabytes;
        });
    };
    const auto made = [&](const DiagramToolRequest& request) {
        return std::async(std::launch::async, [this, request] {
            const testing_support::TimedRun run =
                timed({(root_ / "bin/diagram").string()}, {}, json::encode(request));
            std::optional<DiagramToolReply> reply = json::tryDecode<DiagramToolReply>(run.output);
            return std::pair(run.megabytes, reply ? reply->svg : std::string());
        });
    };
    const auto converted = [](const std::string& svg) {
        return std::async(std::launch::async, [svg] {
            return timed({"/usr/bin/rsvg-convert", "--format=pdf"}, {}, svg).megabytes;
        });
    };
    DiagramToolRequest icon;
    icon.source = "a: {shape: image; icon: assets/big.png; width: 200; height: 200}";
    icon.folder = large.string();
    DiagramToolRequest plain;
    plain.source = "a: {width: 200; height: 200}";
    DiagramToolRequest picture;
    picture.folder = (large / "assets").string();
    picture.picture = "big.png.svg";
    std::future<std::pair<long, std::string>> iconDrawing = made(icon);
    std::future<std::pair<long, std::string>> plainMaking = made(plain);
    std::future<std::pair<long, std::string>> pictureReading = made(picture);
    // A deck is exported once the service knows it.
    registerUntilBuilt(reference);
    registerUntilBuilt(large);
    std::future<long> referenceExporting = exported(reference);
    std::future<long> largeExporting = exported(large);
    const auto [drawing, drawn] = iconDrawing.get();
    const long plainDrawing = plainMaking.get().first;
    const auto [preparation, prepared] = pictureReading.get();
    const long referenceExport = referenceExporting.get();
    const long largeExport = largeExporting.get();
    ASSERT_FALSE(drawn.empty());
    ASSERT_FALSE(prepared.empty());
    std::future<long> drawingConversion = converted(svgForConversion(drawn));
    std::future<long> pictureConverting = converted(prepared);
    const long conversion = drawingConversion.get();
    const long pictureConversion = pictureConverting.get();

    std::printf(
        "peaks in MB, 1000x1000 / 7999x7999 decks: drawing half "
        "exporting %ld / %ld; of the 7999x7999 pictures: diagram program and Node %ld "
        "(%ld without the icon), rsvg-convert of the drawing %ld, diagram program "
        "reading the SVG picture %ld, rsvg-convert of it %ld\n",
        referenceExport, largeExport, drawing, plainDrawing, conversion, preparation,
        pictureConversion);
    for (const long peak : {referenceExport, largeExport, drawing, plainDrawing, preparation,
                            conversion, pictureConversion})
        ASSERT_GT(peak, 0);
    // rsvg-convert and Node (the larger of the diagram program and its Node) are this
    // computer's own programs; the others run with the sanitizers' allocator in a test build,
    // which holds what they free, so they are held to their reference there.
    EXPECT_LE(conversion, 200);
    EXPECT_LE(pictureConversion, 200);
    EXPECT_LE(drawing, plainDrawing + 10);
    EXPECT_LE(largeExport, referenceExport + 48);
    if (!testing_support::sanitizerAllocator) {
        for (const long peak : {largeExport, preparation})
            EXPECT_LE(peak, 200);
    }
}

// Whatever ends the service mid-drawing, SIGTERM or SIGKILL, no process it started for the
// drawing outlives it by more than 2 s: neither the diagram program and its Node, nor
// rsvg-convert converting a deck's SVG picture. The service's descendants are recorded before it
// is signalled.
TEST_F(DiagramEndToEnd, EndingTheServiceMidDrawingLeavesNoProcessOfTheDrawing) {
    // 1,000 shapes keep D2 busy far longer than the test waits; so does this picture's filter
    // keep rsvg-convert busy (6 s where it was measured).
    const fs::path d2 = source(1000);
    const fs::path deck = work() / "slow";
    fs::create_directories(deck / "assets");
    std::ofstream(deck / "assets/slow.svg")
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3000\" height=\"3000\">"
           "<filter id=\"t\"><feTurbulence baseFrequency=\"0.01\" numOctaves=\"10\"/>"
           "<feGaussianBlur stdDeviation=\"40\"/></filter>"
           "<rect width=\"3000\" height=\"3000\" filter=\"url(#t)\"/></svg>";
    std::ofstream(deck / "deck.md") << "---\ndeck: 1\ntitle: Slow\n---\n\n# Slow\n\n"
                                       "![Slow](assets/slow.svg)\n";
    const struct {
        const char* what;
        int signal;
        bool picture;
    } cases[] = {
        {"SIGTERM while D2 lays out", SIGTERM, false},
        {"SIGKILL while D2 lays out", SIGKILL, false},
        {"SIGTERM while an SVG picture converts", SIGTERM, true},
        {"SIGKILL while an SVG picture converts", SIGKILL, true},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) startService(runtimeFolder());
        first = false;
        std::future<process::RunResult> render;
        if (c.picture) {
            // The registration's background build converts the picture.
            presentation(R"({"action":"presentation-register","path":")" + deck.string() + R"("})");
        } else {
            render = std::async(std::launch::async, [&] {
                return terminal({"presentation", "diagram", "render", d2.string(), "--out",
                                 (work() / "s.pdf").string()},
                                work());
            });
        }
        const std::vector<process::ProcessRecord> drawing = testing_support::awaitDescendantNaming(
            host_->pid(), c.picture ? "rsvg-convert" : drawingProcesses()[1], 60s);
        ASSERT_FALSE(drawing.empty());
        host_->sendSignal(c.signal);
        ASSERT_TRUE(host_->waitUntil(std::chrono::steady_clock::now() + 30s));
        host_.reset();
        EXPECT_TRUE(testing_support::allEndWithin(drawing, 2s));
        if (render.valid()) EXPECT_FALSE(render.get().status.succeeded());
    }
}

TEST_F(DiagramEndToEnd, TheServicesLimitEndsEveryProcessOfTheDrawing) {
    // The service's tool with a limit far shorter than D2 takes for 1,000 shapes.
    const DiagramTool tool(root_ / "bin/diagram", 2s);
    std::future<std::vector<process::ProcessRecord>> node = std::async(std::launch::async, [&] {
        return testing_support::awaitProcessesNaming(drawingProcesses()[1], 1, 60s);
    });
    const DiagramTool::Outcome outcome =
        tool.run({diagram::testing::connectedShapes(1000), {}, {}, false, std::nullopt});
    ASSERT_EQ(outcome.reply.problems.size(), 1u);
    EXPECT_EQ(outcome.reply.problems[0].message, DiagramTool::timeSentence);
    const std::vector<process::ProcessRecord> started = node.get();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(testing_support::allEndWithin(started, 1s));
}

// The service's diagram program is a stand-in that draws a request whose text holds "held" only
// once the test lets it: it waits for the file "go" in the product folder, then runs the real
// program; other requests it hands to the real program at once.
class HeldDiagramEndToEnd : public DiagramEndToEnd {
  protected:
    void prepareHome() override {
        diagram::testing::placeDiagramProgram(root_);
        fs::rename(root_ / "bin/diagram", root_ / "bin/diagram-drawing");
        std::ofstream(root_ / "bin/diagram")
            << "#!/bin/sh\nrequest=$(cat)\ncase \"$request\" in *held*)\n  while [ ! -e '"
            << go().string() << "' ]; do sleep 0.05; done;;\nesac\nprintf '%s' \"$request\" | "
            << "exec '" << (root_ / "bin/diagram-drawing").string() << "'\n";
        fs::permissions(root_ / "bin/diagram", fs::perms::owner_all);
    }
    fs::path go() const { return root_ / "go"; }
    // The diagram programs that wait for "go" now, and those drawing.
    std::size_t drawingsRunning() const {
        return testing_support::processesNaming((root_ / "bin/diagram").string()).size();
    }
    // A deck of one slide with these D2 sources, registered.
    fs::path registeredDeck(const std::string& name, const std::vector<std::string>& sources) {
        const fs::path folder = work() / name;
        fs::create_directories(folder);
        std::string text = "---\ndeck: 1\ntitle: " + name + "\n---\n\n# " + name + "\n";
        for (const std::string& source : sources)
            text += "\n```d2\n" + source + "\n```\n";
        std::ofstream(folder / "deck.md") << text;
        presentation(R"({"action":"presentation-register","path":")" + folder.string() + R"("})");
        return folder;
    }
};

TEST_F(HeldDiagramEndToEnd, ARegistrationAndListsAnswerWhileTheDrawingWaits) {
    const fs::path folder = work() / "held";
    fs::create_directories(folder);
    // A drawing the diagram program refuses: its problem counts once it is drawn.
    std::ofstream(folder / "deck.md") << "---\ndeck: 1\ntitle: Held\n---\n\n# Held\n\n```d2\n"
                                         "held -> b\nc\nd: {\n```\n";
    const auto timed = [&](const std::string& request) {
        const auto start = std::chrono::steady_clock::now();
        const PresentationWireReply reply = presentation(request);
        return std::pair(reply, std::chrono::steady_clock::now() - start);
    };
    const auto [registered, registering] =
        timed(R"({"action":"presentation-register","path":")" + folder.string() + R"("})");
    ASSERT_TRUE(registered.decks && registered.decks->size() == 1);
    const core::PresentationDeckSummary& summary = registered.decks->front();
    EXPECT_EQ(summary.title, "Held");
    EXPECT_EQ(summary.errors, 0);
    EXPECT_EQ(summary.revision, "");
    const auto [listed, listing] = timed(R"({"action":"presentation-list"})");
    ASSERT_TRUE(listed.decks);
    EXPECT_EQ(*listed.decks, *registered.decks);
    // Both answered while the drawing could not have ended: it has not been let go yet.
    EXPECT_LT(registering, 1s);
    EXPECT_LT(listing, 1s);
    std::printf("register answered in %.1f ms, list in %.1f ms\n",
                std::chrono::duration<double, std::milli>(registering).count(),
                std::chrono::duration<double, std::milli>(listing).count());

    // Then the drawing arrives: with the manifest, which waits for it, and with the next list.
    std::ofstream(go()) << "";
    const PresentationWireReply read =
        presentation(R"({"action":"presentation-manifest","deck":")" + folder.string() + R"("})");
    ASSERT_TRUE(read.manifest);
    bool drawn = false;
    for (const core::PresentationIssue& issue : read.manifest->issues)
        drawn = drawn || issue.message == "D2: maps must be terminated with }";
    EXPECT_TRUE(drawn);
    const PresentationWireReply after = presentation(R"({"action":"presentation-list"})");
    ASSERT_TRUE(after.decks && after.decks->size() == 1);
    EXPECT_EQ(after.decks->front().errors, 1);
    EXPECT_EQ(after.decks->front().revision, read.manifest->revision);
}

// Background builds never hold every child's place: with three decks' drawings held in the
// background, an agent's diagram and the validation of another deck are drawn at once, and the
// validation of a held deck that may wait a second is answered then, naming each diagram still
// under way; once the drawings are let go, the command-line tool's validation of it is complete
// within its limit.
TEST_F(HeldDiagramEndToEnd, AnAgentsDrawingsGoBeforeBackgroundBuilds) {
    std::vector<fs::path> held;
    for (int deck = 0; deck < 3; ++deck) {
        const std::string name = "held" + std::to_string(deck);
        std::vector<std::string> sources = {name + "a -> x"};
        if (deck == 0) sources.push_back(name + "b -> y");
        held.push_back(registeredDeck(name, sources));
    }
    // The background builds hold what places they may: two.
    for (int i = 0; i < 60'000 && drawingsRunning() < 2; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(drawingsRunning(), 2u);
    // Its background build waits behind the held ones until the validation comes for it.
    const fs::path plain = registeredDeck("plain", {"x -> y"});

    // Each request is let go after 20 s, should it wait for the held drawings: before the 25 s
    // at which the service ends a held drawing and frees its place.
    const auto answered = [&](std::future<std::string> request, const char* what) {
        const bool inTime = request.wait_for(20s) == std::future_status::ready;
        EXPECT_TRUE(inTime) << what << " waited for the background drawings";
        if (!inTime) std::ofstream(go()) << "";
        return request.get();
    };
    const auto start = std::chrono::steady_clock::now();
    const std::string rendered =
        answered(std::async(std::launch::async,
                            [&] {
                                const local_ipc::Response response =
                                    agent(R"({"action":"diagram-render","source":"p -> q"})");
                                return response.data.value_or(response.error.value_or(""));
                            }),
                 "the agent's diagram");
    EXPECT_NE(rendered.find("\"pdf\""), std::string::npos) << rendered;
    const std::string validated =
        answered(std::async(std::launch::async,
                            [&] {
                                const process::RunResult run =
                                    terminal({"presentation", "validate", plain.string()}, work());
                                return run.status.succeeded() ? run.output : run.errorOutput;
                            }),
                 "the validation of a deck of one drawing");
    EXPECT_NE(validated.find("\"errors\": 0"), std::string::npos) << validated;
    EXPECT_EQ(validated.find(std::string(core::pendingDrawingCode)), std::string::npos)
        << validated;
    std::printf("the agent's diagram and validation answered in %.1f s beside held builds\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    // A held deck's validation that may wait a second names both its diagrams, with their lines.
    const PresentationWireReply waited = presentation(
        R"({"action":"presentation-manifest","answerWithinMilliseconds":1000,"deck":")" +
        held[0].string() + R"("})");
    ASSERT_TRUE(waited.manifest);
    std::vector<std::int64_t> pendingLines;
    for (const core::PresentationIssue& issue : waited.manifest->issues) {
        if (issue.code != core::pendingDrawingCode) continue;
        EXPECT_EQ(issue.severity, core::PresentationIssue::Severity::warning);
        pendingLines.push_back(issue.line.value_or(0));
    }
    EXPECT_EQ(pendingLines, (std::vector<std::int64_t>{9, 13}));

    std::ofstream(go()) << "";
    const process::RunResult complete =
        terminal({"presentation", "validate", held[0].string()}, work());
    ASSERT_TRUE(complete.status.succeeded()) << complete.errorOutput;
    EXPECT_NE(complete.output.find("\"warnings\": 0"), std::string::npos) << complete.output;
}

// Whatever ends the MCP server during a drawing call, nothing it started for the call outlives
// it by more than 2 s: the call's child, the tool's drawing half, waits on the service's held
// drawing when the server is signalled.
TEST_F(HeldDiagramEndToEnd, EndingTheMcpServerMidCallLeavesNoProcessOfTheCall) {
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
        process::SpawnOptions options;
        options.environment = environment_;
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        process::Child server =
            process::Child::spawn({(root_ / "bin/corvane-terminal").string(), "mcp"}, options);
        const std::string calls =
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
            R"("2024-11-05","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":)"
            R"("corvane_diagram_render","arguments":{"source":"held -> q"}}})"
            "\n";
        ASSERT_EQ(::write(server.input().get(), calls.data(), calls.size()),
                  static_cast<ssize_t>(calls.size()));
        const std::vector<process::ProcessRecord> call =
            testing_support::awaitDescendantNaming(server.pid(), "corvane-terminal-drawing", 60s);
        ASSERT_FALSE(call.empty());
        server.sendSignal(signal);
        EXPECT_EQ(server.wait().signal, signal);
        EXPECT_TRUE(testing_support::allEndWithin(call, 2s));
    }
}

}  // namespace
}  // namespace corvane::service
