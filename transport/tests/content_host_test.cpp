// The host side of content between a real host on 127.0.0.1 (manual clock) and its paired test
// phone: content polls, the archive stream, link hand-out, and the host app's content commands.
#include <future>
#include <string>
#include <thread>

#include "corvane/platform/random.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/content_commands.hpp"
#include "corvane/transport/content_polls.hpp"
#include "delivery_fixture.hpp"

namespace corvane::transport::delivery_test {
namespace {

using namespace std::chrono_literals;

// The smallest ask these tests need: one required choice with a single option, an input bound to
// it, and one submit action. It must pass decodeStrictly, so a misspelt or missing member would
// fail every test that presents it.
const std::string presentedDocument =
    R"({"schemaVersion":1,"title":"Deploy?","fields":{"env":{"type":"choice","label":"Env","required":true,"options":[{"id":"prod","label":"Prod"}]}},"body":{"type":"stack","id":"root","children":[{"type":"input","id":"i1","field":"env"},{"type":"actions","id":"a1","actions":["go"]}]},"actions":{"go":{"type":"submit","label":"Go","fields":["env"]}}})";

class ContentHostTest : public DeliveryHostTest {
  protected:
    // The hook is set through a free function and would outlast the test. It is cleared first
    // because it may refer to locals of a test body that has already returned.
    void TearDown() override {
        setContentChunkHookForTesting({});
        DeliveryHostTest::TearDown();
    }

    // One poll on the content poll stream, and one as a control request.
    std::string poll(std::string_view request) {
        return session_->exchangeContent(clientContext(), request);
    }
    std::string control(std::string_view request) {
        SecureBuffer reply = session_->exchange(clientContext(), SecureBuffer(asBytes(request)));
        return std::string(asText(reply.view()));
    }
    // With the defaults this claims no known history and does not wait, so it returns at once and
    // brings the history along. Tests interested only in the delivery pass revision() to leave the
    // history out.
    ContentNextReply next(std::uint64_t historyRevision = 0, std::int64_t wait = 0) {
        ContentPoll request;
        request.type = "content-next";
        request.version = 2;
        request.historyRevision = historyRevision;
        request.wait = wait;
        return json::decode<ContentNextReply>(poll(json::encode(request)));
    }
    // The queue is loaded before its revision is read, so the number reflects what is stored at
    // this moment.
    std::uint64_t revision() {
        return withQueue([](DeliveryQueue& queue) {
            queue.loadLocked();
            return queue.revisionLocked();
        });
    }

    // Starts a poll that should wait and returns once the host waits for it on its clock.
    std::future<std::string> startWaitingPoll(std::string request) {
        // Taken before the poll starts. The manual clock stands still until a test advances it, so
        // a poll that waits its full eight seconds must set its timer to exactly this time.
        // Requests passed in must ask for eight seconds or more.
        const MonotonicTime due = hostClock_.monotonicNow() + 8s;
        // The request is captured by value because the thread goes on using it after this function
        // has returned.
        auto reply = std::async(std::launch::async, [this, request] { return poll(request); });
        // This limit runs on the real clock, since the manual one does not move during the loop.
        // The loop also stops when the reply is already there, and then the check below reports
        // that the poll never waited.
        const auto safety = std::chrono::steady_clock::now() + 30s;
        while (hostClock_.nextTimer() != due && std::chrono::steady_clock::now() < safety &&
               reply.wait_for(0s) != std::future_status::ready)
            std::this_thread::yield();
        EXPECT_EQ(hostClock_.nextTimer(), due);
        return reply;
    }

