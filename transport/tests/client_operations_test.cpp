/*
 * Exercises the begin, cancel and stop calls of the C interface together with the C++ bookkeeping
 * behind them. A client entry is put straight into the process-wide state under its mutex.
 * Beginning an operation then borrows that client's session and registers the operation under its
 * id. Cancelling only marks the operation's context, while finishing it or stopping the client
 * session removes the id and gives the borrow back. Because the state outlives a single test, the
 * fixture stops both pins after each one.
 */
#include "corvane/transport/client_operations.hpp"

#include <gtest/gtest.h>

#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/host_attempts.hpp"

namespace corvane::transport {
namespace {

// No session type exists here; a stand-in pointer is enough for the bookkeeping under test.
std::shared_ptr<ClientSession> standInSession() {
    // The aliasing constructor shares ownership of the int, so releasing the last reference frees
    // an int and runs no ClientSession destructor. The pointer serves as an address to compare and
    // look up by, and must not be dereferenced.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<ClientSession>(owner, reinterpret_cast<ClientSession*>(owner.get()));
}

// Copies the text before handing the buffer back through CorvaneFreeResult, so each result passed
// in here is freed once and the caller keeps its own string.
std::string takeOperationResult(char* result) {
    EXPECT_NE(result, nullptr);
    if (result == nullptr) return {};
    std::string text(result);
    CorvaneFreeResult(result);
    return text;
}

// An absent entry reads as 0, so these checks hold whether the last release erases the entry or
// leaves a zero behind.
std::size_t borrowCount(const std::shared_ptr<ClientSession>& session) {
    std::lock_guard lock(state().mutex);
    auto entry = state().borrowed.find(session.get());
    return entry == state().borrowed.end() ? 0 : entry->second;
}

bool operationRegistered(std::string_view id) {
    std::lock_guard lock(state().mutex);
    return state().operations.contains(id);
}

void addClient(const std::string& pin, std::shared_ptr<ClientSession> session, bool direct) {
    std::lock_guard lock(state().mutex);
    state().clients[pin].client = std::move(session);
    state().clients[pin].direct = direct;
}

const std::string idA(36, 'a');
// Written in the dashed 8-4-4-4-12 form, which is 32 digits plus 4 dashes and so also 36 bytes.
const std::string idB = "123e4567-e89b-12d3-a456-426614174000";
const char* const okText = R"({"ok":true})";

class ClientOperations : public ::testing::Test {
  protected:
    // The sessions here are stand-ins, which cannot be closed.
    ClientOperations() {
        // The operations table is global, so the override affects the whole process until the
        // destructor puts the standard one back. TearDown runs before that destructor, so its
        // stops still use the empty close.
        attemptOperations().closeClientSession = [](const auto&) {};
    }
    ~ClientOperations() override { attemptOperations() = standardAttemptOperations(); }

