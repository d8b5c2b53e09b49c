/*
 * Exercises the SQLite-backed history database on real files in a temporary folder. Opening a
 * folder under the name native-a yields native-a.sqlite and, while it is open, SQLite's -wal and
 * -shm files beside it. The tests prepare or spoil those files, open the database, and then look
 * at both query results and the files themselves. Much depends on when the database closes: inner
 * scopes end it before files are inspected or reopened, while checks on the log file run with it
 * still open. Raw sqlite3 connections give a second view that does not pass through the tested
 * classes.
 */
#include "corvane/terminal/history_database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>

#include "corvane/terminal/model.hpp"
#include "temp_folder.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are on disk before a database opens the file. Binary mode keeps them exact.
void writeDatabaseBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Matches direct children by name prefix alone. Directory iteration has no defined order, so
// callers should rely on the count, or on the single element when there is just one.
std::vector<fs::path> damagedFolders(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("damaged-")) found.push_back(entry.path());
    return found;
}

unsigned permissionBits(const fs::path& file) {
    // lstat does not follow links, so a link reports its own mode. The mask also keeps the set-id
    // and sticky bits, so a comparison with 0600 fails if one of those is set. A failed lstat
    // leaves the zeroed struct and returns 0.
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

TEST(TerminalHistoryDatabaseTest, OpensInWriteAheadModeWithPrivateFiles) {
    TempFolder temp;
    const fs::path folder = temp / "history";
    TerminalHistoryDatabase database(folder, "native-a");
    database.execute("CREATE TABLE t (v BLOB NOT NULL);");
    {
        TerminalHistoryStatement insert(database, "INSERT INTO t (v) VALUES (?)");
        // SQLite binds NULL when it is handed a null blob pointer, and the NOT NULL column would
        // refuse that. The insert therefore already fails unless an empty view is bound as a blob
        // of length zero.
        insert.bindBlob(1, ByteView());
        insert.run();
    }
    TerminalHistoryStatement mode(database, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal");
    // The busy timeout belongs to a connection and not to the file, so it has to be read through
    // this database. SQLite counts it in milliseconds.
    TerminalHistoryStatement timeout(database, "PRAGMA busy_timeout");
    ASSERT_TRUE(timeout.step());
    EXPECT_EQ(timeout.integer(0), 5000);
    // Empty bytes are a zero-length blob, never NULL.
    TerminalHistoryStatement read(database, "SELECT typeof(v), length(v) FROM t");
    ASSERT_TRUE(read.step());
    EXPECT_EQ(read.text(0), "blob");
    EXPECT_EQ(read.integer(1), 0);

    // The modes are read while the database is open, because SQLite deletes the log when the last
    // connection closes.
    EXPECT_EQ(permissionBits(folder), 0700u);
    EXPECT_EQ(permissionBits(folder / "native-a.sqlite"), 0600u);
    EXPECT_EQ(permissionBits(folder / "native-a.sqlite-wal"), 0600u);
}

TEST(TerminalHistoryDatabaseTest, AnExistingFileIsMadePrivate) {
    TempFolder temp;
    fs::create_directory(temp / "history", temp.path());
    fs::permissions(temp / "history", fs::perms::owner_all);
    { TerminalHistoryDatabase first(temp / "history", "native-a"); }
    // This sets mode 0604, so the second opening has a stray read bit to remove from a file that
    // is otherwise a valid database.
    fs::permissions(temp / "history" / "native-a.sqlite",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    TerminalHistoryDatabase again(temp / "history", "native-a");
    EXPECT_EQ(permissionBits(temp / "history" / "native-a.sqlite"), 0600u);
}

// Tries a link in place of the database, its log and its shared-memory file in turn. The
// constructor must throw a storage failure, and it must do so before anything is moved or written.
TEST(TerminalHistoryDatabaseTest, RefusesALinkInPlaceOfAnyOfItsFiles) {
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        TempFolder temp;
        const fs::path folder = temp / "history";
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        writeDatabaseBytes(temp / "target", "keep");
        const fs::path link = folder / ("native-a.sqlite" + suffix);
        fs::create_symlink(temp / "target", link);
        try {
            TerminalHistoryDatabase database(folder, "native-a");
            // FAIL returns from the whole test, so the remaining suffixes are not tried once a
            // link has been opened.
            FAIL() << "opened";
        } catch (const TerminalFailure& failure) {
            EXPECT_EQ(failure.kind(), TerminalFailure::Kind::storage);
        }
        // The four bytes of the target are no SQLite database, so a link taken for an ordinary
        // file could be handled as damage. The link must stay where it is, no damaged folder may
        // appear, and the target must keep its content.
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(damagedFolders(folder).empty());
        std::ifstream target(temp / "target");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "keep");
    }
}

// Garbage is treated differently from a link: the constructor succeeds, having moved the files
// present into one new private folder, and leaves an empty, usable database under the old name.
TEST(TerminalHistoryDatabaseTest, MovesDamagedFilesAsideAndStartsEmpty) {
    struct Case {
        std::vector<std::string> present;  // suffixes written with garbage
    };
    for (const Case& c : {Case{{""}}, Case{{"", "-wal"}}, Case{{"", "-wal", "-shm"}}}) {
        SCOPED_TRACE(c.present.size());
        TempFolder temp;
        const fs::path folder = temp / "history";
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        // The suffix is appended to the garbage so that each file has different content, and a
        // file moved under the wrong name is noticed.
        for (const std::string& suffix : c.present)
            writeDatabaseBytes(folder / ("native-a.sqlite" + suffix),
                               std::string(8192, 'x') + suffix);
        {
            // The scope closes the database, so the new table is stored before the folder is
            // examined and the database is opened again.
            TerminalHistoryDatabase database(folder, "native-a");
            database.execute("CREATE TABLE fresh (v);");
        }
        const std::vector<fs::path> damaged = damagedFolders(folder);
        ASSERT_EQ(damaged.size(), 1u);
        const std::string name = damaged[0].filename().string();
        EXPECT_TRUE(name.starts_with("damaged-native-a-"));
        // Only the prefix and the length are fixed: 17 characters and 36 more, 53 in all. The
        // varying part is left unchecked.
        EXPECT_EQ(name.size(), std::string("damaged-native-a-").size() + 36);
        EXPECT_EQ(permissionBits(damaged[0]), 0700u);
        // The database and its log keep their bytes; the shared-memory index is SQLite's own.
        for (const std::string& suffix : c.present) {
            const fs::path moved = damaged[0] / ("native-a.sqlite" + suffix);
            EXPECT_TRUE(fs::is_regular_file(moved)) << moved;
            if (suffix == "-shm") continue;
            // The comparison sits inside EXPECT_TRUE, so a mismatch does not print two strings of
            // 8 KB.
            std::ifstream original(moved, std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(original), {}) ==
                        std::string(8192, 'x') + suffix);
        }
        // With only the database file spoiled there was no log or index to move, and none may be
        // made up in the damaged folder.
        if (c.present.size() == 1) {
            EXPECT_FALSE(fs::exists(damaged[0] / "native-a.sqlite-wal"));
            EXPECT_FALSE(fs::exists(damaged[0] / "native-a.sqlite-shm"));
        }

        // The fresh database is sound: opening it again leaves the damaged folder alone.
        TerminalHistoryDatabase again(folder, "native-a");
        // Finding the table shows that this is the database created above and not another empty
        // replacement.
        TerminalHistoryStatement read(again, "SELECT count(*) FROM fresh");
        ASSERT_TRUE(read.step());
        EXPECT_EQ(damagedFolders(folder).size(), 1u);
    }
}

