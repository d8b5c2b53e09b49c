// The notification sync between a real host on 127.0.0.1 and its paired test phone, over the
// content-poll stream: reported settings, acknowledgements, the long poll, answers and tests.
#include <future>
#include <string>
#include <thread>

#include "corvane/transport/delivery_sync.hpp"
#include "delivery_fixture.hpp"

namespace corvane::transport::delivery_test {
namespace {

using namespace std::chrono_literals;

// The readable prefix lets a test search the stored file for a fragment of the token as well as
// for the whole.
const std::string syncToken = "relay-token-" + std::string(31, 'x');  // 43 bytes

// Tests act as the phone through `sync` and look behind the host's answer with `device`, `stored`
// and `testMessages`, which read what the host keeps. Comparing the two sides shows both what a
// sync reports and what it left in storage. The host runs on the manual `hostClock_`, so a test
// ends a long poll by moving the clock or by adding a message.
class SyncTest : public DeliveryHostTest {
  protected:
    NotificationResult sync(NotificationExchange exchange) {
        return session_->exchangeNotifications(clientContext(), std::move(exchange));
    }
    // A sync of a request that `fill` writes.
    template <typename Fill>
    NotificationResult syncWith(Fill fill) {
        NotificationExchange exchange;
        fill(exchange);
        return sync(std::move(exchange));
    }

    static NotificationPolicy policy(std::int64_t version, std::string previewLevel = "") {
        NotificationPolicy policy;
        policy.version = version;
        policy.enabled = true;
        policy.previewLevel = std::move(previewLevel);
        return policy;
    }

    // `expiresIn` counts seconds from nowUnix(): -1 gives a grant that ran out a second ago, and
    // 100 * 86400 one that lasts 100 days.
    NotificationRelayGrant grant(std::string token, std::int64_t expiresIn = 3600,
                                 std::string environment = "sandbox", bool authorized = true) {
        NotificationRelayGrant grant;
        grant.token = SecretText(std::move(token));
        grant.environment = std::move(environment);
        grant.expiresUnix = nowUnix() + expiresIn;
        grant.authorized = authorized;
        return grant;
    }

    // A copy of the phone's stored device record, or none.
    template <typename Read>
    auto device(Read read) {
        // The pointer leads into the queue's own record, so `read` runs inside withQueue and
        // checks or copies what it needs there. Nothing may keep the reference after the callback.
        return withQueue([&](DeliveryQueue& queue) {
            const NotificationDevice* stored =
                queue.notificationDevices.deviceLocked(phone_.clientID);
            EXPECT_NE(stored, nullptr);
            return read(*stored);
        });
    }

    // Starts a sync that should wait and returns once the host waits for it on its clock.
    std::future<NotificationResult> startWaitingSync(std::int64_t waitSeconds) {
        // Read before the task starts, so that it is the clock value to which the host adds its
        // limit of eight seconds. A request for 30 is cut to 8 and gives this same timer, while a
        // wait shorter than 8 would not match `due`.
        const MonotonicTime due = hostClock_.monotonicNow() + 8s;
        auto reply = std::async(std::launch::async, [this, waitSeconds] {
            NotificationExchange exchange;
            exchange.waitSeconds = waitSeconds;
            return sync(std::move(exchange));
        });
        // The poll's timer shows that it waits; the real deadline is only a safety net.
        const auto safety = std::chrono::steady_clock::now() + 30s;
        // The test may move the clock only once the timer exists. Were it advanced by 8 s first,
        // the host would count its 8 s from the later time and the poll would still be waiting.
        // The loop also ends when a reply arrives early, so a poll that never waits does not hold
        // the test up for 30 s.
        while (hostClock_.nextTimer() != due && std::chrono::steady_clock::now() < safety &&
               reply.wait_for(0s) != std::future_status::ready)
            std::this_thread::yield();
        EXPECT_EQ(hostClock_.nextTimer(), due);
        return reply;
    }

    // Saves an unfinished message record directly.
    std::string saveMessage(std::string source = "ci") {
        DeliveryRecord record;
        record.clientID = phone_.clientID;
        record.summary.id = contentID();
        record.summary.action = "message";
        record.summary.title = "t";
        record.summary.source = std::move(source);
        record.summary.status = "queued";
        // The two times use different units: with a clock at 1000 s, creation is 1000000 in
        // milliseconds and expiry is 4600 in seconds.
        record.summary.createdUnixMilliseconds = nowUnix() * 1000;
        record.summary.expiresUnix = nowUnix() + 3600;
        record.delivery.requestID = record.summary.id;
        record.delivery.action = "message";
        withQueue([&](DeliveryQueue& queue) {
            queue.loadLocked();
            queue.saveLocked(record);
        });
        return record.summary.id;
    }

