// The delivery queue of a real host on 127.0.0.1 with a paired test phone, on real files.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fmt/format.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "../../platform/tests/support/temporary_folder.hpp"
#include "client_fixture.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/transport/delivery_queue.hpp"
#include "corvane/transport/delivery_records.hpp"
#include "crash_at.hpp"

namespace corvane::transport::delivery_queue_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TemporaryFolder = testing_support::TemporaryFolder;

std::string readText(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, so a comparison with expected text
    // fails instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, std::string_view text) {
    // Replaces the whole file; its folder must already exist. The stream closes on return, so the
    // host can read the text at once.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

mode_t modeOf(const fs::path& path) {
    // lstat looks at the entry itself and does not follow a symbolic link. The mask keeps the
    // permission bits and drops the file type, so the result compares directly with 0600 or 0700.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The names in `folder`, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to allow comparison with a
    // literal list. The order is by byte: digits, then capitals, then small letters.
    std::sort(names.begin(), names.end());
    return names;
}

// The id made of `digit` repeated.
std::string idOf(char digit) {
    // 32 characters is the length of a content id, and a digit or a letter from a to f makes a
    // valid one. Ids made this way also sort by their digit, which the tests on order rely on.
    return std::string(32, digit);
}

// Runs a host whose deliveries live in a temporary folder, so a test can plant or inspect files in
// root_ and then look at the same deliveries through the queue. The phone is paired in SetUp
// because loading deletes the records of clients that are not.
class DeliveryQueueTest : public ClientFixture {
  protected:
    void SetUp() override {
        ServerOptions options;
        options.deliveryDirectory = (folder_.path() / "Deliveries").string();
        startHost({}, authenticationHandlers(), options);
        session_ = pairedSession();
        root_ = folder_.path() / "Deliveries";
    }

    // A queued delivery of the test phone created at `createdMilliseconds`.
    DeliveryRecord record(const std::string& id, std::string action = "link",
                          std::int64_t createdMilliseconds = 1000) const {
        // The id and the action are stored twice, in the summary and in the delivery, and both
        // copies get the same value. A link also needs its URL in both.
        DeliveryRecord record;
        record.clientID = phone_.clientID;
        record.summary.id = id;
        record.summary.action = action;
        record.summary.title = "Example";
        record.summary.createdUnixMilliseconds = createdMilliseconds;
        record.summary.status = std::string(deliveryQueued);
        if (action == "link") record.summary.url = record.delivery.url = "https://example.com";
        record.delivery.requestID = id;
        record.delivery.action = action;
        return record;
    }

    template <typename Work>
    auto withQueue(Work work) {
        // Held for the whole of the work, as the methods ending in Locked expect. The result is
        // returned by value, so no reference into the queue outlives the lock.
        std::lock_guard lock(server_->deliveryMutex());
        return work(server_->deliveriesLocked());
    }

    void save(const DeliveryRecord& record) {
        withQueue([&](DeliveryQueue& queue) {
            // Loading comes first so that the record joins what is already in the folder, also
            // when this is the first use of the queue.
            queue.loadLocked();
            queue.saveLocked(record);
        });
    }

    // A new host on the same identity and folder, as after a restart.
    void restartHost() {
        // The old host stops before the new one starts, so two hosts never work on the folder at
        // once. The same identity keeps the pin, and the phone still counts as paired afterwards.
        SecureBuffer identity = server_->stopAndExportIdentity();
        ServerOptions options;
        options.deliveryDirectory = root_.string();
        server_ = Server::start(std::move(identity), 0, options, {authenticationHandlers(), {}, {}},
                                hostClock_);
    }

    // Reloads the folder and hands out a copy of the record map, so this also triggers the tidying
    // and quarantine that loading does.
    DeliveryQueue::Records loaded() {
        return withQueue([](DeliveryQueue& queue) {
            queue.loadLocked();
            return queue.recordsLocked();
        });
    }

    TemporaryFolder folder_;
    fs::path root_;
    std::shared_ptr<ClientSession> session_;
};

// Compares the file byte for byte, because the order of the keys and the choice of which empty
// fields are left out are part of the format. An expiresUnix of 0 is written, while an empty body
// or a pushAttempts of 0 leaves no key.
TEST_F(DeliveryQueueTest, ARecordIsAPrivateFileInDeclarationOrderThatANewHostLoads) {
    const std::string id = idOf('a');
    save(record(id));

    const fs::path file = root_ / (id + ".json");
    EXPECT_EQ(modeOf(root_), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(readText(file),
              R"({"summary":{"id":")" + id +
                  R"(","action":"link","title":"Example","url":"https://example.com",)"
                  R"("createdUnixMilliseconds":1000,"expiresUnix":0,"status":"queued"},)"
                  R"("clientID":")" +
                  phone_.clientID +
                  R"(","delivery":{"url":"https://example.com","expiresUnix":0,)"
                  R"("requestID":")" +
                  id + R"(","action":"link"},"finished":false})");

    restartHost();
    const auto records = loaded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records.at(id), record(id));
}

