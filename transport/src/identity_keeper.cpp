/*
 * Holds the host identity in memory, applies changes to its invitation and client list, and keeps
 * track of who waits for a change to be stored. Opening or ending an invitation and removing a
 * client raise the revision. A waiter is filed under a revision, taken out once that revision is
 * acknowledged, and then completed by tellWaiters. The methods take no lock, so the owner must
 * serialise calls.
 */
#include "corvane/transport/identity_keeper.hpp"

#include <algorithm>

#include "corvane/platform/crypto.hpp"

namespace corvane::transport {

// An invitation found in the loaded identity is dropped, so one opened before a restart cannot be
// used after it.
IdentityKeeper::IdentityKeeper(Identity identity, const Clock& clock)
    : identity_(std::move(identity)), clock_(clock) {
    identity_.invitationToken.clear();
    identity_.invitationExpiresUnix = 0;
}

std::int64_t IdentityKeeper::nowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch())
        .count();
}

void IdentityKeeper::openInvitation(SecretText token) {
    identity_.invitationToken = std::move(token);
    identity_.invitationExpiresUnix = nowUnix() + invitationLifetime.count();
    raiseRevision();
}

bool IdentityKeeper::cancelInvitation() {
    if (identity_.invitationToken.empty()) return false;
    identity_.invitationToken.clear();
    raiseRevision();
    return true;
}

// The moment of expiry already counts as expired: with an expiry of 1000, time 999 keeps the
// invitation and 1000 drops it.
bool IdentityKeeper::dropExpiredInvitation() {
    if (identity_.invitationToken.empty() || nowUnix() < identity_.invitationExpiresUnix)
        return false;
    identity_.invitationToken.clear();
    identity_.invitationExpiresUnix = 0;
    raiseRevision();
    return true;
}

// Checks the expiry itself, so an old token stops matching even before dropExpiredInvitation has
// run. The comparison takes constant time.
bool IdentityKeeper::invitationMatches(std::string_view token) const {
    if (identity_.invitationToken.empty() || nowUnix() >= identity_.invitationExpiresUnix)
        return false;
    return constantTimeEqual(asBytes(token), asBytes(identity_.invitationToken.view()));
}

bool IdentityKeeper::removeClient(std::string_view id) {
    auto found = std::find_if(identity_.clients.begin(), identity_.clients.end(),
                              [&](const AuthorizedClient& client) { return client.id == id; });
    if (found == identity_.clients.end()) return false;
    identity_.clients.erase(found);
    raiseRevision();
    return true;
}

PersistenceWaiter IdentityKeeper::awaitPersistence(std::uint64_t revision) {
    PersistenceWaiter waiter;
    pending_.emplace(revision, waiter);
    return waiter;
}

std::vector<PersistenceWaiter> IdentityKeeper::takeAcknowledged(std::uint64_t revision) {
    std::vector<PersistenceWaiter> taken;
    // An acknowledgement covers all earlier revisions too: with waiters at 3, 5 and 8, revision 5
    // takes 3 and 5 and leaves 8.
    auto end = pending_.upper_bound(revision);
    for (auto it = pending_.begin(); it != end; ++it)
        taken.push_back(it->second);
    pending_.erase(pending_.begin(), end);
    return taken;
}

std::vector<PersistenceWaiter> IdentityKeeper::takeAllWaiters() {
    return takeAcknowledged(UINT64_MAX);
}

void IdentityKeeper::abandonWaiter(const PersistenceWaiter& waiter) {
    std::erase_if(pending_, [&](const auto& entry) { return entry.second == waiter; });
}

void tellWaiters(const std::vector<PersistenceWaiter>& waiters, PersistenceResult result) {
    for (const PersistenceWaiter& waiter : waiters)
        waiter.complete(result);
}

}  // namespace corvane::transport
