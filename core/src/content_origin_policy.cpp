/*
 * Remembers the port each origin name is bound to, and beside that a bitmap of ports that have
 * been bound. Nothing here clears a bit, so a port stays marked after its origin moves or is
 * retired. assign does not consult canAssign, so the caller has to ask first. The two removals by
 * prefix gather names and then go through retire. Separately, remote URL text is screened before
 * it is parsed.
 */
#include "corvane/core/content_origin_policy.hpp"

#include <vector>

#include "corvane/platform/utf8.hpp"

namespace corvane::core {

namespace {

bool isPortInRange(std::int64_t port) {
    return port >= 1 && port <= 65535;
}

// When `text` begins with `prefix`, character by character and canonically, the rest after as
// many characters as the prefix has.
std::optional<std::string> restAfterPrefix(std::string_view text, std::string_view prefix) {
    const std::optional<std::size_t> end = unicode::canonicalPrefixEnd(text, prefix);
    if (!end) return std::nullopt;
    return std::string(text.substr(*end));
}

}  // namespace

ContentOriginRegistry::ContentOriginRegistry(const Mappings& mappings, const Bytes& usedPorts)
    : usedPorts_(bitmapBytes, 0) {
    // A shorter saved bitmap leaves the remaining ports unmarked; bytes beyond bitmapBytes are
    // ignored.
    for (std::size_t i = 0; i < bitmapBytes && i < usedPorts.size(); ++i)
        usedPorts_[i] = usedPorts[i];
    for (const auto& [key, entry] : mappings) {
        if (!isPortInRange(entry.value)) continue;
        mappings_.set(entry.name, entry.value);
        // A restored binding marks its port even when the saved bitmap lacks that bit.
        markUsed(entry.value);
    }
}

bool ContentOriginRegistry::canAssign(std::int64_t port, std::string_view originID) const {
    // An origin may get its current port again although the bitmap already marks it.
    if (const std::int64_t* bound = mappings_.find(originID); bound && *bound == port) return true;
    return isPortInRange(port) && !wasUsed(port);
}

bool ContentOriginRegistry::wasUsed(std::int64_t port) const {
    // Out of range counts as used, which also keeps negative numbers out of the index and shift
    // below.
    if (!isPortInRange(port)) return true;
    // Port 8083 is byte 1010, bit 3.
    return (usedPorts_[static_cast<std::size_t>(port / 8)] >> (port % 8)) & 1;
}

void ContentOriginRegistry::assign(std::int64_t port, std::string originID) {
    if (!isPortInRange(port)) return;
    if (const std::int64_t* old = mappings_.find(originID)) markUsed(*old);
    mappings_.set(std::move(originID), port);
    markUsed(port);
}

void ContentOriginRegistry::retire(std::string_view originID) {
    if (const std::int64_t* bound = mappings_.find(originID)) {
        markUsed(*bound);
        mappings_.erase(originID);
    }
}

void ContentOriginRegistry::retireOrigins(std::string_view prefix) {
    // Names are copied first because retire erases from the map this loop is walking.
    std::vector<std::string> retired;
    for (const auto& [key, entry] : mappings_)
        if (restAfterPrefix(entry.name, prefix)) retired.push_back(entry.name);
    for (const auto& origin : retired)
        retire(origin);
}

void ContentOriginRegistry::pruneOrigins(std::string_view prefix,
                                         const unicode::CanonicalSet& retaining) {
    std::vector<std::string> retired;
    for (const auto& [key, entry] : mappings_) {
        auto rest = restAfterPrefix(entry.name, prefix);
        // `retaining` holds the parts after the prefix: for prefix "app/", the name "app/notes" is
        // looked up as "notes".
        if (rest && !retaining.contains(*rest)) retired.push_back(entry.name);
    }
    for (const auto& origin : retired)
        retire(origin);
}

void ContentOriginRegistry::markUsed(std::int64_t port) {
    if (!isPortInRange(port)) return;
    usedPorts_[static_cast<std::size_t>(port / 8)] |= static_cast<std::uint8_t>(1u << (port % 8));
}

std::optional<url::Components> RemoteURLPolicy::validated(std::string_view text) {
    if (text.empty() || text.size() > 2048) return std::nullopt;
    for (std::size_t index = 0; index < text.size();) {
        auto scalar = utf8::decodeNext(text, index);
        if (!scalar) return std::nullopt;
        const std::string_view category = unicode::generalCategory(*scalar);
        // Control and format characters, such as a line break or a zero-width joiner, are refused
        // anywhere in the text.
        if (category == "Cc" || category == "Cf") return std::nullopt;
    }
    auto components = url::parse(text);
    if (!components || !components->scheme || components->scheme->empty()) return std::nullopt;
    if (!components->text()) return std::nullopt;
    return components;
}

}  // namespace corvane::core
