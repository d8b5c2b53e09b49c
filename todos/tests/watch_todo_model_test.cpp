// The watch's todo model on a TestExecutor against a real host endpoint, reached directly or
// through the real courier and relay. Only the watch app's operations (load, pending, bind and
// the exchange's wiring) are fakes.
#include <asio/co_spawn.hpp>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/todos/sync_endpoint.hpp"
#include "corvane/todos/watch_courier.hpp"
#include "corvane/todos/watch_relay.hpp"
#include "corvane/todos/watch_todo_model.hpp"
#include "todo_test_support.hpp"

namespace corvane::todos {
namespace {

using Problem = WatchTodoModel::Problem;

std::shared_ptr<TodoStore> memoryWatchStore(std::optional<std::string> listID) {
    auto bytes = std::make_shared<std::optional<Bytes>>();
    return std::make_shared<TodoStore>(
        "Watch", std::move(listID), [bytes] { return *bytes; },
        [bytes](ByteView written) { *bytes = Bytes(written.begin(), written.end()); });
}

// How an asynchronous model operation ended.
struct WatchModelOutcome {
    bool done = false;
    std::exception_ptr error;
    std::string generation;
};

template <class Kind>
std::optional<Kind> failureOf(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const TodoSyncError& failure) {
        if constexpr (std::is_same_v<Kind, TodoSyncFailure>) return failure.failure();
    } catch (const TodoError& failure) {
        if constexpr (std::is_same_v<Kind, TodoError::Kind>) return failure.kind();
    } catch (const WatchMessageFailure& failure) {
        if constexpr (std::is_same_v<Kind, WatchMessageError>) return failure.code();
    } catch (...) {
    }
    return std::nullopt;
}

std::exception_ptr watchModelThrown(const std::function<void()>& operation) {
    try {
        operation();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

WatchTodoHost watchModelHost(std::string pin, bool ready = true) {
    return WatchTodoHost{pin, "Mac " + pin, ready, false, std::nullopt};
}

class WatchTodoModelTest : public ::testing::Test {
  protected:
    TestExecutor test;
    std::optional<Bytes> hostBytes;
    TodoStore host{"Mac", std::nullopt, [this] { return hostBytes; },
                   [this](ByteView written) { hostBytes = Bytes(written.begin(), written.end()); },
                   test.clock()};
    TodoSyncEndpoint endpoint{host};

    // The fake watch app: bound stores by pin, pending stores made on demand.
    std::map<std::string, std::shared_ptr<TodoStore>> bound;
    std::map<std::string, std::shared_ptr<TodoStore>> pendingStores;
    std::vector<std::pair<std::string, std::string>> binds;
    bool loadFails = false;
    std::vector<TodoSyncCommand> sent;
    // Answers a command in place of the host when it returns a reply.
    std::function<std::optional<TodoSyncReply>(const TodoSyncCommand&)> fakeReply;
    // Runs before a "watch" command is answered; may throw or wait.
    std::function<asio::awaitable<void>()> beforeWatch;

    WatchTodoModel::Exchange directExchange() {
        return [this](std::string, TodoSyncCommand command) -> asio::awaitable<TodoSyncReply> {
            sent.push_back(command);
            if (command.action == TodoSyncAction::watch && beforeWatch) co_await beforeWatch();
            if (fakeReply)
                if (std::optional<TodoSyncReply> reply = fakeReply(command)) co_return *reply;
            co_return co_await endpoint.handle(std::move(command));
        };
    }

    std::unique_ptr<WatchTodoModel> makeModel(WatchTodoModel::Exchange exchange) {
        auto model = std::make_unique<WatchTodoModel>(
            test.executor(),
            [this](const std::string& pin) -> std::shared_ptr<TodoStore> {
                if (loadFails) throw std::runtime_error("the watch's stores cannot be read");
                auto found = bound.find(pin);
                return found == bound.end() ? nullptr : found->second;
            },
            [this](const std::string& pin) {
                auto& store = pendingStores[pin];
                if (!store) store = memoryWatchStore(std::nullopt);
                return store;
            },
            [this](const std::string& pin, const std::string& listID) {
                binds.emplace_back(pin, listID);
                auto& store = bound[pin];
                if (!store || store->listID() != listID) store = memoryWatchStore(listID);
                return store;
            },
            std::move(exchange));
        return model;
    }

    std::shared_ptr<WatchModelOutcome> start(asio::awaitable<std::string> work) {
        auto outcome = std::make_shared<WatchModelOutcome>();
        asio::co_spawn(test.executor(), std::move(work),
                       [outcome](std::exception_ptr error, std::string generation) {
                           outcome->done = true;
                           outcome->error = error;
                           outcome->generation = std::move(generation);
                       });
        return outcome;
    }
    std::shared_ptr<WatchModelOutcome> start(asio::awaitable<void> work) {
        auto outcome = std::make_shared<WatchModelOutcome>();
        asio::co_spawn(test.executor(), std::move(work), [outcome](std::exception_ptr error) {
            outcome->done = true;
            outcome->error = error;
        });
        return outcome;
    }

    std::size_t sentOf(TodoSyncAction action) const {
        return static_cast<std::size_t>(std::count_if(
            sent.begin(), sent.end(),
            [action](const TodoSyncCommand& command) { return command.action == action; }));
    }
};

TEST_F(WatchTodoModelTest, TheMacListSelectsOnlyALoneMacAndKeepsWhatItKnows) {
    auto model = makeModel(directExchange());
    std::vector<std::optional<std::string>> told;
    model->selectionChanged = [&](const std::optional<std::string>& pin) { told.push_back(pin); };
    int macsPublished = 0;
    auto watchMacs = model->macs().subscribe([&](const auto&) { ++macsPublished; });

    // Two Macs: nothing is selected.
    model->receive({watchModelHost("A", false), watchModelHost("B", false)});
    EXPECT_FALSE(model->selectedPin().value());
    EXPECT_TRUE(told.empty());

    // Sessions known for a pin stay when the Mac is reported without them; an empty list
    // replaces them; an equal list publishes nothing.
    WatchTodoHost withSessions = watchModelHost("A", false);
    withSessions.sessions = std::vector<WatchTodoSession>{{"s1", "build"}};
    model->receive({withSessions, watchModelHost("B", false)});
    model->receive({watchModelHost("A", false), watchModelHost("B", false)});
    EXPECT_EQ(model->macs().value()[0].sessions, withSessions.sessions);
    EXPECT_EQ(macsPublished, 2);
    model->receive({watchModelHost("B", false), watchModelHost("A", false)});  // another order
    EXPECT_EQ(macsPublished, 3);
    WatchTodoHost noSessions = watchModelHost("A", false);
    noSessions.sessions = std::vector<WatchTodoSession>{};
    model->receive({noSessions});

    // One Mac: selected by itself, on its pending store since the watch has no list for it.
    EXPECT_EQ(model->selectedPin().value(), "A");
    EXPECT_EQ(told, (std::vector<std::optional<std::string>>{"A"}));
    EXPECT_EQ(model->macs().value()[0].sessions, std::vector<WatchTodoSession>{});
    ASSERT_TRUE(model->store().value());
    EXPECT_EQ(model->store().value(), pendingStores["A"]);
    EXPECT_EQ(model->editingListID(), pendingStores["A"]->listID());
    model->select("A");  // the same pin again tells nobody
    EXPECT_EQ(told.size(), 1u);

    // select(none) clears the store and the overlay, and tells the callback.
    model->report(std::make_exception_ptr(TodoSyncError(TodoSyncFailure::listChanged)));
    EXPECT_EQ(model->problem().value(), Problem::newList);
    model->select(std::nullopt);
    EXPECT_FALSE(model->store().value());
    EXPECT_FALSE(model->editingListID());
    EXPECT_FALSE(model->listChanged().value());
    EXPECT_FALSE(model->problem().value());
    EXPECT_EQ(told.back(), std::nullopt);

    // A lone Mac whose stores cannot be opened shows as a problem, not as a selection.
    auto failing = makeModel(directExchange());
    loadFails = true;
    failing->receive({watchModelHost("C")});
    EXPECT_FALSE(failing->selectedPin().value());
    EXPECT_EQ(failing->problem().value(), Problem::cannotUpdate);
}

TEST_F(WatchTodoModelTest, ReportSumsFailuresUp) {
    auto model = makeModel(directExchange());
    const std::vector<std::pair<std::exception_ptr, Problem>> cases{
        {std::make_exception_ptr(WatchMessageFailure(WatchMessageError::locked)),
         Problem::phoneUnavailable},
        {std::make_exception_ptr(TodoSyncError(TodoSyncFailure::busy)), Problem::cannotUpdate},
        {std::make_exception_ptr(WatchMessageFailure(WatchMessageError::unavailable)),
         Problem::phoneUnavailable},
        {std::make_exception_ptr(WatchMessageFailure(WatchMessageError::invalid)),
         Problem::cannotUpdate},
        {std::make_exception_ptr(std::runtime_error("disk")), Problem::cannotUpdate},
    };
    for (const auto& [error, problem] : cases) {
        model->report(error);
        EXPECT_EQ(model->problem().value(), problem);
        EXPECT_FALSE(model->listChanged().value());
    }
}

// The live loop through the real courier and relay: it binds, syncs, parks a "watch" for the
// store's list on the host and brings the host's new todo over when the watch returns.
TEST_F(WatchTodoModelTest, TheLiveLoopWatchesTheBoundListThroughThePhone) {
    WatchMessageRelay relay{WatchMessageDomain::todos, [] { return true; },
                            [this](std::string, Bytes request) -> asio::awaitable<Bytes> {
                                const auto command =
                                    TodoWire::decode<TodoSyncCommand>(asText(request));
                                sent.push_back(command);
                                const std::optional<std::string> reply = co_await answerTodoRequest(
                                    endpoint, std::string(asText(request)));
                                co_return reply ? toBytes(*reply) : Bytes{};
                            }};
    WatchMessageCourier courier{WatchMessageDomain::todos, 4'096,
                                [&relay](std::string frame) { return relay.receive(frame); }};
    auto model = makeModel(
        [&courier](std::string pin, TodoSyncCommand command) -> asio::awaitable<TodoSyncReply> {
            const std::string request = TodoWire::encode(command, TodoWire::maximumBytes);
            const Bytes reply = co_await courier.exchange(toBytes(request), std::move(pin));
            co_return TodoWire::decode<TodoSyncReply>(asText(reply));
        });
    host.capture("Ship it", Uuid::random().text(), test_support::captureTime);
    std::vector<std::size_t> counts;
    auto watchCounts = model->openCounts().subscribe([&](std::size_t n) { counts.push_back(n); });

    model->receive({watchModelHost("A")});
    model->setActive(true);
    model->setVisible(true, "list");
    test.runReady();

    ASSERT_EQ(binds, (std::vector<std::pair<std::string, std::string>>{{"A", host.listID()}}));
    const std::shared_ptr<TodoStore> store = model->store().value();
    ASSERT_EQ(store, bound["A"]);
    EXPECT_EQ(store->currentRecords(), host.currentRecords());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().action, TodoSyncAction::watch);
    EXPECT_EQ(sent.back().generation, endpoint.generation());
    EXPECT_EQ(sent.back().expectedListID, host.listID());
    EXPECT_EQ(endpoint.waiterCount(), 1u);

    // The host changes: the parked watch returns and the next pass brings the todo over.
    host.capture("Test it", Uuid::random().text(), test_support::captureTime);
    test.runReady();
    EXPECT_EQ(store->currentRecords(), host.currentRecords());
    EXPECT_EQ(endpoint.waiterCount(), 1u);
    EXPECT_FALSE(model->problem().value());
    // The open count follows the store with repeats dropped; 0 again without a store.
    model->select(std::nullopt);
    test.runReady();
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 0}));
}

