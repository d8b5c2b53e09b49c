// What the setup tells the owner about installing and signing in to terminal tools: the Homebrew
// home page, the sign-in hint of each agent, and whether and where "brew" is installed.
//
// The Homebrew lookup runs once per lookup state, off the main executor on an elastic pool: it
// asks the user's login shell for its PATH and searches that and this process's PATH for "brew".
// Readers copy the current result under the state's lock and never wait for the lookup.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/platform/files.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/terminal/tool_discovery.hpp"
#include "corvane/terminal/tool_preparation.hpp"

namespace corvane::host {

struct ToolInstallHints {
    ToolInstallHints() = delete;
    // The Homebrew project's home page.
    static constexpr std::string_view homebrewURL = "https://brew.sh";
    // "Run `codex` once in Terminal to sign in" for an agent; nothing for the other tools.
    static std::optional<std::string> signInHint(terminal::TerminalToolRole role);
};

struct HomebrewLocation {
    HomebrewLocation() = delete;
    struct Result {
        enum class Kind { pending, found, missing };
        Kind kind = Kind::pending;
        std::string path;  // for `found`
        bool operator==(const Result&) const = default;
        static Result found(std::string path) { return {Kind::found, std::move(path)}; }
        static Result missing() { return {Kind::missing, {}}; }
    };
    // Each of the two probes may take this long.
    static constexpr std::chrono::seconds probeLimit{5};
};

// One Homebrew lookup and its result. The process keeps one (`shared()`); tests make their own.
class HomebrewLookupState : public std::enable_shared_from_this<HomebrewLookupState> {
  public:
    struct Operations {
        // The account database's entry of this user (by default files::userAccount); its
        // shell is the login shell asked.
        std::function<files::UserAccount()> userAccount;
        // This process's environment.
        std::function<terminal::TerminalToolDiscovery::Environment()> environment;
        // Where the probes' child waits and time limits run; by default an executor of the
        // lookup's own on the pool thread, on the system clock.
        std::optional<asio::any_io_executor> probeExecutor;
        // The pool the lookup blocks a thread of; by default one kept for the process.
        ElasticThreadPool* pool = nullptr;
    };
    static std::shared_ptr<HomebrewLookupState> create(Operations operations);

    // The process's one state, never released.
    static const std::shared_ptr<HomebrewLookupState>& shared();

    // Starts the lookup unless one was ever started, and then runs `completion` on `main` once
    // its result is stored (never when main's context ended first); a later call returns at once
    // and never calls its completion.
    void prime(asio::any_io_executor main, std::function<void()> completion);
    HomebrewLocation::Result result() const;

  private:
    explicit HomebrewLookupState(Operations operations);
    HomebrewLocation::Result lookUp() const;

    Operations operations_;
    mutable std::mutex lock_;
    HomebrewLocation::Result result_;
    bool started_ = false;
};

}  // namespace corvane::host
