#include "corvane/terminal/terminal_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "corvane/platform/files.hpp"
#include "corvane/terminal/model.hpp"

namespace corvane::terminal {
namespace {

// Runs a file operation, turning the refusals of unsuitable entries into a storage failure.
template <class Operation>
auto refusingUnsuitableEntries(Operation operation) {
    try {
        return operation();
    } catch (const files::FileError& error) {
        switch (error.kind()) {
            case files::FileErrorKind::symbolicLink:
            case files::FileErrorKind::tooLarge:
            case files::FileErrorKind::notRegularFile:
            case files::FileErrorKind::notFolder:
                throw TerminalFailure::storage();
            default:
                throw;
        }
    }
}

}  // namespace

void TerminalFiles::directory(const std::filesystem::path& folder) {
    refusingUnsuitableEntries([&] { files::createFolders(folder); });
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "lstat", folder);
    if (!S_ISDIR(status.st_mode)) throw TerminalFailure::storage();
    if ((status.st_mode & 07777) != files::privateFolderMode &&
        chmod(folder.c_str(), files::privateFolderMode) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "chmod", folder);
}

void TerminalFiles::writeData(ByteView data, const std::filesystem::path& file) {
    directory(file.parent_path());
    struct stat status {};
    if (lstat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        throw TerminalFailure::storage();
    refusingUnsuitableEntries([&] { files::writeFileAtomically(file, data); });
}

Bytes TerminalFiles::readData(const std::filesystem::path& file, std::size_t limit) {
    return refusingUnsuitableEntries([&] { return files::readFileBounded(file, limit); });
}

}  // namespace corvane::terminal
