// Test support: whether a process holds a connected Unix stream socket, as the kernel lists its
// sockets, for the tests that must know a child's connection reached a server before they act on
// that server. A connection is listed as connected as soon as the server's kernel queued it,
// before the server accepted it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace corvane::testing_support {

inline bool holdsConnectedUnixStream(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unread;
        const std::string target = std::filesystem::read_symlink(entry.path(), unread).string();
        if (!unread && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    // Num RefCount Protocol Flags Type St Inode [Path]: type 0001 is a stream, state 03 connected.
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode;
        if (type == "0001" && state == "03" && inodes.contains(inode)) return true;
    }
    return false;
}

}  // namespace corvane::testing_support
