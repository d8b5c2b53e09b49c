// A scripted background service for the app's program tests: it listens on the control socket
// of this user's runtime folder, lets in only the program named by --peer, answers each selector
// given by --answer SELECTOR SNAPSHOT-JSON with that snapshot, refuses each given by --refuse
// SELECTOR SENTENCE with the sentence, never answers any other, and appends every selector it
// receives to the --log file. It runs until it is stopped.
#include <asio/io_context.hpp>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "corvane/platform/actor.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/service-protocol/protocol.hpp"

namespace {

using namespace corvane;

asio::awaitable<SecureBuffer> frame(std::string text) {
    co_return SecureBuffer(asBytes(std::string_view(text)));
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path peer;
    std::filesystem::path logPath;
    std::map<std::string, std::string> answers;
    std::map<std::string, std::string> refusals;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--peer" && i + 1 < argc) peer = argv[++i];
        if (option == "--log" && i + 1 < argc) logPath = argv[++i];
        if (option == "--answer" && i + 2 < argc) {
            answers[argv[i + 1]] = argv[i + 2];
            i += 2;
        }
        if (option == "--refuse" && i + 2 < argc) {
            refusals[argv[i + 1]] = argv[i + 2];
            i += 2;
        }
    }
    asio::io_context io;
    const auto server = local_ipc::Server::listen(
        io.get_executor(), local_ipc::controlSocketPath(), local_ipc::acceptExecutables({peer}),
        [&](local_ipc::Peer, SecureBuffer request) -> asio::awaitable<SecureBuffer> {
            const local_ipc::Request decoded = local_ipc::decodeRequest(
                request.view(),
                service_protocol::signatures(service_protocol::Protocol::serviceControl));
            const std::string selector(decoded.selector);
            std::ofstream(logPath, std::ios::app) << selector << "\n";
            if (const auto refusal = refusals.find(selector); refusal != refusals.end())
                co_return co_await frame(R"({"error":)" + json::encode(refusal->second) + "}");
            const auto answer = answers.find(selector);
            if (answer == answers.end()) co_await sleepFor(std::chrono::hours(24));
            co_return co_await frame(R"({"data":)" + json::encode(answer->second) + "}");
        });
    io.run();
}
