/*
 * Packs the contents of a folder into a zip file that reaches its destination only once it is
 * complete. The archive is built by libzip under a random hidden name beside the destination;
 * walking the tree merely queues entries, and closing the archive reads and writes the data. The
 * calls must run in the order add, close, move, and a failure before the move removes the pending
 * file again.
 */
#include "corvane/core/local_data_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "corvane/platform/files.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::core {

namespace {

namespace fs = std::filesystem;
using files::FileDescriptor;
using files::FileError;
using files::FileErrorKind;

[[noreturn]] void failArchive(const zip_error_t* error, const fs::path& path) {
    throw FileError(FileErrorKind::io, zip_error_code_system(error), "write the zip archive", path);
}

// The archive being written; discarded and its file removed unless it was moved into place.
class PendingArchive {
  public:
    // ZIP_EXCL turns an existing file at the path into an error. Throwing from the constructor
    // means the destructor never runs, so that existing file is not unlinked either.
    explicit PendingArchive(fs::path path) : path_(std::move(path)) {
        int code = 0;
        archive_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
        if (!archive_) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            const int system = zip_error_code_system(&error);
            zip_error_fini(&error);
            throw FileError(FileErrorKind::io, system, "create the zip archive", path_);
        }
    }
    // A non-null `archive_` means libzip still holds unwritten changes, also after a failed close.
    // The result of unlink is ignored because the file may not exist yet.
    ~PendingArchive() {
        if (archive_) zip_discard(archive_);
        if (!moved_) ::unlink(path_.c_str());
    }
    PendingArchive(const PendingArchive&) = delete;
    PendingArchive& operator=(const PendingArchive&) = delete;

    void addFolder(const std::string& name) {
        if (zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
            failArchive(zip_get_error(archive_), path_);
        ++entries_;
    }
    // The arguments 0 and -1 select the whole file. Its data is read during zip_close, so the file
    // must stay in place until close() returns, and a read error appears there.
    void addFile(const std::string& name, const fs::path& file) {
        zip_source_t* source = zip_source_file(archive_, file.c_str(), 0, -1);
        if (!source) failArchive(zip_get_error(archive_), path_);
        // libzip takes ownership of the source only on success, so a failed call has to free it
        // here.
        if (zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            failArchive(zip_get_error(archive_), path_);
        }
        ++entries_;
    }
    void close() {
        if (entries_ == 0) {
            // The library writes no file at all for an archive without entries.
            zip_discard(archive_);
            // Cleared before the next step, so that a throw there does not make the destructor
            // discard a freed handle.
            archive_ = nullptr;
            writeEmptyArchive();
            return;
        }
        if (zip_close(archive_) != 0) failArchive(zip_get_error(archive_), path_);
        archive_ = nullptr;
        // The library writes through a temporary of its own, with the umask's mode.
        const FileDescriptor written(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!written || ::fchmod(written.get(), files::privateFileMode) != 0)
            throw FileError(FileErrorKind::io, errno, "set the mode of", path_);
    }
    void moveTo(const fs::path& to) {
        files::moveNoReplace(path_, to);
        moved_ = true;
    }

  private:
    // An archive of no entries is its end-of-central-directory record alone: the signature
    // "PK\5\6" and eighteen zero bytes (no disks, no entries, no directory, no comment).
    void writeEmptyArchive() {
        constexpr std::array<std::uint8_t, 22> emptyArchive = {0x50, 0x4B, 0x05, 0x06};
        const FileDescriptor file(::open(path_.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         files::privateFileMode));
        if (!file) throw FileError(FileErrorKind::io, errno, "create the zip archive", path_);
        if (::write(file.get(), emptyArchive.data(), emptyArchive.size()) !=
                static_cast<ssize_t>(emptyArchive.size()) ||
            ::fsync(file.get()) != 0)
            throw FileError(FileErrorKind::io, errno, "write the zip archive", path_);
    }

    fs::path path_;
    zip_t* archive_ = nullptr;
    std::size_t entries_ = 0;
    bool moved_ = false;
};

}  // namespace

void LocalDataArchive::zip(const fs::path& directory, const fs::path& to) {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0)
        throw FileError(errno == ENOENT ? FileErrorKind::notFound : FileErrorKind::io, errno,
                        "read", directory);
    if (S_ISLNK(status.st_mode)) throw FileError(FileErrorKind::symbolicLink, 0, "read", directory);
    if (!S_ISDIR(status.st_mode)) throw FileError(FileErrorKind::notFolder, 0, "read", directory);

    const fs::path folder = to.parent_path().empty() ? fs::path(".") : to.parent_path();
    const fs::path pendingPath = folder / (".archive-" + Uuid::random().text() + ".zip");
    PendingArchive archive(pendingPath);
    // By default the iterator does not descend into linked folders. Links are skipped before
    // is_directory() and is_regular_file(), which would follow them; sockets, pipes and devices
    // match neither branch.
    for (auto it = fs::recursive_directory_iterator(directory);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        // The library creates the archive file only when it closes it, so the archive never
        // packs itself even when it is written inside the folder.
        if (it->is_symlink()) continue;
        // With the directory "/data", the file "/data/a/b.txt" is stored as "a/b.txt".
        const std::string name = path.lexically_relative(directory).generic_string();
        if (it->is_directory()) {
            // A folder that is not empty is represented only through the entries below it.
            if (fs::is_empty(path)) archive.addFolder(name);
        } else if (it->is_regular_file()) {
            archive.addFile(name, path);
        }
    }
    archive.close();
    archive.moveTo(to);
}

}  // namespace corvane::core
