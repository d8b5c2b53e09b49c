// Activity interests, activity updates and widget pushes on a real host with a paired test phone;
// the push relay is a recording fake that answers as each test scripts it.
#include <cctype>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "corvane/transport/delivery_activity.hpp"
#include "delivery_fixture.hpp"

namespace corvane::transport::delivery_test {
namespace {

using namespace std::chrono_literals;

const std::string activityToken = "relay-token-" + std::string(31, 'x');
const std::string activitySession = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Stands in for the push relay service: records every request and gives the scripted answers in
// order, then "200 {"status":"stored"}".
class RecordingRelayFake final : public RelayPoster {
  public:
    struct Recorded {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    RelayAnswer post(const Context&, const RelayRequest& request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.url, request.headers, request.body});
        if (answers_.empty())
            return {RelayAnswer::Outcome::answered, 200, R"({"status":"stored"})"};
        RelayAnswer answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    void script(RelayAnswer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::vector<Recorded> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    std::mutex mutex_;
    std::deque<RelayAnswer> answers_;
    std::vector<Recorded> requests_;
};

RelayAnswer answered(long status, std::string body) {
    return {RelayAnswer::Outcome::answered, status, std::move(body)};
}

class ActivityTest : public DeliveryHostTest {
  protected:
    void SetUp() override {
        DeliveryHostTest::SetUp();
        relay_ = std::make_shared<RecordingRelayFake>();
    }

    std::shared_ptr<PushRelays> install(bool sandbox = true, bool production = true) {
        auto relays = std::make_shared<PushRelays>();
        relays->sandboxAddress = "https://sandbox.relay.test";
        relays->productionAddress = "https://relay.test";
        relays->enabledSandbox = sandbox;
        relays->enabledProduction = production;
        relays->poster = relay_;
        withQueue([&](DeliveryQueue& queue) { queue.pushRelays = relays; });
        return relays;
    }

    // Stores the phone's device record with an authorized grant of `environment`.
    void registerPhone(std::string environment = "sandbox", bool enabled = true) {
        withQueue([&](DeliveryQueue& queue) {
            NotificationDevice device;
            device.policy.version = 1;
            device.policy.enabled = enabled;
            device.policy.previewLevel = "encrypted";
            device.relayGrant.token = SecretText(activityToken);
            device.relayGrant.environment = std::move(environment);
            device.relayGrant.expiresUnix = nowUnix() + 86400;
            device.relayGrant.authorized = true;
            queue.notificationDevices.putLocked(phone_.clientID, std::move(device));
        });
    }

    bool interested(std::string_view sessionID) {
        return withQueue([&](DeliveryQueue&) {
            return activityInterestedLocked(*server_, phone_.clientID, sessionID);
        });
    }

    std::string update(std::string state, std::string sessionID = activitySession) {
        ContentCommand command;
        command.action = "activity-update";
        command.sessionID = std::move(sessionID);
        command.state = std::move(state);
        command.sinceUnix = 1700000000;
        try {
            return pushActivityUpdate(*server_, Context::background(), phone_.clientID, command)
                .activity->status;
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    void tick(const std::shared_ptr<PushRelays>& relays) {
        processWidgetPush(*server_, Context::background(), relays);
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

    std::shared_ptr<RecordingRelayFake> relay_;
};

std::string sessionNumber(int index) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-0000-0000-000000000000", index);
    return text;
}

TEST_F(ActivityTest, InterestsAreLowerCaseBoundedAndLastEightHours) {
    std::string upper = activitySession;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    noteActivityInterest(*server_, phone_.clientID, upper);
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

TEST_F(ActivityTest, UpdatesGoToTheRelayOnlyForADeclaredInterest) {
    install();
    registerPhone();
    EXPECT_EQ(update("working"), "no_interest");
    EXPECT_EQ(update("sleeping"), "An activity update needs a session ID and a state");
    EXPECT_EQ(update("working", ""), "An activity update needs a session ID and a state");
    EXPECT_TRUE(relay_->requests().empty());

    noteActivityInterest(*server_, phone_.clientID, activitySession);
    relay_->script(answered(200, R"({"status":"delivered"})"));
    std::string upper = activitySession;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(update("working", upper), "delivered");
    EXPECT_TRUE(interested(activitySession));
    const auto requests = relay_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://sandbox.relay.test/v1/activities/update");
    EXPECT_EQ(requests[0].body, R"({"sessionID":")" + activitySession +
                                    R"(","state":"working","sinceUnix":1700000000})");
    const std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/json"}, {"Authorization", "Bearer " + activityToken}};
    EXPECT_EQ(requests[0].headers, headers);

    // Another status to "exited" ends the interest.
    relay_->script(answered(200, R"({"status":"delivered"})"));
    EXPECT_EQ(update("exited"), "delivered");
    EXPECT_FALSE(interested(activitySession));

    hostClock_.advance(1s);
    noteActivityInterest(*server_, phone_.clientID, activitySession);
    hostClock_.advance(9h);
    EXPECT_EQ(update("working"), "no_interest");
}

TEST_F(ActivityTest, RelayOutcomesBecomeStatuses) {
    install(true, false);
    struct Case {
        std::string name;
        RelayAnswer answer;
        std::string status;
        bool keepsInterest;
    };
    const std::vector<Case> cases{
        {"410", answered(410, ""), "no_activity", false},
        {"200 no_activity", answered(200, R"({"status":"no_activity"})"), "no_activity", false},
        {"500", answered(500, R"({"status":"delivered"})"), "relay_rejected", true},
        {"200 not JSON", answered(200, "ok"), "relay_rejected", true},
        {"too long", answered(200, std::string(4097, ' ')), "invalid_relay_response", true},
        {"broken off", {RelayAnswer::Outcome::readFailed, 0, ""}, "invalid_relay_response", true},
        {"silence", {RelayAnswer::Outcome::noAnswer, 0, ""}, "network_unavailable", true},
        {"not built", {RelayAnswer::Outcome::notBuilt, 0, ""}, "invalid_configuration", true},
    };
    registerPhone("sandbox");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        noteActivityInterest(*server_, phone_.clientID, activitySession);
        relay_->script(test.answer);
        EXPECT_EQ(update("working"), test.status);
        EXPECT_EQ(interested(activitySession), test.keepsInterest);
    }

