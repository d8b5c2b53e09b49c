// Whether this user has tmux servers, and so possibly running terminals: the control sockets of
// this user's servers found in the folders where terminals put them. The servers themselves are
// never contacted. A folder that a link or another user could have put in place makes the answer
// undetermined (a failure), which holds back installing an update.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace corvane::updates {

struct OwnedTerminalServersFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct OwnedTerminalServers {
    std::vector<std::filesystem::path> roots;  // searched in this order
    uid_t uid = 0;

    // The sockets found: in each root, in listing order, the sockets of `uid` named
    // "t-<UUID>.sock" (either case) or "tmux.sock". A missing root is skipped; a root that is no
    // real folder of `uid` throws OwnedTerminalServersFailure (unsafeTerminalSocketDirectory);
    // a root that cannot be listed throws std::filesystem::filesystem_error.
    std::vector<std::filesystem::path> sockets() const;
};

// The folders terminals put their servers' sockets in: the short socket folders (the preferred
// one and the shared one), the terminals root and each session folder in it (entries of the root
// that are folders or links to one; a link is then refused as a root).
std::vector<std::filesystem::path> terminalSocketRoots(
    const std::vector<std::filesystem::path>& shortSocketFolders,
    const std::filesystem::path& terminalsRoot);

}  // namespace corvane::updates
