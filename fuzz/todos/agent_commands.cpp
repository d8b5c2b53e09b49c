// Reads arbitrary bytes as an agent's todo command and runs it on a scratch list in memory:
// refused or answered, never a crash, and an answer always fits the wire and reads back.
#include <cstdlib>

#include "corvane/todos/agent.hpp"

namespace todos = corvane::todos;

namespace {

// A scratch list with one todo, so that read, update and complete find something.
struct ScratchList {
    std::optional<corvane::Bytes> saved;
    todos::TodoStore store{
        "Mac", std::nullopt, [this] { return saved; },
        [this](corvane::ByteView bytes) { saved = corvane::Bytes(bytes.begin(), bytes.end()); }};
    ScratchList() {
        store.capture("Ship it", "00000000-0000-4000-8000-000000000001",
                      corvane::WallTime{std::chrono::seconds{1'767'621'807}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    todos::TodoAgentCommand command;
    try {
        command = todos::TodoWire::decode<todos::TodoAgentCommand>(text);
    } catch (const corvane::json::DecodeError&) {
        return 0;
    } catch (const todos::TodoSyncError&) {
        return 0;
    }
    ScratchList list;
    todos::TodoAgent agent(list.store, todos::TodoWire::maximumBytes);
    todos::TodoAgentReply reply;
    try {
        reply = agent.handle(command);
    } catch (const todos::TodoSyncError&) {
        return 0;
    } catch (const todos::TodoError&) {
        return 0;
    } catch (const corvane::json::EncodeError&) {
        return 0;  // a text that has no JSON form
    }
    const std::string bytes = todos::TodoWire::encode(reply, todos::TodoWire::maximumBytes);
    if (!(todos::TodoWire::decode<todos::TodoAgentReply>(bytes) == reply)) std::abort();
    return 0;
}
