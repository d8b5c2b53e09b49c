/*
 * Runs uninstalls in which only the step that moves the app to the Trash is real, and checks what
 * is gone, what stays and what the user is told. Each test builds signed app folders under a
 * scratch root, lets the fixture drive an uninstaller from request to final phase, then looks at
 * the disk. The fixture points the process's home and XDG variables into that root first and puts
 * them back afterwards. The last two tests call the real integration and record removal directly.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include "corvane/host/app_uninstaller.hpp"
#include "corvane/host/desktop_entry.hpp"
#include "corvane/host/login_item.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/user_service.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/folder_verifier.hpp"
#include "lifecycle_support.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace lifecycle_testing;
using Phase = AppUninstaller::Phase;

// makeCorvane signs with this seed and the verifier in uninstall uses the public key derived from
// it. Both must come from the same seed, or no folder would verify.
const Bytes trashSigningSeed(32, 11);

// The live trash step over real folders, the real verifier and the freedesktop Trash of a private
// data folder; the other steps are fakes, named so, that succeed.
// This process's home and XDG folders are the test's own, so that the registrations the live step
// removes are the test's.
class UninstallTrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::pair<const char*, fs::path> folders[] = {{"HOME", home},
                                                            {"XDG_DATA_HOME", root / "data"},
                                                            {"XDG_CONFIG_HOME", home / ".config"},
                                                            {"XDG_RUNTIME_DIR", root / "run"}};
        for (const auto& [variable, folder] : folders) {
            const char* value = ::getenv(variable);
            // The value is copied before setenv, which may invalidate the pointer from getenv. An
            // empty optional records that the variable was not set, so that TearDown unsets it
            // instead of leaving it empty.
            saved.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
            ::setenv(variable, folder.c_str(), 1);
        }
        fs::create_directories(root / "data");
        fs::create_directories(home);
        fs::create_directories(root / "run");
        // The XDG base directory rules want the runtime folder to be accessible to its owner only.
        fs::permissions(root / "run", fs::perms::owner_all);
    }
    void TearDown() override {
        for (const auto& [variable, value] : saved) {
            if (value)
                ::setenv(variable.c_str(), value->c_str(), 1);
            else
                ::unsetenv(variable.c_str());
        }
    }
    static void makeCorvane(const fs::path& folder, const std::string& identifier) {
        writeText(folder / "bin/corvane", "#!/bin/sh\nexit 0\n", fs::perms(0755));
        writeText(folder / "share/corvane/info.json",
                  R"({"CFBundleIdentifier":")" + identifier + R"("})");
        // Comes last because the manifest covers the files already written. A file added after
        // this makes the folder fail verification, which several cases rely on.
        updates::writeSignedManifest(folder, trashSigningSeed);
    }
    // Runs a whole uninstall whose trash step is the live one for `folder`.
    Phase uninstall(const fs::path& folder, std::vector<fs::path> applicationsFolders = {}) {
        AppUninstaller::Steps::LiveInputs inputs;
        inputs.folder = folder;
        inputs.home = home;
        inputs.applicationsFolders = std::move(applicationsFolders);
        inputs.desktopEntry = entry;
        inputs.identifier = updates::bundleIdentifier;
        // An empty result from verify means the folder passed, hence the negation. The lambda owns
        // the verifier, so it stays alive as long as the step that uses it.
        inputs.verifies = [verifier = updates::FolderVerifier(ed25519PublicKey(trashSigningSeed))](
                              const fs::path& f) { return !verifier.verify(f).has_value(); };
        AppUninstaller::Steps steps;
        // Takes this one step from the live set; the remaining ones are filled in below so that
        // the flow can run through without touching anything else.
        steps.trashApp = AppUninstaller::Steps::live(std::move(inputs)).trashApp;
        steps.begin = steps.quit = steps.restore = steps.openLoginItems = [] {};
        steps.deleteAdoptionRecord = [] {};
        steps.prepareHelper =
            steps.turnOffRemoteAccess = []() -> asio::awaitable<void> { co_return; };
        steps.removeIntegrations = []() -> asio::awaitable<std::vector<std::string>> {
            co_return std::vector<std::string>{};
        };
        asio::io_context context;
        const auto uninstaller =
            AppUninstaller::create(context.get_executor(), std::move(steps), [] { return true; });
        // Confirming answers the request, so the request has to come first. The work itself
        // happens in context.run below.
        uninstaller->requestUninstall(AppUninstaller::Host::settings);
        uninstaller->confirm();
        context.run();  // until the flow has ended, the trash on a pool thread included
        return uninstaller->phase().value();
    }

    // What of Corvane the user's autostart and unit folders hold.
    std::vector<std::string> registrations() const {
        std::vector<std::string> found;
        for (const fs::path& folder :
             {home / ".config/autostart", home / ".local/share/systemd/user"}) {
            // With an error code, a folder that does not exist gives an empty iteration instead of
            // an exception. Either folder may be missing, depending on what was registered.
            std::error_code error;
            for (const auto& item : fs::directory_iterator(folder, error))
                if (item.path().filename().string().find("corvane") != std::string::npos)
                    found.push_back(item.path().string());
        }
        return found;
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // Must stay above home and entry, whose initializers use it: members are initialized in the
    // order they are declared.
    ScratchFolder root;
    fs::path home = root / "owner";
    fs::path entry = root / "applications" / std::string(desktopEntryFileName);
};

TEST_F(UninstallTrashTest, TrashesOnlyAFolderThatIsProvablyThisApp) {
    // One text serves all three refusals below, whichever check failed.
    const std::string refused =
        "Corvane could not be moved to the Trash. Move it there in the file manager. The running "
        "app is not "
        "the Corvane app.";
    struct Case {
        const char* name;
        fs::path folder;
        std::function<void(const fs::path&)> make;
    };
    // Each case breaks one condition and keeps the others. The first has the right folder name and
    // a good signature but another identifier, the second only a wrong folder name, and the third
    // a file added after signing.
    const Case cases[] = {
        {"another identifier", root / "a/Corvane",
         [](const fs::path& f) { makeCorvane(f, "net.example.other"); }},
        {"not named Corvane", root / "b/usr-local",
         [](const fs::path& f) { makeCorvane(f, std::string(updates::hostBundleIdentifier)); }},
        {"changed since it was signed", root / "c/Corvane",
         [](const fs::path& f) {
             makeCorvane(f, std::string(updates::hostBundleIdentifier));
             writeText(f / "bin/extra", "added");
         }},
    };
    for (const Case& c : cases) {
        c.make(c.folder);
        writeDesktopEntry(c.folder, entry);
        // The last field of the failure is left out here. The later tests set it to true where the
        // running copy did reach the Trash.
        EXPECT_EQ(uninstall(c.folder), Phase::failed({{refused}, false})) << c.name;
        EXPECT_TRUE(fs::is_regular_file(c.folder / "bin/corvane")) << c.name;
        // A refusal must change nothing: the app stays, and so does the desktop entry that starts
        // it.
        EXPECT_TRUE(entryThere(entry)) << c.name;
    }

    // All three conditions hold this time. The desktop entry left by the last refused case is
    // there to be removed along with the app.
    const fs::path ours = root / "d/Corvane";
    makeCorvane(ours, std::string(updates::hostBundleIdentifier));
    EXPECT_EQ(uninstall(ours), Phase::finished());
    EXPECT_FALSE(entryThere(ours));
    EXPECT_FALSE(entryThere(entry));
    // Found in the Trash of the private data folder, which shows that the app was moved and not
    // deleted.
    EXPECT_TRUE(fs::is_regular_file(root / "data/Trash/files/Corvane/bin/corvane"));
}

// Two installed copies, the running one in the system folder: both go to the Trash. A copy that
// cannot go (here one that no longer verifies, so it is not provably ours to trash) is named in
// the final sheet; a folder of another app stays, unnamed.
TEST_F(UninstallTrashTest, EveryInstalledCopyGoesOrIsNamed) {
    const fs::path system = root / "opt";
    const fs::path applications = root / "home/Applications";
    const std::vector<fs::path> folders{system, applications};
    makeCorvane(system / "Corvane", std::string(updates::hostBundleIdentifier));
    makeCorvane(applications / "Corvane", std::string(updates::hostBundleIdentifier));
    // Only the system copy is passed as the running one; the other is found through the list of
    // applications folders.
    EXPECT_EQ(uninstall(system / "Corvane", folders), Phase::finished());
    EXPECT_FALSE(entryThere(system / "Corvane"));
    EXPECT_FALSE(entryThere(applications / "Corvane"));

    // Both copies are in the Trash by now, so they are made again. The Trash then has to take
    // another folder named Corvane.
    makeCorvane(system / "Corvane", std::string(updates::hostBundleIdentifier));
    makeCorvane(applications / "Corvane", std::string(updates::hostBundleIdentifier));
    writeText(applications / "Corvane/bin/extra", "added");  // no longer verifies
    EXPECT_EQ(
        uninstall(system / "Corvane", folders),
        Phase::failed({{"Corvane is still installed at " + (applications / "Corvane").string() +
                        ". Move it to the Trash in the file manager."},
                       false,
                       true}));
    // The copy that could not go does not hold back the running one.
    EXPECT_FALSE(entryThere(system / "Corvane"));
    EXPECT_TRUE(fs::is_regular_file(applications / "Corvane/bin/corvane"));

    // Clears the altered copy, so that the folder made next holds only the other app and its
    // manifest matches.
    fs::remove_all(applications / "Corvane");
    makeCorvane(system / "Corvane", std::string(updates::hostBundleIdentifier));
    // Correctly signed, so the identifier alone marks it as another app. The uninstall then ends
    // as finished, with nothing to report.
    makeCorvane(applications / "Corvane", "net.example.other");
    EXPECT_EQ(uninstall(system / "Corvane", folders), Phase::finished());
    EXPECT_TRUE(fs::is_regular_file(applications / "Corvane/bin/corvane"));
}

// The microphone registered as Settings registers it (the real user-service layer, its backend
// chosen as the app's is: direct start where no user manager answers, with this build's audio
// host, which ends at once without PipeWire), and what the systemd backend leaves: each goes with
// the app, and nothing of Corvane stays in autostart or the user's unit folder. A registration
// that cannot go (here a folder where the entry lies) is named, and the running copy is in the
// Trash all the same.
TEST_F(UninstallTrashTest, TheMicrophonesRegistrationGoesWithTheApp) {
    const fs::path ours = root / "d/Corvane";
    // The last case makes a folder with a file in it at this path, so removing it as a plain file
    // fails.
    const fs::path autostart = home / ".config/autostart/corvane-microphone.desktop";
    const fs::path unit = home / ".local/share/systemd/user/corvane-microphone.service";
    struct Case {
        const char* name;
        std::function<void()> registration;
        // The messages expected in the final sheet. Empty means that the uninstall finishes and no
        // registration remains.
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"installed in Settings",
         [&] {
             // Has its own context, run to its end here, so that the registration is complete
             // before the uninstall starts.
             asio::io_context context;
             auto registered = asio::co_spawn(
                 context,
                 []() -> asio::awaitable<void> {
                     user_service::Definition definition =
                         microphoneDefinition(programs::installPrefix(), files::homeFolder());
                     user_service::Places places = user_service::Places::ofThisProcess();
                     user_service::Tool tool;
                     auto service = co_await user_service::chooseUserService(
                         std::move(definition), std::move(places), std::move(tool));
                     co_await service->registerService();
                 }(),
                 asio::use_future);
             context.run();
             // Rethrows whatever the coroutine threw, so a failed registration does not go
             // unnoticed. It has to follow run, as nothing would complete the future before that.
             registered.get();
             // Which of the two files exists depends on the backend chosen, so the name is looked
             // for in both together.
             const std::string text = readText(autostart) + readText(unit);
             EXPECT_NE(text.find("Corvane Microphone"), std::string::npos) << text;
         },
         {}},
        {"the systemd backend's unit and drop-in",
         [&] {
             writeText(unit, "[Service]\n");
             // The drop-in folder's name contains corvane as well, so registrations reports it if
             // only the unit is removed.
             writeText(unit.string() + ".d/environment.conf", "[Service]\n");
         },
         {}},
        {"an entry that cannot be removed",
         [&] { writeText(autostart / "inside", "a folder where the entry lies"); },
         {"Corvane Microphone is still registered in " + autostart.string() +
          ". Remove that file in the file manager."}},
    };
    for (const Case& c : cases) {
        // Made anew for each case, because the uninstall before has moved it to the Trash.
        makeCorvane(ours, std::string(updates::hostBundleIdentifier));
        writeDesktopEntry(ours, entry);
        c.registration();
        // Without something registered beforehand, finding nothing afterwards would prove nothing.
        ASSERT_FALSE(registrations().empty()) << c.name;
        const Phase ended = uninstall(ours);
        EXPECT_FALSE(entryThere(ours)) << c.name;
        EXPECT_FALSE(entryThere(entry)) << c.name;
        if (c.left.empty()) {
            EXPECT_EQ(ended, Phase::finished()) << c.name;
            EXPECT_EQ(registrations(), std::vector<std::string>{}) << c.name;
        } else {
            EXPECT_EQ(ended, Phase::failed({c.left, false, true})) << c.name;
        }
        // Removes the entry whether it is a file or a folder, so that one case leaves nothing for
        // the next.
        fs::remove_all(autostart);
    }
}

TEST_F(UninstallTrashTest, AFolderWithoutItsAgentFilesLeavesTheIntegrationsAlone) {
    AppUninstaller::Steps::LiveInputs inputs;
    inputs.folder = root / "e/Corvane";
    inputs.home = root / "home";
    // The folder has a bin but nothing in it, so the step finds no agent files to work from.
    fs::create_directories(inputs.folder / "bin");
    // The step is taken out of the temporary set of steps into a variable of its own, so it
    // outlives that set and can still be called below.
    const auto removeIntegrations =
        AppUninstaller::Steps::live(std::move(inputs)).removeIntegrations;
    asio::io_context context;
    std::vector<std::string> problems;
    // Only the list is kept. If the step threw instead, the list would stay empty and the
    // comparison below would fail.
    asio::co_spawn(context, removeIntegrations(),
                   [&](std::exception_ptr, std::vector<std::string> found) { problems = found; });
    context.run();
    EXPECT_EQ(problems, std::vector<std::string>{"Corvane could not find its own agent files."});
    // SetUp creates a folder named owner, not this one. That it still does not exist shows that
    // the step wrote nothing into the home it was given.
    EXPECT_FALSE(entryThere(root / "home"));
}

TEST_F(UninstallTrashTest, TheAdoptionRecordGoesEvenAsADanglingLink) {
    const fs::path record = root / "data/Corvane/helper-adoption.json";
    fs::create_directories(record.parent_path());
    // The link's target does not exist, so a check that follows links would call the record absent
    // and leave the link behind.
    fs::create_symlink(root / "nowhere", record);
    AppUninstaller::removeRecord(record);
    EXPECT_FALSE(entryThere(record));
    // Removing a record that is already gone is no error, so the step can be repeated.
    EXPECT_NO_THROW(AppUninstaller::removeRecord(record));
    writeText(record, "{}");
    AppUninstaller::removeRecord(record);
    EXPECT_FALSE(entryThere(record));
}

}  // namespace
}  // namespace corvane::host