    void TearDown() override {
        // Ids and borrows left over here would make the next test's begin calls report busy. Tests
        // that added one pin or none pass through as well, so stopping an absent pin must be
        // harmless.
        stopClientSession("pin");
        stopClientSession("other pin");
    }
};

TEST_F(ClientOperations, BeginRefusals) {
    // The id is well formed, so the absent session alone causes this refusal.
    EXPECT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", idB.c_str())),
              R"({"ok":false,"error":"A Corvane client session is not running"})");
    addClient("pin", standInSession(), true);
    const std::string invalid =
        R"({"ok":false,"error":"Invalid client operation","errorCode":"invalid"})";
    // One byte short, one byte long and empty: the length must be exactly 36.
    for (const std::string& id : {std::string(35, 'a'), std::string(37, 'a'), std::string()}) {
        EXPECT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", id.c_str())), invalid)
            << id.size();
    }
    EXPECT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", nullptr)), invalid);
    // Any 36 bytes pass, dashes or not.
    EXPECT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", idA.c_str())), okText);
    EXPECT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", idB.c_str())), okText);
    EXPECT_EQ(
        takeOperationResult(CorvaneBeginClientOperation("pin", idA.c_str())),
        R"({"ok":false,"error":"Client operation is already registered","errorCode":"busy"})");
}

TEST_F(ClientOperations, CancelThenFinishFreesTheIdAndReleasesOnce) {
    auto session = standInSession();
    addClient("pin", session, false);
    ASSERT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", idA.c_str())), okText);
    ASSERT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", idB.c_str())), okText);
    EXPECT_EQ(borrowCount(session), 2u);

    // Holding the shared operation lets the test read its context after the id is gone.
    auto operation = registeredClientOperation(idA);
    EXPECT_EQ(operation->client, session);
    // The same call is repeated after the cancellation, where the cancelled context replaces the
    // caller's sentence and adds an error code.
    EXPECT_EQ(takeOperationResult(operationFailure(*operation, "terminal command failed")),
              R"({"ok":false,"error":"terminal command failed"})");

    CorvaneCancelClientOperation(idA.c_str());
    CorvaneCancelClientOperation("never registered");
    CorvaneCancelClientOperation(nullptr);
    EXPECT_EQ(operation->signal.context.err(), ContextError::cancelled);
    EXPECT_TRUE(operationRegistered(idA));  // until its feature call finishes it
    EXPECT_EQ(registeredClientOperation(idB)->signal.context.err(), ContextError::none);
    EXPECT_EQ(takeOperationResult(operationFailure(*operation, "terminal command failed")),
              R"({"ok":false,"error":"The operation was cancelled","errorCode":"canceled"})");

    finishClientOperation(idA, operation);
    // Finishing a second time must not release again: the count goes from 2 to 1 and stays there,
    // since idB still holds its borrow.
    finishClientOperation(idA, operation);
    EXPECT_FALSE(operationRegistered(idA));
    EXPECT_EQ(borrowCount(session), 1u);
    try {
        registeredClientOperation(idA);
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), errOperationNotRegistered);
    }
    EXPECT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", idA.c_str())), okText);
}

TEST_F(ClientOperations, CancelOperationsOnOneSessionOnly) {
    auto first = standInSession();
    auto second = standInSession();
    addClient("pin", first, true);
    addClient("other pin", second, true);
    ASSERT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", idA.c_str())), okText);
    ASSERT_EQ(takeOperationResult(CorvaneBeginClientOperation("other pin", idB.c_str())), okText);

    // Matches operations by session address, so idB on the other session keeps running.
    cancelOperationsOn(first.get());
    EXPECT_EQ(registeredClientOperation(idA)->signal.context.err(), ContextError::cancelled);
    EXPECT_EQ(registeredClientOperation(idB)->signal.context.err(), ContextError::none);
    EXPECT_TRUE(operationRegistered(idA));
}

TEST_F(ClientOperations, StoppingTheClientSessionCancelsRemovesAndReleases) {
    auto first = standInSession();
    auto second = standInSession();
    addClient("pin", first, true);
    addClient("other pin", second, true);
    ASSERT_EQ(takeOperationResult(CorvaneBeginClientOperation("pin", idA.c_str())), okText);
    ASSERT_EQ(takeOperationResult(CorvaneBeginClientOperation("other pin", idB.c_str())), okText);
    // Fetched before the stop, because looking up a removed id throws.
    auto operation = registeredClientOperation(idA);

    EXPECT_EQ(takeOperationResult(CorvaneStopClientSession("pin")), okText);
    EXPECT_EQ(operation->signal.context.err(), ContextError::cancelled);
    EXPECT_FALSE(operationRegistered(idA));
    // Stopping released the borrow itself, without a finishClientOperation call from the
    // operation's user.
    EXPECT_EQ(borrowCount(first), 0u);
    EXPECT_TRUE(operationRegistered(idB));
    EXPECT_EQ(borrowCount(second), 1u);
}

}  // namespace
}  // namespace corvane::transport
