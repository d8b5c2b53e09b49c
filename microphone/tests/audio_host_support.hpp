// A private audio stack for the audio host's tests: a session bus, PipeWire and WirePlumber in
// temporary XDG folders, then corvane-audio-host, all started and ended by the test.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/microphone/feed.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::microphone::host_test {

// The constructor waits for this name in the node listing before it calls the stack ready, and
// recordings pass it to pw-record as their target.
inline constexpr const char* microphoneNode = "net.halberk.corvane.microphone.input.v1";

// Polls `condition` until it holds or `limit` passes: the safety net of a wait for another
// process, not a pause that orders events.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return condition();
}

class AudioStack {
  public:
    // Starts the stack and a host that takes `allowedProducer` as a producer.
    explicit AudioStack(const std::filesystem::path& allowedProducer) {
        // The process id keeps parallel test runs apart, and the clock count keeps two stacks of
        // one process apart.
        root_ = std::filesystem::temp_directory_path() /
                ("corvane-audio-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (const char* folder : {"run", "home", "state"})
            std::filesystem::create_directories(root_ / folder);
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        const std::string bus = "unix:path=" + (root_ / "run" / "bus").string();
        environment_ = process::currentEnvironment();
        // An inherited PIPEWIRE_REMOTE would point PipeWire clients at another instance instead of
        // the socket in the private run folder.
        std::erase_if(environment_, [](const std::string& entry) {
            return entry.starts_with("PIPEWIRE_REMOTE=");
        });
        // This must be complete before the first start(), because each child gets the environment
        // as it stands when it is started.
        environment_ = process::withVariables(
            std::move(environment_),
            {"XDG_RUNTIME_DIR=" + (root_ / "run").string(), "HOME=" + (root_ / "home").string(),
             "XDG_STATE_HOME=" + (root_ / "state").string(), "DBUS_SESSION_BUS_ADDRESS=" + bus});
        // With --nofork the daemon stays the direct child, so terminate() reaches it in the
        // destructor.
        children_.push_back(start({"dbus-daemon", "--session", "--nofork", "--address=" + bus}));
        // The socket file is the sign that the bus is up. If it does not appear, the constructor
        // returns early with ready_ false and host_ empty.
        ready_ = waitFor([&] { return std::filesystem::exists(root_ / "run" / "bus"); });
        if (!ready_) return;
        children_.push_back(start({"pipewire"}));
        ready_ = waitFor([&] { return std::filesystem::exists(root_ / "run" / "pipewire-0"); });
        if (!ready_) return;
        children_.push_back(start({"wireplumber"}));
        host_ = start({programs::programPath(programs::Program::audioHost).string(),
                       "--allow-producer", allowedProducer.string()});
        // WirePlumber and the host start without a wait in between; this one covers both.
        // connects() comes first so that pw-cli is not run while the feed socket still refuses
        // connections.
        ready_ = waitFor(
            [&] { return connects() && nodeListing().find(microphoneNode) != std::string::npos; });
    }

    ~AudioStack() {
        if (host_) host_->terminate(std::chrono::milliseconds(2000));
        // Reverse order of starting: WirePlumber, then PipeWire, then the bus, so that no child
        // loses a service it relies on before it is ended itself.
        for (auto child = children_.rbegin(); child != children_.rend(); ++child)
            child->terminate(std::chrono::milliseconds(2000));
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    bool ready() const { return ready_; }
    const std::filesystem::path& root() const { return root_; }
    const std::vector<std::string>& environment() const { return environment_; }
    std::filesystem::path feedSocket() const { return root_ / "run" / "corvane" / feedSocketName; }
    // Valid only once the host was started, which ready() being true guarantees; after an early
    // return of the constructor the optional is empty.
    process::Child& host() { return *host_; }

    process::Child start(std::vector<std::string> arguments) const {
        process::SpawnOptions options;
        options.environment = environment_;
        options.searchPath = true;
        options.workingDirectory = root_;
        return process::Child::spawn(arguments, options);
    }

    // Runs a program of the stack's environment to its end.
    process::RunResult run(std::vector<std::string> arguments,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        process::RunOptions options;
        options.environment = environment_;
        options.searchPath = true;
        options.workingDirectory = root_;
        options.timeout = timeout;
        return process::run(arguments, options);
    }

    std::string nodeListing() const { return run({"pw-cli", "ls", "Node"}).output; }

    // A connection to the feed socket, or -1.
    int connect() const {
        // Close-on-exec keeps programs started later from inheriting the connection, which would
        // hold it open after the test has closed its own end.
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = feedSocket().string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket);
            return -1;
        }
        return socket;
    }

  private:
    bool connects() const {
        const int socket = connect();
        if (socket < 0) return false;
        ::close(socket);
        return true;
    }

    std::filesystem::path root_;
    std::vector<std::string> environment_;
    std::vector<process::Child> children_;
    std::optional<process::Child> host_;
    bool ready_ = false;
};

}  // namespace corvane::microphone::host_test
