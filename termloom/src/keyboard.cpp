/*
 * Keeps the Kitty keyboard flags of a terminal and answers the control sequences that query or
 * change them. The handler picks push, pop, set or a reply by the one collected byte before the
 * final character. The current flags live outside the stack, which holds just the earlier values.
 * Focus reports share the same introducer, in its one-byte or two-byte form.
 */
#include "corvane/termloom/keyboard.hpp"

#include <string>

namespace corvane::termloom {

namespace {

// The control sequence introducer of a reply.
void appendIntroducer(Bytes& out, const CC& cc) {
    if (cc.send8bit) {
        out.push_back(0x9B);
    } else {
        out.push_back(0x1B);
        out.push_back('[');
    }
}

}  // namespace

KittyKeyboardFlags KittyKeyboardFlags::fromJson(json::Value value) {
    return {json::decodeValue<std::int64_t>(value)};
}

void KittyKeyboardFlags::toJson(json::Writer& writer) const {
    writer.integer(rawValue);
}

// A full stack loses its oldest entry, so the latest pushes can still be undone.
void KeyboardModeState::push(std::int64_t value) {
    if (stack.size() >= maxStackEntries) stack.erase(stack.begin());
    stack.push_back(flags);
    flags = {value & KittyKeyboardFlags::knownMask};
}

// With saved values 0, 1 and current flags 5, popping one restores 1 and popping two restores 0.
// Popping three asks for more than was saved, so it empties the stack and clears the flags.
void KeyboardModeState::pop(std::int64_t count) {
    if (count < 1) count = 1;
    if (static_cast<std::int64_t>(stack.size()) < count) {
        stack.clear();
        flags = {};
        return;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        flags = stack.back();
        stack.pop_back();
    }
}

// Mode 1 replaces, 2 adds and 3 removes. From flags 5 and value 3 they give 3, 7 and 4; another
// mode changes nothing.
void KeyboardModeState::set(std::int64_t value, std::int64_t mode) {
    const std::int64_t bits = value & KittyKeyboardFlags::knownMask;
    switch (mode) {
        case 1:
            flags = {bits};
            break;
        case 2:
            flags = {flags.rawValue | bits};
            break;
        case 3:
            flags = {flags.rawValue & ~bits};
            break;
        default:
            break;
    }
}

// Returns whether the sequence was recognised. A query counts as handled even without a response
// callback.
bool handleKittyKeyboardProtocol(KeyboardModeState& state, std::span<const int> parameters,
                                 ByteView collect, const CC& cc,
                                 const std::function<void(ByteView)>& sendResponse) {
    if (collect.size() != 1) return false;
    const std::int64_t first = parameters.empty() ? 0 : parameters[0];
    switch (collect[0]) {
        case '?': {
            Bytes reply;
            appendIntroducer(reply, cc);
            reply.push_back('?');
            const std::string digits = std::to_string(state.flags.rawValue);
            reply.insert(reply.end(), digits.begin(), digits.end());
            reply.push_back('u');
            if (sendResponse) sendResponse(reply);
            return true;
        }
        case '>':
            state.push(first);
            return true;
        case '<':
            // An omitted count means one entry, and an omitted mode below means replace.
            state.pop(parameters.empty() ? 1 : first);
            return true;
        case '=':
            state.set(first, parameters.size() > 1 ? parameters[1] : 1);
            return true;
        default:
            return false;
    }
}

Bytes focusReport(bool focused, const CC& cc) {
    Bytes out;
    appendIntroducer(out, cc);
    out.push_back(focused ? 'I' : 'O');
    return out;
}

}  // namespace corvane::termloom
