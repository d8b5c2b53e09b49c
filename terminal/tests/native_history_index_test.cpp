#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "corvane/platform/crypto.hpp"
#include "corvane/terminal/native_history.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Kind = TerminalSemanticItem::Kind;
using Index = TerminalNativeHistoryIndex;

TerminalSemanticItem indexItem(std::string id, Kind kind, std::string text,
                               std::optional<bool> completed = true) {
    TerminalSemanticItem item(std::move(id), kind, std::move(text));
    item.completed = completed;
    return item;
}

// One parsed record: its items, tree node, turn and rollback.
struct IndexRecord {
    std::vector<TerminalSemanticItem> items;
    std::optional<TerminalSemanticParser::Node> node;
    std::optional<std::string> turn;
    std::optional<std::int64_t> rollback;
};

void appendRecord(Index& index, const IndexRecord& record, TerminalProvider provider) {
    TerminalSemanticParser parser(provider);
    parser.context = index.state().context;
    if (record.node) parser.context.leaf = record.node->id;
    if (record.turn) parser.context.turn = record.turn;
    parser.changes = record.items;
    parser.node = record.node;
    parser.rollbackTurns = record.rollback;
    index.append(parser, index.state().offset + 10, Bytes{'x'});
}

// Runs SQL on the index file through a connection of its own and returns the rows as text.
std::vector<std::string> sqliteRows(const fs::path& file, const std::string& sql) {
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_exec(
        connection, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
            std::string row;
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
    EXPECT_EQ(
        Index::fileName(TerminalProvider::claude, "X"),
        "native-" + sha256Hex(ByteView(reinterpret_cast<const std::uint8_t*>("claude:X"), 8)));
    EXPECT_NE(Index::fileName(TerminalProvider::claude, "X"),
              Index::fileName(TerminalProvider::codex, "X"));
    EXPECT_TRUE(
        Index::isDerivedFileName(Index::fileName(TerminalProvider::codex, "X") + ".sqlite"));
}

TEST(TerminalNativeHistoryIndexFileTest, OneObjectPerFileAtATime) {
    TempFolder temp;
    auto first = std::make_unique<Index>(temp / "history", TerminalProvider::claude, "X");
    try {
        Index second(temp / "history", TerminalProvider::claude, "X");
        FAIL() << "opened twice";
    } catch (const TerminalFailure& failure) {
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::storage);
    }
    Index other(temp / "history", TerminalProvider::codex, "X");  // another file
    first.reset();
    EXPECT_NO_THROW(Index(temp / "history", TerminalProvider::claude, "X"));
}

TEST(TerminalNativeHistoryIndexFileTest, RefusesTheShellAndInvalidIdentities) {
    TempFolder temp;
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
    EXPECT_FALSE(fs::exists(temp / "history"));
}

TEST(TerminalNativeHistoryIndexFileTest, RebuildsAnyStateButTheCurrentLayout) {
    struct Case {
        std::string body;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"", true},  // the state as saved
        {R"({"schemaVersion":8,"generation":"G","revision":1,"offset":0,"header":"","boundary":"","context":{}})",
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
            Index index(temp / "history", TerminalProvider::codex, "X");
            appendRecord(index, {{indexItem("a", Kind::answer, "hello")}}, TerminalProvider::codex);
            generation = index.state().generation;
        }
        const fs::path file = indexFile(temp / "history", TerminalProvider::codex, "X");
        if (!c.body.empty())
            sqliteRows(file, "UPDATE metadata SET body=CAST('" + c.body + "' AS BLOB)");
        Index index(temp / "history", TerminalProvider::codex, "X");
        EXPECT_EQ(index.state().generation == generation, c.kept);
        EXPECT_EQ(index.manifest(0, true, false, 10).size(), c.kept ? 1u : 0u);
        EXPECT_EQ(index.state().schemaVersion, 9);
    }
}

TEST(TerminalNativeHistoryIndexFileTest, GarbageFilesAreMovedAsideAndTheIndexStartsEmpty) {
    TempFolder temp;
    const fs::path folder = temp / "history";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path file = indexFile(folder, TerminalProvider::claude, "X");
    for (const std::string suffix : {"", "-wal"}) {
        std::ofstream out(file.string() + suffix, std::ios::binary);
        out << std::string(4096, '#');
    }
    Index index(folder, TerminalProvider::claude, "X");
    EXPECT_EQ(index.state().revision, 0u);
    std::size_t damaged = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("damaged-")) ++damaged;
    EXPECT_EQ(damaged, 1u);
    EXPECT_EQ(sqliteRows(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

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
        EXPECT_EQ(index.manifest(0, true, false, 1).at(0).parts,
                  static_cast<std::int64_t>(c.offsetsAndSizes.size()));
    }
}

}  // namespace
}  // namespace corvane::terminal
