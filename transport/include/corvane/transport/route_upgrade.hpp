// Route upgrade: a phone that reaches its Mac through the home tunnel moves to the direct route
// without interrupting the user. An upgrade attempt dials the Mac directly beside the live tunnel
// session; once it authenticates, its session waits as the pin's standby. Promotion makes the
// standby the pin's session (selecting the watched source on it first), moves the pending receives
// off the old session and retires the old one: it stays open while the calls that borrowed it
// finish, their client operations are cancelled after a grace period, and it is closed once no
// borrow remains or after a hard limit.
//
// Every field involved lives in state() under its mutex; selections, closes, cancels and waits run
// outside it. The retirement's limits run on attemptOperations().clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/transport/process_state.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

// After this long the client operations still bound to a retiring session are cancelled.
inline constexpr std::chrono::seconds retiringOperationGrace{20};
// A retiring session is closed after this long even if a borrow was never returned.
inline constexpr std::chrono::seconds retiringHardLimit{1920};
// How long a promotion gives the selection of the watched source on the standby.
inline constexpr std::chrono::seconds promotionSelectionLimit{5};

// Starts the direct upgrade attempt of the pin's tunnel session and returns its token. Throws
// Error errClientNotRunning, errAlreadyDirect or errUpgradeRunning.
std::uint64_t beginHostUpgrade(const std::string& host, std::uint16_t port, const std::string& pin);

// Makes the standby the pin's session and retires the old one. Throws Error errNoStandbySession;
// a source that cannot be selected on the standby does not stop the promotion.
void promoteClientSession(const std::string& pin);

// Closes the pin's waiting standby, if any.
void discardStandby(const std::string& pin);

// Waits, without a limit of its own, until the session the pin's last promotion retired is
// closed; returns at once when none is retiring.
void awaitRetired(const std::string& pin);

// Ends the retirement at most once: forgets the session in state() (its borrow count and the
// media streams it owns), closes it and marks the retirement done.
void finishRetiring(const std::shared_ptr<RetiringSession>& retiring);

// Records that the retiring session's last borrow is back.
void markUnused(RetiringSession& retiring);

}  // namespace corvane::transport