TEST_F(WatchTodoModelTest, AReplyTimeOutPausesUpdatesOnlyUntilTheNextPass) {
    bound["A"] = memoryWatchStore(host.listID());
    auto model = makeModel(directExchange());
    beforeWatch = []() -> asio::awaitable<void> {
        throw WatchMessageFailure(WatchMessageError::replyTimedOut);
        co_return;
    };
    model->receive({watchModelHost("A")});
    model->setActive(true);
    model->setVisible(true, "list");
    test.runReady();
    EXPECT_TRUE(model->updatesPaused().value());
    EXPECT_FALSE(model->problem().value());
    EXPECT_FALSE(model->listChanged().value());
    EXPECT_EQ(sentOf(TodoSyncAction::watch), 1u);  // the loop ended

    const auto pass = start(model->synchronize());
    test.runReady();
    ASSERT_TRUE(pass->done);
    EXPECT_FALSE(pass->error);
    EXPECT_EQ(pass->generation, endpoint.generation());
    EXPECT_FALSE(model->updatesPaused().value());

    // Paused again by the next loop, then cleared with the selection.
    model->refresh();
    test.runReady();
    ASSERT_TRUE(model->updatesPaused().value());
    model->select(std::nullopt);
    EXPECT_FALSE(model->updatesPaused().value());
    EXPECT_FALSE(model->store().value());
}