// Counts through a separate read-only connection. If preparing fails, the statement stays null,
// the step does not return a row and the result is -1, which no expected count equals; finalizing
// null is harmless.
std::int64_t rowsOnDisk(const fs::path& file) {
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(connection, "SELECT count(*) FROM t", -1, &count, nullptr);
    const std::int64_t rows =
        sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);
    sqlite3_close(connection);
    return rows;
}

// The log is copied into the database file beside the writer: while it writes on, the log starts
// over and its file is cut back, and every committed row is in the file at the end.
TEST(TerminalHistoryDatabaseTest, TheLogIsCheckpointedAndCutBackWhileItIsWritten) {
    TempFolder temp;
    const fs::path folder = temp / "history";
    const fs::path wal = folder / "native-a.sqlite-wal";
    std::int64_t rows = 0;
    {
        TerminalHistoryDatabase database(folder, "native-a");
        database.execute("CREATE TABLE t (v BLOB NOT NULL);");
        // Commits one row per call and counts it only after COMMIT, so rows is the number of
        // committed rows. It also supplies the fill byte, which wraps after 255.
        auto insert = [&](std::size_t bytes) {
            database.execute("BEGIN IMMEDIATE");
            TerminalHistoryStatement statement(database, "INSERT INTO t (v) VALUES (?)");
            const Bytes body(bytes, static_cast<std::uint8_t>(rows));
            statement.bindBlob(1, body);
            statement.run();
            database.execute("COMMIT");
            ++rows;
        };
        // Past the pages that start a checkpoint, in transactions of 1 MiB.
        const std::int64_t past = 6 * TerminalHistoryDatabase::walLimitBytes;
        // The CREATE TABLE has already gone through the log, so the file exists here; file_size
        // would throw if it did not.
        while (static_cast<std::int64_t>(fs::file_size(wal)) < past)
            insert(1'048'576);
        // Small commits go on until the log has started over and been cut back.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A fully copied log is reused from its start by a later write, so the loop has to go on
        // committing and cannot just wait. The deadline turns a log that never shrinks into a
        // failed expectation and not an endless loop.
        while (static_cast<std::int64_t>(fs::file_size(wal)) >
                   TerminalHistoryDatabase::walLimitBytes &&
               std::chrono::steady_clock::now() < deadline)
            insert(100);
        EXPECT_LE(static_cast<std::int64_t>(fs::file_size(wal)),
                  TerminalHistoryDatabase::walLimitBytes);
        // This reader also sees rows that are still in the log, so the count shows that none were
        // lost, not where they are. The same count after the log is gone shows that they are all
        // in the database file.
        EXPECT_EQ(rowsOnDisk(folder / "native-a.sqlite"), rows);
    }
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_EQ(rowsOnDisk(folder / "native-a.sqlite"), rows);
}

