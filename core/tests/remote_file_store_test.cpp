/*
 * Sends file commands to a RemoteFileStore over a real temporary folder and compares its replies
 * with what stat, touch and sha256sum say about the same files. A command goes from info or send
 * to the fixture's store, which is built on first use, and run drives the returned coroutine to
 * its result on the test executor. Because of that late construction, a test that needs other
 * options must set them before its first command. Refusals are compared by code and sentence,
 * accepted replies by the fields of their entries.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/core/remote_file_store.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/test_executor.hpp"
#include "sha256sum.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using Action = RemoteFileCommand::Action;

const std::string remoteStoreOwner = "controller-1";

// Runs a program with a fixed search path and the C locale, so its output does not vary with the
// user's settings. A failing exit status is reported without stopping the test, so callers still
// get whatever text was printed.
std::string remoteStoreRunText(const std::vector<std::string>& argv) {
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    const process::RunResult result = process::run(argv, options);
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    std::string out = result.output;
    // Drops the line end that command-line tools print, so that the text can be compared directly
    // with a field such as an entry's id.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the caller goes on. An existing file is truncated first, so its old contents are replaced
// rather than extended.
void remoteStoreWrite(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

class RemoteFileStoreTest : public ::testing::Test {
  protected:
    // Turns a coroutine into a plain call. runReady has to come before get, since get blocks the
    // test's own thread until the result is there. An exception thrown inside the coroutine comes
    // out of get.
    template <class T>
    T run(asio::awaitable<T> operation) {
        auto result = asio::co_spawn(test_.executor(), std::move(operation), asio::use_future);
        test_.runReady();
        return result.get();
    }

    // Builds the store at the first call and returns the same one afterwards. The options are
    // handed over at construction, so options_ has to be filled in before this runs.
    RemoteFileStore& store() {
        if (!store_) {
            store_ = std::make_unique<RemoteFileStore>(test_.executor(), folder_ / "operations",
                                                       options_);
            // A store that was never enabled refuses commands, as the gate test shows with its own
            // instance.
            run(store_->setEnabled(true));
        }
        return *store_;
    }

    RemoteFileReply send(const RemoteFileCommand& command,
                         const std::string& owner = remoteStoreOwner) {
        return run(store().handle(command, owner));
    }
    RemoteFileReply info(const std::string& path) {
        return send(RemoteFileCommand(Action::info, path));
    }

    // Members are destroyed in reverse order, so the store goes first, while the folder and the
    // executor it was built with still exist.
    TestExecutor test_;
    testing::TempFolder folder_;
    RemoteFileStore::Options options_;
    std::unique_ptr<RemoteFileStore> store_;
};

// A disabled store, an empty owner and a revoked owner all get the same code and sentence, so the
// reply does not tell the caller which of the three applied.
TEST_F(RemoteFileStoreTest, GateRefusesDisabledEmptyAndRevokedOwners) {
    remoteStoreWrite(folder_ / "a", "x");
    const RemoteFileCommand command(Action::info, (folder_ / "a").string());
    const std::string sentence =
        "Terminals and Files are off on the computer. Turn them on in Corvane on the computer.";

    // Built directly rather than through store(), which would enable it.
    RemoteFileStore disabled(test_.executor(), folder_ / "operations");
    const RemoteFileReply off = run(disabled.handle(command, remoteStoreOwner));
    EXPECT_EQ(off, RemoteFileReply::refusal("unavailable", sentence));

    EXPECT_EQ(send(command, ""), RemoteFileReply::refusal("unavailable", sentence));
    EXPECT_TRUE(send(command).accepted);
    // The same command was accepted just before, so the refusal that follows comes from the
    // revocation alone. It is tied to one owner: controller-2 is still served.
    run(store().revoke(remoteStoreOwner));
    EXPECT_EQ(send(command), RemoteFileReply::refusal("unavailable", sentence));
    EXPECT_TRUE(send(command, "controller-2").accepted);
}

// The code tells who refused: "invalid" comes from the store's own path rule, while "io" means
// that the path passed the rule and the system turned it down.
TEST_F(RemoteFileStoreTest, PathRuleRefusesBeforeTheSystemSeesThePath) {
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::string code;
    };
    // The slash and 4095 letters make 4096 bytes, the longest path the rule lets through. One more
    // letter makes it invalid.
    const std::string longest = "/" + std::string(4095, 'a');
    // The NUL case passes its length of 7, because a string built from the bare literal would end
    // at the NUL and become the valid path "/tmp".
    const std::vector<Case> cases = {
        {"4096 bytes pass, the system refuses", longest, "io"},
        {"4097 bytes", longest + "a", "invalid"},
        {"relative", "tmp/a", "invalid"},
        {"absent", std::nullopt, "invalid"},
        {"NUL", std::string("/tmp\0/a", 7), "invalid"},
    };
    for (const Case& c : cases) {
        const RemoteFileReply reply = send(RemoteFileCommand(Action::info, c.path));
        EXPECT_FALSE(reply.accepted) << c.name;
        EXPECT_EQ(reply.code, c.code) << c.name;
        if (c.code == "invalid") {
            EXPECT_EQ(reply.error, "The file request is invalid.") << c.name;
        }
    }
}

// Works on the text alone, so none of these paths needs to exist. In "/a/b/../c/." the ".."
// removes "b" and the last "." vanishes, leaving "/a/c". A ".." at the root stays at the root.
TEST(RemoteFileStorePath, StandardisesDotsLexically) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"/a/b/../c/.", "/a/c"},
                                                                    {"/", "/"},
                                                                    {"/..", "/"},
                                                                    {"//a//b/", "/a/b"},
                                                                    {"/a/./../..", "/"}};
    for (const auto& [path, standard] : cases)
        EXPECT_EQ(standardRemoteFilePath(path), standard);
}

TEST_F(RemoteFileStoreTest, EntryDescribesFilesLinksAndRefusesOthers) {
    fs::create_directories(folder_ / "a" / "c");
    remoteStoreWrite(folder_ / "a" / "c" / "note.md", "hello\n");
    fs::create_symlink(folder_ / "a" / "c" / "note.md", folder_ / "link");
    fs::create_symlink(folder_ / "nowhere", folder_ / "broken");
    // A named pipe exists but is neither a regular file nor a folder. Opening one for reading
    // normally blocks until a writer appears, so it must be refused by its type.
    ASSERT_EQ(mkfifo((folder_ / "fifo").c_str(), 0600), 0);

    // The folder "b" is never created, so the system itself could not follow this path. It is
    // accepted because the dots are resolved in the text first.
    const RemoteFileReply dotted =
        info((folder_ / "a" / "b" / ".." / "c" / "." / "note.md").string());
    ASSERT_TRUE(dotted.accepted) << dotted.error.value_or("");
    const RemoteFileEntry& file = *dotted.entry;
    EXPECT_EQ(file.path, (folder_ / "a" / "c" / "note.md").string());
    EXPECT_EQ(file.name, "note.md");
    // The id is the device number and the inode number in decimal, joined by a colon, which is
    // what this stat format prints.
    EXPECT_EQ(file.id, remoteStoreRunText({"/usr/bin/stat", "-c", "%d:%i", file.path}));
    EXPECT_EQ(file.sha256, testing::systemSha256("hello\n"));
    EXPECT_EQ(file.bytes, 6);
    EXPECT_FALSE(file.symbolicLink);
    EXPECT_FALSE(file.directory);
    EXPECT_TRUE(file.writable);
    ASSERT_TRUE(file.revision);
    EXPECT_EQ(file.revision->size(), 64u);

    // A link keeps its own path and name, while size, modification time and digest are those of
    // the file it leads to.
    const RemoteFileReply linked = info((folder_ / "link").string());
    ASSERT_TRUE(linked.accepted);
    EXPECT_TRUE(linked.entry->symbolicLink);
    EXPECT_EQ(linked.entry->path, (folder_ / "link").string());
    EXPECT_EQ(linked.entry->name, "link");
    EXPECT_EQ(linked.entry->resolvedPath, file.path);
    EXPECT_EQ(linked.entry->bytes, file.bytes);
    EXPECT_EQ(linked.entry->modified, file.modified);
    EXPECT_EQ(linked.entry->sha256, file.sha256);

    // Folders have neither a digest nor a revision, so readers of an entry must expect both to be
    // absent.
    const RemoteFileReply folder = info((folder_ / "a").string());
    ASSERT_TRUE(folder.accepted);
    EXPECT_TRUE(folder.entry->directory);
    EXPECT_FALSE(folder.entry->sha256);
    EXPECT_FALSE(folder.entry->revision);

    // The root path has no last component to use as a name, so it gets a fixed one.
    const RemoteFileReply root = info("/");
    ASSERT_TRUE(root.accepted);
    EXPECT_EQ(root.entry->name, "Computer");

    // The link itself exists, but its target does not, and that counts as missing rather than
    // unsupported.
    EXPECT_EQ(info((folder_ / "broken").string()),
              RemoteFileReply::refusal("missing",
                                       "This file is no longer at this place on the computer."));
    EXPECT_EQ(
        info((folder_ / "fifo").string()),
        RemoteFileReply::refusal("unsupported", "This item is not a regular file or folder."));
}

// The limit is inclusive: a file of exactly downloadableBytes gets a digest and a revision, and
// one byte more gets neither, though the entry is still accepted with its size.
TEST_F(RemoteFileStoreTest, DigestOnlyUpToTheDownloadLimit) {
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::int64_t>>{
             {"largest", RemoteFilePolicy::downloadableBytes},
             {"larger", RemoteFilePolicy::downloadableBytes + 1}}) {
        const fs::path path = folder_ / name;
        remoteStoreWrite(path, "");
        // Growing an empty file gives it the wanted size, reading as zeros, without the test
        // writing all those bytes.
        fs::resize_file(path, std::uintmax_t(size));
        const RemoteFileReply reply = info(path.string());
        ASSERT_TRUE(reply.accepted) << name;
        EXPECT_EQ(reply.entry->bytes, size);
        const bool digested = size <= RemoteFilePolicy::downloadableBytes;
        EXPECT_EQ(reply.entry->sha256.has_value(), digested) << name;
        EXPECT_EQ(reply.entry->revision.has_value(), digested) << name;
        fs::remove(path);
    }
}

TEST_F(RemoteFileStoreTest, TouchChangesRevisionButNotDigest) {
    const fs::path path = folder_ / "touched";
    remoteStoreWrite(path, "same");
    const RemoteFileReply before = info(path.string());
    remoteStoreRunText({"/usr/bin/touch", "-d", "2001-02-03 04:05:06", path.string()});
    const RemoteFileReply after = info(path.string());
    ASSERT_TRUE(before.accepted && after.accepted);
    EXPECT_EQ(after.entry->sha256, before.entry->sha256);
    EXPECT_NE(after.entry->revision, before.entry->revision);
    // The expected value is 2001-02-03 04:05:06 UTC in seconds since 1970: 11356 days of 86400
    // seconds, plus 14706 seconds for the time of day.
    EXPECT_EQ(after.entry->modified, 981173106.0);
}

TEST_F(RemoteFileStoreTest, CacheIsEmptiedWhenFull) {
    // The loop runs one file past the limit, because the cache is emptied only when a digest
    // arrives while it is full.
    for (std::size_t i = 0; i <= RemoteFileStore::digestCacheLimit; ++i) {
        const fs::path path = folder_ / ("f" + std::to_string(i));
        remoteStoreWrite(path, std::to_string(i));
        ASSERT_TRUE(info(path.string()).accepted);
        // The count grows by one per file up to the limit. The next file empties the cache and
        // leaves its own digest as the single entry, hence 1.
        const std::size_t expected = i < RemoteFileStore::digestCacheLimit ? i + 1 : 1;
        ASSERT_EQ(run(store().cachedDigestCount()), expected) << i;
    }
    // A cached digest answers only while the stamp holds: a rewrite gives the new digest.
    const fs::path first = folder_ / "f0";
    remoteStoreWrite(first, "changed");
    EXPECT_EQ(info(first.string()).entry->sha256, testing::systemSha256("changed"));
}

TEST_F(RemoteFileStoreTest, LocationsOfferHomeRootAndVolumes) {
    fs::create_directories(folder_ / "volumes" / "USB");
    fs::create_symlink("/", folder_ / "volumes" / "system");
    // Has to precede the first send, which builds the store.
    options_.volumeFolders = {folder_ / "volumes"};
    const RemoteFileReply reply = send(RemoteFileCommand(Action::locations));
    ASSERT_TRUE(reply.accepted);
    std::vector<std::string> paths;
    for (const RemoteFileEntry& item : *reply.entries)
        paths.push_back(item.path);
    // Stops the test here if the list is short, since index 1 is read next.
    ASSERT_GE(paths.size(), 3u);
    EXPECT_EQ(paths[1], "/");
    EXPECT_EQ(reply.entries->at(1).name, "Computer");
    // The link to "/" resolves to a place already offered.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), (folder_ / "volumes" / "system").string()), 0);
    // A real folder inside a volume folder is offered, and exactly once.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), (folder_ / "volumes" / "USB").string()), 1);
}

}  // namespace
}  // namespace corvane::core
