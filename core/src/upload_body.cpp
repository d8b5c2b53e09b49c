/*
 * Prepares an upload by checking the id, kind, names and sizes, then streaming the files into one
 * gzip body and describing it in a manifest. Each file is hashed as it is read, and the finished
 * body is measured and hashed as well. The body is written under a temporary name beside the
 * destination and moved there only when complete, so an error or stop while reading removes it.
 * After the move, the file and then its folder are synchronized.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <set>
#include <vector>

#include "cancellation.hpp"
#include "corvane/core/recording_files.hpp"
#include "corvane/core/upload_records.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::core {

namespace fs = std::filesystem;
using files::FileDescriptor;

namespace {

using BodyCase = RecordingFiles::Failure::Case;

// Far below the range of int, which matters because gzwrite takes an unsigned length and returns
// an int.
constexpr std::size_t uploadReadChunkBytes = 262'144;

[[noreturn]] void failUploadBody(BodyCase which) {
    throw RecordingFiles::Failure(which);
}

// The temporary body and its gzip writer: closed, and the file removed, unless it was moved.
class TemporaryUploadBody {
  public:
    explicit TemporaryUploadBody(const fs::path& folder)
        : path_(folder / (".upload-" + Uuid::random().text() + ".partial")) {
        // O_EXCL refuses a name that already exists, so no other file is opened or overwritten.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              files::privateFileMode);
        if (fd < 0) failUploadBody(BodyCase::full);
        created_ = true;
        // On success the writer owns the descriptor and gzclose closes it. The 1 selects the
        // fastest compression.
        writer_ = gzdopen(fd, "wb1");
        if (!writer_) {
            ::close(fd);
            failUploadBody(BodyCase::full);
        }
    }
    ~TemporaryUploadBody() {
        // Does nothing after finish, which clears writer_; likewise the unlink is skipped after
        // moveTo.
        if (writer_) gzclose(writer_);
        if (created_) ::unlink(path_.c_str());
    }
    TemporaryUploadBody(const TemporaryUploadBody&) = delete;
    TemporaryUploadBody& operator=(const TemporaryUploadBody&) = delete;

    void write(const std::uint8_t* data, std::size_t length) {
        const int written = gzwrite(writer_, data, static_cast<unsigned>(length));
        if (written < 0 || static_cast<std::size_t>(written) != length)
            failUploadBody(BodyCase::full);
    }
    void finish() {
        const int result = gzclose(writer_);
        // Cleared before the result is checked, because the destructor would otherwise close the
        // writer a second time. Closing writes the remaining data and the gzip trailer, so its
        // result matters as much as that of a write.
        writer_ = nullptr;
        if (result != Z_OK) failUploadBody(BodyCase::full);
    }
    void moveTo(const fs::path& destination) {
        files::moveNoReplace(path_, destination);
        // Reached only if the move succeeded; if it throws, the destructor still removes the file.
        created_ = false;
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    bool created_ = false;
    gzFile writer_ = nullptr;
};

}  // namespace

FileUploadManifest FileUploadManifest::prepare(std::string id, std::string kind,
                                               const std::vector<UploadSource>& files,
                                               std::optional<RecordingDescriptor> recording,
                                               const fs::path& destination, std::stop_token stop) {
    const bool clipboard = kind == "clipboard";
    if (!isCanonicalRecordingID(id)) failUploadBody(BodyCase::invalid);
    // A clipboard takes from one file up to the maximum, any other kind exactly one.
    if (clipboard ? (files.empty() || files.size() > maximumClipboardFiles) : files.size() != 1)
        failUploadBody(BodyCase::invalid);
    std::set<std::string> seenNames;
    for (const UploadSource& file : files) {
        if (!UploadFile::validName(file.name)) failUploadBody(BodyCase::invalid);
        // Names are compared in canonical form, so two spellings of the same Unicode text count as
        // duplicates.
        if (!seenNames.insert(unicode::canonicalForm(file.name)).second)
            failUploadBody(BodyCase::invalid);
    }
    std::int64_t limit = maximumClipboardBytes;
    if (clipboard) {
        if (recording) failUploadBody(BodyCase::invalid);
    } else {
        if (kind != "recording" || !recording || !recording->isValid() || recording->id != id)
            failUploadBody(BodyCase::invalid);
        limit = RecordingPolicy::maximumPendingBytes;
    }

    std::int64_t declaredTotal = 0;
    for (const UploadSource& file : files) {
        struct stat status {};
        // lstat does not follow links, so a symbolic link fails the regular file test below.
        if (::lstat(file.url.c_str(), &status) != 0)
            throw files::FileError(
                errno == ENOENT ? files::FileErrorKind::notFound : files::FileErrorKind::io, errno,
                "read the attributes of", file.url);
        if (!S_ISREG(status.st_mode)) failUploadBody(BodyCase::invalid);
        if (!clipboard && status.st_size == 0) failUploadBody(BodyCase::invalid);
        declaredTotal += status.st_size;
        // An early refusal based on the stated sizes. The bytes are counted again while reading,
        // since a file can change in between.
        if (declaredTotal > limit) failUploadBody(BodyCase::invalid);
    }
    // A bare file name has no parent path, so the current folder stands in. Using the
    // destination's own folder keeps the later move within one directory.
    const fs::path folder =
        destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    // Compares against the uncompressed total plus a reserve, since the compressed size is not yet
    // known.
    if (RecordingFiles::availableBytes(folder) <= declaredTotal + RecordingPolicy::freeSpaceReserve)
        failUploadBody(BodyCase::full);

    TemporaryUploadBody body(folder);
    FileUploadManifest manifest;
    manifest.id = std::move(id);
    manifest.kind = std::move(kind);
    manifest.recording = std::move(recording);
    std::vector<std::uint8_t> chunk(uploadReadChunkBytes);
    std::int64_t readTotal = 0;
    for (const UploadSource& file : files) {
        // The path may lead to something else since lstat. O_NONBLOCK keeps the open from waiting
        // on a FIFO, and fstat then checks the file actually opened.
        const FileDescriptor source(
            ::open(file.url.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!source) failUploadBody(BodyCase::invalid);
        struct stat status {};
        if (::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode))
            failUploadBody(BodyCase::invalid);
        Sha256 digest;
        throwIfStopRequested(stop);
        std::int64_t fileBytes = 0;
        for (;;) {
            const ssize_t count = ::read(source.get(), chunk.data(), chunk.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                throw files::FileError(files::FileErrorKind::io, errno, "read", file.url);
            }
            if (count == 0) break;
            // Tested before the chunk is hashed or written; the limit covers all files together.
            if (readTotal + count > limit) failUploadBody(BodyCase::invalid);
            fileBytes += count;
            readTotal += count;
            // The digest covers this file's uncompressed bytes, while the body joins all files in
            // one gzip stream. The byte counts, in manifest order, tell where each begins: files
            // of 3 and 5 bytes unpack to offsets 0 and 3.
            digest.update(ByteView(chunk.data(), static_cast<std::size_t>(count)));
            body.write(chunk.data(), static_cast<std::size_t>(count));
            throwIfStopRequested(stop);
        }
        if (!clipboard && fileBytes == 0) failUploadBody(BodyCase::invalid);
        UploadFile entry;
        entry.name = file.name;
        entry.byteCount = fileBytes;
        entry.sha256 = hexEncode(digest.finish());
        manifest.files.push_back(std::move(entry));
    }
    // The bytes read must agree with the descriptor. The recording is present here, because a call
    // of this kind without one was refused above.
    if (!clipboard && (manifest.files[0].byteCount != manifest.recording->byteCount ||
                       manifest.files[0].sha256 != manifest.recording->sha256))
        failUploadBody(BodyCase::mismatch);
    // Must come before the size and hash, which would otherwise miss buffered data and the
    // trailer.
    body.finish();
    manifest.gzipBytes = RecordingFiles::size(body.path());
    manifest.gzipSHA256 = RecordingFiles::hash(body.path(), stop);
    throwIfStopRequested(stop);
    body.moveTo(destination);

    // finish() closed the writer's descriptor, so the file is opened again for fsync. Its contents
    // are flushed before the folder that names it.
    const FileDescriptor placed(::open(destination.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!placed || ::fsync(placed.get()) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "flush", destination);
    RecordingFiles::synchronizeDirectory(folder);
    return manifest;
}

}  // namespace corvane::core
