// The file-upload calls: authorise, upload and receive run as registered upload operations on the
// utility pool; the verdict is one short library call, made off the actor since the library
// writes and flushes the upload's ticket file for it.
#include "corvane/transport-bridge/file_upload_transport.hpp"

#include <memory>

#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport-bridge/controller.hpp"

namespace corvane::transport_bridge {

namespace {

// The record's JSON, or invalidResponse (nothing registered, nothing sent) when it is over
// `limit` bytes.
template <class Record>
std::string uploadPayloadWithin(const Record& record, std::size_t limit) {
    std::string encoded = json::encode(record);
    if (encoded.size() > limit) throw TransportBridgeError::invalidResponse();
    return encoded;
}

// Zeroes a shared text when the call that owns it ends, however it ends.
struct WipeUploadText {
    std::shared_ptr<std::string> text;
    ~WipeUploadText() { secureZero(text->data(), text->size()); }
};

}  // namespace

asio::awaitable<core::FileUploadGrant> TransportController::authorizeFileUpload(
    core::FileUploadManifest manifest, std::string expectedHostPin, std::stop_token task) {
    std::string encoded = uploadPayloadWithin(manifest, maximumUploadMetadataBytes);
    auto authorize = [encoded = std::move(encoded), expectedHostPin](const char* operationID) {
        return requireMember(std::move(decodeOperation(transportExports().authorizeFileUpload(
                                                           cBytes(encoded), cLength(encoded.size()),
                                                           expectedHostPin.c_str(), operationID))
                                           .fileUploadGrant));
    };
    co_return co_await fileUploadOperation("authorize", std::move(expectedHostPin),
                                           std::move(authorize), std::move(task));
}

asio::awaitable<core::FileUploadResult> TransportController::uploadFile(
    std::filesystem::path body, core::FileUploadManifest manifest, core::FileUploadGrant grant,
    std::string expectedHostPin, std::stop_token task) {
    // The grant's JSON holds the bearer token: the bridge neither logs nor keeps it, so its
    // buffer is zeroed once the call has returned, on every way out.
    auto encodedGrant = std::make_shared<std::string>(json::encode(grant));
    secureZero(grant.token.data(), grant.token.size());
    WipeUploadText wipe{encodedGrant};
    std::string encodedManifest = uploadPayloadWithin(manifest, maximumUploadMetadataBytes);
    if (encodedGrant->size() > maximumUploadMetadataBytes) {
        throw TransportBridgeError::invalidResponse();
    }
    auto upload = [encodedManifest = std::move(encodedManifest), encodedGrant, path = body.native(),
                   expectedHostPin](const char* operationID) {
        return requireMember(
            std::move(decodeOperation(transportExports().uploadFile(
                                          cBytes(encodedManifest), cLength(encodedManifest.size()),
                                          cBytes(*encodedGrant), cLength(encodedGrant->size()),
                                          path.c_str(), expectedHostPin.c_str(), operationID))
                          .fileUploadResult));
    };
    co_return co_await fileUploadOperation("upload", std::move(expectedHostPin), std::move(upload),
                                           std::move(task));
}

asio::awaitable<std::optional<core::FileUploadDelivery>> TransportController::receiveFileUpload(
    std::stop_token task) {
    auto receive = [](const char* operationID) {
        return decodeOperation(transportExports().receiveFileUpload(operationID))
            .fileUploadDelivery;
    };
    co_return co_await fileUploadOperation("receive", "", std::move(receive), std::move(task));
}

asio::awaitable<void> TransportController::completeFileUpload(std::string uploadID,
                                                              core::FileUploadResult result) {
    std::string encoded = uploadPayloadWithin(result, maximumUploadResultBytes);
    auto complete = [uploadID = std::move(uploadID), encoded = std::move(encoded)] {
        decodeOperation(transportExports().completeFileUpload(uploadID.c_str(), cBytes(encoded),
                                                              cLength(encoded.size())));
    };
    co_await blocking(QualityOfService::utility, std::move(complete));
}

}  // namespace corvane::transport_bridge
