#include "corvane/service/control_service.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "corvane/platform/blocking.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/service/communication_rule.hpp"
#include "corvane/service/disk_full.hpp"
#include "corvane/service/host_service.hpp"
#include "corvane/service/notification_settings.hpp"
#include "corvane/service/phone_choice.hpp"
#include "corvane/service/sentences.hpp"
#include "corvane/service/service_runtime.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/transport/content_commands.hpp"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/delivery_sync.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::service {

namespace {

using service_protocol::Protocol;
using service_protocol::ServiceSnapshot;
namespace selector = service_protocol::selector;

const log::Logger controlLogger("net.halberk.corvane", "control");

// Of the socket's 64 connections, 8 stay free for the host app however many agents connect, and
// no one process holds more than 8: an agent that opens connections and sends nothing locks out
// neither the host app nor the other agents. A connection past either limit is told the service
// is busy. Requests still arriving on the shared connections hold at most 64 MiB in all.
constexpr std::size_t hostAppReservedConnections = 8;
using service_protocol::connectionsPerProcess;
// Of the 56 the agents share, 8 more are kept for the requests of the agents' hooks, chosen by the
// request's selector once it is read (hooks and MCP servers are one program): a hook's event
// (a turn's end, a question, a prompt) and its rule lookup answer at once, while the other
// requests may wait up to 25 s for the phone. Those hold at most the other 48 between them and
// are told the service is busy past that, so that a turn's end always finds a place.
constexpr std::size_t hookReservedConnections = 8;
constexpr std::size_t socketConnections = 64;
constexpr std::size_t agentRequestPlaces =
    socketConnections - hostAppReservedConnections - hookReservedConnections;

bool isHookRequest(std::string_view name) {
    return name == selector::submitTerminalNotification || name == selector::communicationRule;
}
// How long the connections still open when the socket closes have for their answers.
constexpr std::chrono::seconds lastAnswersLimit{1};

SecureBuffer replyData(const std::string& payload) {
    return local_ipc::encodeResponse({payload, std::nullopt});
}

SecureBuffer replyError(std::string_view sentence) {
    return local_ipc::encodeResponse({std::nullopt, std::string(sentence)});
}

// The four events agents report, a session id of the terminal model's form, and an event id of
// at most 128 printable ASCII bytes.
bool validAgentEvent(std::string_view session, std::string_view event, std::string_view eventID) {
    constexpr std::size_t maximumEventIDBytes = 128;
    const bool knownEvent =
        event == "working" || event == "stop" || event == "attention" || event == "failure";
    const bool printable =
        std::all_of(eventID.begin(), eventID.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    return knownEvent && terminal::TerminalSession::validID(session) && printable &&
           eventID.size() <= maximumEventIDBytes;
}

const std::string& textArgument(const local_ipc::Request& request, std::size_t index) {
    return std::get<std::string>(request.arguments.at(index));
}

// Queues a test notification for the paired phone and answers the settings window's push status,
// its detail "" or the refusal's sentence.
std::string testNotificationReply(HostService* host, const std::string& clientID) {
    if (!host) throw ControlRefusal(hostNotRunningSentence);
    transport::Server& server = host->server();
    std::string detail;
    try {
        transport::queueTestNotification(server, clientID);
    } catch (const transport::Error& refusal) {
        detail = refusal.what();
    }
    NotificationSettingsStatus reply = notificationSettingsStatus(server);
    reply.detail = std::move(detail);
    return json::encode(reply);
}

// Runs an agent's content command on the host for the phone it names (refused, before anything
// reaches the host, when it names none of the paired phones or cannot tell which); its result
// JSON, or the refusal's sentence.
SecureBuffer contentCommandReply(ServiceRuntime& runtime, const local_ipc::Request& request) {
    HostService* host = runtime.host();
    if (!host) throw ControlRefusal(hostNotRunningSentence);
    const std::string clientID = chosenPhone(runtime.pairedPhones(), textArgument(request, 1));
    try {
        return replyData(transport::runContentCommandJSON(
            host->server(), clientID, textArgument(request, 0), host->agentCommandSteps(clientID)));
    } catch (const transport::Error& refusal) {
        return replyError(refusal.what());
    }
}

bool flagArgument(const local_ipc::Request& request) {
    return std::get<bool>(request.arguments.at(0));
}

// The requests answered with the snapshot, by selector.
using SnapshotRequest = std::function<ServiceSnapshot(ServiceRuntime&, const local_ipc::Request&)>;

const std::map<std::string_view, SnapshotRequest>& snapshotRequests() {
    using R = ServiceRuntime;
    using Q = const local_ipc::Request&;
    static const std::map<std::string_view, SnapshotRequest> table{
        {selector::fetchSnapshot, [](R& r, Q) { return r.snapshot(); }},
        {selector::retry, [](R& r, Q) { return r.retry(); }},
        {selector::provisionHostIdentity,
         [](R& r, Q q) { return r.provisionIdentity(std::get<SecureBuffer>(q.arguments.at(0))); }},
        {selector::createPairingInvitation, [](R& r, Q) { return r.createInvitation(); }},
        {selector::cancelPairingInvitation, [](R& r, Q) { return r.cancelInvitation(); }},
        {selector::revokeAuthorizedClient,
         [](R& r, Q q) { return r.revokeClient(textArgument(q, 0)); }},
        {selector::resetAuthenticationReplayState,
         [](R& r, Q) { return r.resetAuthenticationReplayState(); }},
        {selector::setScreenSharingEnabled,
         [](R& r, Q q) { return r.setScreenSharingEnabled(flagArgument(q)); }},
        {selector::setRemoteInputEnabled,
         [](R& r, Q q) { return r.setRemoteInputEnabled(flagArgument(q)); }},
        {selector::setTerminalAccessEnabled,
         [](R& r, Q q) { return r.setTerminalAccessEnabled(flagArgument(q)); }},
        {selector::setClipboardSharingEnabled,
         [](R& r, Q q) { return r.setClipboardSharingEnabled(flagArgument(q)); }},
        {selector::setUnattendedTerminalsEnabled,
         [](R& r, Q q) { return r.setUnattendedTerminalsEnabled(flagArgument(q)); }},
        {selector::setAdvertisedAddress,
         [](R& r, Q q) { return r.setAdvertisedAddress(textArgument(q, 0)); }},
        {selector::prepareFolder, [](R& r, Q q) { return r.prepareFolder(textArgument(q, 0)); }},
        {selector::recheckPreparedFolders, [](R& r, Q) { return r.recheckPreparedFolders(); }},
        {selector::refreshTerminalTools, [](R& r, Q) { return r.refreshTerminalTools(); }},
        {selector::requestAppUpdate, [](R& r, Q q) { return r.requestAppUpdate(flagArgument(q)); }},
        {selector::prepareUninstall, [](R& r, Q) { return r.prepareUninstall(); }},
        {selector::reloadTerminalsFromEarlierHelper,
         [](R& r, Q) { return r.reloadTerminalsFromEarlierHelper(); }},
        // Nothing on this computer needs a grant, a test or a preparation for these: the
        // snapshot tells what there is.
        {selector::prepareIdentity, [](R& r, Q) { return r.snapshot(); }},
        {selector::prepareAccess, [](R& r, Q) { return r.snapshot(); }},
        {selector::requestScreenRecordingAccess, [](R& r, Q) { return r.snapshot(); }},
        {selector::testScreenSharing, [](R& r, Q) { return r.snapshot(); }},
        {selector::requestAccessibilityAccess, [](R& r, Q) { return r.snapshot(); }},
        {selector::requestClipboardAccess, [](R& r, Q) { return r.snapshot(); }},
        {selector::prepareStandardFolders, [](R& r, Q) { return r.snapshot(); }},
        {selector::probeLocalNetwork, [](R& r, Q) { return r.snapshot(); }},
    };
    return table;
}

}  // namespace

ControlPeers defaultControlPeers() {
    const std::filesystem::path home = files::homeFolder();
    // The tool's drawing half asks for the decks and diagrams it draws as the tool itself would.
    std::vector<std::filesystem::path> agents =
        programs::acceptedPaths(programs::Program::terminal, home);
    for (std::filesystem::path& path :
         programs::acceptedPaths(programs::Program::terminalDrawing, home))
        agents.push_back(std::move(path));
    return {programs::acceptedPaths(programs::Program::app, home), std::move(agents)};
}

std::optional<Protocol> protocolOf(const ControlPeers& peers,
                                   const std::filesystem::path& executable) {
    auto among = [&](const std::vector<std::filesystem::path>& paths) {
        return std::find(paths.begin(), paths.end(), executable) != paths.end();
    };
    if (among(peers.servicePrograms)) return Protocol::serviceControl;
    if (among(peers.agentPrograms)) return Protocol::agentControl;
    return std::nullopt;
}

namespace {

// What a request of the selector saves, for the sentence of a full disk.
std::string_view savedBy(std::string_view name) {
    if (name == selector::presentationCommand) return deckSaved;
    if (name == selector::contentCommand) return messageSaved;
    if (name == selector::todoCommand) return todoListSaved;
    return requestSaved;
}

}  // namespace

struct ControlService::Running {
    Running(ServiceRuntime& serviceRuntime, ControlPeers acceptedPeers)
        : runtime(serviceRuntime), peers(std::move(acceptedPeers)) {}