TEST_F(WatchTodoModelTest, AChangedMacListBlocksEditsUntilTheCurrentListIsUsed) {
    bound["A"] = memoryWatchStore(host.listID());
    auto model = makeModel(directExchange());
    const std::string otherList = Uuid::random().text();
    // The host's list was replaced: its watch answers for another list.
    fakeReply = [&](const TodoSyncCommand& command) -> std::optional<TodoSyncReply> {
        if (command.action == TodoSyncAction::watch)
            return TodoSyncReply::make(std::nullopt, endpoint.generation(), otherList);
        if (command.action == TodoSyncAction::summary && !command.generation && binds.empty() &&
            model->listChanged().value())
            return TodoSyncReply::make(std::nullopt, endpoint.generation(), otherList);
        return std::nullopt;
    };
    model->receive({watchModelHost("A")});
    model->setActive(true);
    model->setVisible(true, "list");
    test.runReady();
    ASSERT_TRUE(model->listChanged().value());
    EXPECT_EQ(model->problem().value(), Problem::newList);

    const TodoRecord record = model->store().value()->currentRecords().empty()
                                  ? TodoRecord{}
                                  : model->store().value()->currentRecords().front();
    const std::vector<std::pair<const char*, std::function<void()>>> edits{
        {"capture", [&] { model->capture("More", Uuid::random().text()); }},
        {"edit",
         [&] {
             model->edit("X", {{TodoField::priority, TodoValue::number(2)}});
         }},
        {"associateSession",
         [&] { model->associateSession("s1", record, "A", model->editingListID()); }},
        {"discard", [&] { model->discard("X"); }},
        {"undoDiscard", [&] { model->undoDiscard(record); }},
    };
    for (const auto& [name, operation] : edits) {
        try {
            operation();
            ADD_FAILURE() << name << " went through";
        } catch (const TodoError& error) {
            EXPECT_EQ(error.kind(), TodoError::Kind::changed) << name;
        }
    }
    const auto blocked = start(model->synchronize());
    const std::size_t sentBefore = sent.size();
    model->refresh();  // starts nothing while the list changed
    test.runReady();
    EXPECT_EQ(failureOf<TodoSyncFailure>(blocked->error), TodoSyncFailure::listChanged);
    EXPECT_EQ(sent.size(), sentBefore);

    // Using the Mac's current list binds to it and lets edits through again. (No screen shows
    // the list now, so no pass follows against the fake's other list.)
    model->setVisible(false, "list");
    const auto adopted = start(model->useCurrentHostList());
    test.runReady();
    ASSERT_TRUE(adopted->done);
    EXPECT_FALSE(adopted->error);
    EXPECT_EQ(binds, (std::vector<std::pair<std::string, std::string>>{{"A", otherList}}));
    EXPECT_EQ(model->store().value()->listID(), otherList);
    EXPECT_EQ(model->editingListID(), otherList);
    EXPECT_FALSE(model->listChanged().value());
    EXPECT_NO_THROW(model->capture("More", Uuid::random().text()));
}

