// Reads arbitrary bytes as a folder's information file: refused or read, never a crash.
#include <corvane/updates/bundle_info.hpp>

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    corvane::updates::bundleInfoValueInText(text, "CFBundleIdentifier");
    corvane::updates::bundleInfoValueInText(text, "CFBundleVersion");
    return 0;
}
