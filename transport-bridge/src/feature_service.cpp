/*
 * Serves the phone's feature requests on the host by running one receive loop for each channel
 * that has a handler. A loop takes a request from the TransportController and starts a separate
 * coroutine for it, which awaits the handler and sends the reply back under the request's ID;
 * terminal follows instead stream records until they finish. The coroutines share one State, held
 * by shared_ptr, so they may outlast the service object, but the controller is held by reference
 * and must outlive them all. Stopping sets a flag that is not cleared again, so loops started
 * afterwards end at once.
 */
#include "corvane/transport-bridge/feature_service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "corvane/platform/actor.hpp"

namespace corvane::transport_bridge {

namespace {

// Both the kind and the code must match: another coded failure, or an uncoded one, is not the end
// of a follow and is treated by driveFollow as an ordinary error.
bool isEndedFollow(const TransportBridgeError& error) {
    return error.kind() == TransportBridgeError::Case::codedOperationFailed &&
           error.code() == "ended";
}

}  // namespace

// Owned jointly by the service and its running coroutines, each of which holds a shared_ptr. This
// is what lets the destructor return without waiting for them.
struct FeatureChannelService::State {
    State(asio::any_io_executor executor, FeatureHandlers handlers, TransportController& controller)
        : executor(std::move(executor)), handlers(std::move(handlers)), controller(controller) {}

    asio::any_io_executor executor;
    FeatureHandlers handlers;
    // Not kept alive by this struct. Requests already being served go on using it after stop, so
    // stopping alone does not make it ready for destruction.
    TransportController& controller;
    // Atomic because stop may be called from a thread other than the one running the loops.
    std::atomic<bool> stopped{false};

    // Takes requests with `receive` until stopped, and runs `serve` on each, with the boot instant
    // it was taken at, without waiting. Only a failed receive waits (RetryBackoff) before the next
    // one: a taken request or an idle queue goes straight on.
    template <class Receive, class Serve>
    static asio::awaitable<void> loop(std::shared_ptr<State> state, Receive receive, Serve serve) {
        RetryBackoff backoff;
        while (!state->stopped) {
            bool failed = false;
            try {
                auto request = co_await receive(state->controller);
                // Read straight after the receive, so the time the serving coroutine spends
                // waiting for its turn on the executor is not lost from the request's age.
                const BootTime taken = executorClock(state->executor).bootNow();
                backoff.reset();
                // Catches a stop that came while the receive was waiting. The request just taken
                // is dropped without a reply.
                if (state->stopped) break;
                // Spawned and not awaited, so a slow handler does not delay the next receive.
                // Requests of one channel can therefore overlap and be answered out of order,
                // which handlers must allow for.
                asio::co_spawn(state->executor, serve(state, std::move(request), taken),
                               asio::detached);
            } catch (const TransportBridgeError& error) {
                // An idle receive is the normal result of an empty queue and must not count as a
                // failure, or a quiet channel would back off and answer its next request late.
                failed = !error.isIdleReceive();
            } catch (const std::exception&) {
                failed = true;
            }
            // The wait stands outside the handlers because C++ forbids co_await inside a catch
            // block; the flag carries the outcome here. Two failures in a row take two successive
            // backoff values, and a request taken after them resets the series.
            if (failed && !state->stopped) co_await sleepFor(backoff.next());
        }
    }

