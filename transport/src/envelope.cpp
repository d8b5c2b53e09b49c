/*
 * Builds the C strings that the exports hand back: an OperationResponse is encoded to JSON, copied
 * into malloc'd memory for the caller, and the temporary text is wiped. Failures step down to
 * simpler answers, from a coded error to a plain one to a fixed text, so no exception leaves these
 * functions. A caller can still get null, when the last allocation fails.
 */
#include "corvane/transport/envelope.hpp"

#include <cstdlib>
#include <cstring>

#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/secret.hpp"

namespace corvane::transport {

namespace {

// Large enough for the whole text, so that growing it leaves no stale copy of a secret member.
std::size_t encodedSizeEstimate(const OperationResponse& response) {
    return 256 + response.error.size() * 6 + response.identity.size() * 4 / 3 +
           (response.host ? response.host->text.size() : 0);
}

// The envelope as JSON, or nullopt when it has no JSON form.
std::optional<std::string> encode(const OperationResponse& response) {
    std::string text;
    try {
        text.reserve(encodedSizeEstimate(response));
        json::Writer writer(text);
        json::encodeInto(writer, response);
    } catch (const std::exception&) {
        wipe(text);
        return std::nullopt;
    }
    return text;
}

char* fallbackError() noexcept {
    return copyResult(fallbackErrorText.data(), fallbackErrorText.size());
}

}  // namespace

// The copy comes from malloc and must be released with free, as CorvaneFreeResult does. Returns
// null when the allocation fails.
char* copyResult(const void* bytes, std::size_t length) noexcept {
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    // Empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0) std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

char* bytesResult(std::span<std::uint8_t> bytes) noexcept {
    char* result = copyResult(bytes.data(), bytes.size());
    // Runs even when the copy failed, so the source bytes are gone on either outcome.
    secureZero(bytes.data(), bytes.size());
    return result;
}

char* bytesResult(std::string& text) noexcept {
    char* result = copyResult(text.data(), text.size());
    wipe(text);
    return result;
}

char* responseOK(OperationResponse response) noexcept {
    response.ok = true;
    std::optional<std::string> text = encode(response);
    // Wiping before text is checked covers a failed encoding too.
    wipe(response.identity);
    if (response.host) wipe(response.host->text);  // may hold the invitation token
    if (!text) return responseError("Transport response encoding failed");
    return bytesResult(*text);
}

char* responseOKWiped(OperationResponse& response) noexcept {
    response.ok = true;
    std::optional<std::string> text = encode(response);
    // The inner apply turns the field descriptors into references to this response's members, and
    // the outer one runs wipeMember over them. JsonRecord and Bytes members are wiped in the
    // caller's own object; other types keep their values.
    std::apply(
        [](auto&... fields) {
            auto wipeMember = [](auto& member) {
                using Member = std::remove_cvref_t<decltype(member)>;
                if constexpr (std::is_same_v<Member, JsonRecord>) {
                    if (member) wipe(member->text);
                } else if constexpr (std::is_same_v<Member, Bytes>) {
                    wipe(member);
                }
            };
            (wipeMember(fields), ...);
        },
        std::apply([&](const auto&... fields) { return std::tie(response.*(fields.member)...); },
                   OperationResponse::jsonFields()));
    if (!text) return responseError("Transport response encoding failed");
    return bytesResult(*text);
}

char* responseOK() noexcept {
    // Built once: the datagram exports answer with it thousands of times a second.
    static const std::optional<std::string> okText = [] {
        OperationResponse response;
        response.ok = true;
        return encode(response);
    }();
    if (!okText) return responseError("Transport response encoding failed");
    // The caller frees what it gets, so it needs a copy; the static text must survive for the next
    // call.
    return copyResult(okText->data(), okText->size());
}

char* responseError(std::string_view message) noexcept {
    try {
        OperationResponse response;
        response.error = std::string(message);
        std::optional<std::string> text = encode(response);
        if (!text) return fallbackError();
        return bytesResult(*text);
    } catch (...) {
        return fallbackError();
    }
}

char* responseErrorCode(std::string_view code, std::string_view message) noexcept {
    try {
        OperationResponse response;
        response.error = std::string(message);
        response.errorCode = std::string(code);
        std::optional<std::string> text = encode(response);
        // Tries again without the code, so the caller still gets the message.
        if (!text) return responseError(message);
        return bytesResult(*text);
    } catch (...) {
        return responseError(message);
    }
}

// An expired wait gets its own code and a fixed sentence, and message is ignored; any other end
// gives message without a code.
char* receiveErrorResponse(ContextError endedBy, std::string_view message) noexcept {
    if (endedBy == ContextError::expired)
        return responseErrorCode("receive-idle", "No pending request");
    return responseError(message);
}

}  // namespace corvane::transport
