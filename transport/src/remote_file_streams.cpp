// The remote file channel ("CVF1") on the host: the command's shape check, and the handler that
// queues a checked command for the app side and turns the transfer members of its reply into a
// grant before writing it.
#include <map>
#include <set>

#include "channel_relay.hpp"
#include "corvane/transport/remote_files.hpp"

namespace corvane::transport {

namespace {

// The members each action may carry besides "action" and "id", and whether it needs an id.
struct RemoteFileAction {
    std::set<std::string_view> members;
    bool needsID = true;
};

const std::map<std::string_view, RemoteFileAction>& remoteFileActions() {
    static const std::map<std::string_view, RemoteFileAction> actions{
        {"locations", {{}, false}},
        {"list", {{"path", "offset", "hidden", "query", "sort"}, false}},
        {"info", {{"path"}, false}},
        {"download", {{"path"}}},
        {"prepareSave", {{"path", "expectedRevision", "resolvedPath", "bytes", "sha256"}}},
        {"commit", {{}}},
        {"receipt", {{}}},
        {"createFile", {{"path"}}},
        {"createFolder", {{"path"}}},
        {"move", {{"path", "destination"}}},
        {"trash", {{"path"}}},
    };
    return actions;
}

}  // namespace

bool validRemoteFileCommand(const RemoteFileCommand& command) {
    auto action = remoteFileActions().find(command.action);
    if (action == remoteFileActions().end()) return false;
    if (command.fields.size() > maximumRemoteFileMembers) return false;
    for (const auto& [name, raw] : command.fields) {
        if (name != "action" && name != "id" && !action->second.members.contains(name))
            return false;
        if (raw.size() > maximumRemoteFileMemberBytes) return false;
    }
    return !action->second.needsID || validRecordingID(command.id);
}

namespace {

std::optional<RemoteFileCommand> decodeRemoteFileCommand(ByteView bytes) {
    std::optional<RemoteFileCommand> command = json::tryDecode<RemoteFileCommand>(asText(bytes));
    if (!command || !validRemoteFileCommand(*command)) return std::nullopt;
    return command;
}

// Turns the transfer members of the app side's reply to the command `commandID` into a grant.
struct GrantTransfer {
    Server& server;
    std::shared_ptr<const std::string> commandID;
    void operator()(const std::string& clientID, std::string& reply) const {
        std::string granted;
        try {
            granted = server.authorizeRemoteFileTransfer(reply, clientID, *commandID);
        } catch (const std::exception&) {
            granted = std::string(remoteFileTransferRefusal);
        }
        wipe(reply);
        reply = std::move(granted);
    }
};

}  // namespace

void handleRemoteFileStream(StreamCall& call) {
    auto commandID = std::make_shared<std::string>();
    auto decode = [&](ByteView bytes) {
        std::optional<RemoteFileCommand> command = decodeRemoteFileCommand(bytes);
        if (command) *commandID = command->id;
        return command;
    };
    auto noDivert = [](const std::string&, RemoteFileCommand&, InFlightSlot&) { return false; };
    detail::relayRequest(call, call.server.channels().remoteFileRequests, decode, noDivert,
                         GrantTransfer{call.server, commandID});
}

std::optional<StreamHandOver> offerRemoteFileCommand(const PromptStreamCall& call) {
    auto commandID = std::make_shared<std::string>();
    auto decode = [&](ByteView bytes) {
        std::optional<RemoteFileCommand> command = decodeRemoteFileCommand(bytes);
        if (command) *commandID = command->id;
        return command;
    };
    return detail::offerRequest(
        call, call.server.channels().remoteFileRequests, decode,
        [](const RemoteFileCommand&) { return true; }, GrantTransfer{call.server, commandID});
}

}  // namespace corvane::transport