TEST_F(WatchTodoModelTest, ASummaryListIDThatIsNoUUIDBindsNothing) {
    auto model = makeModel(directExchange());
    fakeReply = [&](const TodoSyncCommand& command) -> std::optional<TodoSyncReply> {
        if (command.action != TodoSyncAction::summary) return std::nullopt;
        return TodoSyncReply::make(std::nullopt, endpoint.generation(), "not-a-list");
    };
    model->receive({watchModelHost("A")});
    const std::shared_ptr<TodoStore> pending = model->store().value();
    const auto pass = start(model->synchronize());
    test.runReady();
    EXPECT_EQ(failureOf<TodoSyncFailure>(pass->error), TodoSyncFailure::invalidReply);
    EXPECT_TRUE(binds.empty());
    EXPECT_EQ(model->store().value(), pending);

    // No ready Mac: nothing is sent.
    model->receive({watchModelHost("A", false)});
    sent.clear();
    const auto unready = start(model->synchronize());
    test.runReady();
    EXPECT_EQ(failureOf<WatchMessageError>(unready->error), WatchMessageError::unavailable);
    EXPECT_TRUE(sent.empty());
}

TEST_F(WatchTodoModelTest, AFailureFromAnOldEpochNeverReachesProblem) {
    bound["A"] = memoryWatchStore(host.listID());
    bound["B"] = memoryWatchStore(host.listID());
    auto model = makeModel(directExchange());
    // A phone that does not give up when cancelled and fails afterwards.
    beforeWatch = []() -> asio::awaitable<void> {
        try {
            co_await sleepFor(std::chrono::seconds{5});
        } catch (...) {
        }
        throw WatchMessageFailure(WatchMessageError::locked);
    };
    model->receive({watchModelHost("A"), watchModelHost("B")});
    model->select("A");
    model->setActive(true);
    model->setVisible(true, "list");
    test.runReady();
    ASSERT_EQ(sentOf(TodoSyncAction::watch), 1u);

    model->select("B");  // a new epoch; the old watch fails once cancelled
    test.runReady();
    EXPECT_FALSE(model->problem().value());
    EXPECT_EQ(sentOf(TodoSyncAction::watch), 2u);  // B's loop parked its own watch

    // The same failure within the current epoch does reach it.
    test.advance(std::chrono::seconds{6});
    test.runReady();
    EXPECT_EQ(model->problem().value(), Problem::phoneUnavailable);
}

