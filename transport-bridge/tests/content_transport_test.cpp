// Content deliveries: their records, the controller's content calls against envelopes the
// library never gives (a fake export table, named so), and the same calls against the real
// library, from a content command on the host to the bundle installed on the phone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "content_host.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport-bridge/content_transport.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "fake_exports.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

namespace fs = std::filesystem;
using testing::ContentHost;
using testing::failureOf;
using testing::FakeTransportExports;
using testing::runOnController;

// Taken from the error itself, so that the tests follow its wording. The string is a copy, since
// the temporary error is gone after this statement.
const std::string invalidResponse = TransportBridgeError::invalidResponse().what();

// A file that can't be opened reads as empty, so a missing file shows up as a failed comparison
// and not as an exception.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the missing parent folders first, as opening a stream does not. The temporary stream
// closes at the end of its statement, so the bytes are written before a caller goes on.
void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A history row as the library writes it, with the two keys this side does not keep.
constexpr std::string_view libraryRow =
    R"({"id":"r1","action":"message","title":"Build","createdUnixMilliseconds":17,)"
    R"("expiresUnix":0,"status":"queued","interactionDeviceID":"d","notificationLevel":"active",)"
    R"("body":"done","interactionRevision":3})";

// ---- Records -------------------------------------------------------------------------------

TEST(ContentRecords, AResultNeedsOnlyOpenRequestedAndWritesNothingElse) {
    // `openRequested` is the one required key; every optional member that is missing stays absent
    // and is not written back as null.
    const ContentResult bare = json::decode<ContentResult>(R"({"openRequested":false})");
    EXPECT_EQ(bare, ContentResult());
    EXPECT_EQ(json::encode(bare), R"({"openRequested":false})");
    EXPECT_THROW(json::decode<ContentResult>(R"({"error":"x"})"), json::DecodeError);

    // "activity" is the library's and is dropped; nested records come back whole.
    const std::string full = R"({"activity":{"a":1},"openRequested":true,"delivery":)" +
                             std::string(libraryRow) + R"(,"items":[],"error":"e"})";
    const ContentResult read = json::decode<ContentResult>(full);
    EXPECT_TRUE(read.openRequested);
    // Stops the test here if either is missing, because the delivery is dereferenced below.
    ASSERT_TRUE(read.delivery && read.items);
    EXPECT_EQ(read.delivery->body, "done");
    EXPECT_EQ(json::encode(read).find("activity"), std::string::npos);
    EXPECT_EQ(json::decode<ContentResult>(json::encode(read)), read);

    // The empty item list is present and is written as `[]`, while the absent delivery leaves no
    // key at all.
    const ContentResult made(std::nullopt, std::vector<SavedContent>{}, true, "failed");
    EXPECT_EQ(json::encode(made), R"({"items":[],"openRequested":true,"error":"failed"})");
}

TEST(ContentRecords, AHistoryRowDropsTheLibrarysKeysAndNeedsItsSixRequiredOnes) {
    const DeliverySummary row = json::decode<DeliverySummary>(libraryRow);
    EXPECT_EQ(row.interactionRevision, 3u);
    EXPECT_EQ(row.createdUnixMilliseconds, 17);
    const std::string written = json::encode(row);
    EXPECT_EQ(written.find("interactionDeviceID"), std::string::npos);
    EXPECT_EQ(written.find("notificationLevel"), std::string::npos);
    // No value in the row contains "null", so finding it would mean that an absent optional had
    // been written out.
    EXPECT_EQ(written.find("null"), std::string::npos);
    EXPECT_EQ(json::decode<DeliverySummary>(written), row);

    for (const std::string key :
         {"status", "title", "action", "id", "createdUnixMilliseconds", "expiresUnix"}) {
        // Parses the row afresh in each pass, so that exactly one required key is missing at a
        // time.
        nlohmann::json object = nlohmann::json::parse(libraryRow);
        object.erase(key);
        EXPECT_THROW(json::decode<DeliverySummary>(object.dump()), json::DecodeError) << key;
    }
    // A wrong type or a number beyond the field's width fails as well.
    std::string text(libraryRow);
    // 15 is the length of `"expiresUnix":0`; the count must match the searched text, or the
    // replacement damages the JSON and the decode fails for another reason.
    text.replace(text.find(R"("expiresUnix":0)"), 15, R"("expiresUnix":"0")");
    EXPECT_THROW(json::decode<DeliverySummary>(text), json::DecodeError);
    // Starts again from the good row, so that the negative revision is the only defect. The field
    // is unsigned, and -3 must fail and not wrap to a large number.
    text = std::string(libraryRow);
    text.replace(text.find(R"("interactionRevision":3)"), 23, R"("interactionRevision":-3)");
    EXPECT_THROW(json::decode<DeliverySummary>(text), json::DecodeError);
}

