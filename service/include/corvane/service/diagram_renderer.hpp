// Decks' diagrams and SVG pictures as PDF drawings. The diagram program turns D2 text into SVG in
// a child of its own; /usr/bin/rsvg-convert turns SVG into PDF in another child (a pixel a point,
// fixed dates, only the DejaVu fonts, an address-space limit), so that no outside SVG is ever
// decoded in the service. Drawings are kept in a cache folder under a name that covers everything
// they depend on, so an unchanged drawing is converted once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/presentation_library.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/thread_pool.hpp"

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
    static constexpr auto jsonFields() {
        using S = DiagramToolRequest;
        return std::tuple{json::field("source", &S::source),
                          json::field("folder", &S::folder, json::omitEmpty),
                          json::field("colors", &S::colors, json::omitEmpty),
                          json::field("validateOnly", &S::validateOnly, json::omitEmpty),
                          json::field("target", &S::target)};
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

    explicit DiagramTool(std::filesystem::path program);
    // The reply, or none when the program could not be run, ran out of time, wrote more than
    // the limit or wrote no valid reply.
    std::optional<DiagramToolReply> run(const DiagramToolRequest& request) const;
    const std::filesystem::path& program() const noexcept { return program_; }

  private:
    std::filesystem::path program_;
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
    static constexpr std::string_view pictureFailure = "The SVG file could not be drawn.";

    // `cacheFolder` holds the drawings (made 0700 when missing); blocking work runs on `pool`,
    // which must outlive the renderer.
    DiagramRenderer(std::filesystem::path cacheFolder, ElasticThreadPool& pool,
                    std::filesystem::path diagramProgram);

    asio::awaitable<core::PresentationRenderResult> renderDrawing(
        std::string source, std::filesystem::path folder, std::map<std::string, std::string> colors,
        std::optional<core::PresentationArea> size) override;
    asio::awaitable<core::PresentationRenderResult> renderPicture(
        std::filesystem::path svg) override;

    // The blocking halves, on the calling thread.
    core::PresentationRenderResult drawingNow(const std::string& source,
                                              const std::filesystem::path& folder,
                                              const std::map<std::string, std::string>& colors,
                                              const std::optional<core::PresentationArea>& size);
    core::PresentationRenderResult pictureNow(const std::filesystem::path& svg);

    // A diagram request's drawing (`validateOnly`: only its problems and smallest text, nothing
    // drawn or kept), on the pool.
    asio::awaitable<DiagramDrawing> diagram(std::string source, std::filesystem::path folder,
                                            std::map<std::string, std::string> colors,
                                            core::PresentationArea target, bool validateOnly);
    DiagramDrawing diagramNow(const std::string& source, const std::filesystem::path& folder,
                              const std::map<std::string, std::string>& colors,
                              const std::optional<core::PresentationArea>& size, bool validateOnly);

  private:
    std::optional<std::string> convert(const std::vector<std::string>& arguments,
                                       std::optional<std::string> input);
    std::string toolVersions() const;

    std::filesystem::path cacheFolder_;
    ElasticThreadPool& pool_;
    DiagramTool tool_;
};

}  // namespace corvane::service
