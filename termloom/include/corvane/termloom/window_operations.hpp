// Window requests (CSI Ps ; Ps ; Ps t) as values the engine hands to its delegate, and the
// bounds of the saved-title stacks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::termloom {

// One window request. The payload fields that a kind does not name stay 0.
struct WindowManipulationCommand {
    enum class Kind : std::uint8_t {
        moveWindowTo,    // x, y (pixels)
        resizeWindowTo,  // width, height (pixels)
        resizeTo,        // cols, rows
        resizeTerminal,  // cols, rows (characters)
        resizeToLines,   // lines
        deiconifyWindow,
        iconifyWindow,
        bringToFront,
        sendToBack,
        refreshWindow,
        restoreMaximizedWindow,
        maximizeWindow,
        maximizeWindowVertically,
        maximizeWindowHorizontally,
        undoFullScreen,
        switchToFullScreen,
        toggleFullScreen,
        reportTerminalState,
        reportTerminalPosition,
        reportTextAreaPosition,
        reportTextAreaPixelDimension,
        reportTerminalWindowPixelDimension,
        reportSizeOfScreenInPixels,
        reportCellSizeInPixels,
        reportTextAreaCharacters,
        reportScreenSizeCharacters,
        reportIconLabel,
        reportWindowTitle,
    };

    Kind kind = Kind::refreshWindow;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::int64_t lines = 0;

    static WindowManipulationCommand plain(Kind kind) { return {kind}; }
    static WindowManipulationCommand moveWindowTo(std::int64_t x, std::int64_t y) {
        return {Kind::moveWindowTo, x, y};
    }
    static WindowManipulationCommand resizeWindowTo(std::int64_t width, std::int64_t height) {
        return {Kind::resizeWindowTo, 0, 0, width, height};
    }
    static WindowManipulationCommand resizeTo(std::int64_t cols, std::int64_t rows) {
        return {Kind::resizeTo, 0, 0, 0, 0, cols, rows};
    }
    static WindowManipulationCommand resizeTerminal(std::int64_t cols, std::int64_t rows) {
        return {Kind::resizeTerminal, 0, 0, 0, 0, cols, rows};
    }
    static WindowManipulationCommand resizeTo(std::int64_t lines) {
        return {Kind::resizeToLines, 0, 0, 0, 0, 0, 0, lines};
    }
    bool operator==(const WindowManipulationCommand&) const = default;
};

// The size of one cell in pixels, as the view knows it.
struct CellPixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const CellPixelSize&) const = default;
};

// A program can push titles without ever popping them, and each title can be as long as an OSC
// string: the stacks keep the newest entries (the oldest is dropped) and each saved title is cut
// to a whole number of characters within the byte bound.
inline constexpr std::size_t titleStackDepthLimit = 10;
inline constexpr std::size_t stackedTitleByteLimit = 4096;

}  // namespace corvane::termloom
