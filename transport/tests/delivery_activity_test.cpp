// Activity interests, activity updates and widget pushes on a real host with a paired test phone,
// through the provider in force and the fake relay on 127.0.0.1; and the push in flight that a
// settings change, a cancellation or an expiry stops.
#include <cctype>
#include <cstdio>
#include <future>
#include <string>

#include "corvane/transport/delivery_activity.hpp"
#include "corvane/transport/delivery_sync.hpp"
#include "relay_host_fixture.hpp"

namespace corvane::transport::relay_test {
namespace {

using namespace std::chrono_literals;

const std::string activitySession = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

std::string upperCased(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string sessionNumber(int index) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-0000-0000-000000000000", index);
    return text;
}

// The relay answers notification pushes and image uploads itself, so what the tests see and
// script are the activity updates and widget lists.
class ActivityTest : public RelayHostTest {
  protected:
    ActivityTest() { answeredByRelay_ = "/v1/notifications,/v1/attachments"; }

    bool interested(std::string_view sessionID) {
        return withQueue([&](DeliveryQueue&) {
            return activityInterestedLocked(*server_, phone_.clientID, sessionID);
        });
    }

    // The status of an activity update, or the error's sentence.
    std::string update(std::string state, std::string sessionID = activitySession,
                       const Context& ctx = Context::background()) {
        ContentCommand command;
        command.action = "activity-update";
        command.sessionID = std::move(sessionID);
        command.state = std::move(state);
        command.sinceUnix = 1700000000;
        try {
            return pushActivityUpdate(*server_, ctx, phone_.clientID, command).activity->status;
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Presents an open question to the phone; gives its delivery id.
    std::string presentQuestion(std::string eventID) {
        ContentCommand present;
        present.action = "interaction-present";
        present.document = InteractionDocument::decodeStrictly(
            R"({"schemaVersion":1,"title":"Deploy?","fields":{"env":{"type":"choice","label":"Env","required":true,"options":[{"id":"prod","label":"Prod"}]}},"body":{"type":"stack","id":"root","children":[{"type":"input","id":"i1","field":"env"},{"type":"actions","id":"a1","actions":["go"]}]},"actions":{"go":{"type":"submit","label":"Go","fields":["env"]}}})");
        present.eventID = std::move(eventID);
        return waitInteraction(*server_, Context::background(), phone_.clientID, present)
            .interaction->snapshot->id;
    }
};

TEST_F(ActivityTest, InterestsAreLowerCaseBoundedAndLastEightHours) {
    noteActivityInterest(*server_, phone_.clientID, upperCased(activitySession));
    noteActivityInterest(*server_, phone_.clientID, activitySession.substr(0, 35));
    EXPECT_TRUE(interested(activitySession));
    EXPECT_FALSE(interested(activitySession.substr(0, 35)));

    for (int index = 0; index < 70; ++index) {
        noteActivityInterest(*server_, phone_.clientID, sessionNumber(index));
        hostClock_.advance(1s);
    }
    // The first seven go (the session above and sessions 0 to 5); renewing a kept one drops
    // none.
    noteActivityInterest(*server_, phone_.clientID, sessionNumber(10));
    EXPECT_FALSE(interested(activitySession));
    for (int index = 0; index < 70; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(interested(sessionNumber(index)), index >= 6);
    }

    hostClock_.advance(9h);
    EXPECT_FALSE(interested(sessionNumber(69)));
}

TEST_F(ActivityTest, AnUpdateOfADeclaredSessionIsOnePostToTheRelay) {
    configure(true, false);
    registerPhone();
    EXPECT_EQ(update("working"), "no_interest");
    EXPECT_EQ(update("sleeping"), "An activity update needs a session ID and a state");
    EXPECT_EQ(update("working", ""), "An activity update needs a session ID and a state");
    EXPECT_FALSE(relay_->requestWaiting());

    noteActivityInterest(*server_, phone_.clientID, activitySession);
    relay_->answer(200, R"({"status":"delivered"})");
    EXPECT_EQ(update("working", upperCased(activitySession)), "delivered");
    EXPECT_TRUE(interested(activitySession));
    const std::optional<RelayRequest> request = relay_->nextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/v1/activities/update");
    EXPECT_EQ(request->authorization, "Bearer relay-token-1234");
    EXPECT_EQ(request->contentType, "application/json");
    EXPECT_EQ(request->body, R"({"sessionID":")" + activitySession +
                                 R"(","state":"working","sinceUnix":1700000000})");
    EXPECT_FALSE(relay_->requestWaiting());

