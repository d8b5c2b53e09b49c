// The records by which a phone pages through an agent conversation's stored history: the cursor
// that names a position in it, the query, and the semantic kinds of its items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::terminal {

struct TerminalSemanticItem {
    enum class Kind { prompt, answer, update, activity, interaction, unclassified };
    enum class ActivityRole { action, carrier, result };
};

constexpr auto jsonEnumValues(TerminalSemanticItem::Kind) {
    using K = TerminalSemanticItem::Kind;
    return std::array{std::pair{K::prompt, std::string_view("prompt")},
                      std::pair{K::answer, std::string_view("answer")},
                      std::pair{K::update, std::string_view("update")},
                      std::pair{K::activity, std::string_view("activity")},
                      std::pair{K::interaction, std::string_view("interaction")},
                      std::pair{K::unclassified, std::string_view("unclassified")}};
}

constexpr auto jsonEnumValues(TerminalSemanticItem::ActivityRole) {
    using K = TerminalSemanticItem::ActivityRole;
    return std::array{std::pair{K::action, std::string_view("action")},
                      std::pair{K::carrier, std::string_view("carrier")},
                      std::pair{K::result, std::string_view("result")}};
}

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
