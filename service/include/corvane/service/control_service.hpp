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

namespace corvane::service {

class ServiceRuntime;

// The programs accepted at the other end, by protocol.
struct ControlPeers {
    std::vector<std::filesystem::path> servicePrograms;  // speak the service protocol
    std::vector<std::filesystem::path> agentPrograms;    // speak the agent protocol
};
// The host app and the command-line tool (with its drawing half) of this product folder and of
// the installed folders.
ControlPeers defaultControlPeers();
// The protocol the program at `executable` speaks, or none for a program not accepted.
std::optional<service_protocol::Protocol> protocolOf(const ControlPeers& peers,
                                                     const std::filesystem::path& executable);

// Serves the control socket for `runtime` until destroyed: connections on a thread of their own,
// each request's work on a thread pool, so that a slow request holds up no other.
class ControlService {
  public:
    ControlService(ServiceRuntime& runtime, ControlPeers peers,
                   std::filesystem::path socketPath = local_ipc::servedControlSocketPath());
    ~ControlService();
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

  private:
    struct Running;
    std::unique_ptr<Running> running_;
};

}  // namespace corvane::service
