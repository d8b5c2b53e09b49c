// Where this user's programs put their Unix sockets. A socket address takes a path of at most 103
// bytes, so a socket lies in its preferred folder (the runtime folder for the service's own
// sockets) only when its path fits there; otherwise it lies in the short shared folder
// "/tmp/corvane-tmux-<uid>", which is used only when it is plainly this user's and private. The
// service and its clients find a socket through the same rule, so they agree on its place as long
// as they share the environment.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::files {

// The longest path a socket address takes, in bytes: 104 with its terminating zero on some
// systems, although Linux holds 108.
inline constexpr std::size_t maximumSocketPathBytes = 103;

// A socket path that cannot be made short enough: the path in the preferred folder and why the
// shared folder does not serve either. The message names the path and its length.
class SocketPathTooLong : public std::runtime_error {
  public:
    SocketPathTooLong(std::filesystem::path path, const std::string& reason);
    const std::filesystem::path& path() const noexcept { return path_; }
    std::size_t length() const noexcept { return path_.native().size(); }

  private:
    std::filesystem::path path_;
};

// Whether a socket address takes the path.
bool fitsSocketAddress(const std::filesystem::path& path);

// "/tmp/corvane-tmux-" followed by the real user id (not created here).
std::filesystem::path sharedSocketFolder();

// For a folder that lies in a folder every user may write to: creates it with mode 0700 when it
// is missing (its parent must exist), then requires a real folder (not a link) of the effective
// user with mode exactly 0700. Anything else throws FileError (symbolicLink, notFolder,
// foreignOwner naming the folder's owner or mode, or io) and is left as it is.
void trustSharedFolder(const std::filesystem::path& folder);

// The folder that holds the socket `name`: `preferred` when the socket's path fits there (the
// folder is not created here), else the shared socket folder, trusted first (trustSharedFolder).
// Throws SocketPathTooLong when the path fits neither or the shared folder cannot be trusted.
std::filesystem::path socketFolder(std::string_view name, const std::filesystem::path& preferred);

// The socket `name` of the service or of a program it runs: in the runtime folder
// (runtimeFolder()) when it fits, else in the shared socket folder. When neither serves, the path
// in the runtime folder, which no socket address takes: listening there fails, and clients find
// nothing.
std::filesystem::path runtimeSocketPath(std::string_view name);
// The same place for the program that listens there; where neither folder serves it throws
// SocketPathTooLong, which tells why the shared folder does not.
std::filesystem::path servedSocketPath(std::string_view name);

}  // namespace corvane::files
