// The requests a phone parks in the host's feature queues, as the host takes them: the pending
// request's id (passed back unchanged to answer it; for a terminal follow also the follow's id),
// the paired phone that sent it, and its command. Commands of the features not typed here are
// kept as their JSON.
#pragma once

#include <string>
#include <tuple>

#include "corvane/core/recording_records.hpp"
#include "corvane/core/remote_file_records.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/terminal/command.hpp"

namespace corvane::transport_bridge {

template <class Command>
struct RemoteFeatureRequest {
    std::string requestID;
    std::string controllerID;
    Command command;

    bool operator==(const RemoteFeatureRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteFeatureRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("controllerID", &S::controllerID),
                          json::field("command", &S::command)};
    }
};

using RemoteTerminalRequest = RemoteFeatureRequest<terminal::TerminalCommand>;
using RemoteTodoRequest = RemoteFeatureRequest<json::RawValue>;
using RemotePresentationRequest = RemoteFeatureRequest<json::RawValue>;
using RemoteRecordingRequest = RemoteFeatureRequest<core::RecordingCommand>;
using RemoteFileRequest = RemoteFeatureRequest<core::RemoteFileCommand>;

}  // namespace corvane::transport_bridge
