// File-system events through one inotify instance for the whole process. Its descriptor is read by
// an `asio::posix::stream_descriptor` on a thread of its own ("corvane-files"), and each event
// that a watch asked for is posted to that watch's executor (its owner's strand, typically).
//
// inotify watches inodes and gives every watch of one inode in the instance the same descriptor,
// so watches are counted per descriptor here: the kernel watch goes only with the last of them.
// To watch the inode of an open file rather than whatever its name leads to later, watch
// "/proc/self/fd/<descriptor>".
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace corvane {

// One watch. Destroying it, or `cancel()`, ends it: called on the handler's executor, no event
// reaches the handler afterwards.
class FileWatch {
  public:
    FileWatch() = default;
    explicit FileWatch(std::uint64_t id) noexcept : id_(id) {}
    FileWatch(FileWatch&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    FileWatch& operator=(FileWatch&& other) noexcept;
    ~FileWatch() { cancel(); }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    void cancel() noexcept;
    explicit operator bool() const noexcept { return id_ != 0; }

  private:
    std::uint64_t id_ = 0;
};

// Watches `path` for the inotify events in `mask` (IN_MODIFY, IN_CREATE, …). `handler` gets each
// event's mask on `executor`; IN_IGNORED, IN_UNMOUNT and IN_Q_OVERFLOW (events were lost) reach
// every handler. A path that cannot be watched (missing, no access, the instance's limits) gives
// none.
std::optional<FileWatch> watchFile(const std::filesystem::path& path, std::uint32_t mask,
                                   asio::any_io_executor executor,
                                   std::function<void(std::uint32_t events)> handler);

}  // namespace corvane
