// Agent interactions on a real host with a paired test phone: presenting, reading, updating,
// waiting for answers and the phone's answers.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "delivery_fixture.hpp"

namespace corvane::transport::delivery_test {
namespace {

using namespace std::chrono_literals;

// A question with a required choice and a submit action.
const std::string questionJSON =
    R"({"schemaVersion":1,"title":"Deploy?","fields":{"env":{"type":"choice","label":"Env","required":true,"options":[{"id":"prod","label":"Prod"},{"id":"test","label":"Test"}]}},"body":{"type":"stack","id":"root","children":[{"type":"input","id":"i1","field":"env"},{"type":"actions","id":"a1","actions":["go"]}]},"actions":{"go":{"type":"submit","label":"Go","fields":["env"]}}})";
// A notice: nothing to answer.
const std::string noticeJSON =
    R"({"schemaVersion":1,"title":"Deployed","body":{"type":"stack","id":"root","children":[{"type":"text","id":"t","text":"Done"}]}})";

// The agent's side goes through run and the phone's through answer. Both act on the same stored
// interaction, so each test alternates them and compares states, revisions and refusals. The
// commands are plain values that a test fills in further before running them.
class InteractionTest : public DeliveryHostTest {
  protected:
    // Takes the command by value, so a test can run the same one again as a replay, or change one
    // field and run it once more.
    ContentResult run(ContentCommand command, const Context& ctx = Context::background()) {
        return waitInteraction(*server_, ctx, phone_.clientID, command);
    }

    // Two calls with the default event ID name the same event. A test that wants a second
    // interaction must pass an ID of its own.
    static ContentCommand present(const std::string& document, std::string eventID = "ask-1") {
        ContentCommand command;
        command.action = "interaction-present";
        command.document = InteractionDocument::decodeStrictly(document);
        command.eventID = std::move(eventID);
        return command;
    }

    // Sets only the action and the ID. Updates also need an operationID, and the tests set
    // ifRevision to the revision they last saw.
    static ContentCommand operation(std::string action, std::string id) {
        ContentCommand command;
        command.action = std::move(action);
        command.id = std::move(id);
        return command;
    }

    // Presents the question and gives its id.
    std::string presentQuestion() {
        const ContentResult result = run(present(questionJSON));
        // An EXPECT, because a fatal ASSERT can't be used in a function that returns a value.
        EXPECT_FALSE(result.interaction->error) << result.interaction->error->message;
        return result.interaction->snapshot->id;
    }

    // The default revision is that of a freshly presented question. After an update that raises
    // it, the caller must pass the new one.
    InteractionResult answer(const std::string& id, std::string responseID, std::string env,
                             std::uint64_t revision = 1) {
        InteractionSubmission submission;
        submission.interactionID = id;
        submission.responseID = std::move(responseID);
        submission.revision = revision;
        submission.actionID = "go";
        // The value is the option's ID, such as "prod", not its label "Prod".
        submission.values["env"] = json::MutableValue(std::move(env));
        submission.origin = "app";
        // withQueue is used here for its lock alone; the exchange finds the queue through the
        // server.
        return withQueue([&](DeliveryQueue&) {
            return exchangeInteractionLocked(*server_, phone_.clientID, id, submission, "");
        });
    }

