// The host side of content polls, the archive stream and link hand-out.
#include "corvane/transport/content_polls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/delivery_sync.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::transport {

namespace {

constexpr std::string_view acknowledgedReply = R"({"ok":true})";
constexpr std::string_view nothingDone = "{}";

// Joins the sentence into JSON without escaping it, so it must contain no quotes, backslashes or
// control characters. Pass fixed sentences only, never text from a request or an exception.
std::string pollFailure(std::string_view sentence) {
    return R"({"error":")" + std::string(sentence) + "\"}";
}

// Wall time in whole seconds, for comparison with stored expiries. Waiting uses the monotonic
// clock instead, which a change of the system time does not move.
std::int64_t pollNowUnix(const Server& server) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               server.clock().wallNow().time_since_epoch())
        .count();
}

// Whether a delivery's expiry (0: none) has come.
bool expiryPassed(std::int64_t expiresUnix, std::int64_t nowUnix) {
    // The expiry second itself counts as passed: with expiresUnix 100 the answer is false at 99
    // and true at 100.
    return expiresUnix != 0 && expiresUnix <= nowUnix;
}

// The client of the connection while it is authenticated and Terminals and Files is on.
std::optional<std::string> contentClient(const Server& server, const ServerConnection& connection) {
    // Availability and client come from the same gate, so both describe one moment of the
    // connection.
    ConnectionGate gate = server.connectionGate(connection);
    if (!gate.terminalsAvailable) return std::nullopt;
    return std::move(gate.clientID);
}

// The client's delivery of that id, unless it is another client's or there is none.
std::shared_ptr<const DeliveryRecord> clientDeliveryLocked(DeliveryQueue& queue,
                                                           std::string_view clientID,
                                                           std::string_view id) {
    const auto& records = queue.recordsLocked();
    auto found = records.find(id);
    if (found == records.end() || found->second->clientID != clientID) return nullptr;
    return found->second;
}

std::string completeContentLocked(DeliveryQueue& queue, const std::string& clientID,
                                  const ContentPoll& poll) {
    const std::shared_ptr<const DeliveryRecord> record =
        clientDeliveryLocked(queue, clientID, poll.requestID);
    if (!record) {
        // A live job's answer ("list") goes to the waiting command; a second one is dropped.
        const std::shared_ptr<ContentJob> job = queue.contentJobLocked(clientID);
        if (!job || job->delivery.requestID != poll.requestID || !poll.result)
            return std::string(nothingDone);
        ContentResult result = *poll.result;
        (void)job->result->trySend(std::move(result));
        return std::string(acknowledgedReply);
    }
    if (record->finished) return std::string(acknowledgedReply);
    if (!poll.result) return std::string(nothingDone);
    const ContentResult& result = *poll.result;
    std::string_view status = deliverySaved;
    if (!result.error.empty())
        status = deliveryFailed;
    else if (record->delivery.action == "delete")
        status = deliveryDeleted;
    else if (result.openRequested)
        status = deliveryOpeningRequested;
    try {
        queue.finishLocked(*record, status, result.error);
    } catch (const std::exception&) {
        return std::string(nothingDone);
    }
    return std::string(acknowledgedReply);
}

std::string reportProgressLocked(DeliveryQueue& queue, const std::string& clientID,
                                 const ContentPoll& poll, std::int64_t nowUnix) {
    const std::shared_ptr<const DeliveryRecord> record =
        clientDeliveryLocked(queue, clientID, poll.requestID);
    if (!record || record->finished) return std::string(nothingDone);
    if (poll.status != deliverySaved && poll.status != deliveryOpeningRequested)
        return std::string(nothingDone);
    try {
        if (expiryPassed(record->summary.expiresUnix, nowUnix)) {
            queue.finishLocked(*record, deliveryExpired);
            return std::string(nothingDone);
        }
        DeliveryRecord reported = *record;
        reported.summary.status = poll.status;
        queue.saveLocked(reported);
    } catch (const std::exception&) {
        return std::string(nothingDone);
    }
    return std::string(acknowledgedReply);
}