    std::size_t testMessages() {
        return withQueue([&](DeliveryQueue& queue) {
            queue.loadLocked();
            std::size_t count = 0;
            for (const auto& [id, record] : queue.recordsLocked())
                if (record->summary.source == testNotificationSource) ++count;
            return count;
        });
    }
};

TEST_F(SyncTest, StoresPolicyGrantKeyAndPresenceAndKeepsTheTokenOutOfTheFile) {
    NotificationExchange exchange;
    exchange.policy = policy(3, "encrypted");
    exchange.relayGrant = grant(syncToken);
    NotificationPreviewKey key;
    key.id = "key-1";
    key.key = SecretBytes(SecureBuffer(Bytes(32, 7)));
    exchange.previewKey = std::move(key);
    exchange.presence = NotificationPresenceReport{std::string(36, 'a'), true, 1};
    exchange.expectedHostID = pin_;

    const NotificationResult result = sync(std::move(exchange));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.policyVersion, 3);
    EXPECT_EQ(result.hostID, pin_);
    ASSERT_TRUE(result.events.has_value());
    // The push status is read before the sync stores anything.
    EXPECT_TRUE(result.provider.devices.empty());
    const NotificationResult next = sync({});
    ASSERT_EQ(next.provider.devices.size(), 1u);
    EXPECT_TRUE(next.provider.devices[0].registered);
    EXPECT_EQ(next.provider.devices[0].environment, "sandbox");
    EXPECT_NE(result.revision, 0u);

    device([&](const NotificationDevice& stored) {
        EXPECT_EQ(stored.policy, policy(3, "encrypted"));
        EXPECT_EQ(stored.relayGrant.token.view(), syncToken);
        EXPECT_EQ(stored.previewKey.id, "key-1");
        EXPECT_EQ(stored.presence.sessionID, std::string(36, 'a'));
        EXPECT_EQ(stored.presence.expiresUnix, nowUnix() + 15);
        return 0;
    });
    // Looks at the bytes on disk, since the record read above holds the token in the clear. The
    // field name proves that a grant was written at all; without that check, a file with no grant
    // would pass the two searches for the token.
    const std::string file = fileText(root_ / ".notification-devices");
    EXPECT_NE(file.find("sealedGrant"), std::string::npos);
    EXPECT_EQ(file.find(syncToken), std::string::npos);
    EXPECT_EQ(file.find("relay-token"), std::string::npos);

