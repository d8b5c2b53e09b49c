/*
 * Drives the keeper of the host's identity record through invitations, persistence waiters, client
 * removal and export, with a clock that moves when a test moves it. A keeper starts at revision 1,
 * and the tests count how its operations raise that number: a real change adds one, a call that
 * finds nothing to change adds none. Persistence takes two steps: waiters are first taken out of
 * the keeper, by an acknowledged revision or by a stop, and then told their result with
 * tellWaiters. Edits made directly through record() do not touch the revision.
 */
#include "corvane/transport/identity_keeper.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "corvane/platform/context.hpp"

namespace corvane::transport {
namespace {

using namespace std::chrono_literals;

// Copies the bytes, so the text outlives the temporary buffer that generateIdentity or exportJson
// returns.
std::string keeperText(const SecureBuffer& buffer) {
    return std::string(asText(buffer.view()));
}

// A keeper over a freshly generated record whose stored invitation must not survive the start.
struct KeeperTest : ::testing::Test {
    // The clock must stay declared before the keeper, which is constructed with it; members are
    // initialised in the order of their declaration.
    ManualClock clock;
    IdentityKeeper keeper{storedRecord(), clock};

    static Identity storedRecord() {
        Identity identity = parseIdentity(keeperText(generateIdentity()));
        identity.invitationToken = generateInvitationToken();
        // Far later than the test clock's start at 1704153600, so the invitation's absence after
        // the start cannot be put down to expiry.
        identity.invitationExpiresUnix = 4'000'000'000;
        return identity;
    }
    std::string openInvitation() {
        SecretText token = generateInvitationToken();
        // The text is copied first because the token itself is moved into the keeper on the next
        // line.
        std::string copy(token.view());
        keeper.openInvitation(std::move(token));
        return copy;
    }
};

TEST_F(KeeperTest, StartsAtRevisionOneWithoutTheStoredInvitation) {
    EXPECT_EQ(keeper.revision(), 1u);
    EXPECT_FALSE(keeper.invitationAvailable());
    EXPECT_EQ(keeper.record().invitationExpiresUnix, 0);
}

TEST_F(KeeperTest, NewInvitationReplacesTheOpenOne) {
    std::string first = openInvitation();
    std::string second = openInvitation();
    // Two openings take the revision from 1 to 3: replacing an open invitation counts as one
    // change, not as a cancellation plus an opening.
    EXPECT_EQ(keeper.revision(), 3u);
    EXPECT_FALSE(keeper.invitationMatches(first));
    EXPECT_TRUE(keeper.invitationMatches(second));
    // A token has 43 characters, so this is a true prefix of the open one; a partial match must
    // not be enough.
    EXPECT_FALSE(keeper.invitationMatches(second.substr(0, 42)));
    EXPECT_FALSE(keeper.invitationMatches(""));
    EXPECT_EQ(keeper.record().invitationExpiresUnix, 1704153600 + 600);
}

TEST_F(KeeperTest, CancellingChangesTheRevisionOnlyWhenAnInvitationIsOpen) {
    EXPECT_FALSE(keeper.cancelInvitation());
    EXPECT_EQ(keeper.revision(), 1u);
    std::string token = openInvitation();
    EXPECT_TRUE(keeper.cancelInvitation());
    EXPECT_EQ(keeper.revision(), 3u);
    EXPECT_FALSE(keeper.invitationMatches(token));
    EXPECT_FALSE(keeper.cancelInvitation());
    EXPECT_EQ(keeper.revision(), 3u);
    EXPECT_EQ(keeper.record().invitationExpiresUnix, 1704153600 + 600);  // the value stays
}

// The lifetime is 600 seconds and its end is exclusive: the token still matches at 599 and is
// refused at 600. Refusing it leaves the revision alone; dropping it raises the revision from 2 to
// 3, once.
TEST_F(KeeperTest, InvitationExpiresAtItsExpirySecond) {
    std::string token = openInvitation();
    clock.advance(599s);
    EXPECT_FALSE(keeper.dropExpiredInvitation());
    EXPECT_TRUE(keeper.invitationMatches(token));
    clock.advance(1s);
    EXPECT_FALSE(keeper.invitationMatches(token));  // refused even before it is dropped
    EXPECT_TRUE(keeper.dropExpiredInvitation());
    EXPECT_EQ(keeper.revision(), 3u);
    EXPECT_FALSE(keeper.invitationAvailable());
    EXPECT_FALSE(keeper.dropExpiredInvitation());
    EXPECT_EQ(keeper.revision(), 3u);
}

TEST_F(KeeperTest, AcknowledgementReleasesWaitersUpToItsRevision) {
    std::vector<PersistenceWaiter> waiters;
    for (std::uint64_t revision : {5, 6, 7, 8})
        waiters.push_back(keeper.awaitPersistence(revision));
    // Acknowledging 7 takes the waiters for 5, 6 and 7 and leaves the one for 8. They learn the
    // result from tellWaiters, and since that happens before they wait, a result told early is not
    // lost.
    tellWaiters(keeper.takeAcknowledged(7), PersistenceResult::diskFull);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(waiters[i].wait(Context::background()), PersistenceResult::diskFull);
    EXPECT_FALSE(waiters[3].completed());
    EXPECT_TRUE(keeper.persistencePending());
    EXPECT_TRUE(keeper.takeAcknowledged(7).empty());

    // A stopping host tells the rest that nothing was saved, waking a waiter on another thread.
    std::optional<PersistenceResult> result;
    std::thread waiting([&] { result = waiters[3].wait(Context::background()); });
    tellWaiters(keeper.takeAllWaiters(), PersistenceResult::notSaved);
    // The join must come before result is read, because the other thread writes it.
    waiting.join();
    EXPECT_EQ(result, PersistenceResult::notSaved);
    EXPECT_FALSE(keeper.persistencePending());
}

TEST_F(KeeperTest, AnAbandonedWaiterHoldsNothingBack) {
    // Both wait for the same revision, yet they are separate waiters: abandoning one leaves the
    // other registered, and comparing them tells which is left.
    PersistenceWaiter gaveUp = keeper.awaitPersistence(5);
    PersistenceWaiter waiting = keeper.awaitPersistence(5);
    keeper.abandonWaiter(gaveUp);
    EXPECT_TRUE(keeper.persistencePending());
    std::vector<PersistenceWaiter> taken = keeper.takeAllWaiters();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0] == waiting);
    keeper.abandonWaiter(waiting);  // already taken: nothing to forget
    EXPECT_FALSE(keeper.persistencePending());
}

