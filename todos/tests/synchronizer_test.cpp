// The client end of todo sync against a real endpoint in process, on a TestExecutor whose timers
// follow a manual clock. Replies can be altered on their way back to show the client's checks.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <functional>

#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/todos/sync_endpoint.hpp"
#include "corvane/todos/synchronizer.hpp"
#include "todo_test_support.hpp"

namespace corvane::todos {
namespace {

using namespace std::chrono_literals;
using test_support::captureTime;

// A list kept in memory, for either side.
struct SynchronizedList {
    // Starts unset, so each list begins empty, and is replaced whole on every write. It is
    // declared before store, so it is already constructed when the store receives callbacks that
    // use it.
    std::optional<Bytes> bytes;
    TodoStore store;
    // Both callbacks hold this, so the object must stay where it was constructed; a copy or a move
    // would leave its store reading and writing the other object's bytes.
    explicit SynchronizedList(const std::string& origin)
        : store(
              origin, std::nullopt, [this] { return bytes; },
              [this](ByteView written) { bytes = Bytes(written.begin(), written.end()); }) {}
};

// The outcome of one run, recorded on the test executor.
struct SynchronizerOutcome {
    // Tells a run still waiting on a timer from one that ended well, since error is null in both.
    bool done = false;
    std::exception_ptr error;
    std::string generation;

    // Gives no value for a run that ended well. An exception of another type is not caught here
    // and fails the test. The check on done does not stop the call, so asking about a pending run
    // records a test failure and then returns no value.
    std::optional<TodoSyncFailure> failure() const {
        EXPECT_TRUE(done);
        try {
            if (error) std::rethrow_exception(error);
        } catch (const TodoSyncError& thrown) {
            return thrown.failure();
        }
        return std::nullopt;
    }
};

// Member order matters: the endpoint refers to the host's store and the synchronizer to the
// phone's, so each is declared after the store it uses and is destroyed before it.
class TodoSynchronizerTest : public ::testing::Test {
  protected:
    TestExecutor test;
    SynchronizedList host{"Mac"};
    SynchronizedList phone{"Phone"};
    TodoSyncEndpoint endpoint{host.store};
    // Grows in sending order across runs; a test that runs more than once clears it before it
    // counts the commands of a later run.
    std::vector<TodoSyncCommand> sent;
    // Changes a reply before the synchronizer sees it.
    std::function<void(const TodoSyncCommand&, TodoSyncReply&)> alter;

    // The real endpoint handles the command first, and only then is its reply altered. A merge
    // whose reply is spoiled has therefore still changed the host's list, which the tests with
    // altered merges depend on.
    TodoSynchronizer::Exchange exchange() {
        return [this](TodoSyncCommand command) -> asio::awaitable<TodoSyncReply> {
            sent.push_back(command);
            TodoSyncReply reply = co_await endpoint.handle(command);
            if (alter) alter(command, reply);
            co_return reply;
        };
    }

    // Returns once nothing more is ready, which may be before the run has ended: a pausing run
    // goes on only when the test advances the clock. The outcome is shared with the completion
    // handler for that reason, and the synchronizer must live until done is set.
    std::shared_ptr<SynchronizerOutcome> start(TodoSynchronizer& synchronizer) {
        auto outcome = std::make_shared<SynchronizerOutcome>();
        asio::co_spawn(test.executor(), synchronizer.run(),
                       [outcome](std::exception_ptr error, std::string generation) {
                           outcome->done = true;
                           outcome->error = error;
                           outcome->generation = std::move(generation);
                       });
        test.runReady();
        return outcome;
    }

    std::shared_ptr<SynchronizerOutcome> runOnce(std::optional<std::string> listID = {}) {
        // This destroys the synchronizer of the previous run, so that run must have ended. What
        // has to outlast it lives elsewhere: the list in phone.store and the refusals in refused.
        synchronizer.emplace(phone.store, TodoWire::maximumBytes, std::move(listID), exchange(),
                             refused);
        return start(*synchronizer);
    }

