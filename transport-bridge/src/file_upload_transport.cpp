// The file-upload calls: authorise, upload and receive run as registered upload operations on the
// utility pool; the verdict is one short library call, made off the actor since the library
// writes and flushes the upload's ticket file for it.
#include "corvane/transport-bridge/file_upload_transport.hpp"

#include "corvane/core/secret.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "encoded_within.hpp"

namespace corvane::transport_bridge {

asio::awaitable<core::FileUploadGrant> TransportController::authorizeFileUpload(
    core::FileUploadManifest manifest, std::string expectedHostPin, std::stop_token task) {
    std::string encoded = encodedWithin(manifest, maximumUploadMetadataBytes);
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
    // The grant's JSON holds the bearer token: the bridge neither logs nor keeps it, so it is
    // written into zeroing memory (room for any grant within the limit, so that it never moves)
    // and wiped when the call ends, on every way out (the call's own copy too: a cancelled call
    // may still be running in the library when this frame ends).
    const core::SecretText encodedGrant =
        core::SecretText::encoded(grant, maximumUploadMetadataBytes + 1);
    secureZero(grant.token.data(), grant.token.size());
    std::string encodedManifest = encodedWithin(manifest, maximumUploadMetadataBytes);
    if (encodedGrant.size() > maximumUploadMetadataBytes) {
        throw TransportBridgeError::invalidResponse();
    }
    auto upload = [encodedManifest = std::move(encodedManifest), encodedGrant, path = body.native(),
                   expectedHostPin](const char* operationID) {
        return requireMember(
            std::move(decodeOperation(transportExports().uploadFile(
                                          cBytes(encodedManifest), cLength(encodedManifest.size()),
                                          cBytes(encodedGrant.view()), cLength(encodedGrant.size()),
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
    std::string encoded = encodedWithin(result, maximumUploadResultBytes);
    auto complete = [uploadID = std::move(uploadID), encoded = std::move(encoded)] {
        decodeOperation(transportExports().completeFileUpload(uploadID.c_str(), cBytes(encoded),
                                                              cLength(encoded.size())));
    };
    co_await blocking(QualityOfService::utility, std::move(complete));
}

}  // namespace corvane::transport_bridge
