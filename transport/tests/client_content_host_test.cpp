// Content on the phone against the real host on 127.0.0.1: the poll and its history, bundle
// downloads that resume and install, the reports, the links to open, and the phone's exports.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "channel_test_client.hpp"
#include "corvane/transport/client_content.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/content_bundles.hpp"
#include "corvane/transport/content_polls.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/process_state.hpp"
#include "delivery_fixture.hpp"

namespace corvane::transport::phone_content_host_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using channel_test::Envelope;
using delivery_test::fileText;
using test::failureOf;

// Missing parent folders are created and an existing file is truncated, so a test can plant a file
// under a root that does not exist yet.
void writeBytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes that deflate cannot shrink, so that the archive spans several chunks.
std::string noise(std::size_t size, unsigned seed) {
    // The C++ standard fixes the sequence of mt19937 for a given seed, so a test can call noise
    // again with the same arguments and compare, instead of keeping the bytes.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // Each 32-bit draw is narrowed to its low 8 bits, one draw for each byte.
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// Gives -1 for a file that cannot be read by stat, where fs::file_size would throw. A loop that
// waits for a size can therefore start before the file exists.
std::int64_t sizeOf(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// Joins both ends of a delivery: the site folder that the host queues from and the root under
// which the phone saves. The helpers act on either side, so a test can compare what the phone did
// with what the host recorded.
class PhoneContentTest : public delivery_test::DeliveryHostTest {
  protected:
    void SetUp() override {
        DeliveryHostTest::SetUp();
        // The root has a parent of its own because saved sites are counted over sibling roots too;
        // the test with a hundred sites places a second root beside this one.
        phoneRoot_ = folder_.path() / "Phone" / std::string(64, 'a');
        source_ = folder_.path() / "site";
        writeBytes(source_ / "index.html", "<h1>Hello</h1>");
        // The archive has to be longer than one chunk, or the hook would never see an offset other
        // than 0 and the cut in the resume test would not happen.
        writeBytes(source_ / "assets" / "blob.bin", noise(600'000, 1));
    }
    void TearDown() override {
        // The hook is set through a free function and is not part of the fixture, so it is cleared
        // here, before the base takes down what a running transfer uses.
        setContentChunkHookForTesting({});
        DeliveryHostTest::TearDown();
    }

    // Queues a "show" of the site folder; its delivery id and content id.
    std::pair<std::string, std::string> queueShow() {
        ContentCommand command;
        command.action = "show";
        command.source = source_.string();
        const ContentResult result = queue(std::move(command));
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot stand
        // in a function that returns one. After a failure the caller gets two empty ids.
        EXPECT_TRUE(result.delivery.has_value()) << result.error;
        if (!result.delivery) return {};
        return {result.delivery->id, result.delivery->contentID};
    }

    // Tests tell three outcomes apart: an empty optional when there is nothing to hand over, a
    // delivery with its error set when the install failed, and an exception when the transfer was
    // cut or the download file could not be opened.
    std::optional<ContentDelivery> next(const Context& ctx) {
        return session_->nextContent(ctx, phoneRoot_);
    }
    std::optional<ContentDelivery> next() { return next(clientContext()); }

    // A record saved straight into the host's queue.
    DeliveryRecord savedRecord(std::string action, std::int64_t createdMilliseconds,
                               std::int64_t expiresUnix, std::string clientID = {}) {
        // Skips the queue command, so a test picks the creation time, the expiry and the owner
        // itself. An empty clientID means this phone, and expiresUnix 0 gives the record no expiry
        // of its own. The one fresh id serves as summary id, request id and end of the URL.
        DeliveryRecord record;
        record.clientID = clientID.empty() ? phone_.clientID : std::move(clientID);
        record.summary.id = contentID();
        record.summary.action = action;
        record.summary.title = "t";
        record.summary.status = "queued";
        record.summary.url = "https://example.com/" + record.summary.id;
        record.summary.createdUnixMilliseconds = createdMilliseconds;
        record.summary.expiresUnix = expiresUnix;
        record.delivery.requestID = record.summary.id;
        // The action is moved only here, after the summary has taken its copy above.
        record.delivery.action = std::move(action);
        record.delivery.url = record.summary.url;
        record.delivery.expiresUnix = expiresUnix;
        withQueue([&](DeliveryQueue& queue) {
            queue.loadLocked();
            queue.saveLocked(record);
        });
        return record;
    }

    // Reads the host's record, so a test sees what the host believes and not what the phone was
    // told.
    std::string statusOf(const std::string& id) { return stored(id).summary.status; }

    // Sets the chunk hook until the returned guard goes: declared after the locals the hook
    // holds, it clears the hook (waiting for a call under way) before they go.
    [[nodiscard]] auto chunkHook(std::function<void(std::int64_t)> hook) {
        // A discarded guard would be destroyed at the end of that same statement and clear the
        // hook before any chunk ran, hence the nodiscard.
        setContentChunkHookForTesting(std::move(hook));
        struct Clear {
            ~Clear() { setContentChunkHookForTesting({}); }
        };
        // The guard is built directly in the caller's variable, without a copy, so its destructor
        // runs once, when the caller's scope ends.
        return Clear{};
    }

    // SetUp does not create this folder. A test that needs it before the first poll has to make
    // it.
    fs::path phoneRoot_;
    fs::path source_;
};

// Follows one delivery through the host's states: transferring after the poll, saved after the
// progress report, opening_requested after completion. A report that comes too late is refused at
// both later states.
TEST_F(PhoneContentTest, ShowDownloadsAndInstallsTheBundleAndCompletingItRecordsTheOpening) {
    const auto [deliveryID, siteID] = queueShow();
    const std::optional<ContentDelivery> delivery = next();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->requestID, deliveryID);
    EXPECT_EQ(delivery->error, "");
    EXPECT_EQ(fileText(phoneRoot_ / siteID / "files" / "index.html"), "<h1>Hello</h1>");
    EXPECT_EQ(fileText(phoneRoot_ / siteID / "files" / "assets" / "blob.bin"), noise(600'000, 1));
    EXPECT_FALSE(fs::exists(phoneRoot_ / (".download-" + siteID + ".gz")));
    // Installing on the phone does not finish the delivery. The host moves on only when the phone
    // reports, as the next call does.
    EXPECT_EQ(statusOf(deliveryID), "transferring");
    // The history came with it and is kept.
    EXPECT_NE(fileText(phoneRoot_ / ".history.json").find(deliveryID), std::string::npos);

    session_->contentProgress(clientContext(), deliveryID, "saved");
    EXPECT_EQ(statusOf(deliveryID), "saved");
    // The init-capture gives the lambda an ordinary reference: before C++20 a structured binding
    // could not be captured by name, and some compilers kept refusing it later.
    EXPECT_EQ(failureOf([&, &deliveryID = deliveryID] {
                  session_->contentProgress(clientContext(), deliveryID, "transferring");
              }),
              "Delivery is no longer pending");

    // This flag decides the final state: with it the host records opening_requested, while an
    // empty result, as in the exports test below, ends as saved.
    ContentResult result;
    result.openRequested = true;
    session_->completeContent(clientContext(), deliveryID, result);
    EXPECT_EQ(statusOf(deliveryID), "opening_requested");
    // A finished delivery is acknowledged again; one the host does not know is not.
    EXPECT_NO_THROW(session_->completeContent(clientContext(), deliveryID, result));
    EXPECT_EQ(failureOf([&] { session_->completeContent(clientContext(), contentID(), result); }),
              "Content receipt was not acknowledged");
    EXPECT_EQ(failureOf([&, &deliveryID = deliveryID] {
                  session_->contentProgress(clientContext(), deliveryID, "saved");
              }),
              "Delivery is no longer pending");

    // The phone's local actions see the installed site.
    const ContentResult listed = localContent(phoneRoot_, [] {
        ContentCommand command;
        command.action = "list";
        return command;
    }());
    ASSERT_EQ(listed.items.size(), 1u);
    EXPECT_EQ(listed.items[0].id, siteID);
    // A listing carries no file contents, and the member is written as null rather than left out.
    EXPECT_NE(json::encode(listed).find(R"("files":null)"), std::string::npos);
}

// The first transfer is cut once exactly one chunk is on disk. The second must then begin at that
// size and still produce the whole site.
TEST_F(PhoneContentTest, ACutDownloadKeepsItsBytesAndTheNextCallAsksFromThere) {
    const auto [deliveryID, siteID] = queueShow();
    const fs::path download = phoneRoot_ / (".download-" + siteID + ".gz");
    std::vector<std::int64_t> chunkOffsets;
    std::mutex offsetsMutex;
    auto cut = withCancel(Context::background(clientClock_));
    std::atomic<bool> cutting{true};
    const auto hook = chunkHook([&](std::int64_t offset) {
        {
            // The hook waits for the phone to write its file, so it runs on another thread than
            // the phone's download. The offsets therefore need the mutex and the flag has to be
            // atomic.
            std::lock_guard lock(offsetsMutex);
            chunkOffsets.push_back(offset);
        }
        // Once: a later chunk of the cut transfer would wait for bytes that never come.
        if (offset == 0 || !cutting.exchange(false)) return;
        // The phone has the first chunk in its file: the connection to it is cut now.
        const auto safety = std::chrono::steady_clock::now() + 30s;
        // The second chunk's offset equals the length of the first, so reaching it means the first
        // chunk is fully on disk. A file not yet created counts as -1 and keeps the loop going.
        // The 30 s bound stops a stalled transfer from hanging the test.
        while (sizeOf(download) < offset && std::chrono::steady_clock::now() < safety)
            std::this_thread::yield();
        cut.cancel();
    });
    EXPECT_EQ(failureOf([&] { next(withTimeout(cut.context, 20s).context); }),
              "Content transfer interrupted; return to Corvane to resume");
    const std::int64_t kept = sizeOf(download);
    // The cancel came while the hook still held the second chunk, so the file has the first chunk
    // and nothing more.
    EXPECT_EQ(kept, static_cast<std::int64_t>(contentStreamChunkBytes));

    // The exchange in the hook has already cleared this flag if the cut took place. Setting it
    // again makes sure the resumed transfer is not cut in any case.
    cutting = false;
    {
        std::lock_guard lock(offsetsMutex);
        // The first transfer recorded offset 0, which would fail the check below that the resumed
        // one did not start over.
        chunkOffsets.clear();
    }
    const std::optional<ContentDelivery> delivery = next();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->error, "");
    {
        // The cut transfer may still report a later chunk; the resumed one starts at `kept`.
        std::lock_guard lock(offsetsMutex);
        EXPECT_NE(std::find(chunkOffsets.begin(), chunkOffsets.end(), kept), chunkOffsets.end());
        EXPECT_EQ(std::find(chunkOffsets.begin(), chunkOffsets.end(), 0), chunkOffsets.end());
    }
    // Comparing the unpacked file shows that the kept bytes and the resumed ones join into one
    // valid archive.
    EXPECT_EQ(fileText(phoneRoot_ / siteID / "files" / "assets" / "blob.bin"), noise(600'000, 1));
    EXPECT_FALSE(fs::exists(download));
}

// A hook cleared while a chunk runs it is waited for, so that it may hold the test's locals: the
// clear returns only after the call has, and the download then ends as usual.
TEST_F(PhoneContentTest, AChunkHookClearedWhileItRunsIsWaitedFor) {
    queueShow();
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    // Set directly and not through chunkHook, since clearing it at a chosen moment is what this
    // test is about.
    setContentChunkHookForTesting([&](std::int64_t offset) {
        // Blocks at the first chunk only; a second set_value on the same promise would throw.
        if (offset != 0) return;
        entered.set_value();
        while (!release)
            std::this_thread::yield();
        returned = true;
    });
    // The poll needs its own thread because the hook holds up the transfer. The future is declared
    // after the promise and flags, and a future from std::async waits in its destructor, so the
    // thread ends before they go.
    auto download = std::async(std::launch::async, [&] { return next(); });
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    auto clearing = std::async(std::launch::async, [&] {
        setContentChunkHookForTesting({});
        // Read straight after the clear returns: true here means that the hook had already run to
        // its end by then.
        return returned.load();
    });
    // The clear still waits while the hook runs.
    EXPECT_EQ(clearing.wait_for(100ms), std::future_status::timeout);
    release = true;
    EXPECT_TRUE(clearing.get());
    const std::optional<ContentDelivery> delivery = download.get();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->error, "");
}

TEST_F(PhoneContentTest, ADownloadLongerThanTheArchiveIsEmptiedAndFetchedFromTheStart) {
    const auto [deliveryID, siteID] = queueShow();
    // The real archive length comes from the host's receipt, so the planted file is exactly 10
    // bytes too long whatever the compression gives.
    const std::int64_t archiveBytes = stored(deliveryID).delivery.receipt->gzipBytes;
    writeBytes(phoneRoot_ / (".download-" + siteID + ".gz"), std::string(archiveBytes + 10, 'x'));
    std::vector<std::int64_t> chunkOffsets;
    std::mutex offsetsMutex;
    const auto hook = chunkHook([&](std::int64_t offset) {
        std::lock_guard lock(offsetsMutex);
        chunkOffsets.push_back(offset);
    });
    const std::optional<ContentDelivery> delivery = next();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->error, "");
    // Declared after the hook guard, so it is released first. Otherwise the guard could wait for a
    // hook call that itself waits for this mutex.
    std::lock_guard lock(offsetsMutex);
    ASSERT_FALSE(chunkOffsets.empty());
    EXPECT_EQ(chunkOffsets.front(), 0);
}

TEST_F(PhoneContentTest, APlantedLinkIsNotWrittenThroughAndASavedBundleOpensNoStream) {
    const auto [deliveryID, siteID] = queueShow();
    // A link planted as the download file: the open refuses it, its target stays as it was.
    const fs::path download = phoneRoot_ / (".download-" + siteID + ".gz");
    writeBytes(folder_.path() / "target", "target");
    // create_symlink does not create parent folders.
    fs::create_directories(phoneRoot_);
    fs::create_symlink(folder_.path() / "target", download);
    std::atomic<std::size_t> chunks{0};
    const auto hook = chunkHook([&](std::int64_t) { ++chunks; });
    // failureOf gives "no error" when nothing was thrown. Any failure will do here, so its wording
    // is left open.
    EXPECT_NE(failureOf([&] { next(); }), "no error");
    EXPECT_EQ(fileText(folder_.path() / "target"), "target");
    EXPECT_EQ(chunks, 0u);

    // Removes the link itself, not the file it points to.
    fs::remove(download);
    ASSERT_TRUE(next().has_value());
    // Shows that the hook does count chunks, without which the zero checked below would prove
    // nothing.
    ASSERT_GT(chunks, 0u);
    // Still pending on the host, so the next poll hands it out again: it is saved already.
    chunks = 0;
    const std::optional<ContentDelivery> again = next();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->error, "");
    EXPECT_EQ(chunks, 0u);
}

TEST_F(PhoneContentTest, AtAHundredSavedSitesTheInstallFailsInsideTheDeliveryAndTheDownloadGoes) {
    const auto [deliveryID, siteID] = queueShow();
    // 100 valid saved receipts over this root and a sibling.
    const ContentReceipt model = *stored(deliveryID).delivery.receipt;
    // Even numbers go to this root and odd ones to the sibling, 50 each. Neither root holds a
    // hundred alone, so the refusal shows that the limit is taken over both.
    for (int site = 0; site < 100; ++site) {
        ContentReceipt receipt = model;
        receipt.id = contentID();
        const fs::path root =
            site % 2 == 0 ? phoneRoot_ : phoneRoot_.parent_path() / std::string(64, 'b');
        writeBytes(root / receipt.id / "receipt.json", json::encode(receipt));
    }
    const std::optional<ContentDelivery> delivery = next();
    ASSERT_TRUE(delivery.has_value());
    // The failure travels inside the delivery instead of being thrown, so the caller still learns
    // which delivery it concerns.
    EXPECT_EQ(delivery->error, "Saved content is full; delete an existing site first");
    // Unlike a cut transfer, which keeps its bytes for the next call, a failed install removes the
    // download.
    EXPECT_FALSE(fs::exists(phoneRoot_ / (".download-" + siteID + ".gz")));
    EXPECT_FALSE(fs::exists(phoneRoot_ / siteID));
}

TEST_F(PhoneContentTest, HistoryIsWrittenWhenItChangesAndEmptiesTheRequestsOfDeliveriesThatLeftIt) {
    // A delivery of another phone raises the host's revision: this phone's history is empty.
    savedRecord("link", 1000, 0, "another-client");
    // The name has the form of a delivery id that is not in the history, so the file goes.
    // notes.txt beside it does not have that form and stays.
    writeBytes(phoneRoot_ / ".requests" / (std::string(32, 'c') + ".json"), "{}");
    writeBytes(phoneRoot_ / ".requests" / "notes.txt", "kept");
    writeBytes(phoneRoot_ / ".download-stale.gz", "stale");
    EXPECT_FALSE(next().has_value());
    // The list is empty but the revision is new to this phone, so the file is written all the
    // same.
    EXPECT_EQ(fileText(phoneRoot_ / ".history.json"), "[]");
    EXPECT_FALSE(fs::exists(phoneRoot_ / ".requests" / (std::string(32, 'c') + ".json")));
    EXPECT_TRUE(fs::exists(phoneRoot_ / ".requests" / "notes.txt"));
    // No delivery: abandoned downloads are cleaned.
    EXPECT_FALSE(fs::exists(phoneRoot_ / ".download-stale.gz"));

    // A link is handed over as it came, with the new history; its request file stays.
    const DeliveryRecord link = savedRecord("link", 2000, 0);
    writeBytes(phoneRoot_ / ".requests" / (link.summary.id + ".json"), "{}");
    const std::optional<ContentDelivery> delivery = next();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->action, "link");
    EXPECT_EQ(delivery->url, link.delivery.url);
    EXPECT_TRUE(fs::exists(phoneRoot_ / ".requests" / (link.summary.id + ".json")));
    const std::string history = fileText(phoneRoot_ / ".history.json");
    EXPECT_NE(history.find(link.summary.id), std::string::npos);

    // The same revision again: no history comes, and the file is left as it was.
    fs::remove(phoneRoot_ / ".history.json");
    ASSERT_TRUE(next().has_value());
    // The file was removed first because a rewrite with equal content could not be seen otherwise.
    EXPECT_FALSE(fs::exists(phoneRoot_ / ".history.json"));
}

TEST_F(PhoneContentTest, ADeliveryThatExpiredOnThePhonesClockIsIgnoredAndNothingIsDownloaded) {
    const auto [deliveryID, siteID] = queueShow();
    // Only the phone's clock jumps ahead. For the host the delivery is still pending, so it is the
    // phone's own expiry check that drops it.
    clientClock_.setWall(hostClock_.wallNow() + 48h);
    EXPECT_FALSE(next().has_value());
    EXPECT_FALSE(fs::exists(phoneRoot_ / (".download-" + siteID + ".gz")));
    EXPECT_FALSE(fs::exists(phoneRoot_ / siteID));
}

TEST_F(PhoneContentTest, LinksAreTakenOldestFirstOnceEachAndOnlyThePhonesOwnPendingLinks) {
    const std::int64_t now = nowUnix();
    // Saved before the older link, so taking them in order of creation differs from taking them in
    // order of saving.
    const DeliveryRecord later = savedRecord("link", 2000, 0);
    const DeliveryRecord first = savedRecord("link", 1000, now + 30);
    // This record, the message and the cancelled link below are all older than the two valid
    // links. Each would be taken first if its owner, action or state were not checked.
    savedRecord("link", 500, 0, "another-client");
    savedRecord("message", 100, 0);
    DeliveryRecord finished = savedRecord("link", 200, 0);
    withQueue([&](DeliveryQueue& queue) {
        queue.finishLocked(finished, "cancelled", "");
        return 0;
    });

    const std::optional<URLOpenRequest> one = session_->takeURLOpen(clientContext());
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->id, first.summary.id);
    EXPECT_EQ(one->url, first.delivery.url);
    EXPECT_EQ(one->expiresUnix, now + 30);  // its own, earlier expiry
    // Taking a link already marks it on the host, which is why the next call moves on to the other
    // one.
    EXPECT_EQ(statusOf(first.summary.id), "opening_requested");

    const std::optional<URLOpenRequest> two = session_->takeURLOpen(clientContext());
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->id, later.summary.id);
    // Saved with expiry 0, so the 120 s bound alone applies. The first link kept its own 30 s
    // because that is the earlier of the two.
    EXPECT_EQ(two->expiresUnix, now + 120);
    EXPECT_FALSE(session_->takeURLOpen(clientContext()).has_value());
}

