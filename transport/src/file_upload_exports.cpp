// The file-upload exports: the registry of upload operations (each id serves one call, stops
// when cancelled, when its pin's session stops or at its own limit), the phone's grant request
// and upload, and the Mac's receive and complete.
#include <algorithm>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/client_operations.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/file_uploads.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/remote_files.hpp"
#include "corvane/transport/sentences.hpp"
#include "corvane/transport/server.hpp"
#include "corvane/transport/upload_records.hpp"
#include "export_inputs.hpp"

namespace corvane::transport {

namespace {

// Total lifetime of "authorize" and "receive" operations, counted from registration and not from
// the call that claims them.
constexpr std::chrono::seconds uploadOperationLimit{35};
// The same for "upload" operations, 31 minutes, since they carry the file body.
// CorvaneTransferRemoteFile claims that kind too and so gets this limit.
constexpr std::chrono::seconds uploadBodyOperationLimit{1860};
// Added to the limit before the registry entry is dropped: 35 + 5 = 40 seconds, or 1860 + 5 = 1865
// for an upload.
constexpr std::chrono::seconds uploadOperationGrace{5};
// Longest single wait for a delivery. It is shorter than the operation's own limit, so an idle
// receive returns early with an empty answer.
constexpr std::chrono::seconds receiveUploadLimit{5};
// Applies to a manifest and a grant separately, not to their sum.
constexpr std::size_t maximumUploadMetadataBytes = 131072;
constexpr std::size_t maximumUploadResultBytes = 65536;

// Adds an unclaimed operation to the registry, with its deadline already running, or throws and
// leaves the registry as it was. A later export call must present the same id, kind and pin to
// claim it.
void registerFileUploadOperation(const std::string& id, const std::string& kind,
                                 const std::string& pin) {
    if (id.size() != operationIDLength ||
        (kind != "authorize" && kind != "upload" && kind != "receive")) {
        throw CodedError("invalid", std::string(errUploadOperationInvalid));
    }
    // A "receive" must come without a pin and the other kinds must have one. For "upload" with an
    // empty pin this compares false with true and throws.
    if ((kind == "receive") != pin.empty()) {
        throw CodedError("invalid", std::string(errUploadOperationSession));
    }
    ProcessState& process = state();
    std::lock_guard lock(process.mutex);
    // An id stays taken while its call is still running and becomes free again once
    // finishFileUploadOperation has removed it.
    if (process.fileUploads.contains(id)) {
        throw CodedError("busy", std::string(errUploadOperationRegistered));
    }
    // The session must exist before work is registered for it. This failure is a plain Error, so
    // the caller sees a sentence without a code.
    if (!pin.empty()) {
        auto client = process.clients.find(pin);
        if (client == process.clients.end() || !client->second.client) {
            throw Error(std::string(errClientNotRunning));
        }
    }
    const Clock& clock = *process.fileUploadClock;
    const auto limit = kind == "upload" ? uploadBodyOperationLimit : uploadOperationLimit;
    // The timer starts out empty because its callback needs a pointer to the finished operation.
    // That pointer is weak: a shared one would let the operation's own timer keep it alive.
    auto operation = std::make_shared<FileUploadOperation>(FileUploadOperation{
        kind, pin, withTimeout(Context::background(clock), limit), false, ClockTimer()});
    // Unused, it goes a little after its limit.
    operation->timer =
        clock.callAt(clock.monotonicNow() + limit + uploadOperationGrace,
                     [id, weak = std::weak_ptr<FileUploadOperation>(operation)] {
                         // The operation may already be finished and released, and then nothing is
                         // left to do.
                         std::shared_ptr<FileUploadOperation> expired = weak.lock();
                         if (!expired) return;
                         {
                             std::lock_guard lock(state().mutex);
                             auto entry = state().fileUploads.find(id);
                             // Comparing the pointer matters because the id may have been finished
                             // and registered again; matching by id alone would remove the newer
                             // operation.
                             if (entry != state().fileUploads.end() && entry->second == expired) {
                                 state().fileUploads.erase(entry);
                             }
                         }
                         // Also reaches an operation that a call has claimed and is still running.
                         // It comes after the lock is released, so code woken by the cancel does
                         // not find the mutex held by this thread.
                         expired->signal.cancel();
                     });
    process.fileUploads.emplace(id, std::move(operation));
}

// Claims a registered operation for one call. A wrong id, kind or pin gives the same error, while
// a second claim gives "busy".
std::shared_ptr<FileUploadOperation> takeFileUploadOperation(const std::string& id,
                                                             std::string_view kind,
                                                             const std::string& pin) {
    std::lock_guard lock(state().mutex);
    auto entry = state().fileUploads.find(id);
    if (entry == state().fileUploads.end() || entry->second->kind != kind ||
        entry->second->pin != pin) {
        throw CodedError("invalid", std::string(errUploadOperationNotRegistered));
    }
    if (entry->second->claimed) throw CodedError("busy", std::string(errUploadOperationRunning));
    // The entry stays in the map after the claim, so that CorvaneCancelFileUploadOperation can
    // still find a running call by its id.
    entry->second->claimed = true;
    return entry->second;
}

// Ends an operation after its call: removes the entry, stops the expiry timer and cancels the
// signal. The entry may already be gone if the timer fired first.
void finishFileUploadOperation(const std::string& id,
                               const std::shared_ptr<FileUploadOperation>& operation) {
    ClockTimer timer;
    {
        std::lock_guard lock(state().mutex);
        auto entry = state().fileUploads.find(id);
        if (entry != state().fileUploads.end() && entry->second == operation) {
            state().fileUploads.erase(entry);
        }
        // Moved out under the lock but cancelled after it. The timer's callback takes the same
        // mutex, so a cancel that waited for a running callback would deadlock here.
        timer = std::move(operation->timer);
    }
    timer.cancel();
    operation->signal.cancel();
}

// Claims the operation and finishes it on every way out of `body`.
template <typename Body>
char* withFileUploadOperation(const char* operationID, std::string_view kind,
                              const std::string& pin, Body&& body) {
    const std::string id = copyText(operationID);
    std::shared_ptr<FileUploadOperation> operation;
    // A refused claim returns before Finish exists. Otherwise a second call with a busy id would
    // finish the operation of the call that is still running.
    try {
        operation = takeFileUploadOperation(id, kind, pin);
    } catch (const CodedError& error) {
        return responseErrorCode(error.code(), error.what());
    }
    // The destructor runs on a return and on an exception alike. It holds references, so id and
    // operation must be declared before it and outlive it.
    struct Finish {
        const std::string& id;
        const std::shared_ptr<FileUploadOperation>& operation;
        ~Finish() { finishFileUploadOperation(id, operation); }
    } finish{id, operation};
    return body(*operation);
}

// The envelope of an upload failure: its code and sentence.
char* uploadFailureEnvelope() noexcept {
    // Works only inside a catch block: elsewhere current_exception gives null, which must not be
    // rethrown.
    const std::exception_ptr failure = std::current_exception();
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        // The code comes from a search through the whole failure chain, while the sentence is that
        // of the outermost exception.
        return responseErrorCode(fileUploadErrorCode(failure), error.what());
    } catch (...) {
        return responseErrorCode("io", "upload failed");
    }
}

// A JSON input of 1 to `limit` bytes, copied so that the caller's buffer and the copy can be
// wiped; none when the length is outside that range.
std::optional<SecureBuffer> copyUploadInput(const uint8_t* bytes, int32_t length,
                                            std::size_t limit) {
    // The length is known to be positive before the cast, so a negative value cannot turn into a
    // huge size. The limit itself is allowed: with 131072, that many bytes pass and 131073 do not.
    if (bytes == nullptr || length < 1 || static_cast<std::size_t>(length) > limit) {
        return std::nullopt;
    }
    return SecureBuffer{ByteView(bytes, static_cast<std::size_t>(length))};
}

// Gives nullopt when the text does not decode as a Record. Callers clear the input right after
// decoding and go on using the record, so a Record must not hold views into it.
template <typename Record>
std::optional<Record> decodeUploadInput(const SecureBuffer& input) {
    return json::tryDecode<Record>(asText(input.view()));
}

}  // namespace

}  // namespace corvane::transport

