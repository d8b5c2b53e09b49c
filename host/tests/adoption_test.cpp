/*
 * Tests when a copy of the app writes the record that it has adopted its helper, what that record
 * looks like, and when it is left alone. Each fixture test works in a temporary home of its own,
 * builds a writer from inputs(), calls adopt() and then compares the outcome with the file on disk
 * and the captured log. The last test needs no files and checks isInstalled by paths alone.
 */
#include "corvane/host/adoption.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using Writer = HelperAdoptionRecordWriter;

class AdoptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/corvane-adopt-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        home = name;
        app = home / "Applications/Corvane";
        // Only the app's folder is made. The record's folder is missing at first, so the first
        // adoption has to create it.
        fs::create_directories(app);
        recordPath = home / "data/Corvane/helper-adoption.json";
    }
    void TearDown() override { fs::remove_all(home); }

    Writer::Inputs inputs() const {
        return {recordPath, app, std::string(hostAppIdentifier), "1234", {"corvane"}, home};
    }
    // A missing file reads as an empty string, so a comparison with the expected text fails
    // instead of throwing.
    std::string recordText() const {
        std::ifstream in(recordPath);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // lstat looks at the record itself; stat would report the mode of a link's target. The mask
    // keeps the special bits as well, so 0600 means that none of them is set.
    mode_t recordMode() const {
        struct stat status {};
        EXPECT_EQ(::lstat(recordPath.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    log::CaptureSink logs;
    fs::path home;
    fs::path app;
    fs::path recordPath;
};

// Python's own output serves as the expected bytes. The dictionary is given with state first, and
// sort_keys makes it appPath, build, state, so a writer that merely kept the given order would
// fail. The test needs python3 on the search path.
TEST_F(AdoptionTest, AnInstalledCopyWritesTheRecordOnceInPythonsCompactSortedForm) {
    const auto outcome = Writer(inputs()).adopt();
    const Writer::Record expected{app.string(), "1234", "adopted"};
    EXPECT_EQ(outcome, Writer::Outcome::adopted(expected, true));
    EXPECT_EQ(recordMode(), 0600u);

    process::SpawnOptions options;
    options.searchPath = true;
    options.output = process::Stream::pipe;
    options.environment = process::currentEnvironment();
    auto python = process::Child::spawn(
        {"python3", "-c",
         "import json,sys\nsys.stdout.write(json.dumps({'state':'adopted','build':'1234',"
         "'appPath':sys.argv[1]},sort_keys=True,separators=(',',':'),ensure_ascii=False))",
         app.string()},
        options);
    std::string byPython;
    char buffer[512];
    // Reads until the end of the pipe before waiting for the child; a child blocked on a full pipe
    // would never exit.
    for (ssize_t n; (n = ::read(python.output().get(), buffer, sizeof buffer)) > 0;)
        byPython.append(buffer, static_cast<std::size_t>(n));
    EXPECT_TRUE(python.wait().succeeded());
    EXPECT_EQ(recordText(), byPython);

    // The first adoption logs exactly one notice. This is checked before the later calls can add
    // entries.
    ASSERT_EQ(logs.entries().size(), 1u);
    EXPECT_EQ(logs.entries()[0].level, log::Level::notice);
    const auto before = fs::last_write_time(recordPath);
    // The same record again gives false for changed, and the equal modification time shows that
    // the file was not rewritten with the same content.
    EXPECT_EQ(Writer(inputs()).adopt(), Writer::Outcome::adopted(expected, false));
    EXPECT_EQ(fs::last_write_time(recordPath), before);

    // Extra members beside the same three still count as the same record.
    files::writeFileAtomically(recordPath, R"({"appPath":")" + app.string() +
                                               R"(","build":"1234","extra":1,"state":"adopted"})");
    EXPECT_FALSE(Writer(inputs()).adopt().changed);
}

// Each case spoils one thing about the stored file and expects the same end: a plain file, mode
// 0600, holding exactly the good text.
TEST_F(AdoptionTest, UnacceptableStoredFilesAreReplaced) {
    const fs::path linkTarget = home / "elsewhere.json";
    const std::string good =
        R"({"appPath":")" + app.string() + R"(","build":"1234","state":"adopted"})";
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // The first two cases and the link hold a good record, so only the mode, the size or the link
    // can be the reason for replacing it.
    const Case cases[] = {
        {"mode 0644", [&] { files::writeFileAtomically(recordPath, good, 0644); }},
        {"65,537 bytes",
         [&] {
             // Spaces after the value are still valid JSON, so the record parses and only its
             // length is wrong: a good text of 100 bytes gets 65,437 spaces to reach 65,537, one
             // byte over 64 KiB.
             files::writeFileAtomically(recordPath, good + std::string(65537 - good.size(), ' '));
         }},
        {"another state",
         [&] {
             files::writeFileAtomically(recordPath, R"({"appPath":")" + app.string() +
                                                        R"(","build":"1234","state":"released"})");
         }},
        {"a link",
         [&] {
             files::writeFileAtomically(linkTarget, good);
             fs::create_symlink(linkTarget, recordPath);
         }},
        {"no JSON", [&] { files::writeFileAtomically(recordPath, "adopted"); }},
    };
    // The cases write straight into this folder, and no adoption has run yet that would have made
    // it.
    fs::create_directories(recordPath.parent_path());
    for (const Case& c : cases) {
        // Removes what the case before left. On a link this takes the link and not its target.
        fs::remove(recordPath);
        c.prepare();
        const auto outcome = Writer(inputs()).adopt();
        EXPECT_EQ(outcome.kind, Writer::Outcome::Kind::adopted) << c.name;
        EXPECT_TRUE(outcome.changed) << c.name;
        // The text alone would not show this, as the link's target holds the same good text.
        EXPECT_FALSE(fs::is_symlink(recordPath)) << c.name;
        EXPECT_EQ(recordMode(), 0600u) << c.name;
        EXPECT_EQ(recordText(), good) << c.name;
    }
    // The link's target was left as it was.
    std::ifstream in(linkTarget);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good);
}