    // Saves an unfinished delivery of `action` directly; a non-empty archive goes beside it with
    // a receipt of its size.
    DeliveryRecord saveDelivery(std::string action, std::int64_t createdMilliseconds = 1000,
                                std::string clientID = {}, const Bytes& archive = {}) {
        // The summary ID doubles as the request ID, which is how the phone's later completion or
        // progress finds this record. A link carries a URL and no content ID; every other action
        // carries a content ID and no URL.
        DeliveryRecord record;
        record.clientID = clientID.empty() ? phone_.clientID : std::move(clientID);
        record.summary.id = contentID();
        record.summary.action = action;
        record.summary.title = "t";
        record.summary.status = "queued";
        record.summary.createdUnixMilliseconds = createdMilliseconds;
        record.delivery.requestID = record.summary.id;
        // The parameter is moved only here, after the summary has taken its copy, so the lines
        // below read the action from the record.
        record.delivery.action = std::move(action);
        if (record.delivery.action == "link") record.delivery.url = "https://example.com/a";
        if (record.delivery.action != "link") record.delivery.id = contentID();
        if (!archive.empty()) {
            ContentReceipt receipt;
            receipt.id = record.delivery.id;
            receipt.gzipBytes = static_cast<std::int64_t>(archive.size());
            record.delivery.receipt = receipt;
        }
        // The archive and the record are written in one withQueue call, the archive first, so the
        // record is not saved ahead of the file it depends on.
        withQueue([&](DeliveryQueue& queue) {
            queue.loadLocked();
            if (!archive.empty()) {
                // The stream is local to this block and so is flushed and closed before the record
                // is saved.
                std::ofstream out(queue.archivePathLocked(record.summary.id), std::ios::binary);
                out.write(reinterpret_cast<const char*>(archive.data()),
                          static_cast<std::streamsize>(archive.size()));
            }
            queue.saveLocked(record);
        });
        return record;
    }

    // The archive stream for a request body: every byte the host sent before its end.
    std::string fetchArchive(std::string_view body) {
        auto stream = session_->connection().openStream(test::within(10s));
        EXPECT_TRUE(stream);
        if (!stream) return "stream failed";
        // The four-character prefix goes out ahead of the JSON body, and closing the write side
        // tells the host that the request is complete.
        const std::string bytes = "CVC1" + std::string(body);
        (void)stream.value()->write(test::within(10s), asBytes(bytes));
        (void)stream.value()->closeWrite();
        // The limit of eight chunks leaves room to spare for the four-chunk archive used below. A
        // refused request and an offset at the very end both read as an empty string, so tests
        // that must tell them apart look at the stored status.
        auto read = stream.value()->readAll(test::within(30s), 8 * contentStreamChunkBytes);
        if (!read) return "read failed";
        return std::string(asText(*read));
    }
    static std::string archiveRequest(const std::string& id, std::int64_t offset) {
        return json::encode(ArchiveRequest{id, offset});
    }

    // Goes straight to the server as the host app would, not over the phone's connection. Refusals
    // arrive as exceptions, which the tests read through failureOf.
    ContentResult run(ContentCommand command, const Context& ctx = Context::background()) {
        return server_->runContent(ctx, phone_.clientID, std::move(command));
    }
    static ContentCommand action(std::string name, std::string id = {}) {
        ContentCommand command;
        command.action = std::move(name);
        command.id = std::move(id);
        return command;
    }
    // A list blocks until the phone answers, so it needs its own thread while the test plays the
    // phone. The context is copied into that thread.
    std::future<ContentResult> startList(const Context& ctx) {
        return std::async(std::launch::async, [this, ctx] { return run(action("list"), ctx); });
    }
    // The phone's next poll, which carries the waiting "list" once it is registered.
    std::string listRequestID() {
        // The list may not be registered yet when this poll arrives, so the poll waits instead of
        // returning empty. The manual clock does not move meanwhile, so the wait cannot run out.
        // An empty string means no job arrived.
        const ContentNextReply reply = next(revision(), 8);
        EXPECT_TRUE(reply.delivery);
        if (!reply.delivery) return {};
        EXPECT_EQ(reply.delivery->action, "list");
        return reply.delivery->requestID;
    }
    // Passing nullopt sends a completion without a result, which the host refuses; an empty
    // ContentResult counts as success.
    std::string complete(const std::string& requestID, std::optional<ContentResult> result) {
        ContentPoll request;
        request.type = "content-complete";
        request.requestID = requestID;
        request.result = std::move(result);
        return poll(json::encode(request));
    }
    std::string progress(const std::string& requestID, std::string status) {
        ContentPoll request;
        request.type = "content-progress";
        request.requestID = requestID;
        request.status = std::move(status);
        return poll(json::encode(request));
    }
    static ContentResult withError(std::string error) {
        ContentResult result;
        result.error = std::move(error);
        return result;
    }

