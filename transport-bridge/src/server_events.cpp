/*
 * Filters server events by revision so that an outdated one is not applied after a newer one.
 * accept maps the kind to a key and compares the revision with the last one accepted under that
 * key; kinds without a key skip the comparison and leave no trace in the stored revisions.
 */
#include "corvane/transport-bridge/server_events.hpp"

#include <algorithm>

namespace corvane::transport_bridge {
namespace {

// The key under which the newest revision of a kind is kept; none for kinds that always apply.
std::optional<std::string_view> orderingKey(RemoteServerEventKind kind) {
    switch (kind) {
        case RemoteServerEventKind::sourceCatalogChanged:
        case RemoteServerEventKind::sourceVanished:
        case RemoteServerEventKind::sourceChanged:
        case RemoteServerEventKind::captureAvailabilityChanged:
            // These four kinds share one counter, so a newer revision of one makes older revisions
            // of the others stale.
            return "catalog";
        case RemoteServerEventKind::inputAvailabilityChanged:
        case RemoteServerEventKind::clipboardAvailabilityChanged:
            return json::rawText(kind);
        case RemoteServerEventKind::motionEnded:
        case RemoteServerEventKind::sessionEnding:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool RemoteServerEventOrdering::accept(RemoteServerEventKind kind, std::uint64_t revision) {
    std::optional<std::string_view> key = orderingKey(kind);
    if (!key) return true;
    auto stored = revisions_.find(*key);
    if (stored == revisions_.end()) {
        revisions_.emplace(std::string(*key), revision);
        return true;
    }
    // Equal counts as stale: with 5 stored, 5 is refused and 6 accepted.
    if (stored->second >= revision) return false;
    stored->second = revision;
    return true;
}

// Zero when nothing is stored; revisions of kinds without a key are not counted.
std::uint64_t RemoteServerEventOrdering::latestRevision() const {
    std::uint64_t latest = 0;
    for (const auto& [key, revision] : revisions_)
        latest = std::max(latest, revision);
    return latest;
}

}  // namespace corvane::transport_bridge