    noteActivityInterest(*server_, phone_.clientID, activitySession);
    registerPhone("production");
    EXPECT_EQ(update("working"), "environment_disabled");
    withQueue([&](DeliveryQueue& queue) { queue.pushRelays.reset(); });
    EXPECT_EQ(update("working"), "push_unavailable");
}

TEST_F(ActivityTest, RevokingThePhoneDropsItsInterests) {
    noteActivityInterest(*server_, phone_.clientID, activitySession);
    ASSERT_TRUE(interested(activitySession));
    server_->revokeClient(phone_.clientID);
    EXPECT_FALSE(interested(activitySession));
}

TEST_F(ActivityTest, WidgetListsAreSentWhenTheyChange) {
    const auto relays = install();
    registerPhone();
    tick(relays);  // the first list, empty
    ASSERT_EQ(relay_->requests().size(), 1u);
    EXPECT_EQ(relay_->requests()[0].url, "https://sandbox.relay.test/v1/widgets/questions");

    const std::string second = presentQuestion("ask-2");
    const std::string first = presentQuestion("ask-1");
    tick(relays);
    tick(relays);
    const auto requests = relay_->requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string low = std::min(first, second), high = std::max(first, second);
    const std::string pending = R"("pending":[{"id":")" + low + R"(","revision":1,"expiresUnix":)" +
                                std::to_string(nowUnix() + 604800) + R"(},{"id":")" + high +
                                R"(","revision":1,"expiresUnix":)" +
                                std::to_string(nowUnix() + 604800) + "}]}";
    EXPECT_TRUE(requests[1].body.ends_with(pending)) << requests[1].body;
    EXPECT_TRUE(requests[1].body.starts_with(R"({"revision":")"));

    // A disabled policy sends one empty list.
    registerPhone("sandbox", false);
    tick(relays);
    tick(relays);
    ASSERT_EQ(relay_->requests().size(), 3u);
    EXPECT_TRUE(relay_->requests()[2].body.ends_with(R"("pending":[]})"));
}

TEST_F(ActivityTest, AFailedWidgetPushIsRetriedAMinuteLater) {
    const auto relays = install();
    registerPhone();
    relay_->script(answered(500, ""));
    tick(relays);
    tick(relays);
    hostClock_.advance(59s);
    tick(relays);
    EXPECT_EQ(relay_->requests().size(), 1u);
    hostClock_.advance(1s);
    tick(relays);
    EXPECT_EQ(relay_->requests().size(), 2u);
    tick(relays);
    EXPECT_EQ(relay_->requests().size(), 2u);
}

TEST_F(ActivityTest, NoWidgetPushWithoutTheSandboxRelayOrGrant) {
    auto productionOnly = install(false, true);
    registerPhone("sandbox");
    tick(productionOnly);
    auto relays = install();
    registerPhone("production");
    tick(relays);
    tick(productionOnly);  // no longer the installed one
    EXPECT_TRUE(relay_->requests().empty());
}

}  // namespace
}  // namespace corvane::transport::delivery_test
