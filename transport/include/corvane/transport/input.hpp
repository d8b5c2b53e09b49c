// Remote input: the phone drives the Mac's pointer and keyboard and asks for a few window and
// system actions. It writes one `InputEvent` at a time on a long-lived "CVI1" stream; the host
// checks it, hands it to the host app as an `InputRequest` and writes back exactly one `InputAck`
// per event on the same stream, in event order.
//
// Both directions frame each value as an input record: a 4-byte big-endian length of 1 to 1024
// and that many bytes of JSON (the writer adds one newline, counted in the length).
//
// The host keeps one lease per controller (the client id of the connection): the newest input
// stream of a controller wins, and whenever a controller's stream is superseded, ends, goes
// silent or loses its source, the host app receives a synthetic "release-all" event for it before
// any further event of it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/context.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/secure_buffer.hpp"

namespace corvane::quic {
class Stream;
}

namespace corvane::transport {

// ---- Limits ---------------------------------------------------------------------------------

inline constexpr std::size_t inputRecordHeaderBytes = 4;
inline constexpr std::size_t maximumInputRecordBytes = 1024;  // the JSON body, newline included
inline constexpr double maximumPointerDelta = 2048;
inline constexpr double maximumScrollDelta = 8192;
inline constexpr std::size_t maximumInputTextBytes = 256;
inline constexpr std::size_t maximumInputSourceIDBytes = 128;
inline constexpr std::size_t maximumInputErrorCodeBytes = 64;
inline constexpr std::size_t inputEventQueueCapacity = 256;
inline constexpr std::size_t inputAckQueueCapacity = 256;
inline constexpr std::chrono::seconds inputPendingLimit{2};  // acceptance to acknowledgement
inline constexpr std::chrono::seconds inputQueueWait{1};     // for room in the event queue
inline constexpr std::chrono::seconds inputSilenceLimit{6};  // then the controller is released
inline constexpr std::chrono::seconds inputSilenceCheck{1};  // how often silence is looked for

inline constexpr std::string_view releaseAllAction = "release-all";

// ---- Records --------------------------------------------------------------------------------

struct PointerInput {
    std::string action;  // "move", "down", "up", "scroll", "center"; "release-all" from the host
    double deltaX = 0;
    double deltaY = 0;
    std::string button;  // "left", "middle" or "right" for "down" and "up"
    double scrollX = 0;
    double scrollY = 0;
    std::uint32_t clickCount = 0;

    bool operator==(const PointerInput&) const = default;
    static constexpr auto jsonFields() {
        using S = PointerInput;
        return std::tuple{json::field("action", &S::action),
                          json::field("deltaX", &S::deltaX),
                          json::field("deltaY", &S::deltaY),
                          json::field("button", &S::button, json::omitEmpty),
                          json::field("scrollX", &S::scrollX),
                          json::field("scrollY", &S::scrollY),
                          json::field("clickCount", &S::clickCount)};
    }
};

struct KeyboardInput {
    std::uint32_t hidUsage = 0;  // Keyboard/Keypad page usage, 0 for text
    bool pressed = false;
    std::string text;

    bool operator==(const KeyboardInput&) const = default;
    static constexpr auto jsonFields() {
        using S = KeyboardInput;
        return std::tuple{json::field("hidUsage", &S::hidUsage),
                          json::field("pressed", &S::pressed), json::field("text", &S::text)};
    }
};

// "bring-forward" or "return-to-background" for a window; "spotlight-search" or "wake" for the
// system.
struct InputAction {
    std::string action;

    bool operator==(const InputAction&) const = default;
    static constexpr auto jsonFields() {
        using S = InputAction;
        return std::tuple{json::field("action", &S::action)};
    }
};

struct InputEvent {
    std::string sourceID;  // the source the phone believes it drives; may be empty
    std::uint64_t sequence = 0;
    std::uint64_t clientMonotonicTimeNS = 0;
    std::optional<PointerInput> pointer;
    std::optional<KeyboardInput> keyboard;
    std::optional<InputAction> window;
    std::optional<InputAction> system;

    bool operator==(const InputEvent&) const = default;
    static constexpr auto jsonFields() {
        using S = InputEvent;
        return std::tuple{json::field("sourceID", &S::sourceID, json::omitEmpty),
                          json::field("sequence", &S::sequence),
                          json::field("clientMonotonicTimeNS", &S::clientMonotonicTimeNS),
                          json::field("pointer", &S::pointer),
                          json::field("keyboard", &S::keyboard),
                          json::field("window", &S::window),
                          json::field("system", &S::system)};
    }
};

// An event as the host app takes it. A release-all has no request id and no source.
struct InputRequest {
    std::string requestID;
    std::string controllerID;
    std::string sourceID;  // the source selected on the connection when the event was accepted
    InputEvent event;

    bool operator==(const InputRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = InputRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("controllerID", &S::controllerID),
                          json::field("sourceID", &S::sourceID), json::field("event", &S::event)};
    }
};

// Where the pointer is within the source, each coordinate a fraction of its extent.
struct PointerPosition {
    double x = 0;
    double y = 0;

    bool operator==(const PointerPosition&) const = default;
    static constexpr auto jsonFields() {
        using S = PointerPosition;
        return std::tuple{json::field("x", &S::x), json::field("y", &S::y)};
    }
};

struct InputAck {
    std::uint64_t sequence = 0;
    bool posted = false;
    std::string errorCode;  // empty exactly when posted
    std::string sourceID;
    std::optional<PointerPosition> pointerPosition;

    bool operator==(const InputAck&) const = default;
    static constexpr auto jsonFields() {
        using S = InputAck;
        return std::tuple{json::field("sequence", &S::sequence), json::field("posted", &S::posted),
                          json::field("errorCode", &S::errorCode, json::omitEmpty),
                          json::field("sourceID", &S::sourceID, json::omitEmpty),
                          json::field("pointerPosition", &S::pointerPosition)};
    }
};

// ---- Rules ----------------------------------------------------------------------------------

bool validPointerInput(const PointerInput& pointer);
bool validKeyboardInput(const KeyboardInput& keyboard);
// The phone's event: a well-formed source id, non-zero sequence and time, and exactly one valid
// part. "release-all" never passes.
bool validInputEvent(const InputEvent& event);
bool validPointerPosition(const PointerPosition& position);
bool validInputAck(const InputAck& ack);
// At most 64 bytes without NUL, CR or LF.
bool validInputErrorCode(std::string_view code);

// ---- Records on the stream ------------------------------------------------------------------

// The body length a record header announces. Throws Error "input record length is invalid" for
// 0 or more than 1024.
std::size_t inputRecordBodyLength(const std::array<std::uint8_t, inputRecordHeaderBytes>& header);
// A whole record (header and body) for the value. Throws Error "input record encoding failed".
SecureBuffer encodeInputRecord(const InputEvent& event);
SecureBuffer encodeInputRecord(const InputAck& ack);
// The checked value of one record body; none when it does not decode or breaks its rules.
std::optional<InputEvent> decodeInputEvent(ByteView body);
std::optional<InputAck> decodeInputAck(ByteView body);

// Reads one record and gives its body. Throws Error "input record length is invalid", or "input
// record read failed" when the stream ends or fails first.
SecureBuffer readInputRecord(const Context& ctx, quic::Stream& stream);
// Writes one encoded record; the record is zeroed afterwards. Throws Error "input record write
// failed".
void writeInputRecord(const Context& ctx, quic::Stream& stream, SecureBuffer record);

}  // namespace corvane::transport
