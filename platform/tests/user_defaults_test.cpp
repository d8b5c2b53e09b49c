// The user defaults over real files in a temporary folder, and over memory.
#include "corvane/platform/user_defaults.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own. The defaults file lies one folder deeper, and
// neither it nor that folder exists at the start, so a test that needs content writes it first.
class UserDefaultsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp puts the chosen name into this array in place, so it must be writable and cannot
        // be a pointer to a literal.
        char name[] = "/tmp/corvane-defaults-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
        path = folder / "Corvane" / "defaults.json";
    }
    void TearDown() override { fs::remove_all(folder); }

    // Puts text in place as another writer of the file would, past any UserDefaults object that is
    // already open on it.
    void writeText(const std::string& text) {
        fs::create_directories(path.parent_path());
        files::writeFileAtomically(path, text);
    }
    std::string readText() const {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // lstat describes the path itself and follows no link. The word struct is needed because a
    // function of the same name hides the type.
    struct stat status() const {
        struct stat result {};
        EXPECT_EQ(::lstat(path.c_str(), &result), 0);
        return result;
    }

    fs::path folder;
    fs::path path;
};

TEST_F(UserDefaultsFileTest, ReadsEachValueOnlyAsTheTypeItHas) {
    // "huge" is 9223372036854775808, one more than the largest signed 64-bit integer, so it is a
    // whole number that still must not read as one.
    writeText(R"({"flag":true,"text":"a","list":["x","y"],"mixed":["x",1],"number":1,"null":null,)"
              R"("negative":-3,"fraction":1.5,"huge":9223372036854775808})");
    const auto defaults = UserDefaults::file(path);
    EXPECT_EQ(defaults->boolean("flag"), true);
    EXPECT_EQ(defaults->string("text"), "a");
    EXPECT_EQ(defaults->strings("list"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(defaults->integer("number"), 1);
    EXPECT_EQ(defaults->integer("negative"), -3);
    // Wrong types, mixed arrays, null and missing keys all read as absent.
    EXPECT_EQ(defaults->boolean("text"), std::nullopt);
    EXPECT_EQ(defaults->boolean("number"), std::nullopt);
    EXPECT_EQ(defaults->string("flag"), std::nullopt);
    EXPECT_EQ(defaults->strings("mixed"), std::nullopt);
    EXPECT_EQ(defaults->strings("text"), std::nullopt);
    EXPECT_EQ(defaults->boolean("null"), std::nullopt);
    EXPECT_EQ(defaults->boolean("missing"), std::nullopt);
    // Only whole numbers that fit 64 bits read as integers.
    EXPECT_EQ(defaults->integer("fraction"), std::nullopt);
    EXPECT_EQ(defaults->integer("huge"), std::nullopt);
    EXPECT_EQ(defaults->integer("text"), std::nullopt);
    // The untyped read tells a stored null from a missing key, which the typed reads above do not.
    EXPECT_TRUE(defaults->value("null").has_value());
}

TEST_F(UserDefaultsFileTest, AnUnreadableFileReadsAsEmptyLoggedOnceAndIsReplacedByTheNextWrite) {
    // All texts but the array contain "flag":true, so a reader that salvaged part of a broken file
    // would show it. In the last one the padding alone is maximumBytes long, which puts the whole
    // text over the limit.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"flag\":tru"},
        {"an array", "[true]"},
        {"a duplicate key", R"({"flag":true,"flag":false})"},
        {"trailing text", R"({"flag":true} x)"},
        {"too large",
         "{\"flag\":true,\"pad\":\"" + std::string(UserDefaults::maximumBytes, 'p') + "\"}"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writeText(testCase.text);
        // A new capture for each case, made before the defaults are opened, so that the count
        // below covers this case alone.
        log::CaptureSink capture;
        const auto defaults = UserDefaults::file(path);
        EXPECT_EQ(defaults->boolean("flag"), std::nullopt);
        // The second read must give the same answer without a second log entry.
        EXPECT_EQ(defaults->boolean("flag"), std::nullopt);
        EXPECT_EQ(capture.entries().size(), 1u);
        // The write starts from an empty set of values: "other" is stored alone, and nothing of
        // the broken text is carried over.
        EXPECT_TRUE(defaults->set("other", true));
        EXPECT_EQ(readText(), "{\n  \"other\": true\n}");
    }
}

TEST_F(UserDefaultsFileTest, RefusesASymbolicLinkOnReadAndWrite) {
    // The link's target is valid and holds the flag, so an absent value can only come from
    // refusing the link.
    const fs::path target = folder / "elsewhere.json";
    {
        std::ofstream out(target);
        out << R"({"flag":true})";
    }
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
    log::CaptureSink capture;
    const auto defaults = UserDefaults::file(path);
    EXPECT_EQ(defaults->boolean("flag"), std::nullopt);
    EXPECT_FALSE(defaults->set("flag", false));
    // A write could go wrong in two ways: replacing the link with a regular file, or writing
    // through it into the target. This line rules out the first, the comparison of the target's
    // text the second.
    EXPECT_TRUE(fs::is_symlink(path));
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"flag":true})");
}