TEST(ContentRecords, AbsentOrNullMembersReadAbsentAndAreNotWritten) {
    // The closing brace is left off on purpose, so that each use can append a `files` member or
    // just close the object.
    const std::string receipt =
        R"({"id":"0123456789abcdef0123456789abcdef","title":"Site","entry":"index.html",)"
        R"("bytes":3,"gzipBytes":20,"gzipSHA256":"ab","created":5)";
    for (const std::string& text : {receipt + "}", receipt + R"(,"files":null})"}) {
        const SavedContent content = json::decode<SavedContent>(text);
        EXPECT_FALSE(content.files.has_value()) << text;
        EXPECT_EQ(json::encode(content).find("files"), std::string::npos);
    }
    // An empty file list is a list, and differs from none.
    const SavedContent listed = json::decode<SavedContent>(receipt + R"(,"files":[]})");
    // Compared with the receipt without the key, this one differs in nothing but the presence of
    // an empty list.
    ASSERT_TRUE(listed.files.has_value());
    EXPECT_NE(listed, json::decode<SavedContent>(receipt + "}"));

    const ContentDelivery delivery = json::decode<ContentDelivery>(
        R"({"requestID":"0123456789abcdef0123456789abcdef","action":"link","url":"https://a.b"})");
    EXPECT_FALSE(delivery.expiresUnix.has_value());
    EXPECT_EQ(json::decode<ContentDelivery>(json::encode(delivery)), delivery);
    // Lacks `requestID`, which is required, whereas the missing expiry above is simply read as
    // absent.
    EXPECT_THROW(json::decode<ContentDelivery>(R"({"action":"link"})"), json::DecodeError);
}

// Builds an open interaction from pairs of action name and action type. The creation time is left
// unset, so that a row made from it has to take its time from the clock.
core::InteractionSnapshot snapshotWithActions(
    std::vector<std::pair<std::string, std::string>> actions) {
    core::InteractionSnapshot snapshot;
    snapshot.id = "i1";
    snapshot.revision = 4;
    snapshot.state = "open";
    snapshot.expiresUnix = 99;
    snapshot.document.title = "Deploy?";
    snapshot.source = "agent";
    // With no pairs the action list stays absent and not empty, so the first case below covers a
    // document that has no list at all.
    if (!actions.empty()) snapshot.document.actions.emplace();
    for (auto& [name, type] : actions) {
        core::InteractionAction action;
        action.type = type;
        action.label = name;
        snapshot.document.actions->set(name, std::move(action));
    }
    return snapshot;
}

TEST(ContentRecords, AnInteractionsRowNamesItsSubmitActionAndItsTime) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> actions;
        bool hasSubmit;
    };
    // The type decides and the name does not: "zz" counts because its type is `submit`, though it
    // comes second, while an action named "submit" of type `open` does not.
    const Case cases[] = {
        {{}, false},
        {{{"aa", "dismiss"}, {"zz", "submit"}}, true},
        {{{"submit", "open"}}, false},
    };
    // 1,234,900 microseconds are 1234.9 milliseconds. The row must hold 1234, so the time is cut
    // down and not rounded to 1235.
    const ManualClock clock(WallTime{std::chrono::microseconds{1'234'900}});
    for (const Case& c : cases) {
        const DeliverySummary row(snapshotWithActions(c.actions), clock);
        EXPECT_EQ(row.interactionHasSubmitAction, c.hasSubmit);
        EXPECT_EQ(row.interactionRevision, 4u);
        EXPECT_EQ(row.interactionState, "open");
        EXPECT_EQ(row.category, "custom_message");
        EXPECT_EQ(row.action, "message");
        EXPECT_EQ(row.status, "received");
        EXPECT_EQ(row.title, "Deploy?");
        EXPECT_EQ(row.id, "i1");
        EXPECT_EQ(row.source, "agent");
        EXPECT_FALSE(row.sessionID || row.body || row.eventID || row.url);
        EXPECT_EQ(row.expiresUnix, 99);
        EXPECT_EQ(row.createdUnixMilliseconds, 1234);
    }
    core::InteractionSnapshot dated = snapshotWithActions({});
    // A creation time in the snapshot wins over the clock, which would have given 1234.
    dated.createdUnixMilliseconds = 77;
    EXPECT_EQ(DeliverySummary(dated, clock).createdUnixMilliseconds, 77);
}

