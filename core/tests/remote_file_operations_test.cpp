/*
 * Tests the operations of the remote file store that keep a record on disk: downloads, and saves
 * made in two steps. An operation has a folder named by its id, holding operation.json, the
 * transferred body and, after a replacement, the previous contents. A save runs as prepareSave, a
 * write to the returned transfer path, then commit; receipt asks for the recorded state. The
 * fixture can start a new store over the same folder, which is how restarts and changed test hooks
 * are tried. Each test checks the reply together with the files left behind.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/core/remote_file_store.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/test_executor.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using Action = RemoteFileCommand::Action;

const std::string operationsOwner = "controller-1";
const std::string operationsID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
const std::string operationsOtherID = "0B40F395-40D2-400B-9FCA-FB8C6DE6D5A3";

// Truncates first, so a shorter text leaves no tail of the old one. The tests use it both as the
// other app and as the upload into a transfer path.
void operationsWrite(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string operationsRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory iterator gives names in no fixed order, so they are sorted before a comparison with
// a list.
std::vector<std::string> operationsNamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& child : fs::directory_iterator(folder)) {
        names.push_back(child.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RemoteFileOperationsTest : public ::testing::Test {
  protected:
    template <class T>
    T run(asio::awaitable<T> operation) {
        // The coroutine runs to its end on this thread before get is called; an exception that
        // escapes it is thrown again here.
        auto result = asio::co_spawn(test_.executor(), std::move(operation), asio::use_future);
        test_.runReady();
        return result.get();
    }

    // A new store over the same operation folder, as after a restart.
    void restart() {
        // Passes the options as they stand now. A test that changes a hook after the first command
        // has to call this for the change to reach a store.
        store_ = std::make_unique<RemoteFileStore>(test_.executor(), root(), options_);
        run(store_->setEnabled(true));
    }
    RemoteFileStore& store() {
        // Started on first use, so a test can still set options_ or fill the operation folder
        // before the store sees them.
        if (!store_) restart();
        return *store_;
    }
    RemoteFileReply send(const RemoteFileCommand& command,
                         const std::string& owner = operationsOwner) {
        return run(store().handle(command, owner));
    }
    fs::path root() const { return folder_ / "operations"; }

    // Announces a save based on the state described by the entry: its revision and resolved path
    // say which version the draft started from, the size and digest say what will be uploaded. A
    // default id makes a repeated call with the same arguments a replay.
    RemoteFileCommand saveCommand(const RemoteFileEntry& entry, const std::string& draft,
                                  const std::string& id = operationsID) {
        RemoteFileCommand command(Action::prepareSave, entry.path, id);
        command.expectedRevision = entry.revision;
        command.resolvedPath = entry.resolvedPath;
        command.bytes = std::int64_t(draft.size());
        command.sha256 = SHA256Hex::text(draft);
        return command;
    }

    // A document made by createFile with `text` written into it, described afresh.
    RemoteFileEntry document(const std::string& name, const std::string& text) {
        const fs::path path = folder_ / name;
        // These ids have a prefix that the tests' own operations do not use, so making a document
        // does not collide with the operation under test.
        const std::string id = fmt::format("60000000-0000-0000-0000-{:012}", ++documents_);
        const RemoteFileReply created =
            send(RemoteFileCommand(Action::createFile, path.string(), id));
        EXPECT_TRUE(created.accepted) << created.error.value_or("");
        // The text is written behind the store's back, so the entry from createFile is out of
        // date; the info command afterwards returns the revision that a save must name.
        operationsWrite(path, text);
        return *send(RemoteFileCommand(Action::info, path.string())).entry;
    }

    // The store is declared after the executor and the folder, so it is destroyed before them.
    TestExecutor test_;
    testing::TempFolder folder_;
    RemoteFileStore::Options options_;
    std::unique_ptr<RemoteFileStore> store_;
    int documents_ = 0;
};

TEST_F(RemoteFileOperationsTest, DownloadCopiesOnceAndReplaysItsRecord) {
    const fs::path file = folder_ / "doc.txt";
    operationsWrite(file, "first");

    // An absent id and one that is not a UUID are both refused before anything is created: even
    // the operations folder does not exist yet.
    for (const std::optional<std::string>& id :
         {std::optional<std::string>(), std::optional<std::string>("not-a-uuid")}) {
        const RemoteFileReply refused =
            send(RemoteFileCommand(Action::download, file.string(), id));
        EXPECT_EQ(refused.code, "invalid");
        EXPECT_FALSE(fs::exists(root()));
    }

    const RemoteFileReply ready =
        send(RemoteFileCommand(Action::download, file.string(), operationsID));
    ASSERT_TRUE(ready.accepted) << ready.error.value_or("");
    EXPECT_EQ(ready.state, "ready");
    // The client fetches the copy in the operation's folder, not the file itself, so later edits
    // cannot alter what is being transferred.
    EXPECT_EQ(ready.transferPath, (root() / operationsID / "body").string());
    EXPECT_EQ(ready.transferUpload, false);
    EXPECT_EQ(ready.transferBytes, 5);
    EXPECT_EQ(ready.transferSHA256, SHA256Hex::text("first"));
    EXPECT_EQ(operationsRead(root() / operationsID / "body"), "first");
    struct stat folderStatus {};
    ASSERT_EQ(::stat((root() / operationsID).c_str(), &folderStatus), 0);
    // The folder holds copies of documents, so it is open to its owner alone.
    EXPECT_EQ(folderStatus.st_mode & 0777, 0700u);

    // The file now has 14 bytes, yet the repeated command returns the first reply with 5 bytes and
    // the old digest. A retry therefore describes the body that was already copied.
    operationsWrite(file, "second version");
    EXPECT_EQ(send(RemoteFileCommand(Action::download, file.string(), operationsID)), ready);
    // An id is bound to its controller and its command. The same id from another controller, or
    // for another path, is refused and does not get the recorded reply.
    EXPECT_EQ(
        send(RemoteFileCommand(Action::download, file.string(), operationsID), "controller-2").code,
        "invalid");
    EXPECT_EQ(
        send(RemoteFileCommand(Action::download, (folder_ / "x").string(), operationsID)).code,
        "invalid");
}

TEST_F(RemoteFileOperationsTest, DownloadRefusesChangesFoldersAndLargeFiles) {
    const fs::path file = folder_ / "busy.txt";
    operationsWrite(file, "before");
    // Set before the first command, so the store starts with it. The hook rewrites the file after
    // it was copied, which makes the copy stale before the reply is made.
    options_.afterDownloadCopy = [](const fs::path& path) { operationsWrite(path, "rewritten"); };
    const RemoteFileReply changed =
        send(RemoteFileCommand(Action::download, file.string(), operationsID));
    EXPECT_EQ(changed,
              RemoteFileReply::refusal(
                  "changed", "The file on the computer changed while downloading. Open it again."));
    // The stale copy is removed, so it cannot be fetched by mistake.
    EXPECT_FALSE(fs::exists(root() / operationsID / "body"));

    const fs::path large = folder_ / "large";
    operationsWrite(large, "");
    // Sets the length without writing the contents, one byte over the download limit.
    fs::resize_file(large, std::uintmax_t(RemoteFilePolicy::downloadableBytes + 1));
    // A folder gets the same reply as a large file. Both use one id: had the first refusal left a
    // record, the second path under that id would be refused as invalid.
    for (const fs::path& path : {large, folder_.path()}) {
        EXPECT_EQ(send(RemoteFileCommand(Action::download, path.string(), operationsOtherID)),
                  RemoteFileReply::refusal("too-large", "Open regular documents up to 250 MiB."));
    }
}

TEST_F(RemoteFileOperationsTest, SweepEndsOldOperationsByState) {
    struct Case {
        std::string id;
        std::string state;
        std::int64_t ageSeconds;
        std::vector<std::string> left;  // what the folder holds afterwards; empty: folder gone
    };
    // A ready operation lasts 3,600 seconds and is gone at 3,601. A saved one drops its body after
    // 86,400 seconds, has lost its previous version by day 8 and its record by day 31. A conflict
    // still holds both versions after 60 days, since neither has been chosen.
    const std::vector<Case> cases = {
        {"10000000-0000-0000-0000-000000000001",
         "ready",
         3600,
         {"body", "operation.json", "previous"}},
        {"10000000-0000-0000-0000-000000000002", "ready", 3601, {}},
        {"10000000-0000-0000-0000-000000000003",
         "saved",
         86'400,
         {"body", "operation.json", "previous"}},
        {"10000000-0000-0000-0000-000000000004", "saved", 86'401, {"operation.json", "previous"}},
        {"10000000-0000-0000-0000-000000000005", "saved", 8 * 86'400, {"operation.json"}},
        {"10000000-0000-0000-0000-000000000006", "saved", 31 * 86'400, {}},
        {"10000000-0000-0000-0000-000000000007",
         "conflict",
         60 * 86'400,
         {"body", "operation.json", "previous"}},
    };
    // Ages are counted from the test clock, the one that this test moves forward below, and not
    // from the system's.
    const auto now = std::chrono::system_clock::to_time_t(test_.clock().wallNow());
    for (const Case& c : cases) {
        const fs::path folder = root() / c.id;
        fs::create_directories(folder);
        operationsWrite(folder / "body", "b");
        operationsWrite(folder / "previous", "p");
        RemoteFileOperation operation;
        operation.owner = operationsOwner;
        operation.command = RemoteFileCommand(Action::download, "/x", c.id);
        operation.state = c.state;
        files::writeFileAtomically(folder / "operation.json", json::encode(operation));
        // Age is read from the record file's modification time, so it is set after the write,
        // which would reset it. The body and previous files keep their fresh times and do not
        // delay the sweep.
        const struct timespec times[2] = {{now - c.ageSeconds, 0}, {now - c.ageSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "operation.json").c_str(), times, 0), 0);
    }
    // A folder without a record and a stray file test that the sweep gets past entries it cannot
    // read; the folder is left in place.
    fs::create_directories(root() / "no-record");
    operationsWrite(root() / "unreadable", "");

    // Starting the store and answering one harmless request is enough for the sweep to have run.
    EXPECT_EQ(send(RemoteFileCommand(Action::locations)).accepted, true);
    for (const Case& c : cases) {
        const fs::path folder = root() / c.id;
        if (c.left.empty()) {
            EXPECT_FALSE(fs::exists(folder)) << c.state << " " << c.ageSeconds;
        } else {
            ASSERT_TRUE(fs::exists(folder)) << c.state << " " << c.ageSeconds;
            EXPECT_EQ(operationsNamesIn(folder), c.left) << c.state << " " << c.ageSeconds;
        }
    }
    EXPECT_TRUE(fs::exists(root() / "no-record"));
    // The save of eight days ago has lost both versions, but its record still answers what became
    // of it.
    EXPECT_EQ(send(RemoteFileCommand(Action::receipt, std::nullopt, cases[4].id)).state, "saved");

    // At most once an hour: a ready record that has grown old is kept until an hour has passed.
    const std::string late = "10000000-0000-0000-0000-000000000008";
    fs::create_directories(root() / late);
    RemoteFileOperation operation;
    operation.owner = operationsOwner;
    operation.command = RemoteFileCommand(Action::download, "/x", late);
    operation.state = "ready";
    files::writeFileAtomically(root() / late / "operation.json", json::encode(operation));
    // Two hours old and thus past the limit for ready, but written after the sweep above has run.
    const struct timespec old[2] = {{now - 7200, 0}, {now - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / late / "operation.json").c_str(), old, 0), 0);
    // Exactly 3,600 seconds after the last sweep the folder is still there; one second later, at
    // the next request, it goes. The sweep follows requests, so moving the clock alone removes
    // nothing.
    test_.clock().setWall(test_.clock().wallNow() + std::chrono::seconds(3600));
    send(RemoteFileCommand(Action::locations));
    EXPECT_TRUE(fs::exists(root() / late));
    test_.clock().setWall(test_.clock().wallNow() + std::chrono::seconds(1));
    send(RemoteFileCommand(Action::locations));
    EXPECT_FALSE(fs::exists(root() / late));
}

TEST_F(RemoteFileOperationsTest, SaveReplacesTheFileAndKeepsBothVersions) {
    const RemoteFileEntry before = document("notes.md", "old text\n");
    const fs::path target = before.resolvedPath;
    // Differs from the mode of a newly created file, 0600, so the later check shows that the save
    // keeps the target's own permissions.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // Described again after the mode change, so the save names the file as it now stands.
    const RemoteFileEntry current = *send(RemoteFileCommand(Action::info, before.path)).entry;
    const std::string draft = "new text\n";

    const RemoteFileReply prepared = send(saveCommand(current, draft));
    ASSERT_TRUE(prepared.accepted) << prepared.error.value_or("");
    EXPECT_EQ(prepared.state, "prepared");
    EXPECT_EQ(prepared.transferUpload, true);
    EXPECT_EQ(prepared.transferBytes, std::int64_t(draft.size()));
    EXPECT_EQ(prepared.transferSHA256, SHA256Hex::text(draft));
    // Preparing again with the same id gives the same reply, transfer path included, so a client
    // that lost the first reply can go on.
    EXPECT_EQ(send(saveCommand(current, draft)), prepared);

    // Stands in for the upload, which puts the draft at the path named in the reply.
    operationsWrite(*prepared.transferPath, draft);
    const RemoteFileReply saved =
        send(RemoteFileCommand(Action::commit, std::nullopt, operationsID));
    ASSERT_TRUE(saved.accepted) << saved.error.value_or("");
    EXPECT_EQ(saved.state, "saved");
    EXPECT_EQ(saved.entry->sha256, SHA256Hex::text(draft));
    EXPECT_EQ(operationsRead(target), draft);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(operationsRead(root() / operationsID / "body"), draft);
    // Both versions remain in the operation's folder: the draft as body, the replaced text as
    // previous.
    EXPECT_EQ(operationsRead(root() / operationsID / "previous"), "old text\n");
    // Whatever the replacement needed beside the target is gone again; the folder holds the
    // document and the operations folder.
    EXPECT_EQ(operationsNamesIn(folder_.path()),
              (std::vector<std::string>{"notes.md", "operations"}));

    // Replays write nothing.
    operationsWrite(target, "edited on the Mac");
    EXPECT_EQ(send(RemoteFileCommand(Action::commit, std::nullopt, operationsID)), saved);
    EXPECT_EQ(send(saveCommand(current, draft)), saved);
    EXPECT_EQ(operationsRead(target), "edited on the Mac");
    // Another controller is told that the operation does not exist, so it learns nothing about the
    // save.
    EXPECT_EQ(
        send(RemoteFileCommand(Action::receipt, std::nullopt, operationsID), "controller-2").code,
        "not-found");
}

TEST_F(RemoteFileOperationsTest, SaveRefusesAMacEditBeforeWriting) {
    const RemoteFileEntry current = document("edited.txt", "one");
    const RemoteFileReply prepared = send(saveCommand(current, "two"));
    ASSERT_TRUE(prepared.accepted);
    operationsWrite(*prepared.transferPath, "two");
    // The edit falls between prepare and commit, so the file no longer has the revision named by
    // the save.
    operationsWrite(current.resolvedPath, "mac edit");

    const RemoteFileReply refused =
        send(RemoteFileCommand(Action::commit, std::nullopt, operationsID));
    EXPECT_EQ(refused.code, "conflict");
    EXPECT_EQ(refused.error,
              "This file changed on the computer. Review both versions before saving.");
    // The entry describes the file as edited on the computer, which gives the client what it needs
    // to fetch and compare that version.
    ASSERT_TRUE(refused.entry);
    EXPECT_EQ(refused.entry->sha256, SHA256Hex::text("mac edit"));
    EXPECT_EQ(operationsRead(current.resolvedPath), "mac edit");
    // The refusal came before any replacement, so the operation stays prepared and is not recorded
    // as a conflict.
    EXPECT_EQ(send(RemoteFileCommand(Action::receipt, std::nullopt, operationsID)).state,
              "prepared");
}

// A file too large to digest has no revision, so nothing could tell whether another app wrote to
// it before the commit: a save over it is refused before any upload, whether it was that large
// at prepare or grew past the limit before the commit, and the file stays as it is.
TEST_F(RemoteFileOperationsTest, SaveOverAFileTooLargeToCompareIsRefusedBeforeAnyUpload) {
    // 300 MiB, above the 250 MiB that the refusal names.
    const std::uintmax_t largeBytes = 300 * 1024 * 1024;
    const RemoteFileReply tooLarge =
        RemoteFileReply::refusal("too-large", "Open regular documents up to 250 MiB.");
    struct Case {
        const char* name;
        bool growsAfterPrepare;
    };
    int n = 0;
    // The first case is too large when described, the second is small at prepare and grows before
    // the commit.
    for (const Case c : {Case{"large at prepare", false}, Case{"grown before commit", true}}) {
        SCOPED_TRACE(c.name);
        const std::string id = fmt::format("70000000-0000-0000-0000-{:012}", ++n);
        const fs::path log = folder_ / fmt::format("service{}.log", n);
        operationsWrite(log, "first line\n");
        // Lengthening keeps the bytes already there, so the first line can be checked at the end.
        if (!c.growsAfterPrepare) fs::resize_file(log, largeBytes);  // sparse
        const RemoteFileEntry current = *send(RemoteFileCommand(Action::info, log.string())).entry;
        // The revision is missing exactly when the file was too large at the time of the info
        // command; saveCommand then passes the absence on.
        EXPECT_EQ(current.revision.has_value(), c.growsAfterPrepare);

        const RemoteFileReply prepared = send(saveCommand(current, "draft\n", id));
        if (c.growsAfterPrepare) {
            ASSERT_TRUE(prepared.accepted) << prepared.error.value_or("");
            operationsWrite(*prepared.transferPath, "draft\n");
            fs::resize_file(log, largeBytes);
            EXPECT_EQ(send(RemoteFileCommand(Action::commit, std::nullopt, id)), tooLarge);
            // The refused commit leaves the prepared record in place.
            EXPECT_EQ(send(RemoteFileCommand(Action::receipt, std::nullopt, id)).state, "prepared");
        } else {
            EXPECT_EQ(prepared, tooLarge);
            // Refused at prepare, so no record was written, and a commit with this id finds
            // nothing.
            EXPECT_FALSE(fs::exists(root() / id / "operation.json"));
            EXPECT_EQ(send(RemoteFileCommand(Action::commit, std::nullopt, id)).code, "not-found");
        }
        EXPECT_EQ(fs::file_size(log), largeBytes);
        std::ifstream in(log, std::ios::binary);
        std::string firstLine;
        std::getline(in, firstLine);
        EXPECT_EQ(firstLine, "first line");
        // Beside the operations folder there is one log per case so far: two names after the first
        // case, three after the second.
        EXPECT_EQ(operationsNamesIn(log.parent_path()).size(), std::size_t(n + 1))
            << "a write file or backup was left beside the log";
    }
}

TEST_F(RemoteFileOperationsTest, WritersAroundTheReplacementEndInConflict) {
    struct Case {
        bool before;
        std::string message;
        std::string fileHolds;
    };
    // A write just before the replacement is overtaken by it: the file holds the draft and
    // previous holds the other app's text. A write just after it stays in the file, and previous
    // holds the original. The draft is in the body both times, so no version is lost.
    const std::vector<Case> cases = {
        {true, "Another app wrote during saving. Both versions are retained on the computer.",
         "draft"},
        {false, "The file on the computer changed immediately after saving. Your draft is kept.",
         "other app"},
    };
    for (const Case& c : cases) {
        const std::string id = c.before ? operationsID : "20000000-0000-0000-0000-000000000002";
        const RemoteFileEntry current = document(c.before ? "a.txt" : "b.txt", "original");
        const std::function<void(const fs::path&)> writer = [](const fs::path& path) {
            operationsWrite(path, "other app");
        };
        // One hook is set and the other cleared, so a case does not inherit the writer of the one
        // before.
        options_.beforeReplacing = c.before ? writer : nullptr;
        options_.afterReplacing = c.before ? nullptr : writer;
        // document has already started a store with the earlier options, so a new one is needed
        // for the hooks to take effect.
        restart();
        const RemoteFileReply prepared = send(saveCommand(current, "draft", id));
        ASSERT_TRUE(prepared.accepted);
        operationsWrite(*prepared.transferPath, "draft");
        const RemoteFileReply conflict = send(RemoteFileCommand(Action::commit, std::nullopt, id));
        EXPECT_EQ(conflict.code, "conflict");
        EXPECT_EQ(conflict.error, c.message);
        EXPECT_TRUE(conflict.entry);
        EXPECT_EQ(operationsRead(current.resolvedPath), c.fileHolds);
        EXPECT_EQ(operationsRead(root() / id / "body"), "draft");
        EXPECT_EQ(operationsRead(root() / id / "previous"), c.before ? "other app" : "original");
        // Unlike the edit caught before writing, this conflict is recorded. The receipt gives one
        // general sentence for both cases in place of the commit's own message.
        const RemoteFileReply receipt = send(RemoteFileCommand(Action::receipt, std::nullopt, id));
        EXPECT_EQ(receipt.error,
                  "This save conflicted with an edit on the computer. Both versions are retained.");
    }
}

TEST_F(RemoteFileOperationsTest, PrepareSaveChecksTheDraftAnnouncement) {
    const RemoteFileEntry current = document("checked.txt", "text");
    struct Case {
        const char* name;
        std::optional<std::int64_t> bytes;
        std::string sha256;
        std::string code;
    };
    const std::string digits(64, 'a');
    // The announcement is checked before any upload, so a size can be claimed without such a draft
    // existing. The largest editable size is accepted and one byte more is not; the digest must be
    // 64 hex digits.
    const std::vector<Case> cases = {
        {"largest", RemoteFilePolicy::editableBytes, digits, ""},
        {"too large", RemoteFilePolicy::editableBytes + 1, digits, "invalid"},
        {"negative", -1, digits, "invalid"},
        {"absent", std::nullopt, digits, "invalid"},
        {"63 digits", 4, std::string(63, 'a'), "invalid"},
        {"65 digits", 4, std::string(65, 'a'), "invalid"},
        {"not hex", 4, std::string(63, 'a') + "g", "invalid"},
    };
    int n = 0;
    for (const Case& c : cases) {
        RemoteFileCommand command = saveCommand(current, "");
        // A new id for each case; otherwise the first, accepted case would already own it.
        command.id = fmt::format("30000000-0000-0000-0000-{:012}", ++n);
        command.bytes = c.bytes;
        command.sha256 = c.sha256;
        const RemoteFileReply reply = send(command);
        // An empty code in the table means that the save is accepted.
        EXPECT_EQ(reply.accepted, c.code.empty()) << c.name;
        EXPECT_EQ(reply.code.value_or(""), c.code) << c.name;
    }

    // Upper-case digits are prepared but never match the draft's digest.
    RemoteFileCommand upper = saveCommand(current, "text");
    std::string shouted = *upper.sha256;
    // toupper takes an int that must fit an unsigned char, so the cast keeps a negative char from
    // being passed.
    for (char& ch : shouted)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    upper.sha256 = shouted;
    const RemoteFileReply prepared = send(upper);
    ASSERT_TRUE(prepared.accepted);
    const RemoteFileCommand commit(Action::commit, std::nullopt, operationsID);
    EXPECT_EQ(send(commit).code, "missing");  // nothing uploaded yet
    // Two of the four announced bytes. The earlier refusal for a missing body did not end the
    // operation, so the commit can simply be sent again.
    operationsWrite(*prepared.transferPath, "te");
    EXPECT_EQ(send(commit).code, "incomplete");
    // Length and contents are now right, and the digest differs in letter case alone; it is
    // compared as text, so the save stays incomplete.
    operationsWrite(*prepared.transferPath, "text");
    EXPECT_EQ(send(commit), RemoteFileReply::refusal("incomplete",
                                                     "The uploaded draft is incomplete. "
                                                     "Your iPhone draft is kept."));

    RemoteFileEntry folderEntry = current;
    // The path names the folder while the revision and resolved path are still the document's, yet
    // the reply is read-only and not a conflict.
    folderEntry.path = folder_.path().string();
    RemoteFileCommand ofFolder = saveCommand(folderEntry, "x", operationsOtherID);
    EXPECT_EQ(send(ofFolder),
              RemoteFileReply::refusal("read-only", "This file on the computer is read-only."));
    RemoteFileCommand stale = saveCommand(current, "x", "30000000-0000-0000-0000-000000000099");
    // Without a resolved path the store cannot tell that the path still leads to the same file, so
    // it answers with a conflict.
    stale.resolvedPath.reset();
    EXPECT_EQ(send(stale).code, "conflict");
    EXPECT_EQ(send(RemoteFileCommand(Action::commit, std::nullopt,
                                     "40000000-0000-0000-0000-000000000000"))
                  .code,
              "not-found");
}

// Every action makes its operation's folder before it looks at the item; a refusal takes the
// folder away again when it holds nothing, while one over a recorded operation keeps its record.
TEST_F(RemoteFileOperationsTest, ARefusedOperationLeavesNoFolderOfItsOwn) {
    const RemoteFileEntry current = document("kept.txt", "text");
    const fs::path large = folder_ / "large";
    operationsWrite(large, "");
    // One byte over the limit, set without writing the contents.
    fs::resize_file(large, std::uintmax_t(RemoteFilePolicy::downloadableBytes + 1));
    RemoteFileEntry folderEntry = current;
    folderEntry.path = folder_.path().string();
    struct Case {
        const char* name;
        RemoteFileCommand command;
        std::string code;
    };
    int n = 0;
    // Captures the counter by reference, so each call gives the next number and each command has
    // an id, and thus a folder, of its own.
    const auto id = [&n] { return fmt::format("50000000-0000-0000-0000-{:012}", ++n); };
    RemoteFileCommand unannounced = saveCommand(current, "draft", id());
    // The commands are valid apart from one altered member, so the code in the reply names the
    // check that refused them.
    unannounced.bytes.reset();
    RemoteFileCommand stale = saveCommand(current, "draft", id());
    stale.expectedRevision = std::string(64, '0');
    // A folder at the top of the file system is refused as the source of a move, although the
    // destination lies in the test's own folder.
    RemoteFileCommand protectedMove(Action::move, "/etc", id());
    protectedMove.destination = (folder_ / "etc").string();
    const std::vector<Case> cases = {
        {"save without its size", unannounced, "invalid"},
        {"save over a folder", saveCommand(folderEntry, "draft", id()), "read-only"},
        {"save over a changed file", stale, "conflict"},
        {"commit never prepared", RemoteFileCommand(Action::commit, std::nullopt, id()),
         "not-found"},
        {"download of a missing file",
         RemoteFileCommand(Action::download, (folder_ / "gone.txt").string(), id()), "missing"},
        {"download of a large file", RemoteFileCommand(Action::download, large.string(), id()),
         "too-large"},
        {"file made over one", RemoteFileCommand(Action::createFile, current.path, id()), "exists"},
        {"move of a top folder", protectedMove, "protected"},
    };
    for (const Case& c : cases) {
        const RemoteFileReply reply = send(c.command);
        EXPECT_EQ(reply.code.value_or(""), c.code) << c.name;
        // The folder would carry the command's id, so its absence shows that the refusal cleaned
        // up after itself.
        EXPECT_FALSE(fs::exists(root() / *c.command.id)) << c.name;
    }

    // Another controller's replay of a prepared save is refused and leaves its record.
    const RemoteFileReply prepared = send(saveCommand(current, "draft"));
    ASSERT_TRUE(prepared.accepted) << prepared.error.value_or("");
    // Refused because the id belongs to the first controller. The cleanup must not touch this
    // folder: it holds the record, and the receipt still says prepared.
    EXPECT_EQ(send(saveCommand(current, "draft"), "controller-2").code, "invalid");
    EXPECT_TRUE(fs::exists(root() / operationsID / "operation.json"));
    EXPECT_EQ(send(RemoteFileCommand(Action::receipt, std::nullopt, operationsID)).state,
              "prepared");
}

// A commit cut off just before or just after its replacement (the hook throws there, as a crash
// would stop it), finished by a store started afresh; by link and by exchange.
TEST_F(RemoteFileOperationsTest, InterruptedCommitIsFinishedAfterARestart) {
    // Together the two flags give four cases: stopped before or after the replacement, by link or
    // by exchange.
    struct Case {
        bool afterReplacement;
        bool exchange;
    };
    int n = 0;
    for (const Case c :
         {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        // With hard links refused, the store has to replace the file by exchange. The setting
        // outlasts a case, so it is set each time and switched off after the loop.
        files::setHardLinksRefusedForTesting(c.exchange);
        const std::string id = fmt::format("50000000-0000-0000-0000-{:012}", ++n);
        const RemoteFileEntry current = document(fmt::format("crash{}.txt", n), "old");
        const std::function<void(const fs::path&)> crash = [](const fs::path&) {
            throw std::runtime_error("crashed");
        };
        // Just one hook throws, so the commit stops at a known point: before the replacement the
        // target still holds "old", after it "new".
        options_.beforeReplacing = c.afterReplacement ? nullptr : crash;
        options_.afterReplacing = c.afterReplacement ? crash : nullptr;
        restart();
        const RemoteFileReply prepared = send(saveCommand(current, "new", id));
        ASSERT_TRUE(prepared.accepted);
        operationsWrite(*prepared.transferPath, "new");
        // The exception does not escape from send; it comes back as a reply that is not accepted.
        EXPECT_FALSE(send(RemoteFileCommand(Action::commit, std::nullopt, id)).accepted);

        // The hooks are cleared before the restart, or the new store would stop at the same point
        // again.
        options_.beforeReplacing = nullptr;
        options_.afterReplacing = nullptr;
        restart();
        // When the replacement had already happened, asking for the receipt is enough to finish
        // the operation. When it had not, the client has to send the commit again.
        const Action next = c.afterReplacement ? Action::receipt : Action::commit;
        const RemoteFileReply finished = send(RemoteFileCommand(next, std::nullopt, id));
        EXPECT_EQ(finished.state, "saved") << finished.error.value_or("") << " case " << n;
        EXPECT_EQ(operationsRead(current.resolvedPath), "new") << n;
        // The replaced text must be kept in every case, also when the stop came between the
        // replacement and the end of the commit.
        EXPECT_EQ(operationsRead(root() / id / "previous"), "old") << n;
        // Working files beside the target have names that begin with this prefix; the finished
        // operation must have removed them, including those left by the interrupted run.
        for (const std::string& name : operationsNamesIn(folder_.path())) {
            EXPECT_FALSE(name.starts_with(".corvane-")) << name << " case " << n;
        }
    }
    // Put back so that later tests in this process can use hard links again.
    files::setHardLinksRefusedForTesting(false);
}

}  // namespace
}  // namespace corvane::core
