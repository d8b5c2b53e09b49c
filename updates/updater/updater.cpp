// corvane-updater FOLDER --user-agent-name NAME (--probe | --check-immediately [--interactive])
//
// Updates the Corvane folder FOLDER from the signed feed of its update channel. --probe exits 0
// when the feed names a higher build, else 4. --check-immediately downloads that build's archive
// (its size and SHA-256 as the feed says), unpacks it beside FOLDER as ".Corvane-incoming",
// verifies the unpacked folder against its signed manifest, then, with CORVANE_UPDATER_HANDSHAKE
// set, prints CORVANE_UPDATE_DOWNLOADED and waits for "INSTALL" or "CANCEL" on its input. It
// exchanges the two folders in one step and moves the old one to the Trash, under FOLDER.
//
// Exit statuses: 0 done (an update found, or installed), 4 no higher build, 3 FOLDER or its
// folder cannot be written, 9 cancelled (nothing is left behind), 1 any other failure. Every
// failure is one line on standard error.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/updates/bundle_info.hpp"
#include "corvane/updates/folder_verifier.hpp"
#include "corvane/updates/sentences.hpp"
#include "corvane/updates/update_archive.hpp"
#include "corvane/updates/update_feed.hpp"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;

constexpr int exitInstalled = 0;
constexpr int exitFailed = 1;
constexpr int exitNotWritable = 3;
constexpr int exitNoUpdate = 4;
constexpr int exitCancelled = 9;

constexpr std::size_t maximumFeedSignatureBytes = 1024;
constexpr long connectTimeoutSeconds = 30;
// A transfer slower than this many bytes a second for the whole period is given up.
constexpr long lowSpeedBytesPerSecond = 1024;
constexpr long lowSpeedSeconds = 60;
// The feed is small: its whole fetch is bounded, too.
constexpr long feedTimeoutSeconds = 120;
constexpr std::string_view incomingName = ".Corvane-incoming";

struct UpdaterFailure {
    int code;
    std::string sentence;
};

[[noreturn]] void fail(std::string_view sentence, int code = exitFailed) {
    throw UpdaterFailure{code, std::string(sentence)};
}

// One HTTPS transfer into memory or a file, at most `limit` bytes.
class Download {
  public:
    Download(const std::string& url, const std::string& userAgent, std::uint64_t limit)
        : curl_(curl_easy_init(), &curl_easy_cleanup), limit_(limit) {
        if (!curl_) fail(updateNotDownloadedSentence);
        CURL* curl = curl_.get();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, lowSpeedBytesPerSecond);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Download::receive);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
#ifdef CORVANE_TEST_BUILD
        if (const char* ca = std::getenv("CORVANE_UPDATER_CA_FILE"))
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
#endif
    }

    void limitTime(long seconds) {
        curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT, seconds);
    }
    // Writes to `file` rather than into memory.
    void into(int file) {
        file_ = file;
    }

    // Runs the transfer; false on any failure.
    bool perform() {
        return curl_easy_perform(curl_.get()) == CURLE_OK && !overLimit_;
    }

    Bytes& body() {
        return body_;
    }
    std::uint64_t received() const {
        return received_;
    }
    Sha256Digest digest() {
        return hasher_.finish();
    }

  private:
    static std::size_t receive(char* data, std::size_t size, std::size_t count, void* self) {
        auto* download = static_cast<Download*>(self);
        const std::size_t bytes = size * count;
        if (download->received_ + bytes > download->limit_) {
            download->overLimit_ = true;
            return 0;  // aborts the transfer
        }
        download->received_ += bytes;
        const ByteView chunk(reinterpret_cast<const std::uint8_t*>(data), bytes);
        download->hasher_.update(chunk);
        if (download->file_ < 0) {
            download->body_.insert(download->body_.end(), chunk.begin(), chunk.end());
            return bytes;
        }
        for (std::size_t written = 0; written < bytes;) {
            const ssize_t n = ::write(download->file_, data + written, bytes - written);
            if (n <= 0) return 0;
            written += static_cast<std::size_t>(n);
        }
        return bytes;
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
    std::uint64_t limit_;
    std::uint64_t received_ = 0;
    bool overLimit_ = false;
    int file_ = -1;
    Bytes body_;
    Sha256 hasher_;
};

// The feed of `folder`'s channel, checked against its signature.
UpdateFeed fetchFeed(const fs::path& folder, const std::string& userAgent) {
    const auto channel = bundleInfoValue(folder, "CorvaneUpdateChannel");
    if (!channel) fail(noUpdateChannelSentence);
    const auto url = feedURLOf(*channel);
    if (!url) fail(noFeedForChannelSentence(*channel));
    Download feed(*url, userAgent, maximumFeedBytes);
    feed.limitTime(feedTimeoutSeconds);
    Download signature(*url + ".sig", userAgent, maximumFeedSignatureBytes);
    signature.limitTime(feedTimeoutSeconds);
    if (!feed.perform() || !signature.perform()) fail(feedNotReadSentence);
    if (!ed25519Verify(releasePublicKey(), feed.body(), signature.body()))
        fail(feedNotSignedSentence);
    try {
        UpdateFeed parsed = parseUpdateFeed(asText(feed.body()));
        if (parsed.identifier != hostBundleIdentifier) fail(feedForAnotherProductSentence);
        return parsed;
    } catch (const UpdateFeedError& error) {
        fail(error.what());
    }
}

