// The host's request channels: terminals (with their follow stream), presentations, recordings,
// todos and remote files. A phone opens one stream per command, starting with the channel's magic;
// the host checks the command's shape and the sender, hands it to the app side through the
// channel's host request queue and writes the app side's one reply back on the stream.
//
// Commands are an "action" plus the members of that action. The transport checks only their shape
// (known action, allowed member names, sizes, id form) and passes every member through as the raw
// JSON text it arrived as (re-encoded compactly); what a command asks for is the app side's
// business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/request_queue.hpp"
#include "corvane/transport/sentences.hpp"

namespace corvane::transport {

// ---- Commands -------------------------------------------------------------------------------

// Members of a command: name to the member's raw JSON text. "action" and any typed member are in
// it too.
using CommandFields = std::map<std::string, std::string, std::less<>>;

// A command of an action and its members, with no typed member but the action: the presentation
// and todo commands.
struct ActionCommand {
    std::string action;
    CommandFields fields;

    bool operator==(const ActionCommand&) const = default;
    // A JSON object; "action", when present, must be a string.
    static ActionCommand fromJson(json::Value value);
    // The members of `fields`, with "action" taken from `action`.
    void toJson(json::Writer& writer) const;
};
using PresentationCommand = ActionCommand;
using TodoCommand = ActionCommand;

// A terminal command: the action, the terminal session id and the input bytes of "input" travel
// as typed members; typed members win over stale raw ones when encoded (an empty id gives no
// "id", present data gives "data", also when empty).
struct TerminalCommand {
    std::string action;
    std::string id;
    std::optional<Bytes> data;
    CommandFields fields;

    bool operator==(const TerminalCommand&) const = default;
    static TerminalCommand fromJson(json::Value value);
    void toJson(json::Writer& writer) const;
    // Overwrites the input bytes, typed and raw, with zeros.
    void wipeData() noexcept;
};

// A remote-file command: the action, the document id as a typed member, and the rest raw.
struct RemoteFileCommand {
    std::string action;
    std::string id;
    CommandFields fields;

    static RemoteFileCommand fromJson(json::Value value);
    void toJson(json::Writer& writer) const;
};

struct RecordingDescriptor {
    std::string id;
    std::int64_t createdUnix = 0;
    double durationSeconds = 0;
    std::int64_t byteCount = 0;
    std::string sha256;
    std::string note;

    static constexpr auto jsonFields() {
        using S = RecordingDescriptor;
        return std::tuple{json::field("id", &S::id, json::defaulted),
                          json::field("createdUnix", &S::createdUnix, json::defaulted),
                          json::field("durationSeconds", &S::durationSeconds, json::defaulted),
                          json::field("byteCount", &S::byteCount, json::defaulted),
                          json::field("sha256", &S::sha256, json::defaulted),
                          json::field("note", &S::note, json::defaulted)};
    }
};

struct RecordingCommand {
    std::string action;
    std::string id;
    std::optional<RecordingDescriptor> descriptor;
    std::optional<std::int64_t> offset;  // a present 0 is written
    Bytes data;
    std::optional<std::string> note;

    static constexpr auto jsonFields() {
        using S = RecordingCommand;
        return std::tuple{json::field("action", &S::action, json::defaulted),
                          json::field("id", &S::id, json::defaulted),
                          json::field("descriptor", &S::descriptor),
                          json::field("offset", &S::offset),
                          json::field("data", &S::data, json::omitEmpty),
                          json::field("note", &S::note)};
    }
};

struct RecordingReceipt {
    std::string id;
    std::int64_t byteCount = 0;
    std::string sha256;
    std::string moviePath;

    static constexpr auto jsonFields() {
        using S = RecordingReceipt;
        return std::tuple{json::field("id", &S::id, json::defaulted),
                          json::field("byteCount", &S::byteCount, json::defaulted),
                          json::field("sha256", &S::sha256, json::defaulted),
                          json::field("moviePath", &S::moviePath, json::defaulted)};
    }
};

// The recording channel's typed reply; other members of the app side's text are dropped.
struct RecordingReply {
    bool accepted = false;
    std::optional<std::int64_t> offset;
    std::optional<RecordingReceipt> receipt;
    std::string error;

