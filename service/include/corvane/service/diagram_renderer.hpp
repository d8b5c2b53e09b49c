// Decks' diagrams and SVG pictures as PDF drawings. The diagram program turns D2 text into SVG in
// a child of its own, and writes a deck's SVG picture back with the pictures it names checked
// and scaled to the picture budget (diagram/pictures.hpp); /usr/bin/rsvg-convert turns SVG into
// PDF in another child from its standard input (a pixel a point, fixed dates, only the DejaVu
// fonts, an address-space limit), so that no outside SVG is ever decoded in the service and
// rsvg-convert reads nothing it was not given. Drawings are kept in a cache folder under a name
// that covers everything they depend on, failures too, so an unchanged drawing is drawn once; a
// drawing asked for while the same one is being drawn waits for it, and only a few children run at
// once. Drawings someone waits for (an agent's diagram, a request's deck) go first: background
// builds never hold every child's place, and a place freed goes to an awaited drawing before any
// other; a drawing that a request comes to wait for takes that rank. A drawing or conversion that
// fails at its time or memory limit is the exception to keeping failures: the machine may only have
// been busy, so it is answered from the cache for ten minutes and then drawn again. D2's SVG is
// converted as drawing_svg.hpp rewrites it. Every answer without a PDF names a problem.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/presentation_library.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/service/sentences.hpp"

namespace corvane::service {

// The diagram program's request and reply.
struct DiagramToolRequest {
    struct Size {
        double width = 0;
        double height = 0;
        static constexpr auto jsonFields() {
            using S = Size;
            return std::tuple{json::field("width", &S::width), json::field("height", &S::height)};
        }
    };
    std::string source;
    std::string folder;
    std::map<std::string, std::string> colors;
    bool validateOnly = false;
    std::optional<Size> target;
    // An SVG picture of `folder` to prepare for conversion, instead of a diagram to draw.
    std::string picture;
    static constexpr auto jsonFields() {
        using S = DiagramToolRequest;
        return std::tuple{json::field("source", &S::source),
                          json::field("folder", &S::folder, json::omitEmpty),
                          json::field("colors", &S::colors, json::omitEmpty),
                          json::field("validateOnly", &S::validateOnly, json::omitEmpty),
                          json::field("target", &S::target),
                          json::field("picture", &S::picture, json::omitEmpty)};
    }
};

struct DiagramToolReply {
    struct Problem {
        std::int64_t line = 0;
        std::int64_t column = 0;
        std::string message;
        static constexpr auto jsonFields() {
            using S = Problem;
            return std::tuple{json::field("line", &S::line), json::field("column", &S::column),
                              json::field("message", &S::message)};
        }
    };
    std::string svg;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t smallestText = 0;
    std::string engine;
    std::string direction;
    std::vector<Problem> problems;
    static constexpr auto jsonFields() {
        using S = DiagramToolReply;
        return std::tuple{json::field("svg", &S::svg, json::omitEmpty),
                          json::field("width", &S::width, json::omitEmpty),
                          json::field("height", &S::height, json::omitEmpty),
                          json::field("smallestText", &S::smallestText, json::omitEmpty),
                          json::field("engine", &S::engine, json::omitEmpty),
                          json::field("direction", &S::direction, json::omitEmpty),
                          json::field("problems", &S::problems, json::omitEmpty)};
    }
};

// Runs the diagram program once per request.
class DiagramTool {
  public:
    static constexpr std::chrono::seconds timeout{25};
    static constexpr std::size_t outputLimit = 64u << 20;

    // Its failures' sentences (sentences.hpp).
    static constexpr std::string_view timeSentence = diagramTimedOutSentence;
    static constexpr std::string_view outputSentence = diagramTooLargeSentence;
    static constexpr std::string_view failedSentence = diagramProgramFailedSentence;
    static constexpr std::string_view startSentence = diagramProgramNotStartedSentence;
    static constexpr std::string_view stoppedSentence = diagramStoppedSentence;

    // How long a failure is kept: for good, for a while (one at the time limit, which a busy
    // machine may have caused), or not (a program that could not be started, or a run that
    // `stop` ended).
    enum class Kept { lasting, forAWhile, no };
    // The program's reply, or one whose only problem says why there is none, and how long the
    // same request would fail the same way.
    struct Outcome {
        DiagramToolReply reply;
        Kept kept = Kept::lasting;
    };

    // `limit` is `timeout` but where a test asks for a shorter one.
    explicit DiagramTool(std::filesystem::path program, std::chrono::milliseconds limit = timeout);
    Outcome run(const DiagramToolRequest& request,
                const Context& stop = Context::background()) const;
    const std::filesystem::path& program() const noexcept { return program_; }

