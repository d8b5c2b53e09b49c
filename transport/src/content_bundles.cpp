// Packing, checking and installing content bundles.
#include "corvane/transport/content_bundles.hpp"

#include "corvane/transport/error.hpp"

namespace corvane::transport {

namespace {
[[noreturn]] void notBuiltYet() {
    throw Error("content bundles are not built yet");
}
}  // namespace

bool validContentPath(std::string_view) {
    notBuiltYet();
}
void validateContent(const ContentReceipt&) {
    notBuiltYet();
}
PreparedContent prepareContent(const std::string&, const std::string&, const std::string&,
                               const Clock&) {
    notBuiltYet();
}
void setContentPackingHookForTesting(std::function<void(const std::string& path)>) {}
std::vector<ContentReceipt> listContent(const std::filesystem::path&) {
    notBuiltYet();
}
ContentReceipt readContent(const std::filesystem::path&, std::string_view) {
    notBuiltYet();
}
void installContent(const std::filesystem::path&, const std::filesystem::path&,
                    const ContentReceipt&) {
    notBuiltYet();
}

}  // namespace corvane::transport
