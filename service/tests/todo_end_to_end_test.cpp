// A paired phone synchronises the service's todo list through the host's todo channel: the host
// service on 127.0.0.1 with its folders in a temporary place, the phone signed in through the
// library's client exports, and the service's list file read back by python3.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/service/service_runtime.hpp"
#include "corvane/todos/agent_records.hpp"
#include "corvane/todos/replica.hpp"
#include "corvane/todos/store.hpp"
#include "corvane/todos/synchronizer.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "paired_service.hpp"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using todos::TodoSyncAction;
using todos::TodoSyncCommand;
using todos::TodoSyncFailure;
using todos::TodoSyncReply;
using transport_bridge::TransportController;

// Gives the file's bytes unchanged, so two readings can be compared byte for byte. The bound
// handed to the reader is 1 << 20, which is 1,048,576 bytes.
std::string todoFileText(const fs::path& path) {
    const Bytes bytes = files::readFileBounded(path, 1 << 20);
    return std::string(bytes.begin(), bytes.end());
}

// python3's reading of the list file: the ids of its records, one a line.
std::string recordIDsInListFile(const fs::path& file) {
    // python3 is named without a folder, so the run asks for a path search and is handed this
    // process's environment.
    process::RunOptions options;
    options.environment = process::currentEnvironment();
    options.searchPath = true;
    const process::RunResult result =
        process::run({"python3", "-c",
                      "import json, sys\n"
                      "for record in json.load(open(sys.argv[1]))['records']: print(record['id'])",
                      file.string()},
                     options);
    // A fatal assertion cannot be used in a function that returns a value, so a failed run is
    // recorded here and the caller still gets whatever was printed.
    EXPECT_TRUE(result.status.succeeded()) << result.errorOutput;
    return result.output;
}

class ServiceTodoSync : public testing::PairedService {
  protected:
    TodoSyncReply sync(const TodoSyncCommand& command) {
        return testing::onController(TransportController::shared().todoCommand(command, pin_));
    }
    std::future<TodoSyncReply> syncLater(const TodoSyncCommand& command) {
        // The command is copied into the task, so the caller may change or drop its own. The
        // fixture is captured by pointer and must outlive the task; the future of std::async sees
        // to that, since its destructor waits for the task to end.
        return std::async(std::launch::async, [this, command] { return sync(command); });
    }
    static TodoSyncCommand command(TodoSyncAction action) {
        TodoSyncCommand made;
        made.action = action;
        return made;
    }
    // Waits until the service holds `count` waiting watches, with a generous safety limit.
    void awaitWatches(std::size_t count) {
        // The fatal assertion in the loop leaves only this helper, not the test that called it.
        // The count must match exactly, so a test names the total number of watches it expects to
        // be waiting.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (todos_->waitingWatches() != count) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no watch waited";
            std::this_thread::yield();
        }
    }
    // Worked out from the identity path by the same call as in the damaged list's
    // prepareDataFolder, so both name one file.
    fs::path listFile() const { return todoListPathBeside(defaultIdentityPath()); }
};

