// Packing, checking, listing and installing content bundles.
#include "corvane/transport/content_bundles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/confined_folder.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/random.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/transport/error.hpp"

namespace corvane::transport {

namespace fs = std::filesystem;

namespace {

// Read, compression and copy chunk of packing and installing.
constexpr std::size_t bundleChunkBytes = 262144;

[[noreturn]] void refuseContent(std::string_view sentence) {
    throw Error(std::string(sentence));
}

// Whether `text` is 64 hexadecimal digits of either case (32 bytes).
bool isDigestText(std::string_view text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::mutex& packingHookMutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void(const std::string&)>& packingHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

void runPackingHook(const std::string& path) {
    // The hook is copied under the lock and called outside it, so a hook that replaces itself does
    // not deadlock and a slow one does not hold up other threads.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(packingHookMutex());
        hook = packingHook();
    }
    if (hook) hook(path);
}

// Reads up to `size` bytes, repeating short reads; -1 on a read error.
ssize_t readContentChunk(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    // One read may return less than asked for before the end of the file, so the loop runs until
    // the buffer is full or read gives 0. A result below the requested size therefore means the
    // end of the file. Bytes read before a real error are given up with the -1.
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Writes all of `bytes`; false on a write error.
bool writeContentChunk(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The last component of a source path as a title: trailing "/"s ignored, "/" for the root.
std::string lastComponentOf(const std::string& source) {
    std::string_view text = source;
    // "/srv/site//" shrinks to "/srv/site" and gives "site"; "//" shrinks to "/" and is returned
    // as it is, because the loop stops at one character.
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos || text.size() == 1) return std::string(text);
    return std::string(text.substr(slash + 1));
}

// A new archive file in $TMPDIR or /tmp, removed again unless kept.
class ContentArchiveFile {
  public:
    ContentArchiveFile() {
        const char* variable = std::getenv("TMPDIR");
        const std::string folder = variable != nullptr && *variable != '\0' ? variable : "/tmp";
        std::string name = folder + "/corvane-content-XXXXXX.gz";
        // The 3 is the length of the ".gz" that mkostemps must leave alone behind the six X's, so
        // the two change together. The call rewrites the name in place, and only then is it the
        // real path.
        const int fd = ::mkostemps(name.data(), 3, O_CLOEXEC);
        if (fd < 0)
            throw files::FileError(files::FileErrorKind::io, errno, "create a content archive",
                                   name);
        fd_.reset(fd);
        path_ = name;
    }
    ~ContentArchiveFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    ContentArchiveFile(const ContentArchiveFile&) = delete;
    ContentArchiveFile& operator=(const ContentArchiveFile&) = delete;

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }
    void close() {
        // The descriptor is released before the close, so it is not closed a second time even if
        // this fails. The result is checked because some file systems report a failed write only
        // here.
        if (::close(fd_.release()) != 0)
            throw files::FileError(files::FileErrorKind::io, errno, "write a content archive",
                                   path_);
    }
    // From here on the file is the caller's to delete. Until this call the destructor removes it,
    // which covers a throw anywhere in the packing.
    fs::path keep() {
        kept_ = true;
        return path_;
    }

  private:
    files::FileDescriptor fd_;
    fs::path path_;
    bool kept_ = false;
};

// A gzip compressor whose output goes into the archive file and its digest.
class ContentDeflater {
  public:
    explicit ContentDeflater(ContentArchiveFile& archive)
        : archive_(archive), output_(bundleChunkBytes) {
        // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its
        // own format. The inflater uses the same value and so takes gzip only.
        if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error("content archive compressor could not start");
    }
    ~ContentDeflater() { deflateEnd(&stream_); }
    ContentDeflater(const ContentDeflater&) = delete;
    ContentDeflater& operator=(const ContentDeflater&) = delete;