// Waits for work: answers at once with a delivery or a changed history, otherwise waits until
// something changes, the connection ends or the poll's wait is over.
std::string nextContentLocked(Server& server, std::unique_lock<std::mutex>& lock,
                              const ServerConnection& connection, const std::string& clientID,
                              const ContentPoll& poll) {
    // Expects `lock` to be held on entry and holds it again on return. It is released only around
    // the wait, so everything read from the queue before that may have changed afterwards, which
    // is why each round starts over.
    DeliveryQueue& queue = server.deliveriesLocked();
    const Clock& clock = server.clock();
    // A negative wait becomes 0, which means one look at the queue and an immediate reply; a very
    // long one is cut to the maximum.
    const std::int64_t wait = std::clamp<std::int64_t>(poll.wait, 0, maximumContentWaitSeconds);
    const MonotonicTime deadline = clock.monotonicNow() + std::chrono::seconds(wait);
    for (;;) {
        std::shared_ptr<ContentJob> job;
        try {
            job = queue.nextQueuedLocked(clientID, poll.version);
        } catch (const std::exception&) {
            return pollFailure(errDeliveryQueueUnavailable);
        }
        ContentNextReply reply;
        if (job) reply.delivery = job->delivery;
        // History is sent only to polls above version 1 whose revision differs from the queue's.
        // The reply carries the current revision, and a phone that sends it back gets no history
        // until something changes.
        if (poll.version > 1 && poll.historyRevision != queue.revisionLocked())
            reply.history = queue.historyLocked(clientID);
        // When time runs out or the host stops, the reply goes out with just the revision.
        if (reply.delivery || reply.history || clock.monotonicNow() >= deadline ||
            server.context().done()) {
            reply.historyRevision = queue.revisionLocked();
            return json::encode(reply);
        }

        // A count and not a flag, because one client may have several polls waiting at once. It
        // tells listPhoneContent that the phone is listening.
        ++queue.contentPolling[clientID];
        // Taken before the lock is released, so a change made between the unlock and the wait
        // still fires this signal and is not missed.
        DeliveryWake::Signal signal = queue.contentWake.takeLocked();
        lock.unlock();
        {
            auto [timer, cancelTimer] =
                withTimeout(server.context(), deadline - clock.monotonicNow());
            // It does not matter which case ended the wait, as the code below and the next round
            // test the connection, the queue, the deadline and the host again.
            ReceiveCase changed(*signal);
            DoneCase ended(connection.quic().context());
            (void)firstOf(timer, changed, ended);
            cancelTimer();
        }
        lock.lock();
        // With two polls waiting, the first to return lowers the count to 1 and the entry stays;
        // the second removes it. Removal matters because listPhoneContent tests for the key and
        // not for the count.
        if (auto polling = queue.contentPolling.find(clientID);
            polling != queue.contentPolling.end() && --polling->second == 0)
            queue.contentPolling.erase(polling);
        // Starts the recency period anew, so the phone still counts as polling in the gap before
        // its next request.
        queue.contentSeen[clientID] = clock.monotonicNow();
        // Leaves before another round could pick a delivery for a connection that has ended.
        if (connection.quic().context().done()) return std::string(nothingDone);
    }
}

}  // namespace

// Checks the size before parsing. Oversized and malformed requests both give nullopt.
std::optional<ContentPoll> decodeContentPoll(ByteView request) {
    if (request.size() > maximumContentPollBytes) return std::nullopt;
    return json::tryDecode<ContentPoll>(asText(request));
}

std::optional<ArchiveRequest> decodeArchiveRequest(ByteView request) {
    if (request.size() > maximumArchiveRequestBytes) return std::nullopt;
    return json::tryDecode<ArchiveRequest>(asText(request));
}

