#include "corvane/platform/json.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr std::uint64_t everyByteOf(std::uint8_t value) {
    return 0x0101010101010101ull * value;
}

constexpr std::uint64_t highBits = everyByteOf(0x80);

// The high bit of each byte of `word` below `limit` (at most 0x80) is set in the result, and
// maybe of some bytes above such a byte; none is set when no byte is below the limit.
inline std::uint64_t bytesBelow(std::uint64_t word, std::uint8_t limit) {
    return (word - everyByteOf(limit)) & ~word & highBits;
}

// As bytesBelow, for the bytes equal to `value`.
inline std::uint64_t bytesEqualTo(std::uint64_t word, std::uint8_t value) {
    return bytesBelow(word ^ everyByteOf(value), 1);
}

// Whether one of the eight bytes of `word` may need an escape in a string: a quote, a
// backslash, a control character or (when asked) a slash. It may answer yes for a word without
// one; the caller then looks at its bytes one by one.
inline bool mayNeedEscape(std::uint64_t word, bool escapeSlash) {
    return (bytesBelow(word, 0x20) | bytesEqualTo(word, '"') | bytesEqualTo(word, '\\') |
            (escapeSlash ? bytesEqualTo(word, '/') : 0)) != 0;
}

void appendEscaped(std::string& out, std::string_view text, bool escapeSlash = false) {
    out.push_back('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* runStart = p;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (!mayNeedEscape(word, escapeSlash)) {
                p += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\' && (c != '/' || !escapeSlash)) {
            ++p;
            continue;
        }
        out.append(runStart, p);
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
        ++p;
        runStart = p;
    }
    out.append(runStart, end);
    out.push_back('"');
}

// Whether `text` is printable ASCII that a string holds without an escape, such as the keys of
// a record: such a text is valid and written as it is.
bool isPlainAscii(std::string_view text, bool escapeSlash) {
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (c == '/' && escapeSlash))
            return false;
    }
    return true;
}

// Whether `text` is valid UTF-8; runs of ASCII are passed over eight bytes at a time.
bool isValidText(std::string_view text) {
    std::size_t i = 0;
    while (text.size() - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & highBits) != 0) break;
        i += 8;
    }
    return utf8::isValid(text.substr(i));
}

template <class Integer>
void appendInteger(std::string& out, Integer value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

}  // namespace

// ---- Document and Value ----------------------------------------------------------------------

namespace detail {

// One value of a document. A container's children lie side by side in the document's array of
// nodes, an object's in the byte order of their keys with the last of a key named twice; strings
// and keys view the document's copy of its text, or its own buffer for those that held escapes.
struct DocumentNode {
    enum class Form : std::uint8_t { unsignedInteger, signedInteger, floating };

    std::string_view key;   // the member's key; empty for an element or the root
    std::string_view text;  // a string's bytes
    union {
        bool boolean;
        std::uint64_t unsignedValue;
        std::int64_t signedValue;
        double floatingValue;
        const DocumentNode* children;
        std::size_t firstChild;  // where the children start, until the document is complete
    };
    std::uint32_t count = 0;  // a container's children
    Value::Kind kind = Value::Kind::null;
    Form form = Form::unsignedInteger;  // of a number

    DocumentNode() : unsignedValue(0) {}
};

}  // namespace detail

using detail::DocumentNode;

struct Document::Tree {
    std::string text;                 // the parsed text, which the plain strings and keys view
    std::string unescaped;            // the strings and keys that held escapes, one after another
    std::vector<DocumentNode> nodes;  // the children of every container, each one's together
    DocumentNode root;
};

// ---- Value ----------------------------------------------------------------------------------

Value::Kind Value::kind() const {
    return node_->kind;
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
    if (node_->kind != Kind::boolean) detail::throwWrongKind(Kind::boolean, kind());
    return node_->boolean;
}

