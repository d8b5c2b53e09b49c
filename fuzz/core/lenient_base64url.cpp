// The padding-tolerant base64url decoder on arbitrary text: it may not crash, and bytes it
// decodes must encode back to the text without its padding, in the base64url alphabet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/core/client_authentication.hpp"

using corvane::core::ClientAuthentication;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = ClientAuthentication::decodeBase64URL(text)) {
        std::string expected(text.substr(0, text.find_last_not_of('=') + 1));
        std::ranges::replace(expected, '+', '-');
        std::ranges::replace(expected, '/', '_');
        if (ClientAuthentication::encodeBase64URL(*decoded) != expected) std::abort();
    }
    const corvane::ByteView bytes(data, size);
    auto back = ClientAuthentication::decodeBase64URL(ClientAuthentication::encodeBase64URL(bytes));
    if (!back || !std::ranges::equal(*back, bytes)) std::abort();
    return 0;
}