// Serves both the poll stream and the control route. Notification syncs are passed on before the
// delivery mutex is taken; the rest runs under it, apart from the wait in nextContentLocked. A
// type that is neither complete nor progress is handled as a request for the next content.
std::string pollContent(Server& server, const ServerConnection& connection, ByteView request) {
    if (requestType(request) == notificationSyncType)
        return pollNotifications(server, connection, request);
    const std::optional<ContentPoll> poll = decodeContentPoll(request);
    if (!poll) return std::string(nothingDone);

    std::unique_lock lock(server.deliveryMutex());
    const std::optional<std::string> clientID = contentClient(server, connection);
    if (!clientID) return std::string(nothingDone);
    DeliveryQueue& queue = server.deliveriesLocked();
    // Each kind of poll marks the phone as seen, completions and progress reports included, and
    // does so even if loading then fails.
    queue.contentSeen[*clientID] = server.clock().monotonicNow();
    try {
        // The handlers below read the records, so the history has to be loaded before any of them
        // runs.
        queue.loadLocked();
    } catch (const std::exception&) {
        return pollFailure(errDeliveryHistoryUnavailable);
    }
    if (poll->type == contentCompleteType) return completeContentLocked(queue, *clientID, *poll);
    if (poll->type == contentProgressType)
        return reportProgressLocked(queue, *clientID, *poll, pollNowUnix(server));
    return nextContentLocked(server, lock, connection, *clientID, *poll);
}

void handleContentPollStream(StreamCall& call) {
    quic::Stream& stream = call.stream;
    // Uses the steady clock directly, not the server's clock. This limit has to leave room for the
    // wait that pollContent may spend before there is anything to write.
    stream.setDeadline(std::chrono::steady_clock::now() + contentPollStreamLimit);
    auto body = stream.readAll(call.ctx, maximumContentPollBytes);
    if (!body) return;
    std::string reply = pollContent(call.server, call.connection, body.value());
    wipe(body.value());
    (void)writeAll(call.ctx, stream, asBytes(reply));
    // The result of the write is ignored so that this line is reached even when sending failed.
    secureZero(reply.data(), reply.size());
}

namespace {

// The test's hook and the calls of it under way: a hook replaced or cleared runs no more once the
// setter returns, so that it may hold the test's locals.
std::mutex chunkHookMutex;
std::condition_variable chunkHookIdle;
std::function<void(std::int64_t)> chunkHook;
int chunkHookCalls = 0;

void runChunkHook(std::int64_t offset) {
    std::unique_lock lock(chunkHookMutex);
    if (!chunkHook) return;
    ++chunkHookCalls;
    // Called outside the lock, as a hook may wait for the transfer; the setter waits for it.
    const std::function<void(std::int64_t)>* hook = &chunkHook;
    lock.unlock();
    struct Done {
        std::unique_lock<std::mutex>& lock;
        ~Done() {
            lock.lock();
            if (--chunkHookCalls == 0) chunkHookIdle.notify_all();
        }
    } done{lock};
    (*hook)(offset);
}

// The open archive of a transfer, closed on every way out.
class ArchiveFile {
  public:
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs the host starts. A failure does not throw;
    // callers must ask open().
    explicit ArchiveFile(const std::string& path)
        : descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
    ~ArchiveFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    // A copy would close the same descriptor twice. This also rules out moving, so
    // handleContentStream builds the file in place with emplace.
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    bool open() const { return descriptor_ >= 0; }
    // lseek returns the new position, or -1 on failure, so the comparison is only reliable for
    // offsets of 0 or more; archiveJobLocked has already refused negative ones.
    bool seek(std::int64_t offset) const {
        return ::lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) == offset;
    }
    // Bytes read into `buffer`; 0 at the end, -1 on an error.
    ssize_t read(std::span<std::uint8_t> buffer) const {
        for (;;) {
            const ssize_t got = ::read(descriptor_, buffer.data(), buffer.size());
            // A read interrupted by a signal is tried again, so it does not cut the transfer
            // short.
            if (got >= 0 || errno != EINTR) return got;
        }
    }