TEST_F(PhoneContentTest, ALinkTheHostHandsOutAheadOfThePhonesClockIsRefusedYetFinished) {
    const DeliveryRecord link = savedRecord("link", 1000, 0);
    const DeliveryRecord distant = savedRecord("link", 2000, nowUnix() + 600);
    // A link that the host lets run for 120 s ends 126 s ahead on a clock six seconds behind,
    // which is too far. At five seconds behind it is 125 s and is accepted.
    clientClock_.setWall(hostClock_.wallNow() - 6s);
    EXPECT_EQ(failureOf([&] { session_->takeURLOpen(clientContext()); }), "Invalid URL request");
    // The host marks the link before the phone checks the answer, so a refused link is used up and
    // the next call gets the other one.
    EXPECT_EQ(statusOf(link.summary.id), "opening_requested");
    // Five seconds behind is still within the bound; ten minutes' expiry is cut to 120 s.
    clientClock_.setWall(hostClock_.wallNow() - 5s);
    const std::optional<URLOpenRequest> taken = session_->takeURLOpen(clientContext());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->id, distant.summary.id);
    EXPECT_EQ(taken->expiresUnix, nowUnix() + 120);
}

TEST_F(PhoneContentTest, ALinkQueuedBeforeARestartStaysPendingWhileTheNewHostsSwitchIsOff) {
    const DeliveryRecord link = savedRecord("link", 1000, 0);
    session_->close();
    // The new host starts with Terminals and Files off and is never switched.
    SecureBuffer identity = server_->stopAndExportIdentity();
    ServerOptions options;
    // The same folder as before, so the new host finds the link queued by the old one.
    options.deliveryDirectory = root_.string();
    server_ = Server::start(std::move(identity), 0, options, {authenticationHandlers(), {}, {}},
                            hostClock_);
    // Port 0 lets the system choose, so the new number has to be read back for the new session.
    port_ = server_->port();
    session_ = pairedSession();
    // With the switch off the phone gets an empty answer rather than an error, and the link is not
    // used up.
    EXPECT_FALSE(session_->takeURLOpen(clientContext()).has_value());
    EXPECT_EQ(statusOf(link.summary.id), "queued");
    server_->setTerminalsAvailable(true);
    const std::optional<URLOpenRequest> taken = session_->takeURLOpen(clientContext());
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->id, link.summary.id);
}

