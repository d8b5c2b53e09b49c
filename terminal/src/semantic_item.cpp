#include "corvane/terminal/semantic_item.hpp"

#include <string>
#include <tuple>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/terminal/sentences.hpp"

namespace corvane::terminal {
namespace {

// The item with the fields that are no part of its content cleared.
TerminalSemanticItem contentOnly(TerminalSemanticItem item) {
    item.activityRole.reset();
    item.actionID.reset();
    item.summary.reset();
    return item;
}

}  // namespace

Bytes TerminalSemanticItem::contentVersion() const {
    // The JSON of contentOnly(*this) with sorted keys at every level and no solidus escaping, so
    // that the same content always gives the same bytes, written member by member in key order
    // rather than from a copy of the item: the version of every item the index stores is taken,
    // and most of its bytes are the text.
    static_assert(std::tuple_size_v<decltype(jsonFields())> == 8,
                  "a member of the item must be written here, or left out of contentOnly");
    json::EncodeOptions options;
    options.sortKeys = true;
    // The thread keeps the buffer for the next item's version (unless it grew large), so that
    // each version costs no allocation of its item's size.
    constexpr std::size_t keptBytes = 256 * 1024;
    thread_local std::string json;
    json.clear();
    json.reserve(text.size() + text.size() / 8 + 96);
    json::Writer writer(json, options);
    writer.beginObject();
    if (completed) {
        writer.key("completed");
        writer.boolean(*completed);
    }
    writer.key("id");
    writer.string(id);
    writer.key("kind");
    json::encodeInto(writer, kind);
    writer.key("text");
    writer.string(text);
    if (visibility) {
        writer.key("visibility");
        json::encodeInto(writer, *visibility);
    }
    writer.endObject();
    const Sha256Digest digest = sha256(asBytes(json));
    if (json.capacity() > keptBytes) std::string().swap(json);
    return Bytes(digest.begin(), digest.end());
}

bool TerminalSemanticItem::hasSameContent(const TerminalSemanticItem& other) const {
    return contentOnly(*this) == contentOnly(other);
}

bool includes(TerminalDetail level, TerminalSemanticItem::Kind kind, bool previousVersion,
              std::optional<TerminalSemanticItem::ActivityRole> activityRole) {
    using Kind = TerminalSemanticItem::Kind;
    using Role = TerminalSemanticItem::ActivityRole;
    if (level == TerminalDetail::activity &&
        (activityRole == Role::carrier || activityRole == Role::result))
        return false;
    if (level == TerminalDetail::all) return true;
    if (kind == Kind::unclassified) return true;
    if (previousVersion) return false;
    if (level == TerminalDetail::activity) return true;
    switch (kind) {
        case Kind::prompt:
        case Kind::answer:
        case Kind::interaction:
            return true;
        case Kind::update:
            return level == TerminalDetail::conversation;
        case Kind::activity:
        case Kind::unclassified:
            break;
    }
    return false;
}

std::string title(TerminalDetail level) {
    constexpr std::string_view table = localizationTable;
    switch (level) {
        case TerminalDetail::replies:
            return localized(table, repliesDetail);
        case TerminalDetail::conversation:
            return localized(table, conversationDetail);
        case TerminalDetail::activity:
            return localized(table, activityDetail);
        case TerminalDetail::all:
            break;
    }
    return localized(table, allOutputDetail);
}

}  // namespace corvane::terminal
