// Look-ups, opens, creations and removals confined beneath one open folder.
#include "corvane/platform/confined_folder.hpp"

namespace corvane::files {

ConfinedFolder::ConfinedFolder(const std::filesystem::path& folder, LinkPolicy links)
    : path_(folder), links_(links) {
    throw FileError(FileErrorKind::io, 0, "open a confined folder (not built yet)", folder);
}

}  // namespace corvane::files
