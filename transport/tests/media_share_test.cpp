// The clipboard and application menu channels between the real host and phone sessions over QUIC
// on 127.0.0.1, with the host's 1 s to 30 s rules on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/clipboard.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"
#include "corvane/transport/server_events.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;
using test::failureOf;
using test::within;

// Text goes in the second member and the list of files stays empty. With the default id, two calls
// with the same text give equal updates, so a test can compare what arrived with a freshly built
// value.
ClipboardUpdate clipboardText(std::string text, std::string id = "clip-1") {
    return {std::move(id), toBytes(text), {}};
}

// Starts a host with one paired phone and a ready catalog of two windows of different
// applications. The helpers play the host app on the test's thread, while the phone's blocking
// calls run on other threads.
class ShareTest : public ClientFixture {
  protected:
    void SetUp() override {
        startHost();
        phone_session_ = pairedSession();
        SourceCatalog catalog;
        catalog.availability = "ready";
        catalog.sources = {{"w1", "window", 1280, 800, 2, "com.example.notes", "Notes", true, {}},
                           {"w2", "window", 1280, 800, 2, "com.example.mail", "Mail", false, {}}};
        server_->setSourceCatalog(catalog);
        // Installing the catalog sends the phone an event. It is consumed here so that the first
        // event a test reads is one the test caused itself.
        EXPECT_EQ(phone_session_->receiveServerEvent(within(30s)).kind,
                  "capture-availability-changed");
    }

    // A second phone's session.
    std::shared_ptr<ClientSession> secondPhone() {
        hostClock_.advance(1ms);  // the next nonce is fresh
        auto pending = dialDirect(clientContext(), "127.0.0.1", port_, pin_, true);
        // The second phone signs in with its own key holder, secondPhone_, and a newly opened
        // invitation. Only the session is kept from the returned pair.
        return signIn(*pending, signedRequest(secondPhone_, openInvitation())).first;
    }

    // Moves the host's clock on a second at a time until `result` is there.
    template <class Result>
    void advanceUntilReady(std::future<Result>& result) {
        // Each round gives the real network threads 10 ms to react before the manual clock moves
        // another second. The loop has no bound of its own, so use it on a result that one of the
        // host's time limits will bring about. It shows that a limit ends the wait, not at which
        // exact second.
        while (result.wait_for(10ms) != std::future_status::ready)
            hostClock_.advance(1s);
    }

    // Takes the next request as the host app would. If none comes, the test is marked failed but
    // goes on with an empty request, so the missing value is not dereferenced.
    ClipboardRequest nextClipboard() {
        auto request = server_->receiveClipboardRequest(within(30s));
        EXPECT_TRUE(request);
        return request.value_or(ClipboardRequest{});
    }

    // The menu counterpart of nextClipboard, with the same rule: a missing request fails the test
    // and yields an empty one.
    ApplicationMenuRequest nextMenu() {
        auto request = server_->receiveApplicationMenuRequest(within(30s));
        EXPECT_TRUE(request);
        return request.value_or(ApplicationMenuRequest{});
    }

    // Sending blocks until the host app answers, so it runs on its own thread and the test can
    // answer meanwhile. The update is moved into the task because callers pass temporaries, but
    // the session is held by reference and must outlive the future. The result is the failure
    // message, or "no error".
    std::future<std::string> sendingClipboard(ClientSession& session, ClipboardUpdate update) {
        return std::async(std::launch::async, [&session, this, update = std::move(update)] {
            return failureOf([&] { session.sendClipboardUpdate(within(30s), pin_, update); });
        });
    }

    test::TestPhone secondPhone_;
    std::shared_ptr<ClientSession> phone_session_;
};

