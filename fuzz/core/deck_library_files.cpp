// Reads arbitrary bytes as the deck library's own files: as "registry.json", whose entries must
// write out and read back equal, and as a stored snapshot, whose every copy the library names
// must lie in its store of copies.
#include <corvane/core/presentation_library.hpp>
#include <corvane/platform/files.hpp>

#include <stdlib.h>

#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace core = corvane::core;
namespace fs = std::filesystem;

namespace {

struct SnapshotFolder {
    SnapshotFolder() {
        std::string pattern = (fs::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        fs::create_directories(root / "Snapshots" / "assets");
        // One stored copy, so that a snapshot naming it can be answered.
        corvane::files::writeFileAtomically(root / "Snapshots" / "assets" / std::string(64, 'a'),
                                            std::string_view("x"));
    }
    ~SnapshotFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static SnapshotFolder folder;
    static asio::io_context context;
    static corvane::ElasticThreadPool pool;
    static core::PresentationLibrary library(context.get_executor(), folder.root, nullptr, pool);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto entries =
            corvane::json::tryDecode<std::vector<core::PresentationLibraryEntry>>(bytes)) {
        try {
            const std::string written = corvane::json::encode(*entries, core::libraryEncodeOptions);
            if (corvane::json::decode<std::vector<core::PresentationLibraryEntry>>(written) !=
                *entries)
                std::abort();
        } catch (const corvane::json::EncodeError&) {
            // Texts that are not UTF-8 have no JSON form.
        }
    }

    const std::string revision(64, 'b');
    corvane::files::writeFileAtomically(folder.root / "Snapshots" / (revision + ".json"), bytes);
    if (std::optional<core::PresentationSnapshot> snapshot = library.snapshot(revision)) {
        const std::string store = (folder.root / "Snapshots" / "assets").string() + "/";
        for (const auto& [name, path] : snapshot->assets) {
            if (path.compare(0, store.size(), store) != 0 ||
                path.find('/', store.size()) != std::string::npos)
                std::abort();
        }
    }
    return 0;
}