// Each change starts from inputs that would adopt, so the one changed field decides the reason
// given.
TEST_F(AdoptionTest, CopiesThatMayNotAdoptSkipWithTheirReasonAndWriteNothing) {
    auto with = [&](auto change) {
        Writer::Inputs changed = inputs();
        change(changed);
        return Writer(changed).adopt();
    };
    using Skip = Writer::Skip;
    // Both arguments are present, with the recovery one first, and the reason is still fixture: it
    // takes precedence whatever the order of the arguments.
    EXPECT_EQ(with([](Writer::Inputs& i) {
                  i.arguments = {"corvane", "--corvane-no-recovery", "--corvane-setup-fixture"};
              }),
              Writer::Outcome::skipped(Skip::fixture));
    EXPECT_EQ(with([](Writer::Inputs& i) { i.arguments.push_back("--corvane-no-recovery"); }),
              Writer::Outcome::skipped(Skip::recoveryDisabled));
    EXPECT_EQ(with([](Writer::Inputs& i) { i.identifier = "net.example.other"; }),
              Writer::Outcome::skipped(Skip::otherApplication));
    EXPECT_EQ(with([&](Writer::Inputs& i) { i.appFolder = home / "Downloads/Corvane"; }),
              Writer::Outcome::skipped(Skip::notInstalled));
    EXPECT_EQ(with([](Writer::Inputs& i) { i.build = ""; }),
              Writer::Outcome::skipped(Skip::noBuild));
    EXPECT_FALSE(fs::exists(recordPath));
    const auto entries = logs.entries();
    // Five skips, one entry each; the log is read before the adoption through the link below adds
    // another.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], (log::Entry{log::Level::info, "net.halberk.corvane.host", "adoption",
                                      "adoption skipped (fixture)"}));
    EXPECT_EQ(entries[4].message, "adoption skipped (noBuild)");

    // A link to the installed folder is installed, and the record names the resolved folder.
    const fs::path link = home / "CorvaneLink";
    fs::create_directory_symlink(app, link);
    const auto outcome = with([&](Writer::Inputs& i) { i.appFolder = link; });
    // Comparing with the plain path works as long as the temporary folder has no link of its own
    // in its path.
    EXPECT_EQ(outcome.record.appPath, app.string());
}

// A trailing slash and a ".." that leads back make no difference, while a longer name such as the
// one ending in 2 shows that a matching beginning is not enough. Another user's home does not
// count either.
TEST(AdoptionInstalled, InstalledFoldersAreTheTwoKnownOnes) {
    const fs::path home = "/home/someone";
    EXPECT_TRUE(isInstalled("/opt/Corvane", home));
    EXPECT_TRUE(isInstalled("/opt/Corvane/", home));
    EXPECT_TRUE(isInstalled("/home/someone/Applications/Corvane", home));
    EXPECT_TRUE(isInstalled("/home/someone/Applications/../Applications/Corvane", home));
    EXPECT_FALSE(isInstalled("/opt/Corvane2", home));
    EXPECT_FALSE(isInstalled("/home/other/Applications/Corvane", home));
    EXPECT_FALSE(isInstalled("/tmp/Corvane", home));
}

}  // namespace
}  // namespace corvane::host
