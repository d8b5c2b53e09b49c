/*
 * Builds the text of diagram errors by joining fixed wording to the caller's words, which go in
 * unchanged. The builders that take a refusal put no space before it, so a refusal must begin with
 * its own space. Two of them return such a fragment, so refusals can be nested.
 */
#include "corvane/diagram/sentences.hpp"

namespace corvane::diagram::sentences {

std::string layoutEngineUnavailable(std::string_view quotedName) {
    return "layout engine " + std::string(quotedName) + " is not available; use dagre or elk";
}

std::string layoutTookTooLong(int seconds) {
    return "The layout took longer than " + std::to_string(seconds) +
           " seconds; simplify the diagram.";
}

std::string layoutFailed(std::string_view message) {
    return "The layout failed: " + std::string(message);
}

std::string measurerDidNotStart(std::string_view why) {
    return "The text measurer could not start: " + std::string(why);
}

std::string diagramNotDrawn(std::string_view why) {
    return "The diagram could not be drawn: " + std::string(why);
}

std::string folderUnreadable(std::string_view folder) {
    return "the folder " + std::string(folder) + " cannot be read";
}

std::string iconRefused(std::string_view name, std::string_view refusal) {
    return "The icon " + std::string(name) + std::string(refusal);
}

// The leading space makes the result a refusal itself. Passed to iconRefused with holds.svg, it
// reads "The icon holds.svg holds a picture as a data URL that", followed by the inner refusal.
std::string dataUrlPictureRefused(std::string_view refusal) {
    return " holds a picture as a data URL that" + std::string(refusal);
}

std::string namedPictureRefused(std::string_view reference, std::string_view refusal) {
    return " names " + std::string(reference) + ", which" + std::string(refusal);
}

std::string svgPictureRefused(std::string_view refusal) {
    return "The SVG picture" + std::string(refusal);
}

}  // namespace corvane::diagram::sentences
