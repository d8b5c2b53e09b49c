/*
 * Asks the service for a diagram and turns its reply into files or pixels. diagram builds the
 * request and has diagramOf decode the answer, whose PDF and SVG are paths to files. write passes
 * requireDrawing first, then copies one of those files or has rasterize draw the first PDF page as
 * a PNG. The caller's path decides the format by its extension.
 */
#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "corvane/platform/files.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
using presentations::SlidePdfPages;
using terminal::TerminalFailure;
namespace fs = std::filesystem;

namespace {

// A drawing is never shown more than this many times its own size.
constexpr double largestDiagramScale = 2;
// The longer side of a PNG a diagram is written to, in pixels.
constexpr double writtenLongestEdge = 4096;

// "charts/Flow.PDF" gives "pdf". A path without an extension gives an empty string, which write
// refuses.
std::string lowerCaseExtension(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    // std::tolower is undefined for negative values, so each character passes through unsigned
    // char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

PresentationCLI::Diagram PresentationCLI::diagram(const std::string& mode,
                                                  const std::string& source,
                                                  const std::optional<std::string>& deck,
                                                  const std::optional<std::string>& theme) {
    MutableValue request = MutableValue::object();
    // The mode becomes part of the action's name, as in "diagram-render". The deck and theme are
    // left out of the request when they are not given.
    request.set("action", "diagram-" + mode);
    request.set("source", source);
    if (deck) request.set("deck", deckReference(*deck));
    if (theme) request.set("theme", *theme);
    const Bytes reply = service(std::move(request), diagramLimit);
    std::optional<Diagram> decoded = diagramOf(asText(reply));
    if (!decoded) throw TerminalFailure::command(std::string(diagramNotDrawnHere));
    return std::move(*decoded);
}

std::optional<PresentationCLI::Diagram> PresentationCLI::diagramOf(std::string_view reply) {
    return json::decode<service_protocol::DiagramReply>(reply).diagram;
}

void PresentationCLI::requireDrawing(const Diagram& diagram) {
    // The PDF alone decides: a diagram that lists problems but has one still passes. Without it,
    // the first problem is reported as line, column and message, such as "3:14: " and the message.
    if (diagram.pdf) return;
    if (diagram.problems.empty()) throw TerminalFailure::command(std::string(diagramNotDrawn));
    const Diagram::Problem& first = diagram.problems.front();
    throw TerminalFailure::command(
        fmt::format("{}:{}: {}", first.line, first.column, first.message));
}

void PresentationCLI::write(const Diagram& diagram, const std::string& path) {
    // Comes first because the branches below dereference diagram.pdf.
    requireDrawing(diagram);
    const std::string extension = lowerCaseExtension(path);
    Bytes contents;
    if (extension == "pdf") {
        contents = files::readFileBounded(*diagram.pdf, maximumDrawingFileBytes);
    } else if (extension == "svg") {
        if (!diagram.svg) throw TerminalFailure::command(std::string(noDiagramSVG));
        contents = files::readFileBounded(*diagram.svg, maximumDrawingFileBytes);
    } else if (extension == "png") {
        contents = rasterize(*diagram.pdf, std::nullopt, writtenLongestEdge);
    } else {
        throw TerminalFailure::command(std::string(diagramFileKinds));
    }
    // The contents are complete by now, so a refused extension or a failed reading leaves a file
    // already at this path untouched.
    files::writeFileAtomically(fs::path(path), contents, 0666);
}

Bytes PresentationCLI::rasterize(const std::string& path,
                                 const std::optional<std::string>& background, double longestEdge) {
    std::unique_ptr<SlidePdfPages> pages;
    try {
        // A file that cannot be opened leaves pages null and ends in the same sentence as a first
        // page without a size.
        pages = SlidePdfPages::open(files::readFileBounded(path, maximumDrawingFileBytes));
    } catch (const std::exception&) {
    }
    const std::optional<geometry::Size> size = pages ? pages->size(0) : std::nullopt;
    if (!size) throw TerminalFailure::command(std::string(diagramPDFUnreadable));
    // For a longest edge of 4096, an 800 by 600 page would need 5.12 and is held to 2, giving 1600
    // by 1200.
    double scale = std::min(longestEdge / std::max(size->width, size->height), largestDiagramScale);
    // Infinity from a zero-sized page is already cut to 2 by std::min; this catches NaN.
    if (!std::isfinite(scale)) scale = largestDiagramScale;
    // A very thin page would round down to no pixels: 5000 by 1 at scale 0.8192 has a height of
    // 0.8192, which becomes 1.
    const double width = std::max(1.0, std::floor(size->width * scale));
    const double height = std::max(1.0, std::floor(size->height * scale));
    std::optional<Bytes> png =
        pages->png(0, scale, width, height, background ? color(*background) : std::nullopt);
    if (!png) throw TerminalFailure::command(std::string(diagramNotAnImage));
    return std::move(*png);
}

// "#1E90FF" gives 30/255, 144/255 and 255/255. Text of another length or with a character that is
// not a hex digit gives nullopt, which rasterize passes on just as it does for no background.
std::optional<SlidePdfPages::Color> PresentationCLI::color(std::string_view text) {
    while (text.starts_with('#'))
        text.remove_prefix(1);
    while (text.ends_with('#'))
        text.remove_suffix(1);
    if (text.size() != 6) return std::nullopt;
    std::string_view digits = text;
    // The length was checked with the plus sign counted, so "+12345" reads as 0x012345.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    for (char c : digits) {
        const int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return SlidePdfPages::Color{static_cast<double>((value >> 16) & 0xFF) / 255,
                                static_cast<double>((value >> 8) & 0xFF) / 255,
                                static_cast<double>(value & 0xFF) / 255};
}

}  // namespace corvane::terminal_cli
