// The protocol's timers, evaluated from per-peer due times on one device timer.
#include "device_state.hpp"

namespace corvane::wireguard {

namespace {

// An absent time means nothing is due and gives way to the other one. Comparing the optionals
// directly would rank the empty one first.
std::optional<MonotonicTime> earliest(std::optional<MonotonicTime> a,
                                      std::optional<MonotonicTime> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// A retry is due only while a handshake is under way. The peer's jitter is part of the due time,
// so schedule and serviceTimers agree on the same moment.
std::optional<MonotonicTime> retryDue(const Peer& peer) {
    if (!peer.handshake || !peer.lastInitiationSent) return std::nullopt;
    return *peer.lastInitiationSent + rekeyTimeout + peer.retryJitter;
}

// The interval counts from the last send of any kind, since onAnySent moves lastSent.
std::optional<MonotonicTime> persistentKeepaliveDue(const Peer& peer) {
    if (peer.persistentKeepalive == 0 || !peer.lastSent) return std::nullopt;
    return *peer.lastSent + std::chrono::seconds(peer.persistentKeepalive);
}

std::optional<MonotonicTime> zeroKeysDue(const Peer& peer) {
    if (!peer.lastKeypairCreated) return std::nullopt;
    return *peer.lastKeypairCreated + 3 * rejectAfterTime;
}

}  // namespace

void Device::State::onAnySent(Peer& peer) {
    peer.keepaliveDue.reset();
    peer.lastSent = now();
}

void Device::State::onDataSent(Peer& peer) {
    // The first unanswered data message fixes the due time; later sends must not push it back, or
    // a steady sender would never notice a silent peer. onAuthenticatedReceived clears it.
    if (!peer.newHandshakeDue) peer.newHandshakeDue = now() + keepaliveTimeout + rekeyTimeout;
}

void Device::State::onAuthenticatedReceived(Peer& peer) {
    peer.newHandshakeDue.reset();
}

void Device::State::onDataReceived(Peer& peer) {
    // Also counted from the first message, so a steady inflow cannot postpone the keepalive.
    // Sending anything cancels it through onAnySent.
    if (!peer.keepaliveDue) peer.keepaliveDue = now() + keepaliveTimeout;
}

void Device::State::serviceTimers(Deferred&) {
    if (closed) return;
    MonotonicTime time = now();
    for (auto& [key, peerPointer] : peers) {
        Peer& peer = *peerPointer;
        if (auto due = zeroKeysDue(peer); due && time >= *due) dropKeys(peer);
        if (auto due = retryDue(peer); due && time >= *due) {
            if (peer.attemptsStarted && time - *peer.attemptsStarted >= rekeyAttemptTime) {
                // Give up: the peer has not answered for the whole attempt time.
                indices.erase(peer.handshake->localIndex);
                peer.handshake.reset();
                peer.lastInitiationSent.reset();
                peer.attemptsStarted.reset();
                // Packets that were waiting for this handshake are dropped with it.
                peer.staged.clear();
            } else {
                // Counts as sent even if the bind refused it, so the next retry waits its turn.
                peer.lastInitiationSent = time;
                sendInitiation(peer, true);
            }
        }
        if (peer.keepaliveDue && time >= *peer.keepaliveDue) {
            // Cleared even if no key pair can send; a due time left in the past would make
            // schedule ask for an immediate timer again and again.
            peer.keepaliveDue.reset();
            if (usableForSending(peer.current.get())) sendSealed(peer, {});
        }
        if (peer.newHandshakeDue && time >= *peer.newHandshakeDue) {
            peer.newHandshakeDue.reset();
            // A handshake already under way has its own retries, so no second one is started.
            if (!peer.handshake) sendInitiation(peer, false);
        }
        if (auto due = persistentKeepaliveDue(peer); due && time >= *due) {
            peer.lastSent = time;  // without a key pair this starts a handshake instead
            sendKeepalive(peer);
        }
    }
}

void Device::State::schedule(Deferred& deferred) {
    if (closed) return;
    std::optional<MonotonicTime> due;
    for (auto& [key, peer] : peers) {
        due = earliest(due, zeroKeysDue(*peer));
        due = earliest(due, retryDue(*peer));
        due = earliest(due, peer->keepaliveDue);
        due = earliest(due, peer->newHandshakeDue);
        due = earliest(due, persistentKeepaliveDue(*peer));
    }
    // An armed timer that fires no later than needed is kept. Waking early does no damage, because
    // serviceTimers compares each due time with the clock again.
    if (!due || (timerDue && *timerDue <= *due)) return;
    // The old timer is handed to the caller's deferred list, so the assignment below does not
    // destroy it here.
    deferred.timers.push_back(std::move(timer));
    timerDue = due;
    timer = options.clock->callAt(*due, [this] {
        withLock(*this, [this](Deferred& inner) {
            // Must come first: a stale timerDue lies in the past, and schedule would take it for
            // an armed earlier timer and set no new one.
            timerDue.reset();
            serviceTimers(inner);
        });
    });
}

}  // namespace corvane::wireguard
