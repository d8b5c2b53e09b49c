// corvane-service: runs the host with the identity kept in the product folder, shows the pairing
// invitation as a URL and serves the paired phones' terminals (tmux sessions, kept in the data
// folder's "Terminals", that outlive the program), until SIGINT, SIGTERM or SIGHUP.
//
//   corvane-service [--port N] [--background]
//     N: UDP port, 0 for any free one (default 47815); --background: started by the service
//     manager: no invitation opens until the host app asks for one, and a host that cannot
//     start is reported through the control socket, which can retry it
//
// It serves the control socket in the runtime folder for the host app and the agents'
// command-line tool; a test build also lets in the programs named by
// "--allow-peer CorvaneServiceControl|CorvaneAgentControl PATH".
//
// Standard output: the port, the address the invitation names, and (without --background) the
// invitation URL, again whenever the invitation is renewed. Failures: one line "error: …" on
// standard error, exit 1; with --background a host that cannot start is one line on standard
// output instead, and the program keeps serving its control socket.
// At start the product folders it uses are made private (another user's is refused), and a
// second host on the same data folder is refused.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane/core/pairing_invitation_url.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/heap.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/service/control_service.hpp"
#include "corvane/service/host_service.hpp"
#include "corvane/service/invitation_address.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/service/service_runtime.hpp"
#include "corvane/service/service_settings.hpp"

namespace {

using namespace corvane;

constexpr std::uint16_t defaultPort = 47815;

const log::Logger logger("net.halberk.corvane", "service");

struct Arguments {
    std::uint16_t port = defaultPort;
    bool background = false;
    // Programs let in by a test build, beside the product's own.
    service::ControlPeers extraPeers;
};

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        std::optional<std::string_view> portText;
        if (argument == "--background") {
            arguments.background = true;
            continue;
        }
#ifdef CORVANE_TEST_BUILD
        if (argument == "--allow-peer") {
            if (i + 2 >= argc)
                throw std::runtime_error(std::string(service::allowPeerArgumentsSentence));
            const std::string_view protocol = argv[++i];
            const std::filesystem::path path = std::filesystem::canonical(argv[++i]);
            if (protocol == "CorvaneServiceControl")
                arguments.extraPeers.servicePrograms.push_back(path);
            else if (protocol == "CorvaneAgentControl")
                arguments.extraPeers.agentPrograms.push_back(path);
            else
                throw std::runtime_error(std::string(service::allowPeerProtocolSentence));
            continue;
        }
#endif
        if (argument == "--port")
            portText = i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
        else if (argument.starts_with("--port="))
            portText = argument.substr(7);
        else
            throw std::runtime_error(service::unknownArgumentSentence(argument));
        const auto port = parsePort(*portText);
        if (!port) throw std::runtime_error(std::string(service::portArgumentSentence));
        arguments.port = *port;
    }
    return arguments;
}

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Cancels `stop` at SIGINT, SIGTERM or SIGHUP (a closed terminal), so each ends with the final
// save. The signals are blocked in every thread (set before any thread starts) and taken here
// with sigwait, so no handler runs in the middle of other work.
class StopOnSignal {
  public:
    explicit StopOnSignal(ContextAndCancel& stop) : stop_(stop) {
        thread_ = std::thread([this] {
            int received = 0;
            sigwait(&signals(), &received);
            received_ = true;
            stop_.cancel();
        });
    }
    // Wakes the waiting thread, if no signal came, and joins it.
    ~StopOnSignal() {
        if (!received_) pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

    static const sigset_t& signals() {
        static const sigset_t set = [] {
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, SIGINT);
            sigaddset(&s, SIGTERM);
            sigaddset(&s, SIGHUP);
            return s;
        }();
        return set;
    }

  private:
    ContextAndCancel& stop_;
    std::atomic<bool> received_{false};
    std::thread thread_;
};

// Another user who can write a product folder could replace what it holds (the identity
// among it): such a folder of ours is made 0700; one of another user's is refused.
void keepProductFoldersPrivate() {
    const std::filesystem::path data = files::dataFolder();
    for (const std::filesystem::path& folder :
         {data, files::configFolder(), data / "Diagnostics"}) {
        if (files::keepFolderPrivate(folder) == files::FolderAccess::tightened)
            logger.notice("folder {} was writable by other users and is now private (0700)",
                          folder.string());
    }
}

int run(int argc, char** argv) {
    const Arguments arguments = parseArguments(argc, argv);
    process::ignoreSigpipe();
    ContextAndCancel stop = withCancel(Context::background());
    StopOnSignal stopOnSignal(stop);

    keepProductFoldersPrivate();
    // The identity folder's lock first: a second service on the folder ends here, before it
    // touches the first one's socket.
    const std::filesystem::path identityPath = service::defaultIdentityPath();
    auto folderLock =
        std::make_shared<files::FileDescriptor>(service::lockIdentityFolder(identityPath));
    service::ServiceRuntime runtime(
        {identityPath, service::defaultServiceSettingsPath(),
         files::dataFolder() / service::adoptionRecordFileName, programs::installPrefix(),
         arguments.port, arguments.background},
        folderLock);
    service::ControlPeers peers = service::defaultControlPeers();
    for (auto& path : arguments.extraPeers.servicePrograms)
        peers.servicePrograms.push_back(path);
    for (auto& path : arguments.extraPeers.agentPrograms)
        peers.agentPrograms.push_back(path);
    // Then the socket, so that the host app can see a host that fails and ask for a retry.
    std::optional<service::ControlService> control;
    control.emplace(runtime, std::move(peers));
    try {
        runtime.startHost();
    } catch (const std::exception& error) {
        // Started by a person, the program ends with the failure; started by the service
        // manager, it waits for the host app to retry.
        if (!arguments.background) throw;
        printLine(service::hostNotStartedLine(error.what()));
    }
    if (service::HostService* host = runtime.host()) {
        const service::InvitationAddress address = service::chooseInvitationAddress();
        printLine(service::hostListeningLine(host->port(), host->ipv4Only()));
        printLine(address.isPrivate ? service::privateInvitationAddressLine(address.address,
                                                                            address.interfaceName)
                                    : service::loopbackInvitationAddressLine(address.address));
    }
    runtime.run(stop.context, [&](std::string_view publicKeyPin, std::string_view token) {
        service::HostService* host = runtime.host();
        printLine(std::string(service::pairingInvitationLine));
        const std::string address = service::chooseInvitationAddress().address;
        printLine(core::pairingInvitationUrl({address, host->port(), publicKeyPin, token}));
    });
    // The audience window's long polls end first: the socket waits for its requests to finish.
    runtime.endWaitingRequests();
    control.reset();
    runtime.close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the mask and only StopOnSignal
    // takes these signals.
    pthread_sigmask(SIG_BLOCK, &StopOnSignal::signals(), nullptr);
    // The memory that terminals, phones and decks free goes back to the system by itself.
    corvane::heap::returnFreedMemoryWhenQuiet();
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
}
