// Compares the pull reader with the document reader on the same bytes:
// - the document takes a text exactly when nlohmann's parser does under the document's rules (no
//   zero byte, a depth limit, duplicate keys refused when asked), and holds the tree nlohmann's
//   parser makes of it, as its compact text;
// - the reader takes a text exactly when Document::parse does, with and without the refusal of
//   duplicate keys;
// - read value by value, it gives the same values (number forms, decoded strings, the last of
//   duplicate members);
// - every record decoded by the reader alone is also decoded from the document, to the same
//   value, and decode() answers as the document decoding does, value or fault.
#include <corvane/platform/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace json = corvane::json;

namespace {

enum class Tone { low, high };
// The unnamed parameter serves only to select the overload for this enum; the table ties each
// enumerator to its JSON text.
constexpr auto jsonEnumValues(Tone) {
    return std::array{std::pair{Tone::low, std::string_view("low")},
                      std::pair{Tone::high, std::string_view("high")}};
}

struct Item {
    std::string name;
    // Optional and narrow: absence has to be told from 0, and a number such as 200 does not fit.
    std::optional<std::int8_t> rank;
    bool operator==(const Item&) const = default;
    static constexpr auto jsonFields() {
        using S = Item;
        return std::tuple{json::field("name", &S::name), json::field("rank", &S::rank)};
    }
};

// One record with many field types and all three ways of declaring a field (plain, omitEmpty,
// defaulted), so that the two decoders meet on each of them. The defaulted equality compares
// doubles by value, which works because JSON has no way to write NaN, the one value unequal to
// itself.
struct Wide {
    std::uint64_t counter = 0;
    std::int32_t small = 0;
    double ratio = 0;
    float single = 0;
    bool flag = false;
    std::optional<std::string> label;
    std::vector<Item> items;
    corvane::Bytes payload;
    Tone tone = Tone::low;
    std::optional<json::RawValue> extra;
    std::map<std::string, std::int64_t> counts;
    std::uint16_t spare = 0;
    bool operator==(const Wide&) const = default;
    static constexpr auto jsonFields() {
        using S = Wide;
        return std::tuple{json::field("counter", &S::counter),
                          json::field("small", &S::small),
                          json::field("ratio", &S::ratio),
                          json::field("single", &S::single, json::omitEmpty),
                          json::field("flag", &S::flag, json::defaulted),
                          json::field("label", &S::label),
                          json::field("items", &S::items),
                          json::field("payload", &S::payload, json::omitEmpty),
                          json::field("tone", &S::tone, json::omitEmpty),
                          json::field("extra", &S::extra),
                          json::field("counts", &S::counts, json::omitEmpty),
                          json::field("spare", &S::spare, json::omitEmpty)};
    }
};

// The counterpart with strict rules. compareRecords looks for jsonRefusesDuplicateKeys by its
// presence, not its value, when it sets the options for the explicit decoders.
struct Strict {
    std::int64_t a = 0;
    std::optional<std::vector<std::string>> b;
    bool operator==(const Strict&) const = default;
    static constexpr bool jsonRefusesUnknownKeys = true;
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("a", &Strict::a), json::field("b", &Strict::b)};
    }
};

// Aborts rather than throws, so the DecodeError handlers around some of the calls cannot swallow a
// difference.
[[noreturn]] void differ(const char* what) {
    std::fprintf(stderr, "the readers differ: %s\n", what);
    std::abort();
}

// A number as text: an integer by its value (a signed zero reads as the unsigned one, as both
// readers' integer reads take it), a double by its bits.
std::string numberText(const json::Reader::Number& number) {
    using Form = json::Reader::Number::Form;
    // The prefix keeps the forms apart: 5 gives "u5", while 5.0 gives "f0x1.4p+2", so a reader
    // that turned one into the other is caught. Hexadecimal output loses no bits, and the longest
    // result is well below 64 characters.
    char text[64];
    if (number.form == Form::unsignedInteger ||
        (number.form == Form::signedInteger && number.signedValue == 0))
        std::snprintf(text, sizeof text, "u%llu",
                      static_cast<unsigned long long>(number.unsignedValue));
    else if (number.form == Form::signedInteger)
        std::snprintf(text, sizeof text, "i%lld", static_cast<long long>(number.signedValue));
    else
        std::snprintf(text, sizeof text, "f%a", number.floatingValue);
    return text;
}

