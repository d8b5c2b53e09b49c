// The desktop's handlers for addresses and files: an address is opened by `xdg-open`, and a file
// is shown selected in the file manager over the session bus, or else its folder is opened.
// Addresses and paths reach the handlers as single arguments, never through a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class Workspace {
  public:
    struct Options {
        // The environment the handlers run in and are found by: its PATH finds `xdg-open`, its
        // DBUS_SESSION_BUS_ADDRESS (else XDG_RUNTIME_DIR's "bus") names the session bus. By
        // default this process's environment.
        std::vector<std::string> environment;
        std::chrono::milliseconds openLimit{10'000};
    };

    // The longest address handed to a handler.
    static constexpr std::size_t maxURLBytes = 8192;

    Workspace();
    explicit Workspace(Options options);

    // Runs `xdg-open URL`; true when it exited with 0 within the limit. An empty address, one
    // longer than `maxURLBytes`, one that starts with "-" (it would read as an option) or one
    // holding a control character is refused: false, nothing run.
    bool openURL(std::string_view address) const;

    // Asks the file manager to show `path` selected (org.freedesktop.FileManager1.ShowItems on
    // the session bus); when no file manager answers, opens the folder holding it with
    // `xdg-open`. True when either was done.
    bool reveal(const std::filesystem::path& path) const;

  private:
    std::string environmentValue(std::string_view name) const;
    bool showItemOnBus(const std::filesystem::path& path) const;
    bool runOpener(const std::string& argument) const;

    Options options_;
};

}  // namespace corvane