std::int64_t Value::asInt64() const {
    if (node_->kind == Kind::integer) {
        if (node_->form == detail::DocumentNode::Form::signedInteger) return node_->signedValue;
        if (node_->unsignedValue >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            detail::throwOutOfRange("signed 64-bit integer");
        return static_cast<std::int64_t>(node_->unsignedValue);
    }
    if (node_->kind == Kind::floating) detail::throwOutOfRange("integer");
    detail::throwWrongKind(Kind::integer, kind());
}

std::uint64_t Value::asUInt64() const {
    if (node_->kind == Kind::integer) {
        if (node_->form == detail::DocumentNode::Form::unsignedInteger) return node_->unsignedValue;
        if (node_->signedValue < 0) detail::throwOutOfRange("unsigned integer");
        return static_cast<std::uint64_t>(node_->signedValue);
    }
    if (node_->kind == Kind::floating) detail::throwOutOfRange("integer");
    detail::throwWrongKind(Kind::integer, kind());
}

double Value::asDouble() const {
    switch (node_->kind) {
        case Kind::floating:
            return node_->floatingValue;
        case Kind::integer:
            return node_->form == detail::DocumentNode::Form::signedInteger
                       ? static_cast<double>(node_->signedValue)
                       : static_cast<double>(node_->unsignedValue);
        default:
            detail::throwWrongKind(Kind::floating, kind());
    }
}

std::string_view Value::asString() const {
    if (node_->kind != Kind::string) detail::throwWrongKind(Kind::string, kind());
    return node_->text;
}

std::optional<Value> Value::find(std::string_view key) const {
    if (node_->kind != Kind::object) return std::nullopt;
    const DocumentNode* begin = node_->children;
    const DocumentNode* end = begin + node_->count;
    const DocumentNode* found = std::lower_bound(
        begin, end, key,
        [](const DocumentNode& member, std::string_view wanted) { return member.key < wanted; });
    if (found == end || found->key != key) return std::nullopt;
    return Value(found);
}

std::vector<std::pair<std::string_view, Value>> Value::members() const {
    if (node_->kind != Kind::object) detail::throwWrongKind(Kind::object, kind());
    std::vector<std::pair<std::string_view, Value>> out;
    out.reserve(node_->count);
    for (std::uint32_t i = 0; i < node_->count; ++i)
        out.emplace_back(node_->children[i].key, Value(&node_->children[i]));
    return out;
}

std::size_t Value::size() const {
    if (node_->kind != Kind::array) detail::throwWrongKind(Kind::array, kind());
    return node_->count;
}

Value Value::operator[](std::size_t index) const {
    if (node_->kind != Kind::array) detail::throwWrongKind(Kind::array, kind());
    if (index >= node_->count) throw std::out_of_range("array index out of range");
    return Value(&node_->children[index]);
}

namespace {

// The compact text nlohmann's serializer gives a tree of the same values: members in key order,
// strings escaped as appendEscaped does without the solidus, numbers as nlohmann writes them.
void dumpInto(std::string& out, const DocumentNode& node) {
    switch (node.kind) {
        case Value::Kind::null:
            out.append("null");
            return;
        case Value::Kind::boolean:
            out.append(node.boolean ? "true" : "false");
            return;
        case Value::Kind::integer:
            if (node.form == DocumentNode::Form::signedInteger)
                appendInteger(out, node.signedValue);
            else
                appendInteger(out, node.unsignedValue);
            return;
        case Value::Kind::floating:
            out.append(Node(node.floatingValue).dump());
            return;
        case Value::Kind::string:
            appendEscaped(out, node.text);
            return;
        case Value::Kind::array:
            out.push_back('[');
            for (std::uint32_t i = 0; i < node.count; ++i) {
                if (i > 0) out.push_back(',');
                dumpInto(out, node.children[i]);
            }
            out.push_back(']');
            return;
        case Value::Kind::object:
            out.push_back('{');
            for (std::uint32_t i = 0; i < node.count; ++i) {
                if (i > 0) out.push_back(',');
                appendEscaped(out, node.children[i].key);
                out.push_back(':');
                dumpInto(out, node.children[i]);
            }
            out.push_back('}');
            return;
    }
}

}  // namespace

std::string Value::dump() const {
    std::string out;
    dumpInto(out, *node_);
    return out;
}

// ---- Document -------------------------------------------------------------------------------

Document::Document() : tree_(std::make_unique<Tree>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// A string the reader gave: a view of the text where it held no escape, else of its decoded
// bytes, kept in the buffer of unescaped strings. That buffer gets room for the whole text at
// once (no string decodes to more bytes than it takes in the text), so its views stay valid.
std::string_view keptString(std::string_view read, Document::Tree& tree) {
    const char* begin = tree.text.data();
    if (read.data() >= begin && read.data() + read.size() <= begin + tree.text.size()) return read;
    if (tree.unescaped.capacity() < tree.text.size()) tree.unescaped.reserve(tree.text.size());
    const std::size_t at = tree.unescaped.size();
    tree.unescaped.append(read);
    return std::string_view(tree.unescaped).substr(at, read.size());
}

// Reads the tree of `tree.text` with the pull reader, which checks a text by the rules nlohmann's
// parser keeps with the tree builder above, and passes over plain string bytes sixteen at a time
// where nlohmann's lexer copies them one by one. False for a text the reader refuses.
bool readTree(const ParseOptions& options, Document::Tree& tree) {
    constexpr std::size_t root = std::numeric_limits<std::size_t>::max();
    struct Open {
        std::size_t node;   // the container among the pending nodes, or the root
        std::size_t first;  // its first child among the pending nodes
    };
    try {
        Reader reader(tree.text, options);
        // The children of the containers still open, each container's together; a container
        // that ends moves its children to the document's nodes.
        std::vector<DocumentNode> pending;
        std::vector<Open> open;
        std::size_t slot = root;  // where the next value goes
        std::string_view key;
        for (;;) {
            DocumentNode& node = slot == root ? tree.root : pending[slot];
            switch (reader.peek()) {
                case Reader::Token::null:
                    reader.readNull();
                    node.kind = Value::Kind::null;
                    break;
                case Reader::Token::boolean:
                    node.kind = Value::Kind::boolean;
                    node.boolean = reader.readBool();
                    break;
                case Reader::Token::number: {
                    const Reader::Number number = reader.readNumber();
                    node.kind = Value::Kind::integer;
                    switch (number.form) {
                        case Reader::Number::Form::unsignedInteger:
                            node.form = DocumentNode::Form::unsignedInteger;
                            node.unsignedValue = number.unsignedValue;
                            break;
                        case Reader::Number::Form::signedInteger:
                            node.form = DocumentNode::Form::signedInteger;
                            node.signedValue = number.signedValue;
                            break;
                        case Reader::Number::Form::floating:
                            node.kind = Value::Kind::floating;
                            node.form = DocumentNode::Form::floating;
                            node.floatingValue = number.floatingValue;
                            break;
                    }
                    break;
                }
                case Reader::Token::string:
                    node.kind = Value::Kind::string;
                    node.text = keptString(reader.readString(), tree);
                    break;
                case Reader::Token::array:
                    reader.beginArray();
                    node.kind = Value::Kind::array;
                    open.push_back({slot, pending.size()});
                    break;
                case Reader::Token::object:
                    reader.beginObject();
                    node.kind = Value::Kind::object;
                    open.push_back({slot, pending.size()});
                    break;
            }
            // The next value's place, past every container that has ended.
            bool next = false;
            while (!next && !open.empty()) {
                const Open innermost = open.back();
                DocumentNode& container =
                    innermost.node == root ? tree.root : pending[innermost.node];
                const bool object = container.kind == Value::Kind::object;
                if (object ? reader.nextMember(key) : reader.nextElement()) {
                    const std::string_view kept =
                        object ? keptString(key, tree) : std::string_view();
                    slot = pending.size();
                    pending.emplace_back().key = kept;
                    next = true;
                    continue;
                }
                open.pop_back();
                const auto first = pending.begin() + static_cast<std::ptrdiff_t>(innermost.first);
                auto last = pending.end();
                if (object) {
                    // In key order, the last of a key named twice kept, as nlohmann's tree does.
                    // A record's few members are sorted in place, often in order already.
                    const auto byKey = [](const DocumentNode& a, const DocumentNode& b) {
                        return a.key < b.key;
                    };
                    if (last - first > 32) {
                        std::stable_sort(first, last, byKey);
                    } else {
                        for (auto at = first; at != last; ++at)
                            std::rotate(std::upper_bound(first, at, *at, byKey), at, at + 1);
                    }
                    last = std::unique(std::make_reverse_iterator(last),
                                       std::make_reverse_iterator(first),
                                       [](const DocumentNode& a, const DocumentNode& b) {
                                           return a.key == b.key;
                                       })
                               .base();
                    last = std::move(last, pending.end(), first);
                }
                container.firstChild = tree.nodes.size();
                container.count = static_cast<std::uint32_t>(last - first);
                tree.nodes.insert(tree.nodes.end(), first, last);
                pending.erase(first, pending.end());
            }
            if (!next) break;
        }
        reader.finish();
        // The document's nodes no longer move: each container finds its children by address.
        auto link = [&](DocumentNode& node) {
            if (node.kind == Value::Kind::array || node.kind == Value::Kind::object)
                node.children = tree.nodes.data() + node.firstChild;
        };
        for (DocumentNode& node : tree.nodes)
            link(node);
        link(tree.root);
        return true;
    } catch (const DecodeError&) {
        return false;
    }
}

}  // namespace

Document Document::parse(std::string_view text, const ParseOptions& options) {
    // The lexer takes a zero byte for the end of input, which would let anything after it pass
    // unread; no valid JSON text holds one (inside strings it is the escape \u0000).
    if (const std::size_t zero = text.find('\0'); zero != std::string_view::npos)
        throw DecodeError(fmt::format("malformed JSON at byte {}", zero + 1));
    Document document;
    document.tree_->text.assign(text);
    if (readTree(options, *document.tree_)) return document;
    // nlohmann's parser decides a text the reader refuses, and names its fault as it always has.
    TreeBuilder builder(options);
    bool accepted = Node::sax_parse(text.begin(), text.end(), &builder);
    if (!accepted) {
        throw DecodeError(builder.error.empty() ? std::string("malformed JSON") : builder.error);
    }
    // Not reached while the reader refuses no text that nlohmann's parser takes: its tree is read
    // again from its compact text.
    Document taken;
    taken.tree_->text = builder.root.dump();
    if (!readTree(options, *taken.tree_)) throw DecodeError("malformed JSON");
    return taken;
}

Value Document::root() const {
    return Value(&tree_->root);
}

// ---- Reader ---------------------------------------------------------------------------------

namespace {

// Passes over the plain string text at `p`: bytes that are no quote, no backslash, no control
// character and no byte of a multi-byte UTF-8 sequence. Stops at the first other byte, or a
// little before it, or fewer than 16 bytes before `end`.
inline const char* skipPlainRun(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // As signed bytes, the control characters and the bytes from 0x80 up are all below 0x20.
    const __m128i firstPlain = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmplt_epi8(bytes, firstPlain));
        const int found = _mm_movemask_epi8(special);
        if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
        p += 16;
    }
#else
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (((word & highBits) | bytesBelow(word, 0x20) | bytesEqualTo(word, '"') |
             bytesEqualTo(word, '\\')) != 0)
            break;
        p += 8;
    }
