/*
 * Does the file system work for recordings on POSIX calls: private folders, free space, sizes,
 * hashes, and reading and writing of small records. Problems surface as exceptions of two kinds:
 * FileError carries the errno of a failed call, and Failure names a case such as invalid or full.
 * The size method doubles as the test for a regular file, and hash, writeData and
 * readBoundedRecordFile go through it. The only shared state is the replaceable source of free
 * space, guarded by a mutex.
 */
#include "corvane/core/recording_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "cancellation.hpp"
#include "corvane/platform/crypto.hpp"

namespace corvane::core {

namespace fs = std::filesystem;
using files::FileDescriptor;
using files::FileError;
using files::FileErrorKind;

namespace {

using RecordingFileCase = RecordingFiles::Failure::Case;

[[noreturn]] void failRecordingFile(RecordingFileCase which) {
    throw RecordingFiles::Failure(which);
}

// The file layer's error for a failed call.
[[noreturn]] void failRecordingFileCall(std::string_view operation, const fs::path& path) {
    // Saved before anything else runs, since a later call could overwrite errno. Callers must
    // likewise call this directly after the failure.
    const int errorNumber = errno;
    FileErrorKind kind = FileErrorKind::io;
    if (errorNumber == ENOENT) kind = FileErrorKind::notFound;
    if (errorNumber == ENOTDIR) kind = FileErrorKind::notFolder;
    throw FileError(kind, errorNumber, operation, path);
}

std::mutex availableBytesSourceMutex;
RecordingFiles::AvailableBytesSource availableBytesSourceOverride;

std::optional<std::int64_t> volumeAvailableBytes(const fs::path& location) {
    struct statvfs volume {};
    if (::statvfs(location.c_str(), &volume) != 0)
        failRecordingFileCall("read the free space at", location);
    // Counts the blocks open to unprivileged processes, in units of the fragment size. With 1000
    // blocks of 4096 bytes the result is 4096000.
    const unsigned long long available =
        static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
    // A figure too large for the signed result is held at its maximum instead of turning negative.
    if (available > static_cast<unsigned long long>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(available);
}

}  // namespace

const char* RecordingFiles::Failure::what() const noexcept {
    switch (case_) {
        case RecordingFileCase::invalid:
            return "invalid";
        case RecordingFileCase::full:
            return "full";
        case RecordingFileCase::mismatch:
            return "mismatch";
        case RecordingFileCase::missing:
            return "missing";
    }
    // Reached only by a value that matches none of the cases.
    return "invalid";
}

// Makes the folder if needed and gives it the private mode. A symbolic link is refused before
// anything is created, and the path is examined again afterwards because it must now be a real
// folder. The second parameter has no effect here.
void RecordingFiles::prepareDirectory(const fs::path& folder, bool /*excludeFromBackup*/) {
    struct stat before {};
    // A failing lstat is no error at this point, since the folder may not exist yet.
    if (::lstat(folder.c_str(), &before) == 0 && S_ISLNK(before.st_mode))
        failRecordingFile(RecordingFileCase::invalid);
    files::createFolders(folder);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        failRecordingFile(RecordingFileCase::invalid);
    const FileDescriptor opened(
        ::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!opened) failRecordingFileCall("open the folder", folder);
    // The mode is set through the descriptor, so it applies to the folder that was opened even if
    // the path has since come to name something else.
    if (::fchmod(opened.get(), files::privateFolderMode) != 0)
        failRecordingFileCall("set the mode of", folder);
}

std::int64_t RecordingFiles::availableBytes(const fs::path& location) {
    AvailableBytesSource source;
    {
        const std::lock_guard lock(availableBytesSourceMutex);
        // Copied under the lock and called after it is released, so a slow source holds up nobody
        // and a source may itself call setAvailableBytesSource without a deadlock.
        source = availableBytesSourceOverride;
    }
    const std::optional<std::int64_t> available =
        source ? source(location) : volumeAvailableBytes(location);
    // Only an installed source can give no value, as the volume query returns a number or throws.
    // An unknown amount is treated as no room.
    if (!available) failRecordingFile(RecordingFileCase::full);
    return *available;
}

// An empty function brings back the query of the volume.
void RecordingFiles::setAvailableBytesSource(AvailableBytesSource source) {
    const std::lock_guard lock(availableBytesSourceMutex);
    availableBytesSourceOverride = std::move(source);
}

std::int64_t RecordingFiles::size(const fs::path& file) {
    struct stat status {};
    // lstat does not follow links, so a symbolic link fails the regular file test below, even when
    // it leads to a regular file.
    if (::lstat(file.c_str(), &status) != 0) failRecordingFileCall("read the size of", file);
    if (!S_ISREG(status.st_mode)) failRecordingFile(RecordingFileCase::invalid);
    return static_cast<std::int64_t>(status.st_size);
}

std::string RecordingFiles::hash(const fs::path& file, std::stop_token stop) {
    (void)size(file);
    const FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) failRecordingFileCall("open", file);
    Sha256 digest;
    std::vector<std::uint8_t> chunk(hashChunkBytes);
    for (;;) {
        const ssize_t count = ::read(opened.get(), chunk.data(), chunk.size());
        if (count < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            failRecordingFileCall("read", file);
        }
        if (count == 0) break;
        // Checked once for each chunk read, so a stop takes effect within a long file and not only
        // at its end.
        throwIfStopRequested(stop);
        digest.update(ByteView(chunk.data(), static_cast<std::size_t>(count)));
    }
    const Sha256Digest result = digest.finish();
    return hexEncode(result);
}

void RecordingFiles::synchronizeDirectory(const fs::path& folder) {
    const FileDescriptor opened(
        ::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!opened) failRecordingFile(RecordingFileCase::invalid);
    // Syncing a file does not by itself make its name in the folder durable, so the folder needs
    // its own fsync.
    if (::fsync(opened.get()) != 0) failRecordingFile(RecordingFileCase::invalid);
}

void RecordingFiles::writeData(ByteView contents, const fs::path& file) {
    struct stat followed {};
    // If the path leads to something that exists, it must itself be a regular file. When stat
    // fails, as for a new file, the check is left out.
    if (::stat(file.c_str(), &followed) == 0) (void)size(file);
    // The temporary file is created 0600, so the new file never has another mode.
    files::writeFileAtomically(file, contents, files::privateFileMode);
    fs::path folder = file.parent_path();
    // A bare file name has an empty parent path, which stands for the current folder. The sync
    // comes after the write so that it covers the new folder entry.
    synchronizeDirectory(folder.empty() ? fs::path(".") : folder);
}

Bytes RecordingFiles::readBoundedRecordFile(const fs::path& file) {
    // Refuses a large file before reading any of it; a file of exactly the maximum is accepted.
    // The bounded read applies the limit again, as the file may grow in between.
    if (size(file) > static_cast<std::int64_t>(maximumRecordBytes))
        failRecordingFile(RecordingFileCase::invalid);
    return files::readFileBounded(file, maximumRecordBytes);
}

}  // namespace corvane::core