// ---- Envelopes the library never gives -------------------------------------------------------

struct FakeContentExports : FakeTransportExports {
    // Each call answers with a bare success envelope that lacks the member the caller wants. A
    // test then replaces just the entry it is about, after constructing the fake.
    FakeContentExports() {
        table.beginClientOperation = [](const char*, const char*) {
            return result(R"({"ok":true})");
        };
        table.contentCommand = [](const char*, const char*) { return result(R"({"ok":true})"); };
        // Both exports take two strings and return the same kind of result, so one function can
        // stand in for both.
        table.trustedNotification = table.contentCommand;
        table.receiveContent = [](const char*, const char*, const char*) {
            return result(R"({"ok":true})");
        };
        table.localContent = [](const char*, const char*) { return result(R"({"ok":true})"); };
    }
};

TEST(ContentCalls, AnEnvelopeWithoutItsMemberIsInvalidExceptForAReceive) {
    FakeContentExports fake;
    TransportController& bridge = TransportController::shared();
    // These three calls promise a result, so success without one is an error. A receive differs,
    // as an empty answer there means that nothing is waiting.
    EXPECT_EQ(failureOf(bridge.contentCommand("phone", "{}")), invalidResponse);
    EXPECT_EQ(failureOf(bridge.trustedNotification("phone", "{}")), invalidResponse);
    EXPECT_EQ(failureOf(bridge.localContent("/tmp", "list", "")), invalidResponse);

    // Liveness is looked up by pin through a static function, so a random pin makes sure that a
    // success recorded by another test can't satisfy the check below.
    const std::string pin = "content-fake-pin-" + Uuid::random().text();
    EXPECT_FALSE(runOnController(bridge.receiveContent("/tmp", pin)).has_value());
    // An answer with no delivery still counts as contact with the host.
    EXPECT_TRUE(RemoteLiveness::lastSuccess(pin).has_value());

    // A result without "openRequested" spoils the whole envelope.
    fake.table.contentCommand = [](const char*, const char*) {
        // The envelope reports success and has a `contentResult`, but the nested record fails to
        // decode. The caller sees the invalid response error and not the decoder's own.
        return FakeTransportExports::result(R"({"ok":true,"contentResult":{"error":"x"}})");
    };
    EXPECT_EQ(failureOf(bridge.contentCommand("phone", "{}")), invalidResponse);
    // Strings handed out by the fake must all be given back, also when their contents turn out to
    // be unusable.
    EXPECT_EQ(FakeTransportExports::released(), FakeTransportExports::handedOut());
}

// The local command is written as JSON: an id holding a quote stays one string.
TEST(ContentCalls, TheLocalCommandKeepsAQuotedIdWhole) {
    FakeContentExports fake;
    // Static because the table holds plain function pointers: a lambda that captured a local could
    // not be stored there.
    static std::string seen;
    fake.table.localContent = [](const char* root, const char* command) {
        seen = std::string(root) + "|" + command;
        return FakeTransportExports::result(
            R"({"ok":true,"contentResult":{"openRequested":true}})");
    };
    const ContentResult result = runOnController(
        TransportController::shared().localContent("/tmp/a%20b", "open", R"(x","action":"purge)"));
    EXPECT_TRUE(result.openRequested);
    // Pasted in without escaping, the id would have closed its string and added a second `action`
    // key, "purge". The root arrives with its `%20` untouched, so it is passed as a path and not
    // decoded like a URL.
    EXPECT_EQ(seen, R"(/tmp/a%20b|{"action":"open","id":"x\",\"action\":\"purge"})");
}

// ---- The real library --------------------------------------------------------------------------

