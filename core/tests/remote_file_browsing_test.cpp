/*
 * Tests browsing and single-step changes in the remote file store: listing, creating, moving and
 * trashing. The fixture builds one store over a temporary folder on first use, enables it and
 * sends commands as one controller, running each coroutine to its end before the test goes on.
 * Commands that change something carry an id, and a repeated id gets the recorded reply. The tests
 * compare replies with what is really on disk, so a refusal is also checked for leaving files
 * alone.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/remote_file_store.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/test_executor.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using Action = RemoteFileCommand::Action;

const std::string browsingOwner = "controller-1";

// Creates or overwrites a file directly, outside the store, as another program would.
void browsingWrite(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

class RemoteFileBrowsingTest : public ::testing::Test {
  protected:
    RemoteFileReply send(const RemoteFileCommand& command) {
        // Built on first use and enabled before the first command; later commands in the same test
        // reach the same store and its records.
        if (!store_) {
            store_ = std::make_unique<RemoteFileStore>(test_.executor(), folder_ / "operations");
            run(store_->setEnabled(true));
        }
        return run(store_->handle(command, browsingOwner));
    }
    template <class T>
    T run(asio::awaitable<T> operation) {
        // The future carries the result or the exception out of the coroutine. Ready work has to
        // run before get, which would otherwise wait on this same thread for work that nobody
        // runs.
        auto result = asio::co_spawn(test_.executor(), std::move(operation), asio::use_future);
        test_.runReady();
        return result.get();
    }
    RemoteFileReply list(const fs::path& path, std::optional<std::int64_t> offset = std::nullopt) {
        RemoteFileCommand command(Action::list, path.string());
        command.offset = offset;
        return send(command);
    }
    // The counter is padded to twelve digits, so the first id ends in 000000000001. A new id makes
    // a new operation, which is why a test that wants a replay reuses its command object.
    std::string nextID() { return fmt::format("70000000-0000-0000-0000-{:012}", ++ids_); }
    static std::vector<std::string> names(const RemoteFileReply& reply) {
        std::vector<std::string> out;
        // A reply without entries, such as a refusal, gives an empty list instead of reading an
        // absent optional.
        for (const RemoteFileEntry& item : reply.entries.value_or(std::vector<RemoteFileEntry>{})) {
            out.push_back(item.name);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the store goes before the folder and the executor
    // that it was built on.
    TestExecutor test_;
    testing::TempFolder folder_;
    std::unique_ptr<RemoteFileStore> store_;
    int ids_ = 0;
};

TEST_F(RemoteFileBrowsingTest, ListPagesTwoHundredAtATime) {
    const fs::path many = folder_ / "many";
    fs::create_directory(many);
    // Names run from f000 to f449; the padding makes name order equal number order, so the first
    // name of a page shows its offset.
    for (int i = 0; i < 450; ++i)
        browsingWrite(many / fmt::format("f{:03}", i), "");
    struct Case {
        std::optional<std::int64_t> offset;
        std::size_t count;
        std::optional<std::int64_t> next;
        std::string first;
    };
    // From offset 400, 50 of the 450 are left and there is no next page. An offset past the end is
    // accepted with an empty page, and a negative one counts as 0.
    const std::vector<Case> cases = {
        {std::nullopt, 200, 200, "f000"}, {200, 200, 400, "f200"}, {400, 50, std::nullopt, "f400"},
        {1000, 0, std::nullopt, ""},      {-5, 200, 200, "f000"},
    };
    for (const Case& c : cases) {
        const RemoteFileReply reply = list(many, c.offset);
        ASSERT_TRUE(reply.accepted);
        EXPECT_EQ(reply.entries->size(), c.count);
        EXPECT_EQ(reply.nextOffset, c.next);
        // Calling front on an empty vector is undefined, so the page past the end skips this
        // check.
        if (c.count > 0) {
            EXPECT_EQ(reply.entries->front().name, c.first);
        }
    }
    // Exactly one full page: a next offset here would send the client to fetch an empty page.
    const fs::path exact = folder_ / "exact";
    fs::create_directory(exact);
    for (int i = 0; i < 200; ++i)
        browsingWrite(exact / fmt::format("f{:03}", i), "");
    const RemoteFileReply whole = list(exact);
    EXPECT_EQ(whole.entries->size(), 200u);
    EXPECT_FALSE(whole.nextOffset);
}

TEST_F(RemoteFileBrowsingTest, ListOrdersFiltersAndResolves) {
    const fs::path folder = folder_ / "mixed";
    fs::create_directories(folder / "old folder");
    fs::create_directories(folder / "new folder");
    for (const char* name : {"File 10", "File 2", ".hidden", "Resume.pdf", "zeta"}) {
        browsingWrite(folder / name, "");
    }
    // utimensat takes the access time first and the modification time second. Fixed times make the
    // date order independent of how fast the files were created.
    const struct timespec older[2] = {{1'000'000, 0}, {1'000'000, 0}};
    const struct timespec newer[2] = {{2'000'000, 0}, {2'000'000, 0}};
    ::utimensat(AT_FDCWD, (folder / "old folder").c_str(), older, 0);
    ::utimensat(AT_FDCWD, (folder / "new folder").c_str(), newer, 0);
    for (const char* name : {"File 10", "File 2", "Resume.pdf"}) {
        ::utimensat(AT_FDCWD, (folder / name).c_str(), older, 0);
    }
    ::utimensat(AT_FDCWD, (folder / "zeta").c_str(), newer, 0);
    // The link lies outside the listed folder, so it does not add to the counts below.
    fs::create_symlink(folder, folder_ / "link to folder");

    // Folders come before files, and numbers inside names compare by value, so "File 2" precedes
    // "File 10". The hidden file is absent.
    EXPECT_EQ(names(list(folder)), (std::vector<std::string>{"new folder", "old folder", "File 2",
                                                             "File 10", "Resume.pdf", "zeta"}));
    RemoteFileCommand byDate(Action::list, folder.string());
    // Newest first, with folders still ahead of files. zeta leads the files with its later time;
    // the three others share one time and fall back to name order.
    byDate.sort = "date";
    EXPECT_EQ(names(send(byDate)), (std::vector<std::string>{"new folder", "old folder", "zeta",
                                                             "File 2", "File 10", "Resume.pdf"}));
    RemoteFileCommand hidden(Action::list, folder.string());
    hidden.hidden = true;
    // The six visible entries and .hidden.
    EXPECT_EQ(names(send(hidden)).size(), 7u);
    RemoteFileCommand query(Action::list, folder.string());
    // The search ignores accents and letter case, so this finds Resume.pdf.
    query.query = "résumé";
    EXPECT_EQ(names(send(query)), std::vector<std::string>{"Resume.pdf"});

    const RemoteFileReply linked = list(folder_ / "link to folder");
    ASSERT_TRUE(linked.accepted);
    // The reply keeps the path that was asked for, the link's own, while the entries come from the
    // folder it points to.
    EXPECT_EQ(linked.entry->path, (folder_ / "link to folder").string());
    EXPECT_EQ(linked.entries->size(), 6u);
    EXPECT_EQ(list(folder / "zeta"),
              RemoteFileReply::refusal("not-directory", "This location is not a folder."));
    EXPECT_EQ(send(RemoteFileCommand(Action::list, "relative/path")).code, "invalid");
    EXPECT_TRUE(send(RemoteFileCommand(Action::list)).accepted);  // the home folder
}

TEST_F(RemoteFileBrowsingTest, CreateNeverFollowsAndReplaysItsRecord) {
    browsingWrite(folder_ / "target", "kept");
    fs::create_symlink(folder_ / "target", folder_ / "link");
    // The link occupies the name, so creation is refused. Following it would have emptied or
    // replaced the target, which the next read rules out.
    const RemoteFileReply overLink =
        send(RemoteFileCommand(Action::createFile, (folder_ / "link").string(), nextID()));
    EXPECT_EQ(overLink.code, "exists");
    std::ifstream in(folder_ / "target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");

    const RemoteFileCommand create(Action::createFile, (folder_ / "new.txt").string(), nextID());
    const RemoteFileReply created = send(create);
    ASSERT_TRUE(created.accepted) << created.error.value_or("");
    EXPECT_EQ(created.state, "saved");
    EXPECT_EQ(created.entry->bytes, 0);
    // An empty file still gets a digest, so its absence cannot be taken to mean zero bytes.
    EXPECT_TRUE(created.entry->sha256);
    struct stat status {};
    ASSERT_EQ(::stat((folder_ / "new.txt").c_str(), &status), 0);
    // The mask leaves the permission bits; the new file is readable and writable by its owner
    // alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // With the file gone, the same command and id still bring the first reply unchanged, entry
    // included.
    fs::remove(folder_ / "new.txt");
    EXPECT_EQ(send(create), created);

    const RemoteFileCommand folder(Action::createFolder, (folder_ / "sub").string(), nextID());
    EXPECT_TRUE(send(folder).accepted);
    EXPECT_TRUE(fs::is_directory(folder_ / "sub"));
    // Same path but a new id, so this is a new operation that meets the folder just made and not a
    // replay.
    EXPECT_EQ(send(RemoteFileCommand(Action::createFolder, (folder_ / "sub").string(), nextID())),
              RemoteFileReply::refusal("exists", "A file with that name already exists."));
    // The parent folder "no" does not exist and is not created on the way.
    EXPECT_EQ(
        send(RemoteFileCommand(Action::createFolder, (folder_ / "no/sub").string(), nextID())).code,
        "missing");
}

TEST_F(RemoteFileBrowsingTest, MoveRefusesItselfAndExistingNames) {
    const fs::path a = folder_ / "a";
    fs::create_directories(a / "b");
    browsingWrite(a / "b" / "inside", "x");
    fs::create_directories(a / "other" / "b");
    fs::create_symlink(folder_ / "nowhere", a / "dangling");
    // Takes a new id for every move, so an earlier refusal is not replayed.
    const auto move = [&](const fs::path& from, const fs::path& to) {
        RemoteFileCommand command(Action::move, from.string(), nextID());
        command.destination = to.string();
        return send(command);
    };
    const RemoteFileReply itself =
        RemoteFileReply::refusal("invalid", "A folder cannot be moved into itself.");
    EXPECT_EQ(move(a / "b", a / "b" / "c"), itself);
    EXPECT_EQ(move(a / "b", a / "b"), itself);
    EXPECT_EQ(move(a / "b", a / "other" / "b"),
              RemoteFileReply::refusal("exists", "“b” already exists there."));
    // The link points nowhere, so a check that follows links would find the name free. The name is
    // taken all the same, and the link must survive.
    EXPECT_FALSE(move(a / "b", a / "dangling").accepted);
    EXPECT_TRUE(fs::is_symlink(a / "dangling"));
    EXPECT_TRUE(fs::exists(a / "b" / "inside"));

    // "bc" starts with the text of "b" but is not inside it, so the check against moving into
    // itself has to compare whole path components.
    const RemoteFileReply moved = move(a / "b", a / "bc");
    ASSERT_TRUE(moved.accepted) << moved.error.value_or("");
    EXPECT_EQ(moved.entry->path, (a / "bc").string());
    EXPECT_TRUE(fs::exists(a / "bc" / "inside"));

    // The target is written as an absolute path, so it still reads the same after the link moves
    // to another folder. The link itself moves, not the file behind it.
    fs::create_symlink(a / "bc" / "inside", a / "link");
    const RemoteFileReply link = move(a / "link", a / "other" / "link");
    ASSERT_TRUE(link.accepted) << link.error.value_or("");
    EXPECT_TRUE(link.entry->symbolicLink);
    EXPECT_EQ(fs::read_symlink(a / "other" / "link"), a / "bc" / "inside");
}

TEST_F(RemoteFileBrowsingTest, TrashRefusesProtectedPlacesAndKeepsTheOldEntry) {
    // The root, the home folder and a top-level system folder are refused with one and the same
    // reply.
    for (const std::string& path :
         {std::string("/"), files::homeFolder().string(), std::string("/usr")}) {
        EXPECT_EQ(send(RemoteFileCommand(Action::trash, path, nextID())),
                  RemoteFileReply::refusal(
                      "protected", "This folder cannot be moved or deleted from the iPhone."))
            << path;
    }
    // The trash of the test's own data folder, when it lies on the same file system.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv
    // changes the variable.
    const std::optional<std::string> savedDataHome =
        dataHome ? std::optional<std::string>(dataHome) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    fs::create_directory(folder_ / "data");
    fs::create_directory(folder_ / "docs");
    browsingWrite(folder_ / "docs" / "old.txt", "x");
    const RemoteFileReply trashed =
        send(RemoteFileCommand(Action::trash, (folder_ / "docs" / "old.txt").string(), nextID()));
    ASSERT_TRUE(trashed.accepted) << trashed.error.value_or("");
    EXPECT_EQ(trashed.state, "saved");
    // The entry describes the file as it was before the move: old path and one byte, although
    // nothing is left there.
    EXPECT_EQ(trashed.entry->path, (folder_ / "docs" / "old.txt").string());
    EXPECT_EQ(trashed.entry->bytes, 1);
    EXPECT_FALSE(files::exists(folder_ / "docs" / "old.txt"));
    // The environment belongs to the whole process, so the old value is put back; a variable that
    // was unset is removed again and not left empty.
    if (savedDataHome) {
        ::setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace corvane::core
