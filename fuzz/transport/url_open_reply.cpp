// Reads arbitrary bytes as the host's reply to "url-open-next". A request that passes must carry a
// 32-character id, a URL that passes the URL check and an expiry after now and at most 125 s on.
#include <corvane/transport/client_content.hpp>
#include <corvane/transport/delivery_records.hpp>
#include <corvane/transport/error.hpp>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace transport = corvane::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::int64_t now = 1'800'000'000;
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    try {
        const std::optional<transport::URLOpenRequest> request =
            transport::checkedURLOpen(reply, now);
        if (request && (request->id.size() != 32 || !transport::validOpenURL(request->url) ||
                        request->expiresUnix <= now || request->expiresUnix > now + 125)) {
            std::abort();
        }
    } catch (const transport::Error&) {
    }
    return 0;
}
