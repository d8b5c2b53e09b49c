// Server events: short notices the host pushes to one phone when its source catalog, selected
// source, capture, input or clipboard availability, or motion stream changes, and the ordering
// by which the phone drops events that arrive after newer ones.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

enum class RemoteServerEventKind {
    sourceCatalogChanged,
    sourceVanished,
    sourceChanged,
    captureAvailabilityChanged,
    motionEnded,
    sessionEnding,
    inputAvailabilityChanged,
    clipboardAvailabilityChanged,
};

constexpr auto jsonEnumValues(RemoteServerEventKind) {
    using K = RemoteServerEventKind;
    return std::array{
        std::pair{K::sourceCatalogChanged, std::string_view("source-catalog-changed")},
        std::pair{K::sourceVanished, std::string_view("source-vanished")},
        std::pair{K::sourceChanged, std::string_view("source-changed")},
        std::pair{K::captureAvailabilityChanged, std::string_view("capture-availability-changed")},
        std::pair{K::motionEnded, std::string_view("motion-ended")},
        std::pair{K::sessionEnding, std::string_view("session-ending")},
        std::pair{K::inputAvailabilityChanged, std::string_view("input-availability-changed")},
        std::pair{K::clipboardAvailabilityChanged,
                  std::string_view("clipboard-availability-changed")}};
}

// One event. The host numbers the events of a connection 1, 2, 3, … across all kinds. The
// library leaves out optional members that are empty, zero or false, so an absent
// inputAvailable or clipboardAvailable on its availability event means false.
struct RemoteServerEvent {
    std::uint64_t revision = 0;
    std::uint64_t catalogRevision = 0;
    RemoteServerEventKind kind = RemoteServerEventKind::sourceCatalogChanged;
    std::optional<std::string> sourceID;
    std::optional<std::string> requestID;  // of the motion stream concerned
    std::optional<std::uint64_t> sourceEpoch;
    std::optional<std::uint64_t> viewportGeneration;
    std::optional<bool> inputAvailable;
    std::optional<bool> clipboardAvailable;

    bool operator==(const RemoteServerEvent&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteServerEvent;
        return std::tuple{json::field("revision", &S::revision),
                          json::field("catalogRevision", &S::catalogRevision),
                          json::field("kind", &S::kind),
                          json::field("sourceID", &S::sourceID),
                          json::field("requestID", &S::requestID),
                          json::field("sourceEpoch", &S::sourceEpoch),
                          json::field("viewportGeneration", &S::viewportGeneration),
                          json::field("inputAvailable", &S::inputAvailable),
                          json::field("clipboardAvailable", &S::clipboardAvailable)};
    }
};

// Decides whether a received event is newer than what the client already applied. Events of
// one connection travel on streams of their own and may arrive out of order. The four catalog
// kinds are weighed against each other, each availability kind only against itself; motion
// and session-ending events always apply. Not thread-safe: callers serialise `accept`.
class RemoteServerEventOrdering {
  public:
    // True when the event should be applied; then its revision becomes the newest of its key.
    bool accept(RemoteServerEventKind kind, std::uint64_t revision);
    // The largest revision accepted under any key; 0 when none is.
    std::uint64_t latestRevision() const;

  private:
    std::map<std::string, std::uint64_t, std::less<>> revisions_;
};

}  // namespace corvane::transport_bridge
