// Turns arbitrary bytes into an upload file name; every result must pass the name rule.
#include <corvane/core/clipboard_upload_policy.hpp>
#include <corvane/core/upload_records.hpp>

#include <cstdlib>

namespace core = corvane::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!core::UploadFile::validName(core::ClipboardUploadPolicy::uploadName(text))) std::abort();
    return 0;
}
