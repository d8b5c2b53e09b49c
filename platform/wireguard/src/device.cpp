/*
 * Moves packets between the local interface and encrypted datagrams, and runs the handshakes that
 * supply the keys. An outgoing packet is routed to the peer with the longest matching prefix, then
 * sealed at once or staged while a handshake is started. Incoming datagrams come from a receiver
 * thread, are dispatched by type, and yield packets that are delivered after the lock is released.
 * The indices map leads from the index in a message to a raw Peer pointer, so an entry has to be
 * erased before its key pair, handshake or peer goes away.
 */
#include <algorithm>
#include <cstring>

#include "corvane/platform/random.hpp"
#include "device_state.hpp"

namespace corvane::wireguard {

namespace {

std::uint16_t readBe16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// The destination (or source) address of an IP packet, with the length the header claims.
struct PacketAddresses {
    IpAddress source;
    IpAddress destination;
    std::size_t length = 0;
};

// Gives nothing for an empty packet, an unknown version, a cut-off header, or a claimed length
// that is larger than the packet or smaller than the header. A packet longer than its claimed
// length is accepted, because decrypted packets carry padding at the end.
std::optional<PacketAddresses> readAddresses(ByteView packet) {
    if (packet.empty()) return std::nullopt;
    int version = packet[0] >> 4;
    PacketAddresses out;
    if (version == 4 && packet.size() >= 20) {
        out.length = readBe16(packet.data() + 2);
        std::array<std::uint8_t, 4> source, destination;
        std::memcpy(source.data(), packet.data() + 12, 4);
        std::memcpy(destination.data(), packet.data() + 16, 4);
        out.source = IpAddress::v4(source);
        out.destination = IpAddress::v4(destination);
    } else if (version == 6 && packet.size() >= 40) {
        // IPv6 states only the payload length, so the fixed 40-byte header is added: a payload of
        // 60 gives 100. The IPv4 field above already counts its header.
        out.length = 40 + std::size_t{readBe16(packet.data() + 4)};
        std::array<std::uint8_t, 16> source, destination;
        std::memcpy(source.data(), packet.data() + 8, 16);
        std::memcpy(destination.data(), packet.data() + 24, 16);
        out.source = IpAddress::v6(source);
        out.destination = IpAddress::v6(destination);
    } else {
        return std::nullopt;
    }
    if (out.length > packet.size() || out.length < (version == 4 ? 20u : 40u)) return std::nullopt;
    return out;
}

bool allows(const Peer& peer, const IpAddress& address) {
    return std::any_of(peer.allowedIps.begin(), peer.allowedIps.end(),
                       [&](const IpPrefix& prefix) { return prefix.contains(address); });
}

}  // namespace

// The index goes out in our messages and comes back in the peer's replies, so it must be unique
// across all peers. emplace refuses a taken index, and the loop then draws another.
std::uint32_t Device::State::newIndex(Peer& peer, IndexKind kind) {
    while (true) {
        std::uint32_t index = static_cast<std::uint32_t>(randomUInt64());
        if (indices.emplace(index, IndexEntry{&peer, kind}).second) return index;
    }
}

// Forgets the session but keeps the peer's settings, endpoint, cookie and latest timestamp. Each
// index is erased while the object that holds its number still exists.
void Device::State::dropKeys(Peer& peer) {
    for (auto* keypair : {&peer.current, &peer.previous, &peer.next}) {
        if (*keypair) indices.erase((*keypair)->localIndex);
        keypair->reset();
    }
    if (peer.handshake) indices.erase(peer.handshake->localIndex);
    peer.handshake.reset();
    peer.lastInitiationSent.reset();
    peer.attemptsStarted.reset();
    peer.lastKeypairCreated.reset();
    peer.keepaliveDue.reset();
    peer.newHandshakeDue.reset();
    peer.staged.clear();
}

void Device::State::removePeer(const PublicKey& key) {
    auto found = peers.find(key);
    if (found == peers.end()) return;
    // Must come before the erase, or indices would keep pointers to a destroyed Peer.
    dropKeys(*found->second);
    peers.erase(found);
}

// Does nothing without a bind or a known endpoint, and a failed send shows only in txBytes not
// growing. Callers go on as if the datagram had been lost on the way.
void Device::State::sendDatagram(Peer& peer, ByteView datagram) {
    if (!bind || !peer.endpoint) return;
    if (bind->send(datagram, *peer.endpoint)) peer.txBytes += datagram.size();
}

bool Device::State::usableForSending(const Keypair* keypair) const {
    return keypair != nullptr && now() - keypair->created < rejectAfterTime &&
           keypair->sendCounter < rejectAfterMessages;
}

// A fresh attempt is limited to one per rekeyTimeout and restarts the attempt window. A retry
// skips that limit and leaves attemptsStarted alone, so the window still counts from the first
// try.
void Device::State::sendInitiation(Peer& peer, bool isRetry) {
    if (!identity || !peer.endpoint || !isUp) return;
    MonotonicTime time = now();
    if (!isRetry) {
        if (peer.lastInitiationSent && time - *peer.lastInitiationSent < rekeyTimeout) return;
        peer.attemptsStarted = time;
    }
    // A new initiation replaces the pending one. With the old index gone, a late response to the
    // earlier initiation finds no entry and is ignored.
    if (peer.handshake) indices.erase(peer.handshake->localIndex);
    peer.handshake.emplace();
    // The index is reserved first because it is written into the message, and it is given back if
    // the message can't be built.
    std::uint32_t index = newIndex(peer, IndexKind::handshake);
    auto message = noise::createInitiation(*peer.handshake, *identity, peer.publicKey, index,
                                           options.clock->wallNow());
    if (!message) {
        indices.erase(index);
        peer.handshake.reset();
        return;
    }
    std::optional<Mac> cookie;
    if (peer.cookie && time - peer.cookieReceived < cookieLifetime) cookie = peer.cookie;
    // Kept because a cookie reply is sealed against the mac1 of the message it answers;
    // handleCookieReply needs this value to open it.
    peer.lastMac1 = noise::writeMacs(*message, peer.publicKey, cookie);
    sendDatagram(peer, *message);
    peer.lastInitiationSent = time;
    // The + 1 makes the maximum itself possible: a maximum of 333 would give 0 to 333
    // milliseconds.
    peer.retryJitter = std::chrono::milliseconds(randomUInt64() % (maxRetryJitter.count() + 1));
}

// An empty packet makes a keepalive. True means the packet was sealed and handed on, not that the
// bind managed to send it.
bool Device::State::sendSealed(Peer& peer, ByteView packet) {
    Keypair* keypair = peer.current.get();
    if (!usableForSending(keypair) || !bind || !peer.endpoint) return false;
    // Rounds up to a multiple of 16 but not past the MTU, and never below the packet's own size.
    // With an MTU of 1420, 100 bytes become 112 and 1415 become 1420 rather than 1424. An empty
    // packet stays empty, which is how the receiver knows a keepalive.
    std::size_t padded = std::min<std::size_t>((packet.size() + 15) / 16 * 16,
                                               std::max<std::size_t>(packet.size(), options.mtu));
    SecureBuffer plain(padded);
    std::copy(packet.begin(), packet.end(), plain.data());
    Bytes message(noise::dataHeaderSize + padded + tagSize);
    message[0] = noise::dataType;
    noise::writeLe32(message.data() + 4, keypair->remoteIndex);
    // The counter moves on before sealing, so a number is used up even if the send fails and no
    // nonce repeats under this key.
    std::uint64_t counter = keypair->sendCounter++;
    noise::writeLe64(message.data() + 8, counter);
    aeadSeal(std::span(message).subspan(noise::dataHeaderSize), keypair->keys.send, counter,
             plain.view(), {});
    sendDatagram(peer, message);
    onAnySent(peer);
    if (!packet.empty()) onDataSent(peer);
    // Only the initiator renews a key pair by age, which keeps both ends from starting handshakes
    // at the same moment. The message count applies to either side.
    bool old = keypair->initiator && now() - keypair->created >= rekeyAfterTime;
    if ((old || counter >= rekeyAfterMessages) && !peer.handshake) sendInitiation(peer, false);
    return true;
}

void Device::State::sendKeepalive(Peer& peer) {
    if (usableForSending(peer.current.get())) {
        sendSealed(peer, {});
    } else if (!peer.handshake) {
        sendInitiation(peer, false);
    }
}

void Device::State::flushStaged(Peer& peer) {
    // Checked again for each packet, since sending can use up the key pair's message allowance;
    // whatever remains then stays staged for the next one.
    while (!peer.staged.empty() && usableForSending(peer.current.get())) {
        SecureBuffer packet = std::move(peer.staged.front());
        peer.staged.pop_front();
        sendSealed(peer, packet.view());
    }
}

// The caller must already have registered the key pair's index and set both index numbers; the age
// that limits its use starts here.
void Device::State::installKeypair(Peer& peer, std::unique_ptr<Keypair> keypair, bool initiator) {
    keypair->created = now();
    keypair->initiator = initiator;
    peer.lastKeypairCreated = keypair->created;
    if (initiator) {
        if (peer.previous) indices.erase(peer.previous->localIndex);
        if (peer.next) indices.erase(peer.next->localIndex);
        peer.next.reset();
        // The old pair stays as previous so that data still on its way under it can be decrypted.
        peer.previous = std::move(peer.current);
        peer.current = std::move(keypair);
    } else {
        // A responder's key pair waits until the initiator's first message proves it.
        if (peer.next) indices.erase(peer.next->localIndex);
        peer.next = std::move(keypair);
    }
}

// The exact size checks let the handshake and cookie handlers read fixed offsets without further
// bounds checks. The closed test matters because the old receiver thread may still bring in a
// datagram while close() waits to join it.
void Device::State::handleDatagram(ByteView datagram, const Endpoint& from, Deferred& deferred) {
    if (closed || datagram.size() < 4 || datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) {
        return;
    }
    switch (datagram[0]) {
        case noise::initiationType:
            if (datagram.size() == noise::initiationSize) handleInitiation(datagram, from);
            break;
        case noise::responseType:
            if (datagram.size() == noise::responseSize) handleResponse(datagram, from);
            break;
        case noise::cookieReplyType:
            if (datagram.size() == noise::cookieReplySize) handleCookieReply(datagram);
            break;
        case noise::dataType:
            if (datagram.size() >= noise::minDataSize) handleData(datagram, from, deferred);
            break;
        default:
            break;
    }
}

void Device::State::handleInitiation(ByteView message, const Endpoint& from) {
    if (!identity || !noise::checkMac1(message, identity->publicKey)) return;
    auto handshake = noise::consumeInitiation(message, *identity);
    if (!handshake) return;
    // The static key was decrypted from the message, so only here does it become clear whether the
    // sender is a configured peer.
    auto found = peers.find(handshake->remoteStatic);
    if (found == peers.end()) return;
    Peer& peer = *found->second;
    // A replayed initiation carries a timestamp no newer than the last one accepted.
    if (std::memcmp(handshake->timestamp.data(), peer.latestTimestamp.data(),
                    noise::timestampSize) <= 0) {
        return;
    }
    peer.latestTimestamp = handshake->timestamp;
    peer.rxBytes += message.size();
    auto keypair = std::make_unique<Keypair>();
    // The response carries this index, and the initiator puts it in its data messages, so it is
    // registered as a key pair straight away.
    std::uint32_t index = newIndex(peer, IndexKind::keypair);
    auto response = noise::createResponse(*handshake, peer.presharedKey, index, keypair->keys);
    if (!response) {
        indices.erase(index);
        return;
    }
    keypair->localIndex = index;
    keypair->remoteIndex = handshake->remoteIndex;
    installKeypair(peer, std::move(keypair), false);
    // Set only after the message has been authenticated, and before the response is sent, so a
    // peer that has moved is answered at its new address.
    peer.endpoint = from;
    std::optional<Mac> cookie;
    if (peer.cookie && now() - peer.cookieReceived < cookieLifetime) cookie = peer.cookie;
    noise::writeMacs(*response, peer.publicKey, cookie);
    sendDatagram(peer, *response);
}

void Device::State::handleResponse(ByteView message, const Endpoint& from) {
    if (!identity || !noise::checkMac1(message, identity->publicKey)) return;
    auto entry = indices.find(noise::readLe32(message.data() + 8));
    if (entry == indices.end() || entry->second.kind != IndexKind::handshake) return;
    Peer& peer = *entry->second.peer;
    // Guards against an entry that no longer matches the handshake now pending.
    if (!peer.handshake || peer.handshake->localIndex != entry->first) return;
    auto keys = noise::consumeResponse(*peer.handshake, message, *identity, peer.presharedKey);
    if (!keys) return;
    auto keypair = std::make_unique<Keypair>();
    keypair->keys = *keys;
    keypair->localIndex = peer.handshake->localIndex;
    keypair->remoteIndex = peer.handshake->remoteIndex;
    // The index we sent in the initiation now names the key pair, so the entry changes kind
    // instead of being replaced. From here on handleData accepts it and handleResponse does not.
    entry->second.kind = IndexKind::keypair;
    peer.handshake.reset();
    peer.lastInitiationSent.reset();
    peer.attemptsStarted.reset();
    installKeypair(peer, std::move(keypair), true);
    peer.lastHandshake = options.clock->wallNow();
    peer.endpoint = from;
    peer.rxBytes += message.size();
    onAuthenticatedReceived(peer);
    // Read before flushing, because flushStaged empties the queue.
    bool sentData = !peer.staged.empty();
    flushStaged(peer);
    // The responder may send only once it has heard from us on the new key pair.
    if (!sentData) sendSealed(peer, {});
}

// Stores the cookie for the next message's second MAC; nothing is resent here. It counts only
// while a handshake is pending and only if it answers our last initiation.
void Device::State::handleCookieReply(ByteView message) {
    auto entry = indices.find(noise::readLe32(message.data() + 4));
    if (entry == indices.end() || entry->second.kind != IndexKind::handshake) return;
    Peer& peer = *entry->second.peer;
    if (!peer.lastMac1) return;
    auto cookie = noise::openCookieReply(message, peer.publicKey, *peer.lastMac1);
    if (!cookie) return;
    peer.cookie = *cookie;
    peer.cookieReceived = now();
    peer.rxBytes += message.size();
}

void Device::State::handleData(ByteView message, const Endpoint& from, Deferred& deferred) {
    auto entry = indices.find(noise::readLe32(message.data() + 4));
    if (entry == indices.end() || entry->second.kind != IndexKind::keypair) return;
    Peer& peer = *entry->second.peer;
    Keypair* keypair = nullptr;
    // An index may belong to any of the three: previous for late packets, next for the first
    // packet on a pair we made as responder.
    for (auto* candidate : {peer.current.get(), peer.previous.get(), peer.next.get()}) {
        if (candidate && candidate->localIndex == entry->first) keypair = candidate;
    }
    if (!keypair || now() - keypair->created >= rejectAfterTime) return;
    std::uint64_t counter = noise::readLe64(message.data() + 8);
    if (counter >= rejectAfterMessages) return;
    // Cannot underflow, since handleDatagram has checked the size against minDataSize.
    SecureBuffer plain(message.size() - noise::minDataSize);
    if (!aeadOpen(plain.span(), keypair->keys.receive, counter,
                  message.subspan(noise::dataHeaderSize), {})) {
        return;
    }
    // The replay window is updated only after decryption succeeds, so a forged counter can't push
    // it forward and shut out genuine packets.
    if (!keypair->replay.accept(counter)) return;
    peer.endpoint = from;
    peer.rxBytes += message.size();
    // The first message on next proves that the initiator has the keys. The pair becomes current,
    // the old current becomes previous, and staged packets can now go out.
    if (keypair == peer.next.get()) {
        if (peer.previous) indices.erase(peer.previous->localIndex);
        peer.previous = std::move(peer.current);
        peer.current = std::move(peer.next);
        peer.lastHandshake = options.clock->wallNow();
        flushStaged(peer);
    }
    onAuthenticatedReceived(peer);
    // Looks at age on receipt as well, so an initiator that mostly receives still renews its keys
    // before they expire.
    bool agedKeypair = peer.current && peer.current->initiator &&
                       now() - peer.current->created >= rekeyOnReceiveAge;
    if (agedKeypair && !peer.handshake) sendInitiation(peer, false);
    if (plain.empty()) return;  // a keepalive
    auto addresses = readAddresses(plain.view());
    // The source must lie in this peer's allowed prefixes, the same list sendPacket uses for
    // destinations, so one peer can't send packets under another's addresses.
    if (!addresses || !allows(peer, addresses->source)) return;
    // Cuts off the padding that sendSealed added, using the length from the IP header.
    deferred.deliveries.emplace_back(plain.view().first(addresses->length));
    onDataReceived(peer);
}

void Device::State::startReceiver(Device::State* self) {
    // The thread keeps its own pointer because rebind and close move bind out of the state while
    // receive may still be waiting on it. Whoever takes the bind must join the thread before
    // destroying it.
    DatagramBind* link = bind.get();
    receiver = std::thread([self, link] {
        Bytes buffer;
        Endpoint from;
        while (link->receive(buffer, from)) {
            withLock(*self,
                     [&](Deferred& deferred) { self->handleDatagram(buffer, from, deferred); });
        }
    });
}

Device::Device(PacketInterface& packets, DeviceOptions options)
    : state_(std::make_unique<State>(packets, std::move(options))) {
    initializeCrypto();
}

Device::~Device() {
    close();
}

bool Device::configure(ByteView text) {
    return withLock(*state_, [&](Deferred& deferred) {
        return !state_->closed && state_->applyConfiguration(asText(text), deferred);
    });
}

// Calling it again while up changes nothing and returns true. If the bind can't be opened, the
// device stays down and the call may be repeated.
bool Device::up() {
    return withLock(*state_, [&](Deferred&) {
        State& s = *state_;
        if (s.closed) return false;
        if (s.isUp) return true;
        try {
            s.bind = s.options.openBind(s.listenPort);
        } catch (const std::exception&) {
            return false;
        }
        s.isUp = true;
        // The thread starts while the lock is held, so its first datagram is handled only after
        // this call has finished.
        s.startReceiver(&s);
        for (auto& [key, peer] : s.peers) {
            if (peer->persistentKeepalive != 0) s.sendKeepalive(*peer);
        }
        return true;
    });
}

// May be called repeatedly: a later call finds closed set, takes nothing and has nothing to join.
void Device::close() {
    std::unique_ptr<DatagramBind> bind;
    std::thread receiver;
    withLock(*state_, [&](Deferred& deferred) {
        State& s = *state_;
        if (s.closed) return;
        s.closed = true;
        s.isUp = false;
        // The bind and thread are moved out so they can be closed and joined after the lock is
        // released. The receiver takes the same lock for each datagram, so joining it in here
        // could deadlock.
        bind = std::move(s.bind);
        receiver = std::move(s.receiver);
        deferred.timers.push_back(std::move(s.timer));
        s.timerDue.reset();
        for (auto& [key, peer] : s.peers)
            s.dropKeys(*peer);
        s.peers.clear();
        s.identity.reset();
    });
    if (bind) bind->close();
    if (receiver.joinable()) receiver.join();
}

bool Device::hasPeer(const PublicKey& publicKey) const {
    std::lock_guard lock(state_->mutex);
    return state_->peers.contains(publicKey);
}

bool Device::initiateHandshake(const PublicKey& publicKey) {
    return withLock(*state_, [&](Deferred&) {
        auto found = state_->peers.find(publicKey);
        if (found == state_->peers.end()) return false;
        Peer& peer = *found->second;
        // A fresh attempt, not a retry: it restarts the attempt window. One initiation per
        // rekey timeout still holds, so repeated calls cannot flood the peer.
        state_->sendInitiation(peer, false);
        return true;
    });
}

bool Device::rebind() {
    std::unique_ptr<DatagramBind> old;
    std::thread oldReceiver;
    bool replaced = withLock(*state_, [&](Deferred&) {
        State& s = *state_;
        if (s.closed || !s.isUp) return false;
        std::unique_ptr<DatagramBind> fresh;
        try {
            // The new bind is opened before the old one is given up, so a failure leaves the
            // device running as it was.
            fresh = s.options.openBind(s.listenPort);
        } catch (const std::exception&) {
            return false;
        }
        old = std::move(s.bind);
        oldReceiver = std::move(s.receiver);
        s.bind = std::move(fresh);
        // Both receivers may run for a short time; the mutex lets them handle datagrams one at a
        // time.
        s.startReceiver(&s);
        return true;
    });
    if (old) old->close();
    if (oldReceiver.joinable()) oldReceiver.join();
    return replaced;
}

// Skips peers without a usable key pair, whereas sendKeepalive would start a handshake for them.
void Device::sendKeepalives() {
    withLock(*state_, [&](Deferred&) {
        for (auto& [key, peer] : state_->peers) {
            if (state_->usableForSending(peer->current.get())) state_->sendSealed(*peer, {});
        }
    });
}

bool Device::sendPacket(ByteView packet) {
    return withLock(*state_, [&](Deferred&) {
        State& s = *state_;
        if (s.closed || packet.size() > static_cast<std::size_t>(s.options.mtu)) return false;
        auto addresses = readAddresses(packet);
        if (!addresses) return false;
        Peer* target = nullptr;
        int bestLength = -1;
        for (auto& [key, peer] : s.peers) {
            for (const auto& prefix : peer->allowedIps) {
                if (prefix.length > bestLength && prefix.contains(addresses->destination)) {
                    target = peer.get();
                    bestLength = prefix.length;
                }
            }
        }
        if (!target) return false;
        if (s.usableForSending(target->current.get())) return s.sendSealed(*target, packet);
        // A full queue drops its oldest packet to make room for the newest.
        if (target->staged.size() == maxStagedPackets) target->staged.pop_front();
        target->staged.emplace_back(packet);
        if (!target->handshake) s.sendInitiation(*target, false);
        return true;
    });
}

std::uint16_t Device::listenPort() const {
    std::lock_guard lock(state_->mutex);
    // The configured port is reported only while no bind is open.
    return state_->bind ? state_->bind->port() : state_->listenPort;
}

void Device::writeConfiguration(const std::function<void(std::span<std::uint8_t>)>& sink) const {
    state_->writeConfiguration(sink);
}

}  // namespace corvane::wireguard
