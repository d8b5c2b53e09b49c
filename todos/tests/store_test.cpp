// The store's commits, recovery and copies, on injected operations and on a real list file.
#include <fcntl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>

#include "corvane/platform/uuid.hpp"
#include "corvane/todos/store.hpp"
#include "crash_at.hpp"
#include "todo_test_support.hpp"

namespace corvane::todos {
namespace {

using namespace test_support;

using test_support::captureTime;

// A list kept in memory, whose write can be made to fail.
struct MemoryList {
    // It stays nullopt until the first save, which is how the reader tells the store that there is
    // no list yet.
    std::optional<Bytes> bytes;
    // Only saves that went through are counted, so an unchanged count shows that an operation
    // wrote nothing.
    int writes = 0;
    bool failWrites = false;

    // Both operations hold a pointer to this object, so it must stay in place and outlive the
    // store that calls them.
    TodoStore::ReadOperation reader() {
        return [this] { return bytes; };
    }
    TodoStore::WriteOperation writer() {
        return [this](ByteView written) {
            // The throw comes before the bytes are replaced, so the previous list survives.
            // FolderSyncFailingList below covers the other order, where the new list is already in
            // place.
            if (failWrites) throw std::runtime_error("disk full");
            bytes = Bytes(written.begin(), written.end());
            ++writes;
        };
    }
    // This needs a list that has been saved at least once, as it reads bytes without checking.
    TodoListSnapshot snapshot() const { return TodoListSnapshot::decode(asText(*bytes)); }
};

// Counts the notifications of both published properties.
struct Notifications {
    int records = 0;
    int revisions = 0;
    // The subscriptions are kept as members after the counters their callbacks raise, so the
    // counters are set before a callback can run and are still there while the subscriptions are
    // destroyed.
    Published<std::vector<TodoRecord>>::Subscription recordsToken;
    Published<RevisionMap>::Subscription revisionsToken;
    explicit Notifications(TodoStore& store)
        : recordsToken(store.records().subscribe([this](const auto&) { ++records; })),
          revisionsToken(store.savedRevisions().subscribe([this](const auto&) { ++revisions; })) {}
};

// The inner block sets the store's lifetime: the lock is held until its end, free after it, and
// the list can then be opened again.
TEST(TodoStore, ListFileModesLockAndExactContent) {
    TodoTemporaryFolder root;
    const fs::path file = root.path() / "a" / "b" / "todos.json";
    const fs::path lock = root.path() / "a" / "b" / "todos.json.lock";
    {
        TodoStore store(file, "Mac");
        EXPECT_FALSE(fs::exists(file));  // construction writes nothing
        store.recoverIfNeeded();
        // Both missing folders were created by the first save, and each is closed to other users,
        // not just the innermost.
        EXPECT_EQ(modeOf(root.path() / "a"), 0700u);
        EXPECT_EQ(modeOf(root.path() / "a" / "b"), 0700u);
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(modeOf(lock), 0600u);
        EXPECT_EQ(Uuid::parse(store.listID())->text(), store.listID());
        // The whole text is compared, so key order, the lack of spaces and the version number are
        // all fixed by this test.
        EXPECT_EQ(fileText(file), R"({"listID":")" + store.listID() +
                                      R"(","records":[],"savedRevisions":{},"version":1})");
        // A save puts a new file in place by renaming it, which changes the inode. The same inode
        // after the second call therefore shows that nothing was written.
        const ino_t saved = inodeOf(file);
        store.recoverIfNeeded();
        EXPECT_EQ(inodeOf(file), saved);

        // With -n, flock does not wait but exits with 1 when the lock is taken, so another process
        // sees it as held.
        EXPECT_EQ(runProgram({"flock", "-xn", lock.string(), "true"}).status.exitCode, 1);
        try {
            // The lock also keeps out a second store in the same process, and construction reports
            // this at once instead of waiting.
            TodoStore second(file, "Mac");
            ADD_FAILURE() << "a second store took the lock";
        } catch (const files::FileError& error) {
            EXPECT_EQ(error.errorNumber(), EWOULDBLOCK);
        }
    }
    EXPECT_EQ(runProgram({"flock", "-xn", lock.string(), "true"}).status.exitCode, 0);
    TodoStore reopened(file, "Mac");
    EXPECT_TRUE(reopened.identityPersisted());
}

