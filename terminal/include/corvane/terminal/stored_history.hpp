// The records by which a phone pages through an agent conversation's stored history: the cursor
// that names a position in it and the query. Its items are semantic_item.hpp's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/semantic_item.hpp"

namespace corvane::terminal {

// A position in one conversation's stored history.
struct TerminalStoredHistoryCursor {
    std::string session;
    std::uint64_t binding = 0;
    std::string conversation;
    std::string generation;
    std::int64_t sequence = 0;
    std::int64_t part = 0;

    bool operator==(const TerminalStoredHistoryCursor&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalStoredHistoryCursor;
        return std::tuple{json::field("session", &S::session),
                          json::field("binding", &S::binding),
                          json::field("conversation", &S::conversation),
                          json::field("generation", &S::generation),
                          json::field("sequence", &S::sequence),
                          json::field("part", &S::part)};
    }
};

// One stored-history request. `newer`, `since`, `items` and `fromPart` are carried unchanged.
struct TerminalStoredHistoryQuery {
    enum class Content { segments, prompts, changes, payload };

    Content content = Content::segments;
    std::optional<TerminalStoredHistoryCursor> cursor;
    std::optional<json::RawValue> newer;
    std::optional<json::RawValue> since;
    std::optional<json::RawValue> items;
    std::optional<json::RawValue> fromPart;

    // Reads the JSON text a "history" command carries; throws TerminalFailure::invalid when the
    // text is longer than a message may be or does not decode.
    static TerminalStoredHistoryQuery decode(ByteView text);

    bool operator==(const TerminalStoredHistoryQuery&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalStoredHistoryQuery;
        return std::tuple{
            json::field("content", &S::content), json::field("cursor", &S::cursor),
            json::field("newer", &S::newer),     json::field("since", &S::since),
            json::field("items", &S::items),     json::field("fromPart", &S::fromPart)};
    }
};

constexpr auto jsonEnumValues(TerminalStoredHistoryQuery::Content) {
    using K = TerminalStoredHistoryQuery::Content;
    return std::array{std::pair{K::segments, std::string_view("segments")},
                      std::pair{K::prompts, std::string_view("prompts")},
                      std::pair{K::changes, std::string_view("changes")},
                      std::pair{K::payload, std::string_view("payload")}};
}

}  // namespace corvane::terminal
