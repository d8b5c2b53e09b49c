/*
 * Checks the process-wide record of the current host, the clients by pin, their borrow counts and
 * the media owners. One test expects lookups on an empty state to throw. The other fills the state
 * by hand under its mutex, borrows and releases a session, then stops it by pin. That state and
 * the table of attempt operations outlive a test, so the second test clears and restores what it
 * changed.
 */
#include "corvane/transport/process_state.hpp"

#include <gtest/gtest.h>

#include "corvane/transport/error.hpp"
#include "corvane/transport/host_attempts.hpp"

namespace corvane::transport {
namespace {

// No session type exists here; a stand-in pointer is enough for the bookkeeping under test.
std::shared_ptr<ClientSession> processStandInSession() {
    // The result shares ownership of the int and carries its address under another type, so it can
    // be compared and counted but must not be dereferenced.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<ClientSession>(owner, reinterpret_cast<ClientSession*>(owner.get()));
}

TEST(ProcessState, NothingRunning) {
    try {
        currentHost();
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), errHostNotRunning);
    }
    EXPECT_THROW(currentClient("pin"), Error);
    EXPECT_THROW(borrowClient("pin"), Error);
}

TEST(ProcessState, BorrowsAreCountedAndEachReleaseActsOnce) {
    // The sessions here are stand-ins, which cannot be closed.
    attemptOperations().closeClientSession = [](const auto&) {};
    std::shared_ptr<ClientSession> session = processStandInSession();
    std::shared_ptr<ClientSession> owned = processStandInSession();
    {
        std::lock_guard lock(state().mutex);
        state().clients["pin"].client = session;
        state().mediaOwners["motion-1"] = session;
        state().mediaOwners["motion-2"] = owned;
    }
    BorrowedClient first = borrowClient("pin");
    BorrowedClient second = borrowClient("pin");
    EXPECT_EQ(first.session, session);
    auto count = [&] {
        std::lock_guard lock(state().mutex);
        // Counts are keyed by the session's address, and a missing entry reads as zero.
        auto entry = state().borrowed.find(session.get());
        return entry == state().borrowed.end() ? 0u : entry->second;
    };
    EXPECT_EQ(count(), 2u);
    first.release();
    first.release();
    EXPECT_EQ(count(), 1u);
    second.release();
    EXPECT_EQ(count(), 0u);

    stopClientSession("other pin");
    EXPECT_EQ(currentClient("pin"), session);
    stopClientSession("pin");
    EXPECT_THROW(currentClient("pin"), Error);
    std::lock_guard lock(state().mutex);
    // Stopping drops only the media owned by the stopped session; motion-2 belongs to the other
    // one.
    EXPECT_EQ(state().mediaOwners.count("motion-1"), 0u);
    EXPECT_EQ(state().mediaOwners.count("motion-2"), 1u);
    state().mediaOwners.clear();
    attemptOperations() = standardAttemptOperations();
}

}  // namespace
}  // namespace corvane::transport