    void write(ByteView bytes) { run(bytes, Z_NO_FLUSH); }
    // Ends the stream; the archive's size and digest.
    std::pair<std::int64_t, std::string> finish() {
        // To be called once, after the last write, since it ends both the deflate stream and the
        // digest. Size and digest are those of the compressed bytes, not of the site's files.
        run({}, Z_FINISH);
        return {written_, hexEncode(digest_.finish())};
    }

  private:
    void run(ByteView bytes, int flush) {
        stream_.next_in = const_cast<Bytef*>(bytes.data());
        stream_.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            stream_.next_out = output_.data();
            stream_.avail_out = static_cast<uInt>(output_.size());
            const int rc = deflate(&stream_, flush);
            if (rc == Z_STREAM_ERROR)
                throw Error(stream_.msg != nullptr ? stream_.msg
                                                   : "content archive compressor failed");
            const std::size_t produced = output_.size() - stream_.avail_out;
            const ByteView out(output_.data(), produced);
            if (!writeContentChunk(archive_.fd(), out))
                throw files::FileError(files::FileErrorKind::io, errno, "write a content archive",
                                       archive_.path());
            digest_.update(out);
            written_ += static_cast<std::int64_t>(produced);
            // While finishing, only Z_STREAM_END means that the trailer is out. Otherwise the
            // input must be used up with output room to spare: a full output buffer may hide
            // pending bytes, so the loop runs again. If nothing was pending after all, deflate
            // returns Z_BUF_ERROR, which is no failure and passes the check above.
            if (flush == Z_FINISH ? rc == Z_STREAM_END
                                  : stream_.avail_in == 0 && stream_.avail_out != 0)
                return;
        }
    }

    ContentArchiveFile& archive_;
    Bytes output_;
    z_stream stream_{};
    Sha256 digest_;
    std::int64_t written_ = 0;
};

// A single gzip stream read from a file: the header is read at start, and after the stream's end
// every further byte of the file is extra data.
class ContentInflater {
  public:
    explicit ContentInflater(int fd) : fd_(fd), input_(bundleChunkBytes) {
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK)
            throw Error("content archive decompressor could not start");
        try {
            readHeader();
        } catch (...) {
            // No destructor runs for an object whose constructor throws, so zlib's state has to be
            // freed here.
            inflateEnd(&stream_);
            throw;
        }
    }
    ~ContentInflater() { inflateEnd(&stream_); }
    ContentInflater(const ContentInflater&) = delete;
    ContentInflater& operator=(const ContentInflater&) = delete;

    // Decompressed bytes into `out`: at least one, or 0 at the clean end of the stream and the
    // file. nullopt for corrupt or cut data, or bytes after the stream's end.
    std::optional<std::size_t> read(std::uint8_t* out, std::size_t size) {
        if (failed_) return std::nullopt;
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(size);
        // As long as the free room equals the requested size, nothing has been produced yet, and
        // the loop goes on until there is a byte, an end or a fault. The size must be at least 1
        // for this test to work.
        while (stream_.avail_out == size) {
            if (ended_) {
                // The file must end with the stream.
                if (stream_.avail_in != 0 || fill()) return fail();
                return 0;
            }
            if (stream_.avail_in == 0 && !fill()) return fail();
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                // Bytes made before the fault still count; the fault shows at the next read.
                failed_ = true;
                if (stream_.avail_out == size) return std::nullopt;
            }
        }
        return size - stream_.avail_out;
    }

  private:
    // With no room for output, inflate reads only as far as the first byte it would produce:
    // through the whole header. A stream that is no gzip fails with zlib's sentence.
    void readHeader() {
        if (inflateGetHeader(&stream_, &header_) != Z_OK)
            throw Error("content archive decompressor could not start");
        Bytef none = 0;
        while (header_.done == 0) {
            if (stream_.avail_in == 0 && !fill()) throw Error("unexpected end of content archive");
            stream_.next_out = &none;
            stream_.avail_out = 0;
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) ended_ = true;
            if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END)
                throw Error(stream_.msg != nullptr ? stream_.msg : "invalid content archive");
            // Input left over with Z_BUF_ERROR means that only the missing output room holds
            // inflate up. Another round would make no progress, so the loop has to end here.
            if (rc == Z_BUF_ERROR && stream_.avail_in != 0) break;
        }
        if (header_.done != 1) throw Error("invalid content archive header");
    }
    bool fill() {
        const ssize_t n = readContentChunk(fd_, input_.data(), input_.size());
        if (n <= 0) return false;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(n);
        return true;
    }
    std::optional<std::size_t> fail() {
        failed_ = true;
        return std::nullopt;
    }

    int fd_;
    Bytes input_;
    // zlib's state keeps pointers to this struct and to the header below, so neither may move
    // while the stream is open. The deleted copy operations see to that.
    z_stream stream_{};
    gz_header header_{};
    bool ended_ = false;
    bool failed_ = false;
};

