// Reads arbitrary bytes as a stored folder tree. Whatever the reader keeps must be a tree: at
// most 500 folders with distinct ids, every parent and placement naming a kept folder, no cycle;
// and the tree must read back equal from its own JSON.
#include <corvane/terminal/folder_tree.hpp>

#include <cstdlib>
#include <set>
#include <string>

namespace json = corvane::json;
using corvane::terminal::TerminalFolderTree;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    TerminalFolderTree tree;
    try {
        tree = json::decode<TerminalFolderTree>(text);
    } catch (const json::DecodeError&) {
        return 0;
    }
    const auto& folders = tree.folders();
    if (folders.size() > TerminalFolderTree::maximumFolders) std::abort();
    std::set<std::string> ids;
    for (const auto& folder : folders)
        if (!ids.insert(folder.id).second) std::abort();
    for (const auto& folder : folders) {
        if (folder.parentID && !ids.contains(*folder.parentID)) std::abort();
        if (tree.path(folder.id).size() > folders.size()) std::abort();
    }
    for (const auto& [session, folder] : tree.placement())
        if (!ids.contains(folder)) std::abort();
    if (tree.flattened().size() != folders.size()) std::abort();
    if (!(json::decode<TerminalFolderTree>(json::encode(tree)) == tree)) std::abort();
    return 0;
}
