// The keyboard reporting state a program chooses through the Kitty keyboard protocol: the
// enhancement flags in force and a bounded stack of earlier settings, kept once per screen.
// The CSI u sequences with an intermediate ("?", ">", "<", "=") query, push, pop and set them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/termloom/control_codes.hpp"

namespace corvane::termloom {

// Option set of keyboard enhancements; stored as its raw integer.
struct KittyKeyboardFlags {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t disambiguate = 1;
    static constexpr std::int64_t reportEvents = 2;
    static constexpr std::int64_t reportAlternates = 4;
    static constexpr std::int64_t reportAllKeys = 8;
    static constexpr std::int64_t reportText = 16;
    static constexpr std::int64_t knownMask = 31;

    bool contains(std::int64_t flags) const { return (rawValue & flags) == flags; }
    bool operator==(const KittyKeyboardFlags&) const = default;

    static KittyKeyboardFlags fromJson(json::Value value);
    void toJson(json::Writer& writer) const;
};

struct KeyboardModeState {
    // Pushing onto a full stack drops its oldest entry.
    static constexpr std::size_t maxStackEntries = 16;

    KittyKeyboardFlags flags;
    std::vector<KittyKeyboardFlags> stack;  // oldest first

    static constexpr auto jsonFields() {
        using S = KeyboardModeState;
        return std::tuple{json::field("flags", &S::flags), json::field("stack", &S::stack)};
    }

    // Saves the flags in force and replaces them with the known bits of `value`.
    void push(std::int64_t value);
    // Removes `count` entries (at least one); the last one removed comes back in force. Asking
    // for more than are stored empties the stack and clears the flags.
    void pop(std::int64_t count);
    // mode 1 replaces the flags, 2 adds the bits, 3 removes them; other modes do nothing.
    void set(std::int64_t value, std::int64_t mode);

    bool operator==(const KeyboardModeState&) const = default;
};

// Runs one CSI u sequence with an intermediate on `state`, the state of the screen in force.
// `parameters` is never empty (an omitted one is 0). Returns false, changing nothing, unless
// exactly one of "?", ">", "<", "=" was collected. A query's reply goes to `sendResponse`.
bool handleKittyKeyboardProtocol(KeyboardModeState& state, std::span<const int> parameters,
                                 ByteView collect, const CC& cc,
                                 const std::function<void(ByteView)>& sendResponse);

// The bytes of a focus report: CSI I when focused, CSI O when not.
Bytes focusReport(bool focused, const CC& cc);

}  // namespace corvane::termloom
