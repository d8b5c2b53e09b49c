// Creating deliveries on a real host with a paired test phone, on real files.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/transport/content_bundles.hpp"
#include "delivery_fixture.hpp"

namespace corvane::transport::delivery_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using DeliveryCreationTest = DeliveryHostTest;

// The queued summary is compared with a record read after restartHost(), so its state has to come
// back from the files under root_ rather than from memory. `summary` refers into `result`, which
// belongs to the test, and so stays valid while the host is replaced.
TEST_F(DeliveryCreationTest, ALinkIsStoredTitledByItsURLAndLoadsAfterARestart) {
    const ContentResult result = queue(link());
    ASSERT_TRUE(result.delivery);
    const DeliverySummary& summary = *result.delivery;
    EXPECT_TRUE(validContentID(summary.id));
    EXPECT_EQ(summary.title, "https://example.com");
    EXPECT_EQ(summary.status, "queued");
    EXPECT_EQ(summary.category, "content_ready");
    EXPECT_EQ(summary.notificationStatus, "pending");
    EXPECT_EQ(summary.expiresUnix, nowUnix() + 86400);
    EXPECT_TRUE(fs::is_regular_file(root_ / (summary.id + ".json")));

    restartHost();
    const DeliveryRecord record = stored(summary.id);
    EXPECT_EQ(record.summary, summary);
    EXPECT_EQ(record.delivery.url, "https://example.com");
    EXPECT_EQ(record.delivery.requestID, summary.id);
}

