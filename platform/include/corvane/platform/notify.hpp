// Notifications between the processes of one user, by name and without payload: a name is a file
// in `files::runtimeFolder()/"notify"` (folder 0700, file 0600, never through a symbolic link),
// posted by opening it for writing and closing it again, and observed through inotify's
// close-after-write event on that file. Every observer of a name, in this process or another,
// learns of every post made after it started observing; a receiver reads the state it cares
// about itself.
#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "corvane/platform/file_events.hpp"

namespace corvane::notify {

// A name is 1 to 128 characters of letters, digits, '.', '-' and '_'.
bool isValidName(std::string_view name);

// The folder of the notification files.
std::filesystem::path notificationFolder();

// Posts `name` to every observer. False when the name is not valid or its file cannot be
// written.
bool post(std::string_view name);

// Calls `handler` on `executor` after each post of `name`, until the watch ends. Nothing when the
// name is not valid or its file cannot be made or watched.
std::optional<FileWatch> observe(std::string_view name, asio::any_io_executor executor,
                                 std::function<void()> handler);

}  // namespace corvane::notify
