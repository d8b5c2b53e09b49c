// The model behind a terminal's activity mark in a client: a spinner glyph while the agent works,
// the elapsed time of the current or last prompt, and a one-line title. The client feeds it a
// State whenever what it knows changes; the indicator keeps a repeating timer only while
// something on screen moves, and reports each frame that differs from the last one it reported.
//
// Everything runs on one executor (the client's main executor): construction, `update`, `stop`,
// the callback and the ticks. The glyph follows the wall reading of that executor's clock, so
// every indicator shows the same glyph at the same moment.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane/terminal/date.hpp"

namespace corvane::terminal {

class TerminalActivityIndicator {
  public:
    enum class Status { working, waiting, idle, offline, ended, unknown };

    static constexpr std::array<std::string_view, 10> spinnerGlyphs = {
        "\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
        "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};
    // Shown instead of the spinner while the user asks for reduced motion.
    static constexpr std::string_view stillGlyph = "\u00B7";
    static constexpr std::chrono::milliseconds spinnerInterval{250};
    static constexpr std::chrono::milliseconds elapsedInterval{1000};

    struct Frame {
        Status status = Status::unknown;
        std::string glyph;
        std::optional<std::string> elapsed;

        // The one-line title in the user's language.
        std::string title() const;
        bool operator==(const Frame&) const = default;
    };

    struct State {
        Status status = Status::unknown;
        std::optional<ReferenceDate> promptStarted;
        std::optional<ReferenceDate> promptFinished;
        bool visible = false;
        bool reduceMotion = false;

        // How often the frame changes while nothing else does: absent unless visible and
        // working; a quarter second with motion; with reduced motion a second once a prompt
        // started (only the elapsed text moves), else absent.
        std::optional<std::chrono::milliseconds> tickInterval() const;
        Frame frame(ReferenceDate now) const;
        bool operator==(const State&) const = default;
    };

    // Nothing is drawn and no timer runs until the first `update`.
    TerminalActivityIndicator(asio::any_io_executor executor,
                              std::function<void(const Frame&)> changed);
    ~TerminalActivityIndicator();
    TerminalActivityIndicator(const TerminalActivityIndicator&) = delete;
    TerminalActivityIndicator& operator=(const TerminalActivityIndicator&) = delete;

    void update(const State& state);
    // Stops the timer and forgets the state; the last frame stays, so an update that gives the
    // same frame again reports nothing.
    void stop();
    bool isTicking() const;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

constexpr auto jsonEnumValues(TerminalActivityIndicator::Status) {
    using K = TerminalActivityIndicator::Status;
    return std::array{std::pair{K::working, std::string_view("working")},
                      std::pair{K::waiting, std::string_view("waiting")},
                      std::pair{K::idle, std::string_view("idle")},
                      std::pair{K::offline, std::string_view("offline")},
                      std::pair{K::ended, std::string_view("ended")},
                      std::pair{K::unknown, std::string_view("unknown")}};
}

}  // namespace corvane::terminal
