/*
 * Loads decks through the service and checks them, previews slides, or exports them as images or
 * PDF. The deck operations begin with load, which joins the service's manifest, the parsed text
 * and the files on disk into one value. Previews and exports then call requireDrawn, so they stop
 * before rendering while needed drawings are pending; validate instead reports the issues it
 * finds. Failures are thrown, and finished exports are written atomically. Storing a preview's
 * bytes in a temporary file is a separate step that needs no deck.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/presentations/slide_glyphs.hpp"
#include "corvane/presentations/slide_rendering.hpp"
#include "corvane/terminal-cli/presentation_cli.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

using json::MutableValue;
using terminal::TerminalFailure;
namespace fs = std::filesystem;

namespace {

// Files the deck's author owns get the user's default modes, as the library's own writes do.
constexpr mode_t userFileMode = 0666;

// A deck's pictures, tables and the service's drawings, each within the drawing file bound.
std::optional<Bytes> readDeckFile(const fs::path& path) {
    // A file that is absent, unreadable or over the bound becomes nullopt, so one bad asset does
    // not abort loading through an exception.
    try {
        return files::readFileBounded(path, PresentationCLI::maximumDrawingFileBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A slide id names its image file, so it must stay one name inside the export folder.
void checkFileNamePart(const std::string& id) {
    // At position 3 the id "a/b" would give "03-a/b.png", a file in a subfolder, and a NUL would
    // cut the name short at the system call.
    if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                std::string(slideIDNamesNoFile));
}

}  // namespace

PresentationCLI::Loaded PresentationCLI::load(const std::string& deck) {
    MutableValue request = MutableValue::object();
    request.set("action", "presentation-manifest");
    request.set("deck", deck);
    request.set("answerWithinMilliseconds", MutableValue::integer(drawingWait.count()));
    const Bytes reply = service(std::move(request), requestLimit);
    std::optional<core::PresentationManifest> decoded = manifestOf(asText(reply));
    if (!decoded) throw TerminalFailure::command(std::string(noManifest));
    core::PresentationManifest manifest = std::move(*decoded);
    // Maps a drawing's key to the file the service made for it. If a key occurs twice, emplace
    // keeps the first file.
    std::map<std::string, std::string> rendered;
    if (manifest.rendered)
        for (const auto& entry : *manifest.rendered)
            rendered.emplace(entry.key, entry.file);
    // Names that are not rendered keys are looked up relative to the deck file's own folder, not
    // the tool's current folder.
    const fs::path folder = fs::path(manifest.deckFile).parent_path();
    presentations::SlideAssets assets = presentations::SlideAssets::fromManifest(
        manifest, [&](const std::string& name) -> std::optional<Bytes> {
            if (const auto found = rendered.find(name); found != rendered.end())
                return readDeckFile(found->second);
            return readDeckFile(folder / name);
        });
    // Parsing must come before the return, which moves the manifest and its text away.
    core::PresentationDeck parsed = core::PresentationDeck::parse(manifest.text);
    return Loaded{std::move(manifest), std::move(parsed), std::move(assets)};
}

// Does not call requireDrawn, so a deck with pending drawings still gets a report, with those
// issues among the manifest's. The counters start at 0 and are filled in after the last check has
// added its issues.
PresentationCLI::Validation PresentationCLI::validate(const std::string& deck) {
    Loaded loaded = load(deck);
    Validation validation{
        loaded.manifest.id,    loaded.manifest.revision, loaded.manifest.textHash, 0, 0,
        loaded.manifest.issues};
    // The files the export shows as missing although they are there, then the layout check.
    for (core::PresentationIssue& issue :
         presentations::SlideRendering::refusedFiles(loaded.deck, loaded.assets))
        validation.issues.push_back(std::move(issue));
    for (core::PresentationIssue& issue :
         presentations::SlideRendering::overflow(loaded.deck, loaded.manifest.theme, loaded.assets))
        validation.issues.push_back(std::move(issue));
    for (core::PresentationIssue& issue : presentations::missingGlyphs(loaded.deck))
        validation.issues.push_back(std::move(issue));
    // Counts the manifest's own issues as well as those added above. Whatever is not an error
    // counts as a warning, so the two totals add up to the number of issues.
    for (const core::PresentationIssue& issue : validation.issues)
        ++(issue.severity == core::PresentationIssue::Severity::error ? validation.errors
                                                                      : validation.warnings);
    return validation;
}

// Without a slide, pending drawings anywhere in the deck count; with one, just those whose issue
// carries that slide's id. With three pending, two of them on "intro", a preview of "intro"
// reports 2 and an export reports 3.
void PresentationCLI::requireDrawn(const core::PresentationManifest& manifest,
                                   const std::optional<std::string>& slide) {
    std::size_t pending = 0;
    for (const core::PresentationIssue& issue : manifest.issues)
        if (issue.code == core::pendingDrawingCode && (!slide || issue.slideID == slide)) ++pending;
    if (pending == 0) return;
    throw TerminalFailure::command(drawingsPending(pending, slide.has_value()));
}

Bytes PresentationCLI::preview(const std::string& deck, const std::optional<std::string>& slide,
                               std::optional<std::int64_t> step, double width) {
    const Loaded loaded = load(deck);
    // Points into loaded.deck, so loaded has to stay alive and unchanged until the slide is
    // rendered. It stays null when no id matches or the deck has no slides.
    const core::PresentationSlide* chosen = nullptr;
    for (const core::PresentationSlide& candidate : loaded.deck.slides) {
        if (!slide || candidate.id == *slide) {
            chosen = &candidate;
            break;
        }
    }
    if (chosen == nullptr) throw TerminalFailure::command(noSuchSlide(slide.value_or("")));
    // Passes the chosen slide's id rather than the optional argument: a preview without an id
    // would otherwise be refused because of drawings pending on other slides.
    requireDrawn(loaded.manifest, chosen->id);
    std::optional<Bytes> png = presentations::SlideRendering::png(
        *chosen, loaded.manifest.theme, loaded.deck.aspect(),
        step.value_or(presentations::everyStep), loaded.assets, width);
    if (!png) throw TerminalFailure::command(std::string(slideNotRendered));
    return std::move(*png);
}

// Slides are drawn and written one after another, so when a later one fails, the images before it
// remain in the folder. The pending check precedes creating the folder, so a deck refused there
// leaves no new folder behind.
std::string PresentationCLI::exportImages(const std::string& deck, const std::string& folder) {
    const Loaded loaded = load(deck);
    requireDrawn(loaded.manifest, std::nullopt);
    files::createFolders(fs::path(folder), {}, 0777);
    MutableValue images = MutableValue::array();
    std::size_t position = 0;
    for (const core::PresentationSlide& slide : loaded.deck.slides) {
        // Counting starts at 1 and is padded to at least two digits: the third slide "intro"
        // becomes "03-intro.png", and the hundredth starts with "100-". The number also keeps file
        // names distinct if ids repeat.
        ++position;
        checkFileNamePart(slide.id);
        std::optional<Bytes> png =
            presentations::SlideRendering::png(slide, loaded.manifest.theme, loaded.deck.aspect(),
                                               presentations::everyStep, loaded.assets, 1920);
        if (!png) throw TerminalFailure::command(slideNamedNotRendered(slide.id));
        const fs::path file = fs::path(folder) / fmt::format("{:02}-{}.png", position, slide.id);
        files::writeFileAtomically(file, *png, userFileMode);
        images.push(file.string());
    }
    MutableValue result = MutableValue::object();
    result.set("images", std::move(images));
    return encode(result);
}

// The whole PDF is rendered in memory before the path is touched, so a failed rendering leaves a
// file already there as it was.
std::string PresentationCLI::exportPDF(const std::string& deck, const std::string& path) {
    const Loaded loaded = load(deck);
    requireDrawn(loaded.manifest, std::nullopt);
    std::optional<Bytes> pdf =
        presentations::SlideRendering::pdf(loaded.deck, loaded.manifest.theme, loaded.assets);
    if (!pdf) throw TerminalFailure::command(std::string(pdfNotRendered));
    files::writeFileAtomically(fs::path(path), *pdf, userFileMode);
    MutableValue result = MutableValue::object();
    result.set("pdf", path);
    result.set("pages", std::to_string(loaded.deck.slides.size()));
    return encode(result);
}

std::string PresentationCLI::writePreviewFile(ByteView png) {
    // An empty TMPDIR is treated like an unset one; otherwise the path would become relative to
    // the current folder.
    const char* temporary = std::getenv("TMPDIR");
    const fs::path folder = temporary != nullptr && temporary[0] != '\0' ? temporary : "/tmp";
    // Eight random characters make a clash unlikely. If the name is taken all the same, the
    // exclusive open fails and the error is thrown, with no second name tried.
    const fs::path file = folder / ("corvane-slide-" + Uuid::random().text().substr(0, 8) + ".png");
    // The folder is shared with other users: the name must be new, never a link planted there.
    files::FileDescriptor fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), file.string());
    std::size_t written = 0;
    // One write may accept just part of the data. If 65536 of 100000 bytes are taken, the next
    // call starts at offset 65536 with 34464 left. An empty picture skips the loop and leaves an
    // empty file.
    while (written < png.size()) {
        const ssize_t count = ::write(fd.get(), png.data() + written, png.size() - written);
        // A signal that interrupts the call before any byte is written is no failure; the same
        // range is tried again because written has not moved.
        if (count < 0 && errno == EINTR) continue;
        // Zero is treated as a failure too, since retrying without progress could loop forever.
        if (count <= 0) throw std::system_error(errno, std::generic_category(), file.string());
        written += static_cast<std::size_t>(count);
    }
    return file.string();
}

}  // namespace corvane::terminal_cli
