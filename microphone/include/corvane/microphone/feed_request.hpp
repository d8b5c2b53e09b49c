// The requests of the feed socket (see feed.hpp), read from one frame's payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/plist.hpp"

namespace corvane::microphone {

struct FeedRequest {
    enum class Kind { ring, startIO, stopIO, control, diagnostics, unknown };
    Kind kind = Kind::unknown;
    // For `control`: the dictionary handed to the producer control, holding "command" when it
    // is a text and "token" when it is an integer; the plug-in judges the rest.
    plist::Value control;
};

// The request of a payload, or none when it is no JSON object with a text "request".
std::optional<FeedRequest> parseFeedRequest(std::string_view payload);

}  // namespace corvane::microphone
