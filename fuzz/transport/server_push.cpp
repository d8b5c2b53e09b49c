// Reads arbitrary bytes as a server event push, as the phone's push receiver does. An event that
// is accepted must encode to a push that decodes to the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvane/transport/error.hpp"
#include "corvane/transport/server_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    try {
        const ServerEvent event = decodeServerEvent(corvane::ByteView(data, size));
        const corvane::SecureBuffer push = encodeServerEvent(event);
        if (!(decodeServerEvent(push.view()) == event)) std::abort();
    } catch (const Error&) {
    }
    return 0;
}
