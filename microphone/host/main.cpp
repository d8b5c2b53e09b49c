// corvane-audio-host [--allow-producer PATH]: serves the virtual microphone until SIGTERM or
// SIGINT. Exits 1 when PipeWire is not running or goes away; its unit starts it again.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "audio_host.hpp"
#include "corvane/microphone/feed.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/programs.hpp"

namespace {

const corvane::log::Logger hostLog("net.halberk.corvane.microphone", "host");

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane;
    std::optional<std::string> allowedProducer;
    // With CORVANE_DEBUG_AUTHENTICATION undefined the loop has no accepted case, so one argument
    // of whatever kind ends the host with status 2.
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
#ifdef CORVANE_DEBUG_AUTHENTICATION
        // The bound on index makes a trailing --allow-producer without a path fall through to the
        // unknown-argument exit instead of reading past the last argument.
        if (argument == "--allow-producer" && index + 1 < argc) {
            allowedProducer = argv[++index];
            continue;
        }
#endif
        hostLog.error("unknown argument");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked before the first thread exists, because new threads inherit the mask. A thread with
    // SIGTERM unblocked would take the default action and end the process before stopSignals
    // became readable.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a peer that has closed then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    const int stopSignals = ::signalfd(-1, &signals, SFD_CLOEXEC);
    const int pipewireGone = ::eventfd(0, EFD_CLOEXEC);
    try {
        // Declared before source and feed, which are built on it and so are destroyed first.
        microphone::PlugInDriver plugIn(programs::programPath(programs::Program::microphonePlugIn),
                                        allowedProducer);
        std::optional<microphone::MicrophoneSource> source;
        try {
            source.emplace(plugIn, [pipewireGone] {
                // An eventfd takes exactly eight bytes, hence the 64-bit integer. The descriptor
                // then stays readable until someone reads it, so a failure before the watcher
                // starts is still seen.
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t wrote = ::write(pipewireGone, &one, sizeof one);
            });
        } catch (const std::exception& error) {
            hostLog.error("PipeWire: {}", error.what());
            return 1;
        }
        microphone::FeedServer feed(plugIn, microphone::feedSocketPath());
        hostLog.info("serving the microphone");
        // Either a stop signal or PipeWire's end ends the serving.
        const int stop = ::eventfd(0, EFD_CLOEXEC);
        std::thread watcher([&] {
            pollfd watched[2] = {{stopSignals, POLLIN, 0}, {pipewireGone, POLLIN, 0}};
            // Only an interrupted wait is repeated; other results go on to wake the feed server.
            while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t wrote = ::write(stop, &one, sizeof one);
        });
        feed.run(stop);
        watcher.join();
        std::uint64_t gone = 0;
        pollfd check{pipewireGone, POLLIN, 0};
        // Both endings arrive through the same stop descriptor, so this tells them apart. The
        // zero-timeout poll comes first because the eventfd is blocking: after a plain SIGTERM its
        // counter is 0 and a bare read would hang.
        if (::poll(&check, 1, 0) == 1 && ::read(pipewireGone, &gone, sizeof gone) > 0) {
            hostLog.error("PipeWire went away");
            return 1;
        }
        return 0;
    } catch (const std::exception& error) {
        hostLog.error("{}", error.what());
        return 1;
    }
}
