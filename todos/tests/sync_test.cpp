// The sync wire and the host's endpoint, on a TestExecutor whose timers follow a manual clock.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <random>

#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/todos/sync_endpoint.hpp"
#include "todo_test_support.hpp"

namespace corvane::todos {
namespace {

using namespace std::chrono_literals;

using test_support::captureTime;

TodoSyncFailure failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const TodoSyncError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no TodoSyncError";
    return TodoSyncFailure::busy;
}

// The end of a task spawned on the test executor, recorded there (a future would be completed
// through Asio's system executor, on another thread).
template <class T>
struct Outcome {
    // Stays false while the task is suspended, for example on a timer. Run the executor until this
    // is true before calling get(), which rethrows the task's exception in the caller or returns a
    // copy of its value.
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
    T get() const {
        EXPECT_TRUE(done);
        if (error) std::rethrow_exception(error);
        return *value;
    }
};

// Starts the task and returns a record of its end. The record is shared because the completion
// handler may run long after this function returns, as it does for a watch that waits for the
// clock. The default slot is unconnected, so such a task cannot be cancelled from outside.
template <class T>
std::shared_ptr<Outcome<T>> spawnOn(TestExecutor& test, asio::awaitable<T> task,
                                    asio::cancellation_slot slot = {}) {
    auto outcome = std::make_shared<Outcome<T>>();
    asio::co_spawn(test.executor(), std::move(task),
                   asio::bind_cancellation_slot(slot, [outcome](std::exception_ptr error, T value) {
                       outcome->done = true;
                       outcome->error = error;
                       // After an exception the value argument carries no result, so the optional
                       // is left empty.
                       if (!error) outcome->value = std::move(value);
                   }));
    // Runs what is ready without moving the clock. A task that needs no timer is finished on
    // return, while one that waits is left suspended with done still false.
    test.runReady();
    return outcome;
}

// Sets the cursor even for zero padding, so the member's name and quotes already count in the
// encoded size. Each x then adds exactly one byte, which lets a test hit an exact size.
TodoSyncCommand summaryAfter(std::size_t padding) {
    TodoSyncCommand command;
    command.after = std::string(padding, 'x');
    return command;
}

TEST(TodoWire, LimitsAndShapes) {
    // Measures everything but the padding. If this came to 40 bytes, the next command would carry
    // maximumBytes - 40 characters and encode to exactly the maximum, which must be accepted; one
    // character more must not.
    const std::size_t fixed = TodoWire::encode(summaryAfter(0), TodoWire::maximumBytes).size();
    const TodoSyncCommand exact = summaryAfter(TodoWire::maximumBytes - fixed);
    EXPECT_EQ(TodoWire::encode(exact, TodoWire::maximumBytes).size(), TodoWire::maximumBytes);
    EXPECT_EQ(failureOf([&] {
                  TodoWire::encode(summaryAfter(TodoWire::maximumBytes - fixed + 1),
                                   TodoWire::maximumBytes);
              }),
              TodoSyncFailure::tooLarge);

    std::string padded = R"({"action":"watch","generation":"g"})";
    // Trailing spaces are legal JSON, so the text stays decodable and only its length changes:
    // accepted at exactly the maximum, refused one byte later.
    padded.resize(TodoWire::maximumBytes, ' ');
    EXPECT_EQ(TodoWire::decode<TodoSyncCommand>(padded).action, TodoSyncAction::watch);
    padded.push_back(' ');
    EXPECT_EQ(failureOf([&] { TodoWire::decode<TodoSyncCommand>(padded); }),
              TodoSyncFailure::tooLarge);

    // Optional members without a value are left out, empty lists are still written, and members
    // come in alphabetical order. The endpoint tests compare whole replies as text and depend on
    // this form.
    EXPECT_EQ(TodoWire::encode(TodoSyncReply::make(std::nullopt, "G", "L"), 1000),
              R"({"generation":"G","listID":"L","receipts":[],"records":[],"summaries":[]})");
    const std::string busy = R"({"error":"busy","generation":"G","listID":"L","receipts":[],)"
                             R"("records":[],"summaries":[]})";
    EXPECT_EQ(TodoWire::decode<TodoSyncReply>(busy).error, TodoSyncFailure::busy);
    std::string unknown = busy;
    unknown.replace(unknown.find("busy"), 4, "sleepy");
    EXPECT_THROW(TodoWire::decode<TodoSyncReply>(unknown), json::DecodeError);

    // Members set in any order give the same bytes.
    TodoSyncCommand one;
    one.action = TodoSyncAction::records;
    one.ids = std::vector<std::string>{"a/1"};
    one.generation = "g";
    TodoSyncCommand other;
    other.generation = "g";
    other.action = TodoSyncAction::records;
    other.ids = std::vector<std::string>{"a/1"};
    EXPECT_EQ(TodoWire::encode(one, 1000),
              R"({"action":"records","generation":"g","ids":["a\/1"]})");
    EXPECT_EQ(TodoWire::encode(one, 1000), TodoWire::encode(other, 1000));
}

// A merge has to fit in both directions: the command that carries the records and the reply that
// carries a receipt for each. checkMerge is given the limit and must refuse when either could
// exceed it.
TEST(TodoWire, MergeCheckCountsTheLargestReply) {
    // Small discarded records: a receipt with two full revisions is larger than each record.
    std::vector<TodoRecord> records;
    for (int i = 0; i < 100; ++i)
        records.push_back(TodoRecord{"r" + std::to_string(i), 0, {{"w", 1}}, {{"w", 1}}, {}});
    TodoSyncCommand command;
    command.action = TodoSyncAction::merge;
    command.records = records;
    // A random UUID gives this member its full length, so the measured size is that of a complete
    // command.
    command.expectedListID = Uuid::random().text();
    const std::size_t commandBytes = TodoWire::encode(command, TodoWire::maximumBytes).size();
    EXPECT_NO_THROW(TodoWire::checkMerge(records, 100'000));
    // The command itself would fit with 10 bytes to spare, so this refusal can come only from the
    // size of the reply. With the limit one byte below the command, in the next check, the command
    // alone is already too large.
    EXPECT_EQ(failureOf([&] { TodoWire::checkMerge(records, commandBytes + 10); }),
              TodoSyncFailure::tooLarge);
    EXPECT_EQ(failureOf([&] { TodoWire::checkMerge(records, commandBytes - 1); }),
              TodoSyncFailure::tooLarge);
}

// A store in memory with an endpoint, driven on a manual clock.
class TodoSyncEndpointTest : public ::testing::Test {
  protected:
    // The store's callbacks capture this fixture and use saved_ and failWrites_. Members are
    // initialised in declaration order, so both must stay declared above store_ to be ready when
    // its constructor receives the callbacks.
    TodoSyncEndpointTest() : store_("Mac", std::nullopt, reader(), writer()) {}

    // Yields an empty optional until the first successful write, which is how the store finds that
    // nothing has been saved yet.
    TodoStore::ReadOperation reader() {
        return [this] { return saved_; };
    }
    TodoStore::WriteOperation writer() {
        // The failure is thrown before saved_ is touched, so a failed write leaves the earlier
        // bytes in place.
        return [this](ByteView bytes) {
            if (failWrites_) throw std::runtime_error("disk full");
            saved_ = Bytes(bytes.begin(), bytes.end());
        };
    }

    // Leaves a waiting request suspended, so the test can advance the clock or change the store
    // before it looks at the outcome. The endpoint must outlive the request.
    std::shared_ptr<Outcome<TodoSyncReply>> start(TodoSyncEndpoint& endpoint,
                                                  TodoSyncCommand command) {
        return spawnOn(test_, endpoint.handle(std::move(command)));
    }
    // Answers that come at once, without advancing the clock.
    TodoSyncReply answer(TodoSyncEndpoint& endpoint, TodoSyncCommand command) {
        return start(endpoint, std::move(command))->get();
    }
    // For requests the endpoint rejects by throwing. Other failures, such as generationChanged,
    // listChanged and tooLarge for a page, come back as a normal reply with its error set, and
    // tests read those through answer().
    TodoSyncFailure refusal(TodoSyncEndpoint& endpoint, TodoSyncCommand command) {
        return failureOf([&] { answer(endpoint, std::move(command)); });
    }

    static TodoSyncCommand command(TodoSyncAction action) {
        TodoSyncCommand made;
        made.action = action;
        return made;
    }
    // Takes the endpoint's generation at the moment of the call, so a command built before a
    // change to the store is stale when it is sent after it.
    TodoSyncCommand recordsCommand(std::vector<std::string> ids, const TodoSyncEndpoint& endpoint) {
        TodoSyncCommand made = command(TodoSyncAction::records);
        made.ids = std::move(ids);
        made.generation = endpoint.generation();
        return made;
    }
    // Names the store's present list, which a merge must do to be accepted; tests overwrite or
    // reset expectedListID to provoke a refusal.
    TodoSyncCommand mergeCommand(std::vector<TodoRecord> records) {
        TodoSyncCommand made = command(TodoSyncAction::merge);
        made.records = std::move(records);
        made.expectedListID = store_.listID();
        return made;
    }
    TodoSyncCommand watchCommand(const TodoSyncEndpoint& endpoint) {
        TodoSyncCommand made = command(TodoSyncAction::watch);
        made.generation = endpoint.generation();
        return made;
    }

    TestExecutor test_;
    std::optional<Bytes> saved_;
    bool failWrites_ = false;
    TodoStore store_;
};

TEST_F(TodoSyncEndpointTest, PagesAreCutToTheByteLimit) {
    for (std::string id : {"a", "b", "c"})
        store_.capture("todo " + id, id, captureTime);
    const auto& records = store_.currentRecords();
    TodoSyncEndpoint probe(store_);
    // Builds the expected first page by hand and uses its encoded size as the limit, so two
    // summaries fit to the byte and the third does not. The cursor "b" is part of that size, since
    // a page that is not the last must carry it.
    TodoSyncReply twoSummaries =
        TodoSyncReply::make(std::nullopt, probe.generation(), store_.listID());
    twoSummaries.summaries = {{"a", records[0].revision()}, {"b", records[1].revision()}};
    twoSummaries.next = "b";
    const std::size_t limit = TodoWire::encode(twoSummaries, TodoWire::maximumBytes).size();

    TodoSyncEndpoint endpoint(store_, limit);
    TodoSyncReply first = answer(endpoint, command(TodoSyncAction::summary));
    EXPECT_EQ(first.summaries, twoSummaries.summaries);
    EXPECT_EQ(first.next, "b");
    // A later page is asked for with the last id received and the generation it was read under.
    // The generation lets the endpoint notice that the list changed between pages.
    TodoSyncCommand rest = command(TodoSyncAction::summary);
    rest.after = first.next;
    rest.generation = first.generation;
    TodoSyncReply second = answer(endpoint, rest);
    ASSERT_EQ(second.summaries.size(), 1u);
    EXPECT_EQ(second.summaries[0].id, "c");
    EXPECT_FALSE(second.next);
    // Continuing after the last id is not an error; it gives an empty page.
    rest.after = "c";
    EXPECT_TRUE(answer(endpoint, rest).summaries.empty());

    // An outdated generation is answered with an error reply, which also tells the client the
    // current one, whereas a cursor with no generation at all is a malformed request and throws.
    TodoSyncCommand stale = rest;
    stale.generation = "old";
    EXPECT_EQ(answer(endpoint, stale).error, TodoSyncFailure::generationChanged);
    TodoSyncCommand afterWithoutGeneration = command(TodoSyncAction::summary);
    afterWithoutGeneration.after = "a";
    EXPECT_EQ(refusal(endpoint, afterWithoutGeneration), TodoSyncFailure::invalidRequest);

    // "records": ascending ids the store holds; a first record over the limit is an error reply.
    TodoSyncEndpoint roomy(store_);
    // In turn: descending ids, a repeated id, an id the store does not hold, and no ids. Each
    // makes the whole request invalid; no partial page is sent.
    for (std::vector<std::string> ids :
         std::vector<std::vector<std::string>>{{"b", "a"}, {"a", "a"}, {"a", "zz"}, {}})
        EXPECT_EQ(refusal(roomy, recordsCommand(ids, roomy)), TodoSyncFailure::invalidRequest)
            << ids.size();
    TodoSyncCommand withoutIDs = command(TodoSyncAction::records);
    withoutIDs.generation = roomy.generation();
    EXPECT_EQ(refusal(roomy, withoutIDs), TodoSyncFailure::invalidRequest);
    TodoSyncReply page = answer(roomy, recordsCommand({"a", "c"}, roomy));
    EXPECT_EQ(page.records, (std::vector<TodoRecord>{records[0], records[2]}));
    // Within 150 bytes not even one record fits. The reply then has no records but still
    // identifies the list.
    TodoSyncEndpoint tiny(store_, 150);
    TodoSyncReply tooLarge = answer(tiny, recordsCommand({"a"}, tiny));
    EXPECT_EQ(tooLarge.error, TodoSyncFailure::tooLarge);
    EXPECT_TRUE(tooLarge.records.empty());
    EXPECT_EQ(tooLarge.listID, store_.listID());
}

// Compares the endpoint's pages with a slow reference that encodes the complete reply for each
// added item. Any shortcut the endpoint takes in counting bytes must cut at the same item,
// including escapes and the cursor.
TEST_F(TodoSyncEndpointTest, PagingMatchesTheLiteralRule) {
    // The fixed seed makes the engine give the same sequence on each run, so a failing limit can
    // be reproduced.
    std::mt19937 random(20261217);
    // These pieces make the byte count differ from the character count: é and 日本 take several
    // bytes in UTF-8, and quotes, backslashes and slashes are escaped in the encoded text.
    const std::vector<std::string> pieces{"a", "/", "é", "\"", "日本", "\\", " "};
    for (int i = 0; i < 40; ++i) {
        std::string text = "t";
        for (std::size_t n = random() % 40; n > 0; --n)
            text += pieces[random() % pieces.size()];
        store_.capture(text, "id/" + std::to_string(1000 + random() % 9000), captureTime);
    }
    const std::vector<TodoRecord>& records = store_.currentRecords();

    // The rule as written: encode the whole trial reply after each added item.
    auto literalSummaryPage = [&](const TodoSyncEndpoint& endpoint, std::size_t limit,
                                  std::size_t from) {
        TodoSyncReply reply =
            TodoSyncReply::make(std::nullopt, endpoint.generation(), store_.listID());
        for (std::size_t i = from; i < records.size(); ++i) {
            TodoSyncReply trial = reply;
            trial.summaries.push_back({records[i].id, records[i].revision()});
            // The cursor is this item's id while more records follow, and absent on the last one.
            // With records x, y and z, the trial holding x and y carries "y" and pays for its
            // bytes; the trial holding all three carries none.
            trial.next = i + 1 < records.size() ? std::optional(records[i].id) : std::nullopt;
            if (json::encode(trial, canonicalJson).size() > limit) {
                // When not even the first item fits, the answer is tooLarge. An empty page without
                // a cursor would look like the end of the list.
                if (reply.summaries.empty())
                    return TodoSyncReply::make(TodoSyncFailure::tooLarge, endpoint.generation(),
                                               store_.listID());
                return reply;
            }
            reply = std::move(trial);
        }
        return reply;
    };
    auto literalRecordsPage = [&](const TodoSyncEndpoint& endpoint, std::size_t limit,
                                  const std::vector<std::string>& ids) {
        TodoSyncReply reply =
            TodoSyncReply::make(std::nullopt, endpoint.generation(), store_.listID());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            TodoSyncReply trial = reply;
            trial.records.push_back(*std::find_if(records.begin(), records.end(),
                                                  [&](const auto& r) { return r.id == ids[i]; }));
            // Here the cursor depends on the ids asked for, not on the store: it is absent after
            // the last requested id even when the store holds later records.
            trial.next = i + 1 < ids.size() ? std::optional(ids[i]) : std::nullopt;
            if (json::encode(trial, canonicalJson).size() > limit) {
                if (reply.records.empty())
                    return TodoSyncReply::make(TodoSyncFailure::tooLarge, endpoint.generation(),
                                               store_.listID());
                return reply;
            }
            reply = std::move(trial);
        }
        return reply;
    };

    for (int round = 0; round < 60; ++round) {
        // Limits run from 150 to 4149 bytes, which covers pages too small for one item as well as
        // pages with many.
        const std::size_t limit = 150 + random() % 4000;
        TodoSyncEndpoint endpoint(store_, limit);
        const std::size_t from = random() % records.size();
        TodoSyncCommand summary = command(TodoSyncAction::summary);
        // A start at the first record is sent as an opening request, with neither cursor nor
        // generation. Any other start names the record before it.
        if (from > 0) {
            summary.after = records[from - 1].id;
            summary.generation = endpoint.generation();
        }
        EXPECT_EQ(answer(endpoint, summary), literalSummaryPage(endpoint, limit, from))
            << "limit " << limit << " from " << from;

        // Picking in store order keeps the ids ascending and free of repeats, as the endpoint
        // demands. An empty pick would be refused as invalid, so the last record stands in.
        std::vector<std::string> ids;
        for (const TodoRecord& record : records) {
            if (random() % 3 == 0) ids.push_back(record.id);
        }
        if (ids.empty()) ids.push_back(records.back().id);
        EXPECT_EQ(answer(endpoint, recordsCommand(ids, endpoint)),
                  literalRecordsPage(endpoint, limit, ids))
            << "limit " << limit;
    }
}

TEST_F(TodoSyncEndpointTest, MergeReceiptsAndListChecks) {
    store_.capture("on the host", "h", captureTime);
    TodoSyncEndpoint endpoint(store_);
    // The phone starts from the host's records, edits "h" and adds "p". Both sides then hold h
    // before p, which is why the loop below can compare records and receipts by index.
    TodoReplica phone(store_.currentRecords(), std::nullopt, "Phone");
    phone.edit("h", {{TodoField::priority, TodoValue::number(2)}});
    phone.capture("from the phone", "p", captureTime);

    TodoSyncCommand stale = mergeCommand(phone.records());
    stale.expectedListID = Uuid::random().text();
    // A copy, so that it still shows the old state if the refused merge were to change the store.
    const std::vector<TodoRecord> before = store_.currentRecords();
    const std::string generation = endpoint.generation();
    TodoSyncReply refused = answer(endpoint, stale);
    EXPECT_EQ(refused.error, TodoSyncFailure::listChanged);
    EXPECT_EQ(refused.listID, store_.listID());
    EXPECT_EQ(store_.currentRecords(), before);

    TodoSyncCommand noListID = mergeCommand(phone.records());
    noListID.expectedListID.reset();
    // The same id twice in one merge makes the whole request invalid, unlike a single unacceptable
    // record, which is refused on its own.
    TodoSyncCommand twice = mergeCommand({phone.records()[0], phone.records()[0]});
    EXPECT_EQ(refusal(endpoint, noListID), TodoSyncFailure::invalidRequest);
    EXPECT_EQ(refusal(endpoint, twice), TodoSyncFailure::invalidRequest);
    EXPECT_EQ(endpoint.generation(), generation);

    TodoSyncReply merged = answer(endpoint, mergeCommand(phone.records()));
    EXPECT_NE(merged.generation, generation);
    EXPECT_EQ(merged.generation, endpoint.generation());
    ASSERT_EQ(merged.receipts.size(), 2u);
    // A receipt pairs the revision the phone sent with the one the host now holds. The saved
    // revision is compared after the merge, when the store already has its result.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(merged.receipts[i].id, phone.records()[i].id);
        EXPECT_EQ(merged.receipts[i].uploadedRevision, phone.records()[i].revision());
        EXPECT_EQ(merged.receipts[i].savedRevision, store_.currentRecords()[i].revision());
    }
    EXPECT_EQ(store_.currentRecords()[0].priority(), 2);
    // The same records again change nothing, not even the generation.
    EXPECT_EQ(answer(endpoint, mergeCommand(phone.records())).generation, merged.generation);
}

// A record the host cannot take (one crediting the host's writer with counters it never used, or
// an invalid one) is refused on its own: the others of its merge are taken, each with a receipt,
// and the refused ones are named. When none can be taken the phone is told its request is wrong,
// never that the host is unavailable, which it would try again for ever.
TEST(TodoSyncEndpointRefusals, AMergeTakesTheRecordsItCanAndNamesTheOthers) {
    // The lists hold ids from the records map built for each case. Receipts and refusals are both
    // expected in the order sent, which need not be ascending: "new" goes before "edited".
    struct Case {
        const char* name;
        std::vector<std::string> sent;
        std::vector<std::string> refused;
        std::optional<TodoSyncFailure> error;
    };
    const Case cases[] = {
        {"every record taken", {"new", "edited"}, {}, std::nullopt},
        {"a record crediting the host's writer among good ones",
         {"new", "forged", "edited"},
         {"forged"},
         std::nullopt},
        {"an invalid record among good ones", {"invalid", "new"}, {"invalid"}, std::nullopt},
        {"every record refused",
         {"forged", "invalid"},
         {"forged", "invalid"},
         TodoSyncFailure::invalidRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestExecutor test;
        std::optional<Bytes> saved;
        TodoStore host(
            "Mac", std::nullopt, [&] { return saved; },
            [&](ByteView bytes) { saved = Bytes(bytes.begin(), bytes.end()); });
        host.capture("edited on the phone", "edited", captureTime);
        host.capture("forged on the phone", "forged", captureTime);
        TodoSyncEndpoint endpoint(host);
        // Only the host has written so far, so the first record's map has its writer as the sole
        // key.
        const std::string hostWriter = host.currentRecords().at(0).seen.begin()->first;

        TodoReplica phone(host.currentRecords(), std::nullopt, "Phone");
        phone.edit("edited", {{TodoField::priority, TodoValue::number(2)}});
        phone.capture("from the phone", "new", captureTime);
        std::map<std::string, TodoRecord> records;
        for (const TodoRecord& record : phone.records())
            records.emplace(record.id, record);
        // The host has used counters 1 and 2 for its two captures, so a credit of 1000 claims
        // changes it never made.
        records.at("forged").seen[hostWriter] = 1000;
        // Unlike the records in the merge size test, this one leaves the second map empty although
        // the first names the writer "w", and the host must refuse it.
        records.emplace("invalid", TodoRecord{"invalid", 0, {{"w", 1}}, {}, {}});

        TodoSyncCommand merge;
        merge.action = TodoSyncAction::merge;
        merge.expectedListID = host.listID();
        merge.records.emplace();
        for (const std::string& id : c.sent)
            merge.records->push_back(records.at(id));
        const std::vector<TodoRecord> before = host.currentRecords();
        const std::string generation = endpoint.generation();

        // Goes through the byte interface because the decoded reply cannot show whether the
        // refused member was absent or merely empty.
        const std::optional<std::string> bytes =
            spawnOn(test,
                    answerTodoRequest(endpoint, TodoWire::encode(merge, TodoWire::maximumBytes)))
                ->get();
        ASSERT_TRUE(bytes);
        // A merge with nothing refused is answered exactly as before the list existed.
        EXPECT_EQ(bytes->find(R"("refused")") != std::string::npos, !c.refused.empty());
        const TodoSyncReply reply = TodoWire::decode<TodoSyncReply>(*bytes);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(reply.refused, c.refused);
        EXPECT_EQ(reply.listID, host.listID());

        std::vector<std::string> receipts;
        for (const TodoSavedReceipt& receipt : reply.receipts)
            receipts.push_back(receipt.id);
        std::vector<std::string> taken;
        for (const std::string& id : c.sent)
            if (std::find(c.refused.begin(), c.refused.end(), id) == c.refused.end())
                taken.push_back(id);
        EXPECT_EQ(receipts, taken);
        EXPECT_EQ(reply.generation, endpoint.generation());
        // The generation moves exactly when at least one record was taken, so a merge refused in
        // full does not wake watchers for nothing.
        EXPECT_EQ(endpoint.generation() != generation, !taken.empty());

        const auto named = [](const std::vector<TodoRecord>& list, const std::string& id) {
            auto found = std::find_if(list.begin(), list.end(),
                                      [&](const TodoRecord& record) { return record.id == id; });
            return found == list.end() ? std::nullopt : std::optional<TodoRecord>(*found);
        };
        // The host made no competing edits after the phone copied its records, so each taken
        // record must end up equal to the phone's version.
        for (const std::string& id : taken)
            EXPECT_EQ(named(host.currentRecords(), id), records.at(id)) << id;
        EXPECT_EQ(named(host.currentRecords(), "invalid"), std::nullopt);
        EXPECT_EQ(named(host.currentRecords(), "forged"), named(before, "forged"));
        if (taken.empty()) {
            EXPECT_EQ(host.currentRecords(), before);
        }
        // The host's next change takes its next counter, not one past the forged credit.
        host.edit("forged", {{TodoField::priority, TodoValue::number(2)}});
        // Counters 1 and 2 went to the two captures, so this edit gets 3. Had the forged credit
        // been absorbed, the next counter would be 1001.
        EXPECT_EQ(named(host.currentRecords(), "forged")->seen.at(hostWriter), 3u);
    }
}

TEST_F(TodoSyncEndpointTest, WatchWaitsForAChangeOrTwentySeconds) {
    TodoSyncEndpoint endpoint(store_);
    const std::string generation = endpoint.generation();
    auto waiting = start(endpoint, watchCommand(endpoint));
    // One millisecond short of the limit the watch must still be pending; the next step reaches
    // exactly 20 seconds. Timing out is a normal reply with the unchanged generation, not an
    // error.
    test_.advance(19'999ms);
    EXPECT_FALSE(waiting->done);
    test_.advance(1ms);
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(waiting->get().generation, generation);
    EXPECT_EQ(endpoint.waiterCount(), 0u);

    TodoSyncCommand stale = watchCommand(endpoint);
    stale.generation = "old";
    EXPECT_EQ(answer(endpoint, stale).generation, generation);  // at once

    auto first = start(endpoint, watchCommand(endpoint));
    auto second = start(endpoint, watchCommand(endpoint));
    test_.advance(5s);
    EXPECT_EQ(endpoint.waiterCount(), 2u);
    store_.capture("wake up", "w", captureTime);
    // The capture returns before the watches have finished; they complete only when the executor
    // runs. One change must release both waiters with the same new generation.
    test_.runReady();
    ASSERT_TRUE(first->done);
    ASSERT_TRUE(second->done);
    const std::string changed = first->get().generation;
    EXPECT_NE(changed, generation);
    EXPECT_EQ(second->get().generation, changed);
    EXPECT_EQ(endpoint.generation(), changed);
    EXPECT_EQ(endpoint.waiterCount(), 0u);
    test_.advance(30s);  // their timers were stopped and do nothing

    asio::cancellation_signal cancel;
    auto cancelled = spawnOn(test_, endpoint.handle(watchCommand(endpoint)), cancel.slot());
    EXPECT_EQ(endpoint.waiterCount(), 1u);
    // Emitting only requests the cancellation, and the coroutine has to run once more to end. It
    // then throws operation_aborted instead of producing a reply and must remove its waiter.
    cancel.emit(asio::cancellation_type::terminal);
    test_.runReady();
    ASSERT_TRUE(cancelled->done);
    try {
        cancelled->get();
        ADD_FAILURE() << "a cancelled watch returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(endpoint.waiterCount(), 0u);
    // Passes the cancelled watch's deadline, to show that its timer does nothing once the waiter
    // is gone.
    test_.advance(30s);
}

TEST_F(TodoSyncEndpointTest, EveryRequestGetsOneAnswer) {
    TodoSyncEndpoint endpoint(store_);
    auto answerBytes = [&](std::string command) {
        return spawnOn(test_, answerTodoRequest(endpoint, std::move(command)))->get();
    };
    const std::string prefix = R"({"error":")";
    // The generation is read once, so the exact comparisons below also prove that none of these
    // failures changes it, the failed save included.
    const std::string rest = R"(","generation":")" + endpoint.generation() + R"(","listID":")" +
                             store_.listID() + R"(","receipts":[],"records":[],"summaries":[]})";
    // Three kinds of bad input still get an answer: a records request without ids, an action that
    // does not exist, and a text one byte over the maximum. The exceptions that handle() or the
    // decoder throws become error replies here.
    EXPECT_EQ(answerBytes(R"({"action":"records","generation":")" + endpoint.generation() + "\"}"),
              prefix + "invalidRequest" + rest);
    EXPECT_EQ(answerBytes(R"({"action":"fetch"})"), prefix + "invalidRequest" + rest);
    EXPECT_EQ(answerBytes(std::string(TodoWire::maximumBytes + 1, ' ')),
              prefix + "tooLarge" + rest);
    std::optional<std::string> summary = answerBytes(R"({"action":"summary"})");
    ASSERT_TRUE(summary);
    EXPECT_EQ(TodoWire::decode<TodoSyncReply>(*summary).generation, endpoint.generation());

    // A store that cannot save answers "unavailable"; a cancelled request answers nothing.
    TodoReplica phone(std::nullopt, "Phone");
    phone.capture("unsaved", "u", captureTime);
    TodoSyncCommand merge = mergeCommand(phone.records());
    failWrites_ = true;
    EXPECT_EQ(answerBytes(TodoWire::encode(merge, TodoWire::maximumBytes)),
              prefix + "unavailable" + rest);
    failWrites_ = false;
    asio::cancellation_signal cancel;
    auto watching = spawnOn(test_,
                            answerTodoRequest(endpoint, TodoWire::encode(watchCommand(endpoint),
                                                                         TodoWire::maximumBytes)),
                            cancel.slot());
    EXPECT_FALSE(watching->done);
    cancel.emit(asio::cancellation_type::terminal);
    test_.runReady();
    // The task ends normally with an empty optional, unlike handle() on its own, which throws when
    // cancelled. The caller can tell from this that there is nothing to send.
    EXPECT_EQ(watching->get(), std::nullopt);
    EXPECT_EQ(endpoint.waiterCount(), 0u);
}

}  // namespace
}  // namespace corvane::todos