#endif
    return p;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `p` (no overlong form,
// surrogate or value above U+10FFFF), or 0.
std::size_t multiByteSequenceLength(const char* p, const char* end) {
    const auto byte = [&](std::size_t i) {
        return p + i < end ? static_cast<unsigned char>(p[i]) : 0u;
    };
    const auto continues = [&](std::size_t i, unsigned lowest = 0x80, unsigned highest = 0xBF) {
        return byte(i) >= lowest && byte(i) <= highest;
    };
    const unsigned lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
    if (lead == 0xE0) return continues(1, 0xA0) && continues(2) ? 3 : 0;
    if (lead == 0xED) return continues(1, 0x80, 0x9F) && continues(2) ? 3 : 0;
    if (lead >= 0xE1 && lead <= 0xEF) return continues(1) && continues(2) ? 3 : 0;
    if (lead == 0xF0) return continues(1, 0x90) && continues(2) && continues(3) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3) return continues(1) && continues(2) && continues(3) ? 4 : 0;
    if (lead == 0xF4) return continues(1, 0x80, 0x8F) && continues(2) && continues(3) ? 4 : 0;
    return 0;
}

bool readHex4(const char* p, unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        out = out << 4 | digit;
    }
    return true;
}

bool isDigit(const char* p, const char* end) {
    return p < end && *p >= '0' && *p <= '9';
}

