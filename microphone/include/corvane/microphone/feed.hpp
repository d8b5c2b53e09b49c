// The feed socket of the audio host: how a feed client (the service, or the feeder tool) reaches
// the hidden feed device.
//
// A Unix stream socket in the runtime folder, for peers of the host's own user only. Frames are
// the local socket's (a 4-byte big-endian length, then the payload), at most maxFeedFrameBytes,
// each a JSON object. A request {"request": name, ...} gets one reply {"status": code, ...}; the
// host also sends {"event": "propertiesChanged", "object": id, "selector": code} to every client
// when a property changes. Requests:
//   "ring": the reply carries, by SCM_RIGHTS, the client's ring (a sealed memfd, FeedRing)
//   "startIO", "stopIO": IO of the feed device for this client
//   "control" with "command" ("start" or "stop") and "token": sets the producer control
//   "diagnostics": the reply's "diagnostics" holds the plug-in's diagnostics, keys in order
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace corvane::microphone {

inline constexpr std::string_view feedSocketName = "net.halberk.corvane.microphone.feed.v1";
inline constexpr std::size_t maxFeedFrameBytes = 4096;
inline constexpr std::size_t maxFeedClients = 16;

// The frames of a client's ring, about 0.34 s at 48 kHz.
inline constexpr std::uint32_t feedRingFrames = 16384;

// The head of a client's shared ring, followed by feedRingFrames float samples. The client
// writes samples at `written` modulo the size and then advances `written`; the host takes them
// and publishes how far it has read in `read`. Both count frames from 0.
struct FeedRingHeader {
    std::atomic<std::uint64_t> written;
    std::atomic<std::uint64_t> read;
};
inline constexpr std::size_t feedRingHeaderBytes = 64;
inline constexpr std::size_t feedRingBytes = feedRingHeaderBytes + feedRingFrames * sizeof(float);

// files::runtimeSocketPath(feedSocketName): in the runtime folder, or in the shared socket folder
// when the path is too long there.
std::filesystem::path feedSocketPath();

}  // namespace corvane::microphone
