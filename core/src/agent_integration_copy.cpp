/*
 * Lets a configuration file be edited on a private copy, and refuses to put the result back when a
 * check finds the file changed meanwhile. The constructor reads the file into initial_ and writes
 * the copy in a fresh folder, result and writeCopy work on that copy, and putInPlace renames a
 * finished temporary file over the real one. initial_ is not updated afterwards, so the checks
 * compare with the state at construction.
 */
#include "agent_integration_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::core::agent_integration {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuseChangedFile() {
    throw Failure(Failure::Kind::conflict);
}

void writeWhole(int fd, std::string_view bytes, std::string_view operation, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw files::FileError(files::FileErrorKind::io, errno, operation, path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The agent's copy of the configuration file, 0600 when created (`creation` adds O_EXCL or
// O_TRUNC), never through a link.
void writeScratchCopy(const fs::path& path, std::string_view bytes, int creation) {
    constexpr std::string_view operation = "write the configuration file's copy";
    files::FileDescriptor file(::open(path.c_str(),
                                      O_WRONLY | O_CREAT | creation | O_NOFOLLOW | O_CLOEXEC,
                                      files::privateFileMode));
    if (!file) throw files::FileError(files::FileErrorKind::io, errno, operation, path);
    writeWhole(file.get(), bytes, operation, path);
}

bool isSymbolicLink(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

}  // namespace

ConfigurationCopy::ConfigurationCopy(const CommandRunner& runner, fs::path file,
                                     const fs::path& stateRoot, std::string_view copyName)
    : runner_(runner), file_(std::move(file)) {
    // A rename would replace the link and leave its target as it was, so a linked file is refused
    // from the start.
    if (isSymbolicLink(file_)) refuseChangedFile();
    initial_ = runner_.readOptional(file_);
    folder_ = stateRoot / Uuid::random().text();
    files::createFolders(folder_);
    copy_ = folder_ / copyName;
    // The destructor does not run when a constructor throws, so the folder is removed here.
    try {
        if (initial_) writeScratchCopy(copy_, *initial_, O_EXCL);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        throw;
    }
}

ConfigurationCopy::~ConfigurationCopy() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string ConfigurationCopy::result() const {
    std::optional<std::string> contents = runner_.readOptional(copy_);
    // A file that did not exist gets no copy at construction, so one must have been written before
    // this call.
    if (!contents) refuseChangedFile();
    return std::move(*contents);
}

void ConfigurationCopy::writeCopy(std::string_view contents) const {
    writeScratchCopy(copy_, contents, O_TRUNC);
}

void ConfigurationCopy::putInPlace(std::string_view contents) const {
    // An absent file and an empty one differ here: a file created since construction counts as a
    // change.
    if (runner_.readOptional(file_) != initial_) refuseChangedFile();
    fs::create_directories(file_.parent_path());
    // Equal contents leave the file untouched, along with its modification time.
    if (initial_ && contents == *initial_) return;

    mode_t mode = files::privateFileMode;
    struct stat status {};
    if (::lstat(file_.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) refuseChangedFile();
        mode = status.st_mode & 07777;
    }
    // Placed in the same folder, so that the rename stays within one file system and swaps the
    // file in one step.
    const fs::path temporary = file_.parent_path() / (".corvane-" + Uuid::random().text());
    files::FileDescriptor written(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!written) refuseChangedFile();
    // The refusals below leave by an exception, and this takes the temporary file away with them.
    struct RemoveUnlessRenamed {
        const fs::path& path;
        bool renamed = false;
        ~RemoveUnlessRenamed() {
            if (!renamed) ::unlink(path.c_str());
        }
    } guard{temporary};
    // The umask narrowed the mode the file was created with.
    if (::fchmod(written.get(), mode) != 0) refuseChangedFile();
    try {
        writeWhole(written.get(), contents, "write the configuration file", temporary);
    } catch (const files::FileError&) {
        refuseChangedFile();
    }
    // The contents must reach the disk before the rename, or a crash could leave the file's name
    // on incomplete contents.
    if (::fsync(written.get()) != 0) refuseChangedFile();
    written.reset();
    // Checked again just before the rename, since another program may have edited the file during
    // the writing and syncing.
    if (runner_.readOptional(file_) != initial_) refuseChangedFile();
    if (::rename(temporary.c_str(), file_.c_str()) != 0) refuseChangedFile();
    guard.renamed = true;
    // Makes the rename itself last through a crash. The new file is already in place, so a failure
    // here is ignored.
    files::FileDescriptor folder(
        ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
}

}  // namespace corvane::core::agent_integration
