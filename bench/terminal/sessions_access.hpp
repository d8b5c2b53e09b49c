// The session service's benchmark-only access, shared by the benchmarks that run it around tmux
// servers they start. Each benchmark is a program of its own and includes this once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/terminal/sessions.hpp"
#include "corvane/terminal/terminal_files.hpp"

namespace corvane::terminal {

// Benchmark-only access: registers runtimes around tmux servers the benchmark starts, as the tests
// do, with the bytes journalled so far counted after each output callback; reads what the
// journals hold; closes the runtimes.
struct TerminalSessionsTestAccess {
    static asio::awaitable<void> countAfter(TmuxControlClient::OutputCallback output,
                                            std::shared_ptr<std::atomic<std::uint64_t>> journalled,
                                            Bytes data) {
        const std::size_t size = data.size();
        co_await output(std::move(data));
        journalled->fetch_add(size);
    }

    struct Registered {
        std::shared_ptr<TmuxControlClient> client;
        TerminalSessions::CollectorCallbacks callbacks;
    };

    static asio::awaitable<Registered> addRuntime(std::shared_ptr<TerminalSessions> service,
                                                  TerminalSession session) {
        const std::filesystem::path folder = service->sessionFolder(session.id);
        TerminalFiles::directory(folder);
        auto client = TmuxControlClient::create(service->strand().get_inner_executor());
        auto runtime = std::make_shared<TerminalSessions::Runtime>(session, client, folder);
        service->runtimes_[session.id] = runtime;
        co_return Registered{client, service->collectorCallbacks(session.id, runtime->collectorID)};
    }

    static asio::awaitable<void> registerRuntime(
        std::shared_ptr<TerminalSessions> service, TerminalSession session,
        std::vector<std::string> arguments, TmuxControlClient::Environment environment,
        std::shared_ptr<std::atomic<std::uint64_t>> journalled) {
        Registered registered = co_await service->onStrand(addRuntime(service, session));
        TmuxControlClient::OutputCallback counted =
            [output = std::move(registered.callbacks.output), journalled](Bytes data) {
                return countAfter(output, journalled, std::move(data));
            };
        co_await registered.client->start("/usr/bin/tmux", std::move(arguments),
                                          std::move(environment), std::move(counted),
                                          std::move(registered.callbacks.notification));
    }

    // The bytes charged for every journal's in-memory tail, and the most rows of a ring.
    struct Held {
        std::int64_t tailBytes = 0;
        std::int64_t ringRows = 0;
    };
    static asio::awaitable<Held> heldOnStrand(std::shared_ptr<TerminalSessions> service) {
        Held held;
        for (auto& [id, runtime] : service->runtimes_) {
            for (const TerminalEvent& event : runtime->journal->events())
                held.tailBytes += static_cast<std::int64_t>(event.data ? event.data->size() : 0) +
                                  TerminalJournal::eventOverheadBytes;
            held.ringRows =
                std::max(held.ringRows,
                         runtime->journal->emulator().terminal().normalBuffer().lines().count());
        }
        co_return held;
    }
    static asio::awaitable<Held> held(std::shared_ptr<TerminalSessions> service) {
        co_return co_await service->onStrand(heldOnStrand(service));
    }

    // Whether the output at the end of every session's journal holds `mark` (in the last few
    // events, which may cut it).
    static asio::awaitable<bool> tailsHoldOnStrand(std::shared_ptr<TerminalSessions> service,
                                                   std::string mark) {
        for (auto& [id, runtime] : service->runtimes_) {
            const auto& events = runtime->journal->events();
            std::string tail;
            for (auto event = events.rbegin(); event != events.rend() && tail.size() < 4096;
                 ++event)
                if (event->data)
                    tail.insert(tail.begin(), event->data->begin(), event->data->end());
            if (tail.find(mark) == std::string::npos) co_return false;
        }
        co_return true;
    }
    static asio::awaitable<bool> tailsHold(std::shared_ptr<TerminalSessions> service,
                                           std::string mark) {
        co_return co_await service->onStrand(tailsHoldOnStrand(service, std::move(mark)));
    }

    // Lets the devices' requests in, as a started service does, without restoring anything.
    static asio::awaitable<void> enableOnStrand(std::shared_ptr<TerminalSessions> service) {
        service->enabled_ = true;
        co_return;
    }
    static asio::awaitable<void> enable(std::shared_ptr<TerminalSessions> service) {
        co_await service->onStrand(enableOnStrand(service));
    }

    static asio::awaitable<std::map<std::string, std::shared_ptr<TerminalSessions::Runtime>>>
    takeRuntimes(std::shared_ptr<TerminalSessions> service) {
        co_return std::move(service->runtimes_);
    }

    static asio::awaitable<void> closeAll(std::shared_ptr<TerminalSessions> service) {
        auto runtimes = co_await service->onStrand(takeRuntimes(service));
        for (auto& [id, runtime] : runtimes)
            co_await runtime->client->close();
    }
};

}  // namespace corvane::terminal
