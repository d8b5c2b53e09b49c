// Content on the phone: the "content-next" poll with its history, the resumable archive download
// into the content root and its install, the completion and progress reports, the app's local
// actions on saved content, and the URL request.
#include "corvane/transport/client_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "corvane/platform/confined_folder.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/content_bundles.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/error.hpp"

namespace corvane::transport {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t archiveStreamCancelled = 1;
constexpr std::uint64_t archiveStreamDone = 0;

// At most one archive download and install at a time in the process.
std::mutex& contentTransferMutex() {
    static std::mutex mutex;
    return mutex;
}

// Every read or change inside any content root.
std::mutex& contentStoreMutex() {
    // Not recursive: cleanContentRequests, storedContentHistory and cleanupContentStaging run
    // under their caller's lock and must not take it again. Where contentTransferMutex is needed
    // too, that one is locked first.
    static std::mutex mutex;
    return mutex;
}

// The content root held open; none when it does not exist. Throws FileError, a link in place of
// the root included.
std::optional<files::ConfinedFolder> openContentRoot(const fs::path& root) {
    try {
        return files::ConfinedFolder(root);
    } catch (const files::FileError& error) {
        if (error.kind() == files::FileErrorKind::notFound) return std::nullopt;
        throw;
    }
}

// Creates the root (0700) when it is missing and holds it open. Throws FileError.
files::ConfinedFolder createdContentRoot(const fs::path& root) {
    files::createFolders(fs::absolute(root));
    return files::ConfinedFolder(root);
}

// Removes every "<id>.json" file of ".requests" whose id is not in `kept`. Errors are ignored.
void cleanContentRequests(const files::ConfinedFolder& root, const std::set<std::string>& kept) {
    constexpr std::string_view extension = ".json";
    try {
        for (const files::ConfinedFolder::Entry& entry : root.list(contentRequestsFolder)) {
            const std::string_view name = entry.name;
            if (S_ISDIR(entry.status.st_mode) || !name.ends_with(extension)) continue;
            if (kept.contains(std::string(name.substr(0, name.size() - extension.size()))))
                continue;
            try {
                root.removeTree(std::string(contentRequestsFolder) + "/" + entry.name);
            } catch (const files::FileError&) {
                // Left for the next history.
            }
        }
    } catch (const files::FileError&) {
        // No ".requests" folder, or one that cannot be read: nothing to clean.
    }
}

// Keeps a delivery history as ".history.json" and drops the requests of deliveries that left it.
void storeContentHistory(const fs::path& root, const std::vector<DeliverySummary>& history) {
    std::lock_guard store(contentStoreMutex());
    const files::ConfinedFolder folder = createdContentRoot(root);
    // The history is written before any request is removed: if the write throws, no request has
    // been dropped yet. An empty history leaves `kept` empty, and then every ".json" request goes.
    writeDeliveryJSON(root / contentHistoryFile, json::encode(history));
    std::set<std::string> kept;
    for (const DeliverySummary& summary : history)
        kept.insert(summary.id);
    cleanContentRequests(folder, kept);
}

// Streams the archive of the job `requestID` from `offset` to `total` into `file`, at `offset`.
// Throws Error "Content transfer interrupted; return to Corvane to resume" when fewer or more
// bytes arrive or the stream fails; the file keeps what arrived.
void downloadContentArchive(const Context& ctx, quic::Connection& connection, int file,
                            const std::string& requestID, std::int64_t offset, std::int64_t total) {
    auto opened = connection.openStream(ctx);
    if (!opened) throw Error(opened.error().message());
    quic::Stream& stream = *opened.value();
    // Declared before the watch, so this runs after the watch has stopped.
    struct Release {
        quic::Stream& stream;
        ~Release() {
            (void)stream.closeWrite();
            stream.cancelRead(archiveStreamDone);
        }
    } release{stream};
    // The context counts its deadline on its own clock and the stream on steady_clock, so the time
    // left is carried over, not the instant: a deadline 20 seconds ahead becomes steady now plus
    // 20, and one already past becomes steady now.
    if (auto limit = ctx.deadline()) {
        const auto left = *limit - ctx.clock().monotonicNow();
        stream.setDeadline(std::chrono::steady_clock::now() +
                           std::max(left, MonotonicTime::duration::zero()));
    }
    // Cancelling both directions releases a read or write that is blocked in the stream. The
    // callback holds a reference to `stream`, so the registration must end before the stream does.
    DoneRegistration watch = ctx.onDone([&stream] {
        stream.cancelRead(archiveStreamCancelled);
        stream.cancelWrite(archiveStreamCancelled);
    });

    std::string framed(contentStreamMagic.data(), contentStreamMagic.size());
    framed += json::encode(ArchiveRequest{requestID, offset});
    if (quic::Error error = stream.write(ctx, asBytes(framed))) throw Error(error.message());
    if (quic::Error error = stream.closeWrite()) throw Error(error.message());

    // One byte more than is missing shows an archive that runs on.
    const std::uint64_t wanted = static_cast<std::uint64_t>(total - offset);
    // With offset 400 and total 1000, `wanted` is 600 and `limit` 601: a stream that ends after
    // 600 bytes passes, while a 601st byte ends the loop and fails the check below. The offset
    // must not exceed `total`, or the unsigned difference wraps.
    const std::uint64_t limit = wanted + 1;
    std::vector<std::uint8_t> buffer(contentStreamChunkBytes);
    std::uint64_t copied = 0;
    bool failed = false;
    while (copied < limit) {
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
        auto read = stream.read(ctx, std::span(buffer.data(), room));
        if (!read) {
            failed = true;
            break;
        }
        if (read.value() == 0) break;
        // pwrite may take fewer bytes than asked, so the rest is tried again at its own place:
        // offset 400 with 100 copied and 20 written goes on at 520. An interrupted call is
        // repeated; a step of zero counts as failure, which keeps the loop from spinning.
        for (std::size_t written = 0; written < read.value();) {
            const ssize_t step = ::pwrite(file, buffer.data() + written, read.value() - written,
                                          offset + static_cast<off_t>(copied + written));
            if (step <= 0) {
                if (step < 0 && errno == EINTR) continue;
                failed = true;
                break;
            }
            written += static_cast<std::size_t>(step);
        }
        if (failed) break;
        copied += read.value();
    }
    // After a short transfer the file size is the next offset. After one byte too many the file is
    // longer than the receipt's gzipBytes, and nextContent empties it before the next try.
    if (failed || copied != wanted) throw Error(std::string(errContentTransferInterrupted));
}

// The "ok":true of an acknowledgement.
struct ContentAcknowledgement {
    bool ok = false;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("ok", &ContentAcknowledgement::ok, json::defaulted)};
    }
};