// Numbers read the same whatever locale the process has chosen.
locale_t numberLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

constexpr std::uint64_t largestNegativeMagnitude = std::uint64_t{1} << 63;

}  // namespace

Reader::Reader(std::string_view text, const ParseOptions& options)
    : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()), options_(options) {
    // A byte order mark may lead the text, and nothing else that starts like one.
    if (at_ < end_ && static_cast<unsigned char>(*at_) == 0xEF) {
        if (end_ - at_ < 3 || static_cast<unsigned char>(at_[1]) != 0xBB ||
            static_cast<unsigned char>(at_[2]) != 0xBF)
            malformed();
        at_ += 3;
    }
}

Reader::~Reader() = default;

void Reader::refuse() {
    throw DecodeError("the value is not of the kind or range read");
}

void Reader::malformed() const {
    throw DecodeError(fmt::format("malformed JSON at byte {}", at_ - begin_ + 1));
}

void Reader::skipWhitespace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
        ++at_;
}

void Reader::expectLiteral(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - at_) < literal.size() ||
        std::memcmp(at_, literal.data(), literal.size()) != 0)
        malformed();
    at_ += literal.size();
}

Reader::Token Reader::peek() {
    skipWhitespace();
    if (at_ == end_) malformed();
    switch (*at_) {
        case 'n':
            return Token::null;
        case 't':
        case 'f':
            return Token::boolean;
        case '"':
            return Token::string;
        case '[':
            return Token::array;
        case '{':
            return Token::object;
        case '-':
            return Token::number;
        default:
            if (*at_ >= '0' && *at_ <= '9') return Token::number;
            malformed();
    }
}

