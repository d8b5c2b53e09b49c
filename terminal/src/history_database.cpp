#include "corvane/terminal/history_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "corvane/platform/files.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/terminal/model.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {

namespace {

constexpr const char* companionSuffixes[] = {"", "-wal", "-shm"};

std::filesystem::path withSuffix(const std::filesystem::path& file, const char* suffix) {
    return std::filesystem::path(file.string() + suffix);
}

// Refuses anything but a regular file (or nothing) at each of the database's paths.
void requirePlainFiles(const std::filesystem::path& file) {
    for (const char* suffix : companionSuffixes) {
        struct stat status {};
        if (::lstat(withSuffix(file, suffix).c_str(), &status) != 0) {
            if (errno == ENOENT) continue;
            throw TerminalFailure::storage();
        }
        if (!S_ISREG(status.st_mode)) throw TerminalFailure::storage();
    }
}

// Creates a missing database file empty and private, so that SQLite takes it as a new database
// and gives its "-wal" and "-shm" the same mode.
void createPrivateFile(const std::filesystem::path& file) {
    int descriptor =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        if (errno == EEXIST) return;
        throw TerminalFailure::storage();
    }
    ::close(descriptor);
}

bool isDamageCode(int code) {
    return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB;
}

}  // namespace

TerminalHistoryDatabase::TerminalHistoryDatabase(const std::filesystem::path& folder,
                                                 std::string_view name)
    : name_(name) {
    TerminalFiles::directory(folder);
    file_ = folder / (std::string(name) + ".sqlite");
    requirePlainFiles(file_);
    createPrivateFile(file_);
    try {
        open();
        return;
    } catch (const TerminalFailure&) {
        const int code = connection_ ? sqlite3_errcode(connection_) : SQLITE_ERROR;
        if (!isDamageCode(code)) {
            close();
            throw;
        }
    }
    moveAside();
    createPrivateFile(file_);
    try {
        open();
    } catch (...) {
        close();
        throw;
    }
}

TerminalHistoryDatabase::~TerminalHistoryDatabase() {
    close();
}

void TerminalHistoryDatabase::close() {
    joinCheckpoint();
    for (auto& [sql, cached] : statements_)
        sqlite3_finalize(cached.statement);
    statements_.clear();
    if (connection_) sqlite3_close(connection_);
    connection_ = nullptr;
}

void TerminalHistoryDatabase::noteFailure(int code) const {
    if (isDamageCode(code)) damaged_ = true;
}

void TerminalHistoryDatabase::moveAside() {
    // The files move while the connection is still open, and it closes without a checkpoint:
    // closing it first would let SQLite write into the damaged file and delete the "-wal" and
    // "-shm", and the damaged files are kept whole.
    if (connection_) sqlite3_db_config(connection_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    joinCheckpoint();
    try {
        const std::filesystem::path damaged =
            file_.parent_path() / ("damaged-" + name_ + "-" + Uuid::random().text());
        TerminalFiles::directory(damaged);
        for (const char* suffix : companionSuffixes) {
            const std::filesystem::path path = withSuffix(file_, suffix);
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) continue;
            files::moveNoReplace(path, damaged / path.filename());
        }
    } catch (...) {
        close();
        throw;
    }
    close();
    damaged_ = false;
}

void TerminalHistoryDatabase::open() {
    std::unique_ptr<char, decltype(&::free)> resolved(
        ::realpath(file_.parent_path().c_str(), nullptr), &::free);
    if (!resolved) throw TerminalFailure::storage();
    connectionPath_ = std::string(resolved.get()) + "/" + file_.filename().string();
    if (sqlite3_open_v2(connectionPath_.c_str(), &connection_, openFlags, nullptr) != SQLITE_OK)
        throw TerminalFailure::storage();
    if (::chmod(file_.c_str(), 0600) != 0)
        throw std::filesystem::filesystem_error("chmod", file_,
                                                std::error_code(errno, std::generic_category()));
    execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    execute("PRAGMA busy_timeout=5000;");
    catchingUp_ = true;
    setCatchingUp(false);
    // A checkpoint syncs the files to disk, which the writing thread would wait for: it runs on
    // a thread of its own instead, after 16 MiB of log rather than SQLite's 4 MiB (64 MiB while
    // an index catches up), so that pages written again in between are copied once. The writer cuts
    // the log file back to 4 MiB when the log starts over after a checkpoint.
    execute(("PRAGMA journal_size_limit=" + std::to_string(walLimitBytes)).c_str());
    sqlite3_wal_hook(connection_, &TerminalHistoryDatabase::committed, this);
}

int TerminalHistoryDatabase::committed(void* database, sqlite3*, const char*, int pages) {
    static_cast<TerminalHistoryDatabase*>(database)->checkpoint(pages);
    return SQLITE_OK;
}

