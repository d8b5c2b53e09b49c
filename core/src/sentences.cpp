/*
 * Builds the messages about deck files and drawn pictures, each opening with the quoted path or
 * key it concerns.
 */
#include "corvane/core/sentences.hpp"

namespace corvane::core::sentences {
namespace {

// The text goes between the quotes unchanged, with nothing escaped or shortened.
std::string quoted(std::string_view text) {
    return "“" + std::string(text) + "”";
}

}  // namespace

std::string picturePathOutsideDeck(std::string_view path) {
    return quoted(path) +
           " is not in the deck folder; name the picture relative to it, such as "
           "assets/photo.jpg.";
}

std::string backgroundPathOutsideDeck(std::string_view path) {
    return quoted(path) +
           " is not in the deck folder; name the background relative to it, such as "
           "assets/photo.jpg.";
}

std::string assetMissing(std::string_view path) {
    return quoted(path) + " is missing from the deck folder.";
}

std::string pictureStillDrawing(std::string_view key) {
    return quoted(key) + " is still being drawn; ask again in a moment.";
}

std::string pictureNotDrawn(std::string_view key) {
    return quoted(key) + " could not be drawn.";
}

// The problem is appended as given, without a full stop, so its own wording has to end the
// sentence.
std::string pictureProblem(std::string_view key, std::string_view problem) {
    return quoted(key) + ": " + std::string(problem);
}

}  // namespace corvane::core::sentences