TEST_F(ShareTest, ClipboardFetchesAndUpdatesWaitForTheSwitchAndTheHostApp) {
    // With sharing still off, both directions fail without the host app taking a request. The
    // fetch names the reason, while the update reports just an invalid response.
    EXPECT_EQ(failureOf([&] { phone_session_->fetchClipboard(within(30s)); }),
              "clipboard transfer is unavailable");
    EXPECT_EQ(sendingClipboard(*phone_session_, clipboardText("hi")).get(),
              "clipboard update response was invalid");

    server_->setClipboardAvailable(true);
    // Setting the same value again must not send a second event. The last check of this test
    // proves it: the next event read there already carries the value false, where a duplicate
    // would have carried true.
    server_->setClipboardAvailable(true);
    ServerEvent switched = phone_session_->receiveServerEvent(within(30s));
    EXPECT_EQ(switched.kind, "clipboard-availability-changed");
    EXPECT_TRUE(switched.clipboardAvailable);
    EXPECT_TRUE(server_->status().clipboardAvailable);
    EXPECT_EQ(phone_session_->sourceCatalog(within(30s)).clipboardAvailable, true);

    // A fetch: the host app's text comes back; the same id cannot be answered twice.
    auto fetched =
        std::async(std::launch::async, [&] { return phone_session_->fetchClipboard(within(30s)); });
    // The fetch is now in the host app's hands and its thread is blocked. It stays pending through
    // the three refused answers below, until the valid one is given.
    const ClipboardRequest fetch = nextClipboard();
    EXPECT_EQ(fetch.action, "fetch");
    // The id stands for the phone that asked. The update sent later by the same phone must carry
    // the same one.
    EXPECT_FALSE(fetch.controllerID.empty());
    EXPECT_FALSE(fetch.update);
    // A refusal may not carry just any code: "busy" is turned down here, while "too-large" and an
    // empty code are accepted further down.
    EXPECT_EQ(failureOf([&] {
                  server_->completeClipboardRequest(fetch.requestID, false, std::nullopt, "busy");
              }),
              "clipboard result is invalid");
    // The same "too-large" code that is valid with a refusal is invalid together with success.
    EXPECT_EQ(failureOf([&] {
                  server_->completeClipboardRequest(fetch.requestID, true, std::nullopt,
                                                    "too-large");
              }),
              "clipboard result is invalid");
    // Files are valid in an update from the phone, but not in the answer to a fetch.
    ClipboardUpdate files{"f", {}, {{"a.txt", toBytes("x")}}};
    EXPECT_EQ(
        failureOf([&] { server_->completeClipboardRequest(fetch.requestID, true, files, ""); }),
        "clipboard result is invalid");
    // The markup characters in the text check that it comes back unchanged after the round trip.
    ClipboardUpdate answer = clipboardText("from the computer <&>");
    server_->completeClipboardRequest(fetch.requestID, true, answer, "");
    answer.clear();  // the host kept its own copy
    EXPECT_EQ(fetched.get(), clipboardText("from the computer <&>"));
    EXPECT_EQ(failureOf([&] {
                  server_->completeClipboardRequest(fetch.requestID, true, std::nullopt, "");
              }),
              "clipboard request was not found");

    // An empty Mac clipboard; then the host app's "too-large" refusal.
    auto empty =
        std::async(std::launch::async, [&] { return phone_session_->fetchClipboard(within(30s)); });
    // Success without an update means that the clipboard is empty. The phone's fetch then returns
    // no value instead of failing.
    server_->completeClipboardRequest(nextClipboard().requestID, true, std::nullopt, "");
    EXPECT_FALSE(empty.get());
    auto refused = std::async(std::launch::async, [&] {
        return failureOf([&] { phone_session_->fetchClipboard(within(30s)); });
    });
    server_->completeClipboardRequest(nextClipboard().requestID, false, std::nullopt, "too-large");
    EXPECT_EQ(refused.get(), "The computer's clipboard text exceeds the 4 MiB transfer limit.");

    // An update: the phone's files reach the host app; a code or update in the answer is dropped.
    const ClipboardUpdate sent{"clip-9", {}, {{"notes.txt", toBytes("one")}, {"empty", {}}}};
    // The second of the two files has no content. Comparing the whole update below shows that a
    // zero-length file keeps its name and place in the list.
    auto sending = sendingClipboard(*phone_session_, sent);
    const ClipboardRequest update = nextClipboard();
    EXPECT_EQ(update.action, "update");
    EXPECT_EQ(update.controllerID, fetch.controllerID);
    EXPECT_EQ(update.update, sent);
    server_->completeClipboardRequest(update.requestID, true, clipboardText("ignored"), "");
    EXPECT_EQ(sending.get(), "no error");
    // A refusal by the host app gives the phone the same message as an update sent while sharing
    // was off, so the phone cannot tell the two apart by it.
    auto declined = sendingClipboard(*phone_session_, clipboardText("no"));
    server_->completeClipboardRequest(nextClipboard().requestID, false, std::nullopt, "");
    EXPECT_EQ(declined.get(), "clipboard update response was invalid");

    // The phone's own checks come first.
    EXPECT_EQ(failureOf([&] {
                  phone_session_->sendClipboardUpdate(within(30s), pin_, clipboardText(""));
              }),
              "clipboard update is invalid");
    // The update is meant for the computer with the given pin. A pin that differs from the
    // connected host's, here by one added character, stops the update, so that a clipboard meant
    // for one computer does not go to another.
    EXPECT_EQ(failureOf([&] {
                  phone_session_->sendClipboardUpdate(within(30s), pin_ + "x", clipboardText("a"));
              }),
              "clipboard host changed; send again to the selected computer");

    // Switching sharing off leaves a taken fetch pending.
    auto late =
        std::async(std::launch::async, [&] { return phone_session_->fetchClipboard(within(30s)); });
    // The request has to be taken before sharing is switched off, since the rule tested is about a
    // fetch the host app already holds.
    const ClipboardRequest pending = nextClipboard();
    server_->setClipboardAvailable(false);
    server_->completeClipboardRequest(pending.requestID, true, clipboardText("still"), "");
    EXPECT_EQ(late.get(), clipboardText("still"));
    // This is the second availability event the phone reads: the first was true, this one is
    // false, with nothing between them.
    EXPECT_EQ(phone_session_->receiveServerEvent(within(30s)).clipboardAvailable, false);
}

