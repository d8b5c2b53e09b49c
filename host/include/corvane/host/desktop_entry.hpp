// The desktop entry of the installed app, "net.halberk.corvane.host.desktop" in the user's
// applications folder (${XDG_DATA_HOME:-~/.local/share}/applications), through which the
// desktop's menus start it. It points into the installed folder, so the app writes it when it
// starts installed and the uninstall removes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::host {

inline constexpr std::string_view desktopEntryFileName = "net.halberk.corvane.host.desktop";
// The app's icon inside the product folder.
inline constexpr std::string_view appIconBelowFolder = "share/corvane/corvane.svg";

// The entry's place for this user.
std::filesystem::path desktopEntryPath();

// The entry's text for the product folder `folder`: Exec its "bin/corvane", Icon its icon, each
// written by the desktop-entry format's quoting. Throws std::invalid_argument for a folder whose
// path holds a control character.
std::string desktopEntryText(const std::filesystem::path& folder);

// Writes the entry for `folder` at `entry` (0600, atomic, never through a link); throws
// files::FileError or std::invalid_argument.
void writeDesktopEntry(const std::filesystem::path& folder,
                       const std::filesystem::path& entry = desktopEntryPath());

// Removes the entry (a link itself, never its target); false when none was there. Throws
// files::FileError when it cannot.
bool removeDesktopEntry(const std::filesystem::path& entry = desktopEntryPath());

}  // namespace corvane::host
