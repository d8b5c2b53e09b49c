/*
 * Turns one log record at a time into semantic items and holds the text helpers that a mapping
 * such as mapClaude draws on. Each append clears what the last record left, tracks activity, then
 * hands an object record to the mapping of its provider. changes, node, rollbackTurns, completed
 * and recordID are reset for each record, so they must be read before the next append. The helpers
 * reduce JSON values to body text, a one-line summary or a path, and report unusable input as
 * empty text or no value.
 */
#include "corvane/terminal/semantic_parser.hpp"

#include <algorithm>
#include <array>

#include "corvane/platform/utf8.hpp"
#include "semantic_parser_lookup.hpp"

namespace corvane::terminal {

namespace {

constexpr std::array<std::string_view, 4> textBlockTypes = {"text", "Text", "input_text",
                                                            "output_text"};

bool isTextBlock(json::Value block) {
    std::optional<std::string_view> type = record::string(block, "type");
    return type && std::ranges::find(textBlockTypes, *type) != textBlockTypes.end();
}

}  // namespace

void TerminalSemanticParser::append(ByteView data, std::optional<std::string> recordID) {
    // Clearing before the parse means that a record that fails to parse does not leave the
    // previous record's changes behind. The other append clears again, so recordID is copied here
    // and moved only afterwards.
    startRecord(recordID);
    append(json::Document::parse(asText(data)), std::move(recordID));
}

void TerminalSemanticParser::startRecord(std::optional<std::string> recordID) {
    changes.clear();
    node.reset();
    rollbackTurns.reset();
    completed.reset();
    this->recordID = std::move(recordID);
}

void TerminalSemanticParser::append(const json::Document& record,
                                    std::optional<std::string> recordID) {
    startRecord(std::move(recordID));
    const json::Value root = record.root();
    // An array is accepted but yields no changes, while a bare scalar such as 42 throws.
    if (!root.isObject() && !root.isArray())
        throw json::DecodeError("a log record is neither an object nor an array");
    if (!root.isObject()) return;

    trackActivity(root);
    switch (provider) {
        case TerminalProvider::codex:
            mapCodex(root);
            break;
        case TerminalProvider::claude:
            mapClaude(root);
            break;
        case TerminalProvider::shell:
            break;
    }
}

void TerminalSemanticParser::add(const std::optional<std::string>& id, Kind kind, std::string text,
                                 bool codexAssistant, const Activity& activity) {
    // Items without an id or with blank text are dropped silently, so callers need not test for
    // them first.
    if (!id || id->empty() || record::isBlank(text)) return;
    TerminalSemanticItem item(*id, kind, std::move(text));
    // Taken from the parser's state, so a mapping must set completed before it calls add.
    item.completed = completed;
    if (kind == Kind::activity) {
        item.activityRole = activity.role;
        // An overlong action id is left out rather than cut, since a cut one could equal the id of
        // another action; the item itself is kept.
        if (activity.actionID && !activity.actionID->empty() &&
            activity.actionID->size() <= actionIDBytes)
            item.actionID = activity.actionID;
        if (activity.role != ActivityRole::result && activity.summary)
            item.summary = summaryLine(*activity.summary);
    }
    // Reads item.text because text has already been moved from.
    if (codexAssistant) item.visibility = TerminalNativeVisibility::codexAssistant(item.text);
    changes.push_back(std::move(item));
}

std::string TerminalSemanticParser::text(std::optional<json::Value> content) {
    if (!content) return {};
    if (content->isString()) return std::string(content->asString());
    // Other blocks are skipped here: text "a", an image and text "b" give "a", a newline and "b".
    if (!record::isArrayOfObjects(*content)) return {};
    const std::size_t count = content->size();
    std::string joined;
    // A flag rather than a test for an empty joined, so that an empty first block still gets its
    // newline.
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        const json::Value block = (*content)[i];
        std::optional<std::string_view> blockText = record::string(block, "text");
        if (!isTextBlock(block) || !blockText) continue;
        if (!first) joined.push_back('\n');
        joined.append(*blockText);
        first = false;
    }
    return joined;
}

std::string TerminalSemanticParser::readable(std::optional<json::Value> value) {
    if (!value) return {};
    if (value->isString()) return std::string(value->asString());
    // Numbers, booleans and null give empty text.
    if (!value->isObject() && !value->isArray()) return {};
    std::string out;
    try {
        // A parsed value gives its objects' members in key order already: its text is laid out
        // as it is, not parsed again to sort them.
        json::Writer writer(out, json::EncodeOptions{.pretty = true});
        writer.raw(value->dump());
    } catch (const std::exception&) {
        // Empty text instead of an exception, so that one value that cannot be written does not
        // stop the record's other items.
        return {};
    }
    return out;
}

// Joins the blocks only if each one is text. A single other block sends the whole array to
// readable, because text would drop that block unseen.
std::string TerminalSemanticParser::toolOutput(std::optional<json::Value> value) {
    if (value && record::isArrayOfObjects(*value) && value->size() > 0) {
        bool allText = true;
        for (std::size_t i = 0; i < value->size() && allText; ++i) {
            const json::Value block = (*value)[i];
            allText = isTextBlock(block) && record::string(block, "text");
        }
        if (allText) return text(value);
    }
    return readable(value);
}