// The saved manifest of site `id` in the open store, by readContent's rules.
ContentReceipt readSavedSite(const files::ConfinedFolder& store, std::string_view id) {
    if (!validContentID(id)) refuseContent(errInvalidContentID);
    std::optional<Bytes> text;
    try {
        const files::FileDescriptor fd =
            store.open(std::string(id) + "/" + std::string(contentReceiptFileName), O_RDONLY);
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
            refuseContent(errSavedContentNotFound);
        text = files::readToEndBounded(fd.get(), maximumSavedReceiptBytes);
    } catch (const files::FileError&) {
        refuseContent(errSavedContentNotFound);
    }
    if (!text) refuseContent(errInvalidSavedContent);
    std::optional<ContentReceipt> receipt = json::tryDecode<ContentReceipt>(asText(*text));
    // The manifest must name the folder it lies in, so a site folder renamed to another ID is not
    // accepted under the new one.
    if (!receipt || receipt->id != id) refuseContent(errInvalidSavedContent);
    validateContent(*receipt);
    return std::move(*receipt);
}

std::vector<ContentReceipt> listSavedSites(const files::ConfinedFolder& store) {
    std::vector<ContentReceipt> receipts;
    for (const files::ConfinedFolder::Entry& entry : store.list()) {
        if (!S_ISDIR(entry.status.st_mode) || !validContentID(entry.name)) continue;
        // A folder with a valid ID but a missing or invalid manifest is not skipped: its error
        // ends the whole listing.
        receipts.push_back(readSavedSite(store, entry.name));
    }
    return receipts;
}

bool isSiblingRootName(std::string_view name) {
    return name.size() == 64 && isDigestText(name);
}

