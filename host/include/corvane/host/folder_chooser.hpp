// The panel the owner picks one project folder in: folders only, a single choice, no new folders,
// shown without a modal loop. The setup and settings windows give the desktop dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::host {

class FolderChooser {
  public:
    struct Texts {
        std::string title;
        std::string message;
        std::string prompt;  // the confirming button
    };
    // Called once when the panel closes, on the main executor: the chosen folder, or none when
    // the owner cancelled or chose nothing.
    using Completion = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~FolderChooser() = default;
    // Shows a panel and returns at once.
    virtual void choose(const Texts& texts, Completion completion) = 0;
};

}  // namespace corvane::host