// Runs the C exports against the fixture's session by entering it in the process state under the
// host's pin, where the exports look it up.
class PhoneContentExports : public PhoneContentTest {
  protected:
    void SetUp() override {
        PhoneContentTest::SetUp();
        std::lock_guard lock(state().mutex);
        state().clients[pin_].client = session_;
        state().clients[pin_].direct = true;
    }
    void TearDown() override {
        // Takes the session out of the process state before the base fixture goes, so no later
        // test finds it there.
        stopClientSession(pin_);
        PhoneContentTest::TearDown();
    }
    // One id is enough for these tests, because a call that takes it also ends the operation and
    // it can be registered again.
    static constexpr const char* operationID = "5E1D2C3B-4A59-6877-8695-A4B3C2D1E0F1";
};

TEST_F(PhoneContentExports, ReceiveContentRefusesAnotherMacAndEndsTheOperation) {
    for (const std::string& pin : {std::string(), std::string("another-pin")}) {
        ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), operationID)).ok());
        EXPECT_EQ(
            Envelope(CorvaneReceiveContent(operationID, phoneRoot_.c_str(), pin.c_str())).error(),
            "The content connection belongs to another computer");
        // The pin is right this time, yet the call fails: the refusal above has already ended the
        // operation. That is why each round, and the successful call after the loop, begins a new
        // one.
        EXPECT_EQ(
            Envelope(CorvaneReceiveContent(operationID, phoneRoot_.c_str(), pin_.c_str())).error(),
            "The client operation is not registered");
    }

    const DeliveryRecord link = savedRecord("link", 1000, 0);
    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), operationID)).ok());
    Envelope received(CorvaneReceiveContent(operationID, phoneRoot_.c_str(), pin_.c_str()));
    ASSERT_TRUE(received.ok()) << received.error();
    EXPECT_NE(received.text().find(link.summary.id), std::string::npos);

    // An empty result does not ask for opening, so the delivery ends as saved.
    EXPECT_TRUE(Envelope(CorvaneCompleteContent(pin_.c_str(), link.summary.id.c_str(), "{}")).ok());
    EXPECT_EQ(statusOf(link.summary.id), "saved");
    EXPECT_EQ(Envelope(CorvaneCompleteContent(pin_.c_str(), link.summary.id.c_str(), "[")).error(),
              "Invalid content result");
    EXPECT_EQ(
        Envelope(CorvaneContentProgress(pin_.c_str(), link.summary.id.c_str(), "saved")).error(),
        "Delivery is no longer pending");
    // The first argument selects the session, and no session is entered under this name.
    EXPECT_EQ(Envelope(CorvaneCompleteContent("nobody", link.summary.id.c_str(), "{}")).error(),
              "A Corvane client session is not running");
}

