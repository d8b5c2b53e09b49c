/*
 * Uninstalls the running app: it ends terminal sessions, turns off remote access, removes agent
 * entries and the adoption record, then moves the app folder to the Trash. AppUninstaller is a
 * state machine that goes from idle through confirming and running to finished or failed, and
 * run() drives it through a set of replaceable Steps. Steps::live() binds those steps to the real
 * services over one shared, constant set of inputs. Problems of the steps before the trash step
 * are gathered, and a single one is enough to restore the app instead of trashing it. Once the
 * folder is in the Trash there is no way back, so leftovers arrive as LeftBehind.
 */
#include "corvane/host/app_uninstaller.hpp"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>

#include "corvane/host/adoption.hpp"
#include "corvane/host/agent_integration_model.hpp"
#include "corvane/host/agent_integration_removal.hpp"
#include "corvane/host/application_location.hpp"
#include "corvane/host/background_service_manager.hpp"
#include "corvane/host/desktop_entry.hpp"
#include "corvane/host/host_home_model.hpp"
#include "corvane/host/host_words.hpp"
#include "corvane/host/login_item.hpp"
#include "corvane/host/service_client.hpp"
#include "corvane/platform/blocking.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/user_service.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

const log::Logger uninstallLogger("net.halberk.corvane.host", "uninstall");

std::string uninstallText(std::string_view english) {
    return hostText(english);
}

// Made on first use and never deleted, so that no destructor runs at exit while a job may still be
// on one of its threads.
ElasticThreadPool& uninstallPool() {
    static ElasticThreadPool* const pool = new ElasticThreadPool();
    return *pool;
}

// Spelled out instead of calling isspace(), whose result depends on the locale and which is
// undefined for negative chars, such as the bytes of UTF-8 text where char is signed.
bool isUninstallWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The size is tested first: for a shorter `text` the subtraction would wrap round and substr()
// would throw.
bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

using LiveInputs = AppUninstaller::Steps::LiveInputs;

// The live steps' bodies: coroutines that own their inputs, so that nothing they use lives in a
// lambda that could be gone while they wait.
asio::awaitable<void> livePrepareHelper(std::shared_ptr<const LiveInputs> inputs) {
    co_await inputs->serviceClient->prepareUninstall();
}

asio::awaitable<void> liveTurnOffRemoteAccess(std::shared_ptr<const LiveInputs> inputs) {
    co_await inputs->serviceManager->turnOffRemoteAccess();
}

asio::awaitable<std::vector<std::string>> liveRemoveIntegrations(
    std::shared_ptr<const LiveInputs> inputs) {
    const fs::path helper = programs::programPath(programs::Program::terminal, inputs->folder);
    const fs::path skill = inputs->folder / std::string(agentSkillBelowFolder);
    // Both files must be there before anything is removed, because the removal hands them to the
    // installer and recognises the tool link by `helper`. With an empty folder `skill` would not
    // be a path inside the app at all.
    if (inputs->folder.empty() || !files::exists(helper) || !files::exists(skill))
        co_return std::vector<std::string>{
            uninstallText("Corvane could not find its own agent files.")};
    // The job captures copies, since it runs on a pool thread. Reading and deleting files there
    // does not hold up the executor that waits for the answer.
    std::function<std::vector<std::string>()> removal = [home = inputs->home, helper, skill] {
        return AgentIntegrationRemoval{
            home, userLoginEnvironment(AgentIntegrationModel::loginEnvironmentLimit), helper, skill}
            .run();
    };
    co_return co_await awaitOnPool(uninstallPool(), std::move(removal));
}

