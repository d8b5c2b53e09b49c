// Notifications and links: the push status and exchange records, the controller's notification
// calls against envelopes the library never gives and a library call that blocks until released
// (a fake export table, named so), and the same calls against the real library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>

#include "content_host.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport-bridge/notifications.hpp"
#include "fake_exports.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

using testing::ContentHost;
using testing::failureOf;
using testing::FakeTransportExports;
using testing::runOnController;

// The text is copied into a string because the error it comes from is gone at the end of this
// statement.
const std::string invalidAnswer = TransportBridgeError::invalidResponse().what();
const std::string noHost = "The Corvane host session is not running";

TEST(NotificationRecords, OptionalListsReadAbsentAndAProviderNeedsItsFlags) {
    const auto result = json::decode<NotificationsExchangeResult>(
        R"({"messages":null,"provider":{"configured":true,"enabledSandbox":false,)"
        R"("enabledProduction":true},"hostID":"h","revision":4,"error":""})");
    // Messages was null and events was absent; both read as an unset list, which is different from
    // an empty one.
    EXPECT_FALSE(result.messages || result.events);
    ASSERT_TRUE(result.provider.has_value());
    EXPECT_FALSE(result.provider->devices.has_value());
    EXPECT_TRUE(result.provider->enabledProduction);
    EXPECT_EQ(json::decode<NotificationsExchangeResult>(json::encode(result)), result);

    // The first lacks the configured flag. The second has all three flags, so its failure comes
    // from the device entry inside the list.
    for (const std::string provider :
         {R"({"enabledSandbox":false,"enabledProduction":false})",
          R"({"configured":true,"enabledSandbox":false,"enabledProduction":false,)"
          R"("devices":[{"clientID":"c","environment":"sandbox","authorized":true}]})"}) {
        EXPECT_THROW(json::decode<NotificationsProviderStatus>(provider), json::DecodeError)
            << provider;
    }
    // An id and an address alone do not make a link to open; the record needs more than these two.
    EXPECT_THROW(json::decode<RemoteURLOpen>(R"({"id":"a","url":"https://a.b"})"),
                 json::DecodeError);
}

// ---- A fake table --------------------------------------------------------------------------

// What the fake exchange saw, and the switch that lets it return.
struct ExchangeState {
    std::mutex mutex;
    // Signalled when the exchange is entered, cancelled or released. The waiters share it, so each
    // checks its own flags after waking.
    std::condition_variable changed;
    bool entered = false;
    bool cancelled = false;
    bool released = false;
    // A count beside the flag, so that a second cancel of the same call would show.
    int cancels = 0;
    std::string registeredPin;
    std::string exchange;
    // The envelope to return when the call is not cancelled.
    std::string answer;
};
// One state for the process, reached through a function because the table's plain function
// pointers cannot carry a reference to it. Only one fake can therefore be in use at a time.
ExchangeState& exchangeState() {
    static ExchangeState state;
    return state;
}

// Replaces three table entries so that a test can hold a library call open. A test constructs it
// first, starts a call, waits for entry if it wants to act during the call, and then cancels or
// releases.
struct FakeNotificationExports : FakeTransportExports {
    explicit FakeNotificationExports(std::string answer) {
        ExchangeState& state = exchangeState();
        std::lock_guard lock(state.mutex);
        // The state outlives each fake, so the flags are cleared here. A released flag left from
        // the previous test would let the next exchange return at once.
        state.entered = state.cancelled = state.released = false;
        state.cancels = 0;
        state.registeredPin.clear();
        state.exchange.clear();
        state.answer = std::move(answer);
        // Answers with success so that the controller goes on to the exchange, and keeps the pin
        // for the tests to compare.
        table.beginClientOperation = [](const char* pin, const char*) {
            exchangeState().registeredPin = pin;
            return result(R"({"ok":true})");
        };
        table.cancelClientOperation = [](const char*) {
            ExchangeState& state = exchangeState();
            std::lock_guard lock(state.mutex);
            state.cancelled = true;
            ++state.cancels;
            state.changed.notify_all();
        };
        // Keeps the request text, reports that it was entered and then blocks, which is what gives
        // a test time to stop it. The lock is given up while it waits, so cancel and release can
        // get in.
        table.notificationExchange = [](const char*, const char* exchange) {
            ExchangeState& state = exchangeState();
            std::unique_lock lock(state.mutex);
            state.exchange = exchange;
            state.entered = true;
            state.changed.notify_all();
            // The flags are checked before the first wait, so a release made before the call is
            // not lost and the exchange then does not block at all.
            state.changed.wait(lock, [&] { return state.cancelled || state.released; });
            // Cancellation wins if both flags are set, so a release after a cancel does not change
            // the outcome.
            return result(state.cancelled
                              ? R"({"ok":false,"errorCode":"canceled","error":"cancelled"})"
                              : state.answer);
        };
    }
    // Lets the exchange return at once.
    void release() {
        // May be called before the exchange starts; the flag stays set until the next fake is
        // constructed.
        ExchangeState& state = exchangeState();
        std::lock_guard lock(state.mutex);
        state.released = true;
        state.changed.notify_all();
    }
    void awaitEntered() {
        ExchangeState& state = exchangeState();
        std::unique_lock lock(state.mutex);
        // Gives up after 30 seconds. The assertion returns from this helper only, so a test goes
        // on past a timeout with the failure recorded.
        ASSERT_TRUE(
            state.changed.wait_for(lock, std::chrono::seconds(30), [&] { return state.entered; }));
    }
};

TEST(NotificationCalls, AnExchangeIsCancellableExactlyWhenItWaits) {
    struct Case {
        // Unset means that the exchange does not wait. Zero is a set value and counts as waiting,
        // so the first two cases differ although neither asks for any time.
        std::optional<std::int64_t> waitSeconds;
        bool endsCancelled;
    };
    for (const Case c : {Case{std::nullopt, false}, Case{0, true}, Case{5, true}}) {
        FakeNotificationExports fake(R"({"ok":true,"notificationResult":{"hostID":"h"}})");
        core::NotificationsExchange exchange;
        exchange.expectedHostID = "h";
        exchange.waitSeconds = c.waitSeconds;
        std::stop_source stop;
        // The lambda refers to the locals of this iteration, so its result has to be collected
        // before the iteration ends.
        auto running = std::async(std::launch::async, [&] {
            return failureOf(
                TransportController::shared().notificationExchange(exchange, stop.get_token()));
        });
        // The stop must come after the call has entered the library. An earlier one could end the
        // call before it got there, and the cancel count would prove nothing.
        fake.awaitEntered();
        // The stop reaches the library at once, or not at all.
        stop.request_stop();
        // A stop request runs its registered callbacks before it returns, so the count can be read
        // without waiting: 1 when a wait was given, 0 when none was.
        EXPECT_EQ(exchangeState().cancels, c.endsCancelled ? 1 : 0);
        // Needed for the case without a wait, whose exchange is still blocked here. The cancelled
        // ones have already been let go.
        fake.release();
        EXPECT_EQ(running.get(), c.endsCancelled ? TransportCancellation().what() : "no error");
        const auto sent = nlohmann::json::parse(exchangeState().exchange);
        EXPECT_EQ(sent.at("type"), "notification-sync");
        // The member is written exactly when it was set, so a wait of 0 is sent and not dropped as
        // a default.
        EXPECT_EQ(sent.contains("waitSeconds"), c.waitSeconds.has_value());
    }
}

TEST(NotificationCalls, AnExchangeWithoutAMacRunsOnTheEmptyPinAndRecordsNoLiveness) {
    FakeNotificationExports fake(R"({"ok":true,"notificationResult":{"waitSeconds":8}})");
    // Released in advance, so the call passes through the fake without blocking.
    fake.release();
    const NotificationsExchangeResult result =
        runOnController(TransportController::shared().notificationExchange({}));
    // The answer names no host and is still accepted, because this exchange expected none. The
    // next test shows the same omission refused once a Mac is expected.
    EXPECT_EQ(result.waitSeconds, 8);
    EXPECT_EQ(exchangeState().registeredPin, "");
    EXPECT_FALSE(RemoteLiveness::lastSuccess("").has_value());
}

TEST(NotificationCalls, AnswersWithoutTheirMemberOrFromAnotherMacAreInvalid) {
    const std::string interactionResult = R"("interaction":{"nextCursor":"c"})";
    struct Case {
        std::string answer;
        std::string outcome;
    };
    // A random pin has no success recorded by another test, so the liveness found after the loop
    // can only come from these exchanges.
    const std::string pin = "notify-fake-" + Uuid::random().text();
    // In order: the right host, the pin with an x added, no host at all, no interaction, and no
    // result at all. Only the first has both the expected host and the needed member.
    const Case interactions[] = {
        {R"({"ok":true,"notificationResult":{"hostID":")" + pin + R"(",)" + interactionResult +
             "}}",
         "no error"},
        {R"({"ok":true,"notificationResult":{"hostID":")" + pin + R"(x",)" + interactionResult +
             "}}",
         invalidAnswer},
        {R"({"ok":true,"notificationResult":{)" + interactionResult + "}}", invalidAnswer},
        {R"({"ok":true,"notificationResult":{"hostID":")" + pin + R"("}})", invalidAnswer},
        {R"({"ok":true})", invalidAnswer},
    };
    for (const Case& c : interactions) {
        // A new fake for each case resets the recorded pin and request, so the checks below see
        // only this call.
        FakeNotificationExports fake(c.answer);
        fake.release();
        // An interaction travels through the same exchange entry as a sync, with the pin as the
        // host it expects.
        EXPECT_EQ(failureOf(TransportController::shared().interaction({"i1", {}, {}}, pin)),
                  c.outcome)
            << c.answer;
        EXPECT_EQ(exchangeState().registeredPin, pin);
        // An interaction carries only its request.
        const auto sent = nlohmann::json::parse(exchangeState().exchange);
        EXPECT_EQ(sent.at("interaction").at("id"), "i1");
        EXPECT_FALSE(sent.contains("waitSeconds"));
    }
    // Any answer the library gave successfully counts as an exchange with that Mac.
    EXPECT_TRUE(RemoteLiveness::lastSuccess(pin).has_value());

    FakeTransportExports fake;
    // These three succeed but lack something needed: the level has no member beyond ok, the status
    // has a result without a provider, and the configured provider has no configured flag.
    fake.table.notificationLevel = [](const char*, const char*, const char*, const char*) {
        return FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.notificationProviderStatus = [] {
        return FakeTransportExports::result(R"({"ok":true,"notificationResult":{"hostID":"h"}})");
    };
    fake.table.configureNotificationProvider = [](const char*) {
        return FakeTransportExports::result(
            R"({"ok":true,"notificationResult":{"provider":{"enabledSandbox":false,)"
            R"("enabledProduction":false}}})");
    };
    TransportController& bridge = TransportController::shared();
    EXPECT_EQ(failureOf(bridge.notificationLevel("c", "custom_message", "", "")), invalidAnswer);
    EXPECT_EQ(failureOf(bridge.notificationProviderStatus()), invalidAnswer);
    EXPECT_EQ(failureOf(bridge.configureNotificationProvider("{}")), invalidAnswer);
    // Results are released even when the call ends in an error.
    EXPECT_EQ(FakeTransportExports::released(), FakeTransportExports::handedOut());
}

// ---- The real library --------------------------------------------------------------------------

TEST(NotificationsWithoutAHost, OnlyClearingTheRelayAddressesSucceeds) {
    TransportController& bridge = TransportController::shared();
    // Blank addresses with both flags off are accepted while no host runs, and the answer is a
    // full status record with everything off.
    const NotificationsProviderStatus cleared =
        runOnController(bridge.configureNotificationProvider(
            R"({"sandboxRelayURL":"","productionRelayURL":"","enabledSandbox":false,)"
            R"("enabledProduction":false})"));
    EXPECT_FALSE(cleared.configured || cleared.enabledSandbox || cleared.enabledProduction);
    // The device list may be absent or empty here; both count as no devices.
    EXPECT_TRUE(cleared.devices.value_or(std::vector<NotificationsDeviceStatus>{}).empty());
    // Giving even one relay address needs a running host, so this fails where the clearing above
    // passed.
    EXPECT_EQ(failureOf(bridge.configureNotificationProvider(
                  R"({"sandboxRelayURL":"https://relay.example.com","productionRelayURL":""})")),
              noHost);
    EXPECT_EQ(failureOf(bridge.notificationProviderStatus()), noHost);
    EXPECT_EQ(failureOf(bridge.notificationLevel("c", "custom_message", "", "")), noHost);
}

class NotificationsOnTheLibrary : public ContentHost {};

TEST_F(NotificationsOnTheLibrary, HostCallsAnswerWithTheirRecordsOrSentences) {
    const NotificationsProviderStatus status =
        runOnController(bridge().notificationProviderStatus());
    EXPECT_FALSE(status.configured);
    // Only requires that some level comes back; the text itself is not fixed by this test.
    EXPECT_FALSE(
        runOnController(bridge().notificationLevel(clientID(), "custom_message", "", "")).empty());
    // An unknown category is refused with the library's own sentence, not with the general invalid
    // answer.
    EXPECT_EQ(failureOf(bridge().notificationLevel(clientID(), "frob", "", "")),
              "Unknown notification category");
    // A lone brace cannot be parsed, and it is reported as a bad configuration instead of a JSON
    // error.
    EXPECT_EQ(failureOf(bridge().configureNotificationProvider("{")),
              "Invalid notification provider configuration");
}

TEST_F(NotificationsOnTheLibrary, ATrustedLinkIsAMessageAndALinkIsOpenedOnce) {
    // Sent as a link, yet the delivery comes back as a message. Its address must not be queued for
    // opening, which the first take further down confirms by finding nothing.
    const ContentResult trusted = runOnController(bridge().trustedNotification(
        clientID(), R"({"action":"link","category":"custom_message","title":"Build","body":"done",)"
                    R"("url":"https://a.example"})"));
    ASSERT_TRUE(trusted.delivery.has_value());
    EXPECT_EQ(trusted.delivery->action, "message");

    // The phone's sync brings the message, from this Mac.
    core::NotificationsExchange exchange;
    // With the pin as the expected host, an answer from another Mac would be refused.
    exchange.expectedHostID = pin_;
    const NotificationsExchangeResult synced =
        runOnController(bridge().notificationExchange(exchange));
    EXPECT_EQ(synced.hostID, pin_);
    ASSERT_TRUE(synced.messages.has_value());
    // The message is searched for by its delivery id, so the test does not depend on its position
    // or on what else the sync brings.
    bool found = false;
    for (const DeliverySummary& message : *synced.messages)
        found |= message.id == trusted.delivery->id;
    EXPECT_TRUE(found);
    EXPECT_TRUE(RemoteLiveness::lastSuccess(pin_).has_value());

    EXPECT_FALSE(runOnController(bridge().takeURLOpen(pin_)).has_value());
    // The same action through the content command does queue the address, and the delivery id ties
    // the opened link to this command.
    const ContentResult link = runOnController(
        bridge().contentCommand(clientID(), R"({"action":"link","url":"https://example.com/x"})"));
    ASSERT_TRUE(link.delivery.has_value());
    const std::optional<RemoteURLOpen> opened = runOnController(bridge().takeURLOpen(pin_));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->id, link.delivery->id);
    EXPECT_EQ(opened->url, "https://example.com/x");
    // Taking a link removes it, so a second take finds none.
    EXPECT_FALSE(runOnController(bridge().takeURLOpen(pin_)).has_value());
    // A pin without a session is an error, unlike a session that has no link waiting.
    EXPECT_EQ(failureOf(bridge().takeURLOpen("no-such-pin")),
              "A Corvane client session is not running");
}

// The Mac's refusal of an unknown interaction comes back as the interaction's result.
TEST_F(NotificationsOnTheLibrary, AnInteractionIsAnsweredByThisMac) {
    // The call itself succeeds: the refusal arrives as a value in the error member, so callers
    // have to look there as well as handle exceptions.
    const core::InteractionResult answer =
        runOnController(bridge().interaction({std::string(32, 'a'), {}, {}}, pin_));
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_EQ(answer.error->code, "unknown_interaction");
    EXPECT_FALSE(answer.snapshot.has_value());
}

}  // namespace
}  // namespace corvane::transport_bridge