using namespace corvane;
using namespace corvane::transport;

// Must come before the export that does the work, which claims the operation by this id. Catching
// CodedError first keeps its code in the answer.
extern "C" char* CorvaneBeginFileUploadOperation(const char* operationID, const char* kind,
                                                 const char* pin) {
    return guardedExport("CorvaneBeginFileUploadOperation", [&] {
        try {
            registerFileUploadOperation(copyText(operationID), copyText(kind), copyText(pin));
        } catch (const CodedError& error) {
            return responseErrorCode(error.code(), error.what());
        } catch (const Error& error) {
            return responseError(error.what());
        }
        return responseOK();
    });
}

// Signals the operation but leaves it registered. If it is cancelled before being claimed, a later
// call can still claim it and then runs with a cancelled context; that call or the expiry timer
// removes the entry. An unknown id is ignored.
extern "C" void CorvaneCancelFileUploadOperation(const char* operationID) {
    const std::string id = copyText(operationID);
    std::shared_ptr<FileUploadOperation> operation;
    {
        std::lock_guard lock(state().mutex);
        auto entry = state().fileUploads.find(id);
        if (entry == state().fileUploads.end()) return;
        // The shared pointer keeps the operation alive after the lock is released, even if its
        // call finishes in the meantime.
        operation = entry->second;
    }
    operation->signal.cancel();
}

