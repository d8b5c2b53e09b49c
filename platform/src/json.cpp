#include "corvane/platform/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "corvane/platform/utf8.hpp"

namespace corvane::json {
namespace {

using Node = nlohmann::json;

// Builds the document tree from parser events, refusing too deep nesting and, when asked,
// duplicate keys. nlohmann's own tree builder keeps the last of duplicate keys silently.
class TreeBuilder {
  public:
    explicit TreeBuilder(const ParseOptions& options) : options_(options) {}

    bool null() { return put(Node(nullptr)); }
    bool boolean(bool value) { return put(Node(value)); }
    bool number_integer(Node::number_integer_t value) { return put(Node(value)); }
    bool number_unsigned(Node::number_unsigned_t value) { return put(Node(value)); }
    bool number_float(Node::number_float_t value, const std::string&) {
        if (!std::isfinite(value)) return fail("number is out of range");
        return put(Node(value));
    }
    bool string(std::string& value) { return put(Node(std::move(value))); }
    bool binary(Node::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Node::object()); }
    bool key(std::string& key) {
        if (options_.refuseDuplicateKeys && stack_.back()->contains(key))
            return fail(fmt::format("duplicate key \"{}\"", key));
        pendingKey_ = std::move(key);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Node::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        return fail(fmt::format("malformed JSON at byte {}", position));
    }

    Node root;
    std::string error;

  private:
    bool fail(std::string reason) {
        if (error.empty()) error = std::move(reason);
        return false;
    }

    Node* insert(Node&& value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Node& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Node& slot = parent[std::move(pendingKey_)];
        slot = std::move(value);
        return &slot;
    }

    bool put(Node&& value) {
        insert(std::move(value));
        return true;
    }

    bool open(Node&& container) {
        if (stack_.size() >= options_.maxDepth)
            return fail(fmt::format("nesting deeper than {} levels", options_.maxDepth));
        stack_.push_back(insert(std::move(container)));
        return true;
    }

    const ParseOptions& options_;
    std::vector<Node*> stack_;
    std::string pendingKey_;
};

void appendEscaped(std::string& out, std::string_view text, bool escapeSlash = false) {
    out.push_back('"');
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && (c != '/' || !escapeSlash)) continue;
        out.append(text.substr(runStart, i - runStart));
        runStart = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '/':
                out.append("\\/");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            default:
                fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        }
    }
    out.append(text.substr(runStart));
    out.push_back('"');
}

}  // namespace

// ---- Value ----------------------------------------------------------------------------------

Value::Kind Value::kind() const {
    switch (node_->type()) {
        case Node::value_t::null:
            return Kind::null;
        case Node::value_t::boolean:
            return Kind::boolean;
        case Node::value_t::number_integer:
        case Node::value_t::number_unsigned:
            return Kind::integer;
        case Node::value_t::number_float:
            return Kind::floating;
        case Node::value_t::string:
            return Kind::string;
        case Node::value_t::array:
            return Kind::array;
        case Node::value_t::object:
            return Kind::object;
        default:
            return Kind::null;
    }
}

std::string_view Value::kindName(Kind kind) {
    switch (kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return "boolean";
        case Kind::integer:
            return "integer";
        case Kind::floating:
            return "number with a fraction or exponent";
        case Kind::string:
            return "string";
        case Kind::array:
            return "array";
        case Kind::object:
            return "object";
    }
    return "value";
}

bool Value::asBool() const {
    if (!node_->is_boolean()) detail::throwWrongKind(Kind::boolean, kind());
    return node_->get<bool>();
}

std::int64_t Value::asInt64() const {
    if (node_->is_number_unsigned()) {
        auto value = node_->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            detail::throwOutOfRange("signed 64-bit integer");
        return static_cast<std::int64_t>(value);
    }
    if (node_->is_number_integer()) return node_->get<std::int64_t>();
    if (node_->is_number_float()) detail::throwOutOfRange("integer");
    detail::throwWrongKind(Kind::integer, kind());
}

std::uint64_t Value::asUInt64() const {
    if (node_->is_number_unsigned()) return node_->get<std::uint64_t>();
    if (node_->is_number_integer()) {
        auto value = node_->get<std::int64_t>();
        if (value < 0) detail::throwOutOfRange("unsigned integer");
        return static_cast<std::uint64_t>(value);
    }
    if (node_->is_number_float()) detail::throwOutOfRange("integer");
    detail::throwWrongKind(Kind::integer, kind());
}

double Value::asDouble() const {
    if (!node_->is_number()) detail::throwWrongKind(Kind::floating, kind());
    return node_->get<double>();
}

std::string_view Value::asString() const {
    if (!node_->is_string()) detail::throwWrongKind(Kind::string, kind());
    return node_->get_ref<const std::string&>();
}

std::optional<Value> Value::find(std::string_view key) const {
    if (!node_->is_object()) return std::nullopt;
    const auto& object = node_->get_ref<const Node::object_t&>();
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return Value(&found->second);
}

std::vector<std::pair<std::string_view, Value>> Value::members() const {
    if (!node_->is_object()) detail::throwWrongKind(Kind::object, kind());
    std::vector<std::pair<std::string_view, Value>> out;
    out.reserve(node_->size());
    for (const auto& [key, member] : node_->get_ref<const Node::object_t&>())
        out.emplace_back(key, Value(&member));
    return out;
}

std::size_t Value::size() const {
    if (!node_->is_array()) detail::throwWrongKind(Kind::array, kind());
    return node_->size();
}

Value Value::operator[](std::size_t index) const {
    if (!node_->is_array()) detail::throwWrongKind(Kind::array, kind());
    return Value(&node_->at(index));
}