    ServiceRuntime& runtime;
    ControlPeers peers;
    ElasticThreadPool pool;
    asio::io_context io{1};
    std::unique_ptr<local_ipc::Server> server;
    std::thread thread;
    // Agents' requests other than their hooks' being answered now.
    std::atomic<std::size_t> agentRequestsHeld{0};

    // The answer to one checked request; throws (no reply) for a request the peer may not send.
    SecureBuffer answer(const local_ipc::Peer& peer, const SecureBuffer& payload) {
        const std::optional<Protocol> protocol = protocolOf(peers, peer.executable);
        if (!protocol) throw local_ipc::IpcError(local_ipc::IpcErrorKind::peerRefused, "refused");
        const local_ipc::Request request =
            local_ipc::decodeRequest(payload.view(), service_protocol::signatures(*protocol));
        const std::string_view name = request.selector;
        struct HeldPlace {
            explicit HeldPlace(std::atomic<std::size_t>& count) : held(count) {}
            HeldPlace(const HeldPlace&) = delete;
            ~HeldPlace() { held.fetch_sub(1); }
            std::atomic<std::size_t>& held;
        };
        std::optional<HeldPlace> place;
        if (*protocol == Protocol::agentControl && !isHookRequest(name)) {
            if (agentRequestsHeld.fetch_add(1) >= agentRequestPlaces) {
                agentRequestsHeld.fetch_sub(1);
                return replyError(service_protocol::busySentence);
            }
            place.emplace(agentRequestsHeld);
        }
        try {
            if (name == selector::fetchAgentSnapshot)
                return replyData(json::encode(runtime.agentSnapshot()));
            if (name == selector::communicationRule) {
                HostService* host = runtime.host();
                const bool urgent = host && urgentOnly(host->server(), textArgument(request, 0));
                return replyData(urgent ? R"({"urgentOnly":true})" : R"({"urgentOnly":false})");
            }
            if (name == selector::presentationCommand)
                return replyData(runtime.presentations().answerRequest(
                    *protocol, textArgument(request, 0), runtime.pairedPhones()));
            if (name == selector::todoCommand)
                return replyData(runtime.todos().agentCommand(textArgument(request, 0)));
            if (name == selector::submitTerminalNotification) {
                const std::string& session = textArgument(request, 0);
                const std::string& event = textArgument(request, 1);
                const std::string& eventID = textArgument(request, 2);
                if (!validAgentEvent(session, event, eventID))
                    return replyError(terminalNotificationInvalidSentence);
                if (HostService* host = runtime.host())
                    host->noteAgentEvent(session, event, eventID);
                return replyData("{}");
            }
            if (name == selector::contentCommand) return contentCommandReply(runtime, request);
            if (name == selector::testNotification)
                return replyData(testNotificationReply(runtime.host(), textArgument(request, 0)));
            if (name == selector::notificationProviderStatus) {
                HostService* host = runtime.host();
                return replyData(json::encode(host ? notificationSettingsStatus(host->server())
                                                   : notificationSettingsWithoutHost()));
            }
            const auto& table = snapshotRequests();
            if (const auto found = table.find(name); found != table.end())
                return replyData(json::encode(found->second(runtime, request)));
        } catch (const ControlRefusal& refusal) {
            return replyError(refusal.what());
        } catch (const std::exception& error) {
            if (const auto full = diskFullRefusal(error, savedBy(name))) return replyError(*full);
            controlLogger.error("{} failed: {}", name, error.what());
            return replyError(requestNotFinishedSentence);
        }
        return replyError(notServedYetSentence);
    }
};

ControlService::ControlService(ServiceRuntime& runtime, ControlPeers peers,
                               std::filesystem::path socketPath)
    : running_(std::make_unique<Running>(runtime, std::move(peers))) {
    Running* running = running_.get();
    local_ipc::ServerLimits limits;
    limits.maxConnections = socketConnections;
    limits.reservedConnections = hostAppReservedConnections;
    limits.reservedFor = [running](const local_ipc::Peer& peer) {
        return protocolOf(running->peers, peer.executable) == Protocol::serviceControl;
    };
    limits.maxPerProcess = connectionsPerProcess;
    limits.busyError = std::string(service_protocol::busySentence);
    running_->server = local_ipc::Server::listen(
        running_->io.get_executor(), socketPath,
        [running](const local_ipc::Peer& peer) {
            return protocolOf(running->peers, peer.executable).has_value();
        },
        [running](local_ipc::Peer peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
            // A named local: g++ 12 would destroy a temporary inside the co_await twice.
            auto held = std::make_shared<SecureBuffer>(std::move(request));
            std::function<SecureBuffer()> work = [running, peer = std::move(peer), held] {
                return running->answer(peer, *held);
            };
            co_return co_await awaitOnPool<SecureBuffer>(running->pool, std::move(work));
        },
        std::move(limits));
    running_->thread = std::thread([running] {
        auto work = asio::make_work_guard(running->io);
        running->io.run();
    });
    controlLogger.info("control socket at {}", socketPath.string());
}

ControlService::~ControlService() {
    running_->server->close();
    // Every connection accepted gets its answer before the connections' thread stops: the
    // runtime ended the waiting requests first, so they finish at once. A connection that sends
    // nothing, or a request that is slow, is given up after the limit.
    if (!running_->server->waitForConnections(lastAnswersLimit))
        controlLogger.notice("the control socket stopped with connections still open");
    // Requests still running end before the state they use goes.
    running_->pool.shutdown();
    running_->io.stop();
    running_->thread.join();
    running_->server.reset();
}

}  // namespace corvane::service
