/*
 * Keeps one conversation's parsed items in a SQLite file and answers paged queries from it. A
 * record is first checked, compressed and hashed in memory, then written in a transaction together
 * with the state that says how far the source was read. New or changed items take the next
 * revision, which lets readers ask for changes since a number; a new generation marks changes that
 * revisions cannot express. The active chain lives in a table whose two ends are cached in memory,
 * and that cache must be dropped whenever the table may have moved away from it.
 */
#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_set>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/follow.hpp"
#include "corvane/terminal/native_history.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {

namespace {

// Kept apart from the other tables because load() must read the saved schema version before it can
// decide whether to drop them.
constexpr const char* metadataTable =
    "CREATE TABLE IF NOT EXISTS metadata (id INTEGER PRIMARY KEY, body BLOB NOT NULL);";

// items.sequence is SQLite's row id, so it gives the order of first insertion and comes back from
// lastInsertedRow(). The other tables refer to it without foreign keys, so rows belonging to an
// item have to be deleted by hand, as put() and reset() do.
constexpr const char* createScript =
    "CREATE TABLE IF NOT EXISTS nodes (id TEXT PRIMARY KEY, parent TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS items (sequence INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL,\n"
    "    kind TEXT NOT NULL, node TEXT NOT NULL, turn TEXT NOT NULL, completed INTEGER,\n"
    "    previous INTEGER NOT NULL DEFAULT 0, parts INTEGER NOT NULL, revision INTEGER NOT NULL, "
    "summary TEXT);\n"
    "CREATE TABLE IF NOT EXISTS pieces (item INTEGER NOT NULL, part INTEGER NOT NULL,\n"
    "    body BLOB NOT NULL, digest BLOB NOT NULL, textOffset INTEGER NOT NULL, PRIMARY KEY(item, "
    "part));\n"
    "CREATE INDEX IF NOT EXISTS item_nodes ON items(node);\n"
    "CREATE INDEX IF NOT EXISTS item_revisions ON items(revision);\n"
    "CREATE TABLE IF NOT EXISTS versions (item INTEGER PRIMARY KEY, digest BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS visibility (item INTEGER PRIMARY KEY, body BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS activity_roles (item INTEGER PRIMARY KEY, role TEXT, actionID "
    "TEXT);\n"
    "CREATE TABLE IF NOT EXISTS active_chain (id TEXT PRIMARY KEY, depth INTEGER NOT NULL) "
    "WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS chain_depths ON active_chain(depth);";

// The table "fingerprints" belongs to an earlier layout.
constexpr const char* dropScript =
    "DROP TABLE IF EXISTS pieces; DROP TABLE IF EXISTS items; DROP TABLE IF EXISTS nodes;\n"
    "DROP TABLE IF EXISTS fingerprints; DROP TABLE IF EXISTS versions; DROP TABLE IF EXISTS "
    "visibility;\n"
    "DROP TABLE IF EXISTS activity_roles; DROP TABLE IF EXISTS active_chain;";

// The active chain is the leaf and its ancestors up to a root's empty parent, the first node the
// tree does not hold, or a node met before. It is kept in the table "active_chain", each node with
// its depth below the top, as the leaf moves, so that the queries look nodes up in it instead of
// walking the tree. The flag's parameter is 1 for Claude Code, whose items off the active chain are
// previous versions.
constexpr const char* previousFlag =
    "(items.previous=1 OR (?=1 AND items.node NOT IN (SELECT id FROM active_chain)))";

// descriptorRows() reads these columns by position, so the two must change together. The flag's
// parameter comes before whatever a caller appends and is therefore bound as number 1.
const std::string& descriptorSelection() {
    static const std::string selection =
        std::string(
            "SELECT items.id,items.sequence,items.parts,items.kind,items.completed,"
            "versions.digest,") +
        previousFlag +
        ",\n    visibility.item IS NOT NULL,activity_roles.role,activity_roles.actionID,"
        "items.summary,items.revision\nFROM items JOIN versions ON versions.item=items.sequence\n"
        "LEFT JOIN visibility ON visibility.item=items.sequence\n"
        "LEFT JOIN activity_roles ON activity_roles.item=items.sequence";
    return selection;
}

std::string newGenerationText() {
    return Uuid::random().text();
}

// The shape of a stored item; its revision moves only when this changes.
struct StoredShape {
    std::string kind;
    std::optional<bool> completed;
    std::int64_t parts = 0;
    std::string node;
    std::optional<std::string> summary;
    Bytes digest;
    std::optional<std::string> role;
    std::optional<std::string> actionID;
    bool hidden = false;
    // Compares every field above. The turn is not among them, so a change of turn alone is stored
    // without a new revision.
    bool operator==(const StoredShape&) const = default;
};

// The view points into the text that was split, which must outlive the piece. The offset counts
// UTF-16 units from the start of the whole text.
struct TextPiece {
    std::string_view text;
    std::int64_t utf16Offset = 0;
};

// Expects the first byte of a well-formed scalar; whatever matches none of the shorter patterns
// counts as four bytes.
std::size_t scalarBytes(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

// Cuts the text into pieces of at most `limit` UTF-8 bytes without splitting a scalar. A text
// that fits is its one piece, which begins at offset 0: its scalars need not be walked.
std::vector<TextPiece> splitIntoPieces(std::string_view text, std::size_t limit) {
    std::vector<TextPiece> pieces;
    if (text.size() <= limit) {
        if (!text.empty()) pieces.push_back({text, 0});
        return pieces;
    }
    // units counts the whole text so far and pieceUnits the current piece, so their difference is
    // where the piece began. With a limit of 4, a text of a one-byte, a two-byte and a four-byte
    // scalar is cut before the third, since 3 + 4 > 4. That gives pieces at offsets 0 and 2.
    std::int64_t units = 0;
    std::size_t start = 0;
    std::size_t at = 0;
    std::int64_t pieceUnits = 0;
    while (at < text.size()) {
        const std::size_t size =
            std::min(scalarBytes(static_cast<unsigned char>(text[at])), text.size() - at);
        // The limit must be at least 4, the longest scalar; otherwise a scalar at the start of a
        // piece could fail this test and leave an empty piece behind.
        if (at - start + size > limit) {
            pieces.push_back({text.substr(start, at - start), units - pieceUnits});
            start = at;
            pieceUnits = 0;
        }
        // Four-byte scalars lie beyond U+FFFF and take two UTF-16 units, a surrogate pair.
        const std::int64_t scalarUnits = size == 4 ? 2 : 1;
        units += scalarUnits;
        pieceUnits += scalarUnits;
        at += size;
    }
    if (at > start) pieces.push_back({text.substr(start), units - pieceUnits});
    return pieces;
}

// Null is kept apart from false: it means that no completion state was recorded.
std::optional<bool> optionalFlag(const TerminalHistoryStatement& row, int column) {
    if (row.isNull(column)) return std::nullopt;
    return row.integer(column) != 0;
}

// A kind that is missing or unknown cannot come from a good row, so it is reported as a storage
// failure and not skipped.
TerminalSemanticItem::Kind storedKind(const std::optional<std::string>& text) {
    if (text)
        if (auto kind = json::fromRawText<TerminalSemanticItem::Kind>(*text)) return *kind;
    throw TerminalFailure::storage();
}

std::optional<TerminalSemanticItem::ActivityRole> storedRole(const TerminalHistoryStatement& row,
                                                             int column) {
    std::optional<std::string> text = row.text(column);
    if (!text) return std::nullopt;
    if (auto role = json::fromRawText<TerminalSemanticItem::ActivityRole>(*text)) return *role;
    throw TerminalFailure::storage();
}

std::optional<TerminalNativeVisibility> storedVisibility(const TerminalHistoryStatement& row,
                                                         int column) {
    if (row.isNull(column)) return std::nullopt;
    const Bytes body = row.blob(column);
    auto visibility = json::decode<TerminalNativeVisibility>(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // What comes from the file is validated again, so the reader can rely on the same rules that
    // prepare() applied.
    visibility.validate();
    return visibility;
}

std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the rows of a descriptor selection, each with its revision.
std::vector<std::pair<TerminalSegmentDescriptor, std::uint64_t>> descriptorRows(
    TerminalHistoryStatement& statement) {
    // The caller binds the parameters beforehand; this only steps through the rows.
    std::vector<std::pair<TerminalSegmentDescriptor, std::uint64_t>> rows;
    while (statement.step()) {
        TerminalSegmentDescriptor item;
        item.id = statement.text(0).value_or("");
        item.sequence = statement.integer(1);
        item.parts = statement.integer(2);
        item.kind = storedKind(statement.text(3));
        item.completed = optionalFlag(statement, 4);
        item.version = statement.blob(5);
        item.previousVersion = statement.integer(6) != 0;
        // Set only when there is a visibility row, and otherwise left as the descriptor has it by
        // default.
        if (statement.integer(7) == 1) item.hasHiddenText = true;
        item.activityRole = storedRole(statement, 8);
        item.actionID = statement.text(9);
        item.summary = statement.text(10);
        rows.emplace_back(std::move(item), static_cast<std::uint64_t>(statement.integer(11)));
    }
    return rows;
}

}  // namespace

// The registration of an open index file in this process.
class TerminalNativeHistoryIndex::Claim {
  public:
    explicit Claim(std::string path) : path_(std::move(path)) {
        std::lock_guard lock(mutex());
        // A path already in the set belongs to another open index in this process. Since the
        // constructor throws, this object's destructor does not run and the holder's entry stays.
        if (!open().insert(path_).second) throw TerminalFailure::storage();
    }
    ~Claim() {
        std::lock_guard lock(mutex());
        open().erase(path_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

  private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    // Call this with the mutex held; the set is shared by all claims in the process.
    static std::set<std::string>& open() {
        static std::set<std::string> instance;
        return instance;
    }
    std::string path_;
};

// Everything of an item that can fail without SQLite is worked out before the first write, so that
// a refused item leaves the transaction as it was.
TerminalNativeHistoryIndex::PreparedRecord TerminalNativeHistoryIndex::prepare(
    const TerminalSemanticParser& parser) {
    // The results stand in the order of parser.changes, and store() pairs the two lists by index.
    PreparedRecord prepared;
    prepared.reserve(parser.changes.size());
    for (const TerminalSemanticItem& item : parser.changes)
        prepared.push_back(prepare(item));
    return prepared;
}

TerminalNativeHistoryIndex::PreparedItem TerminalNativeHistoryIndex::prepare(
    const TerminalSemanticItem& item) {
    using Kind = TerminalSemanticItem::Kind;
    if (!TerminalSegmentDescriptor::validSummary(item.summary, item.kind) ||
        ((item.activityRole || item.actionID) && item.kind != Kind::activity))
        throw TerminalFailure::invalid();
    PreparedItem prepared;
    if (item.visibility) {
        item.visibility->validate();
        // The visibility describes positions in UTF-16 units, so its length must match the text in
        // that measure and not in bytes.
        if (item.visibility->length != utf8::utf16Length(item.text))
            throw TerminalFailure::invalid();
        prepared.visibility = json::encode(*item.visibility);
    }
    prepared.version = item.contentVersion();
    // An empty text gives no pieces. Such an item has 0 parts and appears in manifests, but read()
    // joins on pieces and returns nothing for it.
    for (TextPiece& piece : splitIntoPieces(item.text, pieceBytes)) {
        PreparedItem::Piece stored;
        stored.body = TerminalCompression::compress(asBytes(piece.text));
        // The digest covers the compressed body, so read() can check the stored bytes before it
        // decompresses them.
        const Sha256Digest digest = sha256(stored.body);
        stored.digest.assign(digest.begin(), digest.end());
        stored.utf16Offset = piece.utf16Offset;
        prepared.pieces.push_back(std::move(stored));
    }
    if (item.activityRole) prepared.role = std::string(json::rawText(*item.activityRole));
    return prepared;
}

TerminalNativeHistoryIndex::State TerminalNativeHistoryIndex::State::fresh() {
    State state;
    state.schemaVersion = TerminalNativeHistoryIndex::schemaVersion;
    state.generation = newGenerationText();
    state.settled = false;
    return state;
}

// The provider is part of the hashed key, so equal identities under two providers get different
// files. The hash also gives a fixed length of 7 + 64 = 71 characters and keeps the identity's own
// characters out of the file name.
std::string TerminalNativeHistoryIndex::fileName(TerminalProvider provider,
                                                 std::string_view identity) {
    const std::string key = std::string(json::rawText(provider)) + ":" + std::string(identity);
    return "native-" + sha256Hex(asBytes(key));
}

TerminalNativeHistoryIndex::TerminalNativeHistoryIndex(const std::filesystem::path& folder,
                                                       TerminalProvider provider,
                                                       std::string identity)
    : provider_(provider), identity_(std::move(identity)) {
    // Refused before anything touches the disk.
    if (provider == TerminalProvider::shell || !TerminalSession::validConversationID(identity_))
        throw TerminalFailure::invalid();
    const std::string name = fileName(provider, identity_);
    // The folder must exist before the next line, because canonical() fails on a missing path. The
    // canonical form makes two spellings of one folder collide in the claim, and the claim is
    // taken before the database is opened.
    TerminalFiles::directory(folder);
    claim_ = std::make_unique<Claim>((std::filesystem::canonical(folder) / name).string());
    db_ = std::make_unique<TerminalHistoryDatabase>(folder, name);
    try {
        load();
    } catch (...) {
        // Damage that opening did not show, found by the first reads: set aside as well.
        if (!db_->damaged()) throw;
        // The damaged files have to be out of the way before a database is opened under the same
        // name. A failure in the second attempt goes to the caller.
        db_->moveAside();
        db_ = std::make_unique<TerminalHistoryDatabase>(folder, name);
        load();
    }
}

void TerminalNativeHistoryIndex::load() {
    db_->execute(metadataTable);

    std::optional<State> saved;
    {
        TerminalHistoryStatement read(*db_, "SELECT body FROM metadata WHERE id=1");
        // A state that cannot be decoded counts as none, and the index then starts empty.
        if (read.step()) saved = json::tryDecode<State>(asText(read.blob(0)));
    }
    const bool fresh = !saved || saved->schemaVersion != schemaVersion;
    // Dropping comes before creating, as CREATE TABLE IF NOT EXISTS would otherwise leave a table
    // of another layout in place.
    if (fresh) db_->execute(dropScript);
    db_->execute(createScript);
    if (fresh) {
        state_ = State::fresh();
        // Runs in a transaction of its own and saves the new state, so the next opening finds the
        // current schema version.
        reset({});
    } else {
        state_ = std::move(*saved);
    }
}

TerminalNativeHistoryIndex::~TerminalNativeHistoryIndex() {
    db_.reset();  // the connection closes before the claim is given up
    claim_.reset();
}

bool TerminalNativeHistoryIndex::damaged() const {
    return db_->damaged();
}

// Forgets the open transaction without a ROLLBACK, as its files are being moved away. A rollback()
// called afterwards finds no transaction start and does nothing.
void TerminalNativeHistoryIndex::setAsideDamagedFiles() {
    transactionStart_.reset();
    forgetChainEnds();
    db_->moveAside();
}

// Changes the state in memory; the new value reaches the file with the next saveState(), within
// the transaction that made it necessary.
void TerminalNativeHistoryIndex::newGeneration() {
    state_.generation = newGenerationText();
}

// The state is a single row with id 1, inserted the first time and overwritten later.
void TerminalNativeHistoryIndex::saveState() {
    const std::string body = json::encode(state_);
    TerminalHistoryStatement save(*db_,
                                  "INSERT INTO metadata (id,body) VALUES (1,?) ON CONFLICT(id) DO "
                                  "UPDATE SET body=excluded.body");
    save.bindBlob(1, asBytes(body));
    save.run();
}

// Empties the index and starts a new state with the given header. It opens its own transaction, so
// it must not be called between begin() and commit(): SQLite does not nest BEGIN.
void TerminalNativeHistoryIndex::reset(ByteView header) {
    db_->execute("BEGIN IMMEDIATE");
    const State before = state_;
    try {
        db_->execute(
            "DELETE FROM pieces; DELETE FROM items; DELETE FROM nodes; DELETE FROM metadata; "
            "DELETE FROM versions; DELETE FROM visibility; DELETE FROM activity_roles;");
        state_ = State::fresh();
        state_.header.assign(header.begin(), header.end());
        db_->execute("DELETE FROM active_chain");
        forgetChainEnds();
        // Makes the empty id the only node of the chain, at depth 0. That matches store(), which
        // uses the empty string when there is no leaf.
        joinChain("", std::nullopt, std::nullopt);
        saveState();
        db_->execute("COMMIT");
    } catch (...) {
        state_ = before;
        forgetChainEnds();
        // SQLite may have ended the transaction itself after an error, in which case ROLLBACK
        // fails. That failure is swallowed so that the first error is the one thrown.
        try {
            db_->execute("ROLLBACK");
        } catch (const TerminalFailure&) {
        }
        throw;
    }
}

// IMMEDIATE takes the write lock now and not at the first write. The state is copied only after
// BEGIN succeeded, because the copy is also the sign that a transaction is open.
void TerminalNativeHistoryIndex::begin() {
    db_->execute("BEGIN IMMEDIATE");
    transactionStart_ = state_;
}

// The state is written last but in the same transaction, so the saved offset and the rows it
// speaks for reach the file together or not at all.
void TerminalNativeHistoryIndex::commit() {
    try {
        saveState();
        db_->execute("COMMIT");
    } catch (...) {
        rollback();
        throw;
    }
    transactionStart_.reset();
}

// Without an open transaction this does nothing, so a caller may roll back again after append() or
// commit() has already done so. The chain ends may describe rows that are now undone, hence they
// are forgotten and looked up in the table next time.
void TerminalNativeHistoryIndex::rollback() {
    if (!transactionStart_) return;
    state_ = std::move(*transactionStart_);
    transactionStart_.reset();
    forgetChainEnds();
    try {
        db_->execute("ROLLBACK");
    } catch (const TerminalFailure&) {
    }
}

void TerminalNativeHistoryIndex::append(const TerminalSemanticParser& parser, std::uint64_t offset,
                                        ByteView boundary) {
    // The items are prepared before the call, and so before a transaction is opened.
    append(parser, prepare(parser), offset, boundary);
}

void TerminalNativeHistoryIndex::append(const TerminalSemanticParser& parser,
                                        const PreparedRecord& prepared, std::uint64_t offset,
                                        ByteView boundary) {
    // Refused items were found before anything is written; a failure now is SQLite's, and the
    // whole transaction goes.
    if (prepared.size() != parser.changes.size()) throw TerminalFailure::invalid();
    // Inside a caller's transaction the commit is left to the caller. A failure rolls back that
    // whole transaction, earlier records included, so the caller must begin again.
    const bool own = !inTransaction();
    if (own) begin();
    try {
        store(parser, prepared, offset, boundary);
    } catch (...) {
        rollback();
        throw;
    }
    if (own) commit();
}

void TerminalNativeHistoryIndex::store(const TerminalSemanticParser& parser,
                                       const PreparedRecord& prepared, std::uint64_t offset,
                                       ByteView boundary) {
    // Taken now, because the context is replaced further down and followLeaf() needs both leaves.
    const std::string leafBefore = state_.context.leaf.value_or("");
    bool nodeMoved = false;
    bool newNode = false;
    if (parser.node) {
        const std::optional<std::string>& leaf = state_.context.leaf;
        // A node that is neither the leaf nor its child starts another branch. Items may then
        // become previous versions without their rows being written, which revisions do not show.
        // With leaf B, a node C under A brings a new generation, a node C under B does not.
        if (leaf && *leaf != parser.node->id && *leaf != parser.node->parent && state_.isSettled())
            newGeneration();
        // A new node, or one that gets another parent, moves.
        {
            TerminalHistoryStatement node(
                *db_, "INSERT INTO nodes (id,parent) VALUES (?,?) ON CONFLICT(id) DO NOTHING");
            node.bindText(1, parser.node->id);
            node.bindText(2, parser.node->parent);
            node.run();
        }
        // Read before another statement runs: a conflict changes no row, so 0 means that the node
        // was there already.
        newNode = db_->changedRows() > 0;
        nodeMoved = newNode;
        if (!newNode) {
            // The condition on the parent makes the row count tell whether the parent really
            // changed.
            TerminalHistoryStatement node(*db_,
                                          "UPDATE nodes SET parent=?2 WHERE id=?1 AND parent!=?2");
            node.bindText(1, parser.node->id);
            node.bindText(2, parser.node->parent);
            node.run();
            nodeMoved = db_->changedRows() > 0;
        }
    }
    // A missing count, zero or a negative one rolls nothing back.
    if (parser.rollbackTurns && *parser.rollbackTurns >= 1) {
        if (state_.isSettled()) newGeneration();
        std::vector<std::int64_t> retired;
        {
            // Finds the latest turns that still have a current prompt and takes all their current
            // items. Of the turns t1, t2 and t3 a count of 2 retires t3 and t2. Retired prompts
            // are not counted, so a further rollback of 1 reaches t1.
            TerminalHistoryStatement select(
                *db_,
                "SELECT sequence FROM items WHERE previous=0 AND turn IN (SELECT turn FROM "
                "items WHERE previous=0 AND kind='prompt' GROUP BY turn ORDER BY "
                "MAX(sequence) DESC LIMIT ?) ORDER BY sequence");
            select.bindInteger(1, *parser.rollbackTurns);
            while (select.step())
                retired.push_back(select.integer(0));
        }
        // Done after the select has finished, since these updates change the rows it reads. Every
        // retired item gets a revision of its own, so changes() can end a page between any two of
        // them.
        for (std::int64_t sequence : retired) {
            state_.revision += 1;
            TerminalHistoryStatement mark(*db_,
                                          "UPDATE items SET previous=1, revision=? WHERE "
                                          "sequence=?");
            mark.bindInteger(1, static_cast<std::int64_t>(state_.revision));
            mark.bindInteger(2, sequence);
            mark.run();
        }
    }
    const std::string node = parser.node ? parser.node->id : std::string();
    const std::string turn = parser.context.turn.value_or("");
    for (std::size_t at = 0; at < prepared.size(); ++at)
        put(parser.changes[at], prepared[at], node, turn);
    // The state moves on after the rows are written; followLeaf() then reads the new leaf from it.
    // If something fails, rollback() restores the earlier state.
    state_.offset = offset;
    state_.boundary.assign(boundary.begin(), boundary.end());
    state_.context = parser.context;
    followLeaf(leafBefore, parser, nodeMoved, newNode);
}

// Brings the chain table in line with the new leaf. If a node on the chain moved, the table is
// rebuilt; if just the leaf changed, the new leaf is joined to what is there; otherwise the table
// stays as it is.
void TerminalNativeHistoryIndex::followLeaf(const std::string& before,
                                            const TerminalSemanticParser& parser, bool nodeMoved,
                                            bool newNode) {
    const std::string leaf = state_.context.leaf.value_or("");
    // The record's own node need not be looked up again.
    std::optional<std::string> leafParent;
    if (parser.node && parser.node->id == leaf) leafParent = parser.node->parent;
    // A node new to the tree can already be on the chain: a child may have named it as its parent
    // before its own record came, and the walk stopped there. Its parent now extends the chain
    // upwards. The test is for a depth being present, so depth 0 counts.
    if (parser.node && nodeMoved && chainDepth(parser.node->id, !newNode)) {
        // A node on the chain got another parent: the chain is walked anew.
        TerminalHistoryStatement(*db_, "DELETE FROM active_chain").run();
        forgetChainEnds();
        joinChain(leaf, std::nullopt, leafParent);
    } else if (leaf != before) {
        joinChain(leaf, before, leafParent, newNode && leafParent.has_value());
    }
}

// The two ends are shortcuts, and without them chainDepth() asks the table. They have to go before
// the table is changed or rolled back, or they would answer for rows that are no longer there.
void TerminalNativeHistoryIndex::forgetChainEnds() {
    chainEnd_.reset();
    chainTop_.reset();
}

// Makes the table hold the path from the top to the leaf, reusing the part both branches share.
// With A, B and C at depths 0, 1 and 2 and a new leaf D under B, the walk meets B at 1, deletes C
// and inserts D at 2. The parent, when known, saves a query, and leafIsNew says that the tree did
// not hold the leaf before this record.
void TerminalNativeHistoryIndex::joinChain(const std::string& leaf,
                                           const std::optional<std::string>& oldLeaf,
                                           std::optional<std::string> leafParent, bool leafIsNew) {
    // Up from the leaf until a node of the chain, where the new branch meets it, or the top. The
    // usual record, a child of the old leaf, walks one node.
    std::vector<std::string> path;
    // Parent links from the source may form a loop; meeting a walked node again ends the walk, and
    // the last node on the path becomes the top.
    std::unordered_set<std::string> walked;
    std::optional<std::int64_t> meeting;
    std::string node = leaf;
    for (;;) {
        // Only the first node of the walk is the leaf, so the hint is not applied to its
        // ancestors.
        meeting = chainDepth(node, !(leafIsNew && path.empty()));
        if (meeting || !walked.insert(node).second) break;
        path.push_back(node);
        std::optional<std::string> next;
        if (path.size() == 1 && leafParent) {
            next = std::move(leafParent);
        } else {
            TerminalHistoryStatement parent(*db_, "SELECT parent FROM nodes WHERE id=?");
            parent.bindText(1, node);
            if (parent.step()) next = parent.text(0);
        }
        // A node without a row, or with an empty parent, ends the walk but is on the path already
        // and becomes the top.
        if (!next || next->empty()) break;
        node = std::move(*next);
    }
    // What hangs below the meeting node belongs to the branch left behind; nothing does below
    // the old leaf.
    if (!meeting || node != oldLeaf) {
        TerminalHistoryStatement cut(*db_, "DELETE FROM active_chain WHERE depth>?");
        // Without a meeting node the bound is -1, which clears the whole table, as depths begin at
        // 0.
        cut.bindInteger(1, meeting.value_or(-1));
        cut.run();
    }
    // The first node inserted gets this plus 1: one below the meeting node, or 0 for a new top.
    // Without a meeting node the path holds at least the leaf, so its last element exists.
    std::int64_t depth = meeting.value_or(-1);
    // Without a meeting node the walk's last node is the new top.
    std::optional<std::string> top = meeting ? chainTop_ : std::optional(path.back());
    forgetChainEnds();  // a failure below leaves the chain to the rollback
    // The path runs from the leaf upwards, so it is taken backwards to let the depths grow towards
    // the leaf.
    for (auto walkedNode = path.rbegin(); walkedNode != path.rend(); ++walkedNode) {
        TerminalHistoryStatement insert(*db_, "INSERT INTO active_chain (id,depth) VALUES (?,?)");
        insert.bindText(1, *walkedNode);
        insert.bindInteger(2, ++depth);
        insert.run();
    }
    // The leaf is the deepest node: the first of the path, or the meeting node itself.
    chainEnd_.emplace(leaf, depth);
    // Set after the inserts have succeeded. It may stay empty when the old top was not known, and
    // the table is then asked instead.
    chainTop_ = std::move(top);
}

// Answers for the leaf from memory and otherwise from the table. heldBefore is false for a node
// that had no row before this record. Such a node can be on the chain only where a walk stopped
// for want of its row, which is the top, so a known top of another id settles the question without
// a query.
std::optional<std::int64_t> TerminalNativeHistoryIndex::chainDepth(const std::string& node,
                                                                   bool heldBefore) const {
    if (chainEnd_ && chainEnd_->first == node) return chainEnd_->second;
    // A node the tree did not hold was walked to last, as the top, if at all.
    if (!heldBefore && chainTop_ && *chainTop_ != node) return std::nullopt;
    TerminalHistoryStatement find(*db_, "SELECT depth FROM active_chain WHERE id=?");
    find.bindText(1, node);
    if (!find.step()) return std::nullopt;
    return find.integer(0);
}

// Stores one item under its id. The insert is tried first; if the id exists, the stored shape is
// compared and the row updated in place, so the item keeps its sequence and with it its position.
// The version, role, visibility and pieces are then written under that sequence.
void TerminalNativeHistoryIndex::put(const TerminalSemanticItem& item, const PreparedItem& prepared,
                                     const std::string& node, const std::string& turn) {
    const std::string_view kind = json::rawText(item.kind);
    const auto parts = static_cast<std::int64_t>(prepared.pieces.size());

    // A new item is inserted outright; only one stored before is read and compared.
    auto bindItem = [&](TerminalHistoryStatement& statement, std::uint64_t revision) {
        // Both statements number these values alike. The update spells out ?1 to ?8 because its
        // WHERE clause uses the id last although it is bound first.
        statement.bindText(1, item.id);
        statement.bindText(2, kind);
        statement.bindText(3, node);
        statement.bindText(4, turn);
        if (item.completed)
            statement.bindInteger(5, *item.completed ? 1 : 0);
        else
            statement.bindNull(5);
        statement.bindInteger(6, parts);
        statement.bindInteger(7, static_cast<std::int64_t>(revision));
        statement.bindOptionalText(8, item.summary);
    };
    {
        TerminalHistoryStatement insert(
            *db_,
            "INSERT INTO items (id,kind,node,turn,completed,parts,revision,summary) VALUES "
            "(?,?,?,?,?,?,?,?) ON CONFLICT(id) DO NOTHING");
        // The next revision is only offered here; state_.revision moves on once the insert is
        // known to have added a row.
        bindItem(insert, state_.revision + 1);
        insert.run();
    }
    const bool storedBefore = db_->changedRows() == 0;
    std::int64_t sequence = 0;
    if (!storedBefore) {
        ++state_.revision;
        sequence = db_->lastInsertedRow();
    } else {
        StoredShape shape;
        shape.kind = std::string(kind);
        shape.completed = item.completed;
        shape.parts = parts;
        shape.node = node;
        shape.summary = item.summary;
        shape.digest = prepared.version;
        shape.role = prepared.role;
        shape.actionID = item.actionID;
        shape.hidden = item.visibility.has_value();
        StoredShape old;
        std::uint64_t revision = 0;
        {
            // The outer joins find the item even when it has no role or visibility row, which is
            // the usual case for optional data.
            TerminalHistoryStatement read(
                *db_,
                "SELECT items.kind,items.completed,items.parts,items.node,items.summary,"
                "versions.digest,\n    activity_roles.role,activity_roles.actionID,visibility.item "
                "IS NOT NULL,items.revision,items.sequence\nFROM items LEFT JOIN versions ON "
                "versions.item=items.sequence\nLEFT JOIN activity_roles ON "
                "activity_roles.item=items.sequence\nLEFT JOIN visibility ON "
                "visibility.item=items.sequence WHERE items.id=?");
            read.bindText(1, item.id);
            // The insert has just met this id, so a missing row means that the file contradicts
            // itself.
            if (!read.step()) throw TerminalFailure::storage();
            old.kind = read.text(0).value_or("");
            // A null flag stays empty, and the test against false further down then treats the
            // item like a complete one.
            old.completed = optionalFlag(read, 1);
            old.parts = read.integer(2);
            old.node = read.text(3).value_or("");
            old.summary = read.text(4);
            old.digest = read.blob(5);
            old.role = read.text(6);
            old.actionID = read.text(7);
            old.hidden = read.integer(8) != 0;
            revision = static_cast<std::uint64_t>(read.integer(9));
            sequence = read.integer(10);
        }
        // A change to an item that was complete cannot be followed by revisions alone.
        if (old.digest != prepared.version && old.completed != false && state_.isSettled())
            newGeneration();
        // An item stored again unchanged keeps its revision and does not turn up in changes(). The
        // update still runs, as the turn may differ.
        if (old != shape) revision = ++state_.revision;
        // The column previous is left alone, so an item retired by a rollback stays retired when
        // it is stored again.
        TerminalHistoryStatement update(
            *db_,
            "UPDATE items SET kind=?2,node=?3,turn=?4,completed=?5,parts=?6,revision=?7,"
            "summary=?8 WHERE id=?1");
        bindItem(update, revision);
        update.run();
    }
    {
        TerminalHistoryStatement versions(*db_,
                                          "INSERT INTO versions (item,digest) VALUES (?,?) ON "
                                          "CONFLICT(item) DO UPDATE SET digest=excluded.digest");
        versions.bindInteger(1, sequence);
        versions.bindBlob(2, prepared.version);
        versions.run();
    }
    // The rows of an item stored before are replaced; a new item has none yet.
    if (storedBefore) {
        // Pieces are deleted and not overwritten because the new text may have fewer parts than
        // the old one. Old rows would also collide with the primary keys of the inserts that
        // follow.
        for (const char* clear :
             {"DELETE FROM activity_roles WHERE item=?", "DELETE FROM visibility WHERE item=?",
              "DELETE FROM pieces WHERE item=?"}) {
            TerminalHistoryStatement statement(*db_, clear);
            statement.bindInteger(1, sequence);
            statement.run();
        }
    }
    if (prepared.role || item.actionID) {
        TerminalHistoryStatement role(*db_,
                                      "INSERT INTO activity_roles (item,role,actionID) VALUES "
                                      "(?,?,?)");
        role.bindInteger(1, sequence);
        role.bindOptionalText(2, prepared.role);
        role.bindOptionalText(3, item.actionID);
        role.run();
    }
    if (prepared.visibility) {
        TerminalHistoryStatement visibility(*db_,
                                            "INSERT INTO visibility (item,body) VALUES (?,?)");
        visibility.bindInteger(1, sequence);
        visibility.bindBlob(2, asBytes(*prepared.visibility));
        visibility.run();
    }
    // Parts count from 0, the numbering that fromPart and the next position in read() use.
    for (std::size_t part = 0; part < prepared.pieces.size(); ++part) {
        const PreparedItem::Piece& piece = prepared.pieces[part];
        TerminalHistoryStatement insert(*db_,
                                        "INSERT INTO pieces (item,part,body,digest,textOffset) "
                                        "VALUES (?,?,?,?,?)");
        insert.bindInteger(1, sequence);
        insert.bindInteger(2, static_cast<std::int64_t>(part));
        insert.bindBlob(3, piece.body);
        insert.bindBlob(4, piece.digest);
        insert.bindInteger(5, piece.utf16Offset);
        insert.run();
    }
}

// Pages by sequence from a position that is itself excluded, and returns ascending order in both
// directions. For items 1 to 10, a position of 8 and a limit of 3, the older page is 5, 6, 7 and
// the newer one 9, 10.
std::vector<TerminalSegmentDescriptor> TerminalNativeHistoryIndex::manifest(
    std::int64_t before, bool newer, bool promptsOnly, std::int64_t limit) const {
    if (before < 0 || limit < 1 || limit > maximumPageItems) throw TerminalFailure::invalid();
    // A zero in the first parameter of the condition turns the prompt filter off. With it on,
    // retired prompts are left out, and for Claude also those whose node is not on the active
    // chain.
    const std::string sql =
        descriptorSelection() + "\nWHERE items.sequence" + (newer ? ">" : "<") +
        "? AND (?=0 OR (items.kind='prompt' AND items.previous=0 AND (?=0 OR items.node IN "
        "(SELECT id FROM active_chain))))\nORDER BY items.sequence " +
        (newer ? "ASC" : "DESC") + " LIMIT ?";
    TerminalHistoryStatement statement(*db_, sql);
    const bool claude = provider_ == TerminalProvider::claude;
    // Parameters are numbered by their place in the text, and the flag in the selected columns
    // comes before the WHERE clause.
    statement.bindInteger(1, claude ? 1 : 0);
    statement.bindInteger(2, before);
    statement.bindInteger(3, promptsOnly ? 1 : 0);
    statement.bindInteger(4, claude ? 1 : 0);
    statement.bindInteger(5, limit);
    std::vector<TerminalSegmentDescriptor> items;
    for (auto& row : descriptorRows(statement))
        items.push_back(std::move(row.first));
    // The older page is queried downwards so that LIMIT keeps the items nearest to the position,
    // then turned round.
    if (!newer) std::reverse(items.begin(), items.end());
    return items;
}

// Selects by revision but returns by sequence, with the revision to continue from. After revision
// 4 with a limit of 2 and items at 5, 6 and 9, three rows are read, 5 and 6 are kept and the
// page's revision is 6.
TerminalNativeHistoryIndex::ChangePage TerminalNativeHistoryIndex::changes(
    std::uint64_t since, std::int64_t limit) const {
    if (limit < 1 || limit > maximumPageItems) throw TerminalFailure::invalid();
    const std::string sql =
        descriptorSelection() + "\nWHERE items.revision>? ORDER BY items.revision ASC LIMIT ?";
    TerminalHistoryStatement statement(*db_, sql);
    statement.bindInteger(1, provider_ == TerminalProvider::claude ? 1 : 0);
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // SQLite integers are signed. A larger number would turn negative in the cast and select every
    // item, so it is capped first.
    statement.bindInteger(2, static_cast<std::int64_t>(std::min(since, largest)));
    // The extra row is not returned; it tells whether the page is the last one.
    statement.bindInteger(3, limit + 1);
    auto rows = descriptorRows(statement);
    ChangePage page;
    if (rows.size() > static_cast<std::size_t>(limit)) {
        rows.resize(static_cast<std::size_t>(limit));
        // Taken while the rows are still in revision order, before the sort below.
        page.revision = rows.back().second;
    } else {
        // On the last page the reader moves up to the index's own revision, and a number already
        // ahead of it is not lowered.
        page.revision = std::max(since, state_.revision);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& left, const auto& right) {
        return left.first.sequence < right.first.sequence;
    });
    for (auto& row : rows) {
        page.items.push_back(std::move(row.first));
        // Kept parallel to the items, as ChangePage::halved() requires equal lengths.
        page.revisions.push_back(row.second);
    }
    return page;
}

// Returns the pieces of the named items by sequence and part, whatever order the ids came in.
// fromPart applies to the first id given and to no other; the rest start at part 0. To go on after
// a full page, the item where it ended must therefore be named first.
TerminalNativeHistoryIndex::PiecePage TerminalNativeHistoryIndex::read(
    const std::vector<std::string>& items, std::int64_t fromPart, std::int64_t limitBytes) const {
    if (items.empty() || items.size() > maximumReadItems || fromPart < 0 || limitBytes < 1)
        throw TerminalFailure::invalid();
    std::string sql = std::string(
                          "SELECT items.sequence,pieces.part,items.parts,items.id,"
                          "items.kind,items.completed,pieces.body,pieces.digest,\n    ") +
                      previousFlag +
                      ",versions.digest,pieces.textOffset,visibility.body,activity_roles.role,\n"
                      "    activity_roles.actionID,items.summary\nFROM items JOIN pieces ON "
                      "pieces.item=items.sequence JOIN versions ON versions.item=items.sequence\n"
                      "LEFT JOIN visibility ON visibility.item=items.sequence\n"
                      "LEFT JOIN activity_roles ON activity_roles.item=items.sequence\n"
                      "WHERE items.id IN (";
    for (std::size_t index = 0; index < items.size(); ++index)
        sql += index == 0 ? "?" : ",?";
    sql += ") AND (items.id!=? OR pieces.part>=?)\nORDER BY items.sequence ASC,pieces.part ASC";
    TerminalHistoryStatement statement(*db_, sql);
    statement.bindInteger(1, provider_ == TerminalProvider::claude ? 1 : 0);
    // Parameter 1 is the flag and the ids follow from 2. For three items they take 2 to 4, the
    // first id comes again as 5 and fromPart is 6.
    int parameter = 2;
    for (const std::string& id : items)
        statement.bindText(parameter++, id);
    statement.bindText(parameter++, items.front());
    statement.bindInteger(parameter, fromPart);

    PiecePage page;
    std::int64_t collected = 0;
    // Rows of one item are adjacent, so its visibility is decoded once and reused for its other
    // pieces.
    std::optional<std::int64_t> visibilityOf;
    std::optional<TerminalNativeVisibility> visibility;
    while (statement.step()) {
        const std::int64_t sequence = statement.integer(0);
        const std::int64_t part = statement.integer(1);
        const TerminalSemanticItem::Kind kind = storedKind(statement.text(4));
        const Bytes body = statement.blob(6);
        // The stored bytes are checked against their digest before decompression, and the text is
        // checked for valid UTF-8 after it.
        const Sha256Digest digest = sha256(body);
        if (statement.blob(7) != Bytes(digest.begin(), digest.end()))
            throw TerminalFailure::storage();
        const Bytes plain = TerminalCompression::decompress(body, pieceBytes);
        std::string text(asText(plain));
        if (!utf8::isValid(text)) throw TerminalFailure::storage();
        const auto size = static_cast<std::int64_t>(text.size());
        // The first piece is taken even when it exceeds limitBytes; otherwise a small limit would
        // return an empty page and the reader would not get on.
        if (!page.pieces.empty() &&
            (page.pieces.size() >= static_cast<std::size_t>(maximumPageItems) ||
             collected + size > limitBytes)) {
            // Names the piece that did not fit, which the next call has to include. When the rows
            // run out, next stays unset.
            page.next = PiecePosition{sequence, part};
            return page;
        }
        if (visibilityOf != sequence) {
            visibility = storedVisibility(statement, 11);
            visibilityOf = sequence;
        }
        TerminalSemanticItem item(statement.text(3).value_or(""), kind, std::move(text));
        item.completed = optionalFlag(statement, 5);
        item.activityRole = storedRole(statement, 12);
        item.actionID = statement.text(13);
        item.summary = statement.text(14);
        const std::int64_t textOffset = statement.integer(10);
        // The stored visibility covers the whole item, so it is cut to the UTF-16 range of this
        // piece. A piece at offset 2 with 2 units is given the range 2 to 4. This needs the item's
        // text and so comes before the item is moved away.
        std::optional<TerminalNativeVisibility> scoped;
        if (visibility)
            scoped = visibility->scoped({textOffset, textOffset + utf8::utf16Length(item.text)});
        page.pieces.push_back(TerminalStoredHistoryPiece::transcriptPart(
            sequence, part, statement.integer(2), std::move(item), statement.integer(8) != 0,
            statement.blob(9), textOffset, std::move(scoped)));
        collected += size;
    }
    return page;
}

}  // namespace corvane::terminal