    // An unauthorized grant is stored without its token, keeping the environment.
    NotificationExchange withdrawn;
    // Apart from the flag this is a valid grant, so the flag alone must cause the token to be
    // dropped. The "production" sent here is not taken over: the record keeps "sandbox" from the
    // first grant, and its expiry becomes 0.
    withdrawn.relayGrant = grant(syncToken, 3600, "production", false);
    EXPECT_EQ(sync(std::move(withdrawn)).error, "");
    device([&](const NotificationDevice& stored) {
        EXPECT_TRUE(stored.relayGrant.token.empty());
        EXPECT_FALSE(stored.relayGrant.authorized);
        EXPECT_EQ(stored.relayGrant.environment, "sandbox");
        EXPECT_EQ(stored.relayGrant.expiresUnix, 0);
        return 0;
    });
}

TEST_F(SyncTest, RefusesInvalidGrantsAndLeavesTheStoredOneAlone) {
    ASSERT_EQ(syncWith([&](NotificationExchange& e) { e.relayGrant = grant(syncToken); }).error,
              "");
    struct Case {
        std::string name;
        std::string token;
        std::int64_t expiresIn;
        std::string environment;
        std::string error;
    };
    // Each refused case breaks a single rule. The tokens with a bad byte are 41 or 42 bytes long,
    // so their length cannot be what refuses them. The longest life is inclusive: 100 days is
    // 8640000 seconds and passes, 101 days is 8726400 and fails. The accepted case stands last
    // because it replaces the stored token with which the others are compared.
    const std::vector<Case> cases{
        {"31 bytes", std::string(31, 't'), 3600, "sandbox", "Invalid push relay grant"},
        {"1025 bytes", std::string(1025, 't'), 3600, "sandbox", "Invalid push relay grant"},
        {"a space", std::string(20, 't') + " " + std::string(20, 't'), 3600, "sandbox",
         "Invalid push relay grant"},
        {"a control byte", std::string(40, 't') + "\x01", 3600, "sandbox",
         "Invalid push relay grant"},
        {"DEL", std::string(40, 't') + "\x7f", 3600, "sandbox", "Invalid push relay grant"},
        {"non-ASCII", std::string(40, 't') + "\xc3\xa9", 3600, "sandbox",
         "Invalid push relay grant"},
        {"past expiry", syncToken + "-2", -1, "sandbox", "Invalid push relay grant"},
        {"101 days", syncToken + "-2", 101 * 86400, "sandbox", "Invalid push relay grant"},
        {"other environment", syncToken + "-2", 3600, "staging", "Invalid APNs environment"},
        {"100 days", syncToken + "-2", 100 * 86400, "production", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(syncWith([&](NotificationExchange& e) {
                      e.relayGrant = grant(test.token, test.expiresIn, test.environment);
                  }).error,
                  test.error);
        device([&](const NotificationDevice& stored) {
            EXPECT_EQ(stored.relayGrant.token.view(), test.error.empty() ? test.token : syncToken);
            return 0;
        });
    }
}

TEST_F(SyncTest, KeepsThePolicyOfTheHighestVersion) {
    ASSERT_EQ(syncWith([&](NotificationExchange& e) { e.policy = policy(2); }).error, "");
    // The same version with other contents is a conflict and gets an error, since the number no
    // longer tells which of the two is newer.
    EXPECT_EQ(syncWith([&](NotificationExchange& e) { e.policy = policy(2, "status"); }).error,
              "Notification preferences require a newer revision");
    // A lower version is no error: the host ignores the policy and answers with version 2, from
    // which the phone can see that it is behind.
    const NotificationResult lower =
        syncWith([&](NotificationExchange& e) { e.policy = policy(1, "status"); });
    EXPECT_EQ(lower.error, "");
    EXPECT_EQ(lower.policyVersion, 2);
    // Version 3 would win by its number, so only the level "loud" can get this one refused.
    NotificationPolicy invalid = policy(3, "loud");
    EXPECT_EQ(syncWith([&](NotificationExchange& e) { e.policy = invalid; }).error,
              "Invalid notification policy");
    device([](const NotificationDevice& stored) {
        EXPECT_EQ(stored.policy, policy(2));
        return 0;
    });
}

TEST_F(SyncTest, AcknowledgementsFinishOnlyTheFirstThousandOfThePhonesMessages) {
    const std::string within = saveMessage();
    const std::string beyond = saveMessage();
    NotificationExchange exchange;
    // IDs that match no message still use up the limit: 999 of them put `within` at place 1000,
    // the last that counts, and `beyond` at 1001. The repeats of `beyond` that follow stand past
    // the limit too, so they do not help it in.
    for (int index = 0; index < 999; ++index)
        exchange.acknowledgedIDs.push_back(contentID());
    exchange.acknowledgedIDs.push_back(within);
    exchange.acknowledgedIDs.push_back(beyond);
    for (int index = 0; index < 499; ++index)
        exchange.acknowledgedIDs.push_back(beyond);

    const NotificationResult result = sync(std::move(exchange));
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(stored(within).summary.status, "saved");
    EXPECT_FALSE(stored(beyond).finished);
    // The same answer already leaves out `within`, so acknowledgements are applied before the
    // waiting messages are gathered.
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].id, beyond);
}

TEST_F(SyncTest, ALongPollWaitsAtMostEightSecondsOnTheHostClock) {
    // A negative wait counts as 0 and is answered at once. `waitSeconds` in the result is the
    // value after limiting, not the one sent.
    const NotificationResult first = syncWith([&](NotificationExchange& e) { e.waitSeconds = -5; });
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.waitSeconds, 0);

    std::future<NotificationResult> reply = startWaitingSync(30);
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    hostClock_.advance(8s);
    const NotificationResult waited = reply.get();
    EXPECT_EQ(waited.error, "");
    EXPECT_EQ(waited.waitSeconds, 8);
    EXPECT_EQ(waited.revision, first.revision);
}

