// The records by which a phone pages through an agent conversation's stored history: the cursor
// that names a position in it, the query, and the page of text pieces that answers a "payload"
// query, with the checks each end makes. Items are semantic_item.hpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/native_visibility.hpp"
#include "corvane/terminal/semantic_item.hpp"

namespace corvane::terminal {

struct TerminalSegmentDescriptor;

// A position in one conversation's stored history. Sequence 0 names only the conversation.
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

// One stored-history request, as the phone writes it into a "history" command.
struct TerminalStoredHistoryQuery {
    enum class Content { segments, prompts, changes, payload };

    // The most a query's JSON text may hold, in bytes.
    static constexpr std::size_t maximumEncodedBytes = 2800;
    static constexpr std::size_t maximumItems = 16;
    static constexpr std::size_t maximumItemIDBytes = 4096;

    Content content = Content::segments;
    std::optional<TerminalStoredHistoryCursor> cursor;
    bool newer = false;
    std::optional<std::uint64_t> since;
    std::optional<std::vector<std::string>> items;
    std::optional<std::int64_t> fromPart;

    TerminalStoredHistoryQuery() = default;
    // A query of `content` at `cursor`, older first, with no revision, items or first part.
    explicit TerminalStoredHistoryQuery(Content content,
                                        std::optional<TerminalStoredHistoryCursor> cursor = {})
        : content(content), cursor(std::move(cursor)) {}

    // Compact JSON with the keys in ascending order at every level.
    Bytes encoded() const;
    // Reads and checks the JSON text of a query. Throws TerminalFailure::invalid for text over
    // 2800 bytes and for a query that breaks a rule; a text that does not parse, or lacks
    // "content" or "newer", fails with the parser's json::DecodeError.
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

// One part of one item's text. `item.text` holds this part's slice; `textOffset` places it in
// the item's whole text and `visibility` gives the whole text's length and the hidden ranges
// that touch this part, both in UTF-16 units of the whole text.
struct TerminalStoredHistoryPiece {
    std::int64_t sequence = 0;
    std::int64_t part = 0;
    std::int64_t parts = 0;
    TerminalSemanticItem item;
    bool previousVersion = false;
    std::optional<Bytes> version;
    std::optional<std::int64_t> textOffset;
    std::optional<TerminalNativeVisibility> visibility;

    // A piece with every field given; the version and text offset are always present.
    static TerminalStoredHistoryPiece transcriptPart(
        std::int64_t sequence, std::int64_t part, std::int64_t parts, TerminalSemanticItem item,
        bool previousVersion, Bytes version, std::int64_t textOffset,
        std::optional<TerminalNativeVisibility> visibility);
    // The item's descriptor, or nothing when the piece carries no version.
    std::optional<TerminalSegmentDescriptor> segmentDescriptor() const;
    // A current activity item that is an action of its own (no role, or the role "action").
    bool isActivityAction() const;
    // Whether `level` shows the piece on its own: at the activity level an item that belongs to
    // another item among `knownActions` is shown with that action instead.
    bool visible(TerminalDetail level,
                 const std::set<std::string, std::less<>>& knownActions) const;
    // Checks the item's activity fields and the visibility against the piece's window. Throws
    // TerminalFailure::invalid, or the visibility's own failure when it does not fit the text.
    void validateVisibility() const;

    bool operator==(const TerminalStoredHistoryPiece&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalStoredHistoryPiece;
        return std::tuple{json::field("sequence", &S::sequence),
                          json::field("part", &S::part),
                          json::field("parts", &S::parts),
                          json::field("item", &S::item),
                          json::field("previousVersion", &S::previousVersion),
                          json::field("version", &S::version),
                          json::field("textOffset", &S::textOffset),
                          json::field("visibility", &S::visibility)};
    }
};

// The answer to a "payload" query: pieces ordered by sequence and part.
struct TerminalStoredHistoryPage {
    static constexpr std::size_t maximumPieces = 256;
    static constexpr std::size_t maximumTextBytes = 65536;

    TerminalStoredHistoryCursor source;
    std::uint64_t revision = 0;
    std::vector<TerminalStoredHistoryPiece> pieces;
    std::optional<TerminalStoredHistoryCursor> next;
    bool indexing = false;
    bool sourceAvailable = false;

    // Checks a received page against the query it answers and the session it was asked for.
    // Throws TerminalFailure::invalid, or TerminalFailure::stale when the query's cursor names
    // another conversation; the first failing check decides.
    void validate(const TerminalStoredHistoryQuery& query, std::string_view session) const;

    bool operator==(const TerminalStoredHistoryPage&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalStoredHistoryPage;
        return std::tuple{json::field("source", &S::source),
                          json::field("revision", &S::revision),
                          json::field("pieces", &S::pieces),
                          json::field("next", &S::next),
                          json::field("indexing", &S::indexing),
                          json::field("sourceAvailable", &S::sourceAvailable)};
    }
};

}  // namespace corvane::terminal

template <>
struct std::hash<corvane::terminal::TerminalStoredHistoryCursor> {
    std::size_t operator()(
        const corvane::terminal::TerminalStoredHistoryCursor& value) const noexcept;
};
