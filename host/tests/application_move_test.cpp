/*
 * Moves a started copy of Corvane into an applications folder and checks what ends up where, on
 * real directories with real signatures and the system's trash-list. Before each test the fixture
 * points the process's data folder into a scratch folder and builds a signed copy to start from.
 * Tests arrange the candidate folders, run the move, then look at the destination, the started
 * copy, the Trash and the .Corvane-incoming folder. Refusals are told by exception, so those tests
 * compare its kind and sentence and then confirm that nothing changed on disk.
 */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/host/application_location.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/folder_verifier.hpp"
#include "lifecycle_support.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using namespace lifecycle_testing;
using MoveKind = ApplicationLocationError::Kind;

// makeCorvane signs with this seed and checks() derives the public key from it. Both must use the
// same one, or every copy would be refused as signatureInvalid. An Ed25519 seed is 32 bytes long.
const Bytes moveSigningSeed(32, 9);

// The move between real folders, with Corvane folders signed by a test key and checked by the
// real verifier. The Trash is the one of a private data folder.
class ApplicationMoveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string before setenv, which may invalidate the pointer from getenv. An
        // unset variable stays nullopt, so TearDown can tell it from one set to empty.
        if (const char* data = ::getenv("XDG_DATA_HOME")) savedDataHome = data;
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        fs::create_directories(root / "data");
        fs::create_directories(home);
        makeCorvane(started, std::string(updates::hostBundleIdentifier), true);
    }
    // The environment belongs to the whole process, so a value left behind would reach the tests
    // that run afterwards.
    void TearDown() override {
        if (savedDataHome)
            ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // Static, so the captureless lambdas in the table of refusals can call it.
    static void makeCorvane(const fs::path& folder, const std::string& identifier,
                            bool signedByUs) {
        writeText(folder / "bin/corvane", "#!/bin/sh\nexit 0\n", fs::perms(0755));
        // The identifier is pasted in without JSON escaping, so it must hold no quotes or
        // backslashes.
        writeText(folder / "share/corvane/info.json",
                  R"({"CFBundleIdentifier":")" + identifier + R"(","CFBundleVersion":"7"})");
        // A relative link, so it still resolves inside the folder after a move. create_symlink
        // throws if the link already exists, so a folder must be gone before it is built again.
        fs::create_symlink("../share/corvane/info.json", folder / "bin/info-link");
        // Signing comes last, so the manifest is made from the finished tree, link included.
        if (signedByUs) updates::writeSignedManifest(folder, moveSigningSeed);
    }
    ApplicationLocation::FolderChecks checks() const {
        // A value returned by verify means the folder was rejected, hence the negation. The lambda
        // owns its verifier, so the returned checks can outlive this call.
        return {updates::bundleIdentifier,
                [verifier = updates::FolderVerifier(ed25519PublicKey(moveSigningSeed))](
                    const fs::path& folder) { return !verifier.verify(folder).has_value(); }};
    }
    fs::path move(const std::vector<fs::path>& folders) const {
        return ApplicationLocation::moveToApplications(
            started, folders, std::string(updates::hostBundleIdentifier), checks());
    }
    std::string trashList() const {
        process::RunOptions options;
        // Names the same data folder as SetUp, so the listing shows the Trash that the move
        // filled.
        options.environment = {"XDG_DATA_HOME=" + (root / "data").string(), "HOME=" + home.string(),
                               "PATH=/usr/bin:/bin"};
        return process::run({"/usr/bin/trash-list"}, options).output;
    }

    std::optional<std::string> savedDataHome;
    ScratchFolder root;
    // Members are initialized in the order of declaration: root must come before the paths built
    // from it, and home before applications.
    fs::path home = root / "home";
    fs::path started = root / "Downloads/Corvane-1.0";
    fs::path applications = home / "Applications";
};

