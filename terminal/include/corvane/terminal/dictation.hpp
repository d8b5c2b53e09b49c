// Dictation into the prompt a client will send to an agent terminal. Speech recognition delivers
// partial transcripts and then a final one while the user may also edit the prompt: an edit is
// made when dictation starts, replaces its own earlier partial with each new one, refuses to
// touch a prompt someone else changed, and ends with a closing line break and the caret at the
// end. Prompt sections are a prompt's non-blank lines, which a client shows and deletes one by
// one. Positions and lengths count UTF-16 code units, the unit of text editors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::terminal {

struct TerminalPromptRange {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const TerminalPromptRange&) const = default;
};

// Where the dictation goes: over a range, at an offset, or at the end of the prompt.
struct TerminalDictationTarget {
    enum class Kind { replace, insert, append };

    Kind kind = Kind::append;
    TerminalPromptRange range;  // replace only
    std::int64_t offset = 0;    // insert only

    static TerminalDictationTarget replace(TerminalPromptRange range) {
        return {Kind::replace, range, 0};
    }
    static TerminalDictationTarget insert(std::int64_t offset) {
        return {Kind::insert, {}, offset};
    }
    static TerminalDictationTarget append() { return {}; }
    bool operator==(const TerminalDictationTarget&) const = default;
};

// One non-blank line of a prompt: its range without the line break, and the whole line.
struct TerminalPromptSection {
    TerminalPromptRange range;
    std::string text;

    std::int64_t id() const { return range.location; }
    bool operator==(const TerminalPromptSection&) const = default;

    // The sections of a prompt in text order; lines end at "\n" only.
    static std::vector<TerminalPromptSection> sections(std::string_view text);
    // The prompt without the section of exactly `range`, with the line break after it (or, for
    // the last line, before it); nothing when no section has that range.
    static std::optional<std::string> deleting(TerminalPromptRange range, std::string_view text);
};

class TerminalDictationEdit {
  public:
    // The edit of `text` at `target`, or nothing when the target does not fit the text: beyond
    // its end, negative, or not on whole user-perceived characters.
    static std::optional<TerminalDictationEdit> make(std::string_view text,
                                                     TerminalDictationTarget target);

    // Puts `transcript` in place of the range (of the original text, so each partial replaces
    // the previous one) and returns the new prompt; nothing, and no change, when `current` is
    // not the text this edit last produced. An empty transcript changes nothing.
    std::optional<std::string> update(std::string_view transcript, std::string_view current);
    // Ends the dictation with a final line break; nothing when no transcript was applied or
    // `current` is not the text this edit last produced.
    std::optional<std::string> finish(std::string_view current);

    // What to select in the editor after the last successful change.
    TerminalPromptRange selection() const { return selection_; }

  private:
    TerminalDictationEdit() = default;

    std::string original_;
    TerminalPromptRange range_;
    bool prefixBreak_ = false;  // a line break before the transcript
    bool suffixBreak_ = false;  // a line break after it
    bool hasTranscript_ = false;
    std::string expected_;
    TerminalPromptRange selection_;
};

}  // namespace corvane::terminal