TEST_F(ShareTest, ClipboardTimeLimitsSizesAndUpdateSlots) {
    server_->setClipboardAvailable(true);
    // Not taken within 1 s, or taken and not answered within 30 s: the phone hears "busy".
    for (bool take : {false, true}) {
        // The fetch starts anew in each round. Both rounds end in the same message for the phone,
        // although different limits ended them.
        auto fetched = std::async(std::launch::async, [&] {
            return failureOf([&] { phone_session_->fetchClipboard(within(30s)); });
        });
        std::string taken;
        // Taking the request before the clock moves puts it under the 30 s limit. Left until
        // later, it would fall to the 1 s limit and both rounds would test the same thing.
        if (take) taken = nextClipboard().requestID;
        advanceUntilReady(fetched);
        EXPECT_EQ(fetched.get(), "The computer did not answer the clipboard request. Try again.")
            << take;
        // Once the limit has passed the host has forgotten the id, so an answer that comes late is
        // refused. In the round without taking there is no id to try.
        if (take) {
            EXPECT_EQ(failureOf([&] {
                          server_->completeClipboardRequest(taken, true, std::nullopt, "");
                      }),
                      "clipboard request was not found");
        }
    }

    // A text whose reply would not fit a control reply is refused as too large.
    auto fetched = std::async(std::launch::async, [&] {
        return failureOf([&] { phone_session_->fetchClipboard(within(30s)); });
    });
    // The text has 1,600,000 bytes, well below the 4 MiB (4,194,304 bytes) named in the message,
    // so it is the size of the reply that decides. The host app's call itself succeeds; it is the
    // phone that hears the refusal.
    server_->completeClipboardRequest(nextClipboard().requestID, true,
                                      clipboardText(std::string(1600000, 'x')), "");
    EXPECT_EQ(fetched.get(), "The computer's clipboard text exceeds the 4 MiB transfer limit.");

    // Two update streams run at once for the whole host; a third is cancelled, not queued.
    auto second = secondPhone();
    auto first = sendingClipboard(*phone_session_, clipboardText("one"));
    // Taking the first request before the second is sent ties each id to its phone. It also makes
    // sure that both slots are in use when the third update goes out.
    const ClipboardRequest one = nextClipboard();
    auto other = sendingClipboard(*second, clipboardText("two"));
    const ClipboardRequest two = nextClipboard();
    // The test does not fix the wording of this failure, just that the update does not succeed.
    // The 300 ms wait after it shows that the host app was not handed the third update either.
    EXPECT_NE(sendingClipboard(*phone_session_, clipboardText("three")).get(), "no error");
    EXPECT_FALSE(
        server_->receiveClipboardRequest(withTimeout(Context::background(), 300ms).context));
    server_->completeClipboardRequest(one.requestID, true, std::nullopt, "");
    server_->completeClipboardRequest(two.requestID, true, std::nullopt, "");
    EXPECT_EQ(first.get(), "no error");
    EXPECT_EQ(other.get(), "no error");
    // The slots are free again.
    auto again = sendingClipboard(*second, clipboardText("four"));
    server_->completeClipboardRequest(nextClipboard().requestID, true, std::nullopt, "");
    EXPECT_EQ(again.get(), "no error");
}

