#include "corvane/termloom/headless_terminal.hpp"

#include <fcntl.h>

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

// The connection's state lives as long as any of its pending operations, which hold it; the
// owning LocalProcess closes it at once when it goes away.
struct LocalProcess::State : std::enable_shared_from_this<LocalProcess::State> {
    State(std::weak_ptr<LocalProcessDelegate> delegate, asio::any_io_executor executor)
        : delegate(std::move(delegate)), master(executor), exitWatch(executor) {}

    std::weak_ptr<LocalProcessDelegate> delegate;
    LocalProcess* owner = nullptr;
    std::optional<process::Child> child;
    asio::posix::stream_descriptor master;
    asio::posix::stream_descriptor exitWatch;
    std::array<std::uint8_t, 64 * 1024> readBuffer{};
    std::string pendingWrite;
    bool writing = false;
    bool outputClosed = false;
    std::optional<process::ExitStatus> exitStatus;
    bool ended = false;

    void readOutput() {
        master.async_read_some(asio::buffer(readBuffer),
                               [self = shared_from_this()](std::error_code error, std::size_t got) {
                                   self->onOutput(error, got);
                               });
    }

    void onOutput(std::error_code error, std::size_t got) {
        if (ended || error == asio::error::operation_aborted) return;
        if (got > 0)
            if (auto locked = delegate.lock())
                locked->dataReceived(ByteView(readBuffer.data(), got));
        if (ended) return;  // the delegate closed the connection
        if (error) {
            // EIO (or end of file): no descriptor of the terminal's slave is open any more.
            outputClosed = true;
            if (exitStatus) finish();
            return;
        }
        readOutput();
    }

    void watchExit() {
        exitWatch.async_wait(asio::posix::stream_descriptor::wait_read,
                             [self = shared_from_this()](std::error_code error) {
                                 if (self->ended || error == asio::error::operation_aborted) return;
                                 self->onExit();
                             });
    }

    void onExit() {
        exitStatus = child->wait();  // ended already: reaps without blocking
        if (outputClosed) return finish();
        // Take what the child wrote before it ended; a program it left behind that keeps the
        // terminal open does not hold the end back for longer.
        asio::co_spawn(
            master.get_executor(),
            [self = shared_from_this()]() -> asio::awaitable<void> {
                co_await sleepFor(outputDrainAfterExit);
                if (!self->ended) self->finish();
            },
            asio::detached);
    }

    void finish() {
        ended = true;
        closeDescriptors();
        std::optional<std::int32_t> code;
        if (exitStatus && exitStatus->signal == 0) code = exitStatus->exitCode;
        if (owner == nullptr) return;
        if (auto locked = delegate.lock()) locked->processTerminated(*owner, code);
    }

    void writeNext() {
        if (writing || pendingWrite.empty() || !master.is_open()) return;
        writing = true;
        master.async_write_some(
            asio::buffer(pendingWrite),
            [self = shared_from_this()](std::error_code error, std::size_t written) {
                self->writing = false;
                if (error == asio::error::operation_aborted) return;
                if (error) {
                    self->pendingWrite.clear();  // the child's side is gone
                    return;
                }
                self->pendingWrite.erase(0, written);
                self->writeNext();
            });
    }

    void closeDescriptors() {
        std::error_code ignored;
        master.close(ignored);
        exitWatch.close(ignored);
        pendingWrite.clear();
    }
};

LocalProcess::LocalProcess(std::weak_ptr<LocalProcessDelegate> delegate,
                           asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(delegate), std::move(executor))) {
    state_->owner = this;
}

LocalProcess::~LocalProcess() {
    state_->owner = nullptr;
    state_->ended = true;
    state_->closeDescriptors();
    state_->child.reset();  // kills a running child and reaps it
}

void LocalProcess::startProcess(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment,
                                const std::optional<std::filesystem::path>& workingDirectory) {
    if (running()) throw process::ProcessError("A local process is already running.", EBUSY);
    process::SpawnOptions options;
    options.environment = environment;
    options.workingDirectory = workingDirectory;
    options.input = options.output = options.errorOutput = process::Stream::terminal;
    if (auto locked = state_->delegate.lock()) options.terminalSize = locked->getWindowSize();

    // A fresh state, so that nothing of an earlier child's connection reaches this one.
    auto executor = state_->master.get_executor();
    auto delegate = state_->delegate;
    state_->owner = nullptr;
    state_->ended = true;
    state_->closeDescriptors();
    state_ = std::make_shared<State>(std::move(delegate), executor);
    state_->owner = this;

    process::Child child = process::Child::spawn(arguments, options);
    // The connection reads and waits on copies; the child keeps its own descriptors.
    files::FileDescriptor exitDescriptor(::fcntl(child.exitDescriptor(), F_DUPFD_CLOEXEC, 0));
    files::FileDescriptor master(::fcntl(child.terminal().get(), F_DUPFD_CLOEXEC, 0));
    if (!exitDescriptor || !master)
        throw process::ProcessError("Could not watch a child process.", errno);
    state_->exitWatch.assign(exitDescriptor.release());
    state_->master.assign(master.release());
    state_->child.emplace(std::move(child));
    state_->readOutput();
    state_->watchExit();
}

void LocalProcess::send(ByteView data) {
    if (!state_->master.is_open()) return;
    state_->pendingWrite.append(data.begin(), data.end());
    state_->writeNext();
}

void LocalProcess::resize() {
    if (!running() || !state_->master.is_open()) return;
    auto locked = state_->delegate.lock();
    if (!locked) return;
    state_->child->resizeTerminal(locked->getWindowSize());
}

bool LocalProcess::running() const {
    return state_->child.has_value() && !state_->exitStatus;
}

pid_t LocalProcess::pid() const {
    return state_->child ? state_->child->pid() : -1;
}

std::shared_ptr<HeadlessTerminal> HeadlessTerminal::create(asio::any_io_executor queue,
                                                           const TerminalOptions& options,
                                                           EndHandler onEnd) {
    std::shared_ptr<HeadlessTerminal> self(new HeadlessTerminal(queue, std::move(onEnd)));
    self->terminal_ = std::make_unique<Terminal>(self->weak_from_this(), options,
                                                 std::make_shared<ExecutorScheduler>(queue));
    self->process_ = std::make_unique<LocalProcess>(self->weak_from_this(), queue);
    return self;
}

HeadlessTerminal::HeadlessTerminal(asio::any_io_executor queue, EndHandler onEnd)
    : onEnd_(std::move(onEnd)), queue_(std::move(queue)) {}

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
    terminal_->resize(cols, rows);
    process_->resize();
}

void HeadlessTerminal::processTerminated(LocalProcess&, std::optional<std::int32_t> exitCode) {
    if (onEnd_) onEnd_(exitCode);
}

void HeadlessTerminal::dataReceived(ByteView slice) {
    terminal_->feed(slice);
}

process::TerminalSize HeadlessTerminal::getWindowSize() {
    // Sizes beyond 16 bits are outside the supported range; they are held at the largest.
    auto count = [](std::int64_t value) {
        return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, 0, UINT16_MAX));
    };
    return {count(terminal_->rows()), count(terminal_->cols()), 16, 16};
}

void HeadlessTerminal::send(Terminal&, ByteView data) {
    process_->send(data);
}

void HeadlessTerminal::hostCurrentDirectoryUpdated(Terminal& source) {
    dir = source.hostCurrentDirectory;
}

void HeadlessTerminal::createImageFromBitmap(Terminal&, Bytes& bytes, int width, int height) {
    images.push_back({bytes, width, height});
}

}  // namespace corvane::termloom