// The manifests of every saved site of `root` and of its sibling roots.
std::vector<ContentReceipt> savedSitesOfAllRoots(const files::ConfinedFolder& store,
                                                 const fs::path& root) {
    std::vector<ContentReceipt> all = listSavedSites(store);
    // Normalised so that the root's own name can be told from its siblings. "/data/ab/" has an
    // empty file name because of its last slash, and parent_path turns it into "/data/ab". A plain
    // "ab" has an empty parent, which becomes ".".
    fs::path normal = root.lexically_normal();
    if (normal.filename().empty()) normal = normal.parent_path();
    const std::string rootName = normal.filename().string();
    fs::path parent = normal.parent_path();
    if (parent.empty()) parent = ".";
    const files::ConfinedFolder siblings(parent);
    for (const files::ConfinedFolder::Entry& entry : siblings.list()) {
        // The root itself was listed above and would otherwise count twice. Only folders named
        // with 64 hexadecimal digits are taken for sibling roots, so other folders beside it are
        // left alone.
        if (!S_ISDIR(entry.status.st_mode) || entry.name == rootName ||
            !isSiblingRootName(entry.name))
            continue;
        std::vector<ContentReceipt> more = listContent(parent / entry.name);
        all.insert(all.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    }
    return all;
}

// An install's staging folder ".install-<random>" (0700), removed on every way out.
class StagingFolder {
  public:
    explicit StagingFolder(const files::ConfinedFolder& store)
        : store_(store), name_(std::string(contentStagingPrefix) + hexEncode(randomBytes(8))) {
        store_.createFolder(name_);
    }
    ~StagingFolder() {
        // A destructor must not throw, least of all while another error is on its way, so a failed
        // removal is dropped. After a successful install the folder has already moved to its final
        // name and nothing remains under this one.
        try {
            store_.removeTree(name_);
        } catch (const files::FileError&) {
        }
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const std::string& name() const { return name_; }

  private:
    const files::ConfinedFolder& store_;
    std::string name_;
};

// Hashes at most gzipBytes + 1 bytes of the archive; whether they are exactly the delivered
// archive.
bool archiveMatches(int fd, const ContentReceipt& receipt) {
    Bytes buffer(bundleChunkBytes);
    Sha256 digest;
    std::int64_t total = 0;
    // The extra byte reveals a longer file without reading all of it: for a delivered size of
    // 1000, a file of 5000 bytes is read up to 1001, which differs from 1000. A shorter file ends
    // the loop early and differs as well.
    std::int64_t left = receipt.gzipBytes + 1;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
        const ssize_t n = readContentChunk(fd, buffer.data(), want);
        if (n < 0) return false;
        if (n == 0) break;
        digest.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
        total += n;
        left -= n;
    }
    return total == receipt.gzipBytes && hexEncode(digest.finish()) == receipt.gzipSHA256;
}

// Copies exactly `file.bytes` decompressed bytes into `out` while hashing them; whether they
// arrived whole, were written and match the file's digest.
bool unpackContentFile(ContentInflater& inflater, files::FileDescriptor out,
                       const ContentFile& file, Bytes& buffer) {
    Sha256 digest;
    std::int64_t left = file.bytes;
    bool whole = true;
    while (left > 0) {
        // Never asks beyond the file's own end, because the archive holds the contents back to
        // back and the next byte belongs to the next file. With 300000 bytes to go, the first
        // request is for 262144 and, once that is filled, the second for 37856.
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
        const std::optional<std::size_t> n = inflater.read(buffer.data(), want);
        if (!n || *n == 0) {
            whole = false;
            break;
        }
        const ByteView chunk(buffer.data(), *n);
        if (!writeContentChunk(out.get(), chunk)) {
            whole = false;
            break;
        }
        digest.update(chunk);
        left -= static_cast<std::int64_t>(*n);
    }
    if (::close(out.release()) != 0) whole = false;
    return whole && hexEncode(digest.finish()) == file.sha256;
}

}  // namespace

