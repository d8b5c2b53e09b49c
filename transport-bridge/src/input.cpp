#include "corvane/transport-bridge/input.hpp"

namespace corvane::transport_bridge {

// Out of line: inlined into callers that pass std::nullopt, the moves of the optional members
// draw false -Wmaybe-uninitialized warnings from g++ 12 under the sanitizers.
RemoteInputEvent::RemoteInputEvent(std::uint64_t sequence, std::uint64_t clientMonotonicTimeNS,
                                   std::optional<std::string> sourceID,
                                   std::optional<Pointer> pointer, std::optional<Keyboard> keyboard,
                                   std::optional<Window> window, std::optional<System> system)
    : sourceID(std::move(sourceID)),
      sequence(sequence),
      clientMonotonicTimeNS(clientMonotonicTimeNS),
      pointer(std::move(pointer)),
      keyboard(std::move(keyboard)),
      window(window),
      system(system) {}

}  // namespace corvane::transport_bridge