    // Another status to "exited" ends the interest.
    relay_->answer(200, R"({"status":"delivered"})");
    EXPECT_EQ(update("exited"), "delivered");
    ASSERT_TRUE(relay_->nextRequest());
    EXPECT_FALSE(interested(activitySession));

    hostClock_.advance(1s);
    noteActivityInterest(*server_, phone_.clientID, activitySession);
    hostClock_.advance(9h);
    EXPECT_EQ(update("working"), "no_interest");
}

TEST_F(ActivityTest, RelayAnswersBecomeStatuses) {
    // A production phone: the ticks of the clock below send it no widget list.
    configure(false, true);
    registerPhone("encrypted", "production");
    struct Case {
        std::string name;
        std::function<void(FakeRelay&)> script;
        std::string status;
        bool keepsInterest;
    };
    const std::vector<Case> cases{
        {"410", [](FakeRelay& r) { r.answer(410); }, "no_activity", false},
        {"200 no_activity", [](FakeRelay& r) { r.answer(200, R"({"status":"no_activity"})"); },
         "no_activity", false},
        {"500", [](FakeRelay& r) { r.answer(500, R"({"status":"delivered"})"); }, "relay_rejected",
         true},
        {"200 not JSON", [](FakeRelay& r) { r.answer(200, "ok"); }, "relay_rejected", true},
        {"redirect", [](FakeRelay& r) { r.answerRedirect(302, "https://127.0.0.1:1/"); },
         "relay_rejected", true},
        {"4097 bytes", [](FakeRelay& r) { r.answerWithBytes(200, 4097); }, "invalid_relay_response",
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        noteActivityInterest(*server_, phone_.clientID, activitySession);
        test.script(*relay_);
        EXPECT_EQ(update("working"), test.status);
        EXPECT_TRUE(relay_->nextRequest());
        EXPECT_EQ(interested(activitySession), test.keepsInterest);
    }

    // A relay that never answers: the request ends when the host's clock passes 15 seconds.
    noteActivityInterest(*server_, phone_.clientID, activitySession);
    relay_->answerSilently();
    const Context hostContext = Context::background(hostClock_);
    auto silent = std::async(std::launch::async,
                             [&] { return update("working", activitySession, hostContext); });
    // Not an assertion: the clock must pass the limit for `silent` to end.
    EXPECT_TRUE(relay_->nextRequest());
    hostClock_.advance(relayRequestLimit);
    EXPECT_EQ(silent.get(), "network_unavailable");
    EXPECT_TRUE(interested(activitySession));

    registerPhone("encrypted", "sandbox");
    EXPECT_EQ(update("working"), "environment_disabled");
    configure(false, false);
    EXPECT_EQ(update("working"), "push_unavailable");
    EXPECT_FALSE(relay_->requestWaiting());
}

TEST_F(ActivityTest, RevokingThePhoneDropsItsInterests) {
    noteActivityInterest(*server_, phone_.clientID, activitySession);
    ASSERT_TRUE(interested(activitySession));
    server_->revokeClient(phone_.clientID);
    EXPECT_FALSE(interested(activitySession));
}

TEST_F(ActivityTest, EachTickSendsAPhonesQuestionListWhenItChanged) {
    configure(true, false);
    registerPhone();
    relay_->answer(200, R"({"status":"stored"})");
    tick();  // the first list, empty
    std::optional<RelayRequest> request = relay_->nextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/v1/widgets/questions");
    EXPECT_EQ(request->authorization, "Bearer relay-token-1234");
    EXPECT_TRUE(request->body.ends_with(R"("pending":[]})")) << request->body;

    const std::string second = presentQuestion("ask-2");
    const std::string first = presentQuestion("ask-1");
    relay_->answer(200, R"({"status":"superseded"})");
    tick();
    tick();  // the notifications of both questions go out, the list stays the same
    tick();
    request = relay_->nextRequest();
    ASSERT_TRUE(request);
    EXPECT_FALSE(relay_->requestWaiting());
    const std::string low = std::min(first, second), high = std::max(first, second);
    const std::string expiry = std::to_string(nowUnix() + 604800 - 6);
    EXPECT_TRUE(request->body.ends_with(
        R"("pending":[{"id":")" + low + R"(","revision":1,"expiresUnix":)" + expiry +
        R"(},{"id":")" + high + R"(","revision":1,"expiresUnix":)" + expiry + "}]}"))
        << request->body;
    EXPECT_TRUE(request->body.starts_with(R"({"revision":")"));

    // A disabled policy sends one empty list.
    registerPhone("encrypted", "sandbox", false);
    relay_->answer(200, R"({"status":"stored"})");
    tick();
    tick();
    request = relay_->nextRequest();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->body.ends_with(R"("pending":[]})")) << request->body;
    EXPECT_FALSE(relay_->requestWaiting());

    // Each provider keeps its own states: a new configuration sends the list again.
    configure(true, false);
    relay_->answer(200, R"({"status":"stored"})");
    tick();
    ASSERT_TRUE(relay_->nextRequest());
}

TEST_F(ActivityTest, AFailedWidgetPushIsRetriedAMinuteLater) {
    configure(true, false);
    registerPhone();
    relay_->answer(500);
    tick();
    ASSERT_TRUE(relay_->nextRequest());
    for (int second = 2; second < 60; second += 2)
        tick();
    EXPECT_FALSE(relay_->requestWaiting());
    relay_->answer(200, R"({"status":"stored"})");
    tick();
    ASSERT_TRUE(relay_->nextRequest());
    tick();
    EXPECT_FALSE(relay_->requestWaiting());
}

TEST_F(ActivityTest, NoWidgetPushWithoutTheSandboxRelayOrASandboxGrant) {
    configure(false, true);
    registerPhone("encrypted", "sandbox");
    tick();
    configure(true, true);
    registerPhone("encrypted", "production");
    tick();
    EXPECT_FALSE(relay_->requestWaiting());
}

// A pushed message whose relay never answers, so the push stays in flight until something
// cancels it; on the manual clock its 15-second limit never passes by itself.
class PushInFlightTest : public RelayHostTest {
  protected:
    // Queues a message and waits until its push has reached the relay; gives its id.
    std::string pushHangingMessage(std::string title = "Build finished") {
        configure(true, false);
        registerPhone();
        const std::string id = queueMessage(message(std::move(title)));
        relay_->answerSilently();
        stepsBefore_ = pumpSteps();
        hostClock_.advance(notificationPumpInterval);
        const std::optional<RelayRequest> request = relay_->nextRequest();
        EXPECT_TRUE(request);
        if (request) {
            EXPECT_EQ(request->path, "/v1/notifications");
        }
        return id;
    }
    // Whether the step of that push has ended (the limit is a safety net).
    bool pushEnded() { return waitForStepAfter(stepsBefore_); }

    std::uint64_t stepsBefore_ = 0;
};

TEST_F(PushInFlightTest, ASyncThatChangesThePhonesSettingsCancelsIt) {
    const std::string id = pushHangingMessage();
    NotificationExchange exchange;
    NotificationPolicy policy;
    policy.version = 2;
    policy.enabled = true;
    policy.previewLevel = "status";
    exchange.policy = policy;
    const NotificationResult result =
        session_->exchangeNotifications(clientContext(), std::move(exchange));
    EXPECT_EQ(result.error, "");
    ASSERT_TRUE(pushEnded());
    EXPECT_EQ(withQueue([&](DeliveryQueue& queue) {
                  return queue.notificationDevices.deviceLocked(phone_.clientID)->policy.version;
              }),
              2);
    // A cancelled push counts as a retry; the next one uses the new policy.
    const DeliveryRecord record = stored(id);
    EXPECT_EQ(record.summary.notificationStatus, "pending");
    EXPECT_EQ(record.summary.suppressionReason, "network_unavailable");
    EXPECT_EQ(record.pushAttempts, 1);
}

TEST_F(PushInFlightTest, CancellingOrExpiringTheDeliveryCancelsIt) {
    for (const std::string_view ending : {deliveryCancelled, deliveryExpired}) {
        SCOPED_TRACE(ending);
        const std::string id = pushHangingMessage(std::string(ending));
        if (ending == deliveryCancelled) {
            withQueue([&](DeliveryQueue& queue) {
                queue.finishLocked(*queue.recordsLocked().at(id), deliveryCancelled);
            });
        } else {
            edit(id, [&](DeliveryRecord& record) { record.summary.expiresUnix = nowUnix() + 1; });
            hostClock_.advance(1s);
            withQueue([](DeliveryQueue& queue) { queue.expireLocked(); });
        }
        ASSERT_TRUE(pushEnded());
        const DeliveryRecord record = stored(id);
        EXPECT_EQ(record.summary.notificationStatus, ending);
        EXPECT_EQ(record.pushAttempts, 0);
    }
}

}  // namespace
}  // namespace corvane::transport::relay_test
