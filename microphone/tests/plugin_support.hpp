// The plug-in loaded as the audio host loads it (dlopen, the factory, Initialize), with a manual
// host clock, and real processes to stand for feed clients.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/microphone/driver.h"
#include "corvane/microphone/value.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::microphone::plugin_test {

// The test's host clock: ticks are nanoseconds (timebase 1/1) and move only when a test says so.
inline std::atomic<std::uint64_t> manualHostTime{1'000'000'000};
inline constexpr std::uint64_t firstAnchor = 1'000'000'000;
inline constexpr double ticksPerFrame = 1e9 / 48000.0;
// The program the producer tests run as pinned feeders: owned by root, written by nobody else.
inline constexpr const char* pinnedProgram = "/usr/bin/sleep";

struct ChangedProperty {
    CVXObjectID object;
    CVXPropertyAddress address;
};
inline std::atomic<int> propertiesChangedCount{0};

inline void manualTimebase(const CVXHost*, std::uint32_t* numerator, std::uint32_t* denominator) {
    *numerator = 1;
    *denominator = 1;
}
inline std::uint64_t manualClock(const CVXHost*) {
    return manualHostTime.load();
}
inline CVXStatus countPropertiesChanged(const CVXHost*, CVXObjectID, std::uint32_t,
                                        const CVXPropertyAddress*) {
    propertiesChangedCount.fetch_add(1);
    return 0;
}
inline CVXHost manualHost{manualTimebase, manualClock, countPropertiesChanged, pinnedProgram};

// The driver of the plug-in, loaded and initialised once per test program.
struct Plugin {
    CVXDriverRef driver = nullptr;
    CVXFactory factory = nullptr;
    CVXDriverInterface& call() const { return **driver; }
};

inline const Plugin& plugin() {
    static const Plugin loaded = [] {
        Plugin made;
        const std::string path =
            programs::programPath(programs::Program::microphonePlugIn).string();
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) throw std::runtime_error(::dlerror());
        made.factory = reinterpret_cast<CVXFactory>(::dlsym(module, CVX_FACTORY_NAME));
        if (!made.factory) throw std::runtime_error("the plug-in has no factory");
        const CVXUUID type = CVX_UUID_PLUGIN_TYPE;
        made.driver = static_cast<CVXDriverRef>(made.factory(nullptr, &type));
        if (!made.driver) throw std::runtime_error("the factory refused the plug-in type");
        manualHostTime = firstAnchor;
        if ((*made.driver)->Initialize(made.driver, &manualHost) != 0)
            throw std::runtime_error("Initialize failed");
        return made;
    }();
    return loaded;
}

inline CVXPropertyAddress address(std::uint32_t selector, std::uint32_t scope = kCVXScopeGlobal) {
    return {selector, scope, kCVXElementMain};
}

// The diagnostics dictionary as `requester` reads it.
inline plist::Value diagnostics(pid_t requester = 1) {
    const Plugin& p = plugin();
    const CVXPropertyAddress where = address(kCVXPropertyDiagnostics);
    CVXValue* handle = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(p.call().GetPropertyData(p.driver, kCVXObjectPlugIn, requester, &where, 0, nullptr,
                                       sizeof handle, &size, &handle),
              0);
    OwnedValue owned(handle);
    return owned.value();
}

inline std::int64_t diagnostic(const char* key, pid_t requester = 1) {
    const plist::Value all = diagnostics(requester);
    const plist::Value* value = all.find(key);
    if (!value) throw std::runtime_error(std::string("no diagnostic ") + key);
    return value->asInt64();
}

// Sets 'cvxc' to `control` as `requester`.
inline CVXStatus setControl(pid_t requester, const plist::Value& control) {
    const Plugin& p = plugin();
    const CVXPropertyAddress where = address(kCVXPropertyProducerControl);
    OwnedValue owned(makeValue(control));
    CVXValue* handle = owned.get();
    return p.call().SetPropertyData(p.driver, kCVXObjectPlugIn, requester, &where, 0, nullptr,
                                    sizeof handle, &handle);
}

inline plist::Value controlValue(std::string_view command, std::int64_t token) {
    return plist::Value::dictionary({{"command", plist::Value::string(std::string(command))},
                                     {"token", plist::Value::integer(token)}});
}

// A real process running `program` (the pinned one unless named), to be a feed client.
inline process::Child startFeeder(const std::string& program = pinnedProgram) {
    return process::Child::spawn({program, "1000"}, process::SpawnOptions{});
}

inline CVXStatus addFeedClient(std::uint32_t clientID, pid_t pid) {
    const Plugin& p = plugin();
    const CVXClientInfo info{clientID, pid, 1, nullptr};
    return p.call().AddDeviceClient(p.driver, kCVXObjectFeed, &info);
}
inline CVXStatus removeFeedClient(std::uint32_t clientID, pid_t pid) {
    const Plugin& p = plugin();
    const CVXClientInfo info{clientID, pid, 1, nullptr};
    return p.call().RemoveDeviceClient(p.driver, kCVXObjectFeed, &info);
}

inline CVXIOCycleInfo cycleAt(double inputTime, double outputTime) {
    CVXIOCycleInfo cycle{};
    cycle.inputTime.sampleTime = inputTime;
    cycle.outputTime.sampleTime = outputTime;
    cycle.outputTime.flags = 3;
    return cycle;
}

// ProcessOutput of `samples` at output time `at` by `client`.
inline CVXStatus writeFeed(std::uint32_t client, double at, std::vector<float> samples) {
    const Plugin& p = plugin();
    const CVXIOCycleInfo cycle = cycleAt(0, at);
    return p.call().DoIOOperation(
        p.driver, kCVXObjectFeed, kCVXObjectFeedStream, client, kCVXOperationProcessOutput,
        static_cast<std::uint32_t>(samples.size()), &cycle, samples.data(), nullptr);
}

// ReadInput of `frames` at input time `at`; the buffer starts filled with a marker value.
inline std::vector<float> readMicrophone(double at, std::size_t frames) {
    const Plugin& p = plugin();
    std::vector<float> buffer(frames, 7.0f);
    const CVXIOCycleInfo cycle = cycleAt(at, 0);
    EXPECT_EQ(p.call().DoIOOperation(p.driver, kCVXObjectMicrophone, kCVXObjectMicrophoneStream, 1,
                                     kCVXOperationReadInput, static_cast<std::uint32_t>(frames),
                                     &cycle, buffer.data(), nullptr),
              0);
    return buffer;
}

// A pinned process registered as feed client `clientID` with IO running and producing with
// `token`; undone in reverse at the end.
class Producer {
  public:
    // With `token` 0 the client is registered and runs IO but does not start producing.
    explicit Producer(std::uint32_t clientID, std::int64_t token = 1)
        : clientID_(clientID), child_(startFeeder()) {
        const Plugin& p = plugin();
        EXPECT_EQ(addFeedClient(clientID_, child_.pid()), 0);
        EXPECT_EQ(p.call().StartIO(p.driver, kCVXObjectFeed, clientID_), 0);
        if (token != 0) {
            EXPECT_EQ(setControl(child_.pid(), controlValue("start", token)), 0);
        }
    }
    ~Producer() {
        const Plugin& p = plugin();
        p.call().StopIO(p.driver, kCVXObjectFeed, clientID_);
        removeFeedClient(clientID_, child_.pid());
    }
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    std::uint32_t clientID() const { return clientID_; }
    pid_t pid() const { return child_.pid(); }
    process::Child& child() { return child_; }

  private:
    std::uint32_t clientID_;
    process::Child child_;
};

}  // namespace corvane::microphone::plugin_test
