/*
 * Flattens a presentation manifest into one file list and builds the library's typed errors. Each
 * error factory looks up a localized sentence and passes it with a kind to the constructor, where
 * it becomes the runtime_error text; callers can branch on the kind without parsing that text.
 */
#include "corvane/core/presentation_library_records.hpp"

#include "corvane/core/sentences.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::core {

std::vector<PresentationManifest::File> PresentationManifest::files() const {
    std::vector<File> out;
    // An absent rendered set counts as zero, so 3 assets and 2 rendered outputs reserve 5 slots,
    // and 3 assets alone reserve 3.
    out.reserve(assets.size() + (rendered ? rendered->size() : 0));
    for (const Asset& asset : assets)
        out.push_back({asset.path, asset.sha256, asset.size});
    // Rendered outputs follow the assets, with their key serving as the path; a path present in
    // both appears twice.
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
    // The message must be built before path is moved into the error, or it would format a
    // moved-from string.
    std::string message = localized(sentences::table, sentences::deckFrontMatterMissing, path);
    return {Kind::notADeck, std::move(path), message};
}

PresentationLibraryError PresentationLibraryError::linked(std::string path) {
    std::string message = localized(sentences::table, sentences::deckThroughLink, path);
    return {Kind::linked, std::move(path), message};
}

PresentationLibraryError PresentationLibraryError::exists(std::string path) {
    std::string message = localized(sentences::table, sentences::deckExists, path);
    return {Kind::exists, std::move(path), message};
}

PresentationLibraryError PresentationLibraryError::notFound() {
    // No path is involved here, so the stored one stays empty.
    return {Kind::notFound, {}, localized(sentences::table, sentences::deckNotRegistered)};
}

PresentationLibraryError PresentationLibraryError::tooLarge() {
    return {Kind::tooLarge, {}, localized(sentences::table, sentences::deckTooLarge)};
}

PresentationLibraryError PresentationLibraryError::invalidPath() {
    return {Kind::invalidPath, {}, localized(sentences::table, sentences::deckPathNotAbsolute)};
}

PresentationLibraryError PresentationLibraryError::conflict() {
    return {Kind::conflict, {}, localized(sentences::table, sentences::deckChangedSinceRead)};
}

}  // namespace corvane::core
