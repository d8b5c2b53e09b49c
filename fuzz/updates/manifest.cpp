// Reads arbitrary bytes as a folder manifest: refused or read, never a crash, and every entry
// read has a clean relative path and a link that stays inside the folder.
#include <corvane/updates/folder_verifier.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto manifest = corvane::updates::parseFolderManifest(text);
        for (const auto& entry : manifest.entries) {
            if (entry.path.empty() || entry.path.front() == '/' || entry.path.find("..") == 0 ||
                entry.mode > 07777)
                std::abort();
            if (entry.target && !corvane::updates::linkStaysInside(entry.path, *entry.target))
                std::abort();
        }
    } catch (const corvane::updates::FolderManifestError&) {
    }
    return 0;
}
