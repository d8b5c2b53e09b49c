// The inline reader: emphasis ("*" or "_"), strong ("**" or "__"), code spans, strikethrough
// ("~~") and links ("[text](destination)", shown as their text). Whitespace stays as written and
// block syntax is plain text. A delimiter without its closer is text.
//
// An opener's content is read until its own closer alone, whatever encloses it, so whether an
// opener at a position closes does not depend on where it is read from: a failed attempt is
// remembered and never repeated. Spans nest at most `maximumNesting` deep (deeper openers are
// text), and a text whose reading takes more than `stepsPerByte` steps per byte, as only
// contrived delimiter patterns do, is shown plain: the time a text takes stays linear in its
// length whatever it holds.
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "corvane/presentations/slide_markdown.hpp"

namespace corvane::presentations {
namespace {

enum class Span { emphasis, strong, strikethrough, link };

constexpr std::size_t maximumNesting = 16;
constexpr std::size_t stepsPerByte = 16;

struct OverBudget {};

// Counts one level of nesting while it lives.
class Nested {
  public:
    explicit Nested(std::size_t& depth) : depth_(depth) { ++depth_; }
    ~Nested() { --depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

  private:
    std::size_t& depth_;
};

struct Styles {
    bool bold = false, italic = false, code = false, strikethrough = false, link = false;
};

class InlineReader {
  public:
    explicit InlineReader(std::string_view text)
        : text_(text), lastStrong_(text.rfind("**")), steps_(stepsPerByte * text.size() + 1024) {}

    StyledText read() {
        std::size_t position = 0;
        try {
            readUntil(position, {}, Styles{});
        } catch (const OverBudget&) {
            return StyledText{std::string(text_), {}};
        }
        return std::move(out_);
    }

  private:
    bool isSpace(std::size_t index) const {
        return index >= text_.size() || std::isspace(static_cast<unsigned char>(text_[index]));
    }
    bool isWordCharacter(std::size_t index) const {
        return index < text_.size() && std::isalnum(static_cast<unsigned char>(text_[index]));
    }

    void append(std::string_view piece, const Styles& styles) {
        const std::size_t start = out_.text.size();
        out_.text += piece;
        if (!(styles.bold || styles.italic || styles.code || styles.strikethrough || styles.link)) {
            return;
        }
        const TextRun run{start,       out_.text.size(),     styles.bold, styles.italic,
                          styles.code, styles.strikethrough, styles.link};
        if (!out_.runs.empty()) {
            TextRun& last = out_.runs.back();
            const TextRun continued{last.start, run.end,           run.bold, run.italic,
                                    run.code,   run.strikethrough, run.link};
            if (last.end == start && TextRun{last.start, start, run.bold, run.italic, run.code,
                                             run.strikethrough, run.link} == last) {
                last = continued;
                return;
            }
        }
        out_.runs.push_back(run);
    }

    // Reads from `position` until `closer` (which must follow a non-space) or the end; answers
    // whether the closer was found, leaving `position` after it.
    bool readUntil(std::size_t& position, std::string_view closer, const Styles& styles) {
        while (position < text_.size()) {
            if (!closer.empty() && text_.substr(position).starts_with(closer) && position > 0 &&
                !isSpace(position - 1) && !(closer == "_" && isWordCharacter(position + 1)) &&
                !(closer == "*" && text_.substr(position).starts_with("**") &&
                  tryingStrong(position))) {
                position += closer.size();
                return true;
            }
            readOne(position, styles);
        }
        return closer.empty();
    }

    // Inside emphasis, "**" opens strong text when it can; otherwise its first "*" closes.
    bool tryingStrong(std::size_t position) const {
        return !failed_.contains({position, Span::strong}) && !isSpace(position + 2) &&
               lastStrong_ != std::string_view::npos && lastStrong_ >= position + 2;
    }

    void readOne(std::size_t& position, const Styles& styles) {
        if (steps_-- == 0) throw OverBudget{};
        const std::string_view rest = text_.substr(position);
        const char c = rest.front();
        if (c == '\\' && rest.size() > 1 && std::ispunct(static_cast<unsigned char>(rest[1]))) {
            append(rest.substr(1, 1), styles);
            position += 2;
            return;
        }
        if (c == '`' && readCode(position, styles)) return;
        if (rest.starts_with("~~") && readSpan(position, "~~", "~~", Span::strikethrough, styles)) {
            return;
        }
        if ((rest.starts_with("**") || rest.starts_with("__")) &&
            readSpan(position, rest.substr(0, 2), rest.substr(0, 2), Span::strong, styles)) {
            return;
        }
        if ((c == '*' || (c == '_' && (position == 0 || !isWordCharacter(position - 1)))) &&
            readSpan(position, rest.substr(0, 1), rest.substr(0, 1), Span::emphasis, styles)) {
            return;
        }
        if (c == '[' && readLink(position, styles)) return;
        // One whole UTF-8 sequence at a time, so that no run ends inside a character.
        std::size_t length = 1;
        while (position + length < text_.size() &&
               (static_cast<unsigned char>(text_[position + length]) & 0xC0) == 0x80) {
            ++length;
        }
        append(rest.substr(0, length), styles);
        position += length;
    }

