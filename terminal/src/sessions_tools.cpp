// The background helper's tool and access operations: the readiness and approval of the terminal
// tools, the agents' access mode and the folders prepared for terminals.
#include "corvane/platform/blocking.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::terminal {
namespace {

// The pool lives for the whole process, so that an approval still running at exit holds nothing
// up.
ElasticThreadPool& toolApprovalPool() {
    static ElasticThreadPool* pool = new ElasticThreadPool();
    return *pool;
}

}  // namespace

asio::awaitable<std::vector<TerminalToolStatus>> TerminalSessions::terminalToolStatuses(
    bool refreshEnvironment) {
    auto self = shared_from_this();
    co_return co_await onStrand(toolStatusesOnStrand(refreshEnvironment));
}

asio::awaitable<std::vector<TerminalToolStatus>> TerminalSessions::toolStatusesOnStrand(
    bool refreshEnvironment) {
    if (refreshEnvironment) co_await refreshTerminalEnvironment();
    if (!tmuxOverride_)
        tmux_ = TerminalToolDiscovery::executableOnPath("tmux", environment_).value_or("");
    co_return TerminalToolPreparation::inspectKnownTools(root_, environment_, shell_, tmux_);
}

asio::awaitable<std::vector<TerminalToolStatus>> TerminalSessions::approveTerminalTools() {
    auto self = shared_from_this();
    co_return co_await onStrand(approveToolsOnStrand());
}

asio::awaitable<std::vector<TerminalToolStatus>> TerminalSessions::approveToolsOnStrand() {
    co_await refreshTerminalEnvironment();
    // Approval reads every tool file twice (an agent program weighs hundreds of megabytes), so it
    // runs off the strand on copies of what it needs. The call is a named local: a lambda built
    // inside the co_await expression is destroyed wrongly by this compiler.
    std::function<std::vector<TerminalToolStatus>()> approve =
        [root = root_, environment = environment_, shell = shell_, tmux = tmux_] {
            return TerminalToolPreparation::approveKnownTools(root, environment, shell, tmux);
        };
    co_return co_await awaitOnPool(toolApprovalPool(), std::move(approve));
}

asio::awaitable<TerminalProviderAccessMode> TerminalSessions::providerAccessMode() {
    return onActor([this] { return TerminalToolPreparation::providerAccessMode(root_); });
}

asio::awaitable<void> TerminalSessions::setProviderAccessMode(TerminalProviderAccessMode mode) {
    return onActor([this, mode] { TerminalToolPreparation::setProviderAccessMode(mode, root_); });
}

asio::awaitable<std::string> TerminalSessions::prepareDirectoryAccess(std::string path) {
    return onActor([this, path = std::move(path)] {
        return TerminalToolPreparation::prepareDirectoryAccess(path, root_);
    });
}

asio::awaitable<std::vector<std::string>> TerminalSessions::preparedDirectoryPaths() {
    return onActor([this] { return TerminalToolPreparation::preparedDirectoryPaths(root_); });
}

}  // namespace corvane::terminal
