/*
 * Keeps a tree of named folders and a map that places sessions in them. The folders lie in one
 * flat list and point to their parent by id, with no parent meaning the top level, so children,
 * paths and the flattened view are worked out from that list on request. Additions are checked
 * before anything is stored, while loaded data is accepted loosely and then repaired by normalize,
 * which the walks up and down the tree rely on to end properly.
 */
#include "corvane/terminal/folder_tree.hpp"

#include <algorithm>
#include <set>

#include "corvane/platform/collation.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/sentences.hpp"

namespace corvane::terminal {
namespace {

constexpr std::string_view folderTable = localizationTable;

}  // namespace

std::string TerminalFolderTree::description(Failure failure) {
    switch (failure) {
        case Failure::invalidName:
            return localized(folderTable, folderNameTooLong,
                             static_cast<std::int64_t>(maximumNameLength));
        case Failure::duplicateName:
            return localized(folderTable, folderNameTaken);
        case Failure::missing:
            return localized(folderTable, folderGone);
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enumeration.
        case Failure::full:
            break;
    }
    return localized(folderTable, foldersFull);
}

std::optional<TerminalFolder> TerminalFolderTree::folder(
    const std::optional<std::string>& id) const {
    // No id stands for the top level, which has no folder of its own; an unknown id gives the same
    // empty result.
    if (!id) return std::nullopt;
    auto found = std::find_if(folders_.begin(), folders_.end(),
                              [&](const TerminalFolder& each) { return each.id == *id; });
    if (found == folders_.end()) return std::nullopt;
    return *found;
}

std::vector<TerminalFolder> TerminalFolderTree::sortedChildren(
    const std::optional<std::string>& parentID, const unicode::NameCollator& collator) const {
    std::vector<TerminalFolder> children;
    for (const TerminalFolder& each : folders_) {
        if (each.parentID == parentID) children.push_back(each);
    }
    // Names the collator ranks as equal are ordered by id, so the result does not depend on the
    // order in the list.
    std::stable_sort(children.begin(), children.end(),
                     [&](const TerminalFolder& a, const TerminalFolder& b) {
                         const auto order = collator.compare(a.name, b.name);
                         if (order != 0) return order < 0;
                         return a.id < b.id;
                     });
    return children;
}

std::vector<TerminalFolder> TerminalFolderTree::children(
    const std::optional<std::string>& parentID) const {
    return sortedChildren(parentID, unicode::NameCollator());
}

std::vector<TerminalFolder> TerminalFolderTree::path(const std::optional<std::string>& id) const {
    std::vector<TerminalFolder> chain;
    std::optional<TerminalFolder> current = folder(id);
    while (current) {
        // A guard against a cycle, which normalization never leaves.
        if (chain.size() > folders_.size()) break;
        // The walk goes from the folder up to its root, so inserting at the front yields the root
        // first and the requested folder last.
        chain.insert(chain.begin(), *current);
        current = folder(current->parentID);
    }
    return chain;
}

void TerminalFolderTree::flatten(const std::optional<std::string>& parentID, std::size_t depth,
                                 const unicode::NameCollator& collator,
                                 std::vector<FlattenedFolder>& out) const {
    for (TerminalFolder& child : sortedChildren(parentID, collator)) {
        // Deeper than the tree has folders can only be a cycle.
        if (depth > folders_.size()) continue;
        // Copied first because the next line moves the child away, and its id is still needed to
        // find its own children. Pushing before descending lists a parent ahead of its subtree.
        const std::string childID = child.id;
        out.push_back({std::move(child), depth});
        flatten(childID, depth + 1, collator, out);
    }
}

std::vector<TerminalFolderTree::FlattenedFolder> TerminalFolderTree::flattened() const {
    std::vector<FlattenedFolder> out;
    flatten(std::nullopt, 0, unicode::NameCollator(), out);
    return out;
}

TerminalFolder TerminalFolderTree::create(std::string_view name,
                                          const std::optional<std::string>& parentID,
                                          ReferenceDate now) {
    // The checks run before the list changes, so a refusal leaves the tree as it was. When several
    // apply, a missing parent is reported first, then a full tree, then a bad name, then a
    // duplicate.
    if (parentID && !folder(parentID)) throw Error(Failure::missing);
    if (folders_.size() >= maximumFolders) throw Error(Failure::full);
    const std::string_view trimmed = unicode::trimmedWhiteSpace(name);
    if (trimmed.empty() || unicode::characterCount(trimmed) > maximumNameLength)
        throw Error(Failure::invalidName);
    const unicode::NameCollator collator;
    // Only siblings compete for a name: two folders under different parents may share one. The
    // collator decides what counts as the same, against the trimmed name that will be stored.
    for (const TerminalFolder& each : folders_) {
        if (each.parentID == parentID && collator.same(each.name, trimmed))
            throw Error(Failure::duplicateName);
    }
    TerminalFolder made{Uuid::random().text(), std::string(trimmed), parentID, now};
    folders_.push_back(made);
    return made;
}

void TerminalFolderTree::moveSession(const std::string& sessionID,
                                     const std::optional<std::string>& folderID) {
    // Without a folder the session's entry is removed, so being absent from the map means being in
    // no folder. Removing an absent entry does nothing.
    if (!folderID) {
        placement_.erase(sessionID);
        return;
    }
    if (!folder(folderID)) throw Error(Failure::missing);
    placement_[sessionID] = *folderID;
}

void TerminalFolderTree::normalize() {
    // The order of the steps matters. Cutting the list first keeps ids of dropped folders out of
    // the set, against which parents and placements are then checked. Among folders with the same
    // id the first stays.
    if (folders_.size() > maximumFolders) folders_.resize(maximumFolders);
    std::set<std::string, std::less<>> ids;
    std::erase_if(folders_,
                  [&](const TerminalFolder& each) { return !ids.insert(each.id).second; });

    for (TerminalFolder& each : folders_) {
        if (each.parentID && !ids.contains(*each.parentID)) each.parentID.reset();
    }

    // The keys are views into the folders' ids, so the list must not grow, shrink or be reordered
    // while this index is in use.
    std::map<std::string_view, std::size_t> indexOf;
    for (std::size_t index = 0; index < folders_.size(); ++index)
        indexOf.emplace(folders_[index].id, index);
    // Follows the parents of each folder and detaches the folder the walk began at if an id comes
    // up twice. With A under B and B under A, the walk from A returns to A and makes it top level;
    // the walk from B then ends at A, so B stays under A.
    for (TerminalFolder& each : folders_) {
        std::set<std::string_view> visited = {each.id};
        // Points into the folders' own ids, which outlive the walk.
        const std::optional<std::string>* parent = &each.parentID;
        while (*parent) {
            if (!visited.insert(**parent).second) {
                each.parentID.reset();
                break;
            }
            auto found = indexOf.find(**parent);
            if (found == indexOf.end()) break;
            parent = &folders_[found->second].parentID;
        }
    }

    std::erase_if(placement_, [&](const auto& entry) { return !ids.contains(entry.second); });
}

TerminalFolderTree TerminalFolderTree::fromJson(json::Value value) {
    if (!value.isObject()) json::detail::throwWrongKind(json::Value::Kind::object, value.kind());
    TerminalFolderTree tree;
    if (auto folders = value.find("folders"); folders && folders->isArray()) {
        for (std::size_t index = 0; index < folders->size(); ++index) {
            try {
                tree.folders_.push_back(json::decodeValue<TerminalFolder>((*folders)[index]));
            } catch (const json::DecodeError&) {
                // An incomplete or mistyped folder is dropped; the others stay.
            }
        }
    }
    // Unlike the folders, the placements are decoded as a whole: one mistyped entry empties the
    // map.
    if (auto placement = value.find("placement")) {
        try {
            tree.placement_ = json::decodeValue<std::map<std::string, std::string>>(*placement);
        } catch (const json::DecodeError&) {
            tree.placement_.clear();
        }
    }
    // Must come after both parts are read, since it drops placements whose folder did not survive.
    tree.normalize();
    return tree;
}

void TerminalFolderTree::toJson(json::Writer& writer) const {
    writer.beginObject();
    writer.key("folders");
    json::encodeInto(writer, folders_);
    writer.key("placement");
    json::encodeInto(writer, placement_);
    writer.endObject();
}

}  // namespace corvane::terminal
