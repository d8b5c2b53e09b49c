#include "corvane/termloom/window_operations.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "corvane/termloom/terminal.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

namespace {

using Command = WindowManipulationCommand;
using Kind = WindowManipulationCommand::Kind;

// Saves a title on a stack within the depth and byte bounds.
void pushTitle(std::vector<std::string>& stack, const std::string& title) {
    std::size_t length = std::min(title.size(), stackedTitleByteLimit);
    // Cut before a continuation byte only when the cut splits a character.
    if (length < title.size())
        while (length > 0 && (static_cast<unsigned char>(title[length]) & 0xC0) == 0x80)
            --length;
    if (stack.size() >= titleStackDepthLimit)
        stack.erase(stack.begin(), stack.begin() + (stack.size() - titleStackDepthLimit + 1));
    stack.push_back(title.substr(0, length));
}

// The top of a stack, removed; none when the stack is empty.
std::optional<std::string> popTitle(std::vector<std::string>& stack) {
    if (stack.empty()) return std::nullopt;
    std::string title = std::move(stack.back());
    stack.pop_back();
    return title;
}

}  // namespace

void Terminal::cmdWindowOptions(std::span<const int> pars) {
    const std::shared_ptr<TerminalDelegate> d = delegate();
    if (!d) return;

    const auto command = [&](const Command& value) { (void)d->windowCommand(*this, value); };
    const auto p = [&](std::size_t index) { return detail::parameter(pars, index); };

    // The requests that carry no reply and no payload.
    static const std::vector<std::pair<std::vector<int>, Kind>> plainCommands{
        {{1}, Kind::deiconifyWindow},
        {{2}, Kind::iconifyWindow},
        {{5}, Kind::bringToFront},
        {{6}, Kind::sendToBack},
        {{7}, Kind::refreshWindow},
        {{9, 0}, Kind::restoreMaximizedWindow},
        {{9, 1}, Kind::maximizeWindow},
        {{9, 2}, Kind::maximizeWindowVertically},
        {{9, 3}, Kind::maximizeWindowHorizontally},
        {{10, 0}, Kind::undoFullScreen},
        {{10, 1}, Kind::switchToFullScreen},
        {{10, 2}, Kind::toggleFullScreen},
    };
    // The size reports: the request, the number that opens the composed reply and what the
    // reply measures (the screen in pixels, one cell in pixels, or the screen in characters).
    enum class Measure { screenPixels, cell, characters };
    struct SizeReport {
        std::vector<int> pars;
        Kind kind;
        int replyCode;
        Measure measure;
    };
    static const std::vector<SizeReport> sizeReports{
        {{14}, Kind::reportTextAreaPixelDimension, 4, Measure::screenPixels},
        {{14, 2}, Kind::reportTerminalWindowPixelDimension, 4, Measure::screenPixels},
        {{15}, Kind::reportSizeOfScreenInPixels, 5, Measure::screenPixels},
        {{16}, Kind::reportCellSizeInPixels, 6, Measure::cell},
        {{18}, Kind::reportTextAreaCharacters, 8, Measure::characters},
        {{19}, Kind::reportScreenSizeCharacters, 9, Measure::characters},
    };
    const auto same = [&](const std::vector<int>& expected) {
        return pars.size() == expected.size() &&
               std::equal(pars.begin(), pars.end(), expected.begin());
    };

    if (pars.size() == 3 && (pars[0] == 3 || pars[0] == 4 || pars[0] == 8)) {
        if (pars[0] == 3) command(Command::moveWindowTo(p(1), p(2)));
        if (pars[0] == 4) command(Command::resizeWindowTo(p(2), p(1)));
        if (pars[0] == 8) command(Command::resizeTerminal(p(2), p(1)));
        return;
    }
    for (const auto& [expected, kind] : plainCommands) {
        if (same(expected)) {
            command(Command::plain(kind));
            return;
        }
    }
    // The window's state, its position on the screen and its text area's in the window, which
    // only the delegate can know: without an answer of its own the window is open, not
    // iconified, at the origin, and its text area fills it from its corner.
    if (same({11}) || same({13}) || same({13, 2})) {
        const bool state = pars[0] == 11;
        const Command request = Command::plain(state              ? Kind::reportTerminalState
                                               : pars.size() == 2 ? Kind::reportTextAreaPosition
                                                                  : Kind::reportTerminalPosition);
        if (std::optional<Bytes> reply = d->windowCommand(*this, request)) {
            sendResponse(ByteView(*reply));
            return;
        }
        sendResponse(csi() + (state ? "1t" : "3;0;0t"));
        return;
    }
    for (const SizeReport& report : sizeReports) {
        if (!same(report.pars)) continue;
        if (std::optional<Bytes> reply = d->windowCommand(*this, Command::plain(report.kind))) {
            sendResponse(ByteView(*reply));
            return;
        }
        std::string text = csi() + std::to_string(report.replyCode) + ";";
        if (report.measure == Measure::characters) {
            text += std::to_string(rows_) + ";" + std::to_string(cols_);
        } else {
            const CellPixelSize cell =
                d->cellSizeInPixels(*this).value_or(CellPixelSize{.width = 10, .height = 16});
            if (report.measure == Measure::cell)
                text += std::to_string(cell.height) + ";" + std::to_string(cell.width);
            else
                text +=
                    std::to_string(cell.height * rows_) + ";" + std::to_string(cell.width * cols_);
        }
        sendResponse(text + "t");
        return;
    }

    const std::string osc = cc.send8bit ? "\x9d" : "\x1b]";
    const auto popWindowTitle = [&] {
        if (auto title = popTitle(terminalTitleStack)) {
            terminalTitle = std::move(*title);
            d->setTerminalTitle(*this, terminalTitle);
        }
    };
    const auto popIconTitle = [&] {
        if (auto title = popTitle(terminalIconStack)) {
            iconTitle = std::move(*title);
            d->setTerminalIconTitle(*this, iconTitle);
        }
    };
    if (same({20})) {
        sendResponse(osc + "L" + st());
    } else if (same({21})) {
        sendResponse(osc + "l" + st());
    } else if (same({22, 0}) || same({22, 0, 0})) {
        pushTitle(terminalTitleStack, terminalTitle);
        pushTitle(terminalIconStack, iconTitle);
    } else if (same({22, 1})) {
        pushTitle(terminalIconStack, iconTitle);
    } else if (same({22, 2})) {
        pushTitle(terminalTitleStack, terminalTitle);
    } else if (same({23, 0}) || same({23, 0, 0})) {
        popWindowTitle();
        popIconTitle();
    } else if (same({23, 1})) {
        popIconTitle();
    } else if (same({23, 2})) {
        popWindowTitle();
    } else {
        log("Unhandled Window command: " + detail::listText(pars));
    }
}

}  // namespace corvane::termloom
