// Installs arbitrary bytes as a content archive, under a manifest made to fit them: its size and
// digest, and files that split whatever the bytes inflate to (the first input byte picks how
// many). An install either fails leaving no staging folder, or saves exactly those files.
#include <corvane/platform/confined_folder.hpp>
#include <corvane/platform/crypto.hpp>
#include <corvane/transport/content_bundles.hpp>
#include <corvane/transport/error.hpp>

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace transport = corvane::transport;
namespace fs = std::filesystem;

namespace {

// What the archive inflates to, at most 1 MiB; whatever came before a fault.
std::string inflatedPrefix(std::string_view archive) {
    std::string out;
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
    // one. If setup fails, the result is empty, the same as for an archive that yields nothing.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
    stream.avail_in = static_cast<uInt>(archive.size());
    std::string chunk(65536, '\0');
    // The cap is tested before each 64 KiB chunk, so sixteen full chunks reach exactly 1 MiB and
    // end the loop. A finished, damaged or cut-off stream ends it sooner, because the code is then
    // no longer Z_OK.
    for (int rc = Z_OK; rc == Z_OK && out.size() < (1u << 20);) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&stream, Z_NO_FLUSH);
        // Appended before the return code is looked at, so bytes decoded ahead of a fault are
        // kept.
        out.append(chunk.data(), chunk.size() - stream.avail_out);
        if (rc == Z_BUF_ERROR && stream.avail_out != 0) break;
    }
    inflateEnd(&stream);
    return out;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Made once per process and reused for every input; the process id keeps fuzzers running side
    // by side out of each other's folders.
    static const fs::path top = [] {
        const fs::path folder =
            fs::temp_directory_path() / ("corvane-fuzz-install-" + std::to_string(getpid()));
        fs::create_directories(folder / std::string(64, 'a'));
        return folder;
    }();
    const fs::path root = top / std::string(64, 'a');
    const fs::path archivePath = top / "download.gz";
    const std::string_view archive(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The temporary stream is closed at the end of this statement, so the whole archive is on disk
    // before installContent opens it.
    std::ofstream(archivePath, std::ios::binary | std::ios::trunc)
        .write(archive.data(), static_cast<std::streamsize>(archive.size()));

    const std::string content = inflatedPrefix(archive);
    const std::size_t pieces = 1 + data[0] % 4;
    transport::ContentReceipt receipt;
    receipt.id = std::string(32, 'b');
    receipt.title = "Fuzz";
    receipt.entry = "index.html";
    receipt.created = 1;
    std::vector<std::string> texts;
    for (std::size_t i = 0, start = 0; i < pieces; ++i) {
        // Cuts at even fractions, rounded down: 10 bytes in 3 pieces end at 3, 6 and 10, giving
        // files of 3, 3 and 4 bytes. Empty content gives empty files.
        const std::size_t end =
            i + 1 == pieces ? content.size() : content.size() * (i + 1) / pieces;
        texts.push_back(content.substr(start, end - start));
        // The first path must equal receipt.entry; the others each sit in a subfolder, so nested
        // paths are installed too.
        const std::string path = i == 0 ? "index.html" : "d" + std::to_string(i) + "/f.txt";
        receipt.files.push_back({path, static_cast<std::int64_t>(texts.back().size()),
                                 corvane::sha256Hex(corvane::asBytes(texts.back()))});
        receipt.bytes += static_cast<std::int64_t>(texts.back().size());
        start = end;
    }
    // These two describe the compressed archive, while receipt.bytes and the file digests describe
    // the inflated content.
    receipt.gzipBytes = static_cast<std::int64_t>(archive.size());
    receipt.gzipSHA256 = corvane::sha256Hex(corvane::asBytes(archive));

    bool installed = false;
    try {
        transport::installContent(root, archivePath, receipt);
        installed = true;
    } catch (const transport::Error&) {
    }
    const corvane::files::ConfinedFolder store(root);
    // Checked after success and failure alike, since neither may leave a staging folder behind.
    for (const auto& entry : store.list())
        if (entry.name.starts_with(".install-")) std::abort();
    if (installed) {
        if (transport::readContent(root, receipt.id) != receipt) std::abort();
        for (std::size_t i = 0; i < pieces; ++i)
            if (readAll(root / receipt.id / "files" / receipt.files[i].path) != texts[i])
                std::abort();
        // The root outlives this run and the id is the same each time, so the next input would
        // otherwise meet this install.
        store.removeTree(receipt.id);
    }
    return 0;
}