// Wipes the caller's string, which is why it is taken as non-const; the answer is decoded first
// because the text is gone afterwards. A reply that does not decode gives false.
bool acknowledged(std::string& reply) {
    const std::optional<ContentAcknowledgement> decoded =
        json::tryDecode<ContentAcknowledgement>(reply);
    secureZero(reply.data(), reply.size());
    return decoded && decoded->ok;
}

// One content poll on the poll stream; the request text is wiped.
std::string sendContentPoll(ClientSession& session, const Context& ctx, const ContentPoll& poll) {
    std::string request = json::encode(poll);
    // Declared after `request`, so it is destroyed first and wipes the text while it still exists,
    // also when exchangeContent throws.
    struct Wipe {
        std::string& text;
        ~Wipe() { secureZero(text.data(), text.size()); }
    } wipeRequest{request};
    return session.exchangeContent(ctx, request);
}

ContentListItem listItemOf(const ContentReceipt& receipt) {
    ContentListItem item;
    item.id = receipt.id;
    item.title = receipt.title;
    item.entry = receipt.entry;
    item.bytes = receipt.bytes;
    item.gzipBytes = receipt.gzipBytes;
    item.gzipSHA256 = receipt.gzipSHA256;
    item.created = receipt.created;
    return item;
}

// The last history received; empty when none was kept.
std::vector<DeliverySummary> storedContentHistory(const fs::path& root) {
    const std::optional<files::ConfinedFolder> folder = openContentRoot(root);
    if (!folder) return {};
    files::FileDescriptor file;
    try {
        file = folder->open(contentHistoryFile, O_RDONLY);
    } catch (const files::FileError& error) {
        if (error.kind() == files::FileErrorKind::notFound) return {};
        throw;
    }
    const fs::path path = root / contentHistoryFile;
    // The checks use the open descriptor, so they hold for the very file that is read, even if its
    // name is replaced meanwhile.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw files::FileError(files::FileErrorKind::notRegularFile, 0, "read the history", path);
    std::optional<Bytes> text =
        files::readToEndBounded(file.get(), maximumContentHistoryFileBytes, "read the history");
    if (!text) throw files::FileError(files::FileErrorKind::tooLarge, 0, "read the history", path);
    std::optional<std::vector<DeliverySummary>> history =
        json::tryDecode<std::vector<DeliverySummary>>(asText(*text));
    if (!history) throw Error(std::string(errDeliveryHistoryUnavailable));
    return *std::move(history);
}

}  // namespace