TEST_F(DeliveryCreationTest, CommandsAreCheckedBeforeAnythingIsStored) {
    // The command is taken by value, so each case changes its own copy and the one passed in stays
    // as it was.
    auto withValidity = [](ContentCommand command, std::string validity) {
        command.validFor = std::move(validity);
        return command;
    };
    // 257 bytes is one over the 256 that the title's refusal names; the source and the session are
    // tried at the same length.
    ContentCommand longTitle = message(std::string(257, 't'));
    ContentCommand longSource = message("Title", std::string(257, 's'));
    ContentCommand unknownCategory = message();
    unknownCategory.category = "weather";
    ContentCommand longSession = link();
    longSession.sessionID = std::string(257, 'x');
    const struct {
        const char* name;
        ContentCommand command;
        const char* refusal;
    } cases[] = {
        {"message never", withValidity(message(), "never"),
         "Messages require a validity of at most 30 days"},
        {"message 31d", withValidity(message(), "31d"), "Message validity cannot exceed 30 days"},
        {"message 0d", withValidity(message(), "0d"),
         "Use a positive validity such as 30m, 24h, 7d, or never"},
        {"link 1500ms", withValidity(link(), "1500ms"),
         "Use a whole-second validity such as 30m, 24h, 7d, or never"},
        {"title 257", longTitle,
         "Messages require a title up to 256 bytes and body up to 8192 bytes"},
        {"source 257", longSource, "Invalid message metadata"},
        {"category", unknownCategory, "Unknown notification category"},
        {"link URL", link("e.com"), "Use a valid absolute URL"},
        {"session", longSession, "Invalid session"},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(test::failureOf([&] { queue(entry.command); }), entry.refusal) << entry.name;
    // This check has to stay ahead of the first accepted queue() below, which creates the folder.
    EXPECT_FALSE(fs::exists(root_)) << "nothing was stored, not even the folder";

    // 30d is accepted at exactly 30 * 86400 = 2592000 seconds, where 31d was refused above.
    // "never" is stored as an expiry of 0, not as a far date, so code that compares expiries must
    // treat 0 apart. 1h30m adds its parts: 3600 + 1800 = 5400.
    const std::int64_t now = nowUnix();
    EXPECT_EQ(queue(message()).delivery->expiresUnix, now + 604800);
    EXPECT_EQ(queue(withValidity(message("Other"), "30d")).delivery->expiresUnix, now + 2592000);
    EXPECT_EQ(queue(withValidity(link(), "never")).delivery->expiresUnix, 0);
    EXPECT_EQ(queue(withValidity(link(), "1h30m")).delivery->expiresUnix, now + 5400);

    server_->setTerminalsAvailable(false);
    EXPECT_EQ(test::failureOf([&] { queue(link()); }),
              "Turn on Terminals and Files in Corvane on the computer and select a paired iPhone");
    // Switched on again first, so that the next refusal, which has the same sentence, can only
    // come from the phone's id: a new TestPhone was never paired with this host.
    server_->setTerminalsAvailable(true);
    EXPECT_EQ(test::failureOf([&] { queueDelivery(*server_, test::TestPhone().clientID, link()); }),
              "Turn on Terminals and Files in Corvane on the computer and select a paired iPhone");
}

// The clock stands still during the loop, so all twenty messages fall into one minute. The count
// is kept per source, which is why "deploy" still passes while the first source is refused. After
// exactly 60 seconds the early messages no longer count.
TEST_F(DeliveryCreationTest, ASourceMaySendTwentyMessagesAMinute) {
    for (int index = 0; index < 20; ++index) {
        ContentCommand command = message("Message " + std::to_string(index));
        ASSERT_EQ(test::failureOf([&] { queue(command); }), "no error") << index;
    }
    EXPECT_EQ(test::failureOf([&] { queue(message("One more")); }),
              "rate_limited: at most 20 messages per source per minute");
    EXPECT_EQ(test::failureOf([&] { queue(message("Elsewhere", "deploy")); }), "no error");
    hostClock_.advance(60s);
    EXPECT_EQ(test::failureOf([&] { queue(message("A minute later")); }), "no error");
}

// The fifty links are the same command, yet each takes a place: equal content is not merged. The
// limit stops content deliveries only, so a message gets through a full queue.
TEST_F(DeliveryCreationTest, FiftyActiveContentDeliveriesFillTheQueueButMessagesStillPass) {
    for (int index = 0; index < 50; ++index)
        queue(link());
    EXPECT_EQ(test::failureOf([&] { queue(link()); }),
              "Delivery queue is full; wait for delivery or cancel a pending action");
    EXPECT_EQ(test::failureOf([&] { queue(message()); }), "no error");

    // A finished delivery no longer counts.
    withQueue([](DeliveryQueue& queue) {
        // One link is finished and one place becomes free. The message queued above is skipped,
        // since finishing it would not show that a link gives its place back. The break also ends
        // the walk over the records right after one was changed.
        for (const auto& [id, record] : queue.recordsLocked())
            if (record->summary.action == "link") {
                queue.finishLocked(*record, deliverySaved);
                break;
            }
    });
    EXPECT_EQ(test::failureOf([&] { queue(link()); }), "no error");
}

// The second command is answered with the stored delivery, so its new title is dropped and no
// second record appears. The match needs the source as well as the event id.
TEST_F(DeliveryCreationTest, ARepeatedEventIDReturnsTheFirstDelivery) {
    ContentCommand first = message();
    first.eventID = "build-41";
    const std::string id = queue(first).delivery->id;
    ContentCommand again = message("Another title");
    again.eventID = "build-41";
    EXPECT_EQ(queue(again).delivery->id, id);
    EXPECT_EQ(queue(again).delivery->title, "Build finished");
    EXPECT_EQ(withQueue([](DeliveryQueue& queue) { return queue.recordsLocked().size(); }), 1u);

    // Another source's event ids are its own.
    ContentCommand elsewhere = message("Deploy", "deploy");
    elsewhere.eventID = "build-41";
    EXPECT_NE(queue(elsewhere).delivery->id, id);
}

TEST_F(DeliveryCreationTest, ALinkOverTheRecordBoundIsRefusedAndOneAtItSurvivesFailing) {
    // The bound leaves room for what finishing adds: up to 2,048 bytes of error text, each a
    // control character written as six.
    auto sized = [&](std::size_t titleBytes) {
        ContentCommand command = link();
        command.title = std::string(titleBytes, 'x');
        return command;
    };
    // Each 'x' takes one byte in the JSON, so the record with a one-byte title, less 1, is the
    // size of everything but the title. With a base of 500 and a bound of 10000, say, the title
    // could have 9500 bytes, and 9501 would be refused.
    const std::size_t base = json::encode(stored(queue(sized(1)).delivery->id)).size() - 1;
    const std::size_t atBound = maximumNewDeliveryRecordBytes - base;
    EXPECT_EQ(test::failureOf([&] { queue(sized(atBound + 1)); }), "Delivery record is too large");
    // The one record and the one file are those of the one-byte link that measured the base; the
    // refused link must leave neither.
    EXPECT_EQ(withQueue([](DeliveryQueue& queue) { return queue.recordsLocked().size(); }), 1u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(root_))
        files += entry.path().extension() == ".json";
    EXPECT_EQ(files, 1u);

    const std::string id = queue(sized(atBound)).delivery->id;
    withQueue([&](DeliveryQueue& queue) {
        queue.finishLocked(*queue.recordsLocked().at(id), deliveryFailed,
                           std::string(2048, '\x01'));
    });
    // The 2,048 control characters add 2048 * 6 = 12288 bytes to a record that was already at the
    // bound. The restart shows that a record grown this far is still written and read back whole.
    restartHost();
    const DeliveryRecord failed = stored(id);
    EXPECT_EQ(failed.summary.status, "failed");
    EXPECT_EQ(failed.summary.error.size(), 2048u);
}

TEST_F(DeliveryCreationTest, ASentBundleTravelsWithItsArchive) {
    const fs::path site = folder_.path() / "site";
    // The page is written inside its own braces below, so the stream is closed and its bytes are
    // on file before queue() packs the folder.
    fs::create_directories(site);
    // Contents of this run alone, so that no other test's archive can look like its temporary.
    { std::ofstream(site / "index.html") << "<h1>Report " << contentID() << "</h1>"; }
    ContentCommand send;
    send.action = "send";
    send.source = site.string();
    send.entry = "index.html";
    const ContentResult result = queue(send);
    EXPECT_EQ(result.delivery->title, "site");
    const fs::path archive = root_ / (result.delivery->id + ".gz");
    ASSERT_TRUE(fs::is_regular_file(archive));
    // The receipt is copied out, so it does not depend on how long the record read here lives.
    const ContentReceipt receipt = *stored(result.delivery->id).delivery.receipt;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(archive)), receipt.gzipBytes);
    EXPECT_EQ(sha256Hex(asBytes(fileText(archive))), receipt.gzipSHA256);
    ASSERT_EQ(receipt.files.size(), 1u);
    EXPECT_EQ(receipt.files[0].path, "index.html");
    // The packed temporary is removed: no archive of these bytes is left in the temporary folder.
    const char* temporary = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. The folder is shared with other processes, so a
    // leftover is recognised by its content, not merely by its name.
    for (const fs::directory_entry& entry :
         fs::directory_iterator(temporary && *temporary ? temporary : "/tmp")) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("corvane-content-") || !entry.is_regular_file()) continue;
        std::error_code ignored;
        // A file may vanish between the listing and this call. file_size then sets `ignored` and
        // returns the largest possible value, which differs from the archive's size, so the entry
        // is skipped instead of throwing. Comparing sizes first also spares hashing unrelated
        // files.
        if (fs::file_size(entry.path(), ignored) != fs::file_size(archive)) continue;
        EXPECT_NE(sha256Hex(asBytes(fileText(entry.path()))), receipt.gzipSHA256) << name;
    }
    EXPECT_EQ(stored(result.delivery->id).summary.contentID, result.delivery->contentID);

    // An open of a saved bundle is titled with the bundle id.
    ContentCommand open;
    open.action = "open";
    open.id = result.delivery->contentID;
    EXPECT_EQ(queue(open).delivery->title, result.delivery->contentID);
}

}  // namespace
}  // namespace corvane::transport::delivery_test
