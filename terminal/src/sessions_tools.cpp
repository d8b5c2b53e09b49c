// The background helper's tool and access operations: the readiness and approval of the terminal
// tools, the agents' access mode and the folders prepared for terminals.
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::terminal {

asio::awaitable<std::vector<TerminalToolStatus>> MacTerminalSessions::terminalToolStatuses(
    bool refreshEnvironment) {
    auto self = shared_from_this();
    co_return co_await onStrand(toolStatusesOnStrand(refreshEnvironment));
}

asio::awaitable<std::vector<TerminalToolStatus>> MacTerminalSessions::toolStatusesOnStrand(
    bool refreshEnvironment) {
    if (refreshEnvironment) co_await refreshTerminalEnvironment();
    if (!tmuxOverride_)
        tmux_ = TerminalToolDiscovery::executableOnPath("tmux", environment_).value_or("");
    co_return TerminalToolPreparation::inspectKnownTools(root_, environment_, shell_, tmux_);
}

asio::awaitable<std::vector<TerminalToolStatus>> MacTerminalSessions::approveTerminalTools() {
    auto self = shared_from_this();
    co_return co_await onStrand(approveToolsOnStrand());
}

asio::awaitable<std::vector<TerminalToolStatus>> MacTerminalSessions::approveToolsOnStrand() {
    co_await refreshTerminalEnvironment();
    co_return TerminalToolPreparation::approveKnownTools(root_, environment_, shell_, tmux_);
}

asio::awaitable<TerminalProviderAccessMode> MacTerminalSessions::providerAccessMode() {
    return onActor([this] { return TerminalToolPreparation::providerAccessMode(root_); });
}

asio::awaitable<void> MacTerminalSessions::setProviderAccessMode(TerminalProviderAccessMode mode) {
    return onActor([this, mode] { TerminalToolPreparation::setProviderAccessMode(mode, root_); });
}

asio::awaitable<std::string> MacTerminalSessions::prepareDirectoryAccess(std::string path) {
    return onActor([this, path = std::move(path)] {
        return TerminalToolPreparation::prepareDirectoryAccess(path, root_);
    });
}

asio::awaitable<std::vector<std::string>> MacTerminalSessions::preparedDirectoryPaths() {
    return onActor([this] { return TerminalToolPreparation::preparedDirectoryPaths(root_); });
}

}  // namespace corvane::terminal
