// Remote input: one pointer, keyboard, window or system action of a phone, the host's queued
// request for it, and the acknowledgement the phone gets back.
//
// These records check the JSON shape only. Which events are valid (one part per event, the
// pointer and key limits, rising sequences) is the transport library's rule, applied when it
// sends and when it receives an event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "corvane/platform/json.hpp"

namespace corvane::transport_bridge {

// One input action of a client.
struct RemoteInputEvent {
    struct Pointer {
        enum class Action { center, move, down, up, scroll, releaseAll };
        enum class Button { left, middle, right };

        Action action = Action::center;
        double deltaX = 0;
        double deltaY = 0;
        std::optional<Button> button;
        double scrollX = 0;
        double scrollY = 0;
        std::uint32_t clickCount = 0;

        bool operator==(const Pointer&) const = default;
        static constexpr auto jsonFields() {
            using S = Pointer;
            return std::tuple{
                json::field("action", &S::action),        json::field("deltaX", &S::deltaX),
                json::field("deltaY", &S::deltaY),        json::field("button", &S::button),
                json::field("scrollX", &S::scrollX),      json::field("scrollY", &S::scrollY),
                json::field("clickCount", &S::clickCount)};
        }
    };

    // A key press or release (text empty), or text to type (hidUsage 0, pressed true).
    struct Keyboard {
        std::uint32_t hidUsage = 0;  // usage id on the HID Keyboard/Keypad page (0x07)
        bool pressed = false;
        std::string text;

        bool operator==(const Keyboard&) const = default;
        static constexpr auto jsonFields() {
            using S = Keyboard;
            return std::tuple{json::field("hidUsage", &S::hidUsage),
                              json::field("pressed", &S::pressed), json::field("text", &S::text)};
        }
    };

    struct Window {
        enum class Action { bringForward, returnToBackground };
        Action action = Action::bringForward;

        bool operator==(const Window&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("action", &Window::action)};
        }
    };

    struct System {
        enum class Action { spotlightSearch, wake };
        Action action = Action::spotlightSearch;

        bool operator==(const System&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("action", &System::action)};
        }
    };

    // Absent or empty: the source selected on the client's connection.
    std::optional<std::string> sourceID;
    std::uint64_t sequence = 0;
    std::uint64_t clientMonotonicTimeNS = 0;
    std::optional<Pointer> pointer;
    std::optional<Keyboard> keyboard;
    std::optional<Window> window;
    std::optional<System> system;

    RemoteInputEvent() = default;
    // The arguments come in this order, with sourceID third, though it is the first member.
    RemoteInputEvent(std::uint64_t sequence, std::uint64_t clientMonotonicTimeNS,
                     std::optional<std::string> sourceID, std::optional<Pointer> pointer,
                     std::optional<Keyboard> keyboard, std::optional<Window> window,
                     std::optional<System> system);

    bool operator==(const RemoteInputEvent&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteInputEvent;
        return std::tuple{json::field("sourceID", &S::sourceID),
                          json::field("sequence", &S::sequence),
                          json::field("clientMonotonicTimeNS", &S::clientMonotonicTimeNS),
                          json::field("pointer", &S::pointer),
                          json::field("keyboard", &S::keyboard),
                          json::field("window", &S::window),
                          json::field("system", &S::system)};
    }
};

constexpr auto jsonEnumValues(RemoteInputEvent::Pointer::Action) {
    using A = RemoteInputEvent::Pointer::Action;
    return std::array{std::pair{A::center, std::string_view("center")},
                      std::pair{A::move, std::string_view("move")},
                      std::pair{A::down, std::string_view("down")},
                      std::pair{A::up, std::string_view("up")},
                      std::pair{A::scroll, std::string_view("scroll")},
                      std::pair{A::releaseAll, std::string_view("release-all")}};
}

constexpr auto jsonEnumValues(RemoteInputEvent::Pointer::Button) {
    using B = RemoteInputEvent::Pointer::Button;
    return std::array{std::pair{B::left, std::string_view("left")},
                      std::pair{B::middle, std::string_view("middle")},
                      std::pair{B::right, std::string_view("right")}};
}

constexpr auto jsonEnumValues(RemoteInputEvent::Window::Action) {
    using A = RemoteInputEvent::Window::Action;
    return std::array{std::pair{A::bringForward, std::string_view("bring-forward")},
                      std::pair{A::returnToBackground, std::string_view("return-to-background")}};
}

constexpr auto jsonEnumValues(RemoteInputEvent::System::Action) {
    using A = RemoteInputEvent::System::Action;
    return std::array{std::pair{A::spotlightSearch, std::string_view("spotlight-search")},
                      std::pair{A::wake, std::string_view("wake")}};
}

// An event queued for the host, made by the library. A release-all request, which the library
// makes when a controller's input stream ends or goes quiet, has an empty requestID and
// sourceID and is never completed.
struct RemoteInputRequest {
    std::string requestID;
    std::string controllerID;
    std::string sourceID;
    RemoteInputEvent event;

    bool operator==(const RemoteInputRequest&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteInputRequest;
        return std::tuple{json::field("requestID", &S::requestID),
                          json::field("controllerID", &S::controllerID),
                          json::field("sourceID", &S::sourceID), json::field("event", &S::event)};
    }
};

// Where the pointer stands across the source, each coordinate from 0 to 1.
struct RemotePointerPosition {
    double x = 0;
    double y = 0;

    bool operator==(const RemotePointerPosition&) const = default;
    static constexpr auto jsonFields() {
        using S = RemotePointerPosition;
        return std::tuple{json::field("x", &S::x), json::field("y", &S::y)};
    }
};

// The outcome of one event, for the client that sent it.
struct RemoteInputAck {
    std::uint64_t sequence = 0;
    bool posted = false;
    std::optional<std::string> errorCode;  // present exactly when not posted
    std::optional<std::string> sourceID;
    std::optional<RemotePointerPosition> pointerPosition;

    bool operator==(const RemoteInputAck&) const = default;
    static constexpr auto jsonFields() {
        using S = RemoteInputAck;
        return std::tuple{json::field("sequence", &S::sequence), json::field("posted", &S::posted),
                          json::field("errorCode", &S::errorCode),
                          json::field("sourceID", &S::sourceID),
                          json::field("pointerPosition", &S::pointerPosition)};
    }
};

}  // namespace corvane::transport_bridge
