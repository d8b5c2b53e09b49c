/*
 * Keeps the provider access mode and the prepared folders in one settings file under a root, and
 * decides whether a requested folder may be used. Preparing a folder opens it and saves its
 * link-free path with its device and inode numbers; the later preflight matches a request to the
 * saved entries by path, then opens an entry again and compares it with what was saved. Both
 * setters reload the settings before writing them whole, so changing the mode keeps the folders
 * and the reverse. A damaged file counts as defaults there, but stops the preflight.
 */
#include "corvane/terminal/access_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "corvane/platform/files.hpp"
#include "corvane/terminal/sentences.hpp"
#include "corvane/terminal/terminal_files.hpp"
#include "corvane/terminal/tool_preparation.hpp"
#include "resolved_path.hpp"

namespace corvane::terminal {
namespace {

namespace fs = std::filesystem;

fs::path accessSettingsPath(const fs::path& root) {
    return root / TerminalToolPreparation::accessSettingsFile;
}

// The path made plain ("." and ".." taken out, no trailing "/"), links not resolved.
std::string standardised(const std::string& path) {
    // Works on the text alone, so nothing has to exist on disk: "/a/b/../" becomes "/a/" here and
    // "/a" after the loop, which stops at one character to keep "/" itself.
    std::string text = fs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Compares whole path components: "/a/bc" is not below "/a/b", because the character after the
// prefix must be "/". Both paths have to be plain already. The root needs its own case, being the
// one plain folder that ends in "/".
bool isAtOrBelow(std::string_view path, std::string_view folder) {
    if (path == folder) return true;
    if (folder == "/") return !path.empty() && path.front() == '/';
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

TerminalFailure fullDiskAccessNeeded(const std::string& path) {
    return TerminalFailure::command(filesNotAllowed(path));
}

}  // namespace

TerminalAccessSettings TerminalToolPreparation::loadSettings(const fs::path& root) {
    const fs::path file = accessSettingsPath(root);
    std::error_code error;
    // The link itself is inspected, so a dangling link does not pass for a missing file and its
    // defaults. Not-found is tested before the error code, which a missing file may set as well.
    const fs::file_status status = fs::symlink_status(file, error);
    if (status.type() == fs::file_type::not_found) return {};
    if (error) throw files::FileError(files::FileErrorKind::io, error.value(), "inspect", file);
    return TerminalFiles::read<TerminalAccessSettings>(file, accessSettingsLimit);
}

TerminalProviderAccessMode TerminalToolPreparation::providerAccessMode(const fs::path& root) {
    try {
        return loadSettings(root).providerMode;
    } catch (const std::exception&) {
        return TerminalProviderAccessMode::standard;
    }
}

void TerminalToolPreparation::setProviderAccessMode(TerminalProviderAccessMode mode,
                                                    const fs::path& root) {
    TerminalAccessSettings settings;
    try {
        settings = loadSettings(root);
    } catch (const std::exception&) {
        settings = {};  // a damaged file is replaced
    }
    settings.providerMode = mode;
    TerminalFiles::write(settings, accessSettingsPath(root));
}

std::string TerminalToolPreparation::prepareDirectoryAccess(const std::string& path,
                                                            const fs::path& root) {
    // Comes before the settings are touched, so a folder that cannot be opened throws and leaves
    // the file as it was.
    PreparedDirectory identity = directoryIdentity(path);
    TerminalAccessSettings settings;
    try {
        settings = loadSettings(root);
    } catch (const std::exception&) {
        settings = {};  // a damaged file is replaced
    }
    // Keeps one entry per path. Preparing a folder again replaces its old numbers, which is how a
    // folder deleted and made anew becomes usable again.
    std::erase_if(settings.preparedDirectories,
                  [&](const PreparedDirectory& entry) { return entry.path == identity.path; });
    settings.preparedDirectories.push_back(identity);
    std::stable_sort(settings.preparedDirectories.begin(), settings.preparedDirectories.end(),
                     [](const PreparedDirectory& first, const PreparedDirectory& other) {
                         return first.path < other.path;
                     });
    TerminalFiles::write(settings, accessSettingsPath(root));
    return identity.path;
}

std::vector<std::string> TerminalToolPreparation::preparedDirectoryPaths(const fs::path& root) {
    std::vector<std::string> paths;
    try {
        for (const PreparedDirectory& entry : loadSettings(root).preparedDirectories)
            paths.push_back(entry.path);
    } catch (const std::exception&) {
        return {};
    }
    return paths;
}

TerminalPreparedDirectory TerminalToolPreparation::directoryIdentity(const std::string& path) {
    // A NUL would end the path the system opens early: another folder than the one checked.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        throw TerminalFailure::invalid();
    const std::string canonical = linksResolved(path);
    // O_DIRECTORY fails on anything but a folder, and O_NOFOLLOW fails if the last component has
    // become a link since it was resolved.
    files::FileDescriptor descriptor(
        ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor) throw TerminalFailure::command(prepareFolderFirst(path));
    struct stat opened {};
    struct stat byPath {};
    // The descriptor holds on to one folder. If a fresh lookup of the path gives another device or
    // inode, the path was switched in between and the numbers would describe the wrong folder.
    if (::fstat(descriptor.get(), &opened) != 0 || ::stat(canonical.c_str(), &byPath) != 0 ||
        opened.st_dev != byPath.st_dev || opened.st_ino != byPath.st_ino)
        throw TerminalFailure::command(std::string(folderChanged));
    return {canonical, static_cast<std::uint64_t>(opened.st_dev),
            static_cast<std::uint64_t>(opened.st_ino)};
}

std::vector<std::string> TerminalToolPreparation::protectedDirectoryRoots() {
    const fs::path home = files::homeFolder();
    std::vector<std::string> roots;
    for (const char* name : {"Desktop", "Documents", "Downloads"})
        roots.push_back(standardised((home / name).string()));
    return roots;
}

// A folder prepared above a protected root does not open that root: with "/h/Documents" protected,
// "/h" covers "/h/src" but not "/h/Documents/x", while "/h/Documents" covers both itself and
// "/h/Documents/x".
bool TerminalToolPreparation::covers(std::string_view requested, std::string_view prepared,
                                     const std::vector<std::string>& protectedRoots) {
    if (!isAtOrBelow(requested, prepared)) return false;
    const auto root = std::find_if(
        protectedRoots.begin(), protectedRoots.end(),
        [&](const std::string& candidate) { return isAtOrBelow(requested, candidate); });
    return root == protectedRoots.end() || isAtOrBelow(prepared, *root);
}

void TerminalToolPreparation::preflightPreparedDirectory(const std::string& directory,
                                                         const fs::path& root) {
    TerminalAccessSettings settings;
    try {
        settings = loadSettings(root);
    } catch (const std::exception&) {
        throw TerminalFailure::command(std::string(folderApprovalsUnreadable));
    }
    std::vector<PreparedDirectory> kept;
    const std::string requested = standardised(directory);
    // The request is first judged as text, so one that no entry covers is refused before its links
    // are resolved.
    for (const PreparedDirectory& entry : settings.preparedDirectories)
        if (covers(requested, entry.path, protectedDirectoryRoots())) kept.push_back(entry);
    if (kept.empty()) throw fullDiskAccessNeeded(requested);
    const std::string resolved = linksResolved(directory);
    // Judged again where the links lead: "/a/link" is below "/a" as text, but may point to "/b".
    std::erase_if(kept, [&](const PreparedDirectory& entry) {
        return !covers(resolved, entry.path, protectedDirectoryRoots());
    });
    if (kept.empty()) throw fullDiskAccessNeeded(resolved);
    const PreparedDirectory identity = directoryIdentity(directory);
    for (const PreparedDirectory& entry : kept) {
        if (!covers(identity.path, entry.path, protectedDirectoryRoots())) continue;
        try {
            // Matching by path is not enough, since another folder may now stand there; the entry
            // is opened afresh and must equal the saved one. One match is enough to return.
            if (directoryIdentity(entry.path) == entry) return;
        } catch (const TerminalFailure&) {
            // A prepared folder that is gone or changed opens nothing; another one may.
        }
    }
    throw fullDiskAccessNeeded(identity.path);
}

}  // namespace corvane::terminal