TEST_F(DeliveryQueueTest, TheDefaultFolderIsNamedByTheDigestOfThePin) {
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied, since the pointer from getenv may become invalid once setenv changes the variable.
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
    SecureBuffer identity = server_->stopAndExportIdentity();
    server_ =
        Server::start(std::move(identity), 0, {}, {authenticationHandlers(), {}, {}}, hostClock_);
    // The variable must still be set here, while loading works out the folder from it and creates
    // it. It is put back before the first assertion, so a failing check cannot leave the change
    // behind for other tests.
    const fs::path root = withQueue([](DeliveryQueue& queue) {
        queue.loadLocked();
        return queue.rootLocked();
    });
    if (previous)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");

    // Works out the digest with a separate tool instead of the host's own code. printf %s adds no
    // newline, which would change the digest. The 65th byte of the array stays zero and ends the
    // 64 hex digits as a string.
    std::FILE* digest = ::popen(("printf %s '" + pin_ + "' | sha256sum").c_str(), "r");
    ASSERT_NE(digest, nullptr);
    std::array<char, 65> hex{};
    ASSERT_EQ(std::fread(hex.data(), 1, 64, digest), 64u);
    ::pclose(digest);
    EXPECT_EQ(root, folder_.path() / "Corvane" / "Deliveries" / std::string(hex.data()));
    EXPECT_EQ(modeOf(root), 0700u);
}

// Loading treats the entries in three ways. Damaged records move to Quarantine, leftovers and
// files of unpaired clients are deleted, and a name that is not a content id is left alone.
TEST_F(DeliveryQueueTest, DamagedEntriesGoToQuarantineAndTheRestIsTidied) {
    fs::create_directories(root_);
    const std::string good = idOf('1');
    const std::string oversize = idOf('2');
    const std::string folder = idOf('3');
    const std::string renamed = idOf('4');
    const std::string link = idOf('5');
    const std::string unpaired = idOf('6');
    const std::string upper = std::string(32, 'A');

    auto encoded = [&](const std::string& id) { return json::encode(record(id)); };
    writeText(root_ / (good + ".json"), encoded(good));
    writeText(root_ / (good + ".gz"), "archive");
    std::string big = encoded(oversize);
    // Pads with spaces before the closing brace, so the text stays valid JSON and only its size is
    // wrong: 524289 bytes, one over the bound.
    big.insert(big.size() - 1, std::string(maximumDeliveryRecordBytes + 1 - big.size(), ' '));
    ASSERT_EQ(big.size(), 524289u);
    writeText(root_ / (oversize + ".json"), big);
    fs::create_directory(root_ / (folder + ".json"));
    // A sound record under the wrong name: the id inside is that of the good file, so the file
    // name and the content disagree.
    writeText(root_ / (renamed + ".json"), encoded(good));
    writeText(folder_.path() / "target.json", encoded(link));
    // The target holds a valid record with the matching id, so the entry is refused for being a
    // link and not for what it contains.
    fs::create_symlink(folder_.path() / "target.json", root_ / (link + ".json"));
    DeliveryRecord stranger = record(unpaired);
    // A well-formed client ID that was never paired. Such a record is not damaged, so it is
    // deleted together with its archive and not quarantined.
    stranger.clientID = base64UrlEncode(Bytes(32, 7));
    writeText(root_ / (unpaired + ".json"), json::encode(stranger));
    writeText(root_ / (unpaired + ".gz"), "archive");
    writeText(root_ / (upper + ".json"), encoded(upper));
    // A leftover temporary, and below it an archive without a record. Neither can be used again,
    // so both go.
    writeText(root_ / ".delivery-x", "half written");
    writeText(root_ / (idOf('7') + ".gz"), "orphan");

    const auto records = loaded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.contains(good));

    EXPECT_EQ(namesIn(root_), (std::vector<std::string>{good + ".gz", good + ".json",
                                                        upper + ".json", "Quarantine"}));
    EXPECT_EQ(modeOf(root_ / "Quarantine"), 0700u);
    const std::vector<std::string> quarantined = namesIn(root_ / "Quarantine");
    ASSERT_EQ(quarantined.size(), 4u);
    const std::string expected[] = {oversize, folder, renamed, link};
    // The names sort by their id, which is why they line up with the expected list.
    for (std::size_t index = 0; index < 4; ++index) {
        const std::string& name = quarantined[index];
        EXPECT_TRUE(name.starts_with(expected[index] + "-") && name.ends_with(".json")) << name;
        // The id and the dash take 33 characters and .json takes 5, so what remains between them
        // is the number that keeps repeated quarantines of one id apart.
        const std::string nanoseconds = name.substr(33, name.size() - 33 - 5);
        EXPECT_FALSE(nanoseconds.empty());
        EXPECT_EQ(nanoseconds.find_first_not_of("0123456789"), std::string::npos) << name;
    }
    // The link itself moved; its target stays where it was.
    EXPECT_TRUE(fs::is_symlink(root_ / "Quarantine" / quarantined[3]));
    EXPECT_EQ(readText(folder_.path() / "target.json"), encoded(link));
}