// ---- Application menus ----------------------------------------------------------------------

ApplicationMenuSnapshot menuSnapshot(const std::string& sessionID) {
    // A small valid menu for the given session. The id has to be the one from the host's request,
    // because the host refuses a snapshot made for another session.
    ApplicationMenuSnapshot snapshot;
    snapshot.sessionID = sessionID;
    snapshot.applicationName = "Notes";
    // One "File" menu holds two commands with a separator between them. The commands alone have
    // ids, "open" and "close", which is what an invocation names; the menu and the separator leave
    // theirs empty.
    snapshot.items = {{"",
                       "menu",
                       "File",
                       true,
                       "off",
                       "",
                       {
                           {"open", "command", "Open…", true, "off", "⌘O", {}},
                           {"", "separator", "", false, "off", "", {}},
                           {"close", "command", "Close", true, "on", "", {}},
                       }}};
    return snapshot;
}

// The error code of a raw menu request's reply.
std::string menuReplyCode(ClientSession& session, std::string_view request) {
    // Sends the request as plain JSON and reads the reply directly. fetchApplicationMenu would
    // turn a refusal into a sentence for the user, while this shows the host's own code. A reply
    // without an error code gives an empty string.
    SecureBuffer reply = session.exchange(within(30s), SecureBuffer(asBytes(request)));
    auto document = json::Document::parse(asText(reply.view()));
    auto code = document.root().find("errorCode");
    return code ? std::string(code->asString()) : std::string();
}

// Names no source, so the tests rely on the selection the phone made earlier.
constexpr std::string_view rawMenuFetch = R"({"type":"application-menu"})";

// Adds what a menu needs: the phone has selected window "w1" and the host accepts input. Without
// input the host offers no menu, as the end of TheHostRefusesWhatNoLongerHolds shows.
class MenuTest : public ShareTest {
  protected:
    void SetUp() override {
        ShareTest::SetUp();
        phone_session_->selectSource(within(30s), "w1");
        server_->setInputAvailable(true);
    }

    // A menu session of the phone, accepted by the host app.
    ApplicationMenuSnapshot openedMenu() {
        auto fetched = std::async(
            std::launch::async, [&] { return phone_session_->fetchApplicationMenu(within(30s)); });
        // The host makes up the session id and hands it over with the request. Putting it into the
        // snapshot is what makes the answer acceptable, and the returned snapshot carries it for
        // later invocations.
        const ApplicationMenuRequest request = nextMenu();
        server_->completeApplicationMenuRequest(request.requestID, true, "",
                                                menuSnapshot(request.menuSessionID));
        return fetched.get();
    }

    std::future<std::string> invoking(const std::string& sessionID, const std::string& itemID) {
        // Both ids are captured by value, because the thread may still need them after the
        // caller's strings are gone.
        return std::async(std::launch::async, [=, this] {
            return failureOf(
                [&] { phone_session_->invokeApplicationMenuItem(within(30s), sessionID, itemID); });
        });
    }

    // Starts the raw fetch on its own thread, so that the test can take, answer or abandon the
    // request and then read the code from the future.
    std::future<std::string> fetchingMenuCode() {
        return std::async(std::launch::async,
                          [&] { return menuReplyCode(*phone_session_, rawMenuFetch); });
    }
};