bool validContentPath(std::string_view path) {
    if (path.empty() || path.size() > maximumContentPathBytes || !utf8::isValid(path)) return false;
    for (std::size_t index = 0; index < path.size();) {
        // Decoding moves the index on by a whole scalar. The controls from U+0080 to U+009F take
        // two bytes each in UTF-8, so a check byte by byte would not recognise them.
        const std::optional<char32_t> scalar = utf8::decodeNext(path, index);
        if (!scalar) return false;
        const char32_t c = *scalar;
        if (c == '\\' || c == ':' || c == '?' || c == '#' || c == '%') return false;
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // "/a", "a//b" and "a/" each contain an empty component and fail, which also rules out
        // absolute paths. Refusing ".." keeps a path from climbing out of the folder it is joined
        // to.
        const std::string_view component = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Runs when a bundle is packed, when a saved manifest is read and before an install, so a stricter
// rule here also makes sites unreadable that were saved under the old one.
void validateContent(const ContentReceipt& receipt) {
    if (!validContentID(receipt.id) || !validContentPath(receipt.entry) || receipt.title.empty() ||
        receipt.title.size() > maximumContentTitleBytes || receipt.files.empty() ||
        receipt.files.size() > maximumContentFiles || receipt.gzipBytes < 1 ||
        receipt.gzipBytes > maximumContentGzipBytes)
        refuseContent(errInvalidContentManifest);
    std::size_t encodedBytes = 0;
    try {
        encodedBytes = json::encode(receipt).size();
    } catch (const json::EncodeError&) {
        refuseContent(errInvalidContentManifest);  // a text that is no UTF-8
    }
    if (encodedBytes > maximumContentManifestBytes) refuseContent(errContentManifestTooLarge);

    // Paths that differ only in case, such as "A.html" and "a.html", would be one file on a file
    // system that ignores case, so the second is refused.
    std::set<std::string, std::less<>> lowerCasedPaths;
    std::int64_t total = 0;
    bool entryFound = false;
    for (const ContentFile& file : receipt.files) {
        if (!validContentPath(file.path) ||
            !lowerCasedPaths.insert(unicode::lowerCased(file.path)).second || file.bytes < 0 ||
            file.bytes > maximumContentBytes || !isDigestText(file.sha256))
            refuseContent(errInvalidContentFile);
        total += file.bytes;
        if (file.path == receipt.entry) entryFound = true;
    }
    if (!entryFound || total != receipt.bytes || total > maximumContentBytes ||
        !isDigestText(receipt.gzipSHA256))
        refuseContent(errInvalidContentSizeOrEntry);
}

void setContentPackingHookForTesting(std::function<void(const std::string& path)> hook) {
    std::lock_guard lock(packingHookMutex());
    packingHook() = std::move(hook);
}

// Works in two passes: the first collects the paths, the second reads each file and feeds every
// chunk to both the compressor and that file's digest. The archive holds nothing but the contents,
// one after another in the order of the receipt's file list. Names and sizes are in the receipt
// alone, so the archive cannot be split into files without it. The returned archive file belongs
// to the caller.
PreparedContent prepareContent(const std::string& source, const std::string& entry,
                               const std::string& title, const Clock& clock) {
    // Without its trailing "/"s, so that a link given as "link/" is still seen as a link.
    std::string sourcePath = source;
    while (sourcePath.size() > 1 && sourcePath.back() == '/')
        sourcePath.pop_back();
    struct stat sourceStatus {};
    // lstat looks at the link itself; stat would follow it and the refusal below could not happen.
    if (sourcePath.empty() || ::lstat(sourcePath.c_str(), &sourceStatus) != 0)
        refuseContent(errContentSourceMissing);
    if (S_ISLNK(sourceStatus.st_mode)) refuseContent(errContentSymbolicLink);

    ContentReceipt receipt;
    std::vector<std::string> paths;
    std::optional<files::ConfinedFolder> root;
    if (S_ISDIR(sourceStatus.st_mode)) {
        root.emplace(sourcePath);
        root->walk([&](const std::string& path, const struct stat& status) {
            if (S_ISLNK(status.st_mode)) refuseContent(errContentSymbolicLink);
            if (S_ISDIR(status.st_mode)) return;
            if (!S_ISREG(status.st_mode)) refuseContent(errContentNotRegularFile);
            if (paths.size() == maximumContentFiles) refuseContent(errContentTooManyFiles);
            paths.push_back(path);
        });
        receipt.entry = entry.empty() ? "index.html" : entry;
    } else if (S_ISREG(sourceStatus.st_mode)) {
        const fs::path file(sourcePath);
        const fs::path parent = file.parent_path();
        // A single file is packed by way of its folder, so that the loop below opens both kinds of
        // source alike. "page.html" has no parent and uses ".".
        root.emplace(parent.empty() ? fs::path(".") : parent);
        paths.push_back(file.filename().string());
        receipt.entry = entry.empty() ? paths.front() : entry;
    } else {
        refuseContent(errContentSourceKind);
    }
    receipt.title = title.empty() ? lastComponentOf(source) : title;
    receipt.id = contentID();
    receipt.created =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch())
            .count();

    ContentArchiveFile archive;
    ContentDeflater deflater(archive);
    // Sorting makes the archive's order independent of the walk. The receipt lists the files in
    // this same order, and unpacking relies on it.
    std::sort(paths.begin(), paths.end());
    std::set<std::string, std::less<>> lowerCasedPaths;
    Bytes buffer(bundleChunkBytes);
    std::int64_t packed = 0;
    for (const std::string& path : paths) {
        if (!validContentPath(path) || !lowerCasedPaths.insert(unicode::lowerCased(path)).second)
            refuseContent(errContentPathsCollide);
        runPackingHook(path);
        struct stat lookedUp {};
        try {
            // The file may have been replaced since the paths were collected, so it is looked up
            // afresh. Opening is then tied to this status, and getting no descriptor counts as a
            // changed source.
            lookedUp = root->status(path);
        } catch (const files::FileError&) {
            refuseContent(errContentSourceChanged);
        }
        if (!S_ISREG(lookedUp.st_mode)) refuseContent(errContentSourceChanged);
        std::optional<files::FileDescriptor> file = root->openSameFile(path, lookedUp);
        if (!file) refuseContent(errContentSourceChanged);

        // At most one byte beyond what the whole site may hold, so that growth shows.
        std::int64_t left = maximumContentBytes + 1 - packed;
        std::int64_t copied = 0;
        Sha256 digest;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
            const ssize_t n = readContentChunk(file->get(), buffer.data(), want);
            if (n < 0) refuseContent(errContentSiteTooLarge);
            if (n == 0) break;
            const ByteView chunk(buffer.data(), static_cast<std::size_t>(n));
            deflater.write(chunk);
            digest.update(chunk);
            copied += n;
            left -= n;
        }
        // A file that grew or shrank while being read differs from the size looked up. The second
        // test is for the whole site: if the limit were 100 with 60 packed, at most 41 bytes would
        // be read, and a file of exactly 41 passes the first test but exceeds the 40 left.
        if (copied != lookedUp.st_size || copied > maximumContentBytes - packed)
            refuseContent(errContentSiteTooLarge);
        receipt.files.push_back(ContentFile{path, copied, hexEncode(digest.finish())});
        packed += copied;
    }
    receipt.bytes = packed;
    // The order matters: finishing writes the last compressed bytes, closing reports late write
    // errors, and the archive is kept only after validation, so that a refused receipt still
    // removes it.
    std::tie(receipt.gzipBytes, receipt.gzipSHA256) = deflater.finish();
    archive.close();
    validateContent(receipt);
    return PreparedContent{std::move(receipt), archive.keep()};
}

