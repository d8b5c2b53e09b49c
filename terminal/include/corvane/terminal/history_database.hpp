// The single SQLite connection behind one agent history index file, and the prepared statements
// that run on it. Every value reaches SQL through a bound parameter, never through the text.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane/platform/bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::terminal {

class TerminalHistoryDatabase {
  public:
    // READWRITE | CREATE | NOMUTEX | NOFOLLOW: a symbolic link as the file is refused. The
    // connection and its statement cache serve one thread at a time, so SQLite's own locking
    // of the connection would only cost time.
    static constexpr int openFlags = 0x1008006;
    static constexpr int busyTimeoutMilliseconds = 5000;
    // Write-ahead log pages after a commit that start a checkpoint, and the size the log file is
    // cut back to when it starts over. While an index catches up with a long log, its log grows
    // to 64 MiB first: the pages of the indexes of its keys, which nearly every commit writes
    // again, are then copied into the database file a few times rather than every 16 MiB.
    static constexpr int checkpointPages = 4096;
    static constexpr int catchUpCheckpointPages = 16384;
    static constexpr int checkpointTailPages = 256;
    static constexpr std::int64_t walLimitBytes = 4'194'304;
    // SQLite's page cache, in KiB: its own default, and the larger one of an index that catches
    // up with a long log.
    static constexpr int cacheKibibytes = 2'000;
    static constexpr int largeCacheKibibytes = 16'384;

    // Opens `name` + ".sqlite" in `folder` (created with mode 0700 when missing). The database
    // file and its "-wal" and "-shm" companions must be regular files when present (else
    // TerminalFailure::storage, the entries left untouched). A file SQLite finds corrupt or not a
    // database is moved with its companions into a new "damaged-<name>-<UUID>" folder and an
    // empty database opened in its place.
    TerminalHistoryDatabase(const std::filesystem::path& folder, std::string_view name);
    ~TerminalHistoryDatabase();
    TerminalHistoryDatabase(const TerminalHistoryDatabase&) = delete;
    TerminalHistoryDatabase& operator=(const TerminalHistoryDatabase&) = delete;

    sqlite3* connection() const { return connection_; }
    const std::filesystem::path& file() const { return file_; }

    // Runs SQL text that takes no parameters; any failure is TerminalFailure::storage.
    void execute(const char* sql);
    // The row id of the last row inserted (not of one updated by an upsert).
    std::int64_t lastInsertedRow() const;
    // Rows the last statement inserted, updated or deleted.
    int changedRows() const;
    // Switches between ordinary writing and catching up with a long log, which takes the large
    // page cache and checkpoints later. Its end gives back the memory the large cache held and
    // starts the checkpoint the log's pages call for. A failure to resize the cache leaves it as
    // it was: its size changes no result.
    void setCatchingUp(bool catchingUp);

    // Whether SQLite found the file corrupt or not a database in any call since it was opened.
    bool damaged() const { return damaged_; }
    // Notes the result code of a failed SQLite call, which may tell of damage.
    void noteFailure(int code) const;
    // Moves the database file and its companions into a new "damaged-<name>-<UUID>" folder and
    // closes the connection; the object is closed afterwards. A move failure is thrown, the
    // connection closed all the same.
    void moveAside();

    // Binds the text or bytes themselves, not a copy: they must stay as they are until the
    // statement is reset. Empty bytes bind a zero-length blob, never NULL. A failure is
    // TerminalFailure::storage.
    static void bindText(std::string_view text, sqlite3_stmt* statement, int index);
    static void bindBlob(ByteView bytes, sqlite3_stmt* statement, int index);

  private:
    friend class TerminalHistoryStatement;
    struct Cached {
        sqlite3_stmt* statement = nullptr;
        bool inUse = false;
    };

    void open();
    void close();
    // Called by SQLite after each commit with the pages in the write-ahead log.
    static int committed(void* database, sqlite3* connection, const char* schema, int pages);
    // After a commit that leaves `pages` in the log: from checkpointPages on (while catching up,
    // catchUpCheckpointPages), copies the log into the database file, on a thread of its own
    // unless little is left since the last copy; nothing while a copy is at work.
    void checkpoint(int pages);
    // Waits for the checkpoint thread, if any, to end.
    void joinCheckpoint();
    // The statement of `sql`, prepared on its first use and kept until the connection closes;
    // none while that one is in use, and the caller prepares one of its own.
    Cached* cached(std::string_view sql) const;

    sqlite3* connection_ = nullptr;
    std::string name_;
    std::filesystem::path file_;
    std::string connectionPath_;  // the file's path with its folder's links resolved
    mutable bool damaged_ = false;
    bool catchingUp_ = false;
    int logPages_ = 0;  // the pages in the log after the last commit
    mutable std::map<std::string, Cached, std::less<>> statements_;
    std::thread checkpoint_;
    std::atomic<bool> checkpointing_{false};
    std::atomic<int> checkpointed_{0};  // log pages the last checkpoint thread copied
};

// One prepared statement. The statements of the database's SQL texts are kept prepared: the
// object borrows one, and gives it back reset, its bindings cleared.
class TerminalHistoryStatement {
  public:
    TerminalHistoryStatement(const TerminalHistoryDatabase& database, std::string_view sql);
    ~TerminalHistoryStatement();
    TerminalHistoryStatement(const TerminalHistoryStatement&) = delete;
    TerminalHistoryStatement& operator=(const TerminalHistoryStatement&) = delete;

    // Parameters count from 1. A text or blob is bound without a copy: it must outlive the
    // object (temporaries are refused).
    void bindText(int index, std::string_view text);
    void bindText(int index, std::string&& text) = delete;
    void bindOptionalText(int index, const std::optional<std::string>& text);
    void bindOptionalText(int index, std::optional<std::string>&& text) = delete;
    void bindBlob(int index, ByteView bytes);
    void bindBlob(int index, Bytes&& bytes) = delete;
    void bindInteger(int index, std::int64_t value);
    void bindNull(int index);

    // True for a row, false at the end; anything else is TerminalFailure::storage.
    bool step();
    // Steps a statement that yields no row.
    void run();

    // Columns count from 0.
    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    std::optional<std::string> text(int column) const;
    Bytes blob(int column) const;

  private:
    const TerminalHistoryDatabase& database_;
    TerminalHistoryDatabase::Cached* cached_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace corvane::terminal
