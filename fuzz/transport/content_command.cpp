// Decodes a content command as the host does, with its document strictly, and runs the checks
// that need no host: the message checks, the document's validation and the command's digest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/transport/delivery_content.hpp"
#include "corvane/transport/delivery_notifications.hpp"
#include "corvane/transport/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::transport;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ContentCommand command;
    try {
        command = decodeContentCommand(text);
    } catch (const Error&) {
        return 0;
    } catch (const InteractionError&) {
        return 0;
    }
    try {
        validateMessage(command);
    } catch (const Error&) {
    }
    if (command.document) {
        try {
            command.document->validate();
        } catch (const InteractionError&) {
        }
    }
    try {
        interactionDigest(command);
    } catch (const corvane::json::EncodeError&) {
    }
    return 0;
}
