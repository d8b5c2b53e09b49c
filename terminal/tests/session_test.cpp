/*
 * Checks the session record and the private files it is stored in. The first half builds
 * TerminalSession values in memory and tests their defaults, id shapes, naming, directory list,
 * resume command, prompt timing and JSON form, mostly through one helper that gives every record a
 * fresh id. One test hands the resume command to a real shell, because comparing strings alone
 * would not show how the quoting is parsed. The second half writes and reads through TerminalFiles
 * in a temporary folder and looks at modes, replacement, size limits and refused file types.
 */
#include "corvane/terminal/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "corvane/platform/process.hpp"
#include "corvane/platform/shell.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each call draws a new random id, so several records can share a directory and still be told
// apart by the maps keyed on id. The creation time defaults to 0, which keeps tests that ignore
// time independent of the clock.
TerminalSession sessionIn(std::string directory, double createdAt = 0) {
    return TerminalSession::make(Uuid::random().text(), "owner", "name", TerminalProvider::codex,
                                 std::move(directory), TerminalSize{80, 24},
                                 ReferenceDate{createdAt});
}

TEST(TerminalSessionTest, NewRecord) {
    // Reading the clock before and after the call brackets createdAt, so the test needs no fake
    // clock.
    auto before = ReferenceDate::now();
    TerminalSession session =
        TerminalSession::make("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "o", "n",
                              TerminalProvider::shell, "/tmp", TerminalSize{80, 24});
    EXPECT_EQ(session.state, TerminalSession::State::starting);
    EXPECT_GE(session.createdAt, before);
    EXPECT_LE(session.createdAt, ReferenceDate::now());
    EXPECT_EQ(session.updatedAt, session.createdAt);
    // The epoch has the same upper-case UUID shape as an id, but it is drawn anew for each record,
    // so two records never compare equal by accident.
    EXPECT_TRUE(TerminalSession::validID(session.epoch)) << session.epoch;
    EXPECT_NE(session.epoch, sessionIn("/").epoch);
    EXPECT_EQ(session.position, 0u);
    EXPECT_FALSE(session.historyGap);
    // The tmux name is the id in lower case behind a fixed prefix.
    EXPECT_EQ(session.tmuxName(), "cv-e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
}

TEST(TerminalSessionTest, IdShapes) {
    EXPECT_TRUE(TerminalSession::validID("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    // Each entry breaks one rule: lower-case digits, no text, missing hyphens, surrounding braces,
    // and a final G that is not a hexadecimal digit.
    for (const char* id :
         {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "", "E621E1F8C36C495A93FC0C247A3E6E5F",
          "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G"}) {
        EXPECT_FALSE(TerminalSession::validID(id)) << id;
    }

    // 128 characters is the longest accepted conversation id; the list below starts its length
    // check at 129. Letters, digits, hyphen and underscore pass, while space, dot, newline and
    // non-ASCII bytes do not.
    EXPECT_TRUE(TerminalSession::validConversationID(std::string(128, 'a')));
    EXPECT_TRUE(TerminalSession::validConversationID("0199a-b_C"));
    for (const std::string& id :
         {std::string(), std::string(129, 'a'), std::string("a b"), std::string("a.b"),
          std::string("\xC3\xA9"), std::string("a\nb")}) {
        EXPECT_FALSE(TerminalSession::validConversationID(id)) << id;
    }
}

TEST(TerminalSessionTest, SmartName) {
    auto name = [](std::string_view directory, std::vector<std::string> existing) {
        return TerminalSession::smartName(TerminalProvider::claude, directory, existing);
    };
    // The name comes from the last path component. "site" and "site 2" are taken, so the next
    // number is 3.
    EXPECT_EQ(name("/Users/a/Projects/site", {"site", "site 2"}), "site 3");
    // A trailing slash does not produce an empty name, and taken names are compared with case, so
    // "Site" does not block "site".
    EXPECT_EQ(name("/Users/a/Projects/site/", {"Site"}), "site");
    // A path without a last component falls back to "Home", which is numbered like any other name
    // when it is taken.
    EXPECT_EQ(name("/", {}), "Home");
    EXPECT_EQ(name("", {"Home"}), "Home 2");
    // The lowest free number wins, so a gap is filled: 2 is chosen although 3 is in use.
    EXPECT_EQ(name("/Users/a/Projects/site", {"site", "site 3"}), "site 2");
}

TEST(TerminalSessionTest, RecentDirectories) {
    std::vector<TerminalSession> sessions{sessionIn("/a", 10), sessionIn("/b", 20),
                                          sessionIn("/a", 30), sessionIn("/c", 20)};
    // The last use overrides the time in the record: the first "/a" moves from 10 to 40. The two
    // "/a" records fold into one entry at the front, and the tie at 20 leaves "/b" before "/c", as
    // in the input.
    std::map<std::string, ReferenceDate> lastUsed{{sessions[0].id, ReferenceDate{40}}};
    EXPECT_THAT(TerminalSession::recentDirectories(sessions, lastUsed, 10),
                ElementsAre("/a", "/b", "/c"));
    // Without last uses the records' own times decide, so "/a" leads through its record at 30, and
    // the limit cuts off "/c".
    EXPECT_THAT(TerminalSession::recentDirectories(sessions, {}, 2), ElementsAre("/a", "/b"));
    EXPECT_THAT(TerminalSession::recentDirectories(sessions, lastUsed, 0), IsEmpty());
}

TEST(TerminalSessionTest, ResumeCommand) {
    TerminalSession session = sessionIn("/Users/a/b");
    // A record without a conversation has nothing to resume, so the result is empty rather than a
    // bare agent command.
    EXPECT_EQ(session.resumeCommand(), std::nullopt);
    session.conversationID = "c1";
    EXPECT_EQ(session.resumeCommand(), "cd -- '/Users/a/b' && codex resume 'c1'");
    session.provider = TerminalProvider::claude;
    session.directory = "/Users/a/it's";
    // A single quote cannot be escaped inside single quotes. The command closes the quoted part,
    // adds the quote in double quotes and opens a new part, so it's becomes 'it'"'"'s'.
    EXPECT_EQ(session.resumeCommand(), R"(cd -- '/Users/a/it'"'"'s' && claude --resume 'c1')");

    // The conversation id is still set here, so the empty result is due to the provider alone.
    session.provider = TerminalProvider::shell;
    EXPECT_EQ(session.resumeCommand(), std::nullopt);
    session.provider = TerminalProvider::codex;
    // Control characters in the directory make the command unavailable instead of being quoted.
    // The NUL case passes its length of 4, since a plain C string would end at "/a" and test
    // nothing.
    for (const std::string& directory :
         {std::string("/a\nb"), std::string("/a\rb"), std::string("/a\0b", 4)}) {
        session.directory = directory;
        EXPECT_EQ(session.resumeCommand(), std::nullopt);
    }
    session.directory = "/a";
    // Conversation ids that validConversationID turns down give no command either.
    for (const char* conversation : {"c 1", "c1\n", ""}) {
        session.conversationID = conversation;
        EXPECT_EQ(session.resumeCommand(), std::nullopt) << conversation;
    }
}

// The quoted folder reaches a real shell as one literal word.
TEST(TerminalSessionTest, ResumeCommandRunsSafelyInARealShell) {
    testing::TempFolder temp;
    // The name holds both a quote and a command substitution. If the quoting failed, the shell
    // would run the substitution and create a file named x.
    std::filesystem::path folder = temp / "it's $(touch x)";
    std::filesystem::create_directory(folder);
    TerminalSession session = sessionIn(folder.string());
    session.conversationID = "c1";
    std::optional<std::string> command = session.resumeCommand();
    ASSERT_TRUE(command);

    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin"};
    // Starting in the temporary folder fixes where a stray x would land: here if it was made
    // before the cd, in the inner folder if after. Both places are checked at the end.
    options.workingDirectory = temp.path();
    // Replace the agent with `pwd` to see where the command ended up.
    std::string probe = command->substr(0, command->find(" && ")) + " && pwd";
    process::RunResult result = process::run({"/bin/sh", "-c", probe}, options);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    EXPECT_EQ(result.output, folder.string() + "\n");
    // The full command runs too, but its status is ignored, because the agent need not be
    // installed. Only the absence of x matters.
    process::run({"/bin/sh", "-c", *command}, options);
    EXPECT_FALSE(std::filesystem::exists(temp / "x"));
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
}

TEST(TerminalSessionTest, PromptTiming) {
    TerminalSession session = sessionIn("/");
    // An end event without a started prompt has nothing to finish. The return value tells whether
    // the record changed.
    EXPECT_FALSE(session.recordPromptTiming("stop", std::nullopt, ReferenceDate{1}));
    // A working event starts a prompt only under an id with the hook prefix, so this one leaves
    // the record untouched.
    EXPECT_FALSE(session.recordPromptTiming("working", "prompt-7", ReferenceDate{1}));
    EXPECT_EQ(session.promptEventID, std::nullopt);

    EXPECT_TRUE(session.recordPromptTiming("working", "hook-prompt-7", ReferenceDate{2}));
    EXPECT_EQ(session.promptEventID, "hook-prompt-7");
    EXPECT_EQ(session.promptStartedAt, ReferenceDate{2});
    // The same id again is a repeat of the running prompt and must not move its start from 2 to 3.
    EXPECT_FALSE(session.recordPromptTiming("working", "hook-prompt-7", ReferenceDate{3}));
    EXPECT_TRUE(session.recordPromptTiming("stop", std::nullopt, ReferenceDate{4}));
    EXPECT_EQ(session.promptFinishedAt, ReferenceDate{4});
    // The first end counts; a later failure cannot replace the finish at 4.
    EXPECT_FALSE(session.recordPromptTiming("failure", std::nullopt, ReferenceDate{5}));

    // A new id begins a new prompt and clears the old finish, otherwise the record would show an
    // end at 4 before the start at 6.
    EXPECT_TRUE(session.recordPromptTiming("working", "hook-prompt-8", ReferenceDate{6}));
    EXPECT_EQ(session.promptFinishedAt, std::nullopt);
    EXPECT_TRUE(session.recordPromptTiming("process_failure", std::nullopt, ReferenceDate{7}));
    EXPECT_EQ(session.promptStartedAt, ReferenceDate{6});
}

TEST(TerminalSessionTest, JsonRoundTrip) {
    TerminalSession session = sessionIn("/Users/a");
    // A quarter is exact in binary, so the number has one short text form to compare with.
    session.createdAt = ReferenceDate{787'000'000.25};
    // The largest 64-bit value does not fit a double exactly, so the round trip fails if the
    // position passes through floating point.
    session.position = std::numeric_limits<std::uint64_t>::max();
    session.agent = TerminalAgentOptions{std::nullopt, "opus", std::nullopt};
    session.activity = TerminalSession::Activity::waiting;
    std::string text = json::encode(session);
    EXPECT_THAT(text, ::testing::HasSubstr(R"("createdAt":787000000.25)"));
    // Unset optional values are left out of the text altogether, not written as null.
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("exitCode")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("null")));
    EXPECT_EQ(json::decode<TerminalSession>(text), session);

    std::string withoutGap = text;
    // The 19 characters are the key, its value and the comma after it, so the remaining text is
    // still valid JSON and the error comes from the missing field.
    withoutGap.replace(withoutGap.find(R"("historyGap":false,)"), 19, "");
    EXPECT_THROW(json::decode<TerminalSession>(withoutGap), json::DecodeError);
    std::string badState = text;
    // The 10 characters include both quotes. An unknown state is an error and does not fall back
    // to a default.
    badState.replace(badState.find(R"("starting")"), 10, R"("paused")");
    EXPECT_THROW(json::decode<TerminalSession>(badState), json::DecodeError);
}

TEST(TerminalFilesTest, StoresRecordsPrivately) {
    testing::TempFolder temp;
    // Neither parent folder exists yet, so the write has to create both.
    std::filesystem::path file = temp / "terminals" / "one" / "session.json";
    TerminalSession session = sessionIn("/Users/a");
    TerminalFiles::write(session, file);
    EXPECT_EQ(TerminalFiles::read<TerminalSession>(file, 64 * 1024), session);

    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // The mask covers the set-id and sticky bits as well as the permissions, so an extra special
    // bit would fail the comparison too.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(file.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // A second write replaces the record.
    session.name = "renamed";
    TerminalFiles::write(session, file);
    EXPECT_EQ(TerminalFiles::read<TerminalSession>(file, 64 * 1024).name, "renamed");

    // A folder of another mode is made private.
    std::filesystem::create_directory(temp / "open");
    // The mode given by create_directory depends on the umask, so it is set explicitly to start
    // from a known open mode.
    chmod((temp / "open").c_str(), 0755);
    TerminalFiles::directory(temp / "open");
    ASSERT_EQ(stat((temp / "open").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(TerminalFilesTest, RefusesUnsuitableEntries) {
    testing::TempFolder temp;
    std::filesystem::path file = temp / "session.json";
    TerminalFiles::writeData(asBytes("{}"), file);
    std::filesystem::create_symlink(file, temp / "link.json");
    std::filesystem::create_directory(temp / "folder.json");
    std::filesystem::create_directory_symlink(temp / "folder.json", temp / "folder-link");
    { std::ofstream(temp / "plain") << "x"; }

    // Passes only if the operation throws a TerminalFailure of the storage kind. An exception of
    // another type leaves the helper and fails the test.
    auto expectStorage = [](auto operation, const char* what) {
        try {
            operation();
            ADD_FAILURE() << what << " was not refused";
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::storage) << what;
        }
    };
    // The file holds two bytes, one more than the limit.
    expectStorage([&] { TerminalFiles::readData(file, 1); }, "a file over the limit");
    expectStorage([&] { TerminalFiles::readData(temp / "link.json", 100); }, "a linked file");
    expectStorage([&] { TerminalFiles::readData(temp / "folder.json", 100); }, "a folder");
    // The link points to a regular file that could be written, so the refusal is about the link
    // itself.
    expectStorage([&] { TerminalFiles::writeData(asBytes("{}"), temp / "link.json"); },
                  "writing through a link");
    expectStorage([&] { TerminalFiles::writeData(asBytes("{}"), temp / "folder.json"); },
                  "writing over a folder");
    expectStorage([&] { TerminalFiles::directory(temp / "folder-link"); }, "a linked folder");
    expectStorage([&] { TerminalFiles::directory(temp / "plain"); }, "a file as folder");
    // The limit is inclusive: two bytes fit a limit of 2.
    EXPECT_EQ(asText(TerminalFiles::readData(file, 2)), "{}");
    // The file is readable and valid JSON but lacks the record's fields, so this is a decode error
    // and not a storage failure.
    EXPECT_THROW(TerminalFiles::read<TerminalSession>(file, 100), json::DecodeError);
}

}  // namespace
}  // namespace corvane::terminal
