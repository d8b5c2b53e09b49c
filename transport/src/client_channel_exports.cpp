// The phone's exports of the request channels: terminal commands and follows, presentation,
// recording and todo commands, and resumption registration. Exports that name a client operation
// run on the operation's session under its cancellation and finish it on every way out, except a
// follow, which keeps its operation from a successful begin to its end.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/client_channels.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/host_channels.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/remote_files.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"
#include "export_inputs.hpp"

using namespace corvane;
using namespace corvane::transport;

namespace {

// Command exports turn the caller's JSON bytes into a decoded command, run one session call under
// a time limit and answer with an envelope. The session comes either from a registered operation
// or, where no operation id is passed, from a borrow by host pin. A follow spans several calls:
// begin stores an open stream in a registry, each receive reads one record from it, and end
// removes it, closes it and finishes the operation. These calls may come from different threads,
// so lookups run under a lock and stream work runs outside it. Cleanup sits in destructors, which
// makes the order of declarations in each export matter.
constexpr std::chrono::seconds terminalCommandLimit{120};
constexpr std::chrono::seconds presentationCommandLimit{30};
constexpr std::chrono::seconds recordingCommandLimit{90};
constexpr std::chrono::seconds todoCommandLimit{30};
constexpr std::chrono::seconds remoteFileCommandLimit{30};
constexpr std::chrono::seconds resumptionRegistrationLimit{5};

// These limits count the JSON text as the caller passes it, before decoding. The session encodes
// the command again and checks that text against its channel's own limit.
constexpr std::size_t maximumPresentationCommandBytes = 1'048'576;
constexpr std::size_t maximumRecordingCommandBytes = 393'216;
constexpr std::size_t maximumTodoCommandBytes = 1'048'576;

// The phone's open follows by operation id. The mutex is never held while a record is read.
struct FollowRegistry {
    std::mutex mutex;
    // Shared ownership lets a reader go on using its stream after another thread has removed the
    // entry. A stream stays here after a failed or ended read, until it is ended or replaced.
    std::map<std::string, std::shared_ptr<TerminalFollowStream>, std::less<>> follows;
};

FollowRegistry& follows() {
    // Built on first use, which the language makes safe when several threads arrive together.
    static FollowRegistry registry;
    return registry;
}

// Whether `follow` is still the one stored under the operation id.
bool stillStored(const std::string& id, const std::shared_ptr<TerminalFollowStream>& follow) {
    std::lock_guard lock(follows().mutex);
    auto entry = follows().follows.find(id);
    // Comparing the pointer as well as the id matters: a second begin under the same id leaves an
    // entry in place, but with another stream.
    return entry != follows().follows.end() && entry->second == follow;
}

// The registered operation, or none.
std::shared_ptr<ClientOperation> findOperation(std::string_view operationID) {
    // The lock covers only the lookup. The returned pointer keeps the operation alive even if
    // another thread takes it out of the map afterwards.
    std::lock_guard lock(state().mutex);
    auto entry = state().operations.find(operationID);
    return entry == state().operations.end() ? nullptr : entry->second;
}

// Finishes an operation when the export leaves, unless kept.
struct FinishOnExit {
    std::string id;
    std::shared_ptr<ClientOperation> operation;
    // Set only by a follow that has begun; its operation must outlive the export so that later
    // receives can still find it.
    bool keep = false;
    ~FinishOnExit() {
        // An id that was not found leaves `operation` null, and then there is nothing to finish.
        if (operation && !keep) finishClientOperation(id, operation);
    }
};

// A copy of the caller's bytes, or none when the length is outside 1 to `limit`.
std::optional<SecureBuffer> copyBytes(const std::uint8_t* bytes, std::int32_t length,
                                      std::size_t limit) {
    // Null, zero and negative lengths are refused together with oversized ones, and the test for
    // less than 1 comes before the cast to an unsigned type. With a limit of 1'048'576, a length
    // of exactly 1'048'576 passes and 1'048'577 does not.
    if (bytes == nullptr || length < 1 || static_cast<std::size_t>(length) > limit)
        return std::nullopt;
    return SecureBuffer(ByteView(bytes, static_cast<std::size_t>(length)));
}

template <class Command>
std::optional<Command> decodeCommand(const SecureBuffer& bytes) {
    return json::tryDecode<Command>(asText(bytes.view()));
}

// Zeroes a decoded command's input bytes when the export leaves.
template <class Command>
struct WipeCommand {
    // A reference to the caller's optional, so this guard must be declared after it: it is then
    // destroyed first, while the command still exists. The export's result is already built by
    // that time, so the session call has finished with the data.
    std::optional<Command>& command;
    ~WipeCommand() {
        if (!command) return;
        // Command types other than the two named here pass through without any wiping, so a new
        // type that carries input bytes needs its own branch.
        if constexpr (std::is_same_v<Command, TerminalCommand>) command->wipeData();
        if constexpr (std::is_same_v<Command, RecordingCommand>) wipe(command->data);
    }
};

// Copies and decodes a command: the export's "too large" or "invalid" sentence on failure.
template <class Command>
std::optional<Command> takeCommand(const std::uint8_t* bytes, std::int32_t length,
                                   std::size_t limit, std::string_view tooLarge,
                                   std::string_view invalid, std::string& refusal) {
    // A null pointer or a length of zero also ends in the `tooLarge` sentence, because `copyBytes`
    // gives one answer for every refused length. `refusal` is written only on failure, so callers
    // test the returned optional and not the string.
    std::optional<SecureBuffer> copy = copyBytes(bytes, length, limit);
    if (!copy) {
        refusal = tooLarge;
        return std::nullopt;
    }
    std::optional<Command> command = decodeCommand<Command>(*copy);
    if (!command) refusal = invalid;
    return command;
}

// A raw JSON reply placed in its envelope member; every copy but the result is wiped.
char* replyResult(JsonRecord OperationResponse::*member, SecureBuffer reply) {
    OperationResponse response;
    response.*member = json::RawValue{std::string(asText(reply.view()))};
    return responseOKWiped(response);
}

// Runs a command on the borrowed session of `pin` under a limit the app cannot cancel.
template <class Run>
char* withBorrowedClient(const char* expectedHostPin, std::chrono::seconds limit, Run&& run) {
    // The pin selects the session here, and the session call checks it again against the connected
    // host before it sends a command. A borrow that fails returns before the release guard exists,
    // as there is nothing to give back.
    BorrowedClient borrowed;
    try {
        borrowed = borrowClient(copyText(expectedHostPin));
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
    struct Release {
        ReleaseSession& release;
        ~Release() {
            // An empty function would throw when called, hence the test.
            if (release) release();
        }
    } release{borrowed.release};
    // The clock starts once the session is borrowed, so time spent borrowing does not count
    // against the limit. Being declared after the release guard, the context is destroyed before
    // the session is given back.
    ContextAndCancel bounded = withTimeout(Context::background(), limit);
    try {
        return run(*borrowed.session, bounded.context);
    } catch (const CodedError& failure) {
        // The coded failure is caught first so that its code, such as the one for a busy host,
        // reaches the app beside the sentence; the handler below passes on a sentence alone.
        return responseErrorCode(failure.code(), failure.what());
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
}

// Runs a call on the operation's session under `limit` within its signal; operationFailure
// decides the envelope of a failure.
template <class Run>
char* withinOperation(const ClientOperation& operation, std::chrono::seconds limit, Run&& run) {
    // The limit is nested in the operation's own signal, so whichever ends first stops the call.
    // For a channel command, the end of this context cancels both directions of its stream.
    ContextAndCancel bounded = withTimeout(operation.signal.context, limit);
    try {
        return run(*operation.client, bounded.context);
    } catch (const Error& failure) {
        return operationFailure(operation, failure);
    }
}

}  // namespace

// ---- Terminals ------------------------------------------------------------------------------

extern "C" char* CorvaneTerminalCommand(const char* operationID, const uint8_t* command,
                                        int32_t commandLength, const char* expectedHostPin) {
    return guardedExport("CorvaneTerminalCommand", [&] {
        // Declared before the decoded command, so it is destroyed after it: the command's bytes
        // are wiped first, then the operation is finished.
        FinishOnExit finish{copyText(operationID), findOperation(copyText(operationID))};
        if (!finish.operation) return responseError(errOperationNotRegistered);
        std::string refusal;
        std::optional<TerminalCommand> decoded = takeCommand<TerminalCommand>(
            command, commandLength, maximumTerminalCommandBytes, errTerminalCommandTooLargeExport,
            errTerminalCommandInvalidExport, refusal);
        WipeCommand<TerminalCommand> wipeOnExit{decoded};
        if (!decoded) return responseError(refusal);
        const std::string pin = copyText(expectedHostPin);
        return withinOperation(*finish.operation, terminalCommandLimit,
                               [&](ClientSession& session, const Context& ctx) {
                                   return replyResult(&OperationResponse::terminalReply,
                                                      session.terminalCommand(ctx, pin, *decoded));
                               });
    });
}

extern "C" char* CorvaneBeginTerminalFollow(const char* operationID, const uint8_t* command,
                                            int32_t commandLength, const char* expectedHostPin) {
    return guardedExport("CorvaneBeginTerminalFollow", [&] {
        FinishOnExit finish{copyText(operationID), findOperation(copyText(operationID))};
        // An id that is no longer registered reads as a cancel here, as it does when receiving,
        // and not as the "not registered" error that the single commands give.
        if (!finish.operation) return responseErrorCode("canceled", errOperationCancelled);
        std::string refusal;
        std::optional<TerminalCommand> decoded = takeCommand<TerminalCommand>(
            command, commandLength, maximumTerminalCommandBytes, errTerminalCommandTooLargeExport,
            errTerminalCommandInvalidExport, refusal);
        WipeCommand<TerminalCommand> wipeOnExit{decoded};
        if (!decoded) return responseError(refusal);
        std::shared_ptr<TerminalFollowStream> opened;
        try {
            // The signal's context is passed without a time limit because the stream keeps
            // watching it and closes when it ends; a limit here would cut off a healthy follow.
            // The call returns once the command is written. A host too busy to read it does not
            // fail here: its answer surfaces at the first receive.
            opened = finish.operation->client->terminalFollow(finish.operation->signal.context,
                                                              copyText(expectedHostPin), *decoded);
        } catch (const Error& failure) {
            return operationFailure(*finish.operation, failure);
        }
        std::shared_ptr<TerminalFollowStream> replaced;
        {
            std::lock_guard lock(follows().mutex);
            // Indexing creates an empty slot for a new id, so `replaced` stays null unless a
            // follow was already open under it.
            std::shared_ptr<TerminalFollowStream>& slot = follows().follows[finish.id];
            replaced = std::exchange(slot, opened);
        }
        // Closed after the slot holds the new stream. A reader still waiting on the old one then
        // fails, finds a different stream stored and reports a cancel, not an interruption.
        if (replaced) replaced->close();
        finish.keep = true;  // until CorvaneEndTerminalFollow
        return responseOK();
    });
}

extern "C" char* CorvaneReceiveTerminalFollowRecord(const char* operationID) {
    return guardedExport("CorvaneReceiveTerminalFollowRecord", [&] {
        const std::string id = copyText(operationID);
        std::shared_ptr<ClientOperation> operation = findOperation(id);
        std::shared_ptr<TerminalFollowStream> follow;
        {
            // Taken only after `findOperation` has released the state lock, so the two mutexes are
            // never nested in this function. The copied pointer keeps the stream alive during the
            // read.
            std::lock_guard lock(follows().mutex);
            auto entry = follows().follows.find(id);
            if (entry != follows().follows.end()) follow = entry->second;
        }
        if (!operation || !follow) return responseErrorCode("canceled", errOperationCancelled);
        std::optional<Bytes> record;
        try {
            // Blocks until a whole record arrives or the read limit passes. The record comes back
            // without its four-byte length prefix; a prefix of 0, 0, 1, 4 announces 260 bytes.
            record = follow->next();
        } catch (const Error& failure) {
            // A follow ended from another thread while this read waited reads as cancelled.
            if (!stillStored(id, follow))
                return responseErrorCode("canceled", errOperationCancelled);
            // Neither the follow nor the operation is finished on a failed read; the app still has
            // to end the follow.
            return operationFailure(*operation, failure);
        }
        // No record means the stream ended cleanly between records. An end in the middle of a
        // record is thrown as an interruption and handled above.
        if (!record) {
            if (operation->signal.context.err() == ContextError::cancelled)
                return responseErrorCode("canceled", errOperationCancelled);
            return responseErrorCode("ended", errFollowEndedByHost);
        }
        OperationResponse response;
        response.terminalRecord = std::move(*record);
        return responseOKWiped(response);
    });
}

extern "C" void CorvaneEndTerminalFollow(const char* operationID) {
    guardedVoidExport("CorvaneEndTerminalFollow", [&] {
        // Works for an id without an open follow too: the operation, if still registered, is
        // finished all the same. A repeated call finds nothing left to close.
        const std::string id = copyText(operationID);
        std::shared_ptr<TerminalFollowStream> follow;
        {
            std::lock_guard lock(follows().mutex);
            auto entry = follows().follows.find(id);
            if (entry != follows().follows.end()) {
                follow = std::move(entry->second);
                follows().follows.erase(entry);
            }
        }
        // The entry is erased before the stream is closed. In the opposite order, a reader woken
        // by the close could still find its stream stored and report a failure where the follow
        // was simply ended.
        if (follow) follow->close();
        if (std::shared_ptr<ClientOperation> operation = findOperation(id))
            finishClientOperation(id, operation);
    });
}

// ---- Presentations, recordings, todos -------------------------------------------------------

extern "C" char* CorvanePresentationCommand(const uint8_t* command, int32_t commandLength,
                                            const char* expectedHostPin) {
    return guardedExport("CorvanePresentationCommand", [&] {
        std::string refusal;
        std::optional<PresentationCommand> decoded = takeCommand<PresentationCommand>(
            command, commandLength, maximumPresentationCommandBytes,
            errPresentationCommandTooLargeExport, errPresentationCommandInvalidExport, refusal);
        if (!decoded) return responseError(refusal);
        const std::string pin = copyText(expectedHostPin);
        // This export takes no operation id, so only the time limit or the session itself can end
        // the call early.
        return withBorrowedClient(expectedHostPin, presentationCommandLimit,
                                  [&](ClientSession& session, const Context& ctx) {
                                      return replyResult(
                                          &OperationResponse::presentationReply,
                                          session.presentationCommand(ctx, pin, *decoded));
                                  });
    });
}

extern "C" char* CorvaneRecordingCommand(const uint8_t* command, int32_t commandLength,
                                         const char* expectedHostPin) {
    return guardedExport("CorvaneRecordingCommand", [&] {
        std::string refusal;
        std::optional<RecordingCommand> decoded = takeCommand<RecordingCommand>(
            command, commandLength, maximumRecordingCommandBytes, errRecordingCommandTooLargeExport,
            errRecordingCommandInvalidExport, refusal);
        WipeCommand<RecordingCommand> wipeOnExit{decoded};
        if (!decoded) return responseError(refusal);
        const std::string pin = copyText(expectedHostPin);
        return withBorrowedClient(
            expectedHostPin, recordingCommandLimit,
            [&](ClientSession& session, const Context& ctx) {
                OperationResponse response;
                // The session returns a decoded reply, unlike the raw JSON of the other channels,
                // so it is encoded again here. A reply with `accepted` false still travels in an
                // OK envelope, except the "still working" one, which the session throws as a coded
                // failure.
                response.recordingReply =
                    json::RawValue{json::encode(session.recordingCommand(ctx, pin, *decoded))};
                return responseOK(std::move(response));
            });
    });
}

extern "C" char* CorvaneRemoteFileCommand(const uint8_t* command, int32_t commandLength,
                                          const char* expectedHostPin) {
    return guardedExport("CorvaneRemoteFileCommand", [&] {
        std::string refusal;
        std::optional<RemoteFileCommand> decoded = takeCommand<RemoteFileCommand>(
            command, commandLength, maximumRemoteFileCommandBytes,
            errRemoteFileCommandTooLargeExport, errRemoteFileCommandInvalidExport, refusal);
        // The command keeps its input as named raw values, for which `WipeCommand` has no branch.
        // Each value is wiped and the names are left; like the other guards, this one must follow
        // `decoded`.
        struct Wipe {
            std::optional<RemoteFileCommand>& command;
            ~Wipe() {
                if (command)
                    for (auto& [name, raw] : command->fields)
                        wipe(raw);
            }
        } wipeOnExit{decoded};
        if (!decoded) return responseError(refusal);
        const std::string pin = copyText(expectedHostPin);
        return withBorrowedClient(expectedHostPin, remoteFileCommandLimit,
                                  [&](ClientSession& session, const Context& ctx) {
                                      return replyResult(
                                          &OperationResponse::remoteFileReply,
                                          session.remoteFileCommand(ctx, pin, *decoded));
                                  });
    });
}

extern "C" char* CorvaneTodoCommand(const char* operationID, const uint8_t* command,
                                    int32_t commandLength, const char* expectedHostPin) {
    return guardedExport("CorvaneTodoCommand", [&] {
        // Looked up first so that every way out below finishes it, the refusals of the
        // command's own length and form included.
        FinishOnExit finish{copyText(operationID), findOperation(copyText(operationID))};
        std::string refusal;
        std::optional<TodoCommand> decoded = takeCommand<TodoCommand>(
            command, commandLength, maximumTodoCommandBytes, errTodoCommandTooLargeExport,
            errTodoCommandInvalidExport, refusal);
        if (!decoded) return responseError(refusal);
        // Checked after decoding, so a malformed command under an unknown id is answered with the
        // command's own refusal and not with this one.
        if (!finish.operation) return responseError(errOperationNotRegistered);
        const std::string pin = copyText(expectedHostPin);
        return withinOperation(*finish.operation, todoCommandLimit,
                               [&](ClientSession& session, const Context& ctx) {
                                   return replyResult(&OperationResponse::todoReply,
                                                      session.todoCommand(ctx, pin, *decoded));
                               });
    });
}

// ---- Resumption -----------------------------------------------------------------------------

extern "C" char* CorvaneRegisterResumption(const char* operationID, const char* publicKey,
                                           int32_t allowanceSeconds) {
    return guardedExport("CorvaneRegisterResumption", [&] {
        FinishOnExit finish{copyText(operationID), findOperation(copyText(operationID))};
        if (!finish.operation) return responseError(errOperationNotRegistered);
        const std::string key = copyText(publicKey);
        return withinOperation(*finish.operation, resumptionRegistrationLimit,
                               [&](ClientSession& session, const Context& ctx) {
                                   std::optional<ResumptionGrant> grant =
                                       session.registerResumption(ctx, key, allowanceSeconds);
                                   OperationResponse response;
                                   // Without a grant the envelope is still OK and simply leaves
                                   // `resumptionGrant` unset, so the app must test for the member
                                   // and not rely on success alone.
                                   if (grant)
                                       response.resumptionGrant =
                                           json::RawValue{json::encode(*grant)};
                                   return responseOK(std::move(response));
                               });
    });
}