TEST_F(DeliveryQueueTest, RevokingThePhoneFailsItsJobAndDeletesItsFiles) {
    const std::string id = idOf('b');
    DeliveryRecord send = record(id, "send");
    send.delivery.receipt = ContentReceipt{.id = idOf('c'), .title = "Site", .gzipBytes = 7};
    save(send);
    writeText(root_ / (id + ".gz"), "archive");
    // Turns the queued record into a running job, so that the revocation has to deal with a job as
    // well as with files.
    const auto job =
        withQueue([&](DeliveryQueue& queue) { return queue.nextQueuedLocked(phone_.clientID, 2); });
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->archive, (root_ / (id + ".gz")).string());

    server_->revokeClient(phone_.clientID);
    // Asks once without waiting: the job must already have its result when revokeClient returns,
    // or whoever waits for it would be left hanging.
    const auto result = job->result->tryReceive();
    ASSERT_TRUE(result.value);
    EXPECT_EQ(result.value->error, "Pairing was revoked");
    EXPECT_TRUE(loaded().empty());
    EXPECT_EQ(namesIn(root_), std::vector<std::string>{});
}

// One finished delivery and two unfinished ones, of which only one has a job. The switch must
// leave the first as it is, cancel both others and end the job with the same reason.
TEST_F(DeliveryQueueTest, SwitchingOffCancelsUnfinishedDeliveriesAndFailsTheJob) {
    server_->setTerminalsAvailable(true);
    DeliveryRecord done = record(idOf('1'));
    done.finished = true;
    done.summary.status = std::string(deliverySaved);
    save(done);
    save(record(idOf('2')));
    save(record(idOf('3'), "open"));
    const auto job =
        withQueue([&](DeliveryQueue& queue) { return queue.nextQueuedLocked(phone_.clientID, 2); });
    ASSERT_NE(job, nullptr);

    server_->setTerminalsAvailable(false);
    const auto result = job->result->tryReceive();
    ASSERT_TRUE(result.value);
    EXPECT_EQ(result.value->error, "Terminals and Files were turned off on the computer");
    // A new host knows only what is on disk, so this proves that the cancellations were written
    // and not just made in memory.
    restartHost();
    const auto records = loaded();
    EXPECT_EQ(records.at(idOf('1'))->summary.status, "saved");
    for (char digit : {'2', '3'}) {
        const DeliverySummary& summary = records.at(idOf(digit))->summary;
        EXPECT_TRUE(records.at(idOf(digit))->finished);
        EXPECT_EQ(summary.status, "cancelled");
        EXPECT_EQ(summary.notificationStatus, "cancelled");
        EXPECT_EQ(summary.error, "Terminals and Files were turned off on the computer");
    }
}

