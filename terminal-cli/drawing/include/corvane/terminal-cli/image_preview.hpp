// The JPEG that travels with an agent message: the picture of an image file, upright, at the
// largest edge and quality among a few fixed ones whose JPEG stays small enough for a
// notification.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/image.hpp"
#include "corvane/terminal-cli/sentences.hpp"

namespace corvane::terminal_cli {

struct NotificationImagePreview {
    NotificationImagePreview() = delete;

    // Longest edges tried, largest first, and the JPEG qualities tried at each.
    static constexpr std::array<int, 4> edges{2048, 1600, 1200, 900};
    static constexpr std::array<int, 3> qualities{82, 68, 55};
    // The JPEG must stay at most this large, in bytes.
    static constexpr std::size_t maximumBytes = 900000;

    static constexpr std::string_view tooLarge = terminal_cli::imageTooLargeForNotification;

    // Encodes a picture at a quality; nullopt when it cannot.
    using Encoder = std::function<std::optional<Bytes>(const image::Picture&, int quality)>;

    // The first JPEG of at most maximumBytes, trying each edge (a fresh scaling of the upright
    // picture, never enlarged) with each quality. A leading "~" of `path` is expanded. Throws
    // TerminalFailure with the refusal of the picture's header, "The image could not be read:
    // <path as given>", or the too-large sentence.
    static Bytes jpeg(const std::string& path, const Encoder& encoder = image::encodeJpeg);

    // Why the picture at `path` (as given) is not sent: over the pixel cap, taking more memory
    // to decode than a picture is given, of a kind this computer has no decoder for, or holding
    // no picture that can be read.
    static std::string refusal(const std::string& path, image::ImageError::Reason reason);
};

}  // namespace corvane::terminal_cli
