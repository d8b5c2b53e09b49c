/*
 * Looks up string values in a folder's information file, a size-limited JSON text that is read
 * anew for each lookup. Identifier and version are lookups with fixed keys; the running program's
 * version starts from its install prefix. An unreadable file, malformed text and an absent key all
 * give the same empty result.
 */
#include "corvane/updates/bundle_info.hpp"

#include "corvane/platform/files.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::updates {

std::optional<std::string> bundleInfoValueInText(std::string_view text, std::string_view key) {
    if (text.size() > maximumInfoBytes) return std::nullopt;
    try {
        const json::MutableValue info =
            json::MutableValue::parse(text, json::ParseOptions{.refuseDuplicateKeys = true});
        const json::MutableValue* value = info.find(key);
        // A value of another JSON type counts as absent: a version written as the number 42 gives
        // nothing, the string "42" gives 42.
        if (value == nullptr || value->string() == nullptr) return std::nullopt;
        return *value->string();
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

std::optional<std::string> bundleInfoValue(const std::filesystem::path& folder,
                                           std::string_view key) {
    try {
        const Bytes text = files::readFileBounded(folder / infoPath, maximumInfoBytes);
        return bundleInfoValueInText(asText(text), key);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
}

std::optional<std::string> bundleIdentifier(const std::filesystem::path& folder) {
    return bundleInfoValue(folder, "CFBundleIdentifier");
}

std::optional<std::string> bundleVersion(const std::filesystem::path& folder) {
    return bundleInfoValue(folder, "CFBundleVersion");
}

std::optional<std::string> runningBundleVersion() {
    const std::filesystem::path prefix = programs::installPrefix();
    if (prefix.empty()) return std::nullopt;
    return bundleVersion(prefix);
}

}  // namespace corvane::updates