// Removes the virtual microphone's registration of `inputs`' folder through this user's service
// backend, then whatever registration file of either backend is still there; each file that stays
// is named.
asio::awaitable<std::vector<std::string>> liveRemoveMicrophone(
    std::shared_ptr<const LiveInputs> inputs) {
    user_service::Definition definition = microphoneDefinition(inputs->folder, inputs->home);
    const user_service::Places places = user_service::Places::ofThisProcess();
    // A copy, because chooseUserService() is given this one by move while `places` is still needed
    // for the file paths below.
    user_service::Places chosen = places;
    user_service::Tool tool;
    std::unique_ptr<user_service::UserService> service = co_await user_service::chooseUserService(
        std::move(definition), std::move(chosen), std::move(tool));
    // When the backend refuses, both files are left alone and only named, so a registration that
    // may still be in force keeps its file.
    bool refused = false;
    if (service->status() != user_service::Status::notRegistered) {
        try {
            co_await service->unregisterService();
        } catch (const user_service::UserServiceError& error) {
            uninstallLogger.error("the microphone's registration stays: {}", error.what());
            refused = true;
        }
    }
    const std::string unit(microphoneUnitName);
    const fs::path unitCopy = user_service::unitCopyPath(places, unit);
    std::vector<std::string> left;
    // Both backends' files are looked at, whichever backend was chosen above, so that a
    // registration left by the other one is found too.
    for (const fs::path& file : {unitCopy, user_service::autostartEntryPath(places, unit)}) {
        std::error_code error;
        if (!refused) {
            fs::remove(file, error);
            // The unit's drop-in folder has the unit file's name with ".d" added; it goes along,
            // so that no override outlives its unit.
            if (file == unitCopy) fs::remove_all(unitCopy.string() + ".d", error);
        }
        // What is on disk decides, not the error code: a file that was never there is not
        // reported, and one that withstood removal is.
        if (files::exists(file))
            left.push_back(hostText(
                "Corvane Microphone is still registered in %@. Remove that file in the file "
                "manager.",
                {file.string()}));
    }
    co_return left;
}

asio::awaitable<void> liveTrashApp(std::shared_ptr<const LiveInputs> inputs) {
    // The whole folder goes, so it must be provably this app: named "Corvane", a real folder,
    // our identifier, and contents that verify against its manifest. A build run from a shared
    // prefix is none of these.
    struct stat status {};
    const fs::path folder = inputs->folder;
    // An empty folder is not passed to the callback. An identifier that could not be read is an
    // empty optional, which differs from hostAppIdentifier and so is refused below like a wrong
    // one.
    const std::optional<std::string> identifier =
        folder.empty() ? std::nullopt : inputs->identifier(folder);
    if (folder.empty() || folder.filename() != "Corvane" || ::lstat(folder.c_str(), &status) != 0 ||
        !S_ISDIR(status.st_mode) || identifier != hostAppIdentifier || !inputs->verifies(folder))
        throw AppUninstaller::NotTheCorvaneApp();
    // The other installed copies, found while the running one is still in its place.
    std::vector<fs::path> others;
    for (const fs::path& applications : *inputs->applicationsFolders) {
        const fs::path other = applications / "Corvane";
        struct stat otherStatus {};
        std::error_code error;
        // equivalent() recognises the running copy under another spelling of its path, but needs
        // both folders to exist, hence the search before the move. A candidate that cannot be
        // compared is skipped, as it might be the running copy itself.
        if (::lstat(other.c_str(), &otherStatus) == 0 && S_ISDIR(otherStatus.st_mode) &&
            !fs::equivalent(other, folder, error) && !error &&
            inputs->identifier(other) == hostAppIdentifier)
            others.push_back(other);
    }
    std::function<void()> trash = [folder] { files::moveToTrash(folder); };
    // A failure here leaves the function before any registration is touched, and run() answers it
    // with restore(). From the next step on, leftovers are collected in `left` instead.
    co_await awaitOnPool(uninstallPool(), std::move(trash));

    // What the app registered outside its folder points into the Trash now: it goes too, and
    // what cannot go is named, so that nobody takes it for removed.
    std::vector<std::string> left;
    try {
        removeDesktopEntry(inputs->desktopEntry);
    } catch (const files::FileError& error) {
        uninstallLogger.error("the desktop entry stays: {}", error.what());
        left.push_back(hostText(
            "Corvane's menu entry %@ could not be removed. Remove that file in the file manager.",
            {inputs->desktopEntry.string()}));
    }
    std::vector<std::string> microphone;
    // A callback given in the inputs takes the place of the live removal; its sentences are
    // treated the same way.
    if (inputs->removeMicrophone)
        microphone = co_await inputs->removeMicrophone();
    else
        microphone = co_await liveRemoveMicrophone(inputs);
    for (std::string& sentence : microphone)
        left.push_back(std::move(sentence));

    // Every other installed copy this user could start goes too, when it is provably Corvane;
    // one that cannot go (another user's folder, one changed since it was signed) is named.
    for (const fs::path& other : others) {
        std::function<void()> trashOther = [other] { files::moveToTrash(other); };
        std::optional<std::string> stays;
        // Earlier only the identifier was compared. The contents are checked here, right before
        // the move, so a copy with the right identifier but altered files stays and is named.
        if (!inputs->verifies(other)) {
            stays = "it does not verify against its manifest";
        } else {
            try {
                co_await awaitOnPool(uninstallPool(), std::move(trashOther));
            } catch (const std::exception& failure) {
                // A copy that cannot be moved is noted and the loop goes on, so one stubborn
                // folder does not keep the others from going.
                stays = failure.what();
            }
        }
        if (stays) {
            uninstallLogger.error("the installed copy {} stays: {}", other.string(), *stays);
            left.push_back(hostText(
                "Corvane is still installed at %@. Move it to the Trash in the file manager.",
                {other.string()}));
        }
    }
    // Thrown although the app itself is gone: run() needs the type to tell "moved, with leftovers"
    // from "not moved".
    if (!left.empty()) throw AppUninstaller::LeftBehind(std::move(left));
}

}  // namespace