  private:
    std::filesystem::path program_;
    std::chrono::milliseconds limit_;
};

// A diagram drawn or checked for a request: the drawing (or the check), the SVG kept beside its
// PDF, its size in its own pixels and the layout the program chose.
struct DiagramDrawing {
    core::PresentationRenderResult result;
    std::optional<std::filesystem::path> svg;
    double width = 0;
    double height = 0;
    std::string engine;
    std::string direction;
};

class DiagramRenderer : public core::PresentationRendering {
  public:
    static constexpr std::chrono::seconds conversionTimeout{10};
    static constexpr std::uint64_t conversionAddressSpace = 2ull << 30;
    // Children (the diagram program, rsvg-convert) running at once; more drawings wait. Of
    // them, drawings nobody waits for hold at most all but one.
    static constexpr std::size_t concurrentChildren = 3;
    static constexpr std::string_view pictureFailure = pictureNotDrawnSentence;
    // The largest SVG picture read, in bytes (the diagram program's own limit).
    static constexpr std::size_t pictureLimit = 64 * 1024 * 1024;
    static constexpr std::string_view pictureSizeFailure = pictureTooLargeSentence;
    static constexpr std::string_view conversionFailure = pdfConversionFailedSentence;

    // `cacheFolder` holds the drawings (made 0700 when missing); blocking work runs on `pool`,
    // which must outlive the renderer, as must `clock`, whose wall reading dates the failures
    // kept for a while. `drawingLimit` is the diagram program's, but where a test asks for a
    // shorter one.
    DiagramRenderer(std::filesystem::path cacheFolder, ElasticThreadPool& pool,
                    std::filesystem::path diagramProgram, const Clock& clock = systemClock(),
                    std::chrono::milliseconds drawingLimit = DiagramTool::timeout);

    // From any thread: ends the children that run now and refuses new ones, so that nothing
    // holds up a stop; what is drawn meanwhile fails and is not kept.
    void stop();

    // The renderer's own version and every file of `folder` a drawing may import or embed, by
    // name, size, modification time and inode.
    std::string dependencies(const std::filesystem::path& folder) const override;

    asio::awaitable<core::PresentationRenderResult> renderDrawing(
        std::string source, std::filesystem::path folder, std::map<std::string, std::string> colors,
        std::optional<core::PresentationArea> size, core::PresentationDrawingRank rank) override;
    asio::awaitable<core::PresentationRenderResult> renderPicture(
        std::filesystem::path svg, core::PresentationDrawingRank rank) override;
    void ranksChanged() override;

    // The blocking halves, on the calling thread.
    core::PresentationRenderResult drawingNow(
        const std::string& source, const std::filesystem::path& folder,
        const std::map<std::string, std::string>& colors,
        const std::optional<core::PresentationArea>& size,
        const core::PresentationDrawingRank& rank = core::PresentationDrawingRank());
    core::PresentationRenderResult pictureNow(
        const std::filesystem::path& svg,
        const core::PresentationDrawingRank& rank = core::PresentationDrawingRank());

    // A diagram request's drawing (`validateOnly`: only its problems and smallest text, nothing
    // drawn or kept), on the pool.
    asio::awaitable<DiagramDrawing> diagram(std::string source, std::filesystem::path folder,
                                            std::map<std::string, std::string> colors,
                                            core::PresentationArea target, bool validateOnly);
    DiagramDrawing diagramNow(
        const std::string& source, const std::filesystem::path& folder,
        const std::map<std::string, std::string>& colors,
        const std::optional<core::PresentationArea>& size, bool validateOnly,
        const core::PresentationDrawingRank& rank = core::PresentationDrawingRank());

  private:
    using Kept = DiagramTool::Kept;
    // Whether the drawing that asks for a place is waited for now.
    using Awaited = std::function<bool()>;
    // A PDF from rsvg-convert, or none and how long that is kept.
    struct Converted {
        std::optional<std::string> pdf;
        Kept kept = Kept::lasting;
    };
    // Holds one of the children's places until destroyed.
    class ChildPlace;

    Converted convert(const std::vector<std::string>& arguments, std::optional<std::string> input);
    // A place for a child, once one is free for a drawing of that rank (stopped: none).
    std::optional<ChildPlace> childPlace(const Awaited& awaited);
    // The drawing under `key`, drawn by `draw` (given whether it is waited for) unless another
    // call is drawing it now, which this one then waits for, handing on its rank.
    DiagramDrawing drawOnce(const std::string& key, const core::PresentationDrawingRank& rank,
                            const std::function<DiagramDrawing(const Awaited&)>& draw);
    std::optional<DiagramDrawing> keptDrawing(const std::string& key) const;
    DiagramDrawing drawAnew(const std::string& key, const DiagramToolRequest& request,
                            const Awaited& awaited);
    void keepFailure(const std::string& key,
                     const std::vector<core::PresentationRenderResult::Problem>& problems,
                     Kept kept) const;
    std::string version() const;

    std::filesystem::path cacheFolder_;
    ElasticThreadPool& pool_;
    const Clock& clock_;
    DiagramTool tool_;
    ContextAndCancel stopping_ = withCancel(Context::background());
    std::mutex mutex_;
    std::condition_variable_any placeFreed_;
    std::size_t childrenRunning_ = 0;
    // The places that drawings nobody waited for took.
    std::size_t backgroundRunning_ = 0;
    // The ranks of the drawings waiting for a place.
    std::vector<const Awaited*> waiting_;
    // The drawings under way: their answer, and whether a request has come to wait for one.
    struct Underway {
        std::shared_future<DiagramDrawing> drawn;
        std::shared_ptr<std::atomic<bool>> awaited;
    };
    std::map<std::string, Underway> drawing_;
};

}  // namespace corvane::service
