/*
 * Copies one regular file through two descriptors, in chunks, into a newly created target. Each
 * failure leaves as a FileError, and a guard object deletes the target unless the data was flushed
 * first.
 */
#include "file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "corvane/platform/files.hpp"

namespace corvane::core {

namespace {

namespace fs = std::filesystem;
using files::FileDescriptor;
using files::FileError;
using files::FileErrorKind;

constexpr std::size_t fileCopyChunkBytes = 262'144;

[[noreturn]] void failFileCopy(std::string_view operation, const fs::path& path) {
    // Taken first, before another call can overwrite errno.
    const int errorNumber = errno;
    FileErrorKind kind = FileErrorKind::io;
    if (errorNumber == ENOENT) kind = FileErrorKind::notFound;
    if (errorNumber == EEXIST) kind = FileErrorKind::exists;
    if (errorNumber == ELOOP) kind = FileErrorKind::symbolicLink;
    throw FileError(kind, errorNumber, operation, path);
}

// Removes the new copy unless it was finished.
struct PartialCopyRemoval {
    // Only a reference is held, so the path must outlive the guard.
    const fs::path& path;
    bool finished = false;
    ~PartialCopyRemoval() {
        if (!finished) ::unlink(path.c_str());
    }
};

}  // namespace

void copyFileNoReplace(const fs::path& from, const fs::path& to) {
    // O_NONBLOCK keeps a pipe swapped in for the source from blocking the open.
    const FileDescriptor source(
        ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source) failFileCopy("open", from);
    struct stat status {};
    // The check is made on the open descriptor, so it describes the very file that is read even if
    // the path changes meanwhile.
    if (::fstat(source.get(), &status) != 0) failFileCopy("read the attributes of", from);
    if (!S_ISREG(status.st_mode)) throw FileError(FileErrorKind::notRegularFile, 0, "copy", from);
    // O_EXCL makes creation fail with EEXIST when any entry is there, which becomes
    // FileErrorKind::exists.
    const FileDescriptor target(::open(
        to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, files::privateFileMode));
    if (!target) failFileCopy("create", to);
    // Set up only once creation succeeded; earlier, a failed open would delete an entry that
    // belongs to someone else.
    PartialCopyRemoval removal{to};
    std::vector<std::uint8_t> buffer(fileCopyChunkBytes);
    for (;;) {
        const ssize_t count = ::read(source.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            failFileCopy("read", from);
        }
        if (count == 0) break;
        // A write may take less than asked: if 100,000 of 262,144 bytes go out, the next pass
        // sends the other 162,144.
        for (ssize_t done = 0; done < count;) {
            const ssize_t written =
                ::write(target.get(), buffer.data() + done, static_cast<std::size_t>(count - done));
            if (written < 0) {
                if (errno == EINTR) continue;
                failFileCopy("write", to);
            }
            done += written;
        }
    }
    if (::fsync(target.get()) != 0) failFileCopy("flush", to);
    removal.finished = true;
}

}  // namespace corvane::core
