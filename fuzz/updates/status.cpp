// Reads arbitrary bytes as the update status file: refused or read, never a crash, and a record
// read once is written and read back unchanged.
#include <corvane/updates/update_status.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto status = corvane::updates::decodeStatus(text))
        if (corvane::updates::decodeStatus(corvane::updates::encodeStatus(*status)) != status)
            std::abort();
    return 0;
}