TEST_F(DeliveryQueueTest, HistoryIsTheNewest200UnfinishedFirst) {
    withQueue([&](DeliveryQueue& queue) {
        queue.loadLocked();
        for (int index = 0; index < 250; ++index) {
            // 15 zero bytes give 30 hex digits and the index adds two, so each id has 32 and ids
            // rise with the index. Halving the index gives each pair of records the same time: 248
            // and 249 both get 1124.
            DeliveryRecord finished = record(hexEncode(Bytes(15, 0)) + fmt::format("{:02x}", index),
                                             "link", 1000 + index / 2);
            finished.finished = true;
            queue.saveLocked(finished);
        }
        queue.saveLocked(record(idOf('f'), "link", 1));
    });
    const auto history =
        withQueue([&](DeliveryQueue& queue) { return queue.historyLocked(phone_.clientID); });
    ASSERT_EQ(history.size(), 200u);
    EXPECT_EQ(history[0].id, idOf('f'));  // unfinished, though oldest
    // Newest first; equal times by the larger id first.
    EXPECT_EQ(history[1].createdUnixMilliseconds, 1124);
    EXPECT_GT(history[1].id, history[2].id);
    EXPECT_EQ(history[2].createdUnixMilliseconds, 1124);
    // The unfinished delivery takes one of the 200 places, leaving 199 for finished ones. Those
    // are the indexes 249 down to 51, and 1000 + 51 / 2 is 1025.
    EXPECT_EQ(history[199].createdUnixMilliseconds, 1025);
}

// A message is never handed out by a poll, although the one here is the oldest. Version 2 gets the
// link, created at 2; version 1 skips links and goes on to the two deliveries created at 3.
TEST_F(DeliveryQueueTest, ThePollVersionDecidesWhichDeliveryComesNext) {
    save(record(idOf('9'), "message", 1));
    save(record(idOf('8'), "link", 2));
    save(record(idOf('7'), "open", 3));
    save(record(idOf('6'), "delete", 3));

    auto next = [&](std::int64_t version) {
        return withQueue([&](DeliveryQueue& queue) {
            auto job = queue.nextQueuedLocked(phone_.clientID, version);
            return job ? job->delivery.requestID : std::string("none");
        });
    };
    auto clearJobs = [&] {
        // Ends the job made by the previous call, so that each poll starts with no job open for
        // the phone.
        withQueue([&](DeliveryQueue& queue) { queue.failContentJobLocked(phone_.clientID, ""); });
    };
    EXPECT_EQ(next(2), idOf('8'));
    clearJobs();
    EXPECT_EQ(next(1), idOf('6'));  // never a link; equal times to the smaller id
    clearJobs();
    // Saves the same id again as finished, which replaces the record and takes it out of the
    // running for the next poll.
    save([&] {
        DeliveryRecord opened = record(idOf('6'), "delete", 3);
        opened.finished = true;
        return opened;
    }());
    EXPECT_EQ(next(1), idOf('7'));
}

TEST_F(DeliveryQueueTest, FinishingRecordsTheOutcome) {
    hostClock_.advance(10s);
    const std::int64_t now = test::unixMs(hostClock_) / 1000;
    DeliveryRecord send = record(idOf('1'), "send");
    // Stands for pushes already tried for the send itself. The failure raises a notice of its own,
    // so the count must start again at 0.
    send.pushAttempts = 3;
    send.delivery.receipt = ContentReceipt{.id = idOf('c')};
    save(send);
    DeliveryRecord message = record(idOf('2'), "message");
    message.summary.title = "Build done";
    save(message);
    DeliveryRecord expiring = record(idOf('3'));
    expiring.summary.expiresUnix = now + 5;
    save(expiring);

    withQueue([&](DeliveryQueue& queue) {
        // Passes 3000 characters to show the cut to 2048 in the stored error.
        queue.finishLocked(send, deliveryFailed, std::string(3000, 'x'));
        queue.finishLocked(message, deliveryFailed, "unreachable");
    });
    // Brings the clock exactly to expiresUnix, which already counts as expired.
    hostClock_.advance(5s);
    withQueue([&](DeliveryQueue& queue) { queue.expireLocked(); });

    restartHost();
    const auto records = loaded();
    const DeliveryRecord& failedSend = *records.at(idOf('1'));
    EXPECT_TRUE(failedSend.finished);
    // A failed send is rewritten into a notice: new title, category and body, a pending
    // notification and no receipt. The failed message further down keeps its own title and gets no
    // category.
    EXPECT_EQ(failedSend.summary.title, "Transfer failed");
    EXPECT_EQ(failedSend.summary.category, "transfer_failed");
    EXPECT_EQ(failedSend.summary.notificationStatus, "pending");
    EXPECT_EQ(failedSend.summary.body, "Open Corvane for delivery details.");
    EXPECT_EQ(failedSend.summary.status, "failed");
    EXPECT_EQ(failedSend.summary.error.size(), 2048u);
    EXPECT_EQ(failedSend.pushAttempts, 0);
    EXPECT_FALSE(failedSend.delivery.receipt);
    const DeliveryRecord& failedMessage = *records.at(idOf('2'));
    EXPECT_EQ(failedMessage.summary.title, "Build done");
    EXPECT_EQ(failedMessage.summary.category, "");
    EXPECT_EQ(failedMessage.summary.error, "unreachable");
    EXPECT_EQ(records.at(idOf('3'))->summary.status, "expired");
    EXPECT_EQ(records.at(idOf('3'))->summary.notificationStatus, "expired");
}