std::optional<URLOpenRequest> checkedURLOpen(std::string_view reply, std::int64_t nowUnix) {
    std::optional<URLOpenResponse> response = json::tryDecode<URLOpenResponse>(reply);
    if (!response || response->type != urlOpenNextType)
        throw Error(std::string(errInvalidURLResponse));
    if (!response->request) return std::nullopt;
    const URLOpenRequest& request = *response->request;
    // The expiry must lie after now and within the lead: at 1000, an expiry of 1000 is refused,
    // 1001 is the earliest accepted and 1000 plus maximumURLOpenLeadSeconds the latest.
    if (!validOpenURL(request.url) || request.id.size() != urlOpenIDLength ||
        request.expiresUnix <= nowUnix || request.expiresUnix > nowUnix + maximumURLOpenLeadSeconds)
        throw Error(std::string(errInvalidURLRequest));
    return response->request;
}

// Takes no lock: nextContent calls it with contentStoreMutex held. An empty `keep` matches no
// entry, so partial downloads and staging entries all go; a name in `keep` saves that one download
// for resuming.
void cleanupContentStaging(const fs::path& root, std::string_view keep) {
    std::vector<files::ConfinedFolder::Entry> entries;
    std::optional<files::ConfinedFolder> folder;
    try {
        folder = openContentRoot(root);
        if (!folder) return;
        entries = folder->list();
    } catch (const files::FileError&) {
        return;
    }
    for (const files::ConfinedFolder::Entry& entry : entries) {
        const std::string_view name = entry.name;
        if (name == keep) continue;
        if (!name.starts_with(contentDownloadPrefix) && !name.starts_with(contentStagingPrefix))
            continue;
        try {
            folder->removeTree(entry.name);
        } catch (const files::FileError&) {
            // Left for the next clean-up.
        }
    }
}

// One lock spans the whole action, so it cannot interleave with a history write, a clean-up or an
// install from nextContent. It can run during a download, when nextContent holds no store lock.
ContentResult localContent(const fs::path& root, const ContentCommand& command) {
    std::lock_guard store(contentStoreMutex());
    ContentResult result;
    const std::string& action = command.action;
    if (action == "list") {
        for (const ContentReceipt& receipt : listContent(root))
            result.items.push_back(listItemOf(receipt));
    } else if (action == "send" || action == "show" || action == "open") {
        result.receipt = readContent(root, command.id);
    } else if (action == "delete") {
        // The id becomes the name given to removeTree, so it is checked first. With no content
        // root there is nothing to delete and the action still succeeds.
        if (!validContentID(command.id)) throw Error(std::string(errInvalidContentID));
        if (const std::optional<files::ConfinedFolder> folder = openContentRoot(root))
            folder->removeTree(command.id);
    } else if (action == "purge") {
        // The root is removed from its parent, so that a link in its place goes, not its target.
        fs::path clean = fs::absolute(root).lexically_normal();
        // A root such as "/data/content/" has an empty file name after normalising; its parent
        // path is "/data/content", which then splits into the parent "/data" and the name
        // "content" to remove.
        if (!clean.has_filename()) clean = clean.parent_path();
        if (const std::optional<files::ConfinedFolder> parent =
                openContentRoot(clean.parent_path()))
            parent->removeTree(clean.filename().string());
    } else if (action == "history") {
        result.history = storedContentHistory(root);
    } else {
        throw Error(std::string(errUnknownContentAction));
    }
    return result;
}