void Reader::readNull() {
    if (peek() != Token::null) refuse();
    expectLiteral("null");
}

bool Reader::readBool() {
    if (peek() != Token::boolean) refuse();
    if (*at_ == 't') {
        expectLiteral("true");
        return true;
    }
    expectLiteral("false");
    return false;
}

Reader::ScannedNumber Reader::scanNumber() {
    if (peek() != Token::number) refuse();
    const char* start = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (!isDigit(at_, end_)) malformed();
    if (*at_ == '0') {
        ++at_;
    } else {
        while (isDigit(at_, end_))
            ++at_;
    }
    const char* digitsEnd = at_;
    bool integral = true;
    if (at_ < end_ && *at_ == '.') {
        integral = false;
        ++at_;
        if (!isDigit(at_, end_)) malformed();
        while (isDigit(at_, end_))
            ++at_;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
        integral = false;
        ++at_;
        if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
        if (!isDigit(at_, end_)) malformed();
        while (isDigit(at_, end_))
            ++at_;
    }
    return {start, digitsEnd, negative, integral};
}

std::string_view Reader::readNumberText() {
    const ScannedNumber scanned = scanNumber();
    return std::string_view(scanned.start, static_cast<std::size_t>(at_ - scanned.start));
}

Reader::Number Reader::readNumber() {
    const auto [start, digitsEnd, negative, integral] = scanNumber();
    Number number;
    if (integral) {
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (const char* p = start + (negative ? 1 : 0); p < digitsEnd && fits; ++p) {
            const auto digit = static_cast<std::uint64_t>(*p - '0');
            fits = magnitude <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
            magnitude = magnitude * 10 + digit;
        }
        if (fits && !negative) {
            number.form = Number::Form::unsignedInteger;
            number.unsignedValue = magnitude;
            return number;
        }
        if (fits && magnitude <= largestNegativeMagnitude) {
            number.form = Number::Form::signedInteger;
            number.signedValue = magnitude == largestNegativeMagnitude
                                     ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
            return number;
        }
        // Integers beyond 64 bits are read as doubles, as the document reader keeps them.
    }
    numberText_.assign(start, at_);
    number.form = Number::Form::floating;
    number.floatingValue = strtod_l(numberText_.c_str(), nullptr, numberLocale());
    if (!std::isfinite(number.floatingValue)) malformed();
    return number;
}