// Follows one list through a phone's merge and an agent's create. Each step uses the generation or
// list ID that an earlier reply gave, so the order of the steps matters.
TEST_F(ServiceTodoSync, APhoneMergesAndAnAgentCreatesIntoOneList) {
    ASSERT_TRUE(todos_->available());
    const TodoSyncReply first = sync(command(TodoSyncAction::summary));
    EXPECT_FALSE(first.error);
    EXPECT_TRUE(first.summaries.empty());
    // Even an empty list has an identity, and the merge below names it as the list it expects.
    ASSERT_TRUE(Uuid::parse(first.listID));

    // A watch at the current generation waits; the same phone's merge on another stream wakes it.
    TodoSyncCommand watch = command(TodoSyncAction::watch);
    // Nothing has changed since this generation was read, so the service has no news to answer
    // with and holds the watch.
    watch.generation = first.generation;
    auto parked = syncLater(watch);
    // The merge must not start before the watch is parked. Otherwise the watch could arrive after
    // the change and be answered at once, and the test would no longer show a waiting watch being
    // woken.
    awaitWatches(1);

    todos::TodoReplica phone(std::nullopt, "Phone");
    const std::string phoneID = Uuid::random().text();
    phone.capture("from the phone", phoneID, WallTime{std::chrono::seconds{1'700'000'000}});
    TodoSyncCommand merge = command(TodoSyncAction::merge);
    merge.records = phone.records();
    merge.expectedListID = first.listID;
    const TodoSyncReply merged = sync(merge);
    ASSERT_EQ(merged.receipts.size(), 1u);
    // The receipt carries the phone's own revision, which shows that the record was saved as it
    // was sent.
    EXPECT_EQ(merged.receipts[0].savedRevision, phone.records()[0].revision());
    ASSERT_EQ(parked.wait_for(60s), std::future_status::ready);
    const TodoSyncReply woken = parked.get();
    // A generation that differs from the first rules out an answer without news, and equality with
    // the merge's generation ties the waking to that merge.
    EXPECT_NE(woken.generation, first.generation);
    EXPECT_EQ(woken.generation, merged.generation);
    EXPECT_EQ(recordIDsInListFile(listFile()), phoneID + "\n");

    // An agent's todo lands in the same list, and the phone's next summary shows both.
    const std::string agentID = Uuid::random().text();
    // agentCommand takes and returns JSON text. The id is spliced between two raw string pieces,
    // which works without escaping because a UUID's text holds no quotes or backslashes.
    const auto created = json::decode<todos::TodoAgentReply>(todos_->agentCommand(
        R"({"action":"create","id":")" + agentID + R"(","text":"from an agent"})"));
    ASSERT_TRUE(created.item);
    EXPECT_EQ(created.item->origins, std::vector<std::string>{"MCP"});
    const TodoSyncReply after = sync(command(TodoSyncAction::summary));
    EXPECT_EQ(after.listID, first.listID);
    std::vector<std::string> ids;
    for (const todos::TodoSummary& summary : after.summaries)
        ids.push_back(summary.id);
    // Both ids are random, so either may come first. Sorting them as text gives the order in which
    // the service is expected to list its summaries.
    std::vector<std::string> expected{phoneID, agentID};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    TodoSyncCommand fetch = command(TodoSyncAction::records);
    fetch.generation = after.generation;
    // The list holds two records by now, so a single record in the reply shows that the ids
    // narrowed the fetch.
    fetch.ids = std::vector<std::string>{agentID};
    const TodoSyncReply fetched = sync(fetch);
    ASSERT_EQ(fetched.records.size(), 1u);
    EXPECT_EQ(fetched.records[0].texts(), std::vector<std::string>{"from an agent"});
}

// Each side starts with one record that the other lacks, so a single run has to carry records both
// ways.
TEST_F(ServiceTodoSync, APhonesSynchronizerEndsWithTheServicesListAndThenOnlyReads) {
    const std::string agentID = Uuid::random().text();
    todos_->agentCommand(R"({"action":"create","id":")" + agentID + R"(","text":"from an agent"})");
    todos::TodoStore phone(folder_ / "phone" / "todos.json", "Phone");
    const std::string phoneID = Uuid::random().text();
    phone.capture("from the phone", phoneID, WallTime{std::chrono::seconds{1'700'000'000}});

    // The phone's sync runs on the controller's executor, its main actor here.
    std::vector<TodoSyncAction> sent;
    // The action is noted before the command is moved into the transport. The lambda keeps a
    // reference to sent, which is therefore declared ahead of the synchronizer and outlives it.
    todos::TodoSynchronizer synchronizer(
        phone, todos::TodoWire::maximumBytes, std::nullopt,
        [this, &sent](TodoSyncCommand command) -> asio::awaitable<TodoSyncReply> {
            sent.push_back(command.action);
            co_return co_await TransportController::shared().todoCommand(std::move(command), pin_);
        });
    const std::string generation = testing::onController(synchronizer.run());
    EXPECT_FALSE(generation.empty());
    // This summary goes through the fixture's sync and not through the lambda, so it leaves no
    // entry in sent.
    EXPECT_EQ(synchronizer.expectedListID(), sync(command(TodoSyncAction::summary)).listID);

    std::vector<std::string> both{agentID, phoneID};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(recordIDsInListFile(listFile()), both[0] + "\n" + both[1] + "\n");
    EXPECT_EQ(recordIDsInListFile(folder_ / "phone" / "todos.json"),
              both[0] + "\n" + both[1] + "\n");
    const auto listed =
        json::decode<todos::TodoAgentReply>(todos_->agentCommand(R"({"action":"list"})"));
    ASSERT_EQ(listed.items.size(), 2u);
    // Equal ids alone would not show equal contents, so the revisions are compared pair by pair,
    // with both sides taken in the same order.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(listed.items[i].revision, phone.currentRecords()[i].revision());

    // Forgets the first run's commands. With both lists equal, the second run must send one
    // summary and neither fetch nor merge records.
    sent.clear();
    testing::onController(synchronizer.run());
    EXPECT_EQ(sent, std::vector<TodoSyncAction>{TodoSyncAction::summary});
}

// Shows that an open watch does not hold up the host's end and that stopping leaves the list file
// as it was.
TEST_F(ServiceTodoSync, AStopWithAParkedWatchEndsWithinTheDrainAndKeepsTheList) {
    const std::string id = Uuid::random().text();
    todos_->agentCommand(R"({"action":"create","id":")" + id + R"(","text":"kept"})");
    const std::string before = todoFileText(listFile());
    TodoSyncCommand watch = command(TodoSyncAction::watch);
    // The generation is read after the create, so the watch has nothing new to report and stays
    // parked.
    watch.generation = sync(command(TodoSyncAction::summary)).generation;
    auto parked = syncLater(watch);
    awaitWatches(1);

    // The runner is cancelled and joined before the host is destroyed, so its thread has ended by
    // then. The log sink is set up ahead of host_.reset() in order to hear what the teardown logs.
    stop_.cancel();
    runner_.join();
    log::CaptureSink stopping;
    const auto started = std::chrono::steady_clock::now();
    host_.reset();
    // Well inside the terminals' 10 s drain, which a 20 s watch would otherwise outlast.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    for (const log::Entry& entry : stopping.entries())
        EXPECT_EQ(entry.message.find("abandoned"), std::string::npos) << entry.message;
    EXPECT_EQ(todos_->waitingWatches(), 0u);
    ASSERT_EQ(parked.wait_for(60s), std::future_status::ready);
    EXPECT_ANY_THROW(parked.get());  // the host went without answering
    EXPECT_EQ(todoFileText(listFile()), before);
}

// The service on a list file that does not read as a list.
class ServiceTodoSyncOnADamagedList : public ServiceTodoSync {
  protected:
    // The JSON breaks off after a key, so no parser can read it as a complete value.
    static constexpr std::string_view damaged = R"({"version":1,"listID":)";
    void prepareDataFolder() override {
        const fs::path file = todoListPathBeside(defaultIdentityPath());
        fs::create_directories(file.parent_path());
        // An output stream does not create folders, hence the step before. The temporary stream is
        // closed at the end of this statement, so the bytes have been handed to the file when the
        // function returns.
        std::ofstream(file, std::ios::binary) << damaged;
    }
};

TEST_F(ServiceTodoSyncOnADamagedList, TodosAreUnavailableTerminalsServedAndTheFileUntouched) {
    EXPECT_FALSE(todos_->available());
    EXPECT_EQ(sync(command(TodoSyncAction::summary)).error, TodoSyncFailure::unavailable);
    // Written out as a try block so that the refusal's sentence can be compared as well as its
    // type. The failure line is reached when the command returns normally.
    try {
        todos_->agentCommand(R"({"action":"list"})");
        ADD_FAILURE() << "an agent was answered";
    } catch (const ControlRefusal& refusal) {
        EXPECT_EQ(refusal.what(), todoUnavailableSentence);
    }
    const terminal::TerminalReply terminals =
        send(terminal::TerminalCommand(terminal::TerminalCommand::Action::list));
    ASSERT_TRUE(terminals.sessions);
    EXPECT_TRUE(terminals.sessions->empty());
    EXPECT_EQ(todoFileText(listFile()), damaged);
}

}  // namespace
}  // namespace corvane::service
