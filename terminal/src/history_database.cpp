#include "corvane/terminal/history_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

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

}  // namespace

TerminalHistoryDatabase::TerminalHistoryDatabase(const std::filesystem::path& folder,
                                                 std::string_view name) {
    TerminalFiles::directory(folder);
    file_ = folder / (std::string(name) + ".sqlite");
    requirePlainFiles(file_);
    createPrivateFile(file_);
    try {
        open();
        return;
    } catch (const TerminalFailure&) {
        const int code = connection_ ? sqlite3_errcode(connection_) : SQLITE_ERROR;
        if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) {
            close();
            throw;
        }
    }
    // The files move while the failed connection is still open: closing it first would let
    // SQLite delete the "-wal" and "-shm" it cannot use, and the damaged files are kept whole.
    try {
        const std::filesystem::path damaged =
            folder / ("damaged-" + std::string(name) + "-" + Uuid::random().text());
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
    if (connection_) sqlite3_close(connection_);
    connection_ = nullptr;
}

void TerminalHistoryDatabase::open() {
    std::unique_ptr<char, decltype(&::free)> resolved(
        ::realpath(file_.parent_path().c_str(), nullptr), &::free);
    if (!resolved) throw TerminalFailure::storage();
    const std::string path = std::string(resolved.get()) + "/" + file_.filename().string();
    if (sqlite3_open_v2(path.c_str(), &connection_, openFlags, nullptr) != SQLITE_OK)
        throw TerminalFailure::storage();
    if (::chmod(file_.c_str(), 0600) != 0)
        throw std::filesystem::filesystem_error("chmod", file_,
                                                std::error_code(errno, std::generic_category()));
    execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    execute("PRAGMA busy_timeout=5000;");
}

void TerminalHistoryDatabase::execute(const char* sql) {
    if (!connection_ || sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw TerminalFailure::storage();
}

void TerminalHistoryDatabase::bindText(std::string_view text, sqlite3_stmt* statement, int index) {
    // The length is given, so a text is bound whole even with a NUL inside.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        throw TerminalFailure::storage();
}

void TerminalHistoryDatabase::bindBlob(ByteView bytes, sqlite3_stmt* statement, int index) {
    static const std::uint8_t none = 0;
    const void* data = bytes.empty() ? &none : bytes.data();
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        sqlite3_bind_blob(statement, index, data, static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        throw TerminalFailure::storage();
}

TerminalHistoryStatement::TerminalHistoryStatement(const TerminalHistoryDatabase& database,
                                                   std::string_view sql) {
    if (!database.connection() ||
        sqlite3_prepare_v2(database.connection(), sql.data(), static_cast<int>(sql.size()),
                           &statement_, nullptr) != SQLITE_OK ||
        !statement_) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        throw TerminalFailure::storage();
    }
}

TerminalHistoryStatement::~TerminalHistoryStatement() {
    sqlite3_finalize(statement_);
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
    switch (sqlite3_step(statement_)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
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