void TerminalHistoryDatabase::checkpoint(int pages) {
    logPages_ = pages;
    if (checkpointing_.load()) return;
    joinCheckpoint();
    // A log that started over since the last copy has none of its pages copied.
    if (pages < checkpointed_.load()) checkpointed_.store(0);
    if (pages < (catchingUp_ ? catchUpCheckpointPages : checkpointPages)) return;
    // The log starts over only once a checkpoint has copied all of it, which one beside the
    // writer seldom does: the writer commits more while it copies. What it left is copied on
    // another thread again while it is large, and here, with little to sync, once it is small.
    if (pages - checkpointed_.load() <= checkpointTailPages) {
        sqlite3_wal_checkpoint_v2(connection_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
        checkpointed_.store(0);
        return;
    }
    checkpointing_.store(true);
    // A connection of its own copies the pages committed so far and waits for the disk, while
    // this one goes on writing; a PASSIVE checkpoint never holds up the writer. A failure leaves
    // the log to the next checkpoint.
    auto copy = [path = connectionPath_, this] {
        sqlite3* connection = nullptr;
        int copied = 0;
        if (sqlite3_open_v2(path.c_str(), &connection,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                            nullptr) == SQLITE_OK) {
            sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            // The first read opens the log, which a checkpoint needs.
            int logged = 0;
            if (sqlite3_exec(connection, "PRAGMA schema_version", nullptr, nullptr, nullptr) ==
                    SQLITE_OK &&
                sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged,
                                          &copied) != SQLITE_OK)
                copied = 0;
        }
        sqlite3_close(connection);
        checkpointed_.store(copied);
        checkpointing_.store(false);
    };
    try {
        checkpoint_ = std::thread(copy);
    } catch (const std::system_error&) {
        checkpointing_.store(false);
        sqlite3_wal_checkpoint_v2(connection_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
    }
}

void TerminalHistoryDatabase::joinCheckpoint() {
    if (checkpoint_.joinable()) checkpoint_.join();
}

void TerminalHistoryDatabase::execute(const char* sql) {
    if (!connection_) throw TerminalFailure::storage();
    const int code = sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        noteFailure(code);
        throw TerminalFailure::storage();
    }
}

std::int64_t TerminalHistoryDatabase::lastInsertedRow() const {
    return sqlite3_last_insert_rowid(connection_);
}

int TerminalHistoryDatabase::changedRows() const {
    return sqlite3_changes(connection_);
}

void TerminalHistoryDatabase::setCatchingUp(bool catchingUp) {
    if (catchingUp == catchingUp_ || !connection_) return;
    catchingUp_ = catchingUp;
    const std::string pragma =
        "PRAGMA cache_size=-" + std::to_string(catchingUp ? largeCacheKibibytes : cacheKibibytes);
    if (sqlite3_exec(connection_, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
        !catchingUp)
        sqlite3_db_release_memory(connection_);
    if (!catchingUp) checkpoint(logPages_);
}

TerminalHistoryDatabase::Cached* TerminalHistoryDatabase::cached(std::string_view sql) const {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        sqlite3_stmt* statement = nullptr;
        const int code = sqlite3_prepare_v3(connection_, sql.data(), static_cast<int>(sql.size()),
                                            SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (code != SQLITE_OK || !statement) {
            sqlite3_finalize(statement);
            noteFailure(code);
            throw TerminalFailure::storage();
        }
        found = statements_.emplace(std::string(sql), Cached{statement, false}).first;
    }
    if (found->second.inUse) return nullptr;
    found->second.inUse = true;
    return &found->second;
}

void TerminalHistoryDatabase::bindText(std::string_view text, sqlite3_stmt* statement, int index) {
    // The length is given, so a text is bound whole even with a NUL inside.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC) != SQLITE_OK)
        throw TerminalFailure::storage();
}

void TerminalHistoryDatabase::bindBlob(ByteView bytes, sqlite3_stmt* statement, int index) {
    static const std::uint8_t none = 0;
    const void* data = bytes.empty() ? &none : bytes.data();
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        sqlite3_bind_blob(statement, index, data, static_cast<int>(bytes.size()), SQLITE_STATIC) !=
            SQLITE_OK)
        throw TerminalFailure::storage();
}

TerminalHistoryStatement::TerminalHistoryStatement(const TerminalHistoryDatabase& database,
                                                   std::string_view sql)
    : database_(database) {
    if (!database.connection()) throw TerminalFailure::storage();
    cached_ = database.cached(sql);
    if (cached_) {
        statement_ = cached_->statement;
        return;
    }
    const int code = sqlite3_prepare_v2(database.connection(), sql.data(),
                                        static_cast<int>(sql.size()), &statement_, nullptr);
    if (code != SQLITE_OK || !statement_) {
        sqlite3_finalize(statement_);
        database.noteFailure(code);
        throw TerminalFailure::storage();
    }
}

TerminalHistoryStatement::~TerminalHistoryStatement() {
    if (!cached_) {
        sqlite3_finalize(statement_);
        return;
    }
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    cached_->inUse = false;
}

void TerminalHistoryStatement::bindText(int index, std::string_view text) {
    TerminalHistoryDatabase::bindText(text, statement_, index);
}

void TerminalHistoryStatement::bindOptionalText(int index, const std::optional<std::string>& text) {
    if (text)
        bindText(index, *text);
    else
        bindNull(index);
}

void TerminalHistoryStatement::bindBlob(int index, ByteView bytes) {
    TerminalHistoryDatabase::bindBlob(bytes, statement_, index);
}

void TerminalHistoryStatement::bindInteger(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) throw TerminalFailure::storage();
}

void TerminalHistoryStatement::bindNull(int index) {
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK) throw TerminalFailure::storage();
}

bool TerminalHistoryStatement::step() {
    const int code = sqlite3_step(statement_);
    switch (code) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            database_.noteFailure(code);
            throw TerminalFailure::storage();
    }
}

void TerminalHistoryStatement::run() {
    if (step()) throw TerminalFailure::storage();
}

bool TerminalHistoryStatement::isNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t TerminalHistoryStatement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::optional<std::string> TerminalHistoryStatement::text(int column) const {
    if (isNull(column)) return std::nullopt;
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Bytes TerminalHistoryStatement::blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    if (!data || size <= 0) return {};
    return Bytes(data, data + size);
}

}  // namespace corvane::terminal