    static constexpr auto jsonFields() {
        using S = RecordingReply;
        return std::tuple{json::field("accepted", &S::accepted, json::defaulted),
                          json::field("offset", &S::offset), json::field("receipt", &S::receipt),
                          json::field("error", &S::error, json::omitEmpty)};
    }
};

// Limits of terminal commands, in bytes.
inline constexpr std::size_t maximumTerminalDataBytes = 1'048'576;
inline constexpr std::size_t maximumTerminalMemberBytes = 4096;
inline constexpr std::size_t maximumTerminalDataMemberBytes = 1'398'106;  // quoted base64 of 1 MiB
inline constexpr std::size_t maximumTerminalCommandMemberBytes = 1'572'864;
inline constexpr std::size_t maximumTerminalMembers = 16;

inline constexpr std::size_t maximumPresentationMembers = 8;
inline constexpr std::size_t maximumPresentationTextBytes = 786'432;
inline constexpr std::size_t maximumPresentationStateBytes = 65'536;
inline constexpr std::size_t maximumPresentationMemberBytes = 4096;

inline constexpr std::size_t maximumRecordingNoteBytes = 16'384;
inline constexpr std::size_t maximumRecordingAppendBytes = 262'144;
inline constexpr std::int64_t maximumRecordingBytes = 2'147'483'648;
inline constexpr std::int64_t maximumRecordingCreatedUnix = 253'402'300'799;  // end of year 9999
inline constexpr double maximumRecordingSeconds = 902;

// An upper-case UUID: terminal session ids and recording ids.
bool validRecordingID(std::string_view id);
// Lower-case hexadecimal SHA-256.
bool validRecordingHash(std::string_view hash);

bool validTerminalCommand(const TerminalCommand& command);
bool validPresentationCommand(const ActionCommand& command);
bool validTodoCommand(const ActionCommand& command);
bool validRecordingNote(std::string_view note);
bool validRecordingCommand(const RecordingCommand& command);

// ---- Queues ---------------------------------------------------------------------------------

using TerminalRequest = HostRequest<TerminalCommand>;
using PresentationRequest = HostRequest<PresentationCommand>;
using TodoRequest = HostRequest<TodoCommand>;
using RemoteFileRequest = HostRequest<RemoteFileCommand>;
using RecordingRequest = HostRequest<RecordingCommand>;

using TerminalQueue = HostRequestQueue<TerminalRequest, json::RawValue>;
using PresentationQueue = HostRequestQueue<PresentationRequest, json::RawValue>;
using TodoQueue = HostRequestQueue<TodoRequest, json::RawValue>;
using RemoteFileQueue = HostRequestQueue<RemoteFileRequest, json::RawValue>;
using RecordingQueue = HostRequestQueue<RecordingRequest, RecordingReply>;

// The channel's own answer to "activity".
inline constexpr std::string_view activityAnswer = R"({"accepted":true})";
// The result envelope's errorCodes of a command the host was too busy to read, of one the app side
// took but did not answer within the limit, and of one whose stream the host ended without a reply.
inline constexpr std::string_view hostBusyCode = "host-busy";
inline constexpr std::string_view hostStillWorkingCode = "host-still-working";
inline constexpr std::string_view hostNoAnswerCode = "host-timeout";

// ---- Terminal follows -----------------------------------------------------------------------

inline constexpr std::size_t maximumFollowsPerClient = 8;
inline constexpr std::size_t maximumFollowRecordBytes = 1'048'576;
inline constexpr std::chrono::seconds terminalFollowTakeLimit{5};
inline constexpr std::chrono::seconds terminalFollowIdleTimeout{60};
inline constexpr std::chrono::seconds terminalFollowSendTimeout{30};
inline constexpr std::chrono::seconds terminalFollowWriteTimeout{30};

struct TerminalFollow;

// The request queues and the live terminal follows of one server. The queues are built with
// their fixed limits when the server starts.
class HostChannels {
  public:
    // `clock` times the follows' sends; the server's own.
    explicit HostChannels(const Clock& clock);
    ~HostChannels();
    HostChannels(const HostChannels&) = delete;
    HostChannels& operator=(const HostChannels&) = delete;

    RemoteFileQueue remoteFileRequests{remoteFileQueueLimits};
    PresentationQueue presentationRequests{presentationQueueLimits};
    TodoQueue todoRequests{todoQueueLimits};
    TerminalQueue terminalRequests{terminalQueueLimits};
    RecordingQueue recordingRequests{recordingQueueLimits};

    // Hands one record to the follow's writer, waiting until it takes it (at most 30 s). Errors:
    // errFollowRecordSize (checked first), errFollowEnded, errFollowStalled. The record is the
    // writer's once taken, and wiped here otherwise.
    std::optional<Error> sendTerminalFollowRecord(std::string_view id, Bytes record);
    // Ends the follow before its next record; an unknown id is ignored.
    void finishTerminalFollow(std::string_view id);
    // Follows now running for that client, over all its connections.
    std::size_t followCount(std::string_view clientID) const;

    // Registers a follow of `controller` under `id`; none when it already has the most allowed.
    std::shared_ptr<TerminalFollow> registerTerminalFollow(const std::string& id,
                                                           const std::string& controller);
    // Ends the follow and forgets it, unless the id now names another follow.
    void unregisterTerminalFollow(const std::string& id,
                                  const std::shared_ptr<TerminalFollow>& follow);

  private:
    std::shared_ptr<TerminalFollow> terminalFollow(std::string_view id) const;

    const Clock& clock_;
    mutable std::mutex followMutex_;  // a leaf; guards follows_ only
    std::map<std::string, std::shared_ptr<TerminalFollow>, std::less<>> follows_;
};

// The stream handlers of the request channels, to be served under their magics, and their prompt
// handlers, which hand a whole command straight to an app-side receive that waits for one.
void handleTerminalStream(StreamCall& call);
void handlePresentationStream(StreamCall& call);
void handleRecordingStream(StreamCall& call);
void handleTodoStream(StreamCall& call);
std::optional<StreamHandOver> offerTerminalCommand(const PromptStreamCall& call);
std::optional<StreamHandOver> offerPresentationCommand(const PromptStreamCall& call);
std::optional<StreamHandOver> offerRecordingCommand(const PromptStreamCall& call);
std::optional<StreamHandOver> offerTodoCommand(const PromptStreamCall& call);

// Adds the request channels to `routes`, leaving magics that already have a handler alone.
void addChannelRoutes(ServerRoutes& routes);

}  // namespace corvane::transport