bool isWritable(const fs::path& path) {
    return ::access(path.c_str(), W_OK) == 0;
}

// Unpacks the tar archive (gzip or xz) `archivePath` into the new folder `target`, a name in the
// working folder, each entry checked by the archive reader before it is written.
void unpack(const fs::path& archivePath, const fs::path& target) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(),
                                                                   &archive_write_free);
    if (!writer) fail(archiveNotUnpackedSentence);
    // Owners are never taken from the archive; links and ".." are never followed out.
    archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                          ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                          ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    try {
        UpdateArchiveReader reader = UpdateArchiveReader::openFile(archivePath);
        if (::mkdir(target.c_str(), 0755) != 0) fail(archiveNotUnpackedSentence);
        while (const auto entry = reader.next()) {
            if (!entry->path) continue;  // the folder itself
            archive_entry_set_pathname(entry->header, (target / *entry->path).c_str());
            if (archive_write_header(writer.get(), entry->header) != ARCHIVE_OK)
                fail(archiveNotUnpackedBecause(
                    archive_error_string(writer.get()) ? archive_error_string(writer.get()) : ""));
            reader.readData([&](ByteView block, std::int64_t offset) {
                return archive_write_data_block(writer.get(), block.data(), block.size(), offset) ==
                       ARCHIVE_OK;
            });
            if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
                fail(archiveNotUnpackedSentence);
        }
    } catch (const UpdateArchiveError& refused) {
        fail(refused.what());
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) fail(archiveNotUnpackedSentence);
}

// Removes what an installation left beside the folder, whatever happens.
struct LeftoverRemoval {
    std::vector<fs::path> paths;
    ~LeftoverRemoval() {
        for (const fs::path& path : paths) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

int install(const fs::path& folder, const UpdateFeed& feed, const std::string& userAgent) {
    const fs::path parent = folder.parent_path();
    if (!isWritable(folder) || !isWritable(parent))
        fail(folderNotReplaceableHereSentence, exitNotWritable);
    const fs::path incoming = parent / std::string(incomingName);
    LeftoverRemoval leftovers;
    std::error_code ignored;
    fs::remove_all(incoming, ignored);  // an earlier run's, never through a link

    // The archive goes to an unnamed file in the folder's folder, gone with the process.
    files::FileDescriptor archiveFile(
        ::open(parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, files::privateFileMode));
    if (!archiveFile) fail(updateNotDownloadedSentence);
    Download archive(feed.url, userAgent, feed.size);
    archive.into(archiveFile.get());
    if (!archive.perform() || archive.received() != feed.size) fail(updateNotDownloadedSentence);
    if (hexEncode(archive.digest()) != feed.sha256) fail(downloadMismatchSentence);

    leftovers.paths.push_back(incoming);
    // Unpacked by names relative to the folder's folder, so that no link above it is followed.
    if (::chdir(parent.c_str()) != 0) fail(archiveNotUnpackedSentence);
    unpack("/proc/self/fd/" + std::to_string(archiveFile.get()), std::string(incomingName));
    if (const auto problem = FolderVerifier().verify(incoming)) fail(problem->sentence());
    if (bundleIdentifier(incoming) != std::string(hostBundleIdentifier) ||
        bundleVersion(incoming) != feed.build)
        fail(downloadOtherBuildSentence);

    if (const char* handshake = std::getenv("CORVANE_UPDATER_HANDSHAKE");
        handshake && std::string_view(handshake) == "1") {
        std::cout << "CORVANE_UPDATE_DOWNLOADED" << std::endl;
        std::string answer;
        if (!std::getline(std::cin, answer) || answer != "INSTALL") return exitCancelled;
    }
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0)
        fail(folderNotReplacedSentence);
    // The old folder now lies at the incoming name; it is trashed as the folder it was, so that
    // restoring it puts it back in its place. Should the Trash refuse it, the next run removes it.
    leftovers.paths.clear();
    try {
        files::moveToTrash(incoming, folder);
    } catch (const std::exception&) {
        std::cerr << previousFolderNotTrashedSentence << std::endl;
    }
    return exitInstalled;
}

int runUpdater(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool probe = arguments.size() == 4 && arguments[3] == "--probe";
    const bool installNow = (arguments.size() == 4 && arguments[3] == "--check-immediately") ||
                            (arguments.size() == 5 && arguments[3] == "--check-immediately" &&
                             arguments[4] == "--interactive");
    if ((!probe && !installNow) || arguments[1] != "--user-agent-name" || arguments[2].empty() ||
        arguments[0].empty() || arguments[0].front() != '/')
        fail(updaterUsageSentence);
    fs::path folder = fs::path(arguments[0]).lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();
    const auto current = bundleVersion(folder);
    if (!current) fail(noBuildNumberSentence);
    const std::string userAgent = arguments[2] + "/" + *current;
    const UpdateFeed feed = fetchFeed(folder, userAgent);
    if (!isHigherBuild(feed.build, *current)) return exitNoUpdate;
    if (probe) return exitInstalled;
    return install(folder, feed, userAgent);
}

}  // namespace
}  // namespace corvane::updates

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int code = 0;
    try {
        code = corvane::updates::runUpdater(argc, argv);
    } catch (const corvane::updates::UpdaterFailure& failure) {
        std::cerr << "error: " << failure.sentence << std::endl;
        code = failure.code;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << std::endl;
        code = 1;
    }
    curl_global_cleanup();
    return code;
}
