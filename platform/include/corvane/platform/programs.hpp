// Where the programs and resources of an installed Corvane live. The product is one
// self-contained folder laid out like a prefix: the programs people and agents start in "bin",
// the helpers only Corvane starts in "libexec/corvane", and resources in "share/corvane". It is
// installed when it sits at one of the two installed folders; a build tree is laid out the same.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The forms of `path` that name the same place: made absolute and standardised ("." and ".."
// resolved, no trailing "/"), and that with its symbolic links resolved. Each text once.
std::vector<std::string> pathVariants(const std::filesystem::path& path);

// Whether the product folder `folder` is an installed one: a form of it (standardised, or with its
// links resolved) is a form of "/opt/Corvane" or `home`/Applications/Corvane. Only the folder
// itself counts, nothing inside it or beside it.
bool isInstalled(const std::filesystem::path& folder, const std::filesystem::path& home);

// The programs of the product.
enum class Program {
    app,               // bin/corvane
    terminal,          // bin/corvane-terminal, the agents' command-line tool
    diagram,           // bin/diagram
    service,           // libexec/corvane/corvane-service
    audioHost,         // libexec/corvane/corvane-audio-host, the virtual microphone's audio host
    microphonePlugIn,  // libexec/corvane/libcorvane-microphone.so, the plug-in it loads
    // libexec/corvane/corvane-terminal-drawing, the half of corvane-terminal that draws slides,
    // PDF pages, diagrams and pictures, so that the tool itself loads none of the drawing libraries
    terminalDrawing,
};
// The program's file name.
std::string_view programName(Program program);
// Its path inside the product folder `prefix`.
std::filesystem::path programPath(Program program, const std::filesystem::path& prefix);
// Its path inside the product folder this program runs from.
std::filesystem::path programPath(Program program);

// The product folder this process runs from (/proc/self/exe): the folder above "bin" or
// "libexec/corvane" for a product program, else (a test program of a build tree) the nearest
// folder above it that holds "libexec/corvane". Empty when there is none.
std::filesystem::path installPrefix();
// The same for a program at `executable`.
std::filesystem::path installPrefixOf(const std::filesystem::path& executable);

// Where the program may lawfully run from: this process's product folder and the two installed
// folders (below `home` for the per-user one), each resolved where it exists.
std::vector<std::filesystem::path> acceptedPaths(Program program,
                                                 const std::filesystem::path& home);

}  // namespace corvane::programs