std::vector<ContentReceipt> listContent(const fs::path& root) {
    std::optional<files::ConfinedFolder> store;
    try {
        store.emplace(root);
    } catch (const files::FileError& error) {
        // A root that does not exist yet simply has no saved sites; other errors are passed on.
        if (error.kind() == files::FileErrorKind::notFound) return {};
        throw;
    }
    std::vector<ContentReceipt> receipts = listSavedSites(*store);
    std::stable_sort(
        receipts.begin(), receipts.end(),
        [](const ContentReceipt& a, const ContentReceipt& b) { return a.created > b.created; });
    return receipts;
}

ContentReceipt readContent(const fs::path& root, std::string_view id) {
    if (!validContentID(id)) refuseContent(errInvalidContentID);
    std::optional<files::ConfinedFolder> store;
    try {
        store.emplace(root);
    } catch (const files::FileError&) {
        refuseContent(errSavedContentNotFound);
    }
    return readSavedSite(*store, id);
}

// Nothing appears under the site's ID until all of it is verified. The archive's size and digest
// are checked first, then each file is unpacked into a staging folder and checked against its own
// digest, then the manifest is written and one move puts the folder in place. A throw on the way
// removes the staging folder.
void installContent(const fs::path& root, const fs::path& archivePath,
                    const ContentReceipt& receipt) {
    validateContent(receipt);
    const files::ConfinedFolder store(root);
    std::optional<ContentReceipt> saved;
    try {
        saved = readSavedSite(store, receipt.id);
    } catch (const Error&) {
    }
    if (saved) {
        // The same ID with the same archive digest means that the site is already here, so
        // installing it again succeeds without work. A different digest is refused and the saved
        // site stays as it is.
        if (saved->gzipSHA256 == receipt.gzipSHA256) return;
        refuseContent(errContentIDCollision);
    }

    const std::vector<ContentReceipt> all = savedSitesOfAllRoots(store, root);
    if (all.size() >= maximumSavedSites) refuseContent(errSavedContentFull);
    std::uint64_t available = 0;
    try {
        available = store.availableBytes();
    } catch (const files::FileError&) {
        refuseContent(errContentNoFreeSpace);
    }
    if (available < static_cast<std::uint64_t>(receipt.bytes + contentInstallHeadroomBytes))
        refuseContent(errContentNoFreeSpace);
    // Starting with the new site's size makes this the total after the install, counted over the
    // sibling roots as well.
    std::int64_t savedBytes = receipt.bytes;
    for (const ContentReceipt& site : all)
        savedBytes += site.bytes;
    if (savedBytes > maximumSavedContentBytes) refuseContent(errSavedContentFull);

    files::FileDescriptor archive(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!archive)
        throw files::FileError(
            errno == ENOENT ? files::FileErrorKind::notFound : files::FileErrorKind::io, errno,
            "open a content archive", archivePath);
    if (!archiveMatches(archive.get(), receipt)) refuseContent(errContentDownloadMismatch);
    // Hashing moved the file offset, and the inflater reads from wherever it stands. Using the
    // same descriptor for both means that the file unpacked is the one that was hashed, even if
    // the path is replaced in between.
    if (::lseek(archive.get(), 0, SEEK_SET) != 0)
        throw files::FileError(files::FileErrorKind::io, errno, "read a content archive",
                               archivePath);
    ContentInflater inflater(archive.get());

    const StagingFolder staging(store);
    const std::string filesFolder = staging.name() + "/" + std::string(contentFilesFolderName);
    store.createFolder(filesFolder);
    Bytes buffer(bundleChunkBytes);
    for (const ContentFile& file : receipt.files) {
        const std::string path = filesFolder + "/" + file.path;
        const std::size_t slash = path.rfind('/');
        // For "index.html" the last slash is the one right after the files folder, at exactly its
        // length, and there is no folder to make. "css/a.css" has a later slash, so "css" is
        // created first.
        if (slash > filesFolder.size()) store.createFolders(path.substr(0, slash));
        if (!unpackContentFile(inflater, store.createFile(path), file, buffer))
            refuseContent(errContentVerificationFailed);
    }
    // Asks for one byte past the last file, and 0 is the only good answer. A byte would be content
    // the manifest does not list; nullopt means a damaged end or data after the stream. This read
    // also takes zlib through the gzip trailer if it has not got that far.
    std::uint8_t extra = 0;
    const std::optional<std::size_t> more = inflater.read(&extra, 1);
    if (!more || *more != 0) refuseContent(errContentArchiveExtraData);

    const std::string manifest = json::encode(receipt);
    {
        const std::string receiptPath = staging.name() + "/" + std::string(contentReceiptFileName);
        files::FileDescriptor out = store.createFile(receiptPath);
        if (!writeContentChunk(out.get(), asBytes(manifest)) || ::close(out.release()) != 0)
            throw files::FileError(files::FileErrorKind::io, errno, "write a content receipt",
                                   root / receiptPath);
    }
    // Has to stay the last step, since the folder is visible as a saved site from here on. Both
    // names lie directly in the root, so the files themselves need not be copied.
    files::moveNoReplace(root / staging.name(), root / receipt.id);
}

}  // namespace corvane::transport
