// Where the programs and resources of an installed Corvane live. The product is one
// self-contained folder laid out like a prefix: the programs people and agents start in "bin",
// the helpers only Corvane starts in "libexec/corvane", and resources in "share/corvane". It is
// installed when it sits at one of the two installed folders; a build tree is laid out the same.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::programs {

// The system-wide installed folder.
inline constexpr std::string_view systemInstallFolder = "/opt/Corvane";
// The per-user installed folder, below the home folder.
inline constexpr std::string_view userInstallFolderBelowHome = "Applications/Corvane";

// The folders inside an installed (or built) Corvane.
inline constexpr std::string_view programsFolder = "bin";
inline constexpr std::string_view helpersFolder = "libexec/corvane";
inline constexpr std::string_view resourcesFolder = "share/corvane";

// The per-user installed folder of the home folder `home`.
inline std::filesystem::path userInstallFolder(const std::filesystem::path& home) {
    return home / userInstallFolderBelowHome;
}

}  // namespace corvane::programs