    // The ids of the records the merges sent carried.
    std::vector<std::string> merged() const {
        // The ids stay in sending order and a record sent twice is listed twice, so comparing with
        // an exact list also proves the order and the absence of repeats.
        std::vector<std::string> ids;
        for (const TodoSyncCommand& command : sent)
            if (command.action == TodoSyncAction::merge)
                for (const TodoRecord& record : *command.records)
                    ids.push_back(record.id);
        return ids;
    }

    std::size_t sentOf(TodoSyncAction action) const {
        return static_cast<std::size_t>(std::count_if(
            sent.begin(), sent.end(),
            [action](const TodoSyncCommand& command) { return command.action == action; }));
    }

    // What the phone should hold as its saved revisions after a good run: one entry for each host
    // record, with the host's current revision.
    RevisionMap hostSummary() const {
        RevisionMap summary;
        for (const TodoRecord& record : host.store.currentRecords())
            summary[record.id] = record.revision();
        return summary;
    }

    // Stays in place after a run so that a test can read the list id it learned and hand it to the
    // next run.
    std::optional<TodoSynchronizer> synchronizer;
    // Kept from run to run, as the synchronizer's owner keeps it.
    std::shared_ptr<TodoRefusedUploads> refused = std::make_shared<TodoRefusedUploads>();
};

// The phone gets the record by a local merge and not by a run, so the single summary has to be
// enough both to find the lists equal and to confirm the revision.
TEST_F(TodoSynchronizerTest, EqualListsTakeOneSummaryAndConfirmTheHostsRevisions) {
    const std::string id = Uuid::random().text();
    host.store.capture("Shared", id, captureTime);
    phone.store.merge(host.store.currentRecords());
    const auto outcome = runOnce();
    EXPECT_FALSE(outcome->failure());
    EXPECT_EQ(outcome->generation, endpoint.generation());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action, TodoSyncAction::summary);
    EXPECT_EQ(phone.store.currentSavedRevisions(), hostSummary());
    // The run was started without a list id, so this one was learned from the host's reply.
    EXPECT_EQ(synchronizer->expectedListID(), host.store.listID());
}

TEST_F(TodoSynchronizerTest, DivergentListsConvergeAndTheNextRunOnlyReads) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(Uuid::random().text());
    host.store.capture("host only", ids[0], captureTime);
    phone.store.capture("phone only", ids[1], captureTime);
    host.store.capture("both", ids[2], captureTime);
    phone.store.merge(host.store.currentRecords());
    // Edited on both sides after the copy: the versions stand side by side once merged.
    host.store.edit(ids[2], {{TodoField::text, TodoValue::text("host wording")}});
    // The host changed the text and the phone the priority of the same copy, so neither version
    // contains the other. This record has to travel both ways: fetched for the host's edit and
    // merged for the phone's.
    phone.store.edit(ids[2], {{TodoField::priority, TodoValue::number(2)}});
    phone.store.capture("phone too", ids[3], captureTime);

    const auto outcome = runOnce();
    EXPECT_FALSE(outcome->failure());
    EXPECT_EQ(outcome->generation, endpoint.generation());
    EXPECT_EQ(phone.store.currentRecords(), host.store.currentRecords());
    EXPECT_EQ(phone.store.currentSavedRevisions(), hostSummary());
    // Four ids were captured in all; the one edited on both sides still counts as one record.
    EXPECT_EQ(host.store.currentRecords().size(), 4u);
    // Only a lower bound is checked, so the test does not depend on how the records are split into
    // batches.
    EXPECT_GE(sentOf(TodoSyncAction::records), 1u);
    EXPECT_GE(sentOf(TodoSyncAction::merge), 1u);

    sent.clear();
    // The id learned by the first run is now expected of the host, and a match costs no extra
    // command.
    const auto again = runOnce(synchronizer->expectedListID());
    EXPECT_FALSE(again->failure());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].action, TodoSyncAction::summary);
}

