// An agent's configuration file as the installer changes it: never in place. The file is read
// once, copied 0600 into a scratch folder of its own in the state folder, where the agent's own
// program works on the copy or reads the installer's edit of it, and the result replaces the file
// by a rename of a complete file beside it, only when the file is still as first read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_integration_runner.hpp"

namespace corvane::core::agent_integration {

class ConfigurationCopy {
  public:
    // Reads `file` and makes the scratch folder (an upper-case UUID in `stateRoot`) with the copy
    // named `copyName` when the file exists. Refuses a file that is a symbolic link
    // (Failure::conflict); the runner's read errors and the file layer's pass through.
    ConfigurationCopy(const CommandRunner& runner, std::filesystem::path file,
                      const std::filesystem::path& stateRoot, std::string_view copyName);
    // Removes the scratch folder with everything in it.
    ~ConfigurationCopy();
    ConfigurationCopy(const ConfigurationCopy&) = delete;
    ConfigurationCopy& operator=(const ConfigurationCopy&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& copy() const { return copy_; }
    // The file as first read; absent when there was none.
    const std::optional<std::string>& initial() const { return initial_; }

    // The copy as the agent left it; Failure::conflict when there is none.
    std::string result() const;
    // Makes the copy hold `contents` (created 0600 when there was none), for the agent to read.
    void writeCopy(std::string_view contents) const;
    // Puts `contents` in the file's place, creating the file's folder, unless they equal the file
    // as first read. Refuses (Failure::conflict) when the file changed since it was first read,
    // checked before the new file is made and again just before the rename; the new file keeps
    // the file's permissions (0600 for a new one).
    void putInPlace(std::string_view contents) const;

  private:
    const CommandRunner& runner_;
    std::filesystem::path file_;
    std::optional<std::string> initial_;
    std::filesystem::path folder_;
    std::filesystem::path copy_;
};

}  // namespace corvane::core::agent_integration