std::string sendCommand(const fs::path& folder) {
    std::string command;
    // The writer fills `command` in place, so the object has to be closed before the string is
    // returned.
    json::Writer writer(command);
    writer.beginObject();
    writer.key("action");
    writer.string("send");
    writer.key("source");
    writer.string(folder.native());
    writer.endObject();
    return command;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ContentOnTheLibrary : public ContentHost {};

// Follows one bundle all the way: the host queues it, the phone's receive installs it, the phone
// reports progress and completion, and a further poll fetches the history that `localContent` then
// reads. The steps depend on each other and can't be reordered. The last part reuses the first
// receipt to fill the store.
TEST_F(ContentOnTheLibrary, ASentFolderIsInstalledOnThePhoneAndItsReportsReachTheHistory) {
    writeFile(folder_ / "site" / "index.html", "<h1>Hi</h1>");
    writeFile(folder_ / "site" / "css" / "a.css", "p{}");
    const ContentResult sent =
        runOnController(bridge().contentCommand(clientID(), sendCommand(folder_ / "site")));
    ASSERT_TRUE(sent.delivery.has_value()) << sent.error.value_or("");
    const std::string siteID = sent.delivery->contentID.value_or("");
    // Must stop the test on failure, since the id is used as a folder name below; an empty one
    // would make those paths point into the root itself.
    ASSERT_EQ(siteID.size(), 32u);

    // A root whose name holds a percent escape is used as it is.
    const fs::path root = folder_ / "phone a%20b";
    const std::optional<ContentDelivery> delivery =
        runOnController(bridge().receiveContent(root, pin_));
    ASSERT_TRUE(delivery.has_value());
    // The request id seen on the phone is the id of the host's delivery, and the progress and
    // completion reports use it to name that delivery. The site's id is a different one, carried
    // in the receipt.
    EXPECT_EQ(delivery->requestID, sent.delivery->id);
    EXPECT_EQ(delivery->action, "send");
    EXPECT_FALSE(delivery->error.has_value());
    ASSERT_TRUE(delivery->receipt.has_value());
    EXPECT_EQ(delivery->receipt->id, siteID);
    // The bundle's files sit in a `files` folder under the site's id, and subfolders such as `css`
    // are kept.
    EXPECT_EQ(fileText(root / siteID / "files" / "index.html"), "<h1>Hi</h1>");
    EXPECT_EQ(fileText(root / siteID / "files" / "css" / "a.css"), "p{}");
    EXPECT_TRUE(RemoteLiveness::lastSuccess(pin_).has_value());

    runOnController(bridge().contentProgress(delivery->requestID, "saved", pin_));
    runOnController(bridge().completeContent(delivery->requestID, ContentResult(), pin_));
    // The next poll brings the history along.
    EXPECT_FALSE(runOnController(bridge().receiveContent(root, pin_)).has_value());
    const ContentResult history = runOnController(bridge().localContent(root, "history", ""));
    ASSERT_TRUE(history.history.has_value());
    ASSERT_EQ(history.history->size(), 1u);
    // "saved" is the status sent by the progress report; the completion that followed carried an
    // empty result and did not replace it.
    EXPECT_EQ(history.history->front().status, "saved");

    const ContentResult listed = runOnController(bridge().localContent(root, "list", ""));
    ASSERT_TRUE(listed.items.has_value());
    ASSERT_EQ(listed.items->size(), 1u);
    EXPECT_EQ(listed.items->front().id, siteID);
    EXPECT_EQ(failureOf(bridge().localContent(root, "frob", "")), "Unknown content action");

    // With the store full, the next bundle's install fails inside its delivery.
    for (int site = 0; site < 100; ++site) {
        SavedContent copy = *delivery->receipt;
        // The first 8 characters of a UUID come before its first hyphen, so with 24 times "a" the
        // id has 32 hexadecimal digits, the length of a real site id. The loop below lowers their
        // case, and the folder name has to equal the id in the receipt.
        copy.id = Uuid::random().text().substr(0, 8) + std::string(24, 'a');
        for (char& c : copy.id)
            c = static_cast<char>(std::tolower(c));
        writeFile(root / copy.id / "receipt.json", json::encode(copy));
    }
    writeFile(folder_ / "other" / "index.html", "<p>2</p>");
    // The host still accepts and queues the bundle, as it is the phone's store that is full.
    ASSERT_TRUE(runOnController(bridge().contentCommand(clientID(), sendCommand(folder_ / "other")))
                    .delivery);
    const std::optional<ContentDelivery> refused =
        runOnController(bridge().receiveContent(root, pin_));
    // The refusal comes as a delivery that carries an error, not as an exception, so a caller must
    // look at `error` before it uses the receipt.
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->error, "Saved content is full; delete an existing site first");
}

