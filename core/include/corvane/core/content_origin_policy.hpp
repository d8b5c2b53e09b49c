// Local ports for web content origins, never handed to a second origin, and the check of a URL
// text that arrives from the other side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/unicode.hpp"
#include "corvane/platform/url.hpp"

namespace corvane::core {

// Each origin is bound to a port of its own; every port ever bound stays marked in a bitmap of
// all 65536 ports (port p is bit p % 8 of byte p / 8, bit 0 the least significant). The caller
// stores `mappings` and `usedPorts` and makes the registry again from them.
class ContentOriginRegistry {
  public:
    static constexpr std::size_t bitmapBytes = 8192;
    using Mappings = unicode::CanonicalMap<std::int64_t>;

    // Drops bindings outside 1...65535, cuts or zero-pads the bitmap to 8192 bytes, and marks
    // the ports still bound (repairing a lost or shortened bitmap).
    ContentOriginRegistry(const Mappings& mappings, const Bytes& usedPorts);

    // True when the origin already holds this port, else when the port is in range and unused.
    bool canAssign(std::int64_t port, std::string_view originID) const;
    // True for a port outside 1...65535.
    bool wasUsed(std::int64_t port) const;

    // Binds the origin to the port (the caller checks `canAssign` first); an old port of the
    // origin stays marked. A port out of range changes nothing.
    void assign(std::int64_t port, std::string originID);
    void retire(std::string_view originID);
    void retireOrigins(std::string_view prefix);
    // Retires the origins under the prefix whose rest is not in `retaining`.
    void pruneOrigins(std::string_view prefix, const unicode::CanonicalSet& retaining);

    const Mappings& mappings() const { return mappings_; }
    const Bytes& usedPorts() const { return usedPorts_; }

    bool operator==(const ContentOriginRegistry&) const = default;

  private:
    void markUsed(std::int64_t port);

    Mappings mappings_;
    Bytes usedPorts_;
};

namespace RemoteURLPolicy {
// The URL of a text of 1 to 2048 bytes with no control or format character (categories Cc and
// Cf) that parses by the generic syntax and has a scheme. Any scheme passes: a caller that opens
// URLs decides which schemes it opens.
std::optional<url::Components> validated(std::string_view text);
}  // namespace RemoteURLPolicy

}  // namespace corvane::core
