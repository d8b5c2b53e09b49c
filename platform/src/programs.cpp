/*
 * Maps each program to its path under an install prefix, and an executable's path back to its
 * prefix. A path is the prefix, then the helpers or programs folder, then the file name.
 * acceptedPaths applies this to the running program's own prefix, the system folder and the user's
 * folder, while isInstalled checks a folder against the last two. Paths are compared after
 * symbolic links are resolved where that is possible, so two routes to one place count as the
 * same.
 */
#include "corvane/platform/programs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

namespace corvane::programs {

namespace {

bool isHelper(Program program) {
    return program == Program::service || program == Program::audioHost ||
           program == Program::microphonePlugIn || program == Program::terminalDrawing;
}

// The error_code overload makes a missing or unreadable folder count as false instead of throwing.
bool holdsHelpersFolder(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::is_directory(folder / helpersFolder, error);
}

// `path` with its symbolic links resolved, or nullopt when nothing is there. The system resolves
// it as it opens it, and names what it opened: one open and one readlink however deep the path,
// where resolving it a folder at a time costs a readlink and a stat for each one (a hook looks up
// three such paths before its request).
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    // O_PATH only locates the file: it needs no read permission on it.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char target[PATH_MAX];
    const std::string opened = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(opened.c_str(), target, sizeof target);
    ::close(fd);
    // readlink adds no terminating null and cuts a long name silently, so a result that fills the
    // buffer may be incomplete and goes to the fallback. The leading '/' rules out names that are
    // not paths, such as those of pipes.
    if (length > 0 && static_cast<std::size_t>(length) < sizeof target && target[0] == '/')
        return std::filesystem::path(std::string(target, static_cast<std::size_t>(length)));
    // Without /proc (or for a name the system cannot give), a folder at a time.
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. The return after the
// switch covers a value outside the listed ones.
std::string_view programName(Program program) {
    switch (program) {
        case Program::app:
            return "corvane";
        case Program::terminal:
            return "corvane-terminal";
        case Program::diagram:
            return "diagram";
        case Program::service:
            return "corvane-service";
        case Program::audioHost:
            return "corvane-audio-host";
        case Program::microphonePlugIn:
            return "libcorvane-microphone.so";
        case Program::terminalDrawing:
            return "corvane-terminal-drawing";
    }
    return "corvane";
}

std::filesystem::path programPath(Program program, const std::filesystem::path& prefix) {
    return prefix / (isHelper(program) ? helpersFolder : programsFolder) /
           std::string(programName(program));
}

// When no prefix is found, the empty one makes this a relative path.
std::filesystem::path programPath(Program program) {
    return programPath(program, installPrefix());
}

// The folder names are tried first, without touching the disk:
// /opt/x/libexec/corvane/corvane-service gives /opt/x. Otherwise the nearest parent that contains
// the helpers folder is the prefix, and an empty path means none was found.
std::filesystem::path installPrefixOf(const std::filesystem::path& executable) {
    const std::filesystem::path folder = executable.parent_path();
    if (folder.filename() == programsFolder) return folder.parent_path();
    if (folder.filename() == "corvane" && folder.parent_path().filename() == "libexec")
        return folder.parent_path().parent_path();
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        if (holdsHelpersFolder(at)) return at;
        // The root is its own parent, so without this stop the loop would not end.
        if (at == at.root_path()) break;
    }
    return {};
}

std::filesystem::path installPrefix() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return installPrefixOf(self);
}

// The order is the own prefix, the system folder, then the user's. A path that cannot be resolved
// is still listed, in its unresolved form.
std::vector<std::filesystem::path> acceptedPaths(Program program,
                                                 const std::filesystem::path& home) {
    std::vector<std::filesystem::path> prefixes;
    if (auto own = installPrefix(); !own.empty()) prefixes.push_back(own);
    prefixes.emplace_back(systemInstallFolder);
    if (!home.empty()) prefixes.push_back(userInstallFolder(home));
    std::vector<std::filesystem::path> paths;
    for (const auto& prefix : prefixes) {
        std::filesystem::path path = programPath(program, prefix);
        if (std::optional<std::filesystem::path> real = resolved(path)) path = std::move(*real);
        // Compared after resolving, so prefixes that lead to the same file give one entry, at its
        // first position.
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    return paths;
}

std::vector<std::string> pathVariants(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    std::filesystem::path standard = absolute.lexically_normal();
    // "/opt/a/../b/" normalises to "/opt/b/", which has no file name; its parent is "/opt/b".
    // Without this step a trailing slash would make equal folders differ as strings.
    if (!standard.has_filename() && standard.has_parent_path() && standard != standard.root_path())
        standard = standard.parent_path();
    std::vector<std::string> variants{standard.string()};
    // weakly_canonical resolves the part that exists and keeps the rest, so the path need not
    // exist yet. The second form is added only when it differs from the first.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(standard, error);
    if (!error && resolved.string() != variants.front()) variants.push_back(resolved.string());
    return variants;
}

// One shared form is enough, so a link to an install folder matches as well as the folder itself.
// A folder inside one does not match.
bool isInstalled(const std::filesystem::path& folder, const std::filesystem::path& home) {
    const std::vector<std::string> forms = pathVariants(folder);
    for (const auto& installed :
         {std::filesystem::path(systemInstallFolder), userInstallFolder(home)})
        for (const auto& installedForm : pathVariants(installed))
            if (std::find(forms.begin(), forms.end(), installedForm) != forms.end()) return true;
    return false;
}

}  // namespace corvane::programs
