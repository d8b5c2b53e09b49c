/*
 * Builds the terminal tool's user-facing sentences that carry a value. Each function formats its
 * arguments into a new string and keeps no state. Values go in exactly as given, without escaping
 * or shortening, so a caller passes text that is ready to show.
 */
#include "corvane/terminal-cli/sentences.hpp"

#include <fmt/format.h>

namespace corvane::terminal_cli {

// The limit counts bytes because one character can take up to four in UTF-8: a limit of 8 holds
// eight ASCII letters but only two four-byte emoji.
std::string boundedTextDescription(int maximumBytes) {
    return fmt::format("At most {} UTF-8 bytes; non-ASCII characters may use more than one byte.",
                       maximumBytes);
}

// Only exactly 1 takes the singular. A count of 0 would read "0 drawings of the deck are still
// being drawn", so call this only while something is pending.
std::string drawingsPending(std::size_t pending, bool ofSlide) {
    const std::string_view what = ofSlide ? "slide" : "deck";
    return pending == 1
               ? fmt::format("1 drawing of the {} is still being drawn; ask again in a moment.",
                             what)
               : fmt::format("{} drawings of the {} are still being drawn; ask again in a moment.",
                             pending, what);
}

std::string noSuchSlide(std::string_view slide) {
    return fmt::format("No slide \u201c{}\u201d in that deck.", slide);
}

std::string slideNamedNotRendered(std::string_view slide) {
    return fmt::format("Slide \u201c{}\u201d could not be rendered.", slide);
}

std::string folderHasDeck(std::string_view folder) {
    return fmt::format("{} already has a deck.md.", folder);
}

// Only nullopt means the first slide; an empty string is used as the name it is.
std::string audienceViewCaption(const std::optional<std::string>& slide) {
    return fmt::format("The audience view of {}: no notes, no private controls.",
                       slide ? std::string_view(*slide) : std::string_view("the first slide"));
}

// The limit is part of the text, so a change to the pixel limit has to be repeated here by hand.
std::string pictureTooManyPixels(std::string_view path) {
    return fmt::format("\u201c{}\u201d has more than 64 million pixels; save it smaller.", path);
}

std::string pictureTooLargeToDecode(std::string_view path) {
    return fmt::format(
        "\u201c{}\u201d takes more memory to decode than this computer gives a picture; save it "
        "smaller.",
        path);
}

std::string pictureKindNotReadable(std::string_view path) {
    return fmt::format(
        "\u201c{}\u201d is a kind of picture this computer cannot read; save it as PNG, JPEG or "
        "GIF.",
        path);
}

std::string imageUnreadable(std::string_view path) {
    return fmt::format("The image could not be read: {}", path);
}

}  // namespace corvane::terminal_cli