TEST_F(MenuTest, ASnapshotServesOneInvocationOfItsCommands) {
    auto fetched = std::async(std::launch::async,
                              [&] { return phone_session_->fetchApplicationMenu(within(30s)); });
    const ApplicationMenuRequest request = nextMenu();
    EXPECT_EQ(request.action, "snapshot");
    EXPECT_EQ(request.sourceID, "w1");
    // The session id has the form of a request id. The last check of this test relies on that:
    // "short" lacks the form and gets a different message from a well-formed id that is no longer
    // valid.
    EXPECT_TRUE(validRequestID(request.menuSessionID));
    EXPECT_TRUE(request.itemID.empty());
    server_->completeApplicationMenuRequest(request.requestID, true, "",
                                            menuSnapshot(request.menuSessionID));
    const ApplicationMenuSnapshot snapshot = fetched.get();
    EXPECT_EQ(snapshot, menuSnapshot(request.menuSessionID));
    EXPECT_EQ(failureOf([&] {
                  server_->completeApplicationMenuRequest(request.requestID, true, "", snapshot);
              }),
              "application menu request was not found");

    auto invoked = invoking(snapshot.sessionID, "close");
    const ApplicationMenuRequest invoke = nextMenu();
    EXPECT_EQ(invoke.action, "invoke");
    EXPECT_EQ(invoke.itemID, "close");
    EXPECT_EQ(invoke.menuSessionID, snapshot.sessionID);
    EXPECT_EQ(invoke.sourceID, "w1");
    // A snapshot belongs to a fetch, so it is invalid as the answer to an invocation. Unlike a bad
    // clipboard answer, this one ends the request: the phone's call fails without another answer
    // and without the clock moving.
    EXPECT_EQ(failureOf([&] {
                  server_->completeApplicationMenuRequest(invoke.requestID, true, "", snapshot);
              }),
              "application menu result is invalid");
    EXPECT_EQ(invoked.get(), "application menus are unavailable for this stream");

    // The session was used up by that invocation, whatever its outcome.
    EXPECT_EQ(invoking(snapshot.sessionID, "open").get(),
              "the application menu changed; open it again");

    // Unknown items and a session over 30 s old are refused too; a good one runs.
    const ApplicationMenuSnapshot next = openedMenu();
    // The host compares the item with the snapshot it passed on, so an unknown id is refused
    // without the host app taking a request.
    EXPECT_EQ(invoking(next.sessionID, "missing").get(),
              "the application menu changed; open it again");
    const ApplicationMenuSnapshot old = openedMenu();
    hostClock_.advance(menuSessionLifetime + 1s);
    EXPECT_EQ(invoking(old.sessionID, "open").get(), "the application menu changed; open it again");
    const ApplicationMenuSnapshot fresh = openedMenu();
    auto good = invoking(fresh.sessionID, "open");
    // The text given along with success has no effect: the phone's call simply succeeds.
    server_->completeApplicationMenuRequest(nextMenu().requestID, true, "ignored", std::nullopt);
    EXPECT_EQ(good.get(), "no error");

    EXPECT_EQ(
        failureOf([&] { phone_session_->invokeApplicationMenuItem(within(30s), "short", "open"); }),
        "application menu invocation is invalid");
}