  private:
    int descriptor_;
};

// The job the archive request names, marked "transferring" when it is a queued delivery; null
// when the request names no current job of the connection's client.
std::shared_ptr<ContentJob> archiveJobLocked(Server& server, const std::string& clientID,
                                             const ArchiveRequest& request) {
    DeliveryQueue& queue = server.deliveriesLocked();
    std::shared_ptr<ContentJob> job = queue.contentJobLocked(clientID);
    // An offset equal to the archive size is allowed: for 1000 gzip bytes, 1000 is accepted and
    // leaves nothing more to send, while 1001 is refused.
    if (!job || job->delivery.requestID != request.id || job->archive.empty() ||
        !job->delivery.receipt || request.offset < 0 ||
        request.offset > job->delivery.receipt->gzipBytes)
        return nullptr;
    // A job that is not durable has no stored record to check or mark.
    if (!job->durable) return job;
    try {
        queue.loadLocked();
        const std::shared_ptr<const DeliveryRecord> record =
            clientDeliveryLocked(queue, clientID, request.id);
        if (!record || record->finished ||
            expiryPassed(record->summary.expiresUnix, pollNowUnix(server)))
            return nullptr;
        // The new status is saved before any byte is sent, and if saving fails the transfer is
        // refused.
        DeliveryRecord transferring = *record;
        transferring.summary.status = deliveryTransferring;
        queue.saveLocked(transferring);
    } catch (const std::exception&) {
        return nullptr;
    }
    return job;
}

// Whether the transfer may send its next chunk: the connection is still the client's, the job
// is still its current one and the delivery's expiry is still ahead.
bool transferStillCurrent(Server& server, const ServerConnection& connection,
                          const std::string& clientID, const ContentJob& job) {
    // Takes the delivery mutex for this check alone, so it is not held while a chunk is read or
    // written. A cancel or a new job can therefore come in between chunks and takes effect at the
    // next check.
    std::lock_guard lock(server.deliveryMutex());
    // An empty optional never equals a string, so a connection that lost its client fails here
    // too.
    if (contentClient(server, connection) != clientID) return false;
    // Comparing addresses is enough because the caller's shared_ptr keeps the job alive, so a
    // newer job cannot occupy the same address.
    if (server.deliveriesLocked().contentJobLocked(clientID).get() != &job) return false;
    return !expiryPassed(job.delivery.expiresUnix, pollNowUnix(server));
}

}  // namespace

void setContentChunkHookForTesting(std::function<void(std::int64_t offset)> hook) {
    std::unique_lock lock(chunkHookMutex);
    chunkHookIdle.wait(lock, [] { return chunkHookCalls == 0; });
    chunkHook = std::move(hook);
}

// Sends the archive as plain bytes from the requested offset, with no header or error message. A
// refused request just returns with nothing written, and a transfer that stops being current ends
// after the last chunk sent.
void handleContentStream(StreamCall& call) {
    quic::Stream& stream = call.stream;
    stream.setDeadline(std::chrono::steady_clock::now() + contentStreamLimit);
    auto body = stream.readAll(call.ctx, maximumArchiveRequestBytes);
    if (!body) return;
    const std::optional<ArchiveRequest> request = decodeArchiveRequest(body.value());
    if (!request) return;

    std::string clientID;
    std::shared_ptr<ContentJob> job;
    std::optional<ArchiveFile> archive;
    {
        std::lock_guard lock(call.server.deliveryMutex());
        std::optional<std::string> client = contentClient(call.server, call.connection);
        if (!client) return;
        clientID = std::move(*client);
        job = archiveJobLocked(call.server, clientID, *request);
        if (!job) return;
        // Opened under the same lock as the job check. From then on the descriptor keeps working
        // even if the file is removed from its directory.
        archive.emplace(job->archive);
    }
    if (!archive->open() || !archive->seek(request->offset)) return;

    std::vector<std::uint8_t> chunk(contentStreamChunkBytes);
    for (std::int64_t offset = request->offset;;) {
        // Runs before the check below, so a change made by the hook already stops the chunk at
        // this offset.
        runChunkHook(offset);
        if (!transferStillCurrent(call.server, call.connection, clientID, *job)) return;
        const ssize_t got = archive->read(chunk);
        // The end of the file and a read error both end the transfer here.
        if (got <= 0) return;
        // Renewed for each chunk, so the limit applies to a stalled write and not to the length of
        // the whole archive.
        stream.setWriteDeadline(std::chrono::steady_clock::now() + contentStreamLimit);
        if (writeAll(call.ctx, stream, ByteView(chunk.data(), static_cast<std::size_t>(got))))
            return;
        offset += got;
    }
}

