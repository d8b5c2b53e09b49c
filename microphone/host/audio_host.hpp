// corvane-audio-host: the audio server of the virtual microphone. It loads the plug-in, drives
// its microphone device as a PipeWire source and its hidden feed device through the feed socket.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/microphone/driver.h"
#include "corvane/platform/local_ipc.hpp"

namespace corvane::microphone {

// The loaded plug-in and the host record it was initialised with. Host time is CLOCK_MONOTONIC
// in nanoseconds (timebase 1/1).
class PlugInDriver {
  public:
    // Loads the module at `path` and initialises it; throws std::runtime_error on failure.
    // `allowedProducer` (test builds) names one more producer executable.
    PlugInDriver(const std::filesystem::path& path, std::optional<std::string> allowedProducer);
    ~PlugInDriver();
    PlugInDriver(const PlugInDriver&) = delete;
    PlugInDriver& operator=(const PlugInDriver&) = delete;

    CVXDriverRef driver() const { return driver_; }
    CVXDriverInterface& call() const { return **driver_; }
    // The frame of the shared clock now: frames since the plug-in's anchor.
    std::uint64_t frameNow() const;
    // Called with every property change the plug-in announces.
    void onPropertiesChanged(std::function<void(CVXObjectID, const CVXPropertyAddress&)> handler);

    static std::uint64_t hostTimeNow();

  private:
    struct Host {
        CVXHost record;
        PlugInDriver* owner;
    };
    static void timebase(const CVXHost*, std::uint32_t* numerator, std::uint32_t* denominator);
    static std::uint64_t hostTime(const CVXHost*);
    static CVXStatus propertiesChanged(const CVXHost* host, CVXObjectID object, std::uint32_t count,
                                       const CVXPropertyAddress* addresses);

    void* module_ = nullptr;
    CVXDriverRef driver_ = nullptr;
    std::string allowedProducer_;
    Host host_{};
    std::uint64_t anchor_ = 0;
    double ticksPerFrame_ = 0;
    std::mutex handlerMutex_;
    std::function<void(CVXObjectID, const CVXPropertyAddress&)> handler_;
};

// The microphone device as a PipeWire "Audio/Source" node.
class MicrophoneSource {
  public:
    // Connects to PipeWire; throws std::runtime_error when it cannot. `failed` is called once
    // from PipeWire's thread when the connection breaks.
    MicrophoneSource(PlugInDriver& plugIn, std::function<void()> failed);
    ~MicrophoneSource();
    MicrophoneSource(const MicrophoneSource&) = delete;
    MicrophoneSource& operator=(const MicrophoneSource&) = delete;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The feed socket and the thread that plays each running client's ring into the feed device.
class FeedServer {
  public:
    // Listens at `path`; throws std::runtime_error when it cannot (another host listens there).
    FeedServer(PlugInDriver& plugIn, std::filesystem::path path);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    // Serves until `stop` is readable.
    void run(int stop);

    struct Client;

  private:
    void accept();
    void readFrom(const std::shared_ptr<Client>& client);
    void handle(Client& client, const std::string& payload);
    // Before a producer's stop: waits until the feed thread has taken what the client left in
    // its ring (within a limit), so that the end of it still reaches the microphone.
    void awaitRingTaken(Client& client);
    void close(const std::shared_ptr<Client>& client);
    void broadcast(CVXObjectID object, const CVXPropertyAddress& address);
    void feedLoop();

    PlugInDriver& plugIn_;
    std::filesystem::path path_;
    int listener_ = -1;
    std::uint32_t nextClientID_ = 1;
    std::mutex clientsMutex_;  // the client list, between the serving and the feed thread
    std::vector<std::shared_ptr<Client>> clients_;
    std::atomic<bool> stopping_{false};
    std::thread feeder_;
};

}  // namespace corvane::microphone