TEST_F(WatchTodoModelTest, AnUnsavedEditWithNoScreenShownRunsOnePass) {
    bound["A"] = memoryWatchStore(host.listID());
    auto model = makeModel(directExchange());
    model->receive({watchModelHost("A")});
    model->setActive(true);
    test.runReady();
    EXPECT_TRUE(sent.empty());  // nothing shown, nothing unsaved

    const std::string id = Uuid::random().text();
    model->capture("Buy milk", id);
    EXPECT_TRUE(model->hasUnsavedChanges());
    test.runReady();
    ASSERT_EQ(host.currentRecords().size(), 1u);
    EXPECT_EQ(host.currentRecords().front().id, id);
    EXPECT_FALSE(model->hasUnsavedChanges());
    EXPECT_EQ(sentOf(TodoSyncAction::watch), 0u);
    EXPECT_EQ(endpoint.waiterCount(), 0u);

    // With everything saved, a refresh starts no pass.
    const std::size_t sentBefore = sent.size();
    model->refresh();
    test.runReady();
    EXPECT_EQ(sent.size(), sentBefore);
}

TEST_F(WatchTodoModelTest, CapturesAndSessionsFollowTheRecordsOnTheWatch) {
    auto model = makeModel(directExchange());
    const std::string id = Uuid::random().text();
    EXPECT_EQ(failureOf<TodoError::Kind>(watchModelThrown([&] { model->capture("Early", id); })),
              TodoError::Kind::missing);
    model->receive({watchModelHost("A", false)});
    const std::shared_ptr<TodoStore> store = model->store().value();

    const TodoRecord first = model->capture("Call Bo", id);
    EXPECT_EQ(first.texts(), std::vector<std::string>{"Call Bo"});
    EXPECT_EQ(model->capture("Call Bo", id), first);  // a repeat adds nothing
    EXPECT_EQ(model->capture("Call Bob", id).texts(), std::vector<std::string>{"Call Bob"});
    EXPECT_EQ(store->currentRecords().size(), 1u);

    const std::string done = model->capture("Done one", Uuid::random().text()).id;
    model->edit(done, {{TodoField::state, TodoValue::state(TodoState::done)}});
    const std::string gone = model->capture("Gone", Uuid::random().text()).id;
    model->discard(gone);
    // A text changed since capture, a done todo, a discarded one: none takes a new capture.
    for (const auto& [captureID, text] : std::vector<std::pair<std::string, std::string>>{
             {id, "Call Bobby"}, {done, "Again"}, {gone, "Gone"}}) {
        try {
            model->capture(text, captureID);
            ADD_FAILURE() << text << " was captured";
        } catch (const TodoError& error) {
            EXPECT_EQ(error.kind(), TodoError::Kind::changed) << text;
        }
    }
    // A conditional edit of a record that does not exist, or under an old revision, fails.
    EXPECT_THROW(model->edit("missing", {}, first.revision()), TodoError);
    EXPECT_THROW(model->edit(id, {}, first.revision()), TodoError);

    // A session is tied to and untied from a record of the list being edited.
    const auto record = [&] {
        for (const TodoRecord& each : store->currentRecords())
            if (each.id == id) return each;
        return TodoRecord{};
    };
    model->associateSession("s1", record(), "A", store->listID());
    EXPECT_EQ(record().context(), (TodoContext{std::nullopt, std::nullopt, "s1"}));
    model->associateSession(std::nullopt, record(), "A", store->listID());
    EXPECT_FALSE(record().context());
    EXPECT_EQ(record().versions(TodoField::context).back().value, TodoValue::none());
    EXPECT_THROW(model->associateSession("s1", record(), "B", store->listID()), TodoError);
    EXPECT_THROW(model->associateSession("s1", record(), "A", Uuid::random().text()), TodoError);

    // Two concurrent contexts: which one to keep is not the watch's choice.
    TodoReplica elsewhere(store->currentRecords(), Uuid::random().text(), "Phone");
    elsewhere.edit(id,
                   {{TodoField::context, TodoValue::context({"corvane", "Mac", std::nullopt})}});
    model->associateSession("s2", record(), "A", store->listID());
    store->merge(elsewhere.records());
    ASSERT_EQ(record().versions(TodoField::context).size(), 2u);
    try {
        model->associateSession("s3", record(), "A", store->listID());
        ADD_FAILURE() << "a conflicting context was overwritten";
    } catch (const TodoError& error) {
        EXPECT_EQ(error.kind(), TodoError::Kind::changed);
    }
}

// A model dropped while its watch is parked on the host leaves the late reply nothing to touch.
TEST_F(WatchTodoModelTest, AModelDroppedDuringAWatchIsLeftAlone) {
    bound["A"] = memoryWatchStore(host.listID());
    auto model = makeModel(directExchange());
    model->receive({watchModelHost("A")});
    model->setActive(true);
    model->setVisible(true, "list");
    test.runReady();
    ASSERT_EQ(endpoint.waiterCount(), 1u);
    model.reset();
    test.runReady();
    host.capture("Late", Uuid::random().text(), test_support::captureTime);
    test.advance(std::chrono::seconds{21});
    test.runReady();
    EXPECT_EQ(endpoint.waiterCount(), 0u);
    EXPECT_EQ(sentOf(TodoSyncAction::watch), 1u);
}

}  // namespace
}  // namespace corvane::todos