TEST_F(TodoSynchronizerTest, AChangedGenerationCostsOnePauseAndTheBudgetEndsInBusy) {
    host.store.capture("a", Uuid::random().text(), captureTime);
    int injected = 1;
    alter = [&](const TodoSyncCommand&, TodoSyncReply& reply) {
        // The count is read before it drops: the first reply sees 1 and is changed, the second
        // sees 0 and passes, and later ones see negative numbers and pass too.
        if (injected-- > 0) reply.error = TodoSyncFailure::generationChanged;
    };
    const auto outcome = runOnce();
    // The run is now waiting on its timer. At 249 ms it must still wait, and the next millisecond
    // completes the 250 ms pause.
    EXPECT_FALSE(outcome->done);
    test.advance(249ms);
    EXPECT_FALSE(outcome->done);
    test.advance(1ms);
    EXPECT_FALSE(outcome->failure());
    EXPECT_EQ(phone.store.currentRecords(), host.store.currentRecords());

    // Always changed: the run pauses until its 20 s are spent.
    alter = [](const TodoSyncCommand&, TodoSyncReply& reply) {
        reply.error = TodoSyncFailure::generationChanged;
    };
    const auto busy = runOnce();
    // Each step ends one pause and lets the next attempt start. After 79 steps 19.75 s have passed
    // and the run is still trying; the 80th reaches 20 s and ends it.
    for (int pause = 0; pause < 79; ++pause)
        test.advance(250ms);
    EXPECT_FALSE(busy->done);
    test.advance(250ms);
    EXPECT_EQ(busy->failure(), TodoSyncFailure::busy);
}