    // Joins code, pointer and message with single spaces, so an error with an empty pointer shows
    // two spaces after its code, as in "invalid_operation  Unknown interaction operation". Success
    // gives "none", which lets one comparison cover both outcomes.
    static std::string refusal(const std::optional<InteractionErrorRecord>& error) {
        return error ? error->code + " " + error->pointer + " " + error->message : "none";
    }
};

TEST_F(InteractionTest, PresentingOpensAQuestionAndClosesANoticeOncePerEvent) {
    const ContentResult question = run(present(questionJSON));
    ASSERT_TRUE(question.interaction && question.interaction->snapshot);
    const InteractionSnapshot& snapshot = *question.interaction->snapshot;
    EXPECT_EQ(snapshot.state, "open");
    EXPECT_EQ(snapshot.revision, 1u);
    EXPECT_EQ(snapshot.deviceID, phone_.clientID);
    EXPECT_EQ(snapshot.source, "agent");
    // 604800 seconds are 7 * 24 * 3600, a week. The comparison can be exact because the host's
    // clock moves only when a test advances it.
    EXPECT_EQ(snapshot.expiresUnix, nowUnix() + 604800);
    EXPECT_EQ(question.delivery->title, "Deploy?");
    EXPECT_EQ(question.delivery->category, "custom_message");
    EXPECT_EQ(question.delivery->interactionState, "open");
    EXPECT_EQ(question.delivery->interactionHasSubmitAction, true);

    // The notice has no submit action, so there is nothing to wait for and it is closed from the
    // start.
    const ContentResult notice = run(present(noticeJSON, "note-1"));
    EXPECT_EQ(notice.interaction->snapshot->state, "closed");

    // The same event: the same command gives the first snapshot, another document a conflict.
    EXPECT_EQ(run(present(questionJSON)).interaction->snapshot, snapshot);
    // present falls back to "ask-1" here, the event that already holds the question.
    EXPECT_EQ(refusal(run(present(noticeJSON)).interaction->error),
              "idempotency_conflict /eventID This event ID already names another document");

    ContentCommand noEvent = present(questionJSON, "");
    EXPECT_EQ(refusal(run(noEvent).interaction->error),
              "invalid_document /eventID A stable event ID is required");
    // This and the next refusal use fresh event IDs. With "ask-1" they could be refused for
    // reusing an event instead of for the field under test.
    ContentCommand badLevel = present(questionJSON, "ask-2");
    badLevel.notificationLevel = "loud";
    EXPECT_EQ(refusal(run(badLevel).interaction->error),
              "invalid_document /notification/level Unknown notification level");
    // The document is valid by itself; it is the task state together with a submit action that is
    // refused.
    ContentCommand task = present(questionJSON, "ask-3");
    task.taskState = "watching";
    EXPECT_EQ(refusal(run(task).interaction->error),
              "invalid_document /document/actions A task tracks an outcome; present a separate "
              "question for input");
    EXPECT_EQ(refusal(run(operation("interaction-frobnicate", snapshot.id)).interaction->error),
              "invalid_operation  Unknown interaction operation");
    EXPECT_EQ(refusal(run(operation("interaction-get", std::string(32, 'f'))).interaction->error),
              "unknown_interaction /id No interaction matches this device and ID");
}

// A source's twenty-first question in a minute is refused as the rate limit it is, with its code
// and sentence, not as a storage failure; asking again for a question already asked is no new
// message, and a minute later the source may ask again.
TEST_F(InteractionTest, TheTwentyFirstQuestionOfAMinuteIsRateLimited) {
    // Twenty different event IDs make twenty new messages, and as the clock stands still they all
    // fall within one minute.
    for (int index = 0; index < 20; ++index)
        ASSERT_EQ(
            refusal(run(present(questionJSON, "ask-" + std::to_string(index))).interaction->error),
            "none")
            << index;
    EXPECT_EQ(refusal(run(present(questionJSON, "ask-20")).interaction->error),
              "rate_limited  At most 20 messages per source per minute; wait a minute before "
              "asking again");
    // The limit is still used up here, so a repeated event has to be recognised before the rate is
    // checked.
    EXPECT_EQ(refusal(run(present(questionJSON, "ask-3")).interaction->error), "none");
    // Exactly 60 seconds is enough: messages that old no longer count. The event refused above can
    // then be asked under the same ID.
    hostClock_.advance(60s);
    EXPECT_EQ(refusal(run(present(questionJSON, "ask-20")).interaction->error), "none");
}

// The revision goes from 1 to 2 with the new title and to 3 with the closing. Refusals and replays
// in between must leave it alone.
TEST_F(InteractionTest, UpdatesAreIdempotentAndNeedTheCurrentRevision) {
    const std::string id = presentQuestion();
    ContentCommand update = operation("interaction-update", id);
    update.operationID = "op-1";
    update.document = InteractionDocument::decodeStrictly(questionJSON);
    update.document->title = "Deploy now?";
    // A new question is at revision 1, so 0 is stale. The refusal does not claim "op-1": the same
    // operation ID succeeds below once the revision is right.
    update.ifRevision = 0;
    EXPECT_EQ(refusal(run(update).interaction->error),
              "revision_conflict /ifRevision The interaction has changed; read it before updating");

    update.ifRevision = 1;
    const ContentResult updated = run(update);
    EXPECT_EQ(updated.interaction->snapshot->revision, 2u);
    EXPECT_EQ(updated.delivery->title, "Deploy now?");
    // The command still says ifRevision 1 although the interaction is now at 2. It passes because
    // a known operation ID is looked up before the revision is compared.
    EXPECT_EQ(run(update).interaction->snapshot->revision, 2u) << "a replay changes nothing";
    // The ID stands for the whole update, so one changed field makes it a different one. The stale
    // ifRevision is again not what gets reported.
    update.body = "changed";
    EXPECT_EQ(refusal(run(update).interaction->error),
              "idempotency_conflict /operationID This operation ID already names a different "
              "update");

    ContentCommand empty = operation("interaction-update", id);
    empty.operationID = "op-2";
    // The current revision, so that the missing content is the only reason left to refuse.
    empty.ifRevision = 2;
    EXPECT_EQ(refusal(run(empty).interaction->error), "invalid_update  The update is empty");
    // A state alone is enough to make an update, and "op-2" is still free after its refusal.
    empty.state = "closed";
    EXPECT_EQ(run(empty).interaction->snapshot->state, "closed");
    // Read from the queue rather than from the result, to show that the stored record itself moved
    // on.
    EXPECT_EQ(stored(id).interaction->revision, 3u);
}

// Follows one question through a bad answer, a good one, a retry, a reopening and a receipt.
// Answers leave the revision unchanged, while each accepted update raises it by one.
TEST_F(InteractionTest, AnAnswerIsStoredOnceAndOnlyForTheCurrentRevision) {
    const std::string id = presentQuestion();
    // "staging" is not among the question's options. The refused answer stores nothing under "r1",
    // so the next line can use that ID.
    EXPECT_EQ(refusal(answer(id, "r1", "staging").error),
              "invalid_response /values/env Unknown or repeated choice");
    const InteractionResult first = answer(id, "r1", "prod");
    ASSERT_FALSE(first.error) << refusal(first.error);
    EXPECT_EQ(first.response->status, "accepted");
    // The response handed back to the phone leaves requestDigest empty.
    EXPECT_TRUE(first.response->requestDigest.empty());
    EXPECT_EQ(first.snapshot->state, "answered");

    EXPECT_EQ(answer(id, "r1", "prod").response, first.response) << "a retry";
    EXPECT_EQ(stored(id).interaction->responses.size(), 1u);
    // A retry is the same response ID with the same values. Here "r1" comes with "test" instead of
    // "prod", so it can't be answered with the stored response.
    EXPECT_EQ(refusal(answer(id, "r1", "test").error),
              "idempotency_conflict /responseID This response ID already names another "
              "submission");
    // A new response ID does not help: one revision takes one answer.
    EXPECT_EQ(refusal(answer(id, "r2", "test").error),
              "already_answered  This revision already has an answer");

    // Reopened with a new document at revision 2, an answer to revision 1 is refused.
    ContentCommand reopen = operation("interaction-update", id);
    reopen.operationID = "reopen";
    // Still 1 after the answer, because storing an answer does not raise the revision. The
    // reopening itself makes it 2.
    reopen.ifRevision = 1;
    reopen.state = "open";
    reopen.document = InteractionDocument::decodeStrictly(questionJSON);
    EXPECT_EQ(run(reopen).interaction->snapshot->state, "open");
    // Refused as out of date, not as already answered, although revision 1 does have an answer.
    // The phone is told to look at the new version.
    EXPECT_EQ(refusal(answer(id, "r3", "test", 1).error),
              "revision_conflict /revision The agent updated this interaction; review the latest "
              "version");
    // "r3" was refused above and so can be used again, now for revision 2.
    EXPECT_FALSE(answer(id, "r3", "test", 2).error);

    // A receipt moves the answer on and bumps the revision without notifying the phone again.
    withQueue([&](DeliveryQueue& queue) {
        // Works on a copy and saves it, as if a notification had already gone out. The values are
        // unlike those of a new record, so a second notification that reset them would show below.
        DeliveryRecord record = *queue.recordsLocked().at(id);
        record.summary.notificationStatus = "sent";
        record.pushAttempts = 3;
        queue.saveLocked(record);
    });
    ContentCommand receipt = operation("interaction-update", id);
    receipt.operationID = "receipt";
    // The answer "r3" left the revision at 2, and the receipt takes it to 3.
    receipt.ifRevision = 2;
    // A receipt names its answer by response ID, so it can still reach "r1", which was given to
    // the earlier revision.
    receipt.responseReceipt = InteractionReceipt{"r1", "received", ""};
    EXPECT_EQ(run(receipt).interaction->snapshot->revision, 3u);
    const DeliveryRecord after = stored(id);
    EXPECT_EQ(after.interaction->responses[0].status, "received");
    EXPECT_EQ(after.summary.notificationStatus, "sent");
    EXPECT_EQ(after.pushAttempts, 3);

    ContentCommand responses = operation("interaction-responses", id);
    // The cursor counts the responses already read. With "r1" and "r3" stored, "1" skips the
    // first, returns "r3" and gives "2" as the next cursor.
    responses.cursor = "1";
    const ContentResult page = run(responses);
    ASSERT_EQ(page.interaction->responses.size(), 1u);
    EXPECT_EQ(page.interaction->responses[0].responseID, "r3");
    EXPECT_EQ(page.interaction->nextCursor, "2");
    // Only two responses exist, so 3 points past the end and is refused rather than read as an
    // empty page.
    responses.cursor = "3";
    EXPECT_EQ(refusal(run(responses).interaction->error),
              "invalid_cursor /cursor Unknown response cursor");
}

TEST_F(InteractionTest, AResponseWaitEndsWhenTheAnswerIsSaved) {
    const std::string id = presentQuestion();
    ContentCommand wait = operation("interaction-responses", id);
    // The longest wait accepted; one millisecond more is refused at the end of this test.
    wait.waitMilliseconds = 25000;
    // The wait needs its own thread because this one has to give the answer. Whether the answer is
    // stored before or during the wait, the read must return it.
    auto waiting = std::async(std::launch::async, [&] { return run(wait); });
    EXPECT_FALSE(answer(id, "r1", "prod").error);
    // The wait's own timer runs on the manual clock, so only the answer can end it.
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    const ContentResult result = waiting.get();
    ASSERT_EQ(result.interaction->responses.size(), 1u);
    EXPECT_EQ(result.interaction->nextCursor, "1");

    // A closed interaction is not waited on.
    const std::string notice = run(present(noticeJSON, "note")).interaction->snapshot->id;
    ContentCommand closed = operation("interaction-responses", notice);
    // Run on the test's own thread: if the host did wait for a closed interaction, nothing would
    // be left to advance the clock or answer.
    closed.waitMilliseconds = 25000;
    const ContentResult none = run(closed);
    EXPECT_TRUE(none.interaction->responses.empty());
    EXPECT_FALSE(none.interaction->error);

    ContentCommand tooLong = operation("interaction-responses", id);
    tooLong.waitMilliseconds = 25001;
    EXPECT_EQ(refusal(run(tooLong).interaction->error),
              "invalid_document /waitMilliseconds Response waits must be between 0 and 25000 ms");
}

// A host that begins to stop answers a waiting response read with what it has, as when the wait
// runs out, and answers any wait begun later at once; the host itself keeps running.
TEST_F(InteractionTest, AResponseWaitIsAnsweredAtOnceWhenTheHostBeginsToStop) {
    const std::string id = presentQuestion();
    ContentCommand wait = operation("interaction-responses", id);
    wait.waitMilliseconds = 25000;
    auto waiting = std::async(std::launch::async, [&] { return run(wait); });
    // The wait's own timer runs on the manual clock, so only the stop can end it.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    server_->endWaits();
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    const ContentResult ended = waiting.get();
    ASSERT_TRUE(ended.interaction);
    EXPECT_FALSE(ended.interaction->error);
    EXPECT_TRUE(ended.interaction->responses.empty());
    // No response was read, so the cursor stays at the start and the agent can go on from it
    // without missing an answer.
    EXPECT_EQ(ended.interaction->nextCursor, "0");

    // Later waits do not wait, and answers recorded meanwhile come with them.
    EXPECT_FALSE(answer(id, "r1", "prod").error);
    ContentCommand from = wait;
    // One answer is stored and the cursor is already past it. Such a read would normally wait, and
    // must now return empty at once.
    from.cursor = "1";
    const ContentResult later = run(from);
    EXPECT_TRUE(later.interaction->responses.empty());
    EXPECT_EQ(later.interaction->nextCursor, "1");
    // The original command has no cursor, so it reads from the start and finds "r1".
    EXPECT_EQ(run(wait).interaction->responses.size(), 1u);
    // Ending the waits is separate from closing: the host has not begun to close and still took
    // the answer above.
    EXPECT_FALSE(server_->closing());
}

// Fills the queue with ten large questions and reads them in two pages, to check both the size
// limit and that the cursor neither skips nor repeats an interaction.
TEST_F(InteractionTest, PendingInteractionsComeInPagesOfAtMostHalfAMebibyte) {
    // Ten interactions of about 100 KiB each, made directly in the queue.
    InteractionDocument large = InteractionDocument::decodeStrictly(questionJSON);
    large.body.children.push_back(InteractionNode{});
    large.body.children.back().type = "text";
    large.body.children.back().id = "long";
    // 100 * 1024 is 102400 bytes. Five such texts make 512000, under the 524288 of half a
    // mebibyte, with room for the rest of each document; six make 614400. Hence five to a page.
    large.body.children.back().text = std::string(100 * 1024, 'x');
    withQueue([&](DeliveryQueue& queue) {
        queue.loadLocked();
        for (int index = 0; index < 10; ++index) {
            DeliveryRecord record;
            record.clientID = phone_.clientID;
            // One new ID goes into both the summary and the delivery, which describe the same
            // message.
            record.summary.id = record.delivery.requestID = contentID();
            record.summary.action = record.delivery.action = "message";
            // Gives each record a creation time of its own, 1000 to 1009, so that the order of the
            // pages is fixed.
            record.summary.createdUnixMilliseconds = 1000 + index;
            record.summary.status = "queued";
            InteractionRecord& interaction = record.interaction.emplace();
            interaction.document = large;
            interaction.revision = 1;
            interaction.state = "open";
            queue.saveInteractionLocked(record);
        }
    });
    const ContentResult first = run(operation("interaction-pending", ""));
    ASSERT_EQ(first.interaction->pending.size(), 5u);
    ASSERT_FALSE(first.interaction->nextCursor.empty());
    ContentCommand next = operation("interaction-pending", "");
    next.cursor = first.interaction->nextCursor;
    const ContentResult second = run(next);
    ASSERT_EQ(second.interaction->pending.size(), 5u);
    // An empty cursor marks the last page, so the reader knows to stop without asking for another.
    EXPECT_TRUE(second.interaction->nextCursor.empty());
    // The first page took 1000 to 1004, oldest first, so the second must begin with 1005.
    EXPECT_EQ(second.interaction->pending[0].snapshot.createdUnixMilliseconds, 1005);

    // A cursor that no page handed out is refused with a pointer to the field, instead of starting
    // again from the first page.
    next.cursor = "bm90IGpzb24";
    EXPECT_EQ(refusal(run(next).interaction->error),
              "invalid_document /cursor Use the nextCursor from the previous pending page");

    const ContentResult capabilities = run(operation("interaction-capabilities", ""));
    // Compared as one value, so a change in any field or limit fails here.
    const InteractionCapabilities expected{0, "", 0, {}, {}, {}, "unknown", 65536, 32, 25000};
    EXPECT_EQ(capabilities.interaction->capabilities, expected);
}

TEST_F(InteractionTest, AnOpenQuestionExpiresWithItsDelivery) {
    const std::string id = presentQuestion();
    // 7 * 24 hours are the 604800 seconds a question lives, so the clock stands exactly at its
    // expiry, and that moment already counts as expired.
    hostClock_.advance(std::chrono::hours(7 * 24));
    const ContentResult got = run(operation("interaction-get", id));
    EXPECT_EQ(got.interaction->snapshot->state, "expired");
    // The delivery and its interaction state expire along with the question, so a list of
    // deliveries can't show it as open.
    EXPECT_EQ(got.delivery->status, "expired");
    EXPECT_EQ(got.delivery->interactionState, "expired");
    // Expiry is reported as a closed interaction, even though the revision is right and nobody has
    // answered.
    EXPECT_EQ(refusal(answer(id, "late", "prod").error),
              "interaction_closed  This interaction no longer accepts answers");
}

// Checks two things side by side: the hooks, which tell when an answer is stored or settled, and
// terminalAnswers, which lists what still waits. Only questions with replyTo "terminal" take part
// in either.
TEST_F(InteractionTest, AnswersForATerminalAreAnnouncedAndListedUntilTheAgentSettlesThem) {
    std::vector<std::string> events;
    ServerHooks hooks;
    // Both hooks write to one list, so the test sees their order as well as their number.
    hooks.terminalAnswerStored = [&](const std::string& session) {
        events.push_back("stored " + session);
    };
    hooks.terminalAnswerSettled = [&](const std::string& session, const std::string& response) {
        events.push_back("settled " + session + " " + response);
    };
    // Hooks are handed over when a host starts, so the one from SetUp has to be replaced.
    restartHost(std::move(hooks));
    const std::string session = "0A1B2C3D-0000-4000-8000-00000000E7E7";
    ContentCommand terminal = present(questionJSON, "ask-terminal");
    terminal.sessionID = session;
    terminal.replyTo = InteractionReplyTo{"terminal", "conversation-1"};
    const std::string id = run(terminal).interaction->snapshot->id;
    // A question of the same session whose answer the agent reads itself.
    ContentCommand result = present(questionJSON, "ask-result");
    result.sessionID = session;
    result.replyTo = InteractionReplyTo{"result", ""};
    const std::string other = run(result).interaction->snapshot->id;
    // Presenting a question announces nothing; only an answer does.
    EXPECT_TRUE(events.empty());

    // Same session, but replyTo is "result", so its answer must neither call the hook nor appear
    // in the list below.
    ASSERT_FALSE(answer(other, "r-result", "test").error);
    EXPECT_TRUE(events.empty()) << events.front();
    ASSERT_FALSE(answer(id, "r1", "prod").error);
    ASSERT_FALSE(answer(id, "r1", "prod").error) << "the phone sends it again";
    // The retry is announced again although it is stored once. Whoever handles the hook must
    // accept the same answer twice.
    EXPECT_EQ(events, (std::vector<std::string>{"stored " + session, "stored " + session}));

    auto listed = [&] {
        std::vector<std::string> texts;
        for (const TerminalAnswer& waiting : terminalAnswers(*server_, session)) {
            EXPECT_EQ(waiting.clientID, phone_.clientID);
            EXPECT_EQ(waiting.conversationID, "conversation-1");
            // The text is the option's label, "Prod", while the phone sent the ID "prod".
            texts.push_back(waiting.responseID + "=" + waiting.text);
        }
        return texts;
    };
    EXPECT_EQ(listed(), (std::vector<std::string>{"r1=Prod"}));
    EXPECT_TRUE(terminalAnswers(*server_, "another session").empty());

    // "received" leaves the answer waiting; "completed" settles it.
    ContentCommand receipt = operation("interaction-update", id);
    receipt.operationID = "seen";
    // The answer left the revision at 1. This receipt makes it 2, which the next one must name.
    receipt.ifRevision = 1;
    receipt.responseReceipt = InteractionReceipt{"r1", "received", ""};
    ASSERT_FALSE(run(receipt).interaction->error);
    EXPECT_EQ(listed(), (std::vector<std::string>{"r1=Prod"}));
    // Still the two announcements of the stored answer: a "received" receipt calls no hook.
    EXPECT_EQ(events.size(), 2u);
    receipt.operationID = "done";
    receipt.ifRevision = 2;
    receipt.responseReceipt = InteractionReceipt{"r1", "completed", "Deployed"};
    ASSERT_FALSE(run(receipt).interaction->error);
    EXPECT_TRUE(listed().empty());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), "settled " + session + " r1");
    // A replay of the settling update changes nothing and announces nothing.
    ASSERT_FALSE(run(receipt).interaction->error);
    EXPECT_EQ(events.size(), 3u);
}

