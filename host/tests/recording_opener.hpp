// An `xdg-open` stand-in for the workspace: a real script in a folder of its own that writes each
// argument it gets on a line of its own and exits with the code it was made with.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/platform/workspace.hpp"

namespace corvane::host {

class RecordingOpener {
  public:
    // The script lives in `folder`/bin; the arguments land in `folder`/opened.
    explicit RecordingOpener(std::filesystem::path folder, int exitCode = 0)
        : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_ / "bin");
        setExitCode(exitCode);
    }

    void setExitCode(int exitCode) const {
        const std::filesystem::path script = folder_ / "bin" / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record().string()
                              << "'\nexit " << exitCode << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // A workspace without a session bus that finds this script first.
    std::shared_ptr<Workspace> workspace() const {
        Workspace::Options options;
        options.environment = {"PATH=" + (folder_ / "bin").string() + ":/usr/bin:/bin"};
        return std::make_shared<Workspace>(options);
    }

    // Every argument of every run so far.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    std::filesystem::path record() const { return folder_ / "opened"; }
    std::filesystem::path folder_;
};

}  // namespace corvane::host