TEST_F(TodoSynchronizerTest, RepliesThatBreakTheProtocolAreRefused) {
    std::vector<std::string> ids{Uuid::random().text(), Uuid::random().text()};
    // Summaries come in id order and the ids are random, so they are sorted here to make "first"
    // and "second" match their places in a page.
    std::sort(ids.begin(), ids.end());
    host.store.capture("first", ids[0], captureTime);
    host.store.capture("second", ids[1], captureTime);
    using Alter = std::function<void(const TodoSyncCommand&, TodoSyncReply&)>;
    struct Case {
        const char* name;
        Alter alter;
        TodoSyncFailure failure;
    };
    // Limits a change to the replies to one action, so the other steps of the run stay correct.
    // Both arguments are captured by value because the returned function is kept in the table
    // after this call ends.
    const auto on = [](TodoSyncAction action, std::function<void(TodoSyncReply&)> change) {
        return [action, change](const TodoSyncCommand& command, TodoSyncReply& reply) {
            if (command.action == action) change(reply);
        };
    };
    // Each entry spoils one thing in an otherwise correct reply. In the revision case only the
    // last of the two fetched records is changed, yet the good one before it must not be kept
    // either.
    const Case cases[] = {
        {"summaries out of order",
         on(TodoSyncAction::summary,
            [](TodoSyncReply& reply) { std::swap(reply.summaries[0], reply.summaries[1]); }),
         TodoSyncFailure::invalidReply},
        {"a next that is not the last id",
         on(TodoSyncAction::summary, [](TodoSyncReply& reply) { reply.next = "0"; }),
         TodoSyncFailure::invalidReply},
        {"a fetched record of another revision",
         on(TodoSyncAction::records,
            [](TodoSyncReply& reply) { reply.records.back().createdAt += 1; }),
         TodoSyncFailure::invalidReply},
        {"a list id that is no UUID",
         on(TodoSyncAction::summary, [](TodoSyncReply& reply) { reply.listID = "list"; }),
         TodoSyncFailure::invalidReply},
        {"an empty generation",
         on(TodoSyncAction::summary, [](TodoSyncReply& reply) { reply.generation.clear(); }),
         TodoSyncFailure::invalidReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alter = c.alter;
        // The cases share one phone list. Each needs it empty, so that there are records to fetch,
        // and the check after each run makes sure the next case starts that way.
        EXPECT_EQ(runOnce()->failure(), c.failure);
        // Nothing of a refused page is merged.
        EXPECT_TRUE(phone.store.currentRecords().empty());
    }

    // A merge reply without its receipt; then another host list.
    alter = on(TodoSyncAction::merge, [](TodoSyncReply& reply) { reply.receipts.pop_back(); });
    // Gives the run something to merge, so that there is a merge reply with a receipt to remove.
    phone.store.capture("phone", Uuid::random().text(), captureTime);
    EXPECT_EQ(runOnce()->failure(), TodoSyncFailure::invalidReply);
    alter = nullptr;
    // A fresh UUID is a well-formed list id that differs from the host's, so the run must report a
    // changed list and not a malformed reply.
    EXPECT_EQ(runOnce(Uuid::random().text())->failure(), TodoSyncFailure::listChanged);
}

// A local record that credits the host's writer with counters it never used is refused by the
// host; the run still ends well, the host takes the other records of its batch, and the refused
// record is not sent again until it changes here.
TEST_F(TodoSynchronizerTest, ARefusedRecordIsNotSentAgainUntilItChanges) {
    struct Case {
        const char* name;
        // Decides whether the host accepts part of the batch or nothing of it; the run must end
        // well either way.
        bool withGoodRecord;
    };
    const Case cases[] = {{"beside a good record", true}, {"alone in its batch", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ids are new in each round because the lists and the remembered refusals carry over. The
        // first round's forged record is still on the phone in the second, and must still be held
        // back there.
        const std::string forgedID = Uuid::random().text();
        host.store.capture("on the host", forgedID, captureTime);
        const TodoRecord original =
            *std::find_if(host.store.currentRecords().begin(), host.store.currentRecords().end(),
                          [&](const TodoRecord& record) { return record.id == forgedID; });
        // The record was just captured on the host and nobody else has edited it, so its first
        // entry belongs to the host's writer.
        const std::string hostWriter = original.seen.begin()->first;
        TodoRecord forged = original;
        // Far above the few counters the host has used, so the host can tell that it never wrote
        // this version.
        forged.seen[hostWriter] = 1000;
        phone.store.merge({forged});
        const std::string goodID = Uuid::random().text();
        if (c.withGoodRecord) phone.store.capture("from the phone", goodID, captureTime);
        const auto onPhone = [&](const std::string& id) {
            return *std::find_if(phone.store.currentRecords().begin(),
                                 phone.store.currentRecords().end(),
                                 [&](const TodoRecord& record) { return record.id == id; });
        };
        // A copy, because the run below changes the host's list.
        const std::vector<TodoRecord> hostBefore = host.store.currentRecords();

        sent.clear();
        EXPECT_EQ(runOnce(host.store.listID())->failure(), std::nullopt);
        std::vector<std::string> expected{forgedID};
        if (c.withGoodRecord) expected.push_back(goodID);
        // Records are sent in id order, and which of the two random ids comes first differs from
        // run to run.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(merged(), expected);
        EXPECT_EQ(host.store.currentRecords().size(),
                  hostBefore.size() + (c.withGoodRecord ? 1 : 0));
        for (const TodoRecord& record : host.store.currentRecords()) {
            if (record.id == forgedID) {
                EXPECT_EQ(record, original);
            }
        }
        // Being refused must not count as being saved: the phone still knows that the host lacks
        // this version, while the good record of the same batch is confirmed.
        EXPECT_FALSE(phone.store.isConfirmed(onPhone(forgedID)));
        if (c.withGoodRecord) {
            EXPECT_TRUE(phone.store.isConfirmed(onPhone(goodID)));
        }

        // Unchanged, it stays here: the next run only reads.
        sent.clear();
        // This is a new synchronizer, so only the shared refused object can tell it to hold the
        // record back.
        EXPECT_EQ(runOnce(host.store.listID())->failure(), std::nullopt);
        EXPECT_EQ(merged(), std::vector<std::string>{});

        // Changed here, it is offered again (and refused again: it still credits the host).
        phone.store.edit(forgedID, {{TodoField::priority, TodoValue::number(2)}});
        // The edit gave the record another revision, so the remembered refusal no longer covers
        // it. The run after this one shows that the new refusal is remembered in turn.
        sent.clear();
        EXPECT_EQ(runOnce(host.store.listID())->failure(), std::nullopt);
        EXPECT_EQ(merged(), std::vector<std::string>{forgedID});
        sent.clear();
        EXPECT_EQ(runOnce(host.store.listID())->failure(), std::nullopt);
        EXPECT_EQ(merged(), std::vector<std::string>{});
    }
}

// The receipts of a merge with refusals must pair, in order, with the records sent that were not
// refused; an "invalidRequest" counts as the refusal of its batch only when it names all of it.
TEST_F(TodoSynchronizerTest, RefusalsThatDoNotMatchTheBatchAreRefused) {
    // Declared outside the loop because the changes in the table refer to it; each round fills it
    // before its run.
    std::vector<std::string> ids;
    using Change = std::function<void(TodoSyncReply&)>;
    // An empty argument stands for the whole batch. It is resolved when the reply is changed and
    // not when the table is built, since ids is still empty then. The new reply keeps the
    // generation and list id of the old one, so only the refusal itself is under test.
    const auto everyRecordRefused = [&](std::vector<std::string> named) {
        return [&ids, named](TodoSyncReply& reply) {
            reply = TodoSyncReply::make(TodoSyncFailure::invalidRequest, reply.generation,
                                        reply.listID);
            reply.refused = named.empty() ? ids : named;
        };
    };
    struct Case {
        const char* name;
        Change change;
        std::optional<TodoSyncFailure> failure;
        // The number of refusals kept after the run: both records when the refusal is accepted,
        // none when the reply itself is rejected.
        std::size_t remembered;
    };
    const Case cases[] = {
        {"a refusal of a record never sent",
         [](TodoSyncReply& reply) { reply.refused.push_back("not sent"); },
         TodoSyncFailure::invalidReply, 0},
        {"a refused record that has a receipt too",
         [&](TodoSyncReply& reply) { reply.refused.push_back(ids[1]); },
         TodoSyncFailure::invalidReply, 0},
        {"refusals out of the batch's order",
         [&](TodoSyncReply& reply) {
             // With the receipts gone, both records are refused and none is acknowledged, so the
             // order is all that is wrong: ids[0], ids[1] were sent, but ids[1], ids[0] are named.
             reply.receipts.clear();
             reply.refused = {ids[1], ids[0]};
         },
         TodoSyncFailure::invalidReply, 0},
        {"every record refused, named in order", everyRecordRefused({}), std::nullopt, 2},
        {"an invalidRequest naming part of the batch", everyRecordRefused({"only one"}),
         TodoSyncFailure::invalidRequest, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for each case. The endpoint stored the earlier pairs before their replies
        // were altered, so both sides already agree on those and the merge carries just these two.
        ids = {Uuid::random().text(), Uuid::random().text()};
        std::sort(ids.begin(), ids.end());
        phone.store.capture("first", ids[0], captureTime);
        phone.store.capture("second", ids[1], captureTime);
        // The object is shared by all runs of the test, so it is emptied to make the count below
        // that of this case alone.
        refused->clear();
        alter = [&](const TodoSyncCommand& command, TodoSyncReply& reply) {
            if (command.action == TodoSyncAction::merge) c.change(reply);
        };
        EXPECT_EQ(runOnce()->failure(), c.failure);
        EXPECT_EQ(refused->size(), c.remembered);
    }
}

}  // namespace
}  // namespace corvane::todos
