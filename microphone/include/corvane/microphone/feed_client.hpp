// A feed client: one connection to the audio host's feed socket (feed.hpp), shared by the service
// and the feeder tool.
#pragma once

#include <nlohmann/json.hpp>

#include "corvane/microphone/feed.hpp"
#include "corvane/platform/local_ipc.hpp"

namespace corvane::microphone {

class FeedConnection {
  public:
    // Connects to feedSocketPath(); throws std::runtime_error "the audio host is not running".
    FeedConnection();
    ~FeedConnection();
    FeedConnection(const FeedConnection&) = delete;
    FeedConnection& operator=(const FeedConnection&) = delete;

    // Sends a request and returns its reply, skipping events; a descriptor sent along lands in
    // `descriptor`. Throws std::runtime_error "the audio host went away".
    nlohmann::json ask(const nlohmann::json& request, int* descriptor = nullptr);
    // ask, throwing std::runtime_error "<request> failed with <status>" for a non-zero status.
    void expect(const nlohmann::json& request, int* descriptor = nullptr);
    // Waits at most `timeoutMilliseconds` for the host to send something and takes the events it
    // sent; false once the host closed the connection.
    bool takeEvents(int timeoutMilliseconds);

  private:
    // Receives once into the decoder; false at the connection's end.
    bool receive(int* descriptor);

    int socket_;
    local_ipc::FrameDecoder decoder_;
};

// The client's ring, mapped from the descriptor of the "ring" reply; unmapped on destruction.
class FeedRingMapping {
  public:
    // Maps and then closes `descriptor`; throws std::runtime_error "the ring cannot be mapped".
    explicit FeedRingMapping(int descriptor);
    ~FeedRingMapping();
    FeedRingMapping(const FeedRingMapping&) = delete;
    FeedRingMapping& operator=(const FeedRingMapping&) = delete;

    FeedRingHeader& header() const;
    float* slots() const;
    // Writes as many of `count` samples as there is room for; returns how many it wrote.
    std::size_t write(const float* samples, std::size_t count) const;

  private:
    void* memory_;
};

}  // namespace corvane::microphone
