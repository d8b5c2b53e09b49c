/*
 * Builds a deck folder from a PDF and has the service register it. Each page that can be drawn
 * becomes a PNG under assets and one image slide; pages that fail are left out. deck.md is written
 * last, once at least one slide exists, so an import that fails earlier leaves no deck.md, though
 * page pictures may remain.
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

// Every page is drawn this many pixels wide (or one less, as the width truncates).
constexpr double importWidth = 1920;

// The title sits on one line of the deck's header, where a line feed would start a new header
// line.
std::string oneLineTitle(std::string title) {
    std::replace(title.begin(), title.end(), '\n', ' ');
    return title;
}

}  // namespace

// The switch from 4:3 to 16:9 lies midway between them, near 1.556: 1.414 gives 4:3, 1.6 gives
// 16:9. A square page counts as 4:3.
std::string_view PresentationCLI::aspectText(double ratio) {
    if (ratio < 1) return "9:16";
    if (std::abs(ratio - 4.0 / 3.0) < std::abs(ratio - 16.0 / 9.0)) return "4:3";
    return "16:9";
}

Bytes PresentationCLI::importPDF(const std::string& pdf, const std::string& folder,
                                 const std::optional<std::string>& title) {
    // If this throws, nothing is registered. If the request below fails, the written deck stays,
    // and importing into the same folder again is refused.
    writeImportedDeck(pdf, folder, title);
    MutableValue request = MutableValue::object();
    request.set("action", "presentation-register");
    request.set("path", absolute(folder));
    return service(binding(std::move(request)), requestLimit);
}

void PresentationCLI::writeImportedDeck(const std::string& pdf, const std::string& folder,
                                        const std::optional<std::string>& title) {
    const std::unique_ptr<SlidePdfPages> pages = SlidePdfPages::openFile(pdf);
    if (!pages) throw TerminalFailure::command(std::string(notAReadablePDF));
    const fs::path deckFolder(folder);
    std::error_code error;
    // The link itself is examined, so even a dangling deck.md link blocks the import, as does a
    // status that cannot be read.
    if (fs::symlink_status(deckFolder / "deck.md", error).type() != fs::file_type::not_found)
        throw TerminalFailure::command(folderHasDeck(folder));
    const fs::path assets = deckFolder / "assets";
    files::createFolders(fs::absolute(assets), {}, 0777);

    double ratio = 16.0 / 9.0;
    std::vector<std::string> slides;
    for (int page = 1; page <= pages->count(); ++page) {
        // The reader counts pages from 0, while file names and slide ids count from 1 and keep the
        // PDF's numbering: if page 2 fails, page-001 is followed by page-003.
        const std::optional<geometry::Size> size = pages->size(page - 1);
        if (!size) continue;
        // A 612 by 792 page gets scale 3.137 and a height of 2484 pixels. The lower bound of 1
        // avoids dividing by zero.
        const double scale = importWidth / std::max(size->width, 1.0);
        // A page of absurd proportions has no bitmap size; it is skipped like any page that
        // cannot be drawn.
        const double width = std::floor(size->width * scale);
        const double height = std::floor(size->height * scale);
        std::optional<Bytes> png =
            pages->png(page - 1, scale, width, height, SlidePdfPages::Color{1, 1, 1});
        if (!png) continue;
        const std::string name = fmt::format("page-{:03}.png", page);
        try {
            files::writeFileAtomically(assets / name, *png, 0666);
        } catch (const std::exception&) {
            continue;
        }
        // The first page drawn, not necessarily page 1, sets the aspect of the whole deck, so this
        // must run before the push below.
        if (slides.empty()) ratio = size->width / std::max(size->height, 1.0);
        slides.push_back(fmt::format(
            "<!-- id: page-{0}; layout: image -->\n![Page {0}](assets/{1})", page, name));
    }
    if (slides.empty()) throw TerminalFailure::command(std::string(noPDFPageRendered));

    const std::string deckTitle =
        oneLineTitle(title.value_or(fs::path(pdf).filename().replace_extension().string()));
    std::string text =
        fmt::format("---\ndeck: 1\ntitle: {}\naspect: {}\n---\n\n", deckTitle, aspectText(ratio));
    for (std::size_t index = 0; index < slides.size(); ++index) {
        if (index > 0) text += "\n\n---\n\n";
        text += slides[index];
    }
    text += "\n";
    files::writeFileAtomically(deckFolder / "deck.md", text, 0666);
}

}  // namespace corvane::terminal_cli