TEST(TodoStore, SavedBytesAreCanonicalAndRevisionsRecomputable) {
    TodoTemporaryFolder root;
    const fs::path file = root.path() / "todos.json";
    TodoStore store(file, "Mac");
    // The slashes in the text and in the context matter: canonical JSON writes them as \/, which
    // the Python side must reproduce for the digests to agree.
    TodoRecord record = store.capture("a/b", "T-1", captureTime,
                                      {{TodoField::context, TodoValue::context({"p/q", {}, {}})},
                                       {TodoField::due, TodoValue::number(1'700'000'000'123)}});
    const std::string saved = fileText(file);
    EXPECT_NE(saved.find(R"(["a\/b"])"), std::string::npos);

    // A separate implementation reads the file, encodes it again and hashes each record. This
    // shows that the file is already canonical and that a revision is the SHA-256 of the record's
    // canonical JSON, which others can work out without this library.
    const std::string recomputed = python(
        "list = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
        "print(canonical(list) == open(sys.argv[1], encoding='utf-8').read())\n"
        "for r in list['records']: print(hashlib.sha256(canonical(r).encode()).hexdigest())\n",
        {file.string()});
    EXPECT_EQ(recomputed, "True\n" + record.revision() + "\n");

    // Saves of one content are byte for byte the same.
    fs::copy_file(file, root.path() / "first-save.json");
    store.confirm({{"T-1", record.revision()}});
    EXPECT_TRUE(store.isConfirmed(record));
    // A confirmation holds for one revision only. Adding to seen changes the revision, so the
    // altered record is unconfirmed although its id and texts are the same.
    TodoRecord other = record;
    other.seen["x"] = 1;
    EXPECT_FALSE(store.isConfirmed(other));
    // The map passed in replaces the saved one as a whole, so an empty map removes the
    // confirmation and the list has its first content again.
    store.confirm({});
    EXPECT_EQ(runProgram({"cmp", file.string(), (root.path() / "first-save.json").string()})
                  .status.exitCode,
              0);
}

