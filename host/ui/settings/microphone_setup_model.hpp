// The microphone section of the Settings window without widgets. The virtual microphone counts as
// installed while its audio host is registered as a user service: its unit file in
// ~/.local/share/systemd/user/, or its autostart entry where services start directly. The
// installer is the unit template in the product folder's "share/corvane/systemd", registered
// through the user-service layer (a per-user audio node needs no administrator). An installed
// microphone that cannot run says why: the audio host needs PipeWire, and runs as a process of
// this user.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/host/login_item.hpp"
#include "corvane/platform/published.hpp"

namespace corvane::host::ui {

class MicrophoneSetupModel : public std::enable_shared_from_this<MicrophoneSetupModel> {
  public:
    static constexpr std::string_view unitName = microphoneUnitName;
    // Why an installed microphone does not run.
    static const std::string noPipeWireSentence;
    static const std::string notRunningSentence;

    struct Options {
        std::filesystem::path unitFile;                  // the registered unit (systemd)
        std::filesystem::path autostartEntry;            // the registration (direct start)
        std::optional<std::filesystem::path> installer;  // the template; none without a folder
        // Registers the audio host as a user service; throws on failure.
        std::function<asio::awaitable<void>()> install;
        // Why the installed microphone cannot run now, none when it runs.
        std::function<asio::awaitable<std::optional<std::string>>()> whyNotRunning;

        // The places of this user, the template of `productFolder` (none when empty), and the
        // registration through the user-service layer, run on `worker`.
        static Options live(const std::filesystem::path& productFolder,
                            asio::any_io_executor worker);
    };

    static std::shared_ptr<MicrophoneSetupModel> create(asio::any_io_executor main,
                                                        Options options);

    Published<bool> installed{false};
    // Installed, but it cannot run: why. Looked at after each refresh that finds it installed.
    Published<std::optional<std::string>> cannotRun{std::nullopt};
    Published<bool> failed{false};  // the last install could not start; the alert shows

    // Looks at the registration files again, then (when installed) whether the microphone runs;
    // stores each answer only when it changed.
    void refresh();
    // Whether the installer's template is there (the button is disabled otherwise).
    bool installerAvailable() const;
    // Registers the audio host; a failure sets `failed`.
    void openInstaller();
    void dismissFailure() { failed.set(false); }

  private:
    MicrophoneSetupModel(asio::any_io_executor main, Options options);
    static asio::awaitable<void> runInstall(std::weak_ptr<MicrophoneSetupModel> weak,
                                            std::function<asio::awaitable<void>()> install);
    static asio::awaitable<void> runCheck(
        std::weak_ptr<MicrophoneSetupModel> weak,
        std::function<asio::awaitable<std::optional<std::string>>()> check);

    asio::any_io_executor main_;
    Options options_;
};

}  // namespace corvane::host::ui
