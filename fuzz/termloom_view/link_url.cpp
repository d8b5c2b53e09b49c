// The address a clicked link opens, from link text a program printed: an address with a scheme,
// a path with a line suffix, anything. What comes back is never read as an option.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/termloom/view/terminal_links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view link(reinterpret_cast<const char*>(data), size);
    const auto url = corvane::termloom::view::TerminalLinks::defaultLinkURL(link, "/nonexistent");
    if (url && url->starts_with("-")) std::abort();
    return 0;
}
