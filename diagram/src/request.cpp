// Reading the request and writing the reply.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "corvane/diagram/render.hpp"
#include "corvane/diagram/sentences.hpp"

namespace corvane::diagram {

namespace {

using RequestJson = nlohmann::ordered_json;

// Folds only A to Z, so the result does not depend on the locale and every other byte must match
// exactly. The length test comes first because the loop indexes both texts by the length of `a`.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value of `key` in `object` matched in any letter case; the last match wins. Null counts
// as missing.
const RequestJson* requestMember(const RequestJson& object, std::string_view key) {
    const RequestJson* found = nullptr;
    for (const auto& [name, value] : object.items()) {
        if (equalIgnoringCase(name, key)) found = &value;
    }
    // The null test looks at the last match alone: "source": "a" followed by "Source": null reads
    // as missing, not as "a".
    return found && !found->is_null() ? found : nullptr;
}

// Carries no detail because `decodeRequest` catches it and turns any wrongly typed member into the
// same empty result.
struct WrongType {};

std::string requestText(const RequestJson& value) {
    if (!value.is_string()) throw WrongType{};
    return value.get<std::string>();
}

double requestNumber(const RequestJson& value) {
    if (!value.is_number()) throw WrongType{};
    return value.get<double>();
}

}  // namespace

// Reads to the end of input and returns the text only when it is whole. A read error and a text
// over `requestLimit` both give nullopt, so the caller cannot tell them apart.
std::optional<std::string> readRequestText(int descriptor) {
    std::string text;
    char buffer[65536];
    while (text.size() <= requestLimit) {
        // Room for one byte past the limit tells a text of exactly `requestLimit` bytes from a
        // longer one. With the limit already held, `wanted` is 1: a read of 0 returns the text,
        // while one more byte ends the loop. `wanted` never reaches 0 here, which would make the
        // read look like end of input.
        std::size_t wanted = std::min(sizeof buffer, requestLimit + 1 - text.size());
        ssize_t got = ::read(descriptor, buffer, wanted);
        // A signal interrupted the read before any data came, so it is tried again; this must
        // precede the general error test.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, std::size_t(got));
    }
    return std::nullopt;
}

// Members that are missing or null keep the defaults of `Request`, and unknown ones are ignored.
// One member of the wrong type rejects the whole request.
std::optional<Request> decodeRequest(std::string_view text) {
    // The last argument turns off parse exceptions, so malformed JSON comes back as a discarded
    // value, tested next.
    RequestJson document = RequestJson::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    try {
        Request request;
        if (const RequestJson* value = requestMember(document, "source"))
            request.source = requestText(*value);
        if (const RequestJson* value = requestMember(document, "folder"))
            request.folder = requestText(*value);
        if (const RequestJson* value = requestMember(document, "picture"))
            request.picture = requestText(*value);
        if (const RequestJson* value = requestMember(document, "colors")) {
            if (!value->is_object()) throw WrongType{};
            for (const auto& [slot, color] : value->items()) {
                // A null colour keeps its slot with an empty text, so `overrides` still writes
                // that slot instead of leaving it out.
                request.colors[slot] = color.is_null() ? std::string() : requestText(color);
            }
        }
        if (const RequestJson* value = requestMember(document, "validateOnly")) {
            if (!value->is_boolean()) throw WrongType{};
            request.validateOnly = value->get<bool>();
        }
        if (const RequestJson* value = requestMember(document, "target")) {
            if (!value->is_object()) throw WrongType{};
            Size size;
            if (const RequestJson* width = requestMember(*value, "width"))
                size.width = requestNumber(*width);
            if (const RequestJson* height = requestMember(*value, "height"))
                size.height = requestNumber(*height);
            // Set even when width or height is absent, since `drawn` decides whether to try other
            // layouts by the presence of a target.
            request.target = size;
        }
        return request;
    } catch (const WrongType&) {
        return std::nullopt;
    }
}

// Empty texts and zero numbers are left out, so a reply built from problems alone holds just
// "problems". Line breaks inside strings are escaped, which keeps the reply on one line ended by a
// single newline.
std::string encodeReply(const Reply& reply) {
    RequestJson out = RequestJson::object();
    if (!reply.svg.empty()) out["svg"] = reply.svg;
    if (reply.width != 0) out["width"] = reply.width;
    if (reply.height != 0) out["height"] = reply.height;
    if (reply.smallestText != 0) out["smallestText"] = reply.smallestText;
    if (!reply.engine.empty()) out["engine"] = reply.engine;
    if (!reply.direction.empty()) out["direction"] = reply.direction;
    if (!reply.problems.empty()) {
        RequestJson list = RequestJson::array();
        for (const Problem& problem : reply.problems) {
            // Line and column are written even when 0, the value used for a problem with no
            // position.
            list.push_back(RequestJson{
                {"line", problem.line}, {"column", problem.column}, {"message", problem.message}});
        }
        out["problems"] = std::move(list);
    }
    // nlohmann leaves "<", ">" and "&" as they are; text that is not UTF-8 is replaced.
    return out.dump(-1, ' ', false, RequestJson::error_handler_t::replace) + "\n";
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text passes
    // through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Remaining control characters become four visible ones: byte 0x1b is written as
                // \x1b.
                if (c < 0x20 || c == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\x%02x", c);
                    out += escape;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

std::string timeoutMessage(int seconds) {
    return sentences::layoutTookTooLong(seconds);
}

// No colours at all gives nullopt, whereas colours that name none of the listed slots give an
// empty object. Keys are written in upper case, "aa2" as "AA2".
std::optional<std::string> overrides(const std::map<std::string, std::string>& colors) {
    static constexpr std::string_view slots[] = {"n1", "n2",  "n3",  "n4",  "n5",  "n6",
                                                 "n7", "b1",  "b2",  "b3",  "b4",  "b5",
                                                 "b6", "aa2", "aa4", "aa5", "ab4", "ab5"};
    if (colors.empty()) return std::nullopt;
    RequestJson record = RequestJson::object();
    for (std::string_view slot : slots) {
        auto color = colors.find(std::string(slot));
        if (color == colors.end()) continue;
        std::string key(slot);
        for (char& c : key)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        record[key] = color->second;
    }
    return record.dump(-1, ' ', false, RequestJson::error_handler_t::replace);
}

// Accepts a JSON list of errors or a single error object; anything else becomes one problem
// without a position, worded by `failureSentence`.
std::vector<Problem> problems(std::string_view errorText) {
    RequestJson list = RequestJson::parse(errorText.begin(), errorText.end(), nullptr, false);
    std::vector<Problem> out;
    auto positioned = [&](const RequestJson& item) -> bool {
        if (!item.is_object() || !item.contains("range") || !item["range"].is_string() ||
            !item.contains("errmsg") || !item["errmsg"].is_string())
            return false;
        // "path,startLine:startColumn:byte-endLine:endColumn:byte", zero-based.
        std::string range = item["range"].get<std::string>();
        std::string message = item["errmsg"].get<std::string>();
        // The last comma is the separator, because the path may contain commas itself.
        auto comma = range.rfind(',');
        long line = 0, column = 0, byte = 0;
        if (comma == std::string::npos ||
            std::sscanf(range.c_str() + comma + 1, "%ld:%ld:%ld", &line, &column, &byte) != 3)
            return false;
        std::string path = range.substr(0, comma);
        std::string prefix =
            path + ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": ";
        if (message.starts_with(prefix)) message.erase(0, prefix.size());
        out.push_back({line + 1, column + 1, message});
        return true;
    };
    if (list.is_array() && !list.empty()) {
        for (const RequestJson& item : list) {
            if (!positioned(item)) {
                // One item without a readable position drops those already gathered, so the whole
                // error text is reported and no error is lost.
                out.clear();
                break;
            }
        }
        if (!out.empty()) return out;
    } else if (list.is_object() && positioned(list)) {
        return out;
    }
    return {Problem{0, 0, failureSentence(errorText)}};
}

// Text that does not start with "panic: " is returned whole. "panic: JavaScript error: x" followed
// by further lines passes just "x" to the sentence.
std::string failureSentence(std::string_view errorText) {
    static constexpr std::string_view panic = "panic: ";
    static constexpr std::string_view scriptError = "JavaScript error: ";
    if (!errorText.starts_with(panic)) return std::string(errorText);
    std::string_view message = errorText.substr(panic.size());
    if (message.starts_with(scriptError)) message.remove_prefix(scriptError.size());
    // Only the panic's own line: what follows is the runtime's trace of its goroutines.
    message = message.substr(0, message.find('\n'));
    return sentences::layoutFailed(message);
}

}  // namespace corvane::diagram
