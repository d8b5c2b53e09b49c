// Reads arbitrary bytes as an update archive (tar, gzip or xz), entry by entry with its data, as
// the updater does before it writes anything. Every entry the reader lets through has a clean
// path below the folder, is a file, folder or link that stays inside, and the entries and their
// sizes stay within the limits; everything else is refused with an UpdateArchiveError.
#include <archive_entry.h>
#include <sys/stat.h>
#include <corvane/updates/folder_verifier.hpp>
#include <corvane/updates/update_archive.hpp>

#include <cstdlib>
#include <string_view>

namespace updates = corvane::updates;

namespace {

bool isCleanBelowFolder(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        updates::UpdateArchiveReader reader =
            updates::UpdateArchiveReader::openMemory(corvane::ByteView(data, size));
        std::size_t entries = 0;
        std::uint64_t declared = 0;
        while (const auto entry = reader.next()) {
            if (++entries > updates::maximumArchiveEntries) std::abort();
            const mode_t type = archive_entry_filetype(entry->header);
            if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) std::abort();
            if (archive_entry_hardlink(entry->header) != nullptr) std::abort();
            if (type != AE_IFDIR && (archive_entry_perm(entry->header) & (S_ISUID | S_ISGID)))
                std::abort();
            if (!entry->path) continue;
            if (!isCleanBelowFolder(*entry->path)) std::abort();
            if (type == AE_IFLNK) {
                const char* target = archive_entry_symlink(entry->header);
                if (!target || !updates::linkStaysInside(*entry->path, target)) std::abort();
            }
            declared += static_cast<std::uint64_t>(archive_entry_size(entry->header));
            if (declared > updates::maximumUnpackedBytes) std::abort();
            reader.readData([](corvane::ByteView, std::int64_t) { return true; });
        }
    } catch (const updates::UpdateArchiveError&) {
    }
    return 0;
}
