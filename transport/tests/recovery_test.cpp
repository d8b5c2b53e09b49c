#include "corvane/transport/recovery.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/process_state.hpp"

// Named, exported (the test program exports its symbols), never inlined and cold as a whole (so
// that no split-off cold part hides the name from the symbol table), so that a stack that
// was captured where the failure was raised shows them.
namespace recovery_fixture {

[[gnu::noinline, gnu::cold]] void throwWhileHoldingTheState() {
    std::lock_guard lock(corvane::transport::state().mutex);
    throw std::runtime_error("index 3 out of range");
}

[[gnu::noinline, gnu::cold]] void panicWhileHoldingTheState() {
    std::lock_guard lock(corvane::transport::state().mutex);
    corvane::transport::panic("route table is empty");
}

}  // namespace recovery_fixture

namespace corvane::transport {
namespace {

std::string takeRecoveryResult(char* result) {
    EXPECT_NE(result, nullptr);
    std::string text = result ? result : "";
    CorvaneFreeResult(result);
    return text;
}

TEST(Recovery, FailureInsideAnExportBecomesBridgePanicAndTheNextExportRuns) {
    const std::vector<std::pair<void (*)(), std::string>> cases = {
        {recovery_fixture::throwWhileHoldingTheState, "index 3 out of range"},
        {recovery_fixture::panicWhileHoldingTheState, "route table is empty"},
    };
    for (const auto& [fail, value] : cases) {
        std::string result = takeRecoveryResult(
            guardedExport("CorvaneStopClientSession", [&, fail = fail]() -> char* {
                fail();
                return nullptr;
            }));
        EXPECT_EQ(result, R"({"ok":false,"error":"CorvaneStopClientSession failed inside the )"
                          R"(transport: )" +
                              value + R"(","errorCode":"bridge-panic"})");
        // The lock was released on the way out.
        ASSERT_TRUE(state().mutex.try_lock());
        state().mutex.unlock();
        EXPECT_EQ(takeRecoveryResult(CorvaneStopClientSession("pin")), R"({"ok":true})");
    }

    // An export that returns nothing returns normally.
    guardedVoidExport("CorvaneCancelClientOperation",
                      [] { recovery_fixture::throwWhileHoldingTheState(); });
    EXPECT_EQ(takeRecoveryResult(CorvaneStopClientSession("pin")), R"({"ok":true})");
}

TEST(Recovery, StackIsTheOneWhereTheFailureWasRaised) {
    try {
        recovery_fixture::throwWhileHoldingTheState();
    } catch (const std::exception& failure) {
        std::string stack = raisingStack(&failure);
        EXPECT_EQ(stack.find("#0 "), 0u) << stack;
        EXPECT_NE(stack.find("recovery_fixture::throwWhileHoldingTheState()"), std::string::npos)
            << stack;
    }
    try {
        recovery_fixture::panicWhileHoldingTheState();
    } catch (const Panic& failure) {
        EXPECT_NE(failure.stack().find("recovery_fixture::panicWhileHoldingTheState()"),
                  std::string::npos)
            << failure.stack();
    }
    // An exception object it never saw thrown gets the stack of the place of asking, marked.
    std::runtime_error unseen("never thrown");
    EXPECT_EQ(raisingStack(&unseen).rfind("(stack of the recovery point", 0), 0u);
}

}  // namespace
}  // namespace corvane::transport
