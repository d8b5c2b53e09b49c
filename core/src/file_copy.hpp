// Copies of regular files that never replace anything and never pass through a symbolic link.
#pragma once

#include <filesystem>

namespace corvane::core {

// Copies the regular file `from` to a new file `to`, created 0600 and flushed to storage. A
// symbolic link or anything but a regular file at `from`, or any entry at `to` (exists), fails
// with the file layer's error; a failure after `to` was created removes it again.
void copyFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvane::core