TEST_F(SyncTest, ANewMessageEndsAWaitingPoll) {
    const NotificationResult first = sync({});
    ASSERT_TRUE(first.messages.empty());
    // The clock stands still from here on, so nothing but the queued message can end the wait. If
    // it did not, reply.get() would hang.
    std::future<NotificationResult> reply = startWaitingSync(8);
    const ContentResult queued = queue(message());
    const NotificationResult woken = reply.get();
    EXPECT_EQ(woken.error, "");
    EXPECT_GT(woken.revision, first.revision);
    ASSERT_EQ(woken.messages.size(), 1u);
    EXPECT_EQ(woken.messages[0].id, queued.delivery->id);

    // A stale revision does not wait.
    const DeliveryRecord again = stored(queued.delivery->id);
    // Saving the same record again changes no content, yet it raises the revision past the one the
    // phone got last. The next sync runs on this thread with nobody to move the clock, so its
    // returning at all shows that it did not wait. The 8 in its answer is the allowed wait, not
    // time spent.
    withQueue([&](DeliveryQueue& queue) { queue.saveLocked(again); });
    const NotificationResult stale = syncWith([&](NotificationExchange& e) { e.waitSeconds = 8; });
    EXPECT_EQ(stale.waitSeconds, 8);
    EXPECT_GT(stale.revision, woken.revision);
}

TEST_F(SyncTest, TestNotificationsAreQueuedOncePerEventAndThirtySeconds) {
    EXPECT_EQ(syncWith([&](NotificationExchange& e) {
                  e.test = true;
                  e.testEventID = std::string(257, 'e');
              }).error,
              "Invalid test event ID");
    EXPECT_EQ(testMessages(), 0u);

    const NotificationResult first = syncWith([&](NotificationExchange& e) {
        e.test = true;
        e.testEventID = "e-1";
    });
    EXPECT_EQ(first.error, "");
    ASSERT_EQ(first.messages.size(), 1u);
    const DeliverySummary& test = first.messages[0];
    EXPECT_EQ(test.title, "Corvane notification test");
    EXPECT_EQ(test.body, "This is a Corvane notification test.");
    EXPECT_EQ(test.category, "custom_message");
    EXPECT_EQ(test.eventID, "e-1");
    EXPECT_EQ(test.notificationStatus, "pending");
    EXPECT_EQ(test.expiresUnix, nowUnix() + 300);
    EXPECT_TRUE(validContentID(test.id));

    // The clock has not moved since "e-1". A second test within the interval is dropped without an
    // error, so the count further down, not the answer, shows that nothing was queued.
    EXPECT_EQ(syncWith([&](NotificationExchange& e) {
                  e.test = true;
                  e.testEventID = "e-2";
              }).error,
              "");  // within 30 s
    // 31 s clears the interval, which leaves the repeated event ID as the only reason to drop this
    // one. "e-3" then goes through at the same moment, so a dropped test does not start a new
    // interval.
    hostClock_.advance(31s);
    EXPECT_EQ(syncWith([&](NotificationExchange& e) {
                  e.test = true;
                  e.testEventID = "e-1";
              }).error,
              "");  // the same event
    EXPECT_EQ(testMessages(), 1u);
    EXPECT_EQ(syncWith([&](NotificationExchange& e) {
                  e.test = true;
                  e.testEventID = "e-3";
              }).error,
              "");
    EXPECT_EQ(testMessages(), 2u);

    // Moves past the interval again, so that the full queue is what stops the next test. The 48
    // messages saved here and the two tests make 50 records. Unlike a dropped repeat, this refusal
    // is reported as an error.
    hostClock_.advance(31s);
    for (int index = 0; index < 48; ++index)
        saveMessage("load-" + std::to_string(index));
    EXPECT_EQ(syncWith([&](NotificationExchange& e) { e.test = true; }).error,
              "Delivery queue is full");
    EXPECT_EQ(testMessages(), 2u);
}

TEST_F(SyncTest, RefusalsAnswerWithWhatTheSyncGot) {
    // A wrong expected host stops the sync before the answer is filled, so host ID, events and
    // push devices all stay empty.
    const NotificationResult otherHost =
        syncWith([&](NotificationExchange& e) { e.expectedHostID = "another-pin"; });
    EXPECT_EQ(otherHost.error, "Notification connection belongs to another computer");
    EXPECT_EQ(otherHost.hostID, "");
    EXPECT_FALSE(otherHost.events.has_value());
    EXPECT_TRUE(otherHost.provider.devices.empty());

    InteractionCapabilities capabilities;
    capabilities.schemaVersion = 2;
    capabilities.notification = "supported";
    EXPECT_EQ(syncWith([&](NotificationExchange& e) { e.interactions = capabilities; }).error,
              "Invalid interaction capabilities");

    // A phone that is not paired still learns the host and the push status.
    const auto [unpaired, error] = withQueue([&](DeliveryQueue&) {
        // Called directly on the host, because session_ belongs to the paired phone and another
        // client ID has to be passed in. Unlike the host mismatch above, this refusal comes after
        // the host ID is filled in.
        return syncNotificationsLocked(*server_, "not-a-paired-phone", NotificationExchange{});
    });
    EXPECT_EQ(error, "The iPhone is not paired");
    EXPECT_EQ(unpaired.hostID, pin_);

    // Malformed sync requests are answered with the refusal; other types are content polls.
    for (const std::string request : {R"({"type":"notification-sync","waitSeconds":"soon"})",
                                      R"({"type":"notification-sync","acknowledgedIDs":{}})"})
        EXPECT_EQ(session_->exchangeContent(clientContext(), request),
                  R"({"error":"Invalid notification exchange"})");
    EXPECT_TRUE(session_->exchangeContent(clientContext(), R"({"type":"content-next"})")
                    .starts_with(R"({"historyRevision":)"));

    server_->setTerminalsAvailable(false);
    EXPECT_EQ(sync({}).error, "Authenticate Corvane to sync notifications");
}