TEST_F(MenuTest, TheHostRefusesWhatNoLongerHolds) {
    // One request per connection at a time.
    auto first = fetchingMenuCode();
    // Taking the first request proves that it has reached the host before the second one is sent.
    // Otherwise the two could arrive in either order.
    const ApplicationMenuRequest taken = nextMenu();
    EXPECT_EQ(menuReplyCode(*phone_session_, rawMenuFetch), "menu-unavailable");
    // A snapshot for another session: the phone hears "invalid-result".
    EXPECT_EQ(failureOf([&] {
                  // The snapshot is well formed and its id has the right form, but it is not this
                  // request's id. The host app gets an exception and the phone gets its reply at
                  // once.
                  server_->completeApplicationMenuRequest(taken.requestID, true, "",
                                                          menuSnapshot(newRequestID()));
              }),
              "application menu result is invalid");
    EXPECT_EQ(first.get(), "invalid-result");

    // A refusal without a code, and the host app's own code.
    for (std::string code : {"", "app-busy"}) {
        // An empty code is replaced by "menu-unavailable", while "app-busy" reaches the phone as
        // given.
        auto refused = fetchingMenuCode();
        server_->completeApplicationMenuRequest(nextMenu().requestID, false, code, std::nullopt);
        EXPECT_EQ(refused.get(), code.empty() ? "menu-unavailable" : code);
    }

    // Another selection answers "source-changed".
    auto reselected = fetchingMenuCode();
    // The request is taken first so that the new selection meets one already in the host app's
    // hands. From here on the phone has "w2" selected.
    const ApplicationMenuRequest stale = nextMenu();
    phone_session_->selectSource(within(30s), "w2");
    EXPECT_EQ(reselected.get(), "source-changed");
    EXPECT_EQ(failureOf([&] {
                  server_->completeApplicationMenuRequest(stale.requestID, true, "",
                                                          menuSnapshot(stale.menuSessionID));
              }),
              "application menu request was not found");

    // A catalog change of the watched application's window ends its session.
    const ApplicationMenuSnapshot opened = openedMenu();
    // The menu just opened belongs to "w2", the phone's present selection. Its bundle identifier
    // changes from com.example.mail to com.example.other while id, title and size stay the same,
    // so the change of application alone ends the session.
    SourceCatalog catalog;
    catalog.availability = "ready";
    catalog.sources = {{"w1", "window", 1280, 800, 2, "com.example.notes", "Notes", true, {}},
                       {"w2", "window", 1280, 800, 2, "com.example.other", "Mail", false, {}}};
    server_->setSourceCatalog(catalog);
    EXPECT_EQ(invoking(opened.sessionID, "open").get(),
              "the application menu changed; open it again");

    // Switching input off answers a pending request "input-disabled" and ends every session.
    const ApplicationMenuSnapshot kept = openedMenu();
    // There are now two things for the switch to end: the session kept from the finished fetch and
    // this new request, still unanswered.
    auto disabled = fetchingMenuCode();
    const ApplicationMenuRequest pending = nextMenu();
    server_->setInputAvailable(false);
    EXPECT_EQ(disabled.get(), "input-disabled");
    // Input is switched on again before the invocation, so its failure comes from the lost session
    // and not from input being off.
    server_->setInputAvailable(true);
    EXPECT_EQ(invoking(kept.sessionID, "open").get(),
              "the application menu changed; open it again");
    EXPECT_EQ(failureOf([&] {
                  server_->completeApplicationMenuRequest(pending.requestID, false, "",
                                                          std::nullopt);
              }),
              "application menu request was not found");

    // Without input there is no menu at all.
    server_->setInputAvailable(false);
    EXPECT_EQ(failureOf([&] { phone_session_->fetchApplicationMenu(within(30s)); }),
              "application menus are unavailable for this stream");
}

TEST_F(MenuTest, UnansweredRequestsEndAtTheirLimits) {
    // Not taken within 1 s.
    auto busy = fetchingMenuCode();
    // Nobody takes the request, so the short limit ends it. The code differs from the
    // "host-timeout" below, which tells a host app that is not listening from one that is slow.
    advanceUntilReady(busy);
    EXPECT_EQ(busy.get(), "host-busy");

    // A snapshot taken and not answered within 10 s.
    auto slow = fetchingMenuCode();
    // Taking the request moves it from the 1 s limit to the 10 s one. Without this line the code
    // would be "host-busy" again.
    const ApplicationMenuRequest taken = nextMenu();
    advanceUntilReady(slow);
    EXPECT_EQ(slow.get(), "host-timeout");
    EXPECT_EQ(failureOf([&] {
                  server_->completeApplicationMenuRequest(taken.requestID, true, "",
                                                          menuSnapshot(taken.menuSessionID));
              }),
              "application menu request was not found");

    // An invocation taken and not answered within 5 s may have run.
    const ApplicationMenuSnapshot snapshot = openedMenu();
    auto invoked = invoking(snapshot.sessionID, "open");
    // The request is taken and dropped on purpose: the host app has it but gives no answer. The
    // phone must therefore not report a plain refusal, since repeating the command could run it
    // twice.
    nextMenu();
    advanceUntilReady(invoked);
    EXPECT_EQ(invoked.get(), "the computer did not confirm whether the menu command ran");
}

}  // namespace
}  // namespace corvane::transport
