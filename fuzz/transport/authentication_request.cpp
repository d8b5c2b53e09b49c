// Reads an authenticate request as the host does and checks it against a fixed host pin.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/transport/authentication.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = corvane::json::tryDecode<AuthenticateRequest>(text);
    if (!request) return 0;
    verifyAuthenticationRequest("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", *request);
    authenticationNonceExpiry(request->nonce.view(), 1704153600000);
    Identity identity;
    claimAuthenticationNonce(identity, request->clientID, request->nonce.view(), 1704153600000);
    return 0;
}