// Runs of white space and controls become one space, and the ends are trimmed: "  ls", a newline,
// a tab and "-la " give "ls -la". The line stops before the first character that would pass
// summaryBytes.
std::optional<std::string> TerminalSemanticParser::summaryLine(std::string_view text) {
    std::string line;
    bool separator = false;
    // Adds a character, or a separator for a white-space one; false once the line is full.
    auto take = [&](std::string_view character, bool space) {
        if (space) {
            // The space is only noted here and written with the next character, so none appears at
            // the start or the end.
            separator = !line.empty();
            return true;
        }
        // Counts the pending space too: with one byte left, a space and a one-byte letter need
        // two, and the line ends.
        const std::size_t added = character.size() + (separator ? 1 : 0);
        if (line.size() + added > summaryBytes) return false;
        if (separator) line.push_back(' ');
        line.append(character);
        separator = false;
        return true;
    };
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // In ASCII each byte is a character, but for CR LF, which is white space either way:
        // the characters need not be found.
        for (std::size_t at = 0; at < text.size(); ++at) {
            const auto scalar = static_cast<char32_t>(text[at]);
            if (!take(text.substr(at, 1),
                      unicode::isWhiteSpaceScalar(scalar) || unicode::isControl(scalar)))
                break;
        }
    } else {
        std::size_t start = 0;
        // Cutting at grapheme ends keeps a letter and its combining marks together when the line
        // is full.
        for (std::size_t end : unicode::graphemeCuts(text)) {
            const std::string_view character = text.substr(start, end - start);
            start = end;
            bool space = false;
            std::size_t at = 0;
            bool firstScalar = true;
            while (at < character.size()) {
                std::optional<char32_t> scalar = utf8::decodeNext(character, at);
                if (!scalar) {
                    ++at;  // an ill-formed byte is a character of its own, neither space nor
                           // control
                    firstScalar = false;
                    continue;
                }
                // White space counts only as the character's first scalar, a control anywhere in
                // it.
                if ((firstScalar && unicode::isWhiteSpaceScalar(*scalar)) ||
                    unicode::isControl(*scalar))
                    space = true;
                firstScalar = false;
            }
            if (!take(character, space)) break;
        }
    }
    // Blank text ends here, as does text whose first character alone is longer than summaryBytes.
    if (line.empty()) return std::nullopt;
    return line;
}

// The input is an object or a string holding one as JSON. With plainText, a string that does not
// parse is its own summary; one that parses to something other than an object still gives none.
std::optional<std::string> TerminalSemanticParser::summary(std::optional<json::Value> input,
                                                           bool plainText) {
    if (!input) return std::nullopt;
    // Declared out here because value may refer into the document until the method returns.
    std::optional<json::Document> parsed;
    json::Value value = *input;
    if (value.isString()) {
        try {
            parsed.emplace(json::Document::parse(value.asString()));
        } catch (const json::DecodeError&) {
            if (plainText) return std::string(value.asString());
            return std::nullopt;
        }
        value = parsed->root();
    }
    if (!value.isObject()) return std::nullopt;
    // The order is the priority: an input with both "path" and "command" gives the command, and an
    // unusable value passes the turn to the next key.
    for (std::string_view key :
         {"command", "cmd", "file_path", "notebook_path", "path", "url", "query", "pattern"}) {
        std::optional<json::Value> candidate = value.find(key);
        if (!candidate) continue;
        if (candidate->isString()) {
            // summaryLine only tests for something to show; the full string is returned, and add
            // shortens it.
            if (summaryLine(candidate->asString())) return std::string(candidate->asString());
            continue;
        }
        if (!record::isArrayOfStrings(*candidate) || candidate->size() == 0) continue;
        // The last argument says most: "bash", "-lc", "make test" gives "make test".
        const std::string_view last = (*candidate)[candidate->size() - 1].asString();
        if (summaryLine(last)) return std::string(last);
    }
    return std::nullopt;
}

std::optional<std::string> TerminalSemanticParser::changedPath(std::optional<json::Value> changes) {
    if (!changes) return std::nullopt;
    if (changes->isObject()) {
        if (std::optional<std::string_view> path = record::string(*changes, "path"))
            return std::string(*path);
        // Without a "path" the object is read as a map keyed by path. The smallest key wins, so
        // the choice does not hang on member order: "b.txt" and "a.txt" give "a.txt".
        std::optional<std::string_view> smallest;
        for (const auto& [key, value] : changes->members()) {
            if (!smallest || key < *smallest) smallest = key;
        }
        if (!smallest) return std::nullopt;
        return std::string(*smallest);
    }
    if (record::isArrayOfObjects(*changes)) {
        for (std::size_t i = 0; i < changes->size(); ++i) {
            if (std::optional<std::string_view> path = record::string((*changes)[i], "path"))
                return std::string(*path);
        }
    }
    return std::nullopt;
}

// Matches anywhere in the name, so a prefixed tool name counts too; case matters.
bool TerminalSemanticParser::interactive(std::string_view tool) {
    return tool.find("AskUserQuestion") != std::string_view::npos ||
           tool.find("ExitPlanMode") != std::string_view::npos ||
           tool.find("request_user_input") != std::string_view::npos;
}

}  // namespace corvane::terminal