TEST_F(SyncTest, AnAnswerInASyncIsStoredOnce) {
    ContentCommand present;
    present.action = "interaction-present";
    present.document = InteractionDocument::decodeStrictly(
        R"({"schemaVersion":1,"title":"Deploy?","fields":{"env":{"type":"choice","label":"Env","required":true,"options":[{"id":"prod","label":"Prod"}]}},"body":{"type":"stack","id":"root","children":[{"type":"input","id":"i1","field":"env"},{"type":"actions","id":"a1","actions":["go"]}]},"actions":{"go":{"type":"submit","label":"Go","fields":["env"]}}})");
    present.eventID = "ask-1";
    const ContentResult presented =
        waitInteraction(*server_, Context::background(), phone_.clientID, present);
    ASSERT_TRUE(presented.interaction && presented.interaction->snapshot);
    const std::string id = presented.interaction->snapshot->id;

    InteractionSubmission submission;
    submission.interactionID = id;
    submission.responseID = "response-1";
    submission.revision = 1;
    submission.actionID = "go";
    submission.values["env"] = json::MutableValue(std::string("prod"));
    submission.origin = "app";
    // Both rounds send the same response ID, as happens when a phone repeats a sync whose answer
    // it missed. The repeat gets the same result without an error, and the count after the loop
    // shows that one response was kept.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        NotificationExchange exchange;
        exchange.interaction = InteractionRequest{id, submission, ""};
        exchange.policy = policy(5);  // not applied: an answer is all the sync does
        const NotificationResult result = sync(std::move(exchange));
        EXPECT_EQ(result.error, "");
        ASSERT_TRUE(result.interaction.has_value());
        EXPECT_FALSE(result.interaction->error.has_value());
        EXPECT_FALSE(result.events.has_value());
    }
    EXPECT_EQ(stored(id).interaction->responses.size(), 1u);
    // 0 means that no policy is stored: the version 5 sent twice was never applied.
    EXPECT_EQ(sync({}).policyVersion, 0);
}

// A host whose content-poll stream answers with what the test sets.
class ContentStreamTest : public ClientFixture {
  protected:
    void SetUp() override {
        ServerRoutes routes;
        // The handler reads reply_ when a call arrives, so a test can change the answer between
        // exchanges without starting a new host. The request is read first, and its content does
        // not matter.
        routes.streams.emplace(contentPollMagic, [this](StreamCall& call) {
            (void)call.stream.readAll(call.ctx, maximumContentPollBytes);
            (void)writeAll(call.ctx, call.stream, asBytes(reply_));
        });
        startHost(routes);
        session_ = pairedSession();
    }

    std::string reply_;
    std::shared_ptr<ClientSession> session_;
};

TEST_F(ContentStreamTest, ThePhoneRefusesOversizedAndMalformedReplies) {
    // The limit is inclusive: exactly the maximum passes and one more byte is refused. Spaces
    // alone are not JSON, so this also shows that exchangeContent returns the text without parsing
    // it.
    reply_ = std::string(maximumContentResponseBytes, ' ');
    EXPECT_EQ(session_->exchangeContent(clientContext(), "{}").size(), maximumContentResponseBytes);
    reply_ += " ";
    EXPECT_EQ(test::failureOf([&] { session_->exchangeContent(clientContext(), "{}"); }),
              "Content response too large");
    // Short enough to pass the size check but cut off after the colon, so it fails in the decoding
    // that exchangeNotifications adds.
    reply_ = "{\"messages\":";
    EXPECT_EQ(test::failureOf([&] { session_->exchangeNotifications(clientContext(), {}); }),
              "Invalid notification response");
}

}  // namespace
}  // namespace corvane::transport::delivery_test
