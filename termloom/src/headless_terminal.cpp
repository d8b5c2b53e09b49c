/*
 * Runs a terminal without a display, joined to a local child process. Output of the child arrives
 * in dataReceived and is fed to the terminal; replies of the terminal and input from the caller go
 * back through process_. Images and the current directory reported by the terminal are kept in
 * plain members for the caller to read. Objects have to come from create, which sets up terminal_
 * and process_ after construction.
 */
#include "corvane/termloom/headless_terminal.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "corvane/platform/actor.hpp"
#include "corvane/termloom/executor_scheduler.hpp"

namespace corvane::termloom {

std::shared_ptr<HeadlessTerminal> HeadlessTerminal::create(asio::any_io_executor queue,
                                                           const TerminalOptions& options,
                                                           EndHandler onEnd) {
    // weak_from_this yields a usable pointer only once a shared_ptr owns the object, so the
    // constructor cannot build these two members itself.
    std::shared_ptr<HeadlessTerminal> self(new HeadlessTerminal(queue, std::move(onEnd)));
    self->terminal_ = std::make_unique<Terminal>(self->weak_from_this(), options,
                                                 std::make_shared<ExecutorScheduler>(queue));
    self->process_ = std::make_unique<LocalProcess>(self->weak_from_this(), queue);
    return self;
}

HeadlessTerminal::HeadlessTerminal(asio::any_io_executor queue, EndHandler onEnd)
    : onEnd_(std::move(onEnd)), queue_(std::move(queue)) {}

// The bytes are copied into the posted handler because the caller's view may be gone by the time
// it runs.
void HeadlessTerminal::send(ByteView data) {
    // The scan runs after the write, on the terminal's queue, and only while this object lives.
    asio::post(queue_, [weak = weak_from_this(), typed = Bytes(data.begin(), data.end())] {
        if (auto self = weak.lock()) self->terminal_->noteUserInput(typed);
    });
    process_->send(data);
}

void HeadlessTerminal::send(std::string_view text) {
    send(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void HeadlessTerminal::changeScrollback(std::optional<std::int64_t> lines) {
    terminal_->changeScrollback(lines);
}

void HeadlessTerminal::resize(std::int64_t cols, std::int64_t rows) {
    // The terminal goes first: process_->resize() is given no size, and getWindowSize reads the
    // terminal's rows and columns.
    terminal_->resize(cols, rows);
    process_->resize();
}

void HeadlessTerminal::processTerminated(LocalProcess&, std::optional<std::int32_t> waitStatus) {
    // The exit code of a child that exited; none for one a signal ended.
    std::optional<std::int32_t> exitCode;
    // A missing wait status gives no exit code either, so onEnd_ cannot tell it from a signal.
    if (waitStatus && WIFEXITED(*waitStatus)) exitCode = WEXITSTATUS(*waitStatus);
    if (onEnd_) onEnd_(exitCode);
}

void HeadlessTerminal::dataReceived(ByteView slice) {
    terminal_->feed(slice);
}

process::TerminalSize HeadlessTerminal::getWindowSize() {
    // Sizes beyond 16 bits are outside the supported range; they are held at the largest.
    auto count = [](std::int64_t value) {
        // For example, 70000 becomes 65535 and -1 becomes 0; a bare cast would turn 70000 into
        // 4464.
        return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, UINT16_MAX));
    };
    return {count(terminal_->rows()), count(terminal_->cols()), 16, 16};
}

void HeadlessTerminal::send(Terminal&, ByteView data) {
    // Replies of the terminal itself skip noteUserInput, as nobody typed them.
    process_->send(data);
}

void HeadlessTerminal::hostCurrentDirectoryUpdated(Terminal& source) {
    dir = source.hostCurrentDirectory;
}

void HeadlessTerminal::createImageFromBitmap(Terminal&, ByteView bytes, int width, int height) {
    images.push_back({Bytes(bytes.begin(), bytes.end()), width, height});
}

}  // namespace corvane::termloom