std::string Value::dump() const {
    return node_->dump();
}

// ---- Document -------------------------------------------------------------------------------

Document::Document() : root_(std::make_unique<Node>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string_view text, const ParseOptions& options) {
    // The lexer takes a zero byte for the end of input, which would let anything after it pass
    // unread; no valid JSON text holds one (inside strings it is the escape \u0000).
    if (const std::size_t zero = text.find('\0'); zero != std::string_view::npos)
        throw DecodeError(fmt::format("malformed JSON at byte {}", zero + 1));
    TreeBuilder builder(options);
    bool accepted = Node::sax_parse(text.begin(), text.end(), &builder);
    if (!accepted) {
        throw DecodeError(builder.error.empty() ? std::string("malformed JSON") : builder.error);
    }
    Document document;
    *document.root_ = std::move(builder.root);
    return document;
}

Value Document::root() const {
    return Value(root_.get());
}

// ---- Writer ---------------------------------------------------------------------------------

// One open object or array. For sorted output an object remembers where each member starts.
struct Writer::Level {
    bool isObject;
    bool empty = true;
    std::size_t start = 0;                                     // offset of the opening brace
    std::vector<std::pair<std::string, std::size_t>> members;  // key, offset of member text
};

Writer::Writer(std::string& out, EncodeOptions options) : out_(out), options_(options) {}
Writer::~Writer() = default;

void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!levels_.empty()) {
        if (!levels_.back().empty) out_.push_back(',');
        levels_.back().empty = false;
    }
}

void Writer::null() {
    beforeValue();
    out_.append("null");
}

void Writer::boolean(bool value) {
    beforeValue();
    out_.append(value ? "true" : "false");
}

void Writer::integer(std::int64_t value) {
    beforeValue();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::unsignedInteger(std::uint64_t value) {
    beforeValue();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::floating(double value) {
    if (!std::isfinite(value)) throw EncodeError("a number is NaN or infinite");
    beforeValue();
    // The shortest text that reads back as the same double.
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::string(std::string_view value) {
    if (!utf8::isValid(value)) throw EncodeError("a text is not valid UTF-8");
    beforeValue();
    appendEscaped(out_, value, options_.escapeSlash);
}

void Writer::beginObject() {
    beforeValue();
    levels_.push_back(Level{true, true, out_.size(), {}});
    out_.push_back('{');
}

void Writer::key(std::string_view key) {
    if (!utf8::isValid(key)) throw EncodeError("a key is not valid UTF-8");
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (options_.sortKeys) level.members.emplace_back(std::string(key), out_.size());
    appendEscaped(out_, key, options_.escapeSlash);
    out_.push_back(':');
    afterKey_ = true;
}

void Writer::endObject() {
    Level level = std::move(levels_.back());
    levels_.pop_back();
    if (options_.sortKeys && level.members.size() > 1) {
        // Cut the members out of the text (each without its leading comma) and put them
        // back in key order.
        std::vector<std::pair<std::string, std::string>> members;
        members.reserve(level.members.size());
        for (std::size_t i = 0; i < level.members.size(); ++i) {
            std::size_t from = level.members[i].second;
            std::size_t to =
                i + 1 < level.members.size() ? level.members[i + 1].second - 1 : out_.size();
            members.emplace_back(std::move(level.members[i].first), out_.substr(from, to - from));
        }
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out_.resize(level.start + 1);
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out_.push_back(',');
            out_.append(members[i].second);
        }
    }
    out_.push_back('}');
}

void Writer::beginArray() {
    beforeValue();
    levels_.push_back(Level{false, true, out_.size(), {}});
    out_.push_back('[');
}

void Writer::endArray() {
    levels_.pop_back();
    out_.push_back(']');
}

void Writer::raw(std::string_view json) {
    beforeValue();
    if (options_.sortKeys) {
        // Objects of the parsed tree keep their keys sorted.
        out_.append(Document::parse(json).root().dump());
    } else {
        out_.append(json);
    }
}

// ---- Codecs and errors ----------------------------------------------------------------------

void Codec<Bytes>::read(Value json, Bytes& out) {
    std::optional<Bytes> bytes = base64Decode(json.asString());
    if (!bytes) throw DecodeError("not valid padded base64");
    out = std::move(*bytes);
}

void Codec<Bytes>::write(Writer& writer, const Bytes& value) {
    writer.string(base64Encode(value));
}

namespace detail {

void throwWrongKind(Value::Kind expected, Value::Kind found) {
    throw DecodeError(
        fmt::format("expected {}, found {}", Value::kindName(expected), Value::kindName(found)));
}

void throwAt(std::string_view segment, const DecodeError& inner) {
    const std::string& path = inner.path();
    std::string joined = path.empty()          ? std::string(segment)
                         : path.front() == '[' ? fmt::format("{}{}", segment, path)
                                               : fmt::format("{}.{}", segment, path);
    throw DecodeError(inner.reason(), std::move(joined));
}

void throwAtIndex(std::size_t index, const DecodeError& inner) {
    throwAt(fmt::format("[{}]", index), inner);
}

void throwMissing(std::string_view key) {
    throw DecodeError("required member is missing", std::string(key));
}

void throwUnknownKey(std::string_view key) {
    throw DecodeError("unknown member", std::string(key));
}

void throwOutOfRange(std::string_view type) {
    throw DecodeError(fmt::format("number is not an exact {}", type));
}

void throwEnumText(std::string_view text) {
    throw DecodeError(fmt::format("unknown value \"{}\"", text));
}

void throwEnumValue() {
    throw EncodeError("an enumeration value has no name");
}

}  // namespace detail
}  // namespace corvane::json
