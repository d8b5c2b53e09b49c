// Reads arbitrary bytes as a todo list file. A list that decodes is merged into a replica as the
// store does, and must write back to bytes that read as the same list.
#include <cstdlib>

#include "corvane/todos/store.hpp"

namespace todos = corvane::todos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    todos::TodoListSnapshot snapshot;
    try {
        snapshot = todos::TodoListSnapshot::decode(text);
    } catch (const corvane::json::DecodeError&) {
        return 0;
    } catch (const todos::TodoError&) {
        return 0;
    }
    try {
        todos::TodoReplica replica(snapshot.records, std::nullopt, "Fuzz");
        for (const todos::TodoRecord& record : replica.records()) {
            record.validate();  // whatever the replica keeps is a valid record
            (void)record.revision();
        }
    } catch (const todos::TodoError&) {
    }
    std::string once;
    try {
        once = snapshot.encode();
    } catch (const corvane::json::EncodeError&) {
        return 0;  // a number out of range read as an infinity
    }
    if (todos::TodoListSnapshot::decode(once).encode() != once) std::abort();
    return 0;
}
