// Todo sync over the host's todo channel, end to end over real QUIC on 127.0.0.1: a paired phone
// sends commands through the client export, and the host side takes each request with the
// receive export, answers it with a store and its sync endpoint, and completes it.
//
// TodoChannelTestAdapter stands in for the host's own request loop (not part of this library):
// one loop that keeps taking requests, and each request answered as a task of its own on the
// service's executor, so that a parked "watch" never stops the taking.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "channel_test_client.hpp"
#include "client_fixture.hpp"
#include "corvane/platform/uuid.hpp"
#include "corvane/todos/sync_endpoint.hpp"
#include "corvane/transport/client_channels.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/resumption.hpp"

namespace corvane::todos {
namespace {

using namespace std::chrono_literals;
using transport::channel_test::complete;
using transport::channel_test::Envelope;

class TodoChannelTestAdapter {
  public:
    explicit TodoChannelTestAdapter(const std::filesystem::path& listFile)
        : store_(listFile, "Mac"), endpoint_(store_) {
        service_ = std::thread([this] { context_.run(); });
        taker_ = std::thread([this] { takeRequests(); });
    }
    // The host must have stopped first: that ends the receive loop.
    ~TodoChannelTestAdapter() {
        taker_.join();
        work_.reset();
        context_.stop();
        service_.join();
    }

    std::string listID() const { return store_.listID(); }

  private:
    void takeRequests() {
        for (;;) {
            Envelope received(CorvaneReceiveTodoRequest());
            if (received.errorCode() == "receive-idle") continue;
            if (!received.ok()) return;  // the host stopped
            std::string id = received.insideString("todoRequest", "requestID");
            std::string command = received.inside("todoRequest", "command");
            asio::co_spawn(context_, answer(std::move(id), std::move(command)), asio::detached);
        }
    }

    asio::awaitable<void> answer(std::string id, std::string command) {
        std::optional<std::string> reply = co_await answerTodoRequest(endpoint_, command);
        if (reply) complete(CorvaneCompleteTodoRequest, id, *reply);
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ =
        asio::make_work_guard(context_);
    TodoStore store_;
    TodoSyncEndpoint endpoint_;
    std::thread service_;
    std::thread taker_;
};

class TodoChannel : public transport::ClientFixture {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/corvane-todo-channel-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        transport::ServerRoutes routes;
        transport::addResumptionRoutes(routes);
        startHost(std::move(routes));
        session_ = pairedSession();
        {
            std::lock_guard lock(transport::state().mutex);
            transport::state().host = server_;
            transport::state().clients[pin_].client = session_;
            transport::state().clients[pin_].direct = true;
        }
        adapter_.emplace(folder_ / "todos.json");
    }

    void TearDown() override {
        transport::stopClientSession(pin_);
        {
            std::lock_guard lock(transport::state().mutex);
            if (transport::state().host == server_) transport::state().host.reset();
        }
        ClientFixture::TearDown();  // stops the host, which ends the adapter's loop
        adapter_.reset();
        std::filesystem::remove_all(folder_);
    }

    // One client operation carrying one command; the reply's JSON, or the export's error.
    std::future<std::string> send(std::string command) {
        const std::string operation = Uuid::random().text();
        Envelope begun(CorvaneBeginClientOperation(pin_.c_str(), operation.c_str()));
        EXPECT_TRUE(begun.ok()) << begun.text();
        return std::async(std::launch::async, [this, operation, command] {
            Envelope result(CorvaneTodoCommand(operation.c_str(),
                                               reinterpret_cast<const uint8_t*>(command.data()),
                                               static_cast<int32_t>(command.size()), pin_.c_str()));
            return result.ok() ? result.member("todoReply") : "error: " + result.text();
        });
    }
    static TodoSyncReply replyOf(std::future<std::string>& sent) {
        EXPECT_EQ(sent.wait_for(30s), std::future_status::ready);
        return json::decode<TodoSyncReply>(sent.get());
    }

    std::filesystem::path folder_;
    std::shared_ptr<transport::ClientSession> session_;
    std::optional<TodoChannelTestAdapter> adapter_;
};

TEST_F(TodoChannel, SummaryMergeAndWatchReachTheServiceAndReturn) {
    auto summary = send(R"({"action":"summary"})");
    TodoSyncReply first = replyOf(summary);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(first.listID, adapter_->listID());
    EXPECT_TRUE(first.summaries.empty());

    // A watch at the current generation waits, and the next request is still taken.
    auto watch = send(R"({"action":"watch","generation":")" + first.generation + "\"}");
    EXPECT_EQ(watch.wait_for(200ms), std::future_status::timeout);

    TodoReplica phone(std::nullopt, "Phone");
    phone.capture("from the phone", "P-1", WallTime{std::chrono::seconds{1'700'000'000}});
    TodoSyncCommand merge;
    merge.action = TodoSyncAction::merge;
    merge.records = phone.records();
    merge.expectedListID = first.listID;
    auto merged = send(TodoWire::encode(merge, TodoWire::maximumBytes));
    TodoSyncReply receipts = replyOf(merged);
    ASSERT_EQ(receipts.receipts.size(), 1u);
    EXPECT_EQ(receipts.receipts[0].savedRevision, phone.records()[0].revision());
    EXPECT_NE(receipts.generation, first.generation);

    TodoSyncReply woken = replyOf(watch);
    EXPECT_EQ(woken.generation, receipts.generation);

    // A malformed request is answered at once, not left to the channel's time limit.
    auto noIDs = send(R"({"action":"records","generation":")" + woken.generation + "\"}");
    EXPECT_EQ(replyOf(noIDs).error, TodoSyncFailure::invalidRequest);
}

}  // namespace
}  // namespace corvane::todos
