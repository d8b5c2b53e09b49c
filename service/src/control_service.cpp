#include "corvane/service/control_service.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <thread>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/programs.hpp"
#include "corvane/service/host_service.hpp"
#include "corvane/terminal/session.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::service {

namespace {

using service_protocol::Protocol;
using service_protocol::ServiceSnapshot;
namespace selector = service_protocol::selector;
namespace address = service_protocol::local_address;

const log::Logger controlLogger("net.halberk.corvane", "control");

SecureBuffer replyData(const std::string& payload) {
    return local_ipc::encodeResponse({payload, std::nullopt});
}

SecureBuffer replyError(std::string_view sentence) {
    return local_ipc::encodeResponse({std::nullopt, std::string(sentence)});
}

service_protocol::HostAccessReadinessItem readyItem(std::string id, std::string title,
                                                    std::string detail) {
    return {std::move(id), std::move(title), service_protocol::HostAccessReadinessState::ready,
            std::move(detail)};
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

address::Kind interfaceKind(const std::string& name) {
    const std::filesystem::path device = std::filesystem::path("/sys/class/net") / name;
    std::error_code error;
    if (std::filesystem::exists(device / "wireless", error)) return address::Kind::wifi;
    if (std::filesystem::exists(device / "tun_flags", error) || name.starts_with("wg") ||
        name.starts_with("tun"))
        return address::Kind::vpn;
    if (std::filesystem::exists(device / "device", error)) return address::Kind::ethernet;
    return address::Kind::other;
}

}  // namespace

ControlPeers defaultControlPeers() {
    const std::filesystem::path home = files::homeFolder();
    return {programs::acceptedPaths(programs::Program::app, home),
            programs::acceptedPaths(programs::Program::terminal, home)};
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

std::vector<address::Candidate> localAddressCandidates() {
    std::vector<address::Candidate> candidates;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return candidates;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) continue;
        candidates.push_back({text, entry->ifa_name, interfaceKind(entry->ifa_name)});
    }
    ::freeifaddrs(list);
    return candidates;
}

ServiceSnapshot snapshotOf(const transport::HostStatus& status, const SnapshotContext& context) {
    ServiceSnapshot snapshot;
    snapshot.phase = status.running ? service_protocol::ServicePhase::ready
                                    : service_protocol::ServicePhase::failed;
    snapshot.summary =
        status.running ? "Corvane is ready for paired phones." : "The Corvane host is not running.";
    snapshot.host = context.invitationAddress;
    snapshot.port = status.port;
    snapshot.publicKeyPin = status.publicKeyPin;
    if (status.invitationAvailable && !status.invitationToken.empty()) {
        snapshot.pairingToken = status.invitationToken;
        snapshot.invitationExpiresUnix = status.invitationExpiresUnix;
    }
    for (const auto& client : status.clients) {
        service_protocol::AuthorizedClientSnapshot entry{
            client.id,           client.name,      client.fingerprint, client.addedUnix,
            client.lastSeenUnix, client.connected, std::nullopt};
        if (!client.selectedSourceTitle.empty())
            entry.selectedSourceTitle = client.selectedSourceTitle;
        snapshot.clients.push_back(std::move(entry));
    }
    snapshot.screenSharingState = service_protocol::ScreenSharingState::unavailable;
    snapshot.screenSharingDetail = "Screen sharing is not available on this computer yet.";
    snapshot.motionEncodingState = service_protocol::MotionEncodingState::unavailable;
    snapshot.motionEncodingDetail = "Motion video is not available on this computer yet.";
    snapshot.remoteInputState = service_protocol::RemoteInputState::unavailable;
    snapshot.remoteInputDetail = "Remote input is not available on this computer yet.";
    snapshot.clipboardSharingState = service_protocol::ClipboardSharingState::disabled;
    snapshot.clipboardSharingDetail = "Clipboard sharing is not available on this computer yet.";
    snapshot.screenSharingRequested = false;
    snapshot.remoteInputRequested = false;
    snapshot.accessReadiness = std::vector<service_protocol::HostAccessReadinessItem>{
        readyItem("service-identity", "Service identity", "The host identity is in place."),
        readyItem("full-disk-access", "Files", "No grant is needed on this computer."),
        readyItem("local-network", "Local network", "No grant is needed on this computer."),
    };
    if (!status.authenticationClockIssue.empty())
        snapshot.authenticationClockIssue = status.authenticationClockIssue;
    if (!context.helperAppPath.empty()) snapshot.helperAppPath = context.helperAppPath;
    snapshot.addressCandidates = context.addressCandidates;
    return snapshot;
}

