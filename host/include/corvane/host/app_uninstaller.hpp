// The uninstall flow: a window asks, the owner confirms, and five steps run in a fixed order (end
// the terminal sessions, turn off remote access, remove the agent integrations, delete the
// adoption record, move the product folder to the Trash with the registrations that point into
// it). When all succeed the app quits; when any fails the app stays installed, is made whole again
// (`restore`) and every problem is listed. When only what the last step leaves behind is listed
// (another installed copy, a registration), the running copy is in the Trash already: Done quits.
// The flow does no work itself: each step is an operation it is given (`Steps`); `Steps::live`
// builds the ones the running app uses. Everything runs on the main executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/published.hpp"

namespace corvane::host {

class HostHomeModel;
class BackgroundServiceManager;
class CorvaneServiceClient;
class HostAgentIntegrationModel;

class AppUninstaller : public std::enable_shared_from_this<AppUninstaller> {
  public:
    enum class Host { main, settings };
    enum class Step { terminals, remoteAccess, integrations, record, trash };
    // The step's progress text.
    static std::string stepText(Step step);

    struct Failure {
        std::vector<std::string> problems;
        bool remoteAccessStillOn = false;
        // The running copy went to the Trash; the problems name what stays behind.
        bool appInTrash = false;
        bool operator==(const Failure&) const = default;
    };
    struct Phase {
        enum class Kind { idle, confirming, running, failed, finished };
        Kind kind = Kind::idle;
        Step step = Step::terminals;  // running
        Failure failure;              // failed
        bool operator==(const Phase&) const = default;
        static Phase confirming() { return {Kind::confirming, Step::terminals, {}}; }
        static Phase finished() { return {Kind::finished, Step::terminals, {}}; }
        static Phase running(Step step) { return {Kind::running, step, {}}; }
        static Phase failed(Failure failure) {
            return {Kind::failed, Step::terminals, std::move(failure)};
        }
    };

    // The operations of the flow, each run on the main executor. A failing operation throws; a
    // CorvaneServiceClientError of kind `service` from `prepareHelper` is the service's refusal.
    struct Steps {
        std::function<void()> begin;
        std::function<asio::awaitable<void>()> prepareHelper;
        std::function<asio::awaitable<void>()> turnOffRemoteAccess;
        std::function<asio::awaitable<std::vector<std::string>>()> removeIntegrations;
        std::function<void()> deleteAdoptionRecord;
        std::function<asio::awaitable<void>()> trashApp;
        std::function<void()> quit;
        std::function<void()> restore;
        std::function<void()> openLoginItems;

        struct LiveInputs {
            std::shared_ptr<HostHomeModel> model;
            std::shared_ptr<BackgroundServiceManager> serviceManager;
            std::shared_ptr<CorvaneServiceClient> serviceClient;
            std::shared_ptr<HostAgentIntegrationModel> integrationModel;
            std::filesystem::path folder;      // the product folder this app runs from
            std::filesystem::path home;        // the user's home folder
            std::filesystem::path recordPath;  // dataFolder()/"helper-adoption.json"
            std::filesystem::path desktopEntry;
            // Where installed copies lie; by default ApplicationLocation::applicationsFolders of
            // `home`.
            std::optional<std::vector<std::filesystem::path>> applicationsFolders;
            // The identifier of a product folder (its info.json), none when unreadable, and whether
            // its contents verify against its signed manifest; by default the standard checks.
            std::function<std::optional<std::string>(const std::filesystem::path&)> identifier;
            std::function<bool(const std::filesystem::path&)> verifies;
            // Removes the virtual microphone's registration once the folder is in the Trash, and
            // returns a sentence for each part of it that stays; none: the audio host of
            // `folder`, through this user's service backend (its unit or autostart entry).
            std::function<asio::awaitable<std::vector<std::string>>()> removeMicrophone;
            std::function<void()> quit;  // ends the app
        };
        // The operations of the running app.
        static Steps live(LiveInputs inputs);
    };

    // The live trash step refuses a folder that is not provably this app.
    class NotTheCorvaneApp : public std::runtime_error {
      public:
        NotTheCorvaneApp();
    };
    // The trash step moved the running copy to the Trash, but not everything else of this
    // user's Corvane: other installed copies or registrations, each said in a sentence that
    // names it.
    class LeftBehind : public std::runtime_error {
      public:
        explicit LeftBehind(std::vector<std::string> sentences);
        const std::vector<std::string>& sentences() const noexcept { return sentences_; }

      private:
        std::vector<std::string> sentences_;
    };

    static const std::string confirmationTitle;
    static const std::string confirmationMessage;
    static const std::string confirmationButton;

    static std::shared_ptr<AppUninstaller> create(asio::any_io_executor main, Steps steps,
                                                  std::function<bool()> isInstalled);

    Published<Phase>& phase() noexcept { return phase_; }
    Published<std::optional<Host>>& host() noexcept { return host_; }
    const Steps& steps() const noexcept { return steps_; }

    // Asks to uninstall from `window`: only from the installed copy and while idle.
    void requestUninstall(Host window);
    void cancel();
    void confirm();
    // Done on the result: the flow is idle again, or, when the running copy is in the Trash
    // already, finished and the app quits.
    void dismiss();

    // The text as one sentence: trimmed, with a "." added unless it ends in ".", "!", "?" or "…".
    static std::string sentence(std::string_view text);
    // `message`, then the sentence of `description` when it has one.
    static std::string problem(std::string_view message, std::string_view description);

    // Removes the file at `path` (a link itself, a dangling one too); nothing there is no failure.
    static void removeRecord(const std::filesystem::path& path);

  private:
    AppUninstaller(asio::any_io_executor main, Steps steps, std::function<bool()> isInstalled);
    asio::awaitable<void> run();
    void setPhase(Phase phase) { phase_.setWhenChanged(std::move(phase)); }

    asio::any_io_executor main_;
    Steps steps_;
    std::function<bool()> isInstalled_;
    Published<Phase> phase_;
    Published<std::optional<Host>> host_;
    bool taskHeld_ = false;
};

}  // namespace corvane::host