TEST_F(ApplicationMoveTest, CopiesIntoTheFirstUsableFolderAndTrashesTheStartedCopy) {
    // "/nonexistent/opt" cannot be written; the last folder is made when missing.
    EXPECT_EQ(move({"/nonexistent/opt", applications}), applications / "Corvane");
    EXPECT_TRUE(fs::is_regular_file(applications / "Corvane/bin/corvane"));
    // Compares the link's own text: a copy that followed the link would leave a regular file here.
    EXPECT_EQ(linkTarget(applications / "Corvane/bin/info-link"), "../share/corvane/info.json");
    EXPECT_TRUE(checks().verifies(applications / "Corvane"));
    EXPECT_FALSE(entryThere(started));
    EXPECT_FALSE(entryThere(applications / ".Corvane-incoming"));
    EXPECT_NE(trashList().find(started.string()), std::string::npos) << trashList();

    // Again from a fresh download over the earlier copy, with a leftover of an interrupted move:
    // the earlier copy goes to the Trash too.
    makeCorvane(started, std::string(updates::hostBundleIdentifier), true);
    writeText(applications / ".Corvane-incoming/stale", "left over");
    // Both copies have the same identifier and version, so only this extra file tells the earlier
    // one from the new one.
    writeText(applications / "Corvane/marker", "the earlier copy");
    EXPECT_EQ(move({applications}), applications / "Corvane");
    EXPECT_FALSE(entryThere(applications / "Corvane/marker"));
    EXPECT_FALSE(entryThere(applications / ".Corvane-incoming"));
    EXPECT_NE(trashList().find((applications / "Corvane").string()), std::string::npos);
}

// An installed copy in the later folder is replaced there, though the first could be written:
// the user keeps one installed copy. What holds only a folder named Corvane does not count.
TEST_F(ApplicationMoveTest, ReplacesTheInstalledCopyWhereverItIs) {
    // Writable and first in the list, so it would be chosen if the installed copy did not take
    // precedence.
    const fs::path system = root / "opt";
    fs::create_directories(system);
    makeCorvane(applications / "Corvane", std::string(updates::hostBundleIdentifier), true);
    writeText(applications / "Corvane/marker", "the installed copy");
    EXPECT_EQ(move({system, applications}), applications / "Corvane");
    EXPECT_FALSE(entryThere(system / "Corvane"));
    EXPECT_FALSE(entryThere(applications / "Corvane/marker"));
    EXPECT_TRUE(checks().verifies(applications / "Corvane"));

    // Not Corvane's: the first usable folder is chosen as before.
    fs::remove_all(applications / "Corvane");
    // With no info.json there is no identifier to recognize, so the folder counts as someone
    // else's despite its name.
    writeText(applications / "Corvane/README", "someone else's");
    makeCorvane(started, std::string(updates::hostBundleIdentifier), true);
    EXPECT_EQ(move({system, applications}), system / "Corvane");
    EXPECT_TRUE(fs::is_regular_file(applications / "Corvane/README"));
}

TEST_F(ApplicationMoveTest, RefusesWhatIsNotAnIntactCorvaneAndLeavesEverythingInPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& started, const fs::path& destination)> setup;
        MoveKind kind;
        std::string sentence;
    };
    const std::string apps = applications.string();
    const Case cases[] = {
        {"wrong identifier",
         [](const fs::path& s, const fs::path&) {
             // Built anew and validly signed, so the identifier is the only thing wrong with it.
             fs::remove_all(s);
             makeCorvane(s, "net.example.other", true);
         },
         MoveKind::notCorvane,
         "The copy in " + apps + " is not a Corvane app, so nothing was replaced."},
        {"altered file",
         [](const fs::path& s, const fs::path&) {
             // Same length and permissions as the signed file, with only "exit 0" turned into
             // "exit 1", so the refusal has to come from the content.
             writeText(s / "bin/corvane", "#!/bin/sh\nexit 1\n", fs::perms(0755));
         },
         MoveKind::signatureInvalid,
         "The copy of Corvane failed its signature check, so nothing was replaced."},
        {"no manifest",
         [](const fs::path& s, const fs::path&) {
             fs::remove(s / std::string(updates::manifestPath));
             fs::remove(s / std::string(updates::manifestSignaturePath));
         },
         MoveKind::signatureInvalid,
         "The copy of Corvane failed its signature check, so nothing was replaced."},
        {"an unrelated Corvane in the way",
         [](const fs::path&, const fs::path& d) { writeText(d / "README", "someone else's"); },
         MoveKind::existingIsNotCorvane,
         apps + "/Corvane is not Corvane, so it was not replaced. Remove or rename it in the file "
                "manager."},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh tree, since the setups delete or alter files and the last
        // one leaves a README at the destination.
        fs::remove_all(started);
        fs::remove_all(applications);
        fs::create_directories(applications);
        makeCorvane(started, std::string(updates::hostBundleIdentifier), true);
        c.setup(started, applications / "Corvane");
        try {
            move({applications});
            ADD_FAILURE() << c.name << ": moved";
        } catch (const ApplicationLocationError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.what(), c.sentence) << c.name;
        }
        EXPECT_TRUE(fs::is_regular_file(started / "bin/corvane")) << c.name;
        EXPECT_FALSE(entryThere(applications / ".Corvane-incoming")) << c.name;
        // Only this case had something at the destination beforehand, and it must survive; in the
        // others nothing may have been created there.
        if (c.kind == MoveKind::existingIsNotCorvane)
            EXPECT_EQ(readText(applications / "Corvane/README"), "someone else's") << c.name;
        else
            EXPECT_FALSE(entryThere(applications / "Corvane")) << c.name;
    }
    // The data folder is new for this test, so one look covers all the cases together.
    EXPECT_EQ(trashList(), "");
}