TEST_F(KeeperTest, RemovingAClientKeepsTheOthersInOrder) {
    EXPECT_FALSE(keeper.removeClient("unknown"));
    EXPECT_EQ(keeper.revision(), 1u);
    // Written straight into the record, so the revision is still 1 and the step to 2 below comes
    // from the removal alone.
    keeper.record().clients = {{"a", "A", "", 1, 1}, {"b", "B", "", 1, 1}, {"c", "C", "", 1, 1}};
    EXPECT_TRUE(keeper.removeClient("b"));
    EXPECT_EQ(keeper.revision(), 2u);
    ASSERT_EQ(keeper.record().clients.size(), 2u);
    EXPECT_EQ(keeper.record().clients[0].id, "a");
    EXPECT_EQ(keeper.record().clients[1].id, "c");
}

TEST_F(KeeperTest, ExportedRecordCanStartTheHostAgain) {
    std::string token = openInvitation();
    Identity exported = parseIdentity(keeperText(keeper.exportJson()));
    EXPECT_EQ(exported.invitationToken.view(), token);
    EXPECT_EQ(exported.publicKeyPin, keeper.record().publicKeyPin);
    // The exported invitation has not expired on the shared clock, but a new keeper discards it
    // all the same, as it does at any start.
    IdentityKeeper restarted(std::move(exported), clock);
    EXPECT_FALSE(restarted.invitationAvailable());
}

}  // namespace
}  // namespace corvane::transport
