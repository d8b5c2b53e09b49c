// The service's control socket: the host app and the agents' command-line tool ask the running
// service for its status snapshot and send it their requests, one per connection. The peer's
// program fixes what it may ask: the host app speaks the service protocol, the command-line tool
// the agent protocol, and any other program is disconnected without a reply.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/local_ipc.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/service-protocol/snapshot.hpp"

namespace corvane::transport {
struct HostStatus;
}

namespace corvane::service {

class HostService;

// The programs accepted at the other end, by protocol.
struct ControlPeers {
    std::vector<std::filesystem::path> servicePrograms;  // speak the service protocol
    std::vector<std::filesystem::path> agentPrograms;    // speak the agent protocol
};
// The host app and the command-line tool of this product folder and of the installed folders.
ControlPeers defaultControlPeers();
// The protocol the program at `executable` speaks, or none for a program not accepted.
std::optional<service_protocol::Protocol> protocolOf(const ControlPeers& peers,
                                                     const std::filesystem::path& executable);

// What the snapshot reports beside the host's own status.
struct SnapshotContext {
    std::string invitationAddress;
    std::string helperAppPath;
    std::vector<service_protocol::local_address::Candidate> addressCandidates;
};
// The addresses of this machine's interfaces that phones could be told to use: IPv4, up, not
// loopback; wireless ones as Wi-Fi, tunnels as VPN, other devices as Ethernet.
std::vector<service_protocol::local_address::Candidate> localAddressCandidates();

// The snapshot of a running host's status; for agents, without the invitation's secret.
service_protocol::ServiceSnapshot snapshotOf(const transport::HostStatus& status,
                                             const SnapshotContext& context);
service_protocol::ServiceSnapshot agentSnapshotOf(const transport::HostStatus& status,
                                                  const SnapshotContext& context);

// The answer of a request that is not served yet.
inline constexpr std::string_view notServedYetSentence = "This Corvane service cannot do that yet.";

// Serves the control socket for `host` on a thread of its own until destroyed.
class ControlService {
  public:
    ControlService(HostService& host, ControlPeers peers, SnapshotContext context,
                   std::filesystem::path socketPath = local_ipc::controlSocketPath());
    ~ControlService();
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

  private:
    struct Running;
    std::unique_ptr<Running> running_;
};

}  // namespace corvane::service