    // Goes through the normal command, so the host itself creates the record, the snapshot and the
    // first revision that a test then works on.
    ContentResult presentInteraction() {
        ContentCommand present;
        present.action = "interaction-present";
        present.document = InteractionDocument::decodeStrictly(presentedDocument);
        present.eventID = "ask-1";
        return run(present);
    }
};

TEST_F(ContentHostTest, ANextPollWaitsAtMostEightSecondsForWork) {
    // The exact text shows that a poll without work returns the revision and no other member.
    const std::string atOnce = R"({"historyRevision":)" + std::to_string(revision()) + "}";
    EXPECT_EQ(poll(R"({"type":"content-next"})"), atOnce);
    EXPECT_EQ(control(R"({"type":"content-next","wait":0})"), atOnce);

    // The request asks for 30 seconds but the host's timer is set for 8, so advancing the clock by
    // 8 is enough to end it.
    std::future<std::string> waiting = startWaitingPoll(R"({"type":"content-next","wait":30})");
    hostClock_.advance(8s);
    EXPECT_EQ(waiting.get(), atOnce);

    // A delivery made while a poll waits ends the wait with it; a poll below version 2 is not
    // given links.
    waiting = startWaitingPoll(R"({"type":"content-next","wait":8})");
    // The link dates from 500 and the delete from 1000, so the link would come first if this poll
    // could receive links. The request names no version and so counts as below 2, and the reply
    // brings the delete.
    saveDelivery("link", 500);
    const DeliveryRecord removal = saveDelivery("delete");
    const ContentNextReply woken = json::decode<ContentNextReply>(waiting.get());
    ASSERT_TRUE(woken.delivery);
    EXPECT_EQ(woken.delivery->requestID, removal.summary.id);
    EXPECT_FALSE(woken.history) << "a poll below version 2 gets no history";
    // Until the job ends, every poll gets the same delivery again.
    EXPECT_EQ(next(revision()).delivery, woken.delivery);
}

TEST_F(ContentHostTest, AVersionTwoPollGetsTheHistoryOnlyWhenItChanged) {
    // Revision 0 is the phone's way of saying it has no history, so even an empty list is sent.
    // Sending the returned revision back then leaves the history out.
    const ContentNextReply first = next();
    ASSERT_TRUE(first.history);
    EXPECT_TRUE(first.history->empty());
    EXPECT_FALSE(next(first.historyRevision).history);

    ASSERT_EQ(test::failureOf([&] { queue(message()); }), "no error");
    const ContentNextReply changed = next(first.historyRevision);
    ASSERT_TRUE(changed.history);
    ASSERT_EQ(changed.history->size(), 1u);
    EXPECT_EQ(changed.history->front().action, "message");
    EXPECT_FALSE(changed.delivery) << "messages are not content jobs";
    EXPECT_GT(changed.historyRevision, first.historyRevision);
}

TEST_F(ContentHostTest, PollsOfAHostWithTerminalsOffGetNothing) {
    // A link is left pending so that the empty replies come from the switch and not from a lack of
    // work.
    const DeliveryRecord link = saveDelivery("link");
    server_->setTerminalsAvailable(false);
    EXPECT_EQ(poll(R"({"type":"content-next","version":2})"), "{}");
    EXPECT_EQ(control(R"({"type":"content-next","version":2})"), "{}");
    EXPECT_EQ(complete(link.summary.id, ContentResult{}), "{}");
    EXPECT_EQ(poll(R"({"type":"content-next","wait":"soon"})"), "{}") << "not a poll";
}

TEST_F(ContentHostTest, ACompletionFinishesTheDeliveryByWhatThePhoneReports) {
    // The same flag is reported for "show" and "delete" but changes the status only for "show", so
    // the final status depends on the action as well as on the result.
    ContentResult opened;
    opened.openRequested = true;
    const struct {
        std::string action;
        ContentResult result;
        std::string status;
    } cases[] = {
        {"send", ContentResult{}, "saved"},
        {"show", opened, "opening_requested"},
        {"delete", opened, "deleted"},
        {"open", withError("Saved content not found"), "failed"},
    };
    for (const auto& entry : cases) {
        const DeliveryRecord record = saveDelivery(entry.action);
        // A completion without a result is refused and leaves the delivery unfinished, so the real
        // completion that follows can still succeed.
        EXPECT_EQ(complete(record.summary.id, std::nullopt), "{}") << "no result";
        EXPECT_EQ(complete(record.summary.id, entry.result), R"({"ok":true})") << entry.action;
        const DeliveryRecord finished = stored(record.summary.id);
        EXPECT_TRUE(finished.finished);
        EXPECT_EQ(finished.summary.status, entry.status) << entry.action;
        EXPECT_EQ(finished.summary.error, entry.result.error);
        // A finished delivery is acknowledged every time, unchanged.
        EXPECT_EQ(complete(record.summary.id, withError("late")), R"({"ok":true})");
        EXPECT_EQ(stored(record.summary.id).summary.status, entry.status);
    }

    // The record belongs to another phone. Completing it over this phone's session gets the same
    // empty reply as an unknown ID and leaves the record unfinished.
    const DeliveryRecord others = saveDelivery("send", 1000, test::TestPhone().clientID);
    EXPECT_EQ(complete(others.summary.id, ContentResult{}), "{}");
    EXPECT_FALSE(stored(others.summary.id).finished);
    EXPECT_EQ(complete(contentID(), ContentResult{}), "{}");
}

TEST_F(ContentHostTest, ProgressMarksAnUnfinishedDeliveryOrExpiresIt) {
    const DeliveryRecord record = saveDelivery("send");
    // The host sets "transferring" itself when an archive stream starts; reported by the phone, it
    // is refused and the status stays "queued".
    EXPECT_EQ(progress(record.summary.id, "transferring"), "{}");
    EXPECT_EQ(stored(record.summary.id).summary.status, "queued");
    EXPECT_EQ(progress(record.summary.id, "opening_requested"), R"({"ok":true})");
    const DeliveryRecord marked = stored(record.summary.id);
    EXPECT_EQ(marked.summary.status, "opening_requested");
    EXPECT_FALSE(marked.finished);

    DeliveryRecord expiring = saveDelivery("show");
    // The expiry lies 10 seconds ahead and the clock moves exactly 10, so a delivery counts as
    // expired from the very second it names.
    expiring.summary.expiresUnix = nowUnix() + 10;
    withQueue([&](DeliveryQueue& queue) { queue.saveLocked(expiring); });
    hostClock_.advance(10s);
    // The refused report is also what finishes the delivery as expired; the late "saved" is not
    // recorded.
    EXPECT_EQ(progress(expiring.summary.id, "saved"), "{}");
    const DeliveryRecord expired = stored(expiring.summary.id);
    EXPECT_TRUE(expired.finished);
    EXPECT_EQ(expired.summary.status, "expired");

    // The first delivery was given no expiry, so it still accepts progress after the clock has
    // moved, and "saved" may follow "opening_requested".
    EXPECT_EQ(progress(record.summary.id, "saved"), R"({"ok":true})");
    ASSERT_EQ(complete(record.summary.id, ContentResult{}), R"({"ok":true})");
    EXPECT_EQ(progress(record.summary.id, "saved"), "{}") << "finished";
}

TEST_F(ContentHostTest, TheArchiveStreamSendsTheCurrentJobsArchiveFromItsOffset) {
    // Three whole chunks and 1000 bytes more, so the transfer spans several chunks and its length
    // is not a round number of them.
    const Bytes archive = randomBytes(3 * contentStreamChunkBytes + 1000);
    const std::string bytes(asText(archive));
    const DeliveryRecord record = saveDelivery("send", 1000, {}, archive);
    const std::string& id = record.summary.id;
    const std::int64_t size = static_cast<std::int64_t>(archive.size());

    // The archive is already stored, but it is served only for the job a poll has handed out. The
    // poll on the next line makes this delivery that job.
    EXPECT_EQ(fetchArchive(archiveRequest(id, 0)), "") << "no job yet";
    ASSERT_EQ(next(revision()).delivery->requestID, id);
    for (const std::int64_t offset : {size + 1, std::int64_t{-1}})
        EXPECT_EQ(fetchArchive(archiveRequest(id, offset)), "") << offset;
    EXPECT_EQ(fetchArchive(archiveRequest(contentID(), 0)), "") << "another job";
    // Pads the request to exactly 4096 bytes, the longest one accepted. The added key and its
    // quotes take 9 characters, so 4096 minus the current size minus 9 of them are filled with x.
    // The extra member itself does no harm, as this request succeeds further down.
    std::string padded = archiveRequest(id, 0);
    padded.insert(padded.size() - 1,
                  R"(,"pad":")" + std::string(4096 - padded.size() - 9, 'x') + "\"");
    ASSERT_EQ(padded.size(), 4096u);
    std::string tooLong = padded;
    // Inserting before the last two characters, the quote and the brace, lengthens the padding and
    // keeps the JSON valid. The request is now 4097 bytes, so only its length can be the reason
    // for refusal.
    tooLong.insert(tooLong.size() - 2, "x");
    EXPECT_EQ(fetchArchive(tooLong), "");
    EXPECT_EQ(stored(id).summary.status, "queued") << "refused requests change nothing";

