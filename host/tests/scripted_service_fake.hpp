// A scripted service on the control socket, in this process: a fake of the states the real
// service never reaches (silence, provisioning, degraded saving, refusals on demand).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/service-protocol/protocol.hpp"
#include "corvane/service-protocol/snapshot.hpp"

namespace corvane::host {

using namespace std::chrono_literals;

// A scripted service: answers each selector with its snapshot, or never when it has none.
class ScriptedServiceFake {
  public:
    // Starts listening at once. The handler keeps a pointer to this object, so the fake must not
    // be moved; it reads the maps on each request, so a test may fill them after construction.
    ScriptedServiceFake(TestExecutor& test, const std::filesystem::path& socketPath) {
        // Only this test's own executable is accepted as a peer, so the client has to run from the
        // same binary.
        const auto self = std::filesystem::canonical("/proc/self/exe");
        server_ = local_ipc::Server::listen(
            test.executor(), socketPath, local_ipc::acceptExecutables({self}),
            [this](local_ipc::Peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
                local_ipc::Request decoded = local_ipc::decodeRequest(
                    request.view(),
                    service_protocol::signatures(service_protocol::Protocol::serviceControl));
                const std::string selector(decoded.selector);
                // Recorded before an outcome is chosen, so refused and unanswered requests count
                // too.
                received.push_back(selector);
                if (selector == service_protocol::selector::provisionHostIdentity) {
                    const SecureBuffer& identity = std::get<SecureBuffer>(decoded.arguments.at(0));
                    provisioned.emplace_back(identity.view().begin(), identity.view().end());
                }
                // A refusal wins over a delay and an answer, and is sent without waiting.
                if (const auto refusal = refusals.find(selector); refusal != refusals.end()) {
                    const std::string frame =
                        std::string(R"({"error":)") + json::encode(refusal->second) + "}";
                    co_return SecureBuffer(asBytes(std::string_view(frame)));
                }
                if (const auto delay = delays.find(selector); delay != delays.end())
                    co_await sleepFor(delay->second);
                // Looked up after the delay, so a test can still add or change the answer during
                // it. Without one the request stays open for 24 hours; a test must not let the
                // clock get that far, as the code below needs an answer.
                const auto answer = answers.find(selector);
                if (answer == answers.end()) co_await sleepFor(24h);
                // Encoded twice on purpose: the snapshot becomes JSON text, and that text becomes
                // a JSON string, so data holds a string and not an object.
                const std::string frame =
                    std::string(R"({"data":)") + json::encode(json::encode(answer->second)) + "}";
                co_return SecureBuffer(asBytes(std::string_view(frame)));
            });
    }

    std::map<std::string, service_protocol::ServiceSnapshot> answers;
    std::map<std::string, std::string> refusals;             // answered with the service's sentence
    std::map<std::string, std::chrono::nanoseconds> delays;  // waited before the answer
    std::vector<std::string> received;
    std::vector<std::string> provisioned;

    std::ptrdiff_t count(std::string_view selector) const {
        return std::ranges::count(received, selector);
    }

  private:
    // Declared last so that it is destroyed first, before the maps and lists its handler uses.
    std::unique_ptr<local_ipc::Server> server_;
};

}  // namespace corvane::host