TEST(TodoStore, FailedSaveChangesNothingAndTheNextCommitRecovers) {
    MemoryList list;
    TodoStore store("Mac", std::nullopt, list.reader(), list.writer());
    store.capture("first", "a", captureTime);
    // The subscription starts after the first capture, so the counts cover only what follows.
    Notifications told(store);
    const std::vector<TodoRecord> before = store.currentRecords();

    list.failWrites = true;
    EXPECT_THROW(store.capture("second", "b", captureTime), std::runtime_error);
    EXPECT_EQ(store.currentRecords(), before);
    EXPECT_TRUE(store.recoveryNeeded());
    EXPECT_EQ(told.records, 0);

    // Meanwhile another writer saved a record and a confirmation into the list.
    TodoListSnapshot persisted = list.snapshot();
    // This replica starts from the persisted records but writes as someone else, like a second
    // device that has read the same list.
    TodoReplica elsewhere(persisted.records, std::nullopt, "Phone");
    elsewhere.capture("from elsewhere", "c", captureTime);
    persisted.records = elsewhere.records();
    persisted.savedRevisions = {{"c", "r"}};
    list.bytes = toBytes(persisted.encode());

    list.failWrites = false;
    // With recovery needed, the store first reads the list again and then applies the capture to
    // what it found. Working from its old memory would overwrite "c" and its confirmation.
    store.capture("second", "b", captureTime);
    EXPECT_FALSE(store.recoveryNeeded());
    std::vector<std::string> ids;
    for (const TodoRecord& record : store.currentRecords())
        ids.push_back(record.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(store.currentSavedRevisions(), (RevisionMap{{"c", "r"}}));
    // Reading "c" back and adding "b" both change the records, but they are published together,
    // once, after the save.
    EXPECT_EQ(told.records, 1);
    EXPECT_EQ(told.revisions, 1);
    EXPECT_EQ(list.snapshot().records, store.currentRecords());

    // Commits that change neither property write and publish nothing.
    const int writes = list.writes;
    // These three bring nothing new: the same confirmation, records already held, and a capture of
    // a known id and text.
    store.confirm({{"c", "r"}});
    store.merge(elsewhere.records());
    store.capture("second", "b", captureTime, {{TodoField::priority, TodoValue::number(2)}});
    EXPECT_EQ(list.writes, writes);
    EXPECT_EQ(told.records, 1);
    EXPECT_EQ(told.revisions, 1);
    EXPECT_EQ(store.currentRecords().at(1).priority(), 1);  // a repeat applies no changes
}

// The kind of the TodoError an operation throws; nullopt when it throws none.
std::optional<TodoError::Kind> storeErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const TodoError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// The writer of a store whose list holds records written by it alone.
std::string writerOf(const TodoStore& store) {
    // A seen with a second writer would make the first entry a matter of sorting, so the size is
    // checked before it is taken.
    const VectorClock& seen = store.currentRecords().at(0).seen;
    EXPECT_EQ(seen.size(), 1u);
    return seen.begin()->first;
}

// Were such a record taken over, the writer's next counter would follow the claimed one, and at
// the largest value it could never write again. The store must therefore compare the claim with
// what it has handed out itself.
TEST(TodoStore, ASyncedRecordCreditingThisWriterBeyondItsCountersIsRefused) {
    MemoryList list;
    TodoStore store("Mac", std::nullopt, list.reader(), list.writer());
    store.capture("first", "a", captureTime);
    store.edit("a", {{TodoField::priority, TodoValue::number(2)}});
    const std::string writer = writerOf(store);
    // The capture took 1 and the edit 2, so in the first round the last counter handed out is 2.
    ASSERT_EQ(store.currentRecords().at(0).seen.at(writer), 2u);

    // Each case changes the stored record, given the last counter the writer has handed out.
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string name;
        std::function<void(TodoRecord&, std::uint64_t)> change;
        bool refused;
    };
    const std::vector<Case> cases{
        {"seen at the largest counter",
         [&](TodoRecord& r, std::uint64_t) { r.seen[writer] = largest; }, true},
        {"seen one past the last counter",
         [&](TodoRecord& r, std::uint64_t last) { r.seen[writer] = last + 1; }, true},
        {"a deletion past the last counter",
         [&](TodoRecord& r, std::uint64_t) {
             // Validation wants seen to cover the deletion. Raising both keeps the record well
             // formed, so the refusal is about the counter.
             r.seen[writer] = largest;
             r.deletion = {{writer, largest}};
         },
         true},
        {"a version clock past the last counter",
         [&](TodoRecord& r, std::uint64_t) {
             // The version is the phone's own, at counter 1, and only its clock overstates this
             // writer. Setting seen to the same clock keeps the record otherwise valid.
             const VectorClock clock{{"phone", 1}, {writer, largest}};
             r.fields["text"] = {TodoVersion{"phone", 1, clock, "Phone", TodoValue::text("x")}};
             r.seen = clock;
         },
         true},
        {"a new record past the last counter",
         [&](TodoRecord& r, std::uint64_t) {
             // The store holds no "b" to compare with, so the limit has to come from the writer's
             // counter and not from the stored record.
             r.id = "b";
             r.seen[writer] = largest;
         },
         true},
        {"the last counter itself, beside a phone's own",
         [&](TodoRecord& r, std::uint64_t) { r.seen["phone"] = 9; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TodoRecord> before = store.currentRecords();
        // The copy is taken afresh in each round, because the edit at the end of the loop moves
        // the last counter on.
        TodoRecord incoming = before.at(0);
        c.change(incoming, incoming.seen.at(writer));
        const int writes = list.writes;
        const auto error = storeErrorOf([&] { store.merge({incoming}); });
        if (c.refused) {
            EXPECT_EQ(error, TodoError::Kind::invalidRecord);
            EXPECT_EQ(store.currentRecords(), before);
            EXPECT_EQ(list.writes, writes);
            // A refusal happens before any save is tried, so it must not leave the store believing
            // that its list needs reading again.
            EXPECT_FALSE(store.recoveryNeeded());
        } else {
            EXPECT_EQ(error, std::nullopt);
        }
        // The writer goes on with its next counter.
        const TodoRecord& current = store.currentRecords().at(0);
        // The first round expects 3 and the fifth 7: a refused record neither uses up a counter
        // nor makes the writer skip one.
        const std::uint64_t next = current.seen.at(writer) + 1;
        // The priority alternates between 1 and 2 because setting the value already held is no
        // change and would take no counter.
        store.edit("a",
                   {{TodoField::priority, TodoValue::number(current.priority() == 2 ? 1 : 2)}});
        EXPECT_EQ(store.currentRecords().at(0).seen.at(writer), next);
    }
}

// A list file whose saves can be made to fail after the rename, standing in for a file system
// whose sync of the folder fails (which cannot be brought about here).
struct FolderSyncFailingList {
    TodoFilePersistence file;
    bool failFolderSync = false;

    TodoStore::ReadOperation reader() {
        return [this] { return file.read(); };
    }
    TodoStore::WriteOperation writer() {
        return [this](ByteView bytes) {
            // The write completes before the throw, so the file holds the new list while the store
            // is told that the save failed.
            file.write(bytes);
            if (failFolderSync)
                throw files::FileError(files::FileErrorKind::io, EIO, "sync the folder",
                                       file.file().parent_path());
        };
    }
};

TEST(TodoStore, ASaveThatFailsAfterItsRenameIsReadBackAndWritingGoesOn) {
    TodoTemporaryFolder root;
    FolderSyncFailingList list{TodoFilePersistence(root.path() / "todos.json")};
    TodoStore store("Mac", std::nullopt, list.reader(), list.writer());
    store.capture("first", "a", captureTime);
    const std::string writer = writerOf(store);

    list.failFolderSync = true;
    EXPECT_THROW(store.edit("a", {{TodoField::priority, TodoValue::number(2)}}), files::FileError);
    EXPECT_TRUE(store.recoveryNeeded());
    // Memory still has the old priority while the file has the new one; the store cannot tell from
    // the error which of the two was kept.
    EXPECT_EQ(store.currentRecords().at(0).priority(), 1);
    // The file holds the failed commit's counter, one the store has not adopted.
    const TodoRecord onDisk = TodoListSnapshot::decode(fileText(list.file.file())).records.at(0);
    // The handed-out counter now stands at 2 on disk and at 1 in memory, the gap that the merge
    // below depends on.
    ASSERT_EQ(onDisk.seen.at(writer), 2u);

    // A phone's merge first reads the file back; the record as that commit wrote it, handed back
    // by the phone, credits the writer only with a counter it has handed out.
    list.failFolderSync = false;
    TodoReplica phone({onDisk}, std::nullopt, "Phone");
    phone.capture("from the phone", "p", captureTime);
    // The order inside merge matters: judged against the store's memory, the phone's record
    // credits this writer with one counter too many and would be refused. Once the file is read
    // back, 2 is a known counter.
    store.merge(phone.records());
    EXPECT_FALSE(store.recoveryNeeded());
    ASSERT_EQ(store.currentRecords().size(), 2u);
    EXPECT_EQ(store.currentRecords().at(0).priority(), 2);

    store.edit("a", {{TodoField::priority, TodoValue::number(1)}});
    // Counter 2 belongs to the edit that seemed to fail. Using it again would give two different
    // versions the same writer and counter, so the next edit takes 3.
    EXPECT_EQ(store.currentRecords().at(0).seen.at(writer), 3u);
    EXPECT_EQ(TodoListSnapshot::decode(fileText(list.file.file())).records, store.currentRecords());
}

TEST(TodoStore, ConstructionChecksTheListIdentity) {
    MemoryList list;
    const std::string a = Uuid::random().text();
    { TodoStore(/*origin*/ "Mac", a, list.reader(), list.writer()).recoverIfNeeded(); }
    try {
        // The check runs in the constructor, so a store for the wrong list never exists and cannot
        // write to it.
        TodoStore("Mac", Uuid::random().text(), list.reader(), list.writer());
        ADD_FAILURE() << "another list id was accepted";
    } catch (const TodoSyncError& error) {
        EXPECT_EQ(error.failure(), TodoSyncFailure::listChanged);
    }
    TodoStore same("Mac", a, list.reader(), list.writer());
    EXPECT_TRUE(same.identityPersisted());

    MemoryList empty;
    // The id's form is checked even when there is no list yet to compare it with.
    EXPECT_THROW(TodoStore("Mac", "not-a-uuid", empty.reader(), empty.writer()), TodoError);
    struct Damaged {
        std::string text;
        bool todoError;  // else the decoder's error
    };
    // The first two texts fail while being decoded, the second because it lacks a version. The
    // last two decode well and are refused for their contents, a version of 2 and a list id that
    // is no UUID.
    for (const Damaged& damaged : std::vector<Damaged>{
             {"", false},
             {R"({"listID":")" + a + R"(","records":[],"savedRevisions":{}})", false},
             {R"({"listID":")" + a + R"(","records":[],"savedRevisions":{},"version":2})", true},
             {R"({"listID":"x","records":[],"savedRevisions":{},"version":1})", true}}) {
        MemoryList bad;
        bad.bytes = toBytes(damaged.text);
        if (damaged.todoError) {
            EXPECT_THROW(TodoStore("Mac", std::nullopt, bad.reader(), bad.writer()), TodoError)
                << damaged.text;
        } else {
            EXPECT_THROW(TodoStore("Mac", std::nullopt, bad.reader(), bad.writer()),
                         json::DecodeError)
                << damaged.text;
        }
    }
}

// A copy's id follows from the source list, the source record and this list, so a second attempt
// finds the first copy instead of adding another.
TEST(TodoStore, CopiesAreDeterministicAndMadeOnce) {
    MemoryList list;
    ManualClock clock;
    TodoStore store("Mac", Uuid::random().text(), list.reader(), list.writer(), clock);
    TodoReplica source(std::nullopt, "Phone");
    source.capture("copy me", "x/1", captureTime);
    const TodoRecord original = source.records().at(0);
    const std::string fromList = Uuid::random().text();

    const std::string id = store.copyID(original, fromList);
    const std::string expected = python(
        "d = bytearray(hashlib.sha256(canonical(sys.argv[1:]).encode()).digest()[:16])\n"
        "d[6] = (d[6] & 0x0F) | 0x80\n"
        "d[8] = (d[8] & 0x3F) | 0x80\n"
        "h = d.hex().upper()\n"
        "print('-'.join([h[:8], h[8:12], h[12:16], h[16:20], h[20:]]))\n",
        {"Corvane Todo copy 1", fromList, original.id, store.listID()});
    EXPECT_EQ(id + "\n", expected);
    // The first two groups and their hyphens take 8 + 1 + 4 + 1 = 14 characters, so index 14 is
    // the version digit.
    EXPECT_EQ(id[14], '8');
    // Working out the id stores nothing.
    EXPECT_FALSE(store.hasCopy(original, fromList));

    const TodoRecord copied = store.copy(original, fromList);
    EXPECT_EQ(copied.id, id);
    EXPECT_EQ(copied.texts(), original.texts());
    // The copy keeps the source's history and texts; only its id and its creation time, taken from
    // the store's clock, are new.
    EXPECT_EQ(copied.seen, original.seen);
    EXPECT_EQ(copied.createdAt, referenceSeconds(clock.wallNow()));
    EXPECT_TRUE(store.hasCopy(original, fromList));
    const int writes = list.writes;
    EXPECT_EQ(store.copy(original, fromList), copied);
    EXPECT_EQ(list.writes, writes);

    // The id given here is the source's own "x/1", not the derived one, and the store refuses it.
    EXPECT_THROW(store.copy(original, fromList, original.id), TodoError);
    source.discard("x/1");
    try {
        store.copy(source.records().at(0), fromList);
        ADD_FAILURE() << "a discarded record was copied";
    } catch (const TodoError& error) {
        EXPECT_EQ(error.kind(), TodoError::Kind::discarded);
    }
}

TEST(TodoStore, WriterKilledAtItsRenameLeavesTheOldList) {
    TodoTemporaryFolder root;
    const fs::path file = root.path() / "todos.json";
    { TodoStore(file, "Mac").capture("kept", "a", captureTime); }
    const std::string before = fileText(file);

    // The C library may rename through any of these three system calls, so all are covered. The
    // process dies at that point, with the new list written but not yet in place.
    auto outcome = testing_support::crashAt({SYS_rename, SYS_renameat, SYS_renameat2}, [&] {
        TodoStore(file, "Mac").capture("lost", "b", captureTime);
    });
    // Without the filter no crash took place, so the checks below would have nothing to look at.
    if (outcome == testing_support::CrashOutcome::unavailable)
        GTEST_SKIP() << "seccomp filters are unavailable";
    ASSERT_EQ(outcome, testing_support::CrashOutcome::killed);

    EXPECT_EQ(fileText(file), before);
    const std::regex temporaryName(
        R"(\.todo-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.tmp)");
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(root.path())) {
        std::string name = entry.path().filename().string();
        if (name != "todos.json" && name != "todos.json.lock") others.push_back(name);
    }
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(std::regex_match(others[0], temporaryName)) << others[0];
    // The temporary file already holds the new record, so the list's content is written before the
    // rename and never after it.
    EXPECT_NE(fileText(root.path() / others[0]).find("lost"), std::string::npos);

    // The next open removes that leftover and nothing else in the folder: not names that only
    // look like one, not a link or a folder named like one.
    const std::string id = Uuid::random().text();
    std::string lower = id;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Each name misses the pattern in one way: lower-case digits, a trailing tilde, no leading
    // dot, an id one digit short, no id, another program's form, and an ordinary file.
    const std::vector<std::string> kept = {".todo-" + lower + ".tmp",
                                           ".todo-" + id + ".tmp~",
                                           "todo-" + id + ".tmp",
                                           ".todo-" + id.substr(1) + ".tmp",
                                           ".todo-.tmp",
                                           ".todos.json.0123456789ab.tmp",
                                           "notes.txt"};
    for (const std::string& name : kept)
        std::ofstream(root.path() / name) << "mine";
    // This name and the folder's below match the pattern exactly, so only the kind of entry can
    // save them.
    const std::string linked = ".todo-" + Uuid::random().text() + ".tmp";
    fs::create_symlink(root.path() / "notes.txt", root.path() / linked);
    const std::string folder = ".todo-" + Uuid::random().text() + ".tmp";
    fs::create_directory(root.path() / folder);

    // The clean-up is part of construction, with no save or recovery call needed.
    TodoStore after(file, "Mac");
    EXPECT_FALSE(fs::exists(root.path() / others[0]));
    for (const std::string& name : kept)
        EXPECT_EQ(fileText(root.path() / name), "mine") << name;
    // This looks at the link itself and does not follow it, and "notes.txt" above shows that its
    // target was left alone too.
    EXPECT_TRUE(fs::is_symlink(root.path() / linked));
    EXPECT_TRUE(fs::is_directory(root.path() / folder));
    ASSERT_EQ(after.currentRecords().size(), 1u);
    EXPECT_EQ(after.currentRecords().at(0).texts(), std::vector<std::string>{"kept"});
}

TEST(TodoStore, SymbolicLinksAndOversizedListsAreRefused) {
    TodoTemporaryFolder root;
    const fs::path real = root.path() / "real.json";
    { TodoStore(real, "Mac").recoverIfNeeded(); }
    const fs::path link = root.path() / "todos.json";
    fs::create_symlink(real, link);
    EXPECT_THROW(TodoStore(link, "Mac"), files::FileError);

    const fs::path big = root.path() / "big.json";
    {
        files::FileDescriptor fd(::open(big.c_str(), O_WRONLY | O_CREAT, 0600));
        // Extending the file sets its length to one byte over the limit without writing the
        // content, so the test stays quick. The descriptor closes at the end of the block, before
        // the store opens the file.
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(maximumListFileBytes) + 1), 0);
    }
    EXPECT_THROW(TodoStore(big, "Mac"), json::DecodeError);

    // Saving over a link is refused too, and leaves its target alone.
    const std::string realBefore = fileText(real);
    // The store is built while the path is still free, so its constructor has no link to refuse
    // and the save has to notice it.
    TodoStore fresh(root.path() / "fresh.json", "Mac");
    fs::create_symlink(real, root.path() / "fresh.json");
    EXPECT_THROW(fresh.recoverIfNeeded(), files::FileError);
    EXPECT_EQ(fileText(real), realBefore);
    // The refused save counts as a failed one, so the store reads the list again before it next
    // commits.
    EXPECT_TRUE(fresh.recoveryNeeded());
}

}  // namespace
}  // namespace corvane::todos