const std::string AppUninstaller::confirmationTitle = uninstallText("Uninstall Corvane?");
const std::string AppUninstaller::confirmationMessage = uninstallText(
    "Remote access stops and running terminal sessions end. Pairing, recordings and projects "
    "stay, so reinstalling restores them.");
const std::string AppUninstaller::confirmationButton = uninstallText("Uninstall");

std::string AppUninstaller::stepText(Step step) {
    // There is no default case, so a compiler can point out a Step without a text; such a value
    // would yield an empty string.
    switch (step) {
        case Step::terminals:
            return uninstallText("Ending terminal sessions…");
        case Step::remoteAccess:
            return uninstallText("Turning off remote access…");
        case Step::integrations:
            return uninstallText("Removing agent integrations…");
        case Step::record:
            return uninstallText("Removing background service records…");
        case Step::trash:
            return uninstallText("Moving Corvane to the Trash…");
    }
    return {};
}

AppUninstaller::NotTheCorvaneApp::NotTheCorvaneApp()
    : std::runtime_error(uninstallText("The running app is not the Corvane app.")) {}

// The base is initialised before the member, so it copies the first sentence while the vector is
// still whole. The test for empty keeps front() from being called on an empty vector.
AppUninstaller::LeftBehind::LeftBehind(std::vector<std::string> sentences)
    : std::runtime_error(sentences.empty() ? std::string() : sentences.front()),
      sentences_(std::move(sentences)) {}

// The object has to be owned by a shared_ptr, because confirm() calls weak_from_this(), which
// would otherwise give an empty pointer and start nothing.
std::shared_ptr<AppUninstaller> AppUninstaller::create(asio::any_io_executor main, Steps steps,
                                                       std::function<bool()> isInstalled) {
    return std::shared_ptr<AppUninstaller>(
        new AppUninstaller(std::move(main), std::move(steps), std::move(isInstalled)));
}

AppUninstaller::AppUninstaller(asio::any_io_executor main, Steps steps,
                               std::function<bool()> isInstalled)
    : main_(std::move(main)), steps_(std::move(steps)), isInstalled_(std::move(isInstalled)) {}

