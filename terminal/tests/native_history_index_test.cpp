/*
 * Checks the persistent history index through its public calls, against real SQLite files in
 * temporary folders. Tests build semantic items and pass them to `appendRecord`, which wraps them
 * in a parser that continues the index's current context and stores them as one append. The
 * results are read back through manifests, change pages and pieces, or through a second SQLite
 * connection that sees what has been committed. Only one index object may hold a file at a time,
 * so tests that reopen a file first destroy the object that wrote it. Most expected revisions,
 * sequences and offsets are literal numbers that follow from the order of the appends, so adding
 * or reordering appends changes them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/lzfse.hpp"
#include "corvane/platform/sha256.hpp"
#include "corvane/terminal/native_history.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Kind = TerminalSemanticItem::Kind;
using Index = TerminalNativeHistoryIndex;

// Items count as completed unless a test says otherwise. Passing `std::nullopt` leaves the
// completion unset, which the generation test treats as a separate case from false.
TerminalSemanticItem indexItem(std::string id, Kind kind, std::string text,
                               std::optional<bool> completed = true) {
    TerminalSemanticItem item(std::move(id), kind, std::move(text));
    item.completed = completed;
    return item;
}

// One parsed record: its items, tree node, turn and rollback.
struct IndexRecord {
    std::vector<TerminalSemanticItem> items;
    // A node holds its own id and then its parent's id; an empty parent makes it a root.
    std::optional<TerminalSemanticParser::Node> node{};
    std::optional<std::string> turn{};
    // The number of turns to take back, not a turn id.
    std::optional<std::int64_t> rollback{};
};

// Stores one record the way a parser run would hand it over. The parser starts from the context
// left by the previous append, so a record without a node keeps the old leaf and one without a
// turn keeps the old turn. An exception from `append` passes through to the caller, and the
// refusal tests depend on that.
void appendRecord(Index& index, const IndexRecord& record, TerminalProvider provider) {
    TerminalSemanticParser parser(provider);
    parser.context = index.state().context;
    // The leaf follows the newest node even when that node was stored before, so appending an old
    // node again moves the conversation back to it.
    if (record.node) parser.context.leaf = record.node->id;
    if (record.turn) parser.context.turn = record.turn;
    parser.changes = record.items;
    parser.node = record.node;
    parser.rollbackTurns = record.rollback;
    // Each record moves the log offset on by 10, whether or not its items change anything. Tests
    // can therefore work out offsets by counting records: five appends add 50.
    index.append(parser, index.state().offset + 10, Bytes{'x'});
}

// Runs SQL on the index file through a connection of its own and returns the rows as text.
std::vector<std::string> sqliteRows(const fs::path& file, const std::string& sql) {
    sqlite3* connection = nullptr;
    // Without the create flag, a wrong path fails this check instead of leaving a new empty
    // database behind.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_exec(
        connection, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
            std::string row;
            // Columns are joined with a bar and NULL becomes empty text, so a row of 65536 and
            // NULL reads as "65536|". A statement that yields no rows, such as an UPDATE, gives an
            // empty list.
            for (int column = 0; column < columns; ++column)
                row += (column ? "|" : "") + std::string(values[column] ? values[column] : "");
            static_cast<std::vector<std::string>*>(out)->push_back(row);
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(connection);
    return rows;
}

fs::path indexFile(const fs::path& folder, TerminalProvider provider, const std::string& id) {
    return folder / (Index::fileName(provider, id) + ".sqlite");
}

TEST(TerminalNativeHistoryIndexFileTest, NamesTheFileAfterProviderAndIdentity) {
    // The hash covers the provider's name, a colon and the identity. The length 8 counts the
    // characters of "claude:X" and leaves out the terminating zero.
    EXPECT_EQ(
        Index::fileName(TerminalProvider::claude, "X"),
        "native-" + sha256Hex(ByteView(reinterpret_cast<const std::uint8_t*>("claude:X"), 8)));
    EXPECT_NE(Index::fileName(TerminalProvider::claude, "X"),
              Index::fileName(TerminalProvider::codex, "X"));
    // The check for derived names is given the name with its extension, as it appears in the
    // folder, whereas `fileName` returns the name without it.
    EXPECT_TRUE(
        Index::isDerivedFileName(Index::fileName(TerminalProvider::codex, "X") + ".sqlite"));
}

TEST(TerminalNativeHistoryIndexFileTest, OneObjectPerFileAtATime) {
    TempFolder temp;
    // Held by pointer so that the test can give the file up in the middle, while `other` stays
    // open.
    auto first = std::make_unique<Index>(temp / "history", TerminalProvider::claude, "X");
    try {
        Index second(temp / "history", TerminalProvider::claude, "X");
        FAIL() << "opened twice";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::storage);
    }
    Index other(temp / "history", TerminalProvider::codex, "X");  // another file
    // Destroying the first object releases the file. The same arguments that were refused above
    // must now open it.
    first.reset();
    EXPECT_NO_THROW(Index(temp / "history", TerminalProvider::claude, "X"));
}

TEST(TerminalNativeHistoryIndexFileTest, RefusesTheShellAndInvalidIdentities) {
    TempFolder temp;
    // One case per reason for refusal: a provider that has no index, an identity with a path
    // separator, and an empty identity.
    for (auto [provider, id] : {std::pair{TerminalProvider::shell, std::string("X")},
                                std::pair{TerminalProvider::claude, std::string("a/b")},
                                std::pair{TerminalProvider::codex, std::string()}}) {
        try {
            Index index(temp / "history", provider, id);
            FAIL() << id;
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
        }
    }
    // Refusal has to come before anything touches the disk, so not even the folder may exist after
    // three failed attempts.
    EXPECT_FALSE(fs::exists(temp / "history"));
}

TEST(TerminalNativeHistoryIndexFileTest, RebuildsAnyStateButTheCurrentLayout) {
    struct Case {
        // Text that replaces the saved state, or empty to leave the state alone.
        std::string body;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"", true},  // the state as saved
        {R"({"schemaVersion":8,"generation":"G","revision":1,"offset":0,"header":"","boundary":"","context":{}})",
         false},
        // The layout before the active chain was kept in a table of its own.
        {R"({"schemaVersion":9,"generation":"G","revision":1,"offset":0,"header":"","boundary":"","context":{}})",
         false},
        {R"({"generation":"G","revision":1,"offset":0,"header":"","boundary":"","context":{}})",
         false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        TempFolder temp;
        std::string generation;
        {
            // The inner scope closes the index before its state is edited, and the file has to be
            // free again for the second open below.
            Index index(temp / "history", TerminalProvider::codex, "X");
            appendRecord(index, {{indexItem("a", Kind::answer, "hello")}}, TerminalProvider::codex);
            generation = index.state().generation;
        }
        const fs::path file = indexFile(temp / "history", TerminalProvider::codex, "X");
        // The bodies contain no single quotes, so they can be placed directly in the SQL literal.
        // The cast stores them as bytes rather than as text.
        if (!c.body.empty())
            sqliteRows(file, "UPDATE metadata SET body=CAST('" + c.body + "' AS BLOB)");
        Index index(temp / "history", TerminalProvider::codex, "X");
        // The generation tells a kept index from a rebuilt one. A kept index still lists its
        // single item, while a rebuilt one has a new generation and no items, even though its
        // state is again of the current schema version.
        EXPECT_EQ(index.state().generation == generation, c.kept);
        EXPECT_EQ(index.manifest(0, true, false, 10).size(), c.kept ? 1u : 0u);
        EXPECT_EQ(index.state().schemaVersion, Index::schemaVersion);
    }
}

TEST(TerminalNativeHistoryIndexFileTest, GarbageFilesAreMovedAsideAndTheIndexStartsEmpty) {
    TempFolder temp;
    const fs::path folder = temp / "history";
    fs::create_directory(folder);
    // The folder is made here because the garbage must be in place before the index first opens.
    // It is given access for its owner alone.
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path file = indexFile(folder, TerminalProvider::claude, "X");
    // Both the database and its write-ahead log are filled with bytes that are not SQLite data.
    // Each stream closes at the end of its pass, so the bytes are on file before the index opens.
    for (const std::string suffix : {"", "-wal"}) {
        std::ofstream out(file.string() + suffix, std::ios::binary);
        out << std::string(4096, '#');
    }
    Index index(folder, TerminalProvider::claude, "X");
    EXPECT_EQ(index.state().revision, 0u);
    std::size_t damaged = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("damaged-")) ++damaged;
    // Two garbage files leave a single entry with the damaged prefix at the top of the folder.
    EXPECT_EQ(damaged, 1u);
    // The journal mode is stored in the database file, so a separate connection can confirm that
    // the replacement was set up like any other index.
    EXPECT_EQ(sqliteRows(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// A piece holds at most 65,536 UTF-8 bytes, but its offset counts UTF-16 units. With 65,534
// letters and a four-byte scalar, a cut at the limit would fall inside the scalar, so the first
// piece stops at 65,534. With 65,532 letters the scalar fits exactly, and the following "b" starts
// at unit 65,532 + 2 = 65,534 although 65,536 bytes precede it.
TEST(TerminalNativeHistoryIndexWriteTest, CutsTextIntoPiecesWithoutSplittingAScalar) {
    struct Case {
        std::string text;
        std::vector<std::string> offsetsAndSizes;  // "textOffset|length(body text)"
    };
    const std::string fourBytes = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    const std::vector<Case> cases = {
        {std::string(65'536, 'a'), {"0|65536"}},
        {std::string(65'537, 'a'), {"0|65536", "65536|1"}},
        {std::string(65'534, 'a') + fourBytes, {"0|65534", "65534|4"}},
        {std::string(65'532, 'a') + fourBytes + "b", {"0|65536", "65534|1"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        TempFolder temp;
        Index index(temp / "history", TerminalProvider::codex, "X");
        appendRecord(index, {{indexItem("a", Kind::answer, c.text)}}, TerminalProvider::codex);
        // The budget is far larger than any of the texts, so one page returns all their pieces and
        // the result depends on the cutting alone.
        const Index::PiecePage page = index.read({"a"}, 0, 1 << 30);
        std::vector<std::string> seen;
        std::string whole;
        for (const TerminalStoredHistoryPiece& piece : page.pieces) {
            seen.push_back(std::to_string(*piece.textOffset) + "|" +
                           std::to_string(piece.item.text.size()));
            whole += piece.item.text;
        }
        EXPECT_EQ(seen, c.offsetsAndSizes);
        EXPECT_EQ(whole, c.text);
        // The manifest's part count must agree with the pieces that can be read. Empty text has no
        // pieces, yet its item is still listed, with zero parts.
        EXPECT_EQ(index.manifest(0, true, false, 1).at(0).parts,
                  static_cast<std::int64_t>(c.offsetsAndSizes.size()));
    }
}

// The revision of each item, by id, as the change feed reports them.
std::map<std::string, std::uint64_t> itemRevisions(const Index& index) {
    std::map<std::string, std::uint64_t> revisions;
    // Asking for changes since 0 covers every stored item, up to 256 of them. Items and revisions
    // are parallel lists, matched by position.
    const Index::ChangePage page = index.changes(0, 256);
    for (std::size_t at = 0; at < page.items.size(); ++at)
        revisions[page.items[at].id] = page.revisions[at];
    return revisions;
}

TEST(TerminalNativeHistoryIndexWriteTest, RevisionsMoveOnlyWithTheStoredShape) {
    TempFolder temp;
    Index index(temp / "history", TerminalProvider::codex, "X");
    TerminalSemanticItem tool = indexItem("t", Kind::activity, "ls -la");
    tool.summary = "ls";
    // Revisions are handed out per item in record order, so the prompt gets 1 and the tool gets 2.
    appendRecord(index, {{indexItem("p", Kind::prompt, "hi"), tool}}, TerminalProvider::codex);
    const std::vector<TerminalSegmentDescriptor> first = index.manifest(0, true, false, 10);
    EXPECT_EQ(itemRevisions(index), (std::map<std::string, std::uint64_t>{{"p", 1}, {"t", 2}}));

    appendRecord(index, {{tool}}, TerminalProvider::codex);  // identical
    // The log offset has moved on, but an item stored again without a change uses up no revision,
    // so readers of the change feed are not sent it again.
    EXPECT_EQ(index.state().revision, 2u);
    EXPECT_EQ(index.manifest(0, true, false, 10), first);

    tool.summary = "ls again";
    appendRecord(index, {{tool}}, TerminalProvider::codex);
    const std::vector<TerminalSegmentDescriptor> after = index.manifest(0, true, false, 10);
    EXPECT_EQ(itemRevisions(index).at("t"), 3u);
    // An item keeps its place in the conversation when it is rewritten. Only its revision moves,
    // from 2 to 3, which is how the change feed picks up the new summary.
    EXPECT_EQ(after[1].sequence, first[1].sequence);
    EXPECT_EQ(after[1].version, first[1].version);  // a summary is not content
    EXPECT_EQ(after[1].summary, "ls again");
}

// The first record takes revisions 1 and 2, the second 3 to 5. Rolling back one turn marks the
// three items of T2 and gives them the fresh revisions 6 to 8 in their old order, so the change
// feed reports them. The items of T1 keep their revisions.
TEST(TerminalNativeHistoryIndexWriteTest, ARollbackMarksTheNewestPromptTurn) {
    TempFolder temp;
    Index index(temp / "history", TerminalProvider::codex, "X");
    appendRecord(index,
                 {{indexItem("p1", Kind::prompt, "one"), indexItem("a1", Kind::answer, "1")},
                  std::nullopt,
                  "T1"},
                 TerminalProvider::codex);
    appendRecord(index,
                 {{indexItem("p2", Kind::prompt, "two"), indexItem("a2", Kind::answer, "2"),
                   indexItem("u2", Kind::update, "2+")},
                  std::nullopt,
                  "T2"},
                 TerminalProvider::codex);
    // A new index starts unsettled, and while it is unsettled a rewritten item leaves the
    // generation alone. Settling it first lets the comparison below show that the rollback itself
    // brings a new generation.
    index.state().settled = true;
    const std::string generation = index.state().generation;
    appendRecord(index, {{}, std::nullopt, "T2", 1}, TerminalProvider::codex);
    EXPECT_NE(index.state().generation, generation);
    const std::map<std::string, std::uint64_t> revisions = itemRevisions(index);
    EXPECT_EQ(revisions.at("p2"), 6u);
    EXPECT_EQ(revisions.at("a2"), 7u);
    EXPECT_EQ(revisions.at("u2"), 8u);
    EXPECT_EQ(revisions.at("a1"), 2u);
    std::vector<bool> previous;
    for (const TerminalSegmentDescriptor& item : index.manifest(0, true, false, 10))
        previous.push_back(item.previousVersion);
    EXPECT_EQ(previous, (std::vector<bool>{false, false, true, true, true}));
    // Prompts-only skips the rolled-back prompt.
    const std::vector<TerminalSegmentDescriptor> prompts = index.manifest(0, true, true, 10);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].id, "p1");
}

// Rewriting an item gives a new generation only if the index is settled and the stored item was
// not marked incomplete. An incomplete item is expected to grow, so a new revision is enough for
// it. An item with no completion at all is treated like a finished one.
TEST(TerminalNativeHistoryIndexWriteTest, GenerationChangesOnlyWhereRevisionsCannotTell) {
    struct Case {
        const char* name;
        std::optional<bool> settled;
        // The completion of the item as first stored. The later rewrite is completed in every
        // case, so the stored value decides the outcome.
        std::optional<bool> storedCompletion;
        bool changes;
    };
    const std::vector<Case> cases = {
        {"catching up", false, true, false},
        {"settled, complete item rewritten", true, true, true},
        {"settled, incomplete item grown", true, false, false},
        {"settled, item without completion rewritten", true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        Index index(temp / "history", TerminalProvider::codex, "X");
        EXPECT_EQ(index.state().settled, false);
        // `state()` gives access to the live state, so the next append already works with this
        // value without a save.
        index.state().settled = c.settled;
        appendRecord(index, {{indexItem("a", Kind::answer, "first", c.storedCompletion)}},
                     TerminalProvider::codex);
        const std::string generation = index.state().generation;
        appendRecord(index, {{indexItem("b", Kind::answer, "new")}}, TerminalProvider::codex);
        EXPECT_EQ(index.state().generation, generation);  // new items never change it
        appendRecord(index, {{indexItem("a", Kind::answer, "first, longer")}},
                     TerminalProvider::codex);
        EXPECT_EQ(index.state().generation != generation, c.changes);
    }
}

TEST(TerminalNativeHistoryIndexWriteTest, AnAppendWithABadItemStoresNothing) {
    TempFolder temp;
    Index index(temp / "history", TerminalProvider::codex, "X");
    appendRecord(index, {{indexItem("a", Kind::answer, "kept")}}, TerminalProvider::codex);
    const Index::State before = index.state();
    // The valid item comes first on purpose: it would be stored already if items were written one
    // by one without a transaction around them.
    std::vector<TerminalSemanticItem> bad = {indexItem("b", Kind::answer, "fine"),
                                             indexItem("c", Kind::answer, "summary on an answer")};
    bad[1].summary = "not allowed";
    try {
        // The record also carries a node, a turn and a rollback, so that each kind of effect would
        // show up if the append were applied in part.
        appendRecord(index, {bad, TerminalSemanticParser::Node{"n", ""}, "T", 1},
                     TerminalProvider::codex);
        FAIL() << "stored";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::invalid);
    }
    // The state in memory must be undone along with the file: context, offset, revision and
    // generation are all compared here.
    EXPECT_EQ(index.state(), before);
    EXPECT_EQ(index.manifest(0, true, false, 10).size(), 1u);
    EXPECT_EQ(index.changes(0, 10).revision, before.revision);
    // What is on disk agrees: reopening gives the same state.
    const fs::path file = indexFile(temp / "history", TerminalProvider::codex, "X");
    // The first record had no node, so a count of 0 shows that node "n" of the refused record was
    // not written.
    EXPECT_EQ(sqliteRows(file, "SELECT count(*) FROM nodes"), std::vector<std::string>{"0"});
}

TEST(TerminalNativeHistoryIndexWriteTest, TheStateSurvivesReopeningBitForBit) {
    TempFolder temp;
    Index::State saved;
    {
        Index index(temp / "history", TerminalProvider::claude, "X");
        // The header contains a zero byte and 0xFF, which would be lost or altered if it were
        // saved as plain text.
        index.reset(Bytes{'h', 0, 0xFF});
        TerminalSemanticParser parser(TerminalProvider::claude);
        parser.context.leaf = "U2";
        // These dates have fractions that a double cannot hold exactly. They come back equal only
        // if saving keeps their full precision.
        parser.context.activity =
            TerminalNativeActivity{true, ReferenceDate{787'104'000.123456789}, ReferenceDate{0.1}};
        parser.changes = {indexItem("U1", Kind::prompt, "hello")};
        parser.node = TerminalSemanticParser::Node{"U1", ""};
        index.append(parser, 1234, Bytes{0, 1, 2});
        index.state().settled = true;
        // Changing `state()` directly alters only the object in memory. Without this call the
        // settled flag set after the append would be missing when the file is reopened.
        index.saveState();
        saved = index.state();
    }
    Index again(temp / "history", TerminalProvider::claude, "X");
    EXPECT_EQ(again.state(), saved);
}

// Items 1 to n, each its own record.
void appendAnswers(Index& index, int count) {
    // Numbering starts at 1 on every call, so a second call with a larger count first repeats the
    // earlier items unchanged and then adds the new ones.
    for (int at = 1; at <= count; ++at)
        appendRecord(index, {{indexItem("i" + std::to_string(at), Kind::answer, "text")}},
                     TerminalProvider::codex);
}

// The second argument picks the direction. When true, the window runs forward from the position;
// when false, it takes the items just before it, so position 100 with limit 3 gives 97, 98 and 99,
// and position 0 gives nothing. The limit must lie between 1 and 256 and the position must not be
// negative.
TEST(TerminalNativeHistoryIndexQueryTest, ManifestsWindowAroundAPosition) {
    TempFolder temp;
    Index index(temp / "history", TerminalProvider::codex, "X");
    appendAnswers(index, 300);
    const auto firsts = index.manifest(0, true, false, 256);
    ASSERT_EQ(firsts.size(), 256u);
    EXPECT_EQ(firsts.front().sequence, 1);
    EXPECT_EQ(firsts.back().sequence, 256);
    EXPECT_TRUE(index.manifest(0, false, false, 256).empty());
    const auto older = index.manifest(100, false, false, 3);
    ASSERT_EQ(older.size(), 3u);
    EXPECT_EQ(older.front().sequence, 97);  // ascending, closest to `before`
    EXPECT_EQ(older.back().sequence, 99);
    for (auto [before, limit] : {std::pair{-1, 1}, std::pair{0, 0}, std::pair{0, 257}})
        EXPECT_THROW(index.manifest(before, true, false, limit), TerminalFailure);
}

TEST(TerminalNativeHistoryIndexQueryTest, ChangePagesContinueWhereTheyStopped) {
    TempFolder temp;
    Index index(temp / "history", TerminalProvider::codex, "X");
    appendAnswers(index, 2);  // revisions 1, 2
    // Everything up to revision 2 counts as already known to the reader.
    const std::uint64_t since = index.state().revision;
    // Three newer changes, stored so that revision order differs from sequence order.
    appendRecord(index,
                 {{indexItem("i2", Kind::answer, "changed"), indexItem("i3", Kind::answer, "x"),
                   indexItem("i1", Kind::answer, "changed too")}},
                 TerminalProvider::codex);
    const Index::ChangePage first = index.changes(since, 2);
    ASSERT_EQ(first.items.size(), 2u);
    EXPECT_EQ(first.items[0].id, "i2");  // revision 3, sequence 2
    EXPECT_EQ(first.items[1].id, "i3");  // revision 4, sequence 3
    EXPECT_EQ(first.revisions, (std::vector<std::uint64_t>{3, 4}));
    // A page reports the revision of its last item, not the newest in the index. Passing 4 back as
    // the next starting point yields revision 5, the item that did not fit; reporting 5 here would
    // skip it.
    EXPECT_EQ(first.revision, 4u);
    const Index::ChangePage second = index.changes(first.revision, 2);
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_EQ(second.items[0].id, "i1");
    EXPECT_EQ(second.revision, index.state().revision);
    const Index::ChangePage above = index.changes(1000, 2);
    EXPECT_TRUE(above.items.empty());
    // A starting point beyond the newest revision comes back as it was given, so a reader's
    // position never moves backwards.
    EXPECT_EQ(above.revision, 1000u);
}

// Pieces come back in the order of the conversation, whatever the order of the request, while the
// starting part applies only to the id named first. The text of three full pieces plus 10 bytes is
// cut into parts 0 to 3.
TEST(TerminalNativeHistoryIndexQueryTest, ReadsPiecesInConversationOrderWithinABudget) {
    TempFolder temp;
    Index index(temp / "history", TerminalProvider::codex, "X");
    const std::string big(65'536 * 3 + 10, 'a');  // four pieces
    appendRecord(index, {{indexItem("A", Kind::answer, big), indexItem("B", Kind::answer, "bee")}},
                 TerminalProvider::codex);
    const Index::PiecePage page = index.read({"B", "A"}, 2, 1 << 30);
    // "B" comes first in the request, so it is read from part 2 on, and it has only part 0.
    ASSERT_EQ(page.pieces.size(), 4u);
    for (std::int64_t part = 0; part < 4; ++part) {
        EXPECT_EQ(page.pieces[part].item.id, "A");
        EXPECT_EQ(page.pieces[part].part, part);
        EXPECT_EQ(page.pieces[part].parts, 4);
    }

    // Now "A" is the first id, so its parts 0 and 1 are skipped. Part 2 starts at 2 × 65,536 =
    // 131,072, since each of these letters is one UTF-16 unit, and part 3 holds the last 10. "B"
    // is read whole.
    const Index::PiecePage resumed = index.read({"A", "B"}, 2, 1 << 30);
    ASSERT_EQ(resumed.pieces.size(), 3u);
    EXPECT_EQ(resumed.pieces[0].part, 2);
    EXPECT_EQ(*resumed.pieces[0].textOffset, 131'072);
    EXPECT_EQ(resumed.pieces[1].item.text, std::string(10, 'a'));
    EXPECT_EQ(resumed.pieces[2].item.text, "bee");
    EXPECT_FALSE(resumed.next);

    // A first piece over the budget comes alone, the next one named.
    const Index::PiecePage small = index.read({"A"}, 0, 100);
    ASSERT_EQ(small.pieces.size(), 1u);
    ASSERT_TRUE(small.next);
    EXPECT_EQ(*small.next, (Index::PiecePosition{1, 1}));
    EXPECT_THROW(index.read({}, 0, 1), TerminalFailure);
    EXPECT_THROW(index.read({"A"}, -1, 1), TerminalFailure);
}

TEST(TerminalNativeHistoryIndexQueryTest, ATamperedPieceFailsTheRead) {
    TempFolder temp;
    Index index(temp / "history", TerminalProvider::codex, "X");
    appendRecord(index, {{indexItem("A", Kind::answer, "text")}}, TerminalProvider::codex);
    // Only the body is replaced, and the digest beside it keeps its old value. The streams test
    // below replaces both, and its bodies read back.
    sqliteRows(indexFile(temp / "history", TerminalProvider::codex, "X"),
               "UPDATE pieces SET body=X'00'");
    try {
        index.read({"A"}, 0, 100);
        FAIL() << "read";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::storage);
    }
}

// A piece's body is any complete stream of its text, as every encoder that wrote the file chose
// it: stored bytes, LZVN or LZFSE blocks, or several blocks after one another.
TEST(TerminalNativeHistoryIndexQueryTest, PiecesReadBackFromEveryKindOfStream) {
    std::string prose;
    // Repeating number patterns give text that compresses well and is the same on every run. It
    // stays far below the size of one piece, so each item has a single row in the piece table.
    for (int word = 0; prose.size() < 9000; ++word)
        prose += "word" + std::to_string(word % 97) + (word % 13 == 0 ? ".\n" : " ");
    struct Text {
        const char* name;
        std::string text;
    };
    const std::vector<Text> texts = {
        {"one scalar", "\xC3\xA9"},
        {"a short answer", "Done: the tests pass."},
        {"prose of several kilobytes", prose},
    };
    using lzfse::BlockKind;
    const std::vector<BlockKind> kinds = {BlockKind::automatic, BlockKind::raw, BlockKind::lzvn,
                                          BlockKind::lzfse};
    for (const Text& t : texts) {
        for (BlockKind kind : kinds) {
            SCOPED_TRACE(std::string(t.name) + " as kind " + std::to_string(int(kind)));
            TempFolder temp;
            {
                Index index(temp / "history", TerminalProvider::codex, "X");
                appendRecord(index, {{indexItem("A", Kind::answer, t.text)}},
                             TerminalProvider::codex);
            }
            Bytes body = lzfse::encode(asBytes(t.text), {kind});
            if (kind == BlockKind::raw && t.text.size() > 1) {
                // Two stored blocks: the reader joins what they hold.
                const std::size_t half = t.text.size() / 2;
                body = lzfse::encode(asBytes(t.text).first(half), {kind});
                // The marker that ends an LZFSE stream is 4 bytes long. Left in the middle, it
                // would end decoding after the first half.
                body.resize(body.size() - 4);  // without its end-of-stream block
                const Bytes rest = lzfse::encode(asBytes(t.text).subspan(half), {kind});
                body.insert(body.end(), rest.begin(), rest.end());
            }
            // The stored digest is taken over the encoded body, not over the text, so it has to be
            // worked out again for every stream that is swapped in.
            const Sha256Digest digest = sha256(body);
            sqliteRows(indexFile(temp / "history", TerminalProvider::codex, "X"),
                       "UPDATE pieces SET body=X'" + hexEncode(body) + "', digest=X'" +
                           hexEncode(digest) + "'");
            // A fresh index reads the altered file, so nothing can come from memory of the text
            // that was appended.
            Index index(temp / "history", TerminalProvider::codex, "X");
            const Index::PiecePage page = index.read({"A"}, 0, 1 << 20);
            ASSERT_EQ(page.pieces.size(), 1u);
            EXPECT_EQ(page.pieces[0].item.text, t.text);
        }
    }
}

// For Claude, an item counts as a previous version when its node is not on the path from the leaf
// to the root. That path is A2, P2, P1, so only A1 is flagged. For Codex the same tree flags
// nothing, because position in the tree does not count there.
TEST(TerminalNativeHistoryIndexQueryTest, ItemsOffTheActiveBranchArePreviousVersions) {
    struct Case {
        TerminalProvider provider;
        // One flag per item in the order stored: P1, A1, P2, A2.
        std::vector<bool> previous;
        std::vector<std::string> prompts;
    };
    // The tree: root P1 → A1, then a fork from P1: P2 → A2; the leaf is A2.
    for (const Case& c :
         {Case{TerminalProvider::claude, {false, true, false, false}, {"P1", "P2"}},
          Case{TerminalProvider::codex, {false, false, false, false}, {"P1", "P2"}}}) {
        TempFolder temp;
        Index index(temp / "history", c.provider, "X");
        using Node = TerminalSemanticParser::Node;
        appendRecord(index, {{indexItem("P1", Kind::prompt, "one")}, Node{"P1", ""}}, c.provider);
        appendRecord(index, {{indexItem("A1", Kind::answer, "1")}, Node{"A1", "P1"}}, c.provider);
        appendRecord(index, {{indexItem("P2", Kind::prompt, "two")}, Node{"P2", "P1"}}, c.provider);
        appendRecord(index, {{indexItem("A2", Kind::answer, "2")}, Node{"A2", "P2"}}, c.provider);
        std::vector<bool> previous;
        for (const TerminalSegmentDescriptor& item : index.manifest(0, true, false, 10))
            previous.push_back(item.previousVersion);
        EXPECT_EQ(previous, c.previous);
        std::vector<std::string> prompts;
        for (const TerminalSegmentDescriptor& item : index.manifest(0, true, true, 10))
            prompts.push_back(item.id);
        EXPECT_EQ(prompts, c.prompts);
        // Reading pieces must give the same flag as the manifest. A1 is the second item, hence
        // index 1.
        EXPECT_EQ(index.read({"A1"}, 0, 100).pieces.at(0).previousVersion, c.previous[1]);
    }
}

// The previous-version flag as a recursive walk of the tree from the leaf computes it in every
// statement, read beside the index's own queries: "id:flag" per item, in sequence order (prompts
// only: the prompts that count), or in revision order for the changes.
std::vector<std::string> walkedFlags(const fs::path& file, const std::string& leaf, bool claude,
                                     bool promptsOnly, bool byRevision) {
    // The walk starts at the leaf and adds parents until it reaches an empty one. UNION drops ids
    // already found, which lets the walk end when the tree has a cycle. A parent that has no row
    // of its own still joins the set, but the walk stops there. The parameters are the leaf,
    // whether the tree counts, and whether only prompts are wanted.
    const std::string sql =
        "WITH RECURSIVE active(id) AS (SELECT ?1 UNION SELECT parent FROM nodes JOIN active ON "
        "nodes.id=active.id WHERE parent!='') SELECT items.id || ':' || (items.previous=1 OR "
        "(?2=1 AND items.node NOT IN (SELECT id FROM active))) FROM items JOIN versions ON "
        "versions.item=items.sequence WHERE (?3=0 OR (items.kind='prompt' AND items.previous=0 "
        "AND (?2=0 OR items.node IN (SELECT id FROM active)))) ORDER BY " +
        std::string(byRevision ? "items.revision" : "items.sequence");
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_text(statement, 1, leaf.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 2, claude ? 1 : 0);
    sqlite3_bind_int(statement, 3, promptsOnly ? 1 : 0);
    std::vector<std::string> rows;
    while (sqlite3_step(statement) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    // The statement goes first, since SQLite refuses to close a connection that still has
    // unfinished statements.
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return rows;
}

std::vector<std::string> indexFlags(const std::vector<TerminalSegmentDescriptor>& items) {
    std::vector<std::string> rows;
    // Builds the same "id:0" or "id:1" text as the SQL, so both sides compare as plain strings.
    for (const TerminalSegmentDescriptor& item : items)
        rows.push_back(item.id + ":" + (item.previousVersion ? "1" : "0"));
    return rows;
}

TEST(TerminalNativeHistoryIndexQueryTest, TheKeptChainFlagsWhatAWalkOfTheTreeFlags) {
    using Node = TerminalSemanticParser::Node;
    // Each record moves the leaf in another way; the flags of every query must stay those of a
    // walk of the tree from the leaf after each of them.
    const struct {
        const char* what;
        IndexRecord record;
    } records[] = {
        {"a record of no node first", {{indexItem("X0", Kind::update, "x0")}}},
        {"a root prompt", {{indexItem("P1", Kind::prompt, "one")}, Node{"P1", ""}}},
        {"its answer", {{indexItem("A1", Kind::answer, "1")}, Node{"A1", "P1"}}},
        {"the next turn", {{indexItem("P2", Kind::prompt, "two")}, Node{"P2", "A1"}}},
        {"its answer", {{indexItem("A2", Kind::answer, "2")}, Node{"A2", "P2"}}},
        {"a rewind to an earlier node",
         {{indexItem("P3", Kind::prompt, "three")}, Node{"P3", "A1"}}},
        {"on the new branch", {{indexItem("A3", Kind::answer, "3")}, Node{"A3", "P3"}}},
        {"a record of no node", {{indexItem("X", Kind::update, "x")}}},
        {"a parent the tree does not hold",
         {{indexItem("Q2", Kind::prompt, "q2")}, Node{"Q2", "Q1"}}},
        {"that parent arrives", {{indexItem("Q1", Kind::prompt, "q1")}, Node{"Q1", "A3"}}},
        {"back to an ancestor", {{}, Node{"A3", "P3"}}},
        {"a node on the chain moves", {{indexItem("P3", Kind::prompt, "three")}, Node{"P3", "A2"}}},
        {"a child after the move", {{indexItem("A4", Kind::answer, "4")}, Node{"A4", "P3"}}},
        {"a rollback", {{}, std::nullopt, std::nullopt, 1}},
        {"a cycle", {{indexItem("P1", Kind::prompt, "one")}, Node{"P1", "A4"}}},
        {"past the cycle", {{indexItem("A5", Kind::answer, "5")}, Node{"A5", "P1"}}},
    };
    for (const TerminalProvider provider : {TerminalProvider::claude, TerminalProvider::codex}) {
        TempFolder temp;
        Index index(temp / "history", provider, "X");
        const fs::path file = indexFile(temp / "history", provider, "X");
        const bool claude = provider == TerminalProvider::claude;
        index.reset(Bytes{'h'});  // as a scan starts an index over for a log it did not index
        // The index is carried from record to record, so the order matters. For Claude, P3 under
        // A1 makes the chain P3, A1, P1 and drops P2 and A2. Q2 under the unknown Q1 leaves only
        // Q2 and Q1. When Q1 arrives under A3 it becomes the leaf and Q2 drops off. Moving P3
        // under A2 brings P2 and A2 back and drops A3. The last steps close a loop through P1 and
        // then grow from it.
        for (const auto& each : records) {
            SCOPED_TRACE(std::string(json::rawText(provider)) + ", after " + each.what);
            appendRecord(index, each.record, provider);
            // Before the first node arrives there is no leaf, and the walk then starts from the
            // empty id.
            const std::string leaf = index.state().context.leaf.value_or("");
            EXPECT_EQ(indexFlags(index.manifest(0, true, false, 256)),
                      walkedFlags(file, leaf, claude, false, false));
            EXPECT_EQ(indexFlags(index.manifest(0, true, true, 256)),
                      walkedFlags(file, leaf, claude, true, false));
            // Position 1,000 lies past every item here, so this finds the last one. One past its
            // sequence makes the backward query cover the whole conversation, and its flags can be
            // compared with those of the forward query.
            const std::int64_t end = index.manifest(1'000, false, false, 1).back().sequence + 1;
            EXPECT_EQ(indexFlags(index.manifest(end, false, false, 256)),
                      walkedFlags(file, leaf, claude, false, false));
            std::vector<TerminalSegmentDescriptor> changed = index.changes(0, 256).items;
            std::vector<std::string> byRevision = walkedFlags(file, leaf, claude, false, true);
            // Both lists are sorted before they are compared, so this checks which items are
            // reported and with what flag. The order of change pages is covered by the test of
            // their paging.
            std::sort(byRevision.begin(), byRevision.end());
            std::vector<std::string> changes = indexFlags(changed);
            std::sort(changes.begin(), changes.end());
            EXPECT_EQ(changes, byRevision);
            std::vector<std::string> ids;
            for (const TerminalSegmentDescriptor& item : changed)
                ids.push_back(item.id);
            std::vector<std::string> read;
            // One read takes a limited number of ids, so they are requested in batches. Each text
            // is short enough for one piece, so every item adds exactly one row.
            for (std::size_t at = 0; at < ids.size(); at += Index::maximumReadItems) {
                const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                   ids.size(), at + Index::maximumReadItems));
                for (const TerminalStoredHistoryPiece& piece :
                     index.read({ids.begin() + static_cast<std::ptrdiff_t>(at), end}, 0, 1 << 20)
                         .pieces)
                    read.push_back(piece.item.id + ":" + (piece.previousVersion ? "1" : "0"));
            }
            EXPECT_EQ(read, walkedFlags(file, leaf, claude, false, false));
        }
    }
}

TEST(TerminalNativeHistoryIndexWriteTest, ATransactionHoldsManyRecordsAndIsSeenWhole) {
    TempFolder temp;
    const fs::path file = indexFile(temp / "history", TerminalProvider::codex, "X");
    // Kept in an optional so that the test can close the index and open it again under the same
    // name.
    std::optional<Index> index(std::in_place, temp / "history", TerminalProvider::codex, "X");
    appendAnswers(*index, 2);
    const std::uint64_t offset = index->state().offset;

    index->begin();
    appendAnswers(*index, 5);  // i1 and i2 again, unchanged, then i3 to i5
    // A refused record leaves the transaction as it was.
    TerminalSemanticItem bad = indexItem("bad", Kind::prompt, "x");
    bad.summary = "a prompt has no summary";
    const Index::State before = index->state();
    // Only the refused record is undone. The items added earlier in the open transaction survive,
    // as the count of 5 after the commit shows.
    EXPECT_THROW(appendRecord(*index, {{bad}}, TerminalProvider::codex), TerminalFailure);
    EXPECT_EQ(index->state(), before);
    // Another connection sees neither the items nor the state before the commit.
    EXPECT_EQ(sqliteRows(file, "SELECT count(*) FROM items"), std::vector<std::string>{"2"});
    index->commit();
    EXPECT_EQ(sqliteRows(file, "SELECT count(*) FROM items"), std::vector<std::string>{"5"});
    // All five records count, including the two that changed nothing: 5 × 10 = 50. The refused
    // record adds nothing.
    EXPECT_EQ(index->state().offset, offset + 50);

    // A rolled-back transaction leaves the file and the state as they were.
    const Index::State kept = index->state();
    index->begin();
    // This would add i6 and i7 and move the offset on by 70. The rollback has to undo both, in
    // memory as well as on disk.
    appendAnswers(*index, 7);
    index->rollback();
    EXPECT_EQ(index->state(), kept);
    EXPECT_EQ(index->manifest(0, true, false, 256).size(), 5u);
    index.reset();
    index.emplace(temp / "history", TerminalProvider::codex, "X");
    // The reopened index reads its state from the file, so equality shows that the rollback left
    // memory and disk in agreement.
    EXPECT_EQ(index->state(), kept);
}

TEST(TerminalNativeHistoryIndexQueryTest, AnotherProgramReadsTheItemsAndModes) {
    TempFolder temp;
    const fs::path folder = temp / "history";
    {
        Index index(folder, TerminalProvider::claude, "X");
        TerminalSemanticItem ask = indexItem("U2:1", Kind::interaction, "Which one?");
        appendRecord(index, {{indexItem("U1", Kind::prompt, "hello")}, {{"U1", ""}}},
                     TerminalProvider::claude);
        // One record may store several items under one node: U2:0 and U2:1 both belong to node U2
        // and keep the order in which they were given.
        appendRecord(index, {{indexItem("U2:0", Kind::answer, "Let me ask."), ask}, {{"U2", "U1"}}},
                     TerminalProvider::claude);
        const fs::path file = indexFile(folder, TerminalProvider::claude, "X");
        EXPECT_EQ(sqliteRows(file, "select id,kind from items order by sequence"),
                  (std::vector<std::string>{"U1|prompt", "U2:0|answer", "U2:1|interaction"}));
        EXPECT_EQ(sqliteRows(file, "pragma journal_mode"), std::vector<std::string>{"wal"});
        // The index is still open here. SQLite normally removes the write-ahead log when the last
        // connection closes, so checking after the scope ends would find no such file.
        for (const std::string suffix : {"", "-wal"}) {
            struct stat status {};
            ASSERT_EQ(::stat((file.string() + suffix).c_str(), &status), 0);
            // Both files hold conversation text, so only their owner may read or write them. The
            // mask keeps the permission bits and drops the file type.
            EXPECT_EQ(status.st_mode & 0777, 0600u) << suffix;
        }
    }
}

}  // namespace
}  // namespace corvane::terminal
