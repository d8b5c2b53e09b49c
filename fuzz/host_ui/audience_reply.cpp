// The audience window's reading of a presentation reply from the service: any bytes either fail
// to decode or give a reply whose own encoding decodes again to the same reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audience/audience_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Reply = corvane::host::ui::AudienceModel::Reply;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Reply> reply = corvane::json::tryDecode<Reply>(text);
    if (!reply) return 0;
    const std::optional<Reply> again =
        corvane::json::tryDecode<Reply>(corvane::json::encode(*reply));
    if (!again || !(*again == *reply)) std::abort();
    return 0;
}