// Hands out the client's oldest unfinished link and finishes it in the same locked step, so two
// calls cannot return the same one. Failing to load, expire or finish gives nullopt, the same as
// having no link.
std::optional<URLOpenRequest> Server::takeURLOpen(const ServerConnection& connection) {
    std::lock_guard deliveryLock(deliveryMutex_);
    const std::optional<std::string> clientID = contentClient(*this, connection);
    if (!clientID) return std::nullopt;
    DeliveryQueue& queue = *deliveries_;
    try {
        queue.loadLocked();
        queue.expireLocked();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::shared_ptr<const DeliveryRecord> oldest;
    for (const auto& [id, record] : queue.recordsLocked()) {
        if (record->clientID != *clientID || record->finished || record->delivery.action != "link")
            continue;
        // The strict comparison keeps the first record met when two were created in the same
        // millisecond.
        if (!oldest ||
            record->summary.createdUnixMilliseconds < oldest->summary.createdUnixMilliseconds)
            oldest = record;
    }
    if (!oldest) return std::nullopt;
    try {
        // Finished before it is returned: if this cannot be recorded the link is held back, since
        // a later call would find it unfinished and hand it out again.
        queue.finishLocked(*oldest, deliveryOpeningRequested);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::int64_t expires = pollNowUnix(*this) + urlOpenValidity.count();
    // The earlier limit wins. If the validity were 60 seconds, a link taken at 1000 would expire
    // at 1060, or at 1030 if its delivery expires then.
    if (oldest->summary.expiresUnix != 0) expires = std::min(expires, oldest->summary.expiresUnix);
    return URLOpenRequest{oldest->summary.id, oldest->delivery.url, expires};
}

// try_emplace leaves a handler that is already registered under the same key in place, so calling
// this again changes nothing.
void addContentRoutes(ServerRoutes& routes) {
    routes.streams.try_emplace(contentPollMagic, handleContentPollStream);
    routes.streams.try_emplace(contentStreamMagic, handleContentStream);
    const ControlHandler poll = [](ControlRequest& request) -> std::optional<Bytes> {
        std::string reply =
            pollContent(request.call.server, request.call.connection, request.bytes);
        Bytes bytes(reply.begin(), reply.end());
        // The bytes returned are a separate copy, so the string can be wiped here.
        secureZero(reply.data(), reply.size());
        return bytes;
    };
    routes.controls.try_emplace(std::string(contentNextType), poll);
    routes.controls.try_emplace(std::string(contentCompleteType), poll);
    routes.controls.try_emplace(
        std::string(urlOpenNextType), [](ControlRequest& request) -> std::optional<Bytes> {
            // A reply is sent even when no link is waiting; its request is then empty.
            URLOpenResponse response;
            response.request = request.call.server.takeURLOpen(request.call.connection);
            const std::string reply = json::encode(response);
            return Bytes(reply.begin(), reply.end());
        });
}

}  // namespace corvane::transport