// Needs no host: the text depends only on the document, the action and the values.
TEST(InteractionAnswerText, TheAgentReadsTheAnswerAsItsUserGaveIt) {
    // The question corvane_ask makes: a choice with an "other" option and a free reply.
    const InteractionDocument ask = InteractionDocument::decodeStrictly(
        R"({"schemaVersion":1,"title":"Trip","fields":{"choice":{"type":"choice","label":"Your choice","required":true,"options":[{"id":"choice-1","label":"Rome"},{"id":"choice-2","label":"Oslo"},{"id":"other","label":"Other answer"}]},"reply":{"type":"text","label":"Your answer","multiline":true,"required":true,"visibleWhen":{"op":"eq","field":"choice","value":"other"}}},"body":{"type":"stack","id":"root","children":[{"type":"input","id":"c","field":"choice"},{"type":"input","id":"r","field":"reply"},{"type":"actions","id":"a","actions":["answer"]}]},"actions":{"answer":{"type":"submit","label":"Send answer","fields":["choice","reply"]},"skip":{"type":"submit","label":"Not now"}}})");
    const InteractionDocument form = InteractionDocument::decodeStrictly(
        R"({"schemaVersion":1,"title":"Form","fields":{"tags":{"type":"choice","label":"Tags","selection":"multiple","options":[{"id":"a","label":"Alpha"},{"id":"b","label":"Beta"}]},"count":{"type":"number","label":"Count"},"ok":{"type":"toggle","label":"Confirmed"}},"body":{"type":"stack","id":"root","children":[{"type":"input","id":"t","field":"tags"},{"type":"input","id":"n","field":"count"},{"type":"input","id":"o","field":"ok"},{"type":"actions","id":"a","actions":["send"]}]},"actions":{"send":{"type":"submit","label":"Send","fields":["ok","count","tags"]}}})");
    struct Case {
        // Points at one of the two documents above, which outlive the table.
        const InteractionDocument* document;
        std::string action;
        std::string values;
        std::string text;
    };
    // A single value stands alone, as in "Oslo"; several become one "label: value" line each, in
    // the order of the action's fields. For "send" that is ok, count, tags, whatever the order of
    // the values. Chosen options keep the order they were given, so ["b","a"] reads "Beta, Alpha".
    // Without values the action's label is the answer, or its ID if the document has no such
    // action.
    const std::vector<Case> cases{
        {&ask, "answer", R"({"choice":"choice-2"})", "Oslo"},
        {&ask, "answer", R"({"choice":"other","reply":"Lisbon, by train"})",
         "Your choice: Other answer\nYour answer: Lisbon, by train"},
        {&ask, "answer", R"({"reply":"Just a reply"})", "Just a reply"},
        // An option the document no longer has is named by its id.
        {&ask, "answer", R"({"choice":"choice-9"})", "choice-9"},
        {&ask, "skip", "{}", "Not now"},
        {&ask, "gone", "{}", "gone"},
        // The action's order; chosen options by label; other values as JSON.
        {&form, "send", R"({"tags":["b","a"],"count":2.5,"ok":true})",
         "Confirmed: true\nCount: 2.5\nTags: Beta, Alpha"},
        {&form, "send", R"({"count":3})", "3"},
        // A value of a field the action does not list follows by its name.
        {&form, "gone", R"({"count":3,"extra":"x"})", "Count: 3\nextra: x"},
    };
    for (const Case& c : cases) {
        // Adds the values to a failure message, since all cases share the one comparison below.
        SCOPED_TRACE(c.values);
        const auto values = json::decode<InteractionValues>(c.values);
        EXPECT_EQ(interactionAnswerText(*c.document, c.action, values), c.text);
    }
}

}  // namespace
}  // namespace corvane::transport::delivery_test