TEST_F(DeliveryQueueTest, ErrorTextIsCutOnACharacterBoundary) {
    EXPECT_EQ(truncatedUTF8("ab\u00e9", 3), "ab");
    EXPECT_EQ(truncatedUTF8("ab\u00e9", 4), "ab\u00e9");
    EXPECT_EQ(truncatedUTF8("a\U0001F600b", 4), "a");
    EXPECT_EQ(truncatedUTF8("a\U0001F600b", 5), "a\U0001F600");
}

TEST_F(DeliveryQueueTest, ARecordOverTheBoundIsRefusedAndOneBelowItKeepsFittingWhenFinished) {
    DeliveryRecord big = record(idOf('1'));
    // The body alone fills the bound, so the other fields push the record over it. The refusal
    // comes before anything is written.
    big.summary.body = std::string(maximumDeliveryRecordBytes, 'b');
    EXPECT_EQ(test::failureOf([&] { save(big); }), "Delivery record is too large");
    EXPECT_FALSE(fs::exists(root_ / (idOf('1') + ".json")));

    // A record that leaves 16384 bytes free still fits once 2048 control characters, each
    // written as six, join it.
    DeliveryRecord bounded = record(idOf('2'), "send");
    bounded.summary.body = "b";
    // The body starts as "b" because an empty one would leave out its key and make the measured
    // size too small. From there each added letter costs exactly one byte.
    bounded.summary.body.append(maximumDeliveryRecordBytes - 16384 - json::encode(bounded).size(),
                                'b');
    ASSERT_EQ(json::encode(bounded).size(), maximumDeliveryRecordBytes - 16384);
    save(bounded);
    withQueue([&](DeliveryQueue& queue) {
        // 2048 control characters written as six bytes each take 12288 of the 16384 free bytes,
        // which leaves 4096 for the title, body and other fields that a failure changes.
        queue.finishLocked(bounded, deliveryFailed, std::string(2048, '\x01'));
    });
    restartHost();
    const auto records = loaded();
    ASSERT_TRUE(records.contains(idOf('2')));
    EXPECT_EQ(records.at(idOf('2'))->summary.error, std::string(2048, '\x01'));
}

TEST_F(DeliveryQueueTest, AFailedWriteKeepsTheOldRecord) {
    const DeliveryRecord original = record(idOf('1'));
    save(original);
    withQueue([&](DeliveryQueue& queue) {
        // A fake writer: the disk refuses the write.
        queue.persistDeliveryJSON = [](const fs::path&, std::string_view) {
            throw std::runtime_error("disk full");
        };
        DeliveryRecord changed = original;
        changed.summary.status = std::string(deliveryTransferring);
        // The file is written before the record in memory is replaced, so a failed write leaves
        // memory and disk agreeing on the old record.
        EXPECT_THROW(queue.saveLocked(changed), std::runtime_error);
        EXPECT_EQ(*queue.recordsLocked().at(idOf('1')), original);
        queue.persistDeliveryJSON = writeDeliveryJSON;
    });

    // A crash at the rename leaves the old file; its temporary goes at the next load.
    const fs::path file = root_ / (idOf('1') + ".json");
    const std::string before = readText(file);
    // Stops the writer at the moment it would put the finished temporary in place. All three
    // rename calls are listed because the one used depends on the C library and the processor.
    const auto outcome = testing_support::crashAt({SYS_rename, SYS_renameat, SYS_renameat2}, [&] {
        writeDeliveryJSON(file, R"({"replaced":true})");
    });
    if (outcome == testing_support::CrashOutcome::unavailable) GTEST_SKIP() << "no seccomp";
    ASSERT_EQ(outcome, testing_support::CrashOutcome::killed);
    EXPECT_EQ(readText(file), before);
    EXPECT_EQ(namesIn(root_).size(), 2u);  // the record and the stale temporary
    restartHost();
    EXPECT_EQ(*loaded().at(idOf('1')), original);
    EXPECT_EQ(namesIn(root_), std::vector<std::string>{idOf('1') + ".json"});
}