    // Answers one request with its handler's reply (`extra` are the handler's arguments after the
    // command and the phone); a handler that fails leaves it to expire.
    template <class Handler, class Request, class Complete, class... Extra>
    static asio::awaitable<void> answer(std::shared_ptr<State> state, Handler handler,
                                        Request request, Complete complete, Extra... extra) {
        try {
            // The command is moved out, while the controller ID is passed from the request, which
            // stays in this frame until the reply has been sent. The request ID is left untouched
            // for the completion below.
            auto reply =
                co_await handler(std::move(request.command), request.controllerID, extra...);
            // Inside the same try as the handler, so a reply that cannot be delivered is dropped
            // too; it is not sent a second time.
            co_await complete(state->controller, std::move(request.requestID), std::move(reply));
        } catch (const std::exception&) {
        }
    }
};

FeatureChannelService::FeatureChannelService(asio::any_io_executor executor,
                                             FeatureHandlers handlers,
                                             TransportController& controller)
    : state_(std::make_shared<State>(std::move(executor), std::move(handlers), controller)) {}

// Raises the flag and returns. Loops and handlers still running are neither cancelled nor awaited.
FeatureChannelService::~FeatureChannelService() {
    stop();
}

// A loop waiting in a receive notices the flag when that receive returns, and one sleeping after a
// failure when the sleep ends. Requests already handed to a handler still run on to their reply.
void FeatureChannelService::stop() {
    state_->stopped = true;
}

// A channel without a handler gets no loop, so its requests are not taken from the library. There
// is no guard against a repeated call: a second one would add another set of loops on the same
// queues.
void FeatureChannelService::start() {
    State& state = *state_;
    // Terminal commands and follows arrive through one receive call, so either handler is enough
    // to need the loop, and a single loop serves both.
    if (state.handlers.terminal || state.handlers.follow) {
        auto receive = [](TransportController& c) { return c.receiveTerminalRequest(); };
        // This lambda is a coroutine and must stay without captures. Captures live in the closure,
        // which belongs to the loop's frame, and that frame may be gone while a detached request
        // is still running; parameters are copied into the coroutine's own frame.
        auto serve = [](std::shared_ptr<State> s, RemoteTerminalRequest request,
                        BootTime taken) -> asio::awaitable<void> {
            if (request.command.action == terminal::TerminalCommand::Action::follow) {
                // With no follow handler, a follow request is taken and let go without a reply.
                // The entry is passed by reference, which holds because this frame keeps the State
                // alive through s.
                if (s->handlers.follow) {
                    co_await driveFollow(s->controller, *s->handlers.follow, std::move(request));
                }
                co_return;
            }
            if (!s->handlers.terminal) co_return;
            // The terminal handler is the one that receives the time the request was taken, as
            // answer's extra argument; the other channels ignore theirs.
            co_await State::answer(
                s, s->handlers.terminal, std::move(request),
                [](TransportController& c, std::string id, terminal::TerminalReply reply) {
                    return c.completeTerminalRequest(std::move(id), std::move(reply));
                },
                taken);
        };
        asio::co_spawn(state.executor, State::loop(state_, receive, serve), asio::detached);
    }
    if (state.handlers.todo) {
        auto receive = [](TransportController& c) { return c.receiveTodoRequest(); };
        // Not a coroutine itself: it returns answer's awaitable, whose frame holds copies of the
        // state, the handler and the request.
        auto serve = [](std::shared_ptr<State> s, RemoteTodoRequest request, BootTime) {
            return State::answer(
                s, s->handlers.todo, std::move(request),
                [](TransportController& c, std::string id, todos::TodoSyncReply reply) {
                    return c.completeTodoRequest(std::move(id), std::move(reply));
                });
        };
        asio::co_spawn(state.executor, State::loop(state_, receive, serve), asio::detached);
    }
    if (state.handlers.presentation) {
        auto receive = [](TransportController& c) { return c.receivePresentationRequest(); };
        auto serve = [](std::shared_ptr<State> s, RemotePresentationRequest request, BootTime) {
            return State::answer(s, s->handlers.presentation, std::move(request),
                                 [](TransportController& c, std::string id, json::RawValue reply) {
                                     return c.completePresentationRequest(std::move(id),
                                                                          std::move(reply));
                                 });
        };
        asio::co_spawn(state.executor, State::loop(state_, receive, serve), asio::detached);
    }
    if (state.handlers.remoteFile) {
        auto receive = [](TransportController& c) { return c.receiveRemoteFileRequest(); };
        auto serve = [](std::shared_ptr<State> s, RemoteFileRequest request, BootTime) {
            return State::answer(
                s, s->handlers.remoteFile, std::move(request),
                [](TransportController& c, std::string id, core::RemoteFileReply reply) {
                    return c.completeRemoteFileRequest(std::move(id), std::move(reply));
                });
        };
        asio::co_spawn(state.executor, State::loop(state_, receive, serve), asio::detached);
    }
    if (state.handlers.recording) {
        auto receive = [](TransportController& c) { return c.receiveRecordingRequest(); };
        auto serve = [](std::shared_ptr<State> s, RemoteRecordingRequest request, BootTime) {
            return State::answer(
                s, s->handlers.recording, std::move(request),
                [](TransportController& c, std::string id, core::RecordingReply reply) {
                    return c.completeRecordingRequest(std::move(id), std::move(reply));
                });
        };
        asio::co_spawn(state.executor, State::loop(state_, receive, serve), asio::detached);
    }
}

// Runs one follow from start to finish. The entry produces records and hands them to send; once it
// returns or throws, the follow is finished in the library. The request's ID doubles as the
// follow's ID.
asio::awaitable<void> FeatureChannelService::driveFollow(TransportController& controller,
                                                         TerminalFollowEntry& entry,
                                                         RemoteTerminalRequest request) {
    const std::string followID = request.requestID;
    // Given to the entry as its way to deliver a record. It refers to the controller and holds the
    // ID, so it must not be used after the controller is gone.
    auto send = [&controller, followID](Bytes record) -> asio::awaitable<void> {
        // Holds the error until after the catch block, since the finishing call has to be awaited
        // and co_await is not allowed inside a handler.
        std::exception_ptr ended;
        try {
            co_await controller.sendTerminalFollowRecord(followID, std::move(record));
        } catch (const TransportBridgeError& error) {
            // Errors other than an ended follow go straight to the entry, which may deal with them
            // itself.
            if (!isEndedFollow(error)) throw;
            ended = std::current_exception();
        }
        // The follow is finished first and the error then rethrown, so that the entry learns there
        // is no point in producing more records.
        if (ended) {
            co_await controller.finishTerminalFollow(followID);
            std::rethrow_exception(ended);
        }
    };
    try {
        co_await entry.follow(std::move(request.command), std::move(request.controllerID), send);
    } catch (const std::exception&) {
    }
    // Reached whether the entry returned or threw a standard exception. After an ended send this
    // is a second finish for the same ID, so finishTerminalFollow has to accept a repeat.
    co_await controller.finishTerminalFollow(followID);
}

}  // namespace corvane::transport_bridge