ServiceSnapshot agentSnapshotOf(const transport::HostStatus& status,
                                const SnapshotContext& context) {
    ServiceSnapshot snapshot = snapshotOf(status, context);
    snapshot.pairingToken.reset();
    snapshot.invitationExpiresUnix.reset();
    return snapshot;
}

struct ControlService::Running {
    Running(HostService& hostService, ControlPeers acceptedPeers, SnapshotContext snapshotContext)
        : host(hostService), peers(std::move(acceptedPeers)), context(std::move(snapshotContext)) {}

    HostService& host;
    ControlPeers peers;
    SnapshotContext context;
    asio::io_context io{1};
    std::unique_ptr<local_ipc::Server> server;
    std::thread thread;

    // The answer to one checked request; throws (no reply) for a request the peer may not send.
    SecureBuffer answer(const local_ipc::Peer& peer, const SecureBuffer& payload) {
        const std::optional<Protocol> protocol = protocolOf(peers, peer.executable);
        if (!protocol) throw local_ipc::IpcError(local_ipc::IpcErrorKind::peerRefused, "refused");
        const local_ipc::Request request =
            local_ipc::decodeRequest(payload.view(), service_protocol::signatures(*protocol));
        const std::string_view name = request.selector;
        if (name == selector::fetchAgentSnapshot)
            return replyData(json::encode(agentSnapshotOf(host.server().status(), context)));
        if (name == selector::communicationRule) return replyData(R"({"urgentOnly":false})");
        if (name == selector::submitTerminalNotification) {
            const auto& session = std::get<std::string>(request.arguments[0]);
            const auto& event = std::get<std::string>(request.arguments[1]);
            const auto& eventID = std::get<std::string>(request.arguments[2]);
            if (!validAgentEvent(session, event, eventID))
                return replyError("The terminal notification is not valid.");
            host.noteAgentEvent(session, event, eventID);
            return replyData("{}");
        }
        if (name == selector::createPairingInvitation ||
            name == selector::cancelPairingInvitation || name == selector::revokeAuthorizedClient) {
            try {
                if (name == selector::createPairingInvitation)
                    host.createInvitation();
                else if (name == selector::cancelPairingInvitation)
                    host.cancelInvitation();
                else
                    host.server().revokeClient(std::get<std::string>(request.arguments[0]));
            } catch (const std::exception& error) {
                controlLogger.error("{} failed: {}", name, error.what());
                return replyError(name == selector::revokeAuthorizedClient
                                      ? "That phone is not paired with this computer."
                                      : "The pairing invitation could not be changed.");
            }
            return replyData(json::encode(snapshotOf(host.server().status(), context)));
        }
        const std::string_view snapshotAnswers[] = {
            selector::fetchSnapshot,
            selector::retry,
            selector::prepareIdentity,
            selector::prepareAccess,
            selector::requestScreenRecordingAccess,
            selector::testScreenSharing,
            selector::requestAccessibilityAccess,
            selector::requestClipboardAccess,
            selector::prepareStandardFolders,
            selector::recheckPreparedFolders,
            selector::probeLocalNetwork,
            selector::refreshTerminalTools,
            selector::reloadTerminalsFromEarlierHelper,
        };
        if (std::find(std::begin(snapshotAnswers), std::end(snapshotAnswers), name) !=
            std::end(snapshotAnswers))
            return replyData(json::encode(snapshotOf(host.server().status(), context)));
        return replyError(notServedYetSentence);
    }
};

ControlService::ControlService(HostService& host, ControlPeers peers, SnapshotContext context,
                               std::filesystem::path socketPath)
    : running_(std::make_unique<Running>(host, std::move(peers), std::move(context))) {
    Running* running = running_.get();
    running_->server = local_ipc::Server::listen(
        running_->io.get_executor(), socketPath,
        [running](const local_ipc::Peer& peer) {
            return protocolOf(running->peers, peer.executable).has_value();
        },
        [running](local_ipc::Peer peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
            co_return running->answer(peer, request);
        });
    running_->thread = std::thread([running] {
        auto work = asio::make_work_guard(running->io);
        running->io.run();
    });
    controlLogger.info("control socket at {}", socketPath.string());
}

ControlService::~ControlService() {
    running_->server->close();
    running_->io.stop();
    running_->thread.join();
    running_->server.reset();
}

}  // namespace corvane::service
