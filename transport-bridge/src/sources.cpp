/*
 * Hashes a source descriptor by folding its fields one after another into a single seed.
 */
#include "corvane/transport-bridge/sources.hpp"

namespace {

// Mixes `value` into `seed` (the 64-bit form of the usual golden-ratio combine).
template <class T>
void combine(std::size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

template <class T>
void combine(std::size_t& seed, const std::optional<T>& value) {
    // Presence is mixed in first, so an empty optional and one holding zero feed the seed
    // differently.
    combine(seed, value.has_value());
    if (value) combine(seed, *value);
}

}  // namespace

// A field added here must also count in equality, or equal descriptors could hash differently.
std::size_t std::hash<corvane::transport_bridge::RemoteSourceDescriptor>::operator()(
    const corvane::transport_bridge::RemoteSourceDescriptor& source) const {
    std::size_t seed = 0;
    combine(seed, source.id);
    combine(seed, source.kind);
    combine(seed, source.pixelWidth);
    combine(seed, source.pixelHeight);
    combine(seed, source.pointPixelScale);
    combine(seed, source.owningBundleIdentifier);
    combine(seed, source.title);
    combine(seed, source.isForeground);
    combine(seed, source.displayID);
    return seed;
}