std::string_view Reader::readString() {
    if (peek() != Token::string) refuse();
    return scanString();
}

std::string_view Reader::scanString() {
    const char* const start = at_ + 1;
    const char* p = start;
    while (true) {
        p = skipPlainRun(p, end_);
        if (p >= end_) {
            at_ = end_;
            malformed();
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            at_ = p + 1;
            return std::string_view(start, static_cast<std::size_t>(p - start));
        }
        if (c == '\\') {
            scanEscapedString(start, p);
            return scratch_;
        }
        if (c < 0x20) {
            at_ = p;
            malformed();
        }
        if (c >= 0x80) {
            const std::size_t length = multiByteSequenceLength(p, end_);
            if (length == 0) {
                at_ = p;
                malformed();
            }
            p += length;
        } else {
            ++p;
        }
    }
}

// Decodes the rest of a string that holds an escape at `from` into the scratch buffer.
void Reader::scanEscapedString(const char* start, const char* from) {
    // No string decodes to more bytes than the rest of the text holds: room for that at once, up
    // to a limit, rather than growing step by step through every long string of a record.
    constexpr std::size_t roomAtOnce = 64 * 1024;
    const auto rest = static_cast<std::size_t>(end_ - start);
    if (scratch_.capacity() < std::min(rest, roomAtOnce))
        scratch_.reserve(std::min(rest, roomAtOnce));
    scratch_.assign(start, from);
    const char* p = from;
    while (true) {
        const char* plain = skipPlainRun(p, end_);
        scratch_.append(p, plain);
        p = plain;
        if (p >= end_) {
            at_ = end_;
            malformed();
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            at_ = p + 1;
            return;
        }
        if (c < 0x20) {
            at_ = p;
            malformed();
        }
        if (c >= 0x80) {
            const std::size_t length = multiByteSequenceLength(p, end_);
            if (length == 0) {
                at_ = p;
                malformed();
            }
            scratch_.append(p, length);
            p += length;
            continue;
        }
        if (c != '\\') {
            scratch_.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        at_ = p;
        if (end_ - p < 2) malformed();
        switch (p[1]) {
            case '"':
            case '\\':
            case '/':
                scratch_.push_back(p[1]);
                break;
            case 'b':
                scratch_.push_back('\b');
                break;
            case 'f':
                scratch_.push_back('\f');
                break;
            case 'n':
                scratch_.push_back('\n');
                break;
            case 'r':
                scratch_.push_back('\r');
                break;
            case 't':
                scratch_.push_back('\t');
                break;
            case 'u': {
                unsigned unit = 0;
                if (end_ - p < 6 || !readHex4(p + 2, unit)) malformed();
                char32_t scalar = unit;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate must come with its low one.
                    unsigned low = 0;
                    if (end_ - p < 12 || p[6] != '\\' || p[7] != 'u' || !readHex4(p + 8, low) ||
                        low < 0xDC00 || low > 0xDFFF)
                        malformed();
                    scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    malformed();
                }
                utf8::append(scratch_, scalar);
                p += 6;
                continue;
            }
            default:
                malformed();
        }
        p += 2;
    }
}

void Reader::open(bool object) {
    if (levels_.size() >= options_.maxDepth) malformed();
    ++at_;
    levels_.push_back(Level{object});
    if (object && options_.refuseDuplicateKeys) keys_.emplace_back();
}

void Reader::beginObject() {
    if (peek() != Token::object) refuse();
    open(true);
}

void Reader::beginArray() {
    if (peek() != Token::array) refuse();
    open(false);
}

