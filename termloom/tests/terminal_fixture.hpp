// A terminal of a chosen size with a delegate that records what the engine tells its owner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom::testing {

struct RecordingDelegate : TerminalDelegate {
    std::string sent;                 // every reply, concatenated
    std::vector<std::string> events;  // other calls, by name, in order
    void send(Terminal&, ByteView data) override { sent.append(data.begin(), data.end()); }
    void showCursor(Terminal&) override { events.emplace_back("showCursor"); }
    void hideCursor(Terminal&) override { events.emplace_back("hideCursor"); }
    void sizeChanged(Terminal&) override { events.emplace_back("sizeChanged"); }
    void bufferActivated(Terminal&) override { events.emplace_back("bufferActivated"); }
    void mouseModeChanged(Terminal&) override { events.emplace_back("mouseModeChanged"); }
    void cursorStyleChanged(Terminal&, CursorStyle) override {
        events.emplace_back("cursorStyleChanged");
    }
    void setTerminalTitle(Terminal&, std::string_view title) override {
        events.push_back("title:" + std::string(title));
    }
    void setTerminalIconTitle(Terminal&, std::string_view title) override {
        events.push_back("icon:" + std::string(title));
    }
};

struct TerminalFixture {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<Terminal> make(std::int64_t cols = 80, std::int64_t rows = 24,
                                   TerminalOptions options = {}) {
        options.cols = cols;
        options.rows = rows;
        return std::make_unique<Terminal>(delegate, options);
    }
    // The reply to `input`, fed to `terminal` after earlier replies were dropped.
    std::string reply(Terminal& terminal, std::string_view input) {
        delegate->sent.clear();
        terminal.feed(input);
        return delegate->sent;
    }
};

}  // namespace corvane::termloom::testing
