// The connecting side's clipboard and application menu calls.
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "corvane/transport-bridge/sentences.hpp"

namespace corvane::transport_bridge {

namespace {

// The most bytes of update JSON the library takes.
constexpr std::uint64_t maximumEncodedClipboardBytes = 29360128;  // 28 MiB

// The base64 length of the update's file data, a lower bound of its JSON's length.
std::uint64_t encodedFileBytes(const RemoteClipboardUpdate& update) {
    std::uint64_t total = 0;
    if (update.files) {
        // Base64 turns each started group of 3 bytes into 4 characters, so every file is rounded
        // up on its own: 4 bytes give (4 + 2) / 3 * 4 = 8.
        for (const RemoteClipboardFile& file : *update.files)
            total += (file.data.size() + 2) / 3 * 4;
    }
    return total;
}

// Zeroes the encoded update however the call ends: it carries clipboard content.
struct WipeEncodedClipboard {
    std::string& encoded;
    ~WipeEncodedClipboard() { secureZero(encoded.data(), encoded.size()); }
};

}  // namespace

asio::awaitable<std::optional<RemoteClipboardUpdate>> TransportController::fetchClipboard(
    std::string expectedHostPin) {
    auto fetch = [expectedHostPin = std::move(expectedHostPin)] {
        // The result stays empty when the answer carries no clipboard update, and that is not
        // treated as an error here.
        return decodeOperation(transportExports().fetchClipboard(expectedHostPin.c_str()))
            .clipboardUpdate;
    };
    co_return co_await blocking(QualityOfService::userInitiated, std::move(fetch));
}

asio::awaitable<void> TransportController::sendClipboardUpdate(RemoteClipboardUpdate update,
                                                               std::string expectedHostPin) {
    // Borrows the update by reference, which holds only because the check is awaited to its end
    // before the update is moved into the send job.
    auto check = [&update] {
        if (!update.isValid()) {
            throw TransportBridgeError::operationFailed(std::string(clipboardContentRefused));
        }
        // Refuses hopeless updates before any JSON is built. One file of 22020096 bytes encodes to
        // exactly 29360128 and passes; one byte more gives 29360132 and is refused. Names and JSON
        // syntax are not counted, so an update that passes can still encode to more than the
        // limit.
        if (encodedFileBytes(update) > maximumEncodedClipboardBytes) {
            throw TransportBridgeError::operationFailed(
                std::string(transport::errClipboardUpdateTooLarge));
        }
    };
    co_await onActor(std::move(check));
    // The job owns its copies of the update and the pin, so nothing in it refers back to the
    // caller's arguments.
    auto send = [update = std::move(update), expectedHostPin = std::move(expectedHostPin)] {
        std::string encoded = json::encode(update);
        // Declared after the string it refers to, so it is destroyed first and wipes the bytes
        // while they still exist, also when decodeOperation throws.
        WipeEncodedClipboard wipe{encoded};
        decodeOperation(transportExports().sendClipboardUpdate(
            cBytes(encoded), cLength(encoded.size()), expectedHostPin.c_str()));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(send));
}

asio::awaitable<RemoteApplicationMenuSnapshot> TransportController::fetchApplicationMenu(
    std::string expectedHostPin) {
    auto fetch = [expectedHostPin = std::move(expectedHostPin)] {
        // Unlike the clipboard fetch, a menu answer without its snapshot is an error, not an empty
        // result.
        return requireMember(std::move(
            decodeOperation(transportExports().fetchApplicationMenu(expectedHostPin.c_str()))
                .applicationMenu));
    };
    co_return co_await blocking(QualityOfService::userInitiated, std::move(fetch));
}

asio::awaitable<void> TransportController::invokeApplicationMenu(std::string sessionID,
                                                                 std::string itemID,
                                                                 std::string expectedHostPin) {
    auto invoke = [sessionID = std::move(sessionID), itemID = std::move(itemID),
                   expectedHostPin = std::move(expectedHostPin)] {
        decodeOperation(transportExports().invokeApplicationMenu(sessionID.c_str(), itemID.c_str(),
                                                                 expectedHostPin.c_str()));
    };
    co_await blocking(QualityOfService::userInitiated, std::move(invoke));
}

}  // namespace corvane::transport_bridge
