// The host's identity record while the host runs: the record, its in-memory revision, the open
// pairing invitation and the authentications that wait for their revision to be saved.
//
// Persistence contract with the app side: after any change the host status shows a higher
// revision; the app side exports the record, stores it, then acknowledges that revision (saved or
// not). One acknowledgement covers every lower revision.
//
// Not thread-safe on its own: the host server owns one and calls it only under its server lock.
// Waiters taken out by `takeAcknowledged` or `takeAllWaiters` are told with `tellWaiters` after
// that lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/transport/identity.hpp"

namespace corvane::transport {

inline constexpr std::chrono::seconds invitationLifetime{600};

// What became of saving a revision: saved; not saved (the store failed, or the host stopped); or
// not saved for want of room on the disk.
enum class PersistenceResult { saved, notSaved, diskFull };
// Completes with what became of saving the revision.
using PersistenceWaiter = Gate<PersistenceResult>;

class IdentityKeeper {
  public:
    // Takes a parsed record. An invitation never survives a host start: any stored one is dropped.
    IdentityKeeper(Identity identity, const Clock& clock);

    const Identity& record() const noexcept { return identity_; }
    // For changes made by client authentication; each such change calls raiseRevision once.
    Identity& record() noexcept { return identity_; }

    // 1 at start; rises by one with every change of the record.
    std::uint64_t revision() const noexcept { return revision_; }
    void raiseRevision() noexcept { ++revision_; }

    // Opens an invitation with `token` (made outside the lock), replacing any open one, valid for
    // ten minutes from now.
    void openInvitation(SecretText token);
    // Closes the open invitation; false, with nothing changed, when none is open. The expiry value
    // stays in the record.
    bool cancelInvitation();
    // Drops the open invitation once its expiry second has come; true when it did.
    bool dropExpiredInvitation();
    bool invitationAvailable() const noexcept { return !identity_.invitationToken.empty(); }
    // Whether `token` is the open, unexpired invitation, compared in constant time.
    bool invitationMatches(std::string_view token) const;
    // Clears the token as part of the change that pairs a new phone (which raises the revision).
    void consumeInvitation() noexcept { identity_.invitationToken.clear(); }

    // Removes the paired client with that id, keeping the others' order, and raises the revision;
    // false when no client has it. Its claims and replay floor stay.
    bool removeClient(std::string_view id);

    // The record's JSON. Throws Error "host identity encoding failed".
    SecureBuffer exportJson() const { return encodeIdentity(identity_); }

    // Registers an authentication that waits until `revision` (or a later one) is acknowledged.
    PersistenceWaiter awaitPersistence(std::uint64_t revision);
    // Takes out every waiter at or below `revision`.
    std::vector<PersistenceWaiter> takeAcknowledged(std::uint64_t revision);
    // Takes out every waiter, for a stopping host.
    std::vector<PersistenceWaiter> takeAllWaiters();
    // Forgets a waiter that stopped waiting (its connection gave up), so it holds nothing back.
    void abandonWaiter(const PersistenceWaiter& waiter);
    bool persistencePending() const noexcept { return !pending_.empty(); }

    // Overwrites the private key with zeros, for a stopped host.
    void zeroPrivateKey() noexcept { identity_.privateKeyPKCS8.clear(); }

  private:
    std::int64_t nowUnix() const;

    Identity identity_;
    const Clock& clock_;
    std::uint64_t revision_ = 1;
    std::multimap<std::uint64_t, PersistenceWaiter> pending_;
};

// Tells each waiter what became of saving its revision. Never blocks.
void tellWaiters(const std::vector<PersistenceWaiter>& waiters, PersistenceResult result);

}  // namespace corvane::transport
