// What serves the showing side of a presentation: the spoken phrases that steer a show, and the
// format of the audience output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/core/presentation_show.hpp"

namespace corvane::core {

// A recognised utterance: a command for the show, or the request to publish what is on offer.
struct PresentationSpokenControl {
    struct PublishOffered {
        bool operator==(const PublishOffered&) const = default;
    };
    std::variant<PresentationCommand, PublishOffered> meaning;

    // The control a whole utterance names, English or German; nothing for any other text.
    static std::optional<PresentationSpokenControl> of(std::string_view utterance);

    bool isPublishOffered() const { return meaning.index() == 1; }
    const PresentationCommand* command() const {
        return std::get_if<PresentationCommand>(&meaning);
    }
    bool operator==(const PresentationSpokenControl& other) const = default;
};

namespace PresentationOutputFormat {

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const Size&) const = default;
    // "1920 × 1080".
    std::string text() const;
};

inline constexpr Size target{1920, 1080};
inline constexpr int maximumFramesPerSecond = 30;

// The target when offered; else the largest fitting 16:9 size, else the largest fitting size,
// else the smallest size; nothing from an empty list. Ties keep the first.
std::optional<Size> choose(const std::vector<Size>& candidates);

}  // namespace PresentationOutputFormat

}  // namespace corvane::core
