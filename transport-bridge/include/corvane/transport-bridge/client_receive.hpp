// One client receive: a registration with the library for one wait on what the Mac pushes of one
// kind, then exactly one wait call with the same id.
//
// The library keeps at most one registered receive per host pin and kind, and frees the kind only
// when the wait call for it ends (or the client session stops). A receive that registered must
// therefore reach its wait on every path: `ClientReceive` makes that call itself, after
// cancelling, when it is released without having waited.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/transport-bridge/response.hpp"

namespace corvane::transport_bridge {

enum class ClientReceiveKind {
    motionDatagram,
    losslessTile,
    mediaDirective,
    audioDatagram,
    serverEvent,
    inputAck
};

// The kind's text as the library takes it ("motion-datagram", …).
std::string_view clientReceiveKindText(ClientReceiveKind kind);

class ClientReceive {
  public:
    // Registers a receive under a new id for the client session of `hostPin`. Throws what
    // decodeOperation throws when the library refuses ("A client receive of that kind is already
    // in progress", …); nothing is registered then.
    static std::shared_ptr<ClientReceive> begin(std::string hostPin, ClientReceiveKind kind);

    // If the wait was never called: cancels the receive and calls the wait, which then returns at
    // once, so that the kind is free again.
    ~ClientReceive();
    ClientReceive(const ClientReceive&) = delete;
    ClientReceive& operator=(const ClientReceive&) = delete;

    // Makes the library end the wait early (before it starts, it will then return at once). Any
    // thread, any number of times.
    void cancel() const noexcept;

    // The kind's wait call, made once: blocks until an item comes, the wait runs out (5 s from
    // the registration, 15 s for tiles) or the receive is cancelled, and returns the decoded
    // envelope, without the kind's member in the last two cases.
    TransportOperationResponse wait();

    const std::string& receiveID() const noexcept { return receiveID_; }

  private:
    ClientReceive(std::string hostPin, std::string receiveID, ClientReceiveKind kind)
        : hostPin_(std::move(hostPin)), receiveID_(std::move(receiveID)), kind_(kind) {}
    char* callWait() const;

    const std::string hostPin_;
    const std::string receiveID_;
    const ClientReceiveKind kind_;
    std::atomic<bool> waited_{false};
};

}  // namespace corvane::transport_bridge
