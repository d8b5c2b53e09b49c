// The phone's side of the request channels: one stream per command, opened towards the host with
// the channel's magic, the command's JSON and the end of the sending side; the host's one reply
// is read to its end. A terminal "follow" turns its stream into a stream of length-framed records
// that the phone reads with TerminalFollowStream::next.
//
// The session methods are declared on ClientSession (client.hpp); this header holds the follow
// stream and the channels' fixed sentences and limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/quic/quic.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

class ClientSession;

inline constexpr std::size_t maximumTerminalCommandBytes = 4'194'304;
inline constexpr std::size_t maximumTerminalReplyBytes = 4'194'304;
inline constexpr std::chrono::seconds terminalStreamDeadline{30};
inline constexpr std::chrono::seconds terminalReplyReadDeadline{60};
// Longest wait for one follow record, from the start of next(); the host's idle end (60 s) comes
// later, so a phone that hears nothing gives up first.
inline constexpr std::chrono::seconds terminalFollowReadTimeout{45};

// The phone's end of a terminal follow. next() is called by one reader at a time; close() may be
// called from any thread, also while next() waits, which then fails.
class TerminalFollowStream {
  public:
    // Takes the opened stream; the end of `ctx` closes it. `clock` times each next().
    TerminalFollowStream(std::unique_ptr<quic::Stream> stream, const Context& ctx,
                         const Clock& clock);
    ~TerminalFollowStream();
    TerminalFollowStream(const TerminalFollowStream&) = delete;
    TerminalFollowStream& operator=(const TerminalFollowStream&) = delete;

    // The next record (the caller owns and wipes it), or nullopt at the clean end of the follow.
    // Throws Error errTerminalFollowInterrupted when no whole record arrives within 45 s or the
    // stream breaks, errTerminalRecordInvalid (closing the stream) for a length of 0 or over
    // 1 MiB, and CodedError hostBusyCode (closing the stream) when the host was too busy to take
    // the follow.
    std::optional<Bytes> next();
    // Once only: cancels both directions with code 0.
    void close();

  private:
    friend class ClientSession;
    // Writes the framed follow command and ends the sending side; closes the stream and throws
    // Error with the transport's message on failure, except when the host stopped reading (its
    // answer then comes on the stream).
    void send(const Context& ctx, const SecureBuffer& framed);
    // Fills `buffer` from the stream; false at a clean end before the first byte. Throws Error
    // errTerminalFollowInterrupted otherwise.
    bool readExactly(const Context& ctx, std::span<std::uint8_t> buffer);

    const std::unique_ptr<quic::Stream> stream_;
    const Clock& clock_;
    bool started_ = false;  // next() has read the start of a record
    Once close_;
    DoneRegistration closeOnEnd_;  // last: unregistered before the stream goes
};

}  // namespace corvane::transport
