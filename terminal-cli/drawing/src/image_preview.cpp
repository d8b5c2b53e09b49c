/*
 * Turns an image file into one JPEG within the size limit, or into a sentence that says why there
 * is none. jpeg decodes the file once, then scales that picture to one edge after another and
 * encodes each scaling at falling qualities until a result fits. A failed decoding goes through
 * refusal to become the command's failure.
 */
#include "corvane/terminal-cli/image_preview.hpp"

#include "corvane/platform/files.hpp"
#include "corvane/terminal-cli/sentences.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

std::string NotificationImagePreview::refusal(const std::string& path,
                                              image::ImageError::Reason reason) {
    switch (reason) {
        case image::ImageError::Reason::tooLarge:
            return pictureTooManyPixels(path);
        case image::ImageError::Reason::tooLargeToDecode:
            return pictureTooLargeToDecode(path);
        case image::ImageError::Reason::kindNotReadable:
            return pictureKindNotReadable(path);
        // Shares the sentence after the switch.
        case image::ImageError::Reason::unreadable:
            break;
    }
    return imageUnreadable(path);
}

Bytes NotificationImagePreview::jpeg(const std::string& path, const Encoder& encoder) {
    std::optional<image::Picture> picture;
    try {
        // Decoded no larger than the largest edge tried, so a huge photograph is never held
        // whole where its loader can read it smaller.
        picture = image::decodeFile(files::expandingTilde(path), image::Orientation::upright,
                                    edges.front());
    } catch (const image::ImageError& error) {
        throw terminal::TerminalFailure::command(refusal(path, error.reason()));
    } catch (const std::exception&) {
        throw terminal::TerminalFailure::command(imageUnreadable(path));
    }
    // If 2048 at quality 82 gave 1,200,000 bytes and 68 gave 890,000, the second would be returned
    // and no smaller edge tried.
    for (const int edge : edges) {
        std::optional<image::Picture> scaled;
        try {
            scaled = image::scaledToFit(*picture, edge);
        } catch (const image::ImageError&) {
            // A failed scaling ends the whole search, with the too-large sentence as its outcome.
            break;
        }
        for (const int quality : qualities) {
            std::optional<Bytes> encoded = encoder(*scaled, quality);
            if (encoded && encoded->size() <= maximumBytes) return std::move(*encoded);
        }
    }
    throw terminal::TerminalFailure::command(std::string(tooLarge));
}

}  // namespace corvane::terminal_cli
