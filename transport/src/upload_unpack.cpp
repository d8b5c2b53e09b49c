// Unpacking a complete upload body: its size and digest, then its gzip members read as one stream
// and cut into the manifest's files by their byte counts.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/upload_server.hpp"

namespace corvane::transport {

namespace fs = std::filesystem;

namespace {

// Sizes both the compressed input buffer and the working buffer, so memory use does not grow with
// the body.
constexpr std::size_t unpackChunkBytes = 65536;

// Reads at most `size` bytes; fewer only at the end of the file. -1 on a read failure.
ssize_t readFull(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool writeFull(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too; otherwise a write making no progress would loop forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The first `limit` bytes of a file as gzip members one after the other, decompressed as one
// stream; each member's CRC-32 and length are checked by zlib at its end.
class GzipMembers {
  public:
    // Reads from the descriptor's current offset, so the caller positions it first; `limit` counts
    // compressed bytes.
    GzipMembers(int fd, std::uint64_t limit) : fd_(fd), left_(limit), input_(unpackChunkBytes) {
        stream_.zalloc = Z_NULL;
        stream_.zfree = Z_NULL;
        stream_.opaque = Z_NULL;
        // Adding 16 to the window bits makes zlib accept the gzip format only, not its own zlib
        // format.
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK)
            throw Error(std::string(errUploadInvalidGzip));
    }
    ~GzipMembers() { inflateEnd(&stream_); }
    GzipMembers(const GzipMembers&) = delete;
    GzipMembers& operator=(const GzipMembers&) = delete;

    // Decompressed bytes into `out`: at least one, or 0 at the clean end of the last member.
    // Throws Error for corrupt or cut data.
    std::size_t read(std::uint8_t* out, std::size_t size) {
        if (finished_) return 0;
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(size);
        // Loops until output appears, because one call may consume just a header or an empty
        // member. `size` must be at least 1, since the exit needs avail_out to fall below it.
        while (stream_.avail_out == size) {
            if (stream_.avail_in == 0 && !fill()) {
                // The input ended: cleanly only right after a member's end.
                if (betweenMembers_) {
                    finished_ = true;
                    return 0;
                }
                throw Error(std::string(errUploadExtraGzipData));
            }
            // The reset waits until more input is known to exist, so the end of the last member is
            // not taken for a new one cut short. It keeps next_in and avail_in, so bytes buffered
            // behind one trailer start the next member.
            if (betweenMembers_) {
                inflateReset(&stream_);
                betweenMembers_ = false;
            }
            // Z_BUF_ERROR means only that no progress was possible, so the loop goes on.
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                betweenMembers_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw Error(stream_.msg != nullptr ? std::string(stream_.msg)
                                                   : std::string(errUploadInvalidGzip));
            }
        }
        return size - stream_.avail_out;
    }

  private:
    // Call it only with avail_in at 0, since it overwrites the buffer. A limit of 70000 gives
    // chunks of 65536 and 4464 bytes, then false.
    bool fill() {
        if (left_ == 0) return false;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input_.size()));
        ssize_t n = readFull(fd_, input_.data(), want);
        if (n <= 0) return false;
        left_ -= static_cast<std::uint64_t>(n);
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(n);
        return true;
    }

    int fd_;
    std::uint64_t left_;
    Bytes input_;
    z_stream stream_{};
    // Starts false, so input without a single member counts as cut.
    bool betweenMembers_ = false;
    bool finished_ = false;
};

[[noreturn]] void failUnpack(std::string_view sentence) {
    throw Error(std::string(sentence));
}

}  // namespace

// Checks the whole body against the manifest before decompressing any of it. The returned paths
// follow the manifest's order.
std::vector<fs::path> unpackUploadBody(const fs::path& folder, const FileUploadManifest& manifest) {
    files::FileDescriptor body(
        ::open((folder / "body.gz").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!body) failUnpack(errUploadCompressedChecksum);
    // A negative count becomes 0 instead of wrapping to a huge unsigned value.
    const auto gzipBytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(manifest.gzipBytes, 0));

    Bytes buffer(unpackChunkBytes);
    {
        Sha256 digest;
        std::uint64_t total = 0;
        // Asks for one byte more than declared, so a longer body shows without being read whole:
        // with 100 declared and 150 present, total reaches 101 and the comparison fails.
        std::uint64_t left = gzipBytes + 1;
        while (left > 0) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            ssize_t n = readFull(body.get(), buffer.data(), want);
            if (n < 0) failUnpack(errUploadCompressedChecksum);
            if (n == 0) break;
            digest.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
            total += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        if (total != gzipBytes || hexEncode(digest.finish()) != manifest.gzipSHA256) {
            failUnpack(errUploadCompressedChecksum);
        }
    }
    // Hashing moved the offset, and GzipMembers reads from wherever it stands.
    if (::lseek(body.get(), 0, SEEK_SET) != 0) failUnpack(errUploadCompressedChecksum);

    std::vector<fs::path> paths;
    auto removeCreated = [&] {
        std::error_code ignored;
        for (const auto& path : paths)
            fs::remove(path, ignored);
    };
    try {
        GzipMembers gzip(body.get(), gzipBytes);
        for (std::size_t i = 0; i < manifest.files.size(); ++i) {
            const UploadFile& file = manifest.files[i];
            const fs::path path = folder / fmt::format("file-{}", i);
            files::FileDescriptor out(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!out) failUnpack(errUploadFileChecksum);
            // Recorded before any data is written, so a partly written file is removed on failure
            // too.
            paths.push_back(path);
            Sha256 digest;
            auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(file.byteCount, 0));
            // Files need not line up with gzip members. A count of 0 skips the loop, leaving an
            // empty file whose digest is still compared.
            while (left > 0) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                // A corrupt stream fails with the decompressor's own sentence.
                const std::size_t n = gzip.read(buffer.data(), want);
                if (n == 0 || !writeFull(out.get(), buffer.data(), n))
                    failUnpack(errUploadFileChecksum);
                digest.update(ByteView(buffer.data(), n));
                left -= n;
            }
            // release() hands the descriptor to close here so that its result can be checked; if
            // fsync fails, `out` still owns it.
            const bool flushed = ::fsync(out.get()) == 0 && ::close(out.release()) == 0;
            if (!flushed || hexEncode(digest.finish()) != file.sha256) {
                failUnpack(errUploadFileChecksum);
            }
        }
        std::uint8_t extra = 0;
        std::size_t more = 0;
        try {
            // The last file's bytes can all arrive before zlib has read the final trailer. Asking
            // for one more byte forces that check and also reveals data beyond the manifest's
            // files.
            more = gzip.read(&extra, 1);
        } catch (const Error&) {
            failUnpack(errUploadExtraGzipData);
        }
        if (more != 0) failUnpack(errUploadExtraGzipData);
    } catch (...) {
        // Removal errors are ignored, so the original failure is what reaches the caller.
        removeCreated();
        throw;
    }
    return paths;
}

}  // namespace corvane::transport
