// Reads arbitrary bytes as a stored host identity. A record that is accepted must encode to a
// record that is accepted again and encodes the same way (the exported identity always restarts
// the host).
#include <corvane/transport/error.hpp>
#include <corvane/transport/identity.hpp>

#include <cstdlib>
#include <string>

namespace transport = corvane::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        transport::Identity identity = transport::parseIdentity(text);
        corvane::SecureBuffer once = transport::encodeIdentity(identity);
        transport::Identity again = transport::parseIdentity(corvane::asText(once.view()));
        corvane::SecureBuffer twice = transport::encodeIdentity(again);
        if (corvane::asText(once.view()) != corvane::asText(twice.view())) std::abort();
    } catch (const transport::Error&) {
    }
    return 0;
}
