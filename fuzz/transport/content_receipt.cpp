// Reads arbitrary bytes as a saved site's "receipt.json". An accepted receipt must name its site,
// pass the manifest check, and read back the same once written again.
#include <corvane/platform/json.hpp>
#include <corvane/transport/content_bundles.hpp>
#include <corvane/transport/error.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace transport = corvane::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The site folder is created once and stays; later inputs only replace the receipt inside it.
    static const std::filesystem::path root = [] {
        const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                             ("corvane-fuzz-receipt-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder / std::string(32, 'a'));
        return folder;
    }();
    // The same 32 letters as the folder name above, so a receipt is read for a site whose folder
    // exists.
    const std::string id(32, 'a');
    const std::filesystem::path file = root / id / "receipt.json";
    // Truncation drops the previous input's bytes, and the stream closes with the statement,
    // before readContent opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        const transport::ContentReceipt receipt = transport::readContent(root, id);
        if (receipt.id != id) std::abort();
        transport::validateContent(receipt);
        const std::string once = corvane::json::encode(receipt);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << once;
        // Compares two encodings rather than the raw input, which may differ in spacing or member
        // order and still be accepted.
        if (corvane::json::encode(transport::readContent(root, id)) != once) std::abort();
        // The root holds just this one site folder, so an accepted receipt must be listed exactly
        // once.
        if (transport::listContent(root).size() != 1) std::abort();
    } catch (const transport::Error&) {
    }
    return 0;
}