// The service of the copy to be replaced does not end (its lock is held by what is not this
// user's service program, so the stop leaves it): nothing is replaced and the service is left
// registered as it was.
TEST_F(ApplicationMoveTest, AServiceThatDoesNotStopKeepsTheInstalledCopyInPlace) {
    makeCorvane(applications / "Corvane", std::string(updates::hostBundleIdentifier), true);
    writeText(applications / "Corvane/marker", "the installed copy");
    const fs::path lock = root / "service.lock";
    process::SpawnOptions options;
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    // flock takes the lock and then runs the shell, where cat keeps it held until its input
    // closes.
    process::Child holder = process::Child::spawn(
        {"/usr/bin/flock", "--exclusive", lock.string(), "/bin/sh", "-c", "echo held; cat"},
        options);
    char held[5] = {};
    // Blocks until "held" arrives, which is printed only once the lock is taken, so the move
    // cannot start before that.
    ASSERT_EQ(::read(holder.output().get(), held, 4), 4);
    user_service::Definition definition;
    definition.unitName = "example.service";
    definition.command = {"/bin/true"};
    definition.lockPath = lock;
    definition.programInFolder = "libexec/corvane/corvane-service";
    const auto service =
        user_service::directStartUserService(definition, {home, root / "config", {}});
    // Counts how often the handover asks for a service to start; it must still be 0 after the
    // refusal.
    int starts = 0;
    ApplicationLocation::ServiceHandover handover =
        ApplicationLocation::serviceHandover(*service, [&](const fs::path&) {
            ++starts;
            return user_service::directStartUserService(definition, {home, root / "config", {}});
        });
    try {
        // Called directly because the fixture's move() passes no handover.
        ApplicationLocation::moveToApplications(started, {applications},
                                                std::string(updates::hostBundleIdentifier),
                                                checks(), handover);
        ADD_FAILURE() << "moved";
    } catch (const ApplicationLocationError& error) {
        EXPECT_EQ(error.kind(), MoveKind::serviceStillRunning);
        EXPECT_EQ(error.what(), "Corvane could not replace the installed version in " +
                                    applications.string() +
                                    " because its background service did not stop. The "
                                    "installed version was left as it was.");
    }
    EXPECT_EQ(readText(applications / "Corvane/marker"), "the installed copy");
    EXPECT_FALSE(entryThere(applications / ".Corvane-incoming"));
    EXPECT_TRUE(entryThere(started / "bin/corvane"));
    EXPECT_EQ(starts, 0);
    // The same process still holds the lock, so the attempted stop did not end it.
    EXPECT_EQ(files::lockHolder(lock), holder.pid());
    EXPECT_EQ(trashList(), "");
    // Closing the input gives cat its end of file, so the holder exits by itself; without this the
    // wait below would not return.
    holder.input().reset();
    EXPECT_TRUE(holder.wait().succeeded());
}

TEST_F(ApplicationMoveTest, WithoutAWritableFolderNothingIsTouched) {
    try {
        move({});
        ADD_FAILURE() << "moved";
    } catch (const ApplicationLocationError& error) {
        EXPECT_EQ(error.kind(), MoveKind::noWritableApplicationsFolder);
        EXPECT_STREQ(error.what(),
                     "Corvane could not be moved because no Applications folder is writable; move "
                     "it there in the file manager.");
    }
    // A file where the last folder should be is not replaced by one.
    writeText(applications, "a file");
    // The first folder cannot be written and the last is a regular file, so no candidate remains
    // and the move throws.
    EXPECT_THROW(move({"/nonexistent/opt", applications}), ApplicationLocationError);
    EXPECT_EQ(readText(applications), "a file");
    EXPECT_TRUE(entryThere(started / "bin/corvane"));
}

}  // namespace
}  // namespace corvane::host
