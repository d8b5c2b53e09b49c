#include "corvane/terminal-cli/image_preview.hpp"

#include "corvane/platform/files.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal_cli {

std::string NotificationImagePreview::refusal(const std::string& path,
                                              image::ImageError::Reason reason) {
    const std::string named = "\u201c" + path + "\u201d";
    switch (reason) {
        case image::ImageError::Reason::tooLarge:
            return named + " has more than 64 million pixels; save it smaller.";
        case image::ImageError::Reason::tooLargeToDecode:
            return named +
                   " takes more memory to decode than this computer gives a picture; save it "
                   "smaller.";
        case image::ImageError::Reason::kindNotReadable:
            return named +
                   " is a kind of picture this computer cannot read; save it as PNG, JPEG or GIF.";
        case image::ImageError::Reason::unreadable:
            break;
    }
    return "The image could not be read: " + path;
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
        throw terminal::TerminalFailure::command("The image could not be read: " + path);
    }
    for (const int edge : edges) {
        std::optional<image::Picture> scaled;
        try {
            scaled = image::scaledToFit(*picture, edge);
        } catch (const image::ImageError&) {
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
