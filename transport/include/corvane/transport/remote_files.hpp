// Remote files: a phone's file command travels on a "CVF1" stream to the host's remote file
// queue, the app side's reply comes back on it, and a reply that hands out a document body has its
// transfer members turned into a grant. The body then moves over HTTPS on the upload server, at
// "/files/" plus the command's id, with the grant's token as bearer.
//
// Lock order: the upload server's lock only to look up, make or drop tickets; then a ticket's
// lock for a whole request, under which only the session server's lock is taken (filesAllowed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

inline constexpr std::size_t maximumRemoteFileMembers = 12;
inline constexpr std::size_t maximumRemoteFileMemberBytes = 8192;
inline constexpr std::size_t maximumRemoteFileCommandBytes = 1'048'576;
inline constexpr std::size_t maximumRemoteFileReplyBytes = 1'048'576;

inline constexpr std::int64_t maximumRemoteFileTransferBytes = 262'144'000;
inline constexpr std::int64_t maximumRemoteFileUploadBytes = 2'097'152;
inline constexpr std::size_t maximumRemoteFileTickets = 512;
inline constexpr std::chrono::seconds remoteFileTicketLifetime{1800};
inline constexpr std::size_t remoteFileDownloadPieceBytes = 262'144;
inline constexpr std::size_t remoteFileUploadPieceBytes = 1'048'576;
inline constexpr std::chrono::seconds remoteFilePieceWriteTimeout{30};

inline constexpr std::chrono::seconds remoteFileHandshakeTimeout{10};
inline constexpr std::chrono::seconds remoteFileReplyHeadTimeout{30};

// Whether the transport carries the command: a known action, at most 12 members, only the
// action's members besides "action" and "id", every member's raw text at most 8192 bytes, and an
// upper-case UUID id for every action but "locations", "list" and "info". Member values other
// than "action" and "id" are not looked at.
bool validRemoteFileCommand(const RemoteFileCommand& command);

// The right to move one document body, as the phone receives it in the reply's "grant".
struct RemoteFileGrant {
    std::string id;
    std::int64_t port = 0;
    std::string token;
    Bytes certificate;  // the host certificate, DER
    std::int64_t bytes = 0;
    std::string sha256;
    bool upload = false;

    static constexpr auto jsonFields() {
        using S = RemoteFileGrant;
        return std::tuple{
            json::field("id", &S::id),        json::field("port", &S::port),
            json::field("token", &S::token),  json::field("certificate", &S::certificate),
            json::field("bytes", &S::bytes),  json::field("sha256", &S::sha256),
            json::field("upload", &S::upload)};
    }
};

// How "/files/" reads its request. The upload offset header: a decimal integer, none unless the
// whole text is one. The download offset: the query's first "offset" (a leading "+" allowed), 0
// when missing or not a decimal integer, the end of the 64-bit range when beyond it. The bearer
// token: what follows "Bearer " in the Authorization header, none without it.
std::optional<std::int64_t> remoteFileUploadOffset(std::string_view text);
std::int64_t remoteFileDownloadOffset(std::string_view target);
std::optional<std::string_view> remoteFileBearerToken(std::optional<std::string_view> header);

// The handler of "CVF1" streams, served by addChannelRoutes, and its prompt handler.
void handleRemoteFileStream(StreamCall& call);
std::optional<StreamHandOver> offerRemoteFileCommand(const PromptStreamCall& call);

}  // namespace corvane::transport
