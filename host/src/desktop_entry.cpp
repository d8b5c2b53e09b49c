#include "corvane/host/desktop_entry.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "corvane/platform/files.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/user_service.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

// A string value of a desktop entry: a backslash is written doubled; control characters, which
// the format cannot carry in a value, are refused.
std::string desktopStringValue(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw std::invalid_argument("A desktop entry value cannot hold a control character.");
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

fs::path desktopEntryPath() {
    // The data folder is ".../Corvane" inside the user's data home.
    return files::dataFolder().parent_path() / "applications" / std::string(desktopEntryFileName);
}

std::string desktopEntryText(const fs::path& folder) {
    const fs::path program = programs::programPath(programs::Program::app, folder);
    std::string exec;
    try {
        exec = user_service::desktopExecQuoted(program.string());
    } catch (const user_service::UserServiceError&) {
        throw std::invalid_argument("A desktop entry value cannot hold a control character.");
    }
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Corvane\nExec={}\nIcon={}\nTerminal=false\n", exec,
        desktopStringValue((folder / std::string(appIconBelowFolder)).string()));
}

void writeDesktopEntry(const fs::path& folder, const fs::path& entry) {
    const std::string text = desktopEntryText(folder);
    files::createFolders(entry.parent_path(), {}, 0777);
    files::writeFileAtomically(entry, text);
}

bool removeDesktopEntry(const fs::path& entry) {
    return files::removeFile(entry);
}

}  // namespace corvane::host