TEST_F(UserDefaultsFileTest, WritesOnlyChangedValuesAndKeepsTheOthers) {
    const auto defaults = UserDefaults::file(path);
    EXPECT_FALSE(fs::exists(path));
    // Removing what is not there writes nothing, not even an empty file.
    EXPECT_TRUE(defaults->remove("flag"));
    EXPECT_FALSE(fs::exists(path));

    EXPECT_TRUE(defaults->set("flag", true));
    EXPECT_TRUE(defaults->set("list", std::vector<std::string>{"a", "b"}));
    // Kept for comparison: the inode number changes when the file is replaced, the modification
    // time when it is rewritten in place.
    const struct stat written = status();
    EXPECT_EQ(written.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(folder / "Corvane" / "defaults.json.lock"));

    // The same values again: the file stays the very same file.
    EXPECT_TRUE(defaults->set("flag", true));
    EXPECT_TRUE(defaults->set("list", std::vector<std::string>{"a", "b"}));
    const struct stat unchanged = status();
    EXPECT_EQ(unchanged.st_ino, written.st_ino);
    EXPECT_EQ(unchanged.st_mtim.tv_nsec, written.st_mtim.tv_nsec);

    EXPECT_TRUE(defaults->set("flag", false));
    // A changed value leads to another inode, so the file was replaced and not edited in place.
    EXPECT_NE(status().st_ino, written.st_ino);
    EXPECT_TRUE(defaults->remove("list"));
    EXPECT_EQ(readText(), "{\n  \"flag\": false\n}");
    EXPECT_EQ(defaults->strings("list"), std::nullopt);
}

TEST_F(UserDefaultsFileTest, ReadsTheFileAgainOnceAnotherWriterChangedIt) {
    writeText(R"({"flag":true})");
    // This object stays open through the whole test, so its later answers show whether it notices
    // changes made behind its back.
    const auto reader = UserDefaults::file(path);
    EXPECT_EQ(reader->boolean("flag"), true);
    writeText(R"({"flag":false})");
    EXPECT_EQ(reader->boolean("flag"), false);
    // Another domain over the same file (another process's) sees this one's writes.
    const auto writer = UserDefaults::file(path);
    EXPECT_TRUE(writer->set("text", json::MutableValue("new")));
    EXPECT_EQ(reader->string("text"), "new");
    // With the file gone the reader has to answer absent, not repeat the value it read last.
    fs::remove(path);
    EXPECT_EQ(reader->boolean("flag"), std::nullopt);
}

TEST_F(UserDefaultsFileTest, TwoProcessesWritingDifferentKeysAtOnceLoseNeither) {
    constexpr int writesEach = 25;
    // Both children start writing together once the pipe closes.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
        children[child] = ::fork();
        ASSERT_GE(children[child], 0);
        // The child leaves through _exit, so it never runs the rest of the test or the fixture's
        // TearDown, which would remove the folder under the other processes.
        if (children[child] == 0) {
            ::close(start[1]);
            char byte;
            // read returns 0 only when no process holds the write end any more. That is why a
            // child closes its own copy first; the wait then ends after the parent has closed the
            // last one.
            while (::read(start[0], &byte, 1) > 0) {
            }
            const auto defaults = UserDefaults::file(path);
            bool written = true;
            // The call to set stands before "&& written", so a failed write is remembered but does
            // not skip the writes after it.
            for (int i = 0; i < writesEach; ++i)
                written =
                    defaults->set(std::string(1, char('a' + child)) + std::to_string(i), true) &&
                    written;
            ::_exit(written ? 0 : 1);
        }
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // All 50 keys, a0 to a24 and b0 to b24, must be there. If a writer read the file, and the
    // other process wrote before it stored its own change, the other's key would vanish.
    const auto defaults = UserDefaults::file(path);
    for (char prefix : {'a', 'b'})
        for (int i = 0; i < writesEach; ++i)
            EXPECT_EQ(defaults->boolean(std::string(1, prefix) + std::to_string(i)), true)
                << prefix << i;
}

TEST(UserDefaultsMemoryTest, KeepsValuesWithTheSameRules) {
    const auto defaults = UserDefaults::inMemory();
    EXPECT_EQ(defaults->boolean("flag"), std::nullopt);
    EXPECT_TRUE(defaults->set("flag", true));
    // The list is deliberately out of alphabetical order, to show that it comes back as it was
    // given.
    EXPECT_TRUE(defaults->set("list", std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(defaults->boolean("flag"), true);
    EXPECT_EQ(defaults->string("flag"), std::nullopt);
    EXPECT_EQ(defaults->strings("list"), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(defaults->remove("flag"));
    EXPECT_EQ(defaults->value("flag"), std::nullopt);
    // Domains in memory are separate.
    EXPECT_EQ(UserDefaults::inMemory()->strings("list"), std::nullopt);
}

TEST(UserDefaultsParseTest, AcceptsOnlyOneObject) {
    EXPECT_TRUE(parseDefaults("{}"));
    // Empty text is not taken for an empty object, and a second object after the first or a
    // repeated key refuses the whole text.
    for (std::string_view text : {"", "null", "1", "[]", "{", "{}{}", R"({"a":1,"a":2})"})
        EXPECT_FALSE(parseDefaults(text)) << text;
}

}  // namespace
}  // namespace corvane
