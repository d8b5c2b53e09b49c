// The folders a phone's user sorts one Mac's terminals into: a tree of named folders and the
// folder each terminal is in. The tree is a plain value, stored by its owner through its JSON
// form; reading repairs whatever a stored tree holds that breaks the tree's rules.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/terminal/date.hpp"

namespace corvane::unicode {
class NameCollator;
}

namespace corvane::terminal {

struct TerminalFolder {
    std::string id;  // canonical upper-case UUID text
    std::string name;
    std::optional<std::string> parentID;  // absent at the top level
    ReferenceDate createdAt;

    bool operator==(const TerminalFolder&) const = default;
    static constexpr auto jsonFields() {
        using S = TerminalFolder;
        return std::tuple{json::field("id", &S::id), json::field("name", &S::name),
                          json::field("parentID", &S::parentID),
                          json::field("createdAt", &S::createdAt)};
    }
};

class TerminalFolderTree {
  public:
    static constexpr std::size_t maximumFolders = 500;
    // In user-perceived characters.
    static constexpr std::size_t maximumNameLength = 80;

    enum class Failure { invalidName, duplicateName, missing, full };
    // The user-facing sentence of a failure, in the user's language.
    static std::string description(Failure failure);

    // What `create` and `moveSession` throw; the tree is then unchanged.
    class Error : public std::exception {
      public:
        explicit Error(Failure failure) : failure_(failure), sentence_(description(failure)) {}
        Failure failure() const { return failure_; }
        const char* what() const noexcept override { return sentence_.c_str(); }

      private:
        Failure failure_;
        std::string sentence_;
    };

    struct FlattenedFolder {
        TerminalFolder folder;
        std::size_t depth = 0;
        bool operator==(const FlattenedFolder&) const = default;
    };

    TerminalFolderTree() = default;

    const std::vector<TerminalFolder>& folders() const { return folders_; }
    // Session id to folder id; a session without an entry is at the top level.
    const std::map<std::string, std::string>& placement() const { return placement_; }

    // The first folder with that id.
    std::optional<TerminalFolder> folder(const std::optional<std::string>& id) const;
    // The folders directly under `parentID` (absent: the top level) in display order: names as a
    // file browser orders them, equal names by id.
    std::vector<TerminalFolder> children(const std::optional<std::string>& parentID) const;
    // The chain from the top level down to the folder itself; empty for an unknown id.
    std::vector<TerminalFolder> path(const std::optional<std::string>& id) const;
    // The whole tree depth first in display order, top-level folders at depth 0.
    std::vector<FlattenedFolder> flattened() const;

    // Makes and appends a folder named `name` trimmed of white space, under `parentID`. Throws
    // Error: missing for an unknown parent, full at 500 folders, invalidName for a name empty or
    // over 80 characters after trimming, duplicateName when a sibling has the same name up to
    // case.
    TerminalFolder create(std::string_view name, const std::optional<std::string>& parentID,
                          ReferenceDate now);
    // Puts a terminal into a folder, or at the top level for an absent id. Throws Error(missing)
    // for an unknown folder.
    void moveSession(const std::string& sessionID, const std::optional<std::string>& folderID);

    bool operator==(const TerminalFolderTree&) const = default;

    // The lossy reader: only a top level that is no object fails. Folders that are not complete
    // records are dropped, a "placement" of the wrong shape reads as empty, and the result is
    // normalized: at most the first 500 entries, first of each id, parents that name no folder
    // dropped, cycles cut, placements into unknown folders dropped.
    static TerminalFolderTree fromJson(json::Value value);
    void toJson(json::Writer& writer) const;

  private:
    void normalize();
    std::vector<TerminalFolder> sortedChildren(const std::optional<std::string>& parentID,
                                               const unicode::NameCollator& collator) const;
    void flatten(const std::optional<std::string>& parentID, std::size_t depth,
                 const unicode::NameCollator& collator, std::vector<FlattenedFolder>& out) const;

    std::vector<TerminalFolder> folders_;
    std::map<std::string, std::string> placement_;
};

}  // namespace corvane::terminal