    // An offset equal to the size is accepted with nothing left to send. The status change on the
    // next line is what tells it from the refusals above, which also returned nothing.
    EXPECT_EQ(fetchArchive(archiveRequest(id, size)), "");
    EXPECT_EQ(stored(id).summary.status, "transferring");
    EXPECT_EQ(fetchArchive(padded), bytes);
    // Five bytes past the first chunk, which shows that a resumed transfer may start anywhere and
    // not just at a chunk boundary.
    EXPECT_EQ(fetchArchive(archiveRequest(id, contentStreamChunkBytes + 5)),
              bytes.substr(contentStreamChunkBytes + 5));

    // Once the delivery is finished the job and its archive are gone.
    ASSERT_EQ(complete(id, ContentResult{}), R"({"ok":true})");
    EXPECT_EQ(fetchArchive(archiveRequest(id, 0)), "");
}

TEST_F(ContentHostTest, ACancelMidStreamStopsTheTransferAtTheNextChunk) {
    const Bytes archive = randomBytes(4 * contentStreamChunkBytes);
    const DeliveryRecord record = saveDelivery("show", 1000, {}, archive);
    ASSERT_EQ(next(revision()).delivery->requestID, record.summary.id);
    // The hook is called with the transfer's offset. At one chunk the first has gone out and three
    // remain, so a cancel made there must be noticed before the second is sent. The lambda refers
    // to a local record, which lives until the fetch below has returned.
    setContentChunkHookForTesting([&](std::int64_t offset) {
        if (offset == static_cast<std::int64_t>(contentStreamChunkBytes))
            (void)run(action("cancel", record.summary.id));
    });
    const std::string received = fetchArchive(archiveRequest(record.summary.id, 0));
    // Exactly one chunk of the four arrives, and the stream still ends normally, so the reader
    // sees a short archive and not a failed read.
    EXPECT_EQ(received, std::string(asText(archive)).substr(0, contentStreamChunkBytes));
    EXPECT_EQ(stored(record.summary.id).summary.status, "cancelled");
}

TEST_F(ContentHostTest, LinksAreHandedOutOldestFirstOnceEach) {
    // The newer link is saved first, so the order in which they are handed out can only come from
    // their creation times, 1000 before 2000.
    const DeliveryRecord later = saveDelivery("link", 2000);
    const DeliveryRecord earlier = saveDelivery("link", 1000);
    // This link and the next two records date from 500, 100 and 200, all earlier than the two
    // expected links. Each would be handed out first if the host did not pass over other phones,
    // other actions and finished deliveries.
    saveDelivery("link", 500, test::TestPhone().clientID);
    saveDelivery("send", 100);
    DeliveryRecord finished = saveDelivery("link", 200);
    withQueue([&](DeliveryQueue& queue) { queue.finishLocked(finished, deliveryCancelled); });

    // The links have no expiry of their own and the clock does not move, so both are handed out
    // with the same limit of 120 seconds from now.
    const std::int64_t handedOutUntil = nowUnix() + 120;
    auto take = [&] {
        return json::decode<URLOpenResponse>(control(R"({"type":"url-open-next"})"));
    };
    for (const DeliveryRecord* expected : {&earlier, &later}) {
        const URLOpenResponse response = take();
        EXPECT_EQ(response.type, "url-open-next");
        ASSERT_TRUE(response.request);
        EXPECT_EQ(*response.request,
                  (URLOpenRequest{expected->summary.id, "https://example.com/a", handedOutUntil}));
        // Being handed out changes the stored status, and that keeps the next request from getting
        // the same link again.
        EXPECT_EQ(stored(expected->summary.id).summary.status, "opening_requested");
    }
    // With no link left the reply keeps its type and leaves out the request.
    EXPECT_EQ(control(R"({"type":"url-open-next"})"), R"({"type":"url-open-next"})");
}

TEST_F(ContentHostTest, AHandedOutLinkExpiresWithinTwoMinutes) {
    const std::int64_t now = nowUnix();
    // Pairs of stored and handed-out expiry: 30 seconds ahead is kept, 0 means none and becomes
    // 120, and 600 is cut to 120. The earlier of the link's own expiry and two minutes wins.
    const std::pair<std::int64_t, std::int64_t> expiries[] = {
        {now + 30, now + 30}, {0, now + 120}, {now + 600, now + 120}};
    for (const auto& [expiresUnix, handedOut] : expiries) {
        // Each round takes its own link, so the next round's request cannot be answered with an
        // earlier one.
        DeliveryRecord link = saveDelivery("link");
        link.summary.expiresUnix = expiresUnix;
        withQueue([&](DeliveryQueue& queue) { queue.saveLocked(link); });
        const URLOpenResponse response =
            json::decode<URLOpenResponse>(control(R"({"type":"url-open-next"})"));
        ASSERT_TRUE(response.request);
        EXPECT_EQ(response.request->expiresUnix, handedOut) << expiresUnix;
    }
}

TEST_F(ContentHostTest, ALinkQueuedBeforeARestartWaitsForTheSwitch) {
    const DeliveryRecord pending = saveDelivery("link");
    // The new server gets the old one's identity, so the pin the phone already holds still
    // matches, and the same delivery directory, so it finds the pending link.
    SecureBuffer identity = server_->stopAndExportIdentity();
    ServerOptions options;
    options.deliveryDirectory = root_.string();
    server_ = Server::start(std::move(identity), 0, options, {authenticationHandlers(), {}, {}},
                            hostClock_);
    // The restarted server may listen on a different port, so the port is read again before
    // dialling.
    port_ = server_->port();
    auto pendingConnection = dialDirect(clientContext(), "127.0.0.1", port_, pin_, false);
    hostClock_.advance(1ms);  // a fresh nonce time
    session_ = signIn(*pendingConnection, signedRequest(phone_)).first;

    // After the start the switch is still off. The link is neither handed out nor marked, so it is
    // still there once the switch is turned on.
    EXPECT_EQ(control(R"({"type":"url-open-next"})"), R"({"type":"url-open-next"})");
    EXPECT_EQ(stored(pending.summary.id).summary.status, "queued");
    server_->setTerminalsAvailable(true);
    const URLOpenResponse response =
        json::decode<URLOpenResponse>(control(R"({"type":"url-open-next"})"));
    ASSERT_TRUE(response.request);
    EXPECT_EQ(response.request->id, pending.summary.id);
}

TEST_F(ContentHostTest, AListReachesAPhoneThatPolledWithinFiveSeconds) {
    (void)next();
    // Four seconds after the last poll the phone still counts as present. Further down the clock
    // moves six seconds with no poll in between, and the list is refused at once.
    hostClock_.advance(4s);
    // The context runs on the manual clock, so real time spent by the threads cannot end the list.
    auto [ctx, cancel] = withCancel(Context::background(hostClock_));
    std::future<ContentResult> listed = startList(ctx);
    const std::string requestID = listRequestID();
    EXPECT_TRUE(validContentID(requestID));
    // A second list is refused and not queued behind the first. It fails straight away, so it can
    // run on the test's own thread.
    EXPECT_EQ(test::failureOf([&] { run(action("list")); }),
              "This iPhone already has a content operation in progress");

    ContentResult answer;
    ContentListItem saved;
    saved.id = contentID();
    saved.title = "Report";
    answer.items = {saved};
    EXPECT_EQ(complete(requestID, answer), R"({"ok":true})");
    // The phone's result comes back to the caller of the list unchanged.
    EXPECT_EQ(listed.get(), answer);
    EXPECT_EQ(complete(requestID, answer), "{}") << "the job ended";

    // A new list is taken once the first has returned; the phone's error is its failure.
    listed = startList(ctx);
    const std::string second = listRequestID();
    EXPECT_NE(second, requestID);
    EXPECT_EQ(complete(second, withError("Saved content is unreadable")), R"({"ok":true})");
    // An error reported for a list is thrown to its waiting caller, whereas for a stored delivery
    // it is kept in the record's summary.
    EXPECT_EQ(test::failureOf([&] { listed.get(); }), "Saved content is unreadable");
    cancel();

    hostClock_.advance(6s);
    EXPECT_EQ(test::failureOf([&] { run(action("list")); }),
              "Open and unlock Corvane on the selected iPhone. Content delivery requires an "
              "updated, foreground app");
}

TEST_F(ContentHostTest, AListEndsWithItsContextOrTheSwitchAndWaitsForNoOtherJob) {
    (void)next();
    auto [ended, end] = withCancel(Context::background(hostClock_));
    // The context ends before the list begins, so the list cannot wait for the phone. Its failure
    // text is the one for a timeout, although the context was cancelled.
    end();
    const std::string timedOut =
        "Content operation timed out. Check saved content on the phone before retrying; it may "
        "already be installed";
    EXPECT_EQ(test::failureOf([&, &ended = ended] { run(action("list"), ended); }), timedOut);
    // Had the first list left its job registered, this one would be refused as already in
    // progress; the same timeout text shows that it did not.
    EXPECT_EQ(test::failureOf([&, &ended = ended] { run(action("list"), ended); }), timedOut)
        << "the ended list left no job behind";

    std::future<ContentResult> listed = startList(Context::background(hostClock_));
    (void)listRequestID();
    // Switched off only after the phone has received the list, so what ends is a list already
    // waiting for its answer and not one still being started.
    server_->setTerminalsAvailable(false);
    EXPECT_EQ(test::failureOf([&] { listed.get(); }),
              "Terminals and Files were turned off on the computer");
    server_->setTerminalsAvailable(true);
    EXPECT_EQ(test::failureOf([&] { run(action("list")); }),
              "Open and unlock Corvane on the selected iPhone. Content delivery requires an "
              "updated, foreground app")
        << "switching off forgot the phone's polls";

    // A queued delivery the phone is working on holds the phone as well.
    saveDelivery("link");
    // This poll both marks the phone as present again and hands it the link. The list is therefore
    // refused because of the running job and not because the phone is missing.
    ASSERT_TRUE(next(revision()).delivery);
    EXPECT_EQ(test::failureOf([&] { run(action("list")); }),
              "This iPhone already has a content operation in progress");
}

TEST_F(ContentHostTest, AListWaitingForThePhoneEndsWhenTheHostBeginsToStop) {
    (void)next();
    std::future<ContentResult> listed = startList(Context::background(hostClock_));
    (void)listRequestID();
    // Neither the clock nor the context moves here, so endWaits alone has to wake the waiting
    // list.
    server_->endWaits();
    EXPECT_EQ(test::failureOf([&] { listed.get(); }),
              "The Corvane host stopped before the phone answered");
    EXPECT_EQ(test::failureOf([&] { run(action("list")); }),
              "The Corvane host stopped before the phone answered")
        << "a later list does not wait either";
}

TEST_F(ContentHostTest, CommandsAreDispatchedByTheirExactAction) {
    // The image is refused as an error inside the interaction result, not as an exception like the
    // refusals in the table below, and no delivery is made.
    ContentCommand withImage = action("interaction-update");
    withImage.image = "not empty";
    const ContentResult refused = run(withImage);
    ASSERT_TRUE(refused.interaction && refused.interaction->error);
    EXPECT_EQ(*refused.interaction->error,
              (InteractionErrorRecord{"invalid_request", "/imagePath",
                                      "Images can be attached when an interaction is presented"}));
    EXPECT_FALSE(refused.delivery);

    // Actions are matched with their letter case. Open and delete check the form of the ID first,
    // so 32 capital letters and an empty ID both fail there, while cancel with a well-formed but
    // unknown ID gets as far as the lookup.
    const struct {
        ContentCommand command;
        std::string refusal;
    } refusals[] = {
        {action("Send"), "Unknown content action"},
        {action("open", std::string(32, 'A')), "Invalid content ID"},
        {action("delete"), "Invalid content ID"},
        {action("cancel", contentID()), "Delivery not found"},
        {action("activity-update"), "An activity update needs a session ID and a state"},
    };
    for (const auto& entry : refusals)
        EXPECT_EQ(test::failureOf([&] { run(entry.command); }), entry.refusal)
            << entry.command.action;
    // Calls the server directly because run() fills in the paired phone's ID.
    EXPECT_EQ(test::failureOf([&] {
                  server_->runContent(Context::background(), test::TestPhone().clientID,
                                      action("history"));
              }),
              "The iPhone is not paired");

    // The category set on the command is not kept: the stored message is a "custom_message"
    // whatever the caller asked for.
    ContentCommand custom = message();
    custom.category = "agent_stop";
    const ContentResult queued = run(custom);
    ASSERT_TRUE(queued.delivery);
    EXPECT_EQ(stored(queued.delivery->id).summary.category, "custom_message");
    const ContentResult history = run(action("history"));
    ASSERT_EQ(history.history.size(), 1u);
    EXPECT_EQ(history.history[0].id, queued.delivery->id);
    // The content ID is made up and the open is still queued, so the host does not check whether
    // the phone has saved it. The phone reports that later in its completion.
    const ContentResult opened = run(action("open", contentID()));
    EXPECT_EQ(stored(opened.delivery->id).delivery.action, "open");
}

TEST_F(ContentHostTest, ACancelClosesAnOpenInteractionUnlessItsRevisionMoved) {
    const ContentResult presented = presentInteraction();
    ASSERT_TRUE(presented.interaction && presented.interaction->snapshot);
    // Refers into the presented result, which has to stay alive to the end of the test.
    const InteractionSnapshot& snapshot = *presented.interaction->snapshot;
    const DeliveryRecord before = stored(snapshot.id);

    ContentCommand stale = action("cancel", snapshot.id);
    // One revision ahead of the real one. A mismatch comes back as a conflict in the interaction
    // result and leaves the whole stored record as it was, with no history attached.
    stale.ifRevision = snapshot.revision + 1;
    const ContentResult conflict = run(stale);
    ASSERT_TRUE(conflict.interaction && conflict.interaction->error);
    EXPECT_EQ(conflict.interaction->error->code, "revision_conflict");
    EXPECT_TRUE(conflict.history.empty());
    EXPECT_EQ(stored(snapshot.id), before) << "nothing changed";

    ContentCommand current = action("cancel", snapshot.id);
    current.ifRevision = snapshot.revision;
    const ContentResult cancelled = run(current);
    const DeliveryRecord after = stored(snapshot.id);
    EXPECT_TRUE(after.finished);
    EXPECT_EQ(after.summary.status, "cancelled");
    EXPECT_EQ(after.summary.notificationStatus, "cancelled");
    EXPECT_EQ(after.interaction->state, "closed");
    // Closing is itself a change to the interaction and raises its revision by one.
    EXPECT_EQ(after.interaction->revision, snapshot.revision + 1);
    ASSERT_TRUE(cancelled.interaction && cancelled.interaction->snapshot);
    EXPECT_EQ(cancelled.interaction->snapshot->state, "closed");
    // The returned snapshot names both ends: the host by its pin and the phone by its client ID.
    EXPECT_EQ(cancelled.interaction->snapshot->hostID, pin_);
    EXPECT_EQ(cancelled.interaction->snapshot->deviceID, phone_.clientID);
    ASSERT_EQ(cancelled.history.size(), 1u);

    // A finished delivery cancels again without a change.
    EXPECT_EQ(run(current).history, cancelled.history);
    // The command repeated above still carries the old revision, now one behind, yet it returned
    // the history where a conflict would leave it empty. On a finished delivery the revision no
    // longer matters, and the record stays exactly as it was.
    EXPECT_EQ(stored(snapshot.id), after);
}

}  // namespace
}  // namespace corvane::transport::delivery_test
