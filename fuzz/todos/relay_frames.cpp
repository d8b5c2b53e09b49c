// Feeds a relay a sequence of frames cut from arbitrary bytes (each frame one line), with a
// forward that answers at once, fails, or is left waiting: every frame that reads gets one
// answer frame, and no sequence crashes the relay.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdlib>

#include "corvane/platform/test_executor.hpp"
#include "corvane/todos/watch_relay.hpp"

namespace todos = corvane::todos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    corvane::TestExecutor test;
    int forwards = 0;
    std::vector<corvane::Gate<corvane::Bytes>> waiting;
    todos::WatchMessageRelay relay(
        todos::WatchMessageDomain::todos, [&forwards] { return forwards % 7 != 6; },
        [&](std::string, corvane::Bytes request) -> asio::awaitable<corvane::Bytes> {
            switch (forwards++ % 3) {
                case 0:
                    co_return request;  // an echo
                case 1:
                    throw todos::WatchMessageFailure(todos::WatchMessageError::replyTimedOut);
                default: {
                    corvane::Gate<corvane::Bytes> gate;
                    waiting.push_back(gate);
                    co_return co_await corvane::awaitGate(gate);
                }
            }
        });
    int answered = 0;
    int read = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string frame(text.substr(start, end - start));
        start = end + 1;
        bool reads = true;
        try {
            todos::WatchMessageFrame::decode(frame);
        } catch (const std::exception&) {
            reads = false;
        }
        read += reads;
        asio::co_spawn(test.executor(), relay.receive(std::move(frame)),
                       [&answered](std::exception_ptr error, std::string answer) {
                           if (error) return;
                           todos::WatchMessageFrame::decode(answer);  // always a frame
                           ++answered;
                       });
        test.runReady();
        // Every other waiting forward ends now, the rest stay until a later frame cancels them.
        if (!waiting.empty() && frame.size() % 2 == 0) {
            waiting.back().complete(corvane::Bytes(frame.begin(), frame.end()));
            waiting.pop_back();
            test.runReady();
        }
    }
    relay.invalidate();
    for (const auto& gate : waiting)
        gate.complete({});
    test.runReady();
    if (answered != read) std::abort();
    return 0;
}