bool Reader::nextMember(std::string_view& key) {
    Level& level = levels_.back();
    skipWhitespace();
    if (at_ == end_) malformed();
    if (*at_ == '}') {
        ++at_;
        levels_.pop_back();
        if (options_.refuseDuplicateKeys) keys_.pop_back();
        return false;
    }
    if (level.hasMembers) {
        if (*at_ != ',') malformed();
        ++at_;
        skipWhitespace();
    }
    level.hasMembers = true;
    if (at_ == end_ || *at_ != '"') malformed();
    key = scanString();
    if (options_.refuseDuplicateKeys) checkDuplicate(key);
    skipWhitespace();
    if (at_ == end_ || *at_ != ':') malformed();
    ++at_;
    return true;
}

void Reader::checkDuplicate(std::string_view key) {
    auto& seen = keys_.back();
    if (seen.find(key) != seen.end()) malformed();
    seen.emplace(key);
}

bool Reader::nextElement() {
    Level& level = levels_.back();
    skipWhitespace();
    if (at_ == end_) malformed();
    if (*at_ == ']') {
        ++at_;
        levels_.pop_back();
        return false;
    }
    if (level.hasMembers) {
        if (*at_ != ',') malformed();
        ++at_;
    }
    level.hasMembers = true;
    return true;
}

void Reader::skip() {
    // Without recursion, so that the depth limit alone bounds the nesting.
    const std::size_t outer = levels_.size();
    std::string_view key;
    do {
        switch (peek()) {
            case Token::null:
                readNull();
                break;
            case Token::boolean:
                readBool();
                break;
            case Token::number:
                readNumber();
                break;
            case Token::string:
                scanString();
                break;
            case Token::array:
                open(false);
                break;
            case Token::object:
                open(true);
                break;
        }
        // Move on to the next value to check, closing every container that has ended.
        while (levels_.size() > outer &&
               !(levels_.back().object ? nextMember(key) : nextElement())) {
        }
    } while (levels_.size() > outer);
}

std::string_view Reader::capture() {
    skipWhitespace();
    const char* start = at_;
    skip();
    return std::string_view(start, static_cast<std::size_t>(at_ - start));
}

void Reader::finish() {
    skipWhitespace();
    if (at_ != end_ || !levels_.empty()) malformed();
}

// ---- Writer ---------------------------------------------------------------------------------

// One open object or array. For sorted output an object remembers where each member starts.
struct Writer::Level {
    bool isObject;
    bool empty = true;
    std::size_t start = 0;                                     // offset of the opening brace
    std::vector<std::pair<std::string, std::size_t>> members;  // key, offset of member text
};

namespace {

bool isJsonWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The valid JSON text `text` laid out over lines as EncodeOptions::pretty describes; whitespace
// between its tokens is dropped first.
std::string prettyText(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    std::size_t depth = 0;
    auto newLine = [&] {
        out.push_back('\n');
        out.append(depth * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
            case '"': {
                // Copy the string whole; a backslash always escapes the next character.
                std::size_t end = i + 1;
                while (compact[end] != '"')
                    end += compact[end] == '\\' ? 2 : 1;
                out.append(compact.substr(i, end - i + 1));
                i = end;
                break;
            }
            case '{':
            case '[': {
                out.push_back(c);
                std::size_t next = i + 1;
                while (isJsonWhitespace(compact[next]))
                    ++next;
                if (compact[next] == (c == '{' ? '}' : ']')) {
                    out.push_back(compact[next]);
                    i = next;
                } else {
                    ++depth;
                    newLine();
                }
                break;
            }
            case '}':
            case ']':
                --depth;
                newLine();
                out.push_back(c);
                break;
            case ',':
                out.push_back(c);
                newLine();
                break;
            case ':':
                out.append(": ");
                break;
            default:
                if (!isJsonWhitespace(c)) out.push_back(c);
        }
    }
    return out;
}

}  // namespace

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
    appendInteger(out_, value);
}

void Writer::unsignedInteger(std::uint64_t value) {
    beforeValue();
    appendInteger(out_, value);
}