void AppUninstaller::requestUninstall(Host window) {
    // A request is taken only when idle, so a second window that asks during a confirmation or a
    // run does not take the dialog over from the first.
    if (phase_.value().kind != Phase::Kind::idle || !isInstalled_()) return;
    // The window is set before the phase, so that whoever reacts to the phase already finds its
    // host; cancel() and dismiss() undo the two in reverse order.
    host_.setWhenChanged(window);
    setPhase(Phase::confirming());
}

void AppUninstaller::cancel() {
    if (phase_.value().kind != Phase::Kind::confirming) return;
    setPhase({});
    host_.setWhenChanged(std::nullopt);
}

void AppUninstaller::confirm() {
    // taskHeld_ stays true until run() has returned, which is a little after the phase leaves
    // running. Testing both keeps two runs from overlapping.
    if (phase_.value().kind != Phase::Kind::confirming || taskHeld_) return;
    // Set here and not first in the coroutine, which may start later; a second confirm() then
    // already finds the phase changed.
    setPhase(Phase::running(Step::terminals));
    taskHeld_ = true;
    const std::weak_ptr<AppUninstaller> weak = weak_from_this();
    asio::co_spawn(
        main_,
        [](std::weak_ptr<AppUninstaller> weak) -> asio::awaitable<void> {
            // If the uninstaller is gone before the coroutine starts, nothing happens; once
            // locked, `self` keeps it alive to the end of the run. The pointer comes in as a
            // parameter because a parameter is kept in the coroutine's frame, while a capture
            // would go with the lambda.
            if (auto self = weak.lock()) {
                co_await self->run();
                self->taskHeld_ = false;
            }
        }(weak),
        asio::detached);
}

void AppUninstaller::dismiss() {
    if (phase_.value().kind != Phase::Kind::failed) return;
    // The running copy is in the Trash: nothing is left to run from.
    if (phase_.value().failure.appInTrash) {
        setPhase(Phase::finished());
        steps_.quit();
        return;
    }
    // The app is still in place after this kind of failure, so the phase returns to idle and the
    // user can ask again.
    setPhase({});
    host_.setWhenChanged(std::nullopt);
}

asio::awaitable<void> AppUninstaller::run() {
    steps_.begin();
    // Gathers what goes wrong before the trash step. A step that failed with a caught error does
    // not stop the next one, so a single report can name, say, both remote access and the service
    // record.
    Failure failure;

    setPhase(Phase::running(Step::terminals));
    try {
        co_await steps_.prepareHelper();
    } catch (const CorvaneServiceClientError& error) {
        // Only the service's own refusal counts: an unreachable service has nothing to end.
        if (error.kind() == CorvaneServiceClientError::Kind::service)
            failure.problems = {problem(
                uninstallText("Corvane could not end its terminal sessions."), error.what())};
    } catch (const std::exception&) {
    }

    setPhase(Phase::running(Step::remoteAccess));
    try {
        co_await steps_.turnOffRemoteAccess();
    } catch (const std::exception& error) {
        // The error's own text is the whole message here, so it is only made into a sentence; the
        // steps that use problem() put one of their own in front.
        failure.problems.push_back(sentence(error.what()));
        failure.remoteAccessStillOn = true;
    }

    setPhase(Phase::running(Step::integrations));
    for (std::string& text : co_await steps_.removeIntegrations())
        failure.problems.push_back(std::move(text));

    setPhase(Phase::running(Step::record));
    try {
        steps_.deleteAdoptionRecord();
    } catch (const std::exception& error) {
        failure.problems.push_back(
            problem(uninstallText("Corvane could not remove its background service record."),
                    error.what()));
    }

    if (!failure.problems.empty()) {
        // Restoring comes first, so that the app has been told to resume by the time the failure
        // is shown.
        steps_.restore();
        setPhase(Phase::failed(std::move(failure)));
        co_return;
    }

    setPhase(Phase::running(Step::trash));
    try {
        // LeftBehind must be caught before std::exception, from which it derives. Otherwise a move
        // that did happen would be reported as failed, and the app restored from the Trash.
        co_await steps_.trashApp();
    } catch (const LeftBehind& left) {
        // The running copy is in the Trash already: nothing to restore, only what is left to say.
        failure.problems = left.sentences();
        // Makes dismiss() quit the app instead of returning to idle.
        failure.appInTrash = true;
        setPhase(Phase::failed(std::move(failure)));
        co_return;
    } catch (const std::exception& error) {
        failure.problems.push_back(problem(
            uninstallText("Corvane could not be moved to the Trash. Move it there in Finder."),
            error.what()));
        steps_.restore();
        setPhase(Phase::failed(std::move(failure)));
        co_return;
    }
    setPhase(Phase::finished());
    steps_.quit();
}