// Wraps the library's receive so that the test learns when it has begun.
struct ReceiveWatch {
    // The replacement below is a plain function pointer and can't capture the watch, so it finds
    // the promise through this static. It returns a reference so that the constructor can set the
    // pointer. Only one watch can be in use at a time.
    static std::promise<void>*& entered() {
        static std::promise<void>* promise = nullptr;
        return promise;
    }
    // Starts from a copy of the real exports and replaces the receive alone, so the other calls go
    // straight to the library.
    ReceiveWatch() : table(libraryExports()) {
        entered() = &promise;
        table.receiveContent = [](const char* id, const char* root, const char* pin) {
            // A promise can be fulfilled once, so a watch serves a single receive; a second one
            // would throw here.
            entered()->set_value();
            return CorvaneReceiveContent(id, root, pin);
        };
        // Hands over the address of a member, so the watch must stay in place for as long as calls
        // are made.
        replaceTransportExports(&table);
    }
    // Withdraws the table's address before the table itself is destroyed.
    ~ReceiveWatch() { replaceTransportExports(nullptr); }
    std::promise<void> promise;
    TransportExports table;
};

TEST_F(ContentOnTheLibrary, AWaitingReceiveEndsWithItsTasksCancellation) {
    ReceiveWatch watch;
    std::future<void> entered = watch.promise.get_future();
    std::stop_source stop;
    // Runs on a thread of its own, because `failureOf` blocks until the receive ends. This future
    // is declared last and so destroyed first, and its destructor waits for the thread, which
    // keeps `stop` and `watch` alive until the call is over.
    auto waiting = std::async(std::launch::async, [&] {
        return failureOf(bridge().receiveContent(folder_ / "phone", pin_, stop.get_token()));
    });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Comes only after the receive was entered; an earlier stop could end the call before it
    // reached the library, and the waiting case would go untested.
    stop.request_stop();
    EXPECT_EQ(waiting.get(), TransportCancellation().what());
}

TEST_F(ContentOnTheLibrary, RefusalsCarryTheLibrarysSentences) {
    EXPECT_EQ(failureOf(bridge().contentCommand(clientID(), "not json")),
              "Invalid content command");
    EXPECT_EQ(failureOf(bridge().trustedNotification(clientID(), "not json")),
              "Invalid notification");
    // An empty pin names no session: the call ends before the Mac.
    EXPECT_EQ(failureOf(bridge().receiveContent(folder_ / "phone", "")),
              "A Corvane client session is not running");
    // The refused receive must leave nothing behind, not even the phone's root folder.
    EXPECT_FALSE(fs::exists(folder_ / "phone"));
    // The id has the right length and the status is one used above, so the unknown pin is what the
    // call fails on.
    EXPECT_EQ(failureOf(bridge().contentProgress(std::string(32, 'a'), "saved", "no-such-pin")),
              "A Corvane client session is not running");
    EXPECT_EQ(
        failureOf(bridge().completeContent(std::string(32, 'a'), ContentResult(), "no-such-pin")),
        "A Corvane client session is not running");
}

TEST(ContentWithoutAHost, HostCallsRefuseWhateverTheCommand) {
    TransportController& bridge = TransportController::shared();
    // A malformed and a well-formed command get the same answer, which shows that the missing
    // session is reported ahead of any fault in the command. The test uses no fixture, so it
    // starts no host.
    for (const std::string command : {"not json", R"({"action":"list"})"}) {
        EXPECT_EQ(failureOf(bridge.contentCommand("phone", command)),
                  "The Corvane host session is not running");
        EXPECT_EQ(failureOf(bridge.trustedNotification("phone", command)),
                  "The Corvane host session is not running");
    }
}

}  // namespace
}  // namespace corvane::transport_bridge