TEST(DeliveryRules, Validities) {
    constexpr std::int64_t now = 1'700'000'000;
    constexpr std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
    const std::string positive = "Use a positive validity such as 30m, 24h, 7d, or never";
    const std::string whole = "Use a whole-second validity such as 30m, 24h, 7d, or never";
    struct Case {
        std::string validity;
        std::int64_t now;
        std::string expected;  // the expiry, or the refusal
    };
    // Units up to hours may be combined or fractional, so 1h30m and 1.5h both add 5400 seconds,
    // but the sum must be positive and in whole seconds. Days take a whole positive count alone.
    // Empty text means 24 hours and never gives 0. The last two rows test overflow: a day count
    // just past what fits after now, and 2 seconds added one below the largest value.
    const Case cases[] = {
        {"7d", now, std::to_string(now + 604800)},
        {"1h30m", now, std::to_string(now + 5400)},
        {"never", now, "0"},
        {"", now, std::to_string(now + 86400)},
        {"90s", now, std::to_string(now + 90)},
        {"1.5h", now, std::to_string(now + 5400)},
        {"2000ms", now, std::to_string(now + 2)},
        {"0d", now, positive},
        {"-1d", now, positive},
        {"1.5d", now, positive},
        {"d", now, positive},
        {"1500ms", now, whole},
        {"0", now, whole},
        {"-5s", now, whole},
        {"5", now, whole},
        {"5w", now, whole},
        {"1h 30m", now, whole},
        {".s", now, whole},
        {"99999999999999999999h", now, whole},
        {std::to_string((maximum - now) / 86400 + 1) + "d", now, positive},
        {"2s", maximum - 1, "Validity is too large"},
    };
    for (const Case& item : cases) {
        std::string got;
        // Turns a refusal into text, so one column can hold either the expiry or the message.
        try {
            got = std::to_string(deliveryExpiry(item.validity, item.now));
        } catch (const Error& error) {
            got = error.what();
        }
        EXPECT_EQ(got, item.expected) << "validity " << item.validity;
    }
}

TEST(DeliveryRules, OpenURLs) {
    // The prefix has 14 characters, so this is exactly 2048 long, the most that is accepted; the
    // case with one more "a" is refused.
    const std::string longest = "https://e.com/" + std::string(2048 - 14, 'a');
    // A bad percent escape passes in the query but not in the path or the fragment. A plain space
    // is accepted, while control characters are refused, U+0085 and DEL among them. A scheme is
    // required and may not start with a digit.
    const std::pair<std::string, bool> cases[] = {
        {longest, true},
        {"https://e.com/a b", true},
        {"https://e.com/?%zz", true},
        {"mailto:a@b", true},
        {"https://e.com/\u00e9t\u00e9", true},
        {longest + "a", false},
        {"", false},
        {"https://e.com/\ta", false},
        {"https://e.com/\u0085", false},
        {"https://e.com/\x7f", false},
        {"e.com", false},
        {"https://e.com/%4", false},
        {"https://e.com/#%zz", false},
        {"1http://e.com", false},
    };
    for (const auto& [url, valid] : cases)
        EXPECT_EQ(validOpenURL(url), valid) << url;
}

TEST(DeliveryRules, ContentIDs) {
    const std::string id = contentID();
    EXPECT_TRUE(validContentID(id)) << id;
    EXPECT_NE(contentID(), id);
    // Each of these breaks one rule: capitals, a length of 31, and a right length with a letter
    // that is not hex.
    EXPECT_FALSE(validContentID(std::string(32, 'A')));
    EXPECT_FALSE(validContentID(std::string(31, 'a')));
    EXPECT_FALSE(validContentID(std::string(31, 'a') + "g"));
}

}  // namespace
}  // namespace corvane::transport::delivery_queue_test
