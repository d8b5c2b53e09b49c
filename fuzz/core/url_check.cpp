// The URL parser and the remote URL check on arbitrary text: neither may crash, and a URL that
// parses must form text that parses again to the same components.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/core/content_origin_policy.hpp"
#include "corvane/platform/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto components = corvane::url::parse(text)) {
        auto formed = components->text();
        if (!formed || corvane::url::parse(*formed) != components) std::abort();
    }
    (void)corvane::core::RemoteURLPolicy::validated(text);
    (void)corvane::url::percentDecoded(text);
    return 0;
}