// While an index catches up, its log grows past the pages that start an ordinary checkpoint
// without one; the end of the catch-up starts it. Another connection stays open, so that closing
// the database only waits for its checkpoint and copies nothing itself.
TEST(TerminalHistoryDatabaseTest, WhileCatchingUpTheLogIsCopiedOnlyOnceTheCatchUpEnds) {
    const struct {
        const char* what;
        bool catchingUp;
        bool endsCatchUp;  // before the database closes
        bool copied;       // the log's pages are in the database file
    } cases[] = {
        {"ordinary", false, false, true},
        {"catching up", true, false, false},
        {"catching up, then ending it", true, true, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        TempFolder temp;
        const fs::path folder = temp / "history";
        const fs::path file = folder / "native-a.sqlite";
        const fs::path wal = folder / "native-a.sqlite-wal";
        // Past the ordinary limit by a quarter, far below the catch-up's, in transactions of
        // 1 MiB; a log frame is a page and its 24-byte header.
        const std::uintmax_t past =
            (TerminalHistoryDatabase::checkpointPages * 5 / 4) * std::uintmax_t(4096 + 24);
        // Beyond the catch-up limit a checkpoint could start by itself and spoil the second case.
        // As an example, 1000 checkpoint pages would make past 1250 frames of 4120 bytes, or
        // 5,150,000 bytes.
        ASSERT_LT(past, std::uintmax_t(TerminalHistoryDatabase::catchUpCheckpointPages) * 4096);
        sqlite3* other = nullptr;
        std::uintmax_t sizeBefore = 0;
        {
            TerminalHistoryDatabase database(folder, "native-a");
            database.execute("CREATE TABLE t (v BLOB NOT NULL);");
            ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READONLY, nullptr),
                      SQLITE_OK);
            // SQLite opens the file lazily, so it takes a query to attach this connection to the
            // log. Only then does it keep the database from being the last one to close.
            ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM t", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            database.setCatchingUp(test.catchingUp);
            sizeBefore = fs::file_size(file);
            std::uint8_t fill = 0;
            while (fs::file_size(wal) < past) {
                database.execute("BEGIN IMMEDIATE");
                TerminalHistoryStatement statement(database, "INSERT INTO t (v) VALUES (?)");
                const Bytes body(1'048'576, ++fill);
                statement.bindBlob(1, body);
                statement.run();
                database.execute("COMMIT");
            }
            // Ending the catch-up starts the checkpoint, and leaving the scope waits for it, so
            // the file size can be read right afterwards.
            if (test.endsCatchUp) database.setCatchingUp(false);
        }
        // Three quarters of past is 15/16 of the checkpoint limit. A checkpoint that starts once
        // the limit is crossed copies at least that much, even if later commits stay in the log.
        if (test.copied)
            EXPECT_GE(fs::file_size(file), past * 3 / 4);
        else
            EXPECT_EQ(fs::file_size(file), sizeBefore);
        EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
    }
}

TEST(TerminalHistoryDatabaseTest, BindsTextWholeAndReportsFailuresAsStorage) {
    TempFolder temp;
    TerminalHistoryDatabase database(temp / "history", "native-a");
    // SQLite's length of a text stops at the first NUL, so the cast to a blob is needed to count
    // every byte.
    TerminalHistoryStatement echo(database, "SELECT ?, length(CAST(? AS BLOB))");
    // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
    // would be just "a".
    const std::string withNul("a\0b", 3);
    echo.bindText(1, withNul);
    echo.bindText(2, withNul);
    ASSERT_TRUE(echo.step());
    EXPECT_EQ(echo.text(0), withNul);
    EXPECT_EQ(echo.integer(1), 3);

    // The misspelt keyword fails when the statement is prepared, so the constructor itself has to
    // throw.
    EXPECT_THROW(TerminalHistoryStatement(database, "SELEKT 1"), TerminalFailure);
    TerminalHistoryStatement one(database, "SELECT ?");
    EXPECT_THROW(one.bindInteger(2, 1), TerminalFailure);  // no such parameter
}

}  // namespace
}  // namespace corvane::terminal