// The length in front keeps content from passing for structure: the string "a," becomes "s2:a,",
// which cannot be confused with the string "a" and a separator.
std::string stringText(std::string_view text) {
    return "s" + std::to_string(text.size()) + ":" + std::string(text);
}

// One value as text in a form both readers can produce: numbers with their form, strings as
// their bytes, object members in key order with the last of duplicates.
std::string canonical(json::Reader& reader) {
    // Consumes exactly one value and leaves the reader behind it; a fault anywhere inside leaves
    // as a DecodeError, and the partial text is dropped.
    switch (reader.peek()) {
        case json::Reader::Token::null:
            reader.readNull();
            return "n";
        case json::Reader::Token::boolean:
            return reader.readBool() ? "t" : "f";
        case json::Reader::Token::number:
            return numberText(reader.readNumber());
        case json::Reader::Token::string:
            return stringText(reader.readString());
        case json::Reader::Token::array: {
            std::string out = "[";
            reader.beginArray();
            // Each nextElement call moves to an element or reports the end. The comma after the
            // last element stays, so [1,2] becomes "[u1,u2,]"; the document's version must do the
            // same.
            while (reader.nextElement())
                out += canonical(reader) + ",";
            return out + "]";
        }
        case json::Reader::Token::object: {
            std::map<std::string, std::string> members;
            reader.beginObject();
            std::string_view key;
            while (reader.nextMember(key)) {
                // Copied before the recursion, since key is only a view and reading the member's
                // value moves the reader on.
                std::string name(key);
                // Assignment overwrites, where emplace would keep the first: {"a":1,"a":2} ends as
                // "{s1:a=u2,}".
                members[name] = canonical(reader);
            }
            std::string out = "{";
            for (const auto& [name, value] : members)
                out += stringText(name) + "=" + value + ",";
            return out + "}";
        }
    }
    std::abort();
}

// Must build the same text as the overload for the pull reader, character for character; a change
// to one needs the same change in the other.
std::string canonical(json::Value value) {
    switch (value.kind()) {
        case json::Value::Kind::null:
            return "n";
        case json::Value::Kind::boolean:
            return value.asBool() ? "t" : "f";
        case json::Value::Kind::integer: {
            json::Reader::Number number;
            try {
                // The kind does not tell signed from unsigned, so the unsigned read goes first and
                // its refusal marks a negative: 7 gives "u7", -3 falls to the handler and gives
                // "i-3".
                number.unsignedValue = value.asUInt64();
            } catch (const json::DecodeError&) {
                number.form = json::Reader::Number::Form::signedInteger;
                number.signedValue = value.asInt64();
            }
            return numberText(number);
        }
        case json::Value::Kind::floating: {
            json::Reader::Number number;
            number.form = json::Reader::Number::Form::floating;
            number.floatingValue = value.asDouble();
            return numberText(number);
        }
        case json::Value::Kind::string:
            return stringText(value.asString());
        case json::Value::Kind::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i)
                out += canonical(value[i]) + ",";
            return out + "]";
        }
        case json::Value::Kind::object: {
            std::string out = "{";
            // Nothing is sorted here: the match with the other overload rests on members() giving
            // each name once, in the order std::map uses.
            for (const auto& [name, member] : value.members())
                out += stringText(name) + "=" + canonical(member) + ",";
            return out + "}";
        }
    }
    std::abort();
}

// nlohmann's parser events, checked for the depth limit and, when asked, duplicate keys.
class RuleCheck : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Keeps a reference to the options, which must outlive the check. In each event below,
    // returning false ends the parse and makes sax_parse return false.
    explicit RuleCheck(const json::ParseOptions& options) : options_(options) {}
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& key) override {
        return !options_.refuseDuplicateKeys || keys_.back().insert(key).second;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    // Returning false reports the fault through sax_parse's result, without an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool open(bool object) {
        // Compares before counting: with maxDepth 3, containers open at depths 0, 1 and 2, and a
        // fourth is refused. A refusal pushes nothing, and as the parse stops there, no close
        // follows it.
        if (depth_++ >= options_.maxDepth) return false;
        if (object) keys_.emplace_back();
        objects_.push_back(object);
        return true;
    }
    bool close() {
        --depth_;
        // Only objects own a key set, so the kind of the closing container must be looked up
        // before its entry is popped.
        if (objects_.back()) keys_.pop_back();
        objects_.pop_back();
        return true;
    }
    const json::ParseOptions& options_;
    std::size_t depth_ = 0;
    std::vector<bool> objects_;
    std::vector<std::set<std::string>> keys_;
};

