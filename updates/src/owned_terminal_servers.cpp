/*
 * Finds the terminal server sockets that belong to one user. terminalSocketRoots() gathers the
 * folders to look in, and sockets() goes through such roots and keeps the entries with a server's
 * name that are real sockets owned by uid. Entries are examined with lstat, so a symbolic link is
 * judged as a link and not by what it points to.
 */
#include "corvane/updates/owned_terminal_servers.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "corvane/platform/uuid.hpp"
#include "corvane/updates/sentences.hpp"

namespace corvane::updates {

namespace {

bool isServerSocketName(std::string_view name) {
    constexpr std::string_view prefix = "t-";
    constexpr std::string_view suffix = ".sock";
    if (name == "tmux.sock") return true;
    // The length check keeps prefix and suffix from overlapping and the length passed to substr()
    // from wrapping below zero: a name needs at least 2 + 5 = 7 characters.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return false;
    return Uuid::parse(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()))
        .has_value();
}

}  // namespace

std::vector<std::filesystem::path> OwnedTerminalServers::sockets() const {
    std::vector<std::filesystem::path> found;
    for (const std::filesystem::path& root : roots) {
        struct stat status {};
        // A root that cannot be examined is skipped, but one that is no directory or has another
        // owner makes the whole call throw.
        if (::lstat(root.c_str(), &status) != 0) continue;
        if (!S_ISDIR(status.st_mode) || status.st_uid != uid)
            throw OwnedTerminalServersFailure(unsafeTerminalSocketDirectory);
        for (const std::filesystem::directory_entry& entry :
             std::filesystem::directory_iterator(root)) {
            if (!isServerSocketName(entry.path().filename().native())) continue;
            struct stat socket {};
            if (::lstat(entry.path().c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode) &&
                socket.st_uid == uid)
                found.push_back(entry.path());
        }
    }
    return found;
}

std::vector<std::filesystem::path> terminalSocketRoots(
    const std::vector<std::filesystem::path>& shortSocketFolders,
    const std::filesystem::path& terminalsRoot) {
    std::vector<std::filesystem::path> roots = shortSocketFolders;
    roots.push_back(terminalsRoot);
    struct stat status {};
    if (::lstat(terminalsRoot.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return roots;
    std::error_code error;
    // Adds direct subfolders only; an error while listing ends the loop and keeps the roots
    // gathered so far.
    for (std::filesystem::directory_iterator entry(terminalsRoot, error), end;
         !error && entry != end; entry.increment(error))
        if (entry->is_directory(error)) roots.push_back(entry->path());
    return roots;
}

}  // namespace corvane::updates
