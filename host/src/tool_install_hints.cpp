#include "corvane/host/tool_install_hints.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <utility>

#include "corvane/platform/actor.hpp"

extern char** environ;

namespace corvane::host {
namespace {

using Environment = terminal::TerminalToolDiscovery::Environment;
using terminal::TerminalToolDiscovery;

Environment ownEnvironment() {
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment.emplace(std::string(text.substr(0, equals)),
                            std::string(text.substr(equals + 1)));
    }
    return environment;
}

ElasticThreadPool& lookupPool() {
    static ElasticThreadPool* const pool = new ElasticThreadPool();
    return *pool;
}

// The login shell's PATH after this process's, then "brew" on that PATH alone: the resolver gets
// no shell, so it never starts a second one.
asio::awaitable<std::optional<std::string>> findBrew(Environment environment, std::string shell) {
    Environment login = co_await TerminalToolDiscovery::loginEnvironment(
        std::move(environment), std::move(shell), HomebrewLocation::probeLimit);
    co_return co_await TerminalToolDiscovery::resolveExecutable(
        "brew", std::move(login), std::nullopt, HomebrewLocation::probeLimit);
}

}  // namespace

std::optional<std::string> ToolInstallHints::signInHint(terminal::TerminalToolRole role) {
    using terminal::TerminalToolRole;
    switch (role) {
        case TerminalToolRole::codex:
            return std::string("Run `codex`") + " once in Terminal to sign in";
        case TerminalToolRole::claude:
            return std::string("Run `claude`") + " once in Terminal to sign in";
        case TerminalToolRole::tmux:
        case TerminalToolRole::shell:
        case TerminalToolRole::ripgrep:
        case TerminalToolRole::git:
            return std::nullopt;
    }
    return std::nullopt;
}

std::shared_ptr<HomebrewLookupState> HomebrewLookupState::create(Operations operations) {
    return std::shared_ptr<HomebrewLookupState>(new HomebrewLookupState(std::move(operations)));
}

HomebrewLookupState::HomebrewLookupState(Operations operations)
    : operations_(std::move(operations)) {
    if (!operations_.userAccount) operations_.userAccount = files::userAccount;
    if (!operations_.environment) operations_.environment = ownEnvironment;
    if (!operations_.pool) operations_.pool = &lookupPool();
}

const std::shared_ptr<HomebrewLookupState>& HomebrewLookupState::shared() {
    static const auto* const state = new std::shared_ptr<HomebrewLookupState>(create(Operations{}));
    return *state;
}

HomebrewLocation::Result HomebrewLookupState::result() const {
    const std::lock_guard<std::mutex> held(lock_);
    return result_;
}

void HomebrewLookupState::prime(asio::any_io_executor main, std::function<void()> completion) {
    {
        const std::lock_guard<std::mutex> held(lock_);
        if (started_) return;
        started_ = true;
    }
    // The end reaches `main` through a gate, not a post from the pool thread: a wait on a gate is
    // abandoned when main's context shuts down first, and that shutdown waits for a completion
    // being posted, so the pool thread never posts into a context that is gone.
    const Gate<bool> looked;
    auto relay = [](Gate<bool> looked, std::function<void()> completion) -> asio::awaitable<void> {
        co_await awaitGate(std::move(looked));
        completion();
    };
    asio::co_spawn(main, relay(looked, std::move(completion)), asio::detached);
    const std::shared_ptr<HomebrewLookupState> self = shared_from_this();
    operations_.pool->submit([self, looked] {
        HomebrewLocation::Result found = self->lookUp();
        {
            const std::lock_guard<std::mutex> held(self->lock_);
            self->result_ = std::move(found);
        }
        looked.complete(true);
    });
}

// Runs on a pool thread; the lock is not held meanwhile.
HomebrewLocation::Result HomebrewLookupState::lookUp() const {
    std::optional<std::string> path;
    try {
        std::string shell = operations_.userAccount().shell;
        Environment environment = operations_.environment();
        if (operations_.probeExecutor) {
            path = runBlocking(*operations_.probeExecutor,
                               findBrew(std::move(environment), std::move(shell)));
        } else {
            asio::io_context own(1);
            auto answer = asio::co_spawn(own, findBrew(std::move(environment), std::move(shell)),
                                         asio::use_future);
            own.run();
            path = answer.get();
        }
    } catch (const std::exception&) {
        path.reset();  // a failed probe reads as "not found"
    }
    return path ? HomebrewLocation::Result::found(std::move(*path))
                : HomebrewLocation::Result::missing();
}

}  // namespace corvane::host