void compareWithNlohmann(std::string_view text, const json::ParseOptions& options) {
    std::optional<std::string> byNlohmann;
    // nlohmann's lexer takes a zero byte as the end of input and would accept "1" followed by one,
    // so such texts count as refused without asking it.
    if (text.find('\0') == std::string_view::npos) {
        RuleCheck check(options);
        // Two passes: the events only apply the rules and build nothing, then parse makes the
        // tree. It runs only on text already accepted, so it does not throw for bad syntax.
        if (nlohmann::json::sax_parse(text.begin(), text.end(), &check))
            byNlohmann = nlohmann::json::parse(text.begin(), text.end()).dump();
    }
    std::optional<std::string> byDocument;
    try {
        byDocument = json::Document::parse(text, options).root().dump();
    } catch (const json::DecodeError&) {
    }
    // Presence is compared first only to name the kind of difference; the next comparison covers
    // the content.
    if (byDocument.has_value() != byNlohmann.has_value()) differ("the document takes the text");
    if (byDocument != byNlohmann) differ("the document's tree");
}

void compareTexts(std::string_view text, const json::ParseOptions& options) {
    compareWithNlohmann(text, options);
    std::optional<std::string> byDocument;
    try {
        byDocument = canonical(json::Document::parse(text, options).root());
    } catch (const json::DecodeError&) {
    }
    std::optional<std::string> byReader;
    try {
        json::Reader reader(text, options);
        std::string value = canonical(reader);
        // Refuses anything but white space after the value. The result is stored only afterwards,
        // so "1 x" counts as refused although its first value read well.
        reader.finish();
        byReader = std::move(value);
    } catch (const json::DecodeError&) {
    }
    if (byDocument.has_value() != byReader.has_value()) differ("one reader takes the text");
    if (byDocument != byReader) differ("the values read");

    bool skimmed = true;
    try {
        // A fresh reader, as the one above is used up. Skipping builds no values, yet it has to
        // refuse the same faults as a full read.
        json::Reader reader(text, options);
        reader.skip();
        reader.finish();
    } catch (const json::DecodeError&) {
        skimmed = false;
    }
    if (skimmed != byDocument.has_value()) differ("skip takes another set of texts");
}

template <class T>
void compareRecords(std::string_view text) {
    json::ParseOptions options;
    // The document and reader decoders take the duplicate rule from these options, while decode
    // below is given the text alone.
    if constexpr (requires { T::jsonRefusesDuplicateKeys; }) options.refuseDuplicateKeys = true;
    std::optional<T> fromDocument;
    std::optional<std::string> documentFault;
    try {
        fromDocument = json::decodeFromDocument<T>(text, options);
    } catch (const json::DecodeError& error) {
        // Copied, because the exception and its message end with the handler.
        documentFault = error.what();
    }
    try {
        T fromReader = json::decodeFromReader<T>(text, options);
        // One-way on purpose: what the reader takes, the document must take with an equal value.
        // The reader alone may refuse more, hence the empty handler.
        if (!fromDocument || !(*fromDocument == fromReader)) differ("a record the reader took");
    } catch (const json::DecodeError&) {
    }
    try {
        T decoded = json::decode<T>(text);
        if (!fromDocument || !(*fromDocument == decoded)) differ("decode's value");
    } catch (const json::DecodeError& error) {
        // Here both directions count: a fault where the document gave a value leaves documentFault
        // empty and fails, and so does a different message.
        if (!documentFault || *documentFault != error.what()) differ("decode's fault");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    compareTexts(text, {});
    compareTexts(text, {.refuseDuplicateKeys = true});
    // A low limit that short inputs can reach: [[[]]] is within it, [[[[]]]] is not.
    compareTexts(text, {.maxDepth = 3});
    compareRecords<Wide>(text);
    compareRecords<Strict>(text);
    // This and the next have a container at the top instead of a record; the optional double also
    // lets null stand as a map value.
    compareRecords<std::vector<Item>>(text);
    compareRecords<std::map<std::string, std::optional<double>>>(text);
    return 0;
}