// Claims an "authorize" operation, decodes the manifest, borrows the pin's client session and asks
// the host for a grant, which goes back as JSON in the envelope.
extern "C" char* CorvaneAuthorizeFileUpload(const uint8_t* manifest, int32_t manifestLength,
                                            const char* expectedHostPin, const char* operationID) {
    return guardedExport("CorvaneAuthorizeFileUpload", [&] {
        const std::string pin = copyText(expectedHostPin);
        return withFileUploadOperation(
            operationID, "authorize", pin, [&](FileUploadOperation& operation) {
                std::optional<SecureBuffer> input =
                    copyUploadInput(manifest, manifestLength, maximumUploadMetadataBytes);
                if (!input) {
                    return responseErrorCode("invalid", errUploadMetadataTooLargeExport);
                }
                std::optional<FileUploadManifest> decoded =
                    decodeUploadInput<FileUploadManifest>(*input);
                // Cleared before the decoding is checked, so the raw copy goes on the failure path
                // as well.
                input->clear();
                if (!decoded) return responseErrorCode("invalid", errUploadMetadataInvalidExport);
                BorrowedClient borrowed;
                try {
                    borrowed = borrowClient(pin);
                } catch (const Error&) {
                    return responseErrorCode(uploadCodeUnavailable, errUploadConnectFirst);
                }
                try {
                    FileUploadGrant grant = borrowed.session->authorizeFileUpload(
                        operation.signal.context, pin, *decoded);
                    OperationResponse response;
                    response.fileUploadGrant = json::RawValue{json::encode(grant)};
                    // The encoded grant in response is a separate copy, so wiping this token does
                    // not damage the answer.
                    secureZero(grant.token.data(), grant.token.size());
                    // The by-value responseOK wipes only the identity and host text; this one
                    // wipes the other JSON records as well.
                    return responseOKWiped(response);
                } catch (...) {
                    return uploadFailureEnvelope();
                }
            });
    });
}

// Claims an "upload" operation and sends the file at bodyPath with a grant, in the JSON form that
// CorvaneAuthorizeFileUpload encodes. The grant goes in its own operation, as each id serves one
// kind.
extern "C" char* CorvaneUploadFile(const uint8_t* manifest, int32_t manifestLength,
                                   const uint8_t* grant, int32_t grantLength, const char* bodyPath,
                                   const char* expectedHostPin, const char* operationID) {
    return guardedExport("CorvaneUploadFile", [&] {
        const std::string pin = copyText(expectedHostPin);
        return withFileUploadOperation(
            operationID, "upload", pin, [&](FileUploadOperation& operation) {
                std::optional<SecureBuffer> manifestInput =
                    copyUploadInput(manifest, manifestLength, maximumUploadMetadataBytes);
                std::optional<SecureBuffer> grantInput =
                    copyUploadInput(grant, grantLength, maximumUploadMetadataBytes);
                std::optional<FileUploadManifest> decodedManifest;
                std::optional<FileUploadGrant> decodedGrant;
                // Neither input is decoded unless both have an acceptable length. An oversized one
                // therefore gets the same "invalid" answer as malformed JSON, not a sentence of
                // its own.
                if (manifestInput && grantInput) {
                    decodedManifest = decodeUploadInput<FileUploadManifest>(*manifestInput);
                    decodedGrant = decodeUploadInput<FileUploadGrant>(*grantInput);
                }
                if (manifestInput) manifestInput->clear();
                if (grantInput) grantInput->clear();
                // Wipes the decoded token on each way out from here on, including the early
                // returns below. It refers to decodedGrant, so that must be declared first.
                struct WipeGrant {
                    std::optional<FileUploadGrant>& grant;
                    ~WipeGrant() {
                        if (grant) secureZero(grant->token.data(), grant->token.size());
                    }
                } wipeGrant{decodedGrant};
                if (!decodedManifest || !decodedGrant) {
                    return responseErrorCode("invalid", errUploadMetadataInvalidExport);
                }
                BorrowedClient borrowed;
                try {
                    borrowed = borrowClient(pin);
                } catch (const Error&) {
                    return responseErrorCode(uploadCodeUnavailable, errUploadConnectFirst);
                }
                const std::string& expected = borrowed.session->expectedHostPin();
                // The borrowed session must expect the same host pin that the caller named. A
                // mismatch gets the same answer as having no session, and the comparison takes
                // constant time so that its duration does not show where the pins differ.
                if (pin.empty() || !constantTimeEqual(asBytes(pin), asBytes(expected))) {
                    return responseErrorCode(uploadCodeUnavailable, errUploadConnectFirst);
                }
                try {
                    FileUploadResult result =
                        borrowed.session->uploadFile(operation.signal.context, *decodedManifest,
                                                     copyText(bodyPath), *decodedGrant);
                    OperationResponse response;
                    response.fileUploadResult = json::RawValue{json::encode(result)};
                    return responseOK(std::move(response));
                } catch (...) {
                    return uploadFailureEnvelope();
                }
            });
    });
}

