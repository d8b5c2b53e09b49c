// Value types of shell integration: what a cell belongs to (prompt, input, output), prompt marks
// on rows, how far the shell's input region is open, and how clicks in it reach the shell.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>

#include "corvane/termloom/unicode.hpp"

namespace corvane::termloom {

enum class SemanticPromptKind : std::uint8_t { initial, right, continuation, secondary };

std::string_view tagName(SemanticPromptKind kind);      // "i", "r", "c", "s"
std::string_view description(SemanticPromptKind kind);  // "initial", ...

// The semantic class of a cell. Stored in each cell as a one-byte code (see `code`).
class SemanticContent {
  public:
    enum class Case : std::uint8_t { prompt, none, input, output };

    static SemanticContent prompt(SemanticPromptKind kind) { return {Case::prompt, kind}; }
    static SemanticContent none() { return {Case::none, SemanticPromptKind::initial}; }
    static SemanticContent input() { return {Case::input, SemanticPromptKind::initial}; }
    static SemanticContent output() { return {Case::output, SemanticPromptKind::initial}; }

    Case kase() const { return case_; }
    SemanticPromptKind promptKind() const { return kind_; }  // meaningful for prompts only

    // The cell code: 0 none, 1-4 prompts (initial, right, continuation, secondary), 5 input,
    // 6 output. Codes of 7 and more read as none.
    std::uint8_t code() const;
    static SemanticContent fromCode(std::uint8_t code);

    std::string description() const;
    bool operator==(const SemanticContent& other) const {
        return case_ == other.case_ && (case_ != Case::prompt || kind_ == other.kind_);
    }

  private:
    SemanticContent(Case kase, SemanticPromptKind kind) : case_(kase), kind_(kind) {}
    Case case_;
    SemanticPromptKind kind_;
};

enum class SemanticInputState : std::uint8_t { idle, prompt, armed, submitted };

struct SemanticMark {
    SemanticPromptKind kind = SemanticPromptKind::initial;
    std::int64_t column = 0;
    std::uint64_t group = 0;
    bool operator==(const SemanticMark&) const = default;
};

struct SemanticPromptAnchor {
    Position position;
    SemanticPromptKind kind = SemanticPromptKind::initial;
    bool operator==(const SemanticPromptAnchor&) const = default;
};

enum class SemanticPromptCursorClickMode : std::uint8_t {
    line,                  // "line"
    multiple,              // "m"
    conservativeVertical,  // "v"
    smartVertical,         // "w"
};

// How a click in the input region reaches the shell.
struct SemanticPromptClickMode {
    enum class Case : std::uint8_t { cursorKeys, none, clickEventsAbsolute, clickEventsRelative };
    Case kase = Case::none;
    SemanticPromptCursorClickMode cursorMode = SemanticPromptCursorClickMode::line;

    static SemanticPromptClickMode cursorKeys(SemanticPromptCursorClickMode mode) {
        return {Case::cursorKeys, mode};
    }
    static SemanticPromptClickMode none() { return {}; }
    bool operator==(const SemanticPromptClickMode& other) const {
        return kase == other.kase && (kase != Case::cursorKeys || cursorMode == other.cursorMode);
    }
};

// A set of held modifier keys.
struct SemanticPromptClickModifiers {
    std::uint8_t rawValue = 0;

    static constexpr std::uint8_t shift = 1;
    static constexpr std::uint8_t control = 2;
    static constexpr std::uint8_t option = 4;
    static constexpr std::uint8_t command = 8;

    constexpr SemanticPromptClickModifiers() = default;
    constexpr explicit SemanticPromptClickModifiers(std::uint8_t raw) : rawValue(raw) {}
    constexpr SemanticPromptClickModifiers(std::initializer_list<std::uint8_t> members) {
        for (std::uint8_t member : members)
            rawValue |= member;
    }

    bool contains(std::uint8_t member) const { return (rawValue & member) == member; }
    bool empty() const { return rawValue == 0; }
    void insert(std::uint8_t member) { rawValue |= member; }
    void remove(std::uint8_t member) { rawValue &= static_cast<std::uint8_t>(~member); }
    bool isSubset(SemanticPromptClickModifiers of) const {
        return (rawValue & of.rawValue) == rawValue;
    }
    bool isDisjoint(SemanticPromptClickModifiers with) const {
        return (rawValue & with.rawValue) == 0;
    }
    friend SemanticPromptClickModifiers operator|(SemanticPromptClickModifiers a,
                                                  SemanticPromptClickModifiers b) {
        return SemanticPromptClickModifiers(static_cast<std::uint8_t>(a.rawValue | b.rawValue));
    }
    friend SemanticPromptClickModifiers operator&(SemanticPromptClickModifiers a,
                                                  SemanticPromptClickModifiers b) {
        return SemanticPromptClickModifiers(static_cast<std::uint8_t>(a.rawValue & b.rawValue));
    }
    friend SemanticPromptClickModifiers operator^(SemanticPromptClickModifiers a,
                                                  SemanticPromptClickModifiers b) {
        return SemanticPromptClickModifiers(static_cast<std::uint8_t>(a.rawValue ^ b.rawValue));
    }
    bool operator==(const SemanticPromptClickModifiers&) const = default;
};

struct SemanticPromptClickBehavior {
    enum class Case : std::uint8_t { requireModifier, disabled, enabled };
    Case kase = Case::enabled;
    SemanticPromptClickModifiers modifiers;

    // Whether a click with `held` modifiers may be routed under this policy.
    bool accepts(SemanticPromptClickModifiers held) const;
    bool operator==(const SemanticPromptClickBehavior& other) const {
        return kase == other.kase &&
               (kase != Case::requireModifier || modifiers == other.modifiers);
    }
};

struct SemanticPromptPointerSnapshot {
    bool selectionWasActive = false;
    bool didDrag = false;
    std::int64_t clickCount = 0;
    bool pressWasSemanticEligible = false;
    bool operator==(const SemanticPromptPointerSnapshot&) const = default;
};

}  // namespace corvane::termloom