// Trims white space and closes the text with a full stop where it has no end mark: " no such
// unit\n" becomes "no such unit.", "Done!" stays, and a text of blanks only becomes empty instead
// of a lone full stop.
std::string AppUninstaller::sentence(std::string_view text) {
    while (!text.empty() && isUninstallWhiteSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isUninstallWhiteSpace(text.back()))
        text.remove_suffix(1);
    if (text.empty()) return {};
    // The ellipsis takes several bytes in UTF-8, so the ends are compared as strings and not by
    // the last char.
    if (endsWith(text, ".") || endsWith(text, "!") || endsWith(text, "?") || endsWith(text, "…"))
        return std::string(text);
    return std::string(text) + ".";
}

// Appends the error's text to our own sentence: "It failed." and "disk full" give "It failed. disk
// full." An empty description leaves the message alone, without a trailing space.
std::string AppUninstaller::problem(std::string_view message, std::string_view description) {
    const std::string said = sentence(description);
    if (said.empty()) return std::string(message);
    return std::string(message) + " " + said;
}

void AppUninstaller::removeRecord(const fs::path& path) {
    files::removeFile(path);
}

AppUninstaller::Steps AppUninstaller::Steps::live(LiveInputs inputs) {
    // Checks that the caller supplied are kept; only a missing one is filled in from the standard
    // checks.
    if (!inputs.identifier || !inputs.verifies) {
        ApplicationLocation::FolderChecks checks = ApplicationLocation::standardChecks();
        if (!inputs.identifier) inputs.identifier = std::move(checks.identifier);
        if (!inputs.verifies) inputs.verifies = std::move(checks.verifies);
    }
    // Filled in before the inputs become constant below; liveTrashApp() dereferences the list
    // without testing it.
    if (!inputs.applicationsFolders)
        inputs.applicationsFolders = ApplicationLocation::applicationsFolders(inputs.home);
    // Each step holds this one object, so the inputs live as long as any step or running coroutine
    // does, whatever becomes of the caller.
    auto shared = std::make_shared<const LiveInputs>(std::move(inputs));
    Steps steps;
    // run() calls this before its first step, so that a helper update or recovery begun earlier is
    // called off before the service is taken down.
    steps.begin = [shared] {
        shared->model->setUninstalling(true);
        shared->model->helperUpdate().cancel();
        shared->model->helperRecovery().reset();
    };
    steps.prepareHelper = [shared] { return livePrepareHelper(shared); };
    steps.turnOffRemoteAccess = [shared] { return liveTurnOffRemoteAccess(shared); };
    steps.removeIntegrations = [shared] { return liveRemoveIntegrations(shared); };
    steps.deleteAdoptionRecord = [shared] { removeRecord(shared->recordPath); };
    steps.trashApp = [shared] { return liveTrashApp(shared); };
    steps.quit = [shared] { shared->quit(); };
    steps.restore = [shared] {
        shared->serviceManager->adoptThisApp();
        // The model is refreshed only if it was still marked as uninstalling; the mark is cleared
        // first, so the refresh does not find it set.
        if (shared->model->isUninstalling()) {
            shared->model->setUninstalling(false);
            shared->model->refreshSoon();
        }
        shared->integrationModel->refresh(false);
    };
    steps.openLoginItems = [shared] {
        // With a fixture in place of the real service manager, the desktop's own settings are not
        // opened.
        if (!shared->serviceManager->isFixture()) LoginItemControls::openLoginItems();
    };
    return steps;
}

}  // namespace corvane::host