    bool readCode(std::size_t& position, const Styles& styles) {
        std::size_t ticks = 0;
        while (position + ticks < text_.size() && text_[position + ticks] == '`')
            ++ticks;
        const std::string fence(ticks, '`');
        const std::size_t end = closingFence(position, ticks);
        if (end == std::string_view::npos) {
            append(fence, styles);
            position += ticks;
            return true;
        }
        // One space on each side of the code is dropped when both are there.
        std::string_view content = text_.substr(position + ticks, end - position - ticks);
        if (content.size() >= 2 && content.front() == ' ' && content.back() == ' ' &&
            content.find_first_not_of(' ') != std::string_view::npos) {
            content = content.substr(1, content.size() - 2);
        }
        Styles inner = styles;
        inner.code = true;
        append(content, inner);
        position = end + ticks;
        return true;
    }

    // Where the code span opened by `ticks` backticks at `position` closes: the next run of
    // exactly as many; npos when none follows. Remembered, as openers are read again after an
    // enclosing span fails.
    std::size_t closingFence(std::size_t position, std::size_t ticks) {
        if (auto known = fences_.find(position); known != fences_.end()) return known->second;
        const std::string fence(ticks, '`');
        std::size_t search = position + ticks;
        std::size_t end;
        while (true) {
            end = text_.find(fence, search);
            if (end == std::string_view::npos) break;
            std::size_t after = end + ticks;
            if (after >= text_.size() || text_[after] != '`') break;
            while (after < text_.size() && text_[after] == '`')
                ++after;
            search = after;
        }
        return fences_[position] = end;
    }

    // A span from `opener` to `closer`; false (nothing read) when it does not close.
    bool readSpan(std::size_t& position, std::string_view opener, std::string_view closer,
                  Span span, const Styles& styles) {
        const std::size_t start = position + opener.size();
        if (isSpace(start) || depth_ >= maximumNesting || failed_.contains({position, span})) {
            return false;
        }
        Styles inner = styles;
        if (span == Span::emphasis) inner.italic = true;
        if (span == Span::strong) inner.bold = true;
        if (span == Span::strikethrough) inner.strikethrough = true;
        return attempt(position, start, std::string(closer), span, inner);
    }

    bool readLink(std::size_t& position, const Styles& styles) {
        if (depth_ >= maximumNesting || failed_.contains({position, Span::link})) return false;
        const Nested nested(depth_);
        const std::size_t saved = out_.text.size(), savedRuns = out_.runs.size();
        std::size_t cursor = position + 1;
        Styles inner = styles;
        inner.link = true;
        if (readUntil(cursor, "]", inner) && text_.substr(cursor).starts_with("(")) {
            const std::size_t end = text_.find(')', cursor);
            if (end != std::string_view::npos &&
                text_.substr(cursor, end - cursor).find('\n') == std::string_view::npos) {
                position = end + 1;
                return true;
            }
        }
        rollBack(saved, savedRuns);
        failed_.insert({position, Span::link});
        return false;
    }

    bool attempt(std::size_t& position, std::size_t start, const std::string& closer, Span span,
                 const Styles& inner) {
        const std::size_t saved = out_.text.size(), savedRuns = out_.runs.size();
        const Nested nested(depth_);
        std::size_t cursor = start;
        if (readUntil(cursor, closer, inner) && cursor > start + closer.size()) {
            position = cursor;
            return true;
        }
        rollBack(saved, savedRuns);
        failed_.insert({position, span});
        return false;
    }

    void rollBack(std::size_t size, std::size_t runs) {
        out_.text.resize(size);
        out_.runs.resize(runs);
        if (!out_.runs.empty() && out_.runs.back().end > size) out_.runs.back().end = size;
    }

    std::string_view text_;
    StyledText out_;
    std::set<std::pair<std::size_t, Span>> failed_;
    std::map<std::size_t, std::size_t> fences_;
    std::size_t lastStrong_;
    std::size_t depth_ = 0;
    std::size_t steps_;
};

}  // namespace

StyledText inlineText(std::string_view text) {
    return InlineReader(text).read();
}

}  // namespace corvane::presentations