// Transfers one remote file under a decoded RemoteFileGrant. The operation must have been begun as
// "upload", there being no kind of its own, and failures after the claim are answered with a
// sentence only, without a code.
extern "C" char* CorvaneTransferRemoteFile(const uint8_t* grant, int32_t grantLength,
                                           const char* localPath, const char* expectedHostPin,
                                           const char* operationID) {
    return guardedExport("CorvaneTransferRemoteFile", [&] {
        const std::string pin = copyText(expectedHostPin);
        return withFileUploadOperation(
            operationID, "upload", pin, [&](FileUploadOperation& operation) {
                std::optional<SecureBuffer> input =
                    copyUploadInput(grant, grantLength, maximumUploadMetadataBytes);
                std::optional<RemoteFileGrant> decoded;
                if (input) decoded = decodeUploadInput<RemoteFileGrant>(*input);
                if (input) input->clear();
                // Set up before the check on decoded, so that the token is wiped on refusals as
                // well as after the transfer.
                struct WipeGrant {
                    std::optional<RemoteFileGrant>& grant;
                    ~WipeGrant() {
                        if (grant) secureZero(grant->token.data(), grant->token.size());
                    }
                } wipeGrant{decoded};
                if (!decoded) return responseError(errDocumentGrantInvalidExport);
                BorrowedClient borrowed;
                try {
                    borrowed = borrowClient(pin);
                } catch (const Error&) {
                    return responseError(errTransferConnectFirst);
                }
                const std::string& expected = borrowed.session->expectedHostPin();
                if (pin.empty() || !constantTimeEqual(asBytes(pin), asBytes(expected)))
                    return responseError(errTransferConnectFirst);
                try {
                    borrowed.session->transferRemoteFile(operation.signal.context, *decoded,
                                                         copyText(localPath));
                } catch (const std::exception& error) {
                    return responseError(error.what());
                }
                return responseOK();
            });
    });
}

// Waits briefly for one upload delivery on the current host. Even an empty answer uses up the
// operation, so asking again takes a new CorvaneBeginFileUploadOperation.
extern "C" char* CorvaneReceiveFileUpload(const char* operationID) {
    return guardedExport("CorvaneReceiveFileUpload", [&] {
        // The empty pin matches what registration demands of "receive" operations.
        return withFileUploadOperation(
            operationID, "receive", std::string(), [&](FileUploadOperation& operation) {
                std::shared_ptr<Server> host;
                try {
                    host = currentHost();
                } catch (const Error& error) {
                    return responseErrorCode(uploadCodeUnavailable, error.what());
                }
                // Nested in the operation's context, so the wait ends at whichever comes first: 5
                // seconds, the operation's limit or a cancel.
                auto wait = withTimeout(operation.signal.context, receiveUploadLimit);
                try {
                    FileUploadDelivery delivery = host->receiveFileUpload(wait.context);
                    OperationResponse response;
                    response.fileUploadDelivery = json::RawValue{json::encode(delivery)};
                    return responseOK(std::move(response));
                } catch (const ContextEndedError& error) {
                    // Nothing arrived in time: the host application asks again.
                    if (error.reason() == ContextError::expired) return responseOK();
                    // Reached for a cancelled wait, which fileUploadErrorCode reports as
                    // "canceled".
                    return uploadFailureEnvelope();
                } catch (...) {
                    return uploadFailureEnvelope();
                }
            });
    });
}

// Reports the outcome of a delivered upload to the current host. It claims no operation: the
// upload is named by uploadID alone, so no registered limit or cancel applies here.
extern "C" char* CorvaneCompleteFileUpload(const char* uploadID, const uint8_t* result,
                                           int32_t resultLength) {
    return guardedExport("CorvaneCompleteFileUpload", [&] {
        std::optional<SecureBuffer> input =
            copyUploadInput(result, resultLength, maximumUploadResultBytes);
        std::optional<FileUploadResult> decoded;
        if (input) decoded = decodeUploadInput<FileUploadResult>(*input);
        if (input) input->clear();
        // Covers a missing, oversized or undecodable result alike, before the host is looked up.
        if (!decoded) return responseErrorCode("invalid", errUploadResultInvalidExport);
        std::shared_ptr<Server> host;
        try {
            host = currentHost();
        } catch (const Error& error) {
            return responseErrorCode(uploadCodeUnavailable, error.what());
        }
        try {
            host->completeFileUpload(copyText(uploadID), *decoded, true);
        } catch (...) {
            return uploadFailureEnvelope();
        }
        return responseOK();
    });
}