TEST_F(PhoneContentExports, TakeURLOpenGivesTheLinkOrOneSentenceForEveryFailure) {
    // No waiting link is a success without a link, not an error.
    EXPECT_TRUE(Envelope(CorvaneTakeURLOpen(pin_.c_str())).ok());
    const DeliveryRecord link = savedRecord("link", 1000, 0);
    Envelope taken(CorvaneTakeURLOpen(pin_.c_str()));
    ASSERT_TRUE(taken.ok());
    EXPECT_NE(taken.text().find(R"("urlOpen":{"id":")" + link.summary.id), std::string::npos);

    savedRecord("link", 2000, 0);
    clientClock_.setWall(hostClock_.wallNow() - 6s);
    // The session itself throws "Invalid URL request" in this case; the export replaces it with
    // its one general sentence.
    EXPECT_EQ(Envelope(CorvaneTakeURLOpen(pin_.c_str())).error(), "URL request failed");
}

TEST_F(PhoneContentExports, NotificationExchangeDecodesTheExchangeAndEndsTheOperation) {
    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), operationID)).ok());
    // The number is given as a string, which the decoder refuses.
    EXPECT_EQ(Envelope(CorvaneNotificationExchange(operationID, R"({"waitSeconds":"8"})")).error(),
              "Invalid notification exchange");
    // A well-formed exchange now fails too, so the operation ended even though the first request
    // was never decoded.
    EXPECT_EQ(Envelope(CorvaneNotificationExchange(operationID, "{}")).error(),
              "The client operation is not registered");

    ASSERT_TRUE(Envelope(CorvaneBeginClientOperation(pin_.c_str(), operationID)).ok());
    Envelope synced(CorvaneNotificationExchange(operationID, "{}"));
    ASSERT_TRUE(synced.ok()) << synced.error();
    EXPECT_EQ(synced.insideString("notificationResult", "hostID"), pin_);
}

TEST_F(PhoneContentExports, LocalContentDecodesTheCommandAndRunsItWithoutASession) {
    EXPECT_EQ(Envelope(CorvaneLocalContent(phoneRoot_.c_str(), "{")).error(),
              "Invalid content command");
    // The length of a content id but in upper case, which is refused before anything is deleted.
    const std::string upper = R"({"action":"delete","id":")" + std::string(32, 'A') + R"("})";
    EXPECT_EQ(Envelope(CorvaneLocalContent(phoneRoot_.c_str(), upper.c_str())).error(),
              "Invalid content ID");
    // Nothing has been saved under this root, and a missing history still gives a successful
    // answer.
    Envelope history(CorvaneLocalContent(phoneRoot_.c_str(), R"({"action":"history"})"));
    EXPECT_TRUE(history.ok());
    EXPECT_NE(history.text().find(R"("contentResult":{)"), std::string::npos);
}

}  // namespace
}  // namespace corvane::transport::phone_content_host_test