void Writer::floating(double value) {
    if (!std::isfinite(value)) throw EncodeError("a number is NaN or infinite");
    beforeValue();
    // The shortest text that reads back as the same double.
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::string(std::string_view value) {
    if (value.size() <= 64 && isPlainAscii(value, options_.escapeSlash)) {
        beforeValue();
        out_.push_back('"');
        out_.append(value);
        out_.push_back('"');
        return;
    }
    if (!isValidText(value)) throw EncodeError("a text is not valid UTF-8");
    beforeValue();
    appendEscaped(out_, value, options_.escapeSlash);
}

void Writer::beginObject() {
    beforeValue();
    levels_.push_back(Level{true, true, out_.size(), {}});
    out_.push_back('{');
}

void Writer::key(std::string_view key) {
    const bool plain = key.size() <= 64 && isPlainAscii(key, options_.escapeSlash);
    if (!plain && !isValidText(key)) throw EncodeError("a key is not valid UTF-8");
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (options_.sortKeys) level.members.emplace_back(std::string(key), out_.size());
    if (plain) {
        out_.push_back('"');
        out_.append(key);
        out_.append("\":");
    } else {
        appendEscaped(out_, key, options_.escapeSlash);
        out_.push_back(':');
    }
    afterKey_ = true;
}

void Writer::endObject() {
    Level level = std::move(levels_.back());
    levels_.pop_back();
    const auto keyOrder = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (options_.sortKeys && level.members.size() > 1 &&
        !std::is_sorted(level.members.begin(), level.members.end(), keyOrder)) {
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
        std::stable_sort(members.begin(), members.end(), keyOrder);
        out_.resize(level.start + 1);
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out_.push_back(',');
            out_.append(members[i].second);
        }
    }
    out_.push_back('}');
    if (options_.pretty && levels_.empty()) layOutPretty(level.start);
}

void Writer::beginArray() {
    beforeValue();
    levels_.push_back(Level{false, true, out_.size(), {}});
    out_.push_back('[');
}

void Writer::endArray() {
    const std::size_t start = levels_.back().start;
    levels_.pop_back();
    out_.push_back(']');
    if (options_.pretty && levels_.empty()) layOutPretty(start);
}

void Writer::layOutPretty(std::size_t start) {
    std::string laidOut = prettyText(std::string_view(out_).substr(start));
    out_.replace(start, std::string::npos, laidOut);
}

void Writer::raw(std::string_view json) {
    beforeValue();
    const std::size_t start = out_.size();
    const std::size_t first = json.find_first_not_of(" \t\n\r");
    const bool container =
        first != std::string_view::npos && (json[first] == '{' || json[first] == '[');
    if (options_.sortKeys && container) {
        // Objects of the parsed tree keep their keys sorted. A value that is no container has no
        // keys and keeps its text: the tree would hold an integer beyond 64 bits as a double.
        out_.append(Document::parse(json).root().dump());
    } else {
        out_.append(json);
    }
    // Text spliced inside a container is laid out when the outermost one ends.
    if (options_.pretty && levels_.empty()) layOutPretty(start);
}

void Writer::bytes(ByteView value) {
    beforeValue();
    if (options_.escapeSlash) {
        appendEscaped(out_, base64Encode(value), true);
        return;
    }
    // The base64 alphabet holds nothing else that a string escapes.
    out_.push_back('"');
    base64Append(out_, value);
    out_.push_back('"');
}

void Writer::reserve(std::size_t bytes) {
    out_.reserve(out_.size() + bytes);
}

// ---- Codecs and errors ----------------------------------------------------------------------

void Codec<Bytes>::read(Value json, Bytes& out) {
    std::optional<Bytes> bytes = base64Decode(json.asString());
    if (!bytes) throw DecodeError("not valid padded base64");
    out = std::move(*bytes);
}

void Codec<Bytes>::read(Reader& reader, Bytes& out) {
    std::optional<Bytes> bytes = base64Decode(reader.readString());
    if (!bytes) Reader::refuse();
    out = std::move(*bytes);
}

void Codec<RawValue>::read(Reader& reader, RawValue& out) {
    // The compact text the document decoding gives it, keys sorted.
    out.text = Document::parse(reader.capture(), reader.options()).root().dump();
}

void Codec<Bytes>::write(Writer& writer, const Bytes& value) {
    writer.bytes(value);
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
