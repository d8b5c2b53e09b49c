// Hands arbitrary bytes to the host as the app side's reply to a remote file command. A reply
// without a transfer file passes unchanged; one with a transfer file comes back as an object whose
// transfer members became one grant for this command, with a 43-character token; anything else is
// refused with the transport's error or a JSON decoding error.
#include <corvane/platform/clock.hpp>
#include <corvane/platform/json.hpp>
#include <corvane/transport/error.hpp>
#include <corvane/transport/identity.hpp>
#include <corvane/transport/remote_files.hpp>
#include <corvane/transport/server.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace transport = corvane::transport;
namespace json = corvane::json;

namespace {

constexpr std::string_view transferMembers[] = {"transferPath", "transferBytes", "transferSHA256",
                                                "transferUpload"};

bool namesATransferFile(const json::Value& root) {
    const std::optional<json::Value> path = root.find("transferPath");
    return path && path->isString() && !path->asString().empty();
}

// A host with uploads on, on a manual clock that moves past the tickets' lifetime now and then,
// so that tickets made by earlier inputs expire instead of filling the table.
struct Host {
    corvane::ManualClock clock;
    std::shared_ptr<transport::Server> server;

    Host() {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() /
            ("corvane-fuzz-remote-file-" + std::to_string(::getpid()));
        transport::ServerOptions options;
        options.enableFileUploads = true;
        options.uploadDirectory = folder.string();
        server = transport::Server::start(transport::generateIdentity(clock), 0, std::move(options),
                                          {}, clock);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Host host;
    static int inputs = 0;
    if (++inputs % 256 == 0)
        host.clock.advance(transport::remoteFileTicketLifetime + std::chrono::seconds(1));
    static const std::string owner = "phone-1";
    static const std::string id = "0F8E3A52-1B2C-4D5E-8F90-A1B2C3D4E5F6";
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    std::string out;
    try {
        out = host.server->authorizeRemoteFileTransfer(reply, owner, id);
    } catch (const transport::Error&) {
        return 0;
    } catch (const json::DecodeError&) {
        return 0;
    }
    const json::Document given = json::Document::parse(reply);
    if (!namesATransferFile(given.root())) {
        if (out != reply) std::abort();
        return 0;
    }
    const json::Document granted = json::Document::parse(out);
    const json::Value root = granted.root();
    if (!root.isObject()) std::abort();
    for (std::string_view member : transferMembers) {
        if (root.find(member)) std::abort();
    }
    const std::optional<json::Value> grant = root.find("grant");
    if (!grant || !grant->isObject()) std::abort();
    const std::optional<json::Value> token = grant->find("token");
    const std::optional<json::Value> grantID = grant->find("id");
    const std::optional<json::Value> bytes = grant->find("bytes");
    if (!token || !token->isString() || token->asString().size() != 43) std::abort();
    if (!grantID || !grantID->isString() || grantID->asString() != id) std::abort();
    if (!bytes || bytes->asInt64() < 0 ||
        bytes->asInt64() > transport::maximumRemoteFileTransferBytes)
        std::abort();
    return 0;
}