std::optional<ContentDelivery> ClientSession::nextContent(const Context& ctx,
                                                          const fs::path& root) {
    std::lock_guard session(contentMutex_);
    ContentPoll poll;
    poll.version = contentPollVersion;
    poll.historyRevision = contentHistoryRevision_;
    poll.type = std::string(contentNextType);
    poll.wait = maximumContentWaitSeconds;
    SecureBuffer reply = exchange(ctx, SecureBuffer(asBytes(json::encode(poll))));
    std::optional<ContentNextReply> next = json::tryDecode<ContentNextReply>(asText(reply.view()));
    reply.clear();
    if (!next) throw Error(std::string(errInvalidContentResponse));
    if (!next->error.empty()) throw Error(next->error);
    if (next->history) {
        storeContentHistory(root, *next->history);
        contentHistoryRevision_ = next->historyRevision;
    }
    if (!next->delivery) {
        std::lock_guard store(contentStoreMutex());
        cleanupContentStaging(root, {});
        return std::nullopt;
    }
    ContentDelivery delivery = *std::move(next->delivery);
    if (delivery.expiresUnix != 0 && delivery.expiresUnix <= wallUnixSeconds(clock_))
        return std::nullopt;
    if (!validContentID(delivery.requestID)) throw Error(std::string(errInvalidContentRequest));
    if (delivery.action != "send" && delivery.action != "show") return delivery;

    if (!delivery.receipt || delivery.receipt->id != delivery.id)
        throw Error(std::string(errInvalidContentManifest));
    try {
        validateContent(*delivery.receipt);
    } catch (const Error&) {
        throw Error(std::string(errInvalidContentManifest));
    }
    const ContentReceipt& receipt = *delivery.receipt;

    std::lock_guard transfer(contentTransferMutex());
    const std::string downloadName =
        std::string(contentDownloadPrefix) + delivery.id + std::string(".gz");
    const fs::path downloadPath = root / downloadName;
    files::FileDescriptor download;
    {
        std::lock_guard store(contentStoreMutex());
        try {
            if (readContent(root, delivery.id).gzipSHA256 == receipt.gzipSHA256) return delivery;
        } catch (const std::exception&) {
            // Not saved yet, or saved as another bundle: the install decides.
        }
        const files::ConfinedFolder folder = createdContentRoot(root);
        cleanupContentStaging(root, downloadName);
        download = folder.open(downloadName, O_RDWR | O_CREAT | O_NOFOLLOW, files::privateFileMode);
    }

    struct stat status {};
    if (::fstat(download.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw files::FileError(files::FileErrorKind::notRegularFile, 0, "open the content download",
                               downloadPath);
    std::int64_t offset = status.st_size;
    if (offset > receipt.gzipBytes) {
        // Left by another bundle of the same id: start again.
        if (::ftruncate(download.get(), 0) != 0)
            throw files::FileError(files::FileErrorKind::io, errno, "empty the content download",
                                   downloadPath);
        offset = 0;
    }
    if (offset < receipt.gzipBytes)
        downloadContentArchive(ctx, *connection_, download.get(), delivery.requestID, offset,
                               receipt.gzipBytes);
    download.reset();

    std::lock_guard store(contentStoreMutex());
    try {
        installContent(root, downloadPath, receipt);
    } catch (const std::exception& failure) {
        delivery.error = failure.what();
    }
    try {
        if (const std::optional<files::ConfinedFolder> folder = openContentRoot(root))
            folder->removeTree(downloadName);
    } catch (const files::FileError&) {
        // The next poll's clean-up removes it.
    }
    return delivery;
}

void ClientSession::completeContent(const Context& ctx, std::string_view requestID,
                                    const ContentResult& result) {
    ContentPoll poll;
    poll.type = std::string(contentCompleteType);
    poll.requestID = std::string(requestID);
    poll.result = result;
    std::string reply = sendContentPoll(*this, ctx, poll);
    if (!acknowledged(reply)) throw Error(std::string(errContentReceiptNotAcknowledged));
}

// A host that answers anything but "ok":true is taken to have dropped the delivery, so the caller
// learns from the throw that it is no longer pending.
void ClientSession::contentProgress(const Context& ctx, std::string_view requestID,
                                    std::string_view status) {
    ContentPoll poll;
    poll.type = std::string(contentProgressType);
    poll.requestID = std::string(requestID);
    poll.status = std::string(status);
    std::string reply = sendContentPoll(*this, ctx, poll);
    if (!acknowledged(reply)) throw Error(std::string(errDeliveryNoLongerPending));
}

std::optional<URLOpenRequest> ClientSession::takeURLOpen(const Context& ctx) {
    const std::string request = R"({"type":"url-open-next"})";
    SecureBuffer reply = exchange(ctx, SecureBuffer(asBytes(request)));
    // The reply is zeroed when `reply` goes, on every way out.
    return checkedURLOpen(asText(reply.view()), wallUnixSeconds(clock_));
}

}  // namespace corvane::transport
