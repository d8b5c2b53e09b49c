// Unpacks arbitrary bytes as a phone's upload body: gzip members one after the other, cut into
// the manifest's files. The first byte picks how many files the manifest lists (0 to 3) and
// whether their digests are right, the next two bytes per file their sizes; the rest is the
// body, whose size and digest the manifest states. zlib's inflate over the same bytes, member
// after member, is the reference: a body it reads whole unpacks into exactly its bytes, and any
// other is refused with the unpacker's error, leaving no file behind.
#include <unistd.h>
#include <zlib.h>
#include <corvane/platform/crypto.hpp>
#include <corvane/transport/error.hpp>
#include <corvane/transport/upload_server.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace transport = corvane::transport;
using corvane::Bytes;
using corvane::ByteView;

namespace {

// More decompressed bytes than this are not compared.
constexpr std::size_t referenceLimit = 1 << 20;

fs::path fuzzFolder() {
    static const fs::path folder = [] {
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        const fs::path made = base / ("corvane-fuzz-upload-" + std::to_string(::getpid()));
        fs::create_directories(made);
        return made;
    }();
    return folder;
}

// The body decompressed as gzip members back to back, ending at a member's end; none when it
// is not, or when it holds more than the limit.
std::optional<Bytes> inflatedMembers(ByteView body) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    Bytes out;
    std::uint8_t chunk[4096];
    stream.next_in = const_cast<std::uint8_t*>(body.data());
    stream.avail_in = static_cast<uInt>(body.size());
    bool ended = false;
    while (stream.avail_in > 0) {
        if (ended) {
            inflateReset(&stream);
            ended = false;
        }
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        const int result = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        if (out.size() > referenceLimit) break;
        if (result == Z_STREAM_END) {
            ended = true;
        } else if (result != Z_OK) {
            break;
        }
    }
    inflateEnd(&stream);
    if (!ended || stream.avail_in > 0 || out.size() > referenceLimit) return std::nullopt;
    return out;
}

Bytes readBack(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t files = data[0] % 4;
    const bool rightDigests = (data[0] & 0x80) == 0;
    if (size < 1 + 2 * files) return 0;
    const ByteView body(data + 1 + 2 * files, size - 1 - 2 * files);
    const std::optional<Bytes> reference = inflatedMembers(body);

    // The files' sizes: each as its two bytes say, within what is left; the last takes the rest.
    transport::FileUploadManifest manifest;
    manifest.id = "fuzz";
    manifest.kind = "clipboard";
    manifest.gzipBytes = static_cast<std::int64_t>(body.size());
    manifest.gzipSHA256 = corvane::sha256Hex(body);
    std::vector<Bytes> expected;
    const Bytes whole = reference.value_or(Bytes{});
    std::size_t offset = 0;
    for (std::size_t i = 0; i < files; ++i) {
        std::size_t count = (std::size_t{data[1 + 2 * i]} << 8) | data[2 + 2 * i];
        const std::size_t left = whole.size() - std::min(offset, whole.size());
        if (reference) count = i + 1 == files ? left : std::min(count, left);
        const ByteView part = ByteView(whole).subspan(whole.size() - left, std::min(count, left));
        expected.emplace_back(part.begin(), part.end());
        std::string digest = corvane::sha256Hex(part);
        if (!rightDigests) digest[0] = digest[0] == '0' ? '1' : '0';
        manifest.files.push_back({"file", static_cast<std::int64_t>(count), digest});
        offset += count;
    }
    // Without files, the body must hold no byte at all, and no digest is there to be wrong.
    const bool unpacks = reference && (rightDigests || files == 0) && offset == whole.size();

    const fs::path folder = fuzzFolder();
    std::ofstream(folder / "body.gz", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(body.data()),
               static_cast<std::streamsize>(body.size()));
    try {
        const std::vector<fs::path> paths = transport::unpackUploadBody(folder, manifest);
        if (!unpacks || paths.size() != files) std::abort();
        for (std::size_t i = 0; i < files; ++i)
            if (readBack(paths[i]) != expected[i]) std::abort();
    } catch (const transport::Error&) {
        if (unpacks) std::abort();
        // A refusal leaves none of the files it made.
        for (std::size_t i = 0; i < files; ++i)
            if (fs::exists(folder / ("file-" + std::to_string(i)))) std::abort();
    }
    for (const auto& entry : fs::directory_iterator(folder))
        fs::remove(entry.path());
    return 0;
}
