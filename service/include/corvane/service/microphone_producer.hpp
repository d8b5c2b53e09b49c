// The service's producer for the virtual microphone: it is a feed client of the audio host and
// plays the phone's microphone stream into it.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "corvane/transport/server.hpp"

namespace corvane::service {

// How long the producer waits between two tries to reach the audio host, and at most between
// two looks at the host status.
inline constexpr int microphoneFeedRetryMilliseconds = 1000;
inline constexpr int microphoneStatusPollMilliseconds = 50;

class MicrophoneProducer {
  public:
    // Starts the producer's thread: while the audio host's feed answers, the server's microphone
    // is available; a pending start is completed once the producer control takes it, and the
    // session's packets are decoded into the feed client's ring until the stream ends.
    explicit MicrophoneProducer(std::shared_ptr<transport::Server> server);
    // Stops the thread, ending a running stream first.
    ~MicrophoneProducer();
    MicrophoneProducer(const MicrophoneProducer&) = delete;
    MicrophoneProducer& operator=(const MicrophoneProducer&) = delete;

  private:
    void run();

    std::shared_ptr<transport::Server> server_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane::service
