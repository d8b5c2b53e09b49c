#include "corvane/core/presentation_library_records.hpp"

#include "corvane/platform/localization.hpp"

namespace corvane::core {

std::vector<PresentationManifest::File> PresentationManifest::files() const {
    std::vector<File> out;
    out.reserve(assets.size() + (rendered ? rendered->size() : 0));
    for (const Asset& asset : assets)
        out.push_back({asset.path, asset.sha256, asset.size});
    if (rendered) {
        for (const Rendered& output : *rendered)
            out.push_back({output.key, output.sha256, output.size});
    }
    return out;
}

PresentationLibraryError::PresentationLibraryError(Kind kind, std::string path,
                                                   const std::string& message)
    : std::runtime_error(message), kind_(kind), path_(std::move(path)) {}

PresentationLibraryError PresentationLibraryError::notADeck(std::string path) {
    std::string message =
        localized("CorvaneCore", "%@ is not a deck: its front matter needs “deck: 1”.", path);
    return {Kind::notADeck, std::move(path), message};
}

PresentationLibraryError PresentationLibraryError::linked(std::string path) {
    std::string message = localized(
        "CorvaneCore",
        "%@ is a symbolic link; the library reads no deck through a link, so register the file it "
        "points to.",
        path);
    return {Kind::linked, std::move(path), message};
}

PresentationLibraryError PresentationLibraryError::exists(std::string path) {
    std::string message = localized("CorvaneCore", "%@ already exists.", path);
    return {Kind::exists, std::move(path), message};
}

PresentationLibraryError PresentationLibraryError::notFound() {
    return {
        Kind::notFound, {}, localized("CorvaneCore", "No registered presentation has that ID.")};
}

PresentationLibraryError PresentationLibraryError::tooLarge() {
    return {Kind::tooLarge,
            {},
            localized("CorvaneCore",
                      "The deck text is larger than 512 KiB; move long material into data files.")};
}

PresentationLibraryError PresentationLibraryError::invalidPath() {
    return {
        Kind::invalidPath,
        {},
        localized("CorvaneCore", "Use an absolute path to a deck folder or its Markdown file.")};
}

PresentationLibraryError PresentationLibraryError::conflict() {
    return {Kind::conflict,
            {},
            localized(
                "CorvaneCore",
                "The deck changed on the computer since this version was read; nothing was saved. "
                "Read it again and redo the change.")};
}

}  // namespace corvane::core
