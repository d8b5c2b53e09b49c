/*
 * Pins down how typed records, parsed documents and the streaming reader turn JSON text into C++
 * values and back. The small records at the top describe themselves through jsonFields();
 * validSample is one correct text, and withMember() derives variants from it that differ in a
 * single member. The earlier tests go through decode(), encode() and Document and cover ranges,
 * omitted members, key order and layout. The JsonReader tests then compare the reader with the
 * document on the same texts, so a change to one of the two has to be matched in the other.
 */
#include "corvane/platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace corvane::json {
namespace {

enum class Shade { light, dark };
// The unnamed parameter matters through its type alone, which lets another enum bring its own
// overload. The text of dark is dark-mode, so reading and writing must go through this table and
// not through the enumerator's name.
constexpr auto jsonEnumValues(Shade) {
    return std::array{std::pair{Shade::light, std::string_view("light")},
                      std::pair{Shade::dark, std::string_view("dark-mode")}};
}

// The smallest record, with one required member: without a name, decoding fails and reports the
// path to it.
struct Inner {
    std::string name;
    bool operator==(const Inner&) const = default;
    static constexpr auto jsonFields() { return std::tuple{field("name", &Inner::name)}; }
};

// The two std::optional members may be absent from the text, and validSample leaves both out.
struct Sample {
    std::uint64_t counter = 0;
    std::int32_t small = 0;
    double ratio = 0;
    std::optional<std::string> label;
    std::vector<Inner> items;
    Bytes payload;
    Shade shade = Shade::light;
    // Keeps a piece of JSON as text. Decoding rewrites it with sorted keys, so equality after a
    // round trip holds for text already in that form.
    std::optional<RawValue> extra;
    bool operator==(const Sample&) const = default;
    static constexpr auto jsonFields() {
        using S = Sample;
        return std::tuple{field("counter", &S::counter), field("small", &S::small),
                          field("ratio", &S::ratio),     field("label", &S::label),
                          field("items", &S::items),     field("payload", &S::payload),
                          field("shade", &S::shade),     field("extra", &S::extra)};
    }
};

// The library's own records leave out empty members field by field.
struct Sparse {
    // omitEmpty works both ways: an empty value is not written, and a missing or null token reads
    // as the default. The field named always lacks it, so it is written even at 0 and must be
    // present on reading, in spite of its initializer.
    std::string token;
    std::int64_t expires = 0;
    bool flag = false;
    std::vector<std::int64_t> list;
    std::int64_t always = 0;
    static constexpr auto jsonFields() {
        using S = Sparse;
        return std::tuple{field("token", &S::token, omitEmpty),
                          field("expires", &S::expires, omitEmpty),
                          field("flag", &S::flag, omitEmpty), field("list", &S::list, omitEmpty),
                          field("always", &S::always)};
    }
};

// The two flags turn what is otherwise tolerated into a DecodeError: an unknown key would be
// skipped, and of a repeated key the last value would count.
struct Strict {
    std::int64_t a = 0;
    static constexpr bool jsonRefusesUnknownKeys = true;
    static constexpr bool jsonRefusesDuplicateKeys = true;
    static constexpr auto jsonFields() { return std::tuple{field("a", &Strict::a)}; }
};

// AQI= is the base64 form of the bytes 1 and 2. withMember() relies on the plain layout: no spaces
// after colons, no comma or brace inside a text, and one array without a nested bracket.
constexpr std::string_view validSample =
    R"({"counter":1,"small":2,"ratio":0.5,"items":[{"name":"x"}],"payload":"AQI=",)"
    R"("shade":"dark-mode"})";

// Returns validSample with the value of one top-level member replaced, or with the member added if
// it is absent. The value goes in as written and is not checked, so it may have the wrong type for
// its member.
std::string withMember(std::string_view member, std::string_view value) {
    std::string text(validSample);
    std::string key = "\"" + std::string(member) + "\":";
    auto at = text.find(key);
    if (at == std::string::npos) {
        // Position 1 is just behind the opening brace; the comma is right because other members
        // follow.
        text.insert(1, key + std::string(value) + ",");
    } else {
        // For counter, at is 1 and the key with its quotes and colon has 10 characters, so the
        // value starts at 11, the comma is at 12 and one character is replaced.
        auto end = text.find_first_of(",}", at + key.size());
        // In [{"name":"x"}] the search above stops at the inner brace, so for an array the end is
        // taken behind the closing bracket instead.
        if (text[at + key.size()] == '[') end = text.find(']', at) + 1;
        text.replace(at + key.size(), end - at - key.size(), value);
    }
    return text;
}

TEST(Json, RoundTripsEveryMemberKind) {
    Sample sample = decode<Sample>(validSample);
    EXPECT_EQ(sample.counter, 1u);
    EXPECT_EQ(sample.payload, (Bytes{1, 2}));
    EXPECT_EQ(sample.shade, Shade::dark);
    EXPECT_FALSE(sample.label.has_value());
    // The largest unsigned value needs all 64 bits; a detour through a double or a signed integer
    // would change it.
    sample.counter = std::numeric_limits<std::uint64_t>::max();
    // An empty text is a value, unlike an absent label, so it has to be written.
    sample.label = "";
    sample.extra = RawValue{R"({"z":[1,null,"q"]})"};
    std::string text = encode(sample);
    EXPECT_NE(text.find(R"("counter":18446744073709551615)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("label":"")"), std::string::npos) << text;
    EXPECT_EQ(decode<Sample>(text), sample);
}

TEST(Json, RefusesWhatDoesNotFitExactly) {
    struct Case {
        std::string_view member, value;
    };
    // The limits are exact: 2^64 and one beyond either end of int32 fail, and 1.0 is no integer
    // here although it is whole. AQJ= fails because two bytes take 16 of the 18 bits in three
    // characters: J, which is 9, sets one of the two left over, where I, which is 8, leaves them
    // zero.
    const Case refused[] = {
        {"counter", "-1"},
        {"counter", "18446744073709551616"},
        {"counter", "1.5"},
        {"counter", "1.0"},
        {"counter", "\"1\""},
        {"counter", "null"},
        {"small", "2147483648"},
        {"small", "-2147483649"},
        {"ratio", "\"0.5\""},
        {"ratio", "true"},
        {"items", "null"},
        {"items", "{}"},
        {"items", R"([{"name":1}])"},
        {"payload", "\"AQI\""},
        {"payload", "\"AQJ=\""},
        {"payload", "\"A QI=\""},
        {"shade", "\"Dark-mode\""},
        {"shade", "\"light \""},
        {"label", "5"},
    };
    for (const Case& c : refused) {
        std::string text = withMember(c.member, c.value);
        EXPECT_THROW(decode<Sample>(text), DecodeError) << text;
    }
    // A float member takes integers as well, null empties an optional, and raw JSON takes an
    // array.
    const Case accepted[] = {
        {"counter", "18446744073709551615"}, {"small", "-2147483648"}, {"ratio", "2"},
        {"ratio", "18446744073709551615"},   {"label", "null"},        {"extra", "[1,{}]"},
    };
    for (const Case& c : accepted) {
        std::string text = withMember(c.member, c.value);
        EXPECT_NO_THROW(decode<Sample>(text)) << text;
    }
}

TEST(Json, ErrorsNameThePath) {
    try {
        decode<Sample>(withMember("items", R"([{"name":"a"},{}])"));
        FAIL();
    } catch (const DecodeError& error) {
        // The index counts from 0: the first item has its name, the second is the empty object.
        EXPECT_EQ(error.path(), "items[1].name");
        EXPECT_EQ(error.reason(), "required member is missing");
    }
}

TEST(Json, OmitEmptyFieldsAreLeftOutAndReadAsDefaults) {
    EXPECT_EQ(encode(Sparse{}), R"({"always":0})");
    Sparse full{"t", 5, true, {1}, 2};
    EXPECT_EQ(encode(full), R"({"token":"t","expires":5,"flag":true,"list":[1],"always":2})");
    Sparse read = decode<Sparse>(R"({"token":null,"always":3})");
    EXPECT_EQ(read.token, "");
    EXPECT_EQ(read.always, 3);
    EXPECT_THROW(decode<Sparse>(R"({"token":"x"})"), DecodeError);
}

TEST(Json, KeyOrderAndUnknownKeys) {
    // The unknown member is skipped with its nested contents and does not come back on writing.
    Sample sample = decode<Sample>(withMember("zzz", R"({"deep":[1]})"));
    EXPECT_EQ(encode(sample).find("zzz"), std::string::npos);
    std::string sorted = encode(Sparse{"t", 5, true, {1}, 2}, {.sortKeys = true});
    EXPECT_EQ(sorted, R"({"always":2,"expires":5,"flag":true,"list":[1],"token":"t"})");
    EXPECT_THROW(decode<Strict>(R"({"a":1,"b":2})"), DecodeError);
    EXPECT_THROW(decode<Strict>(R"({"a":1,"a":2})"), DecodeError);
    // Without the refusal the last duplicate wins, as in most readers.
    EXPECT_EQ(decode<Inner>(R"({"name":"a","name":"b"})").name, "b");
}

TEST(Json, SlashEscapingIsAnOption) {
    // The value is c/d\/ in plain characters. Its backslash is doubled in both forms; with the
    // option the slash after it gets one more, which makes three in a row. Keys are escaped in the
    // same way.
    std::map<std::string, std::string> paths{{"a/b", "c/d\\/"}};
    EXPECT_EQ(encode(paths), R"({"a/b":"c/d\\/"})");
    EXPECT_EQ(encode(paths, {.escapeSlash = true}), R"({"a\/b":"c\/d\\\/"})");
    EXPECT_EQ(decode<decltype(paths)>(encode(paths, {.escapeSlash = true})), paths);
}

TEST(Json, PrettyFormIndentsTwoSpacesAndCanSortKeys) {
    // Brackets, commas, colons and escaped quotes inside texts are not layout, and whitespace
    // inside spliced text is dropped.
    std::map<std::string, RawValue> document{
        {"z", RawValue{R"([ 1 , {"b:,":"x\"]{,", "a": [] } ])"}},
        {"empty", RawValue{"{ }"}},
        {"a", RawValue{"true"}},
    };
    // std::map already hands over its own keys in order; what sorting shows here is a before b:,
    // inside the raw text, which is therefore taken apart and not copied. Empty containers stay on
    // one line.
    EXPECT_EQ(encode(document, {.sortKeys = true, .pretty = true}),
              "{\n"
              "  \"a\": true,\n"
              "  \"empty\": {},\n"
              "  \"z\": [\n"
              "    1,\n"
              "    {\n"
              "      \"a\": [],\n"
              "      \"b:,\": \"x\\\"]{,\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(encode(std::vector<int>{}, {.pretty = true}), "[]");
    EXPECT_EQ(encode(RawValue{" [ 1 ,2 ] "}, {.pretty = true}), "[\n  1,\n  2\n]");
    // Without sorting the members keep their order.
    EXPECT_EQ(encode(Inner{"n"}, {.pretty = true}), "{\n  \"name\": \"n\"\n}");
}

TEST(Json, OneMemberCaseObjects) {
    // The result is an index into this table, so its order counts. Its texts are independent of
    // jsonEnumValues(): dark here, dark-mode there.
    constexpr std::array<std::pair<Shade, std::string_view>, 2> names{
        {{Shade::light, "light"}, {Shade::dark, "dark"}}};
    // The document is a temporary that ends with the return statement; the result is an index and
    // refers to nothing in it.
    auto caseOf = [&](std::string_view text) {
        return findSingleCase(Document::parse(text).root(), names);
    };
    EXPECT_EQ(caseOf(R"({"dark":{}})"), 1u);
    EXPECT_EQ(caseOf(R"({"other":1,"light":{"x":2}})"), 0u);
    // No known name and two known names fail for the same reason; a member outside the table does
    // not count.
    for (std::string_view text : {"{}", R"({"light":{},"dark":{}})", R"({"other":{}})"}) {
        try {
            caseOf(text);
            // Non-fatal, so the remaining texts are still tried.
            ADD_FAILURE() << text;
        } catch (const DecodeError& error) {
            EXPECT_EQ(error.reason(), invalidCaseCountMessage) << text;
        }
    }
    // The name matches, but the member's value has to be an object.
    EXPECT_THROW(caseOf(R"({"light":[]})"), DecodeError);
}

TEST(Json, RefusesUnencodableValues) {
    Sample sample;
    sample.ratio = std::nan("");
    EXPECT_THROW(encode(sample), EncodeError);
    sample.ratio = std::numeric_limits<double>::infinity();
    EXPECT_THROW(encode(sample), EncodeError);
    // Back to a finite number, so that the text alone can cause the next refusal: the byte 0xff
    // does not occur in UTF-8.
    sample.ratio = 0;
    sample.label = std::string("\xff");
    EXPECT_THROW(encode(sample), EncodeError);
    // Quote, backslash, newline, a control character and the three UTF-8 bytes of U+200B must come
    // back unchanged.
    sample.label = std::string("\"\\\n\x01\xe2\x80\x8b");
    EXPECT_EQ(decode<Sample>(encode(sample)).label, sample.label);
}

TEST(Json, MalformedAndDeepInputFailsCleanly) {
    for (std::string_view text : {"", "{", "{\"counter\":1,}", "[1] 2", "{\"a\":\"\xff\"}", "nul"})
        EXPECT_THROW(Document::parse(text), DecodeError) << text;
    // The brackets balance, so nesting is the sole reason to refuse; exactly defaultMaxDepth
    // levels are still taken.
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    EXPECT_THROW(Document::parse(deep), DecodeError);
    std::string allowed(defaultMaxDepth, '[');
    allowed += std::string(defaultMaxDepth, ']');
    EXPECT_NO_THROW(Document::parse(allowed));
    // Reports failure by an empty result where decode() throws.
    EXPECT_FALSE(tryDecode<Sample>("{\"counter\":").has_value());
}

TEST(Json, TextEndsAtItsLastByteNotAtAZeroByte) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length of the literal, so the bytes after \0 reach the parser; a
    // plain pointer would end at the zero.
    for (std::string_view text :
         {"{\"a\":1}\0"sv, "{\"a\":1}\0garbage"sv, "\0{\"a\":1}"sv, "{\"a\":\"x\0y\"}"sv,
          "{\"type\":\"probe\"}\0{\"type\":\"authenticate\"}"sv})
        EXPECT_THROW(Document::parse(text), DecodeError) << text;
    // Written as an escape, a zero character is valid, and it is dumped as an escape again.
    EXPECT_EQ(Document::parse(R"({"a":"\u0000"})").root().dump(),
              std::string("{\"a\":\"\\u0000\"}"));
    EXPECT_EQ(Document::parse("{\"a\":1} \t\r\n").root().dump(), "{\"a\":1}");
}

// Whether the reader checks `text` whole without a fault.
bool readerTakes(std::string_view text, const ParseOptions& options) {
    try {
        // skip() goes over one value and finish() refuses what follows it, such as the x in
        // {"a":1} x; both are needed to ask what Document::parse() answers in one call.
        Reader reader(text, options);
        reader.skip();
        reader.finish();
        return true;
    } catch (const DecodeError&) {
        return false;
    }
}

bool documentTakes(std::string_view text, const ParseOptions& options) {
    try {
        Document::parse(text, options);
        return true;
    } catch (const DecodeError&) {
        return false;
    }
}

TEST(JsonReader, TakesExactlyTheTextsTheDocumentTakes) {
    using namespace std::string_view_literals;
    // No expected answer is given: the two parsers have to agree, text by text. Among them are a
    // byte order mark, numbers past the range of double, lone and paired surrogates, and bad UTF-8
    // such as c0 af, an overlong slash, or ed a0 80, an encoded surrogate.
    const std::string_view texts[] = {
        "{}",
        " [ ] ",
        "\xef\xbb\xbf{}",
        "\xef\xbb{}",
        "{}\xef\xbb\xbf",
        "{\"a\":1}\0"sv,
        "{\"a\":\"x\0y\"}"sv,
        "{\"a\":1} x",
        "[1,]",
        "[,1]",
        "{,}",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "[1 2]",
        "nul",
        "truex",
        "true",
        "null",
        "\"\"",
        "0",
        "-0",
        "01",
        "-",
        "1.",
        "1e",
        "1e+",
        ".5",
        "+1",
        "1.5e-3",
        "1E400",
        "-1e400",
        "1e-400",
        "18446744073709551616",
        "-9223372036854775809",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\uD83D\\uDE00\"",
        "\"\\u00e9\\u0000\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xe2\x82\"",
        "\"\xf0\x9f\x98\x80\"",
        "\"a\x01\"",
        "\"a\tb\"",
        "\"a\\tb\"",
        "\"unterminated",
        "[\"\\",
        "{\"a\":1,\"a\":2}",
        "{\"a\":{\"b\":1},\"b\":{\"b\":2}}",
        "[{\"k\":1,\"k\":1}]",
        "\t\r\n{}\n",
        "\f{}",
        "{}\v",
    };
    // With duplicates refused, {"a":{"b":1},"b":{"b":2}} probes whether both parsers compare keys
    // within one object, since b occurs at two depths but not twice in one place.
    for (const ParseOptions& options :
         {ParseOptions{}, ParseOptions{.refuseDuplicateKeys = true}}) {
        for (std::string_view text : texts)
            EXPECT_EQ(readerTakes(text, options), documentTakes(text, options))
                << "\"" << text << "\" refusing duplicates: " << options.refuseDuplicateKeys;
    }
    for (std::size_t depth : {defaultMaxDepth, defaultMaxDepth + 1}) {
        const std::string nested = std::string(depth, '[') + std::string(depth, ']');
        EXPECT_EQ(readerTakes(nested, {}), depth <= defaultMaxDepth);
        // For a depth of 2 this builds {"a":{"a":1}}; the number at the centre adds no level.
        const std::string objects = [&] {
            std::string text;
            for (std::size_t i = 0; i < depth; ++i)
                text += "{\"a\":";
            return text + "1" + std::string(depth, '}');
        }();
        EXPECT_EQ(readerTakes(objects, {}), depth <= defaultMaxDepth);
    }
    // A hundred thousand unclosed brackets must end in a DecodeError too: readerTakes() catches
    // nothing else.
    EXPECT_FALSE(readerTakes(std::string(100000, '['), {}));
}

// A number's text is read by its form alone: the values that only pass through (an agent's
// request id) keep any size, while every value read as a number keeps the range check.
TEST(JsonReader, ReadsANumbersTextWhateverItsSize) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> numberText;  // none: the form is refused
        bool readsAsNumber;
    };
    const Case cases[] = {
        {"0", "0", true},
        {"-0", "-0", true},
        {"1.50", "1.50", true},
        {"18446744073709551616", "18446744073709551616", true},
        {"1e400", "1e400", false},
        {"-1.5E+999", "-1.5E+999", false},
        {"1e-400", "1e-400", true},
        {"1e", std::nullopt, false},
        {"01", std::nullopt, false},
        {"-", std::nullopt, false},
        {"\"1\"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<std::string> numberText;
        try {
            Reader reader(c.text);
            const std::string_view text = reader.readNumberText();
            reader.finish();
            // Set after finish(), so that leftover text counts as a refusal; copied, because the
            // reader ends with this block.
            numberText = std::string(text);
        } catch (const DecodeError&) {
        }
        EXPECT_EQ(numberText, c.numberText);
        bool read = true;
        try {
            // A new reader, as the first has used up its text. 1e400 passes the block above yet
            // fails here, being past the largest double, while 1e-400, too small for one, is still
            // read.
            Reader reader(c.text);
            reader.readNumber();
            reader.finish();
        } catch (const DecodeError&) {
            read = false;
        }
        EXPECT_EQ(read, c.readsAsNumber);
    }
}

// The reader alone either reads a text into what the document decoding reads, or refuses it.
TEST(JsonReader, ReadsRecordsAsTheDocumentDecodingDoes) {
    const std::string texts[] = {
        std::string(validSample),
        withMember("counter", "18446744073709551615"),
        withMember("counter", "18446744073709551616"),
        withMember("counter", "1e2"),
        withMember("counter", "-0"),
        withMember("small", "-0"),
        withMember("small", "-2147483648"),
        withMember("small", "2147483648"),
        withMember("ratio", "18446744073709551616"),
        withMember("ratio", "-9223372036854775809"),
        withMember("ratio", "1e-400"),
        withMember("ratio", "-0"),
        withMember("label", R"("\u00e9\ud83d\ude00\n\/")"),
        withMember("label", "null"),
        withMember("items", R"([{"n\u0061me":"a"},{"name":"b","x":[{}]}])"),
        withMember("items", "null"),
        withMember("payload", R"("AQI")"),
        withMember("shade", R"("light")"),
        withMember("extra", R"({"b":[1,2.5,"\u0041"],"a":null})"),
        withMember("zzz", R"({"deep":[[[]]],"s":"\""})"),
    };
    // The document's outcome is taken first; then either both give equal records, or both refuse.
    for (const std::string& text : texts) {
        std::optional<Sample> byDocument;
        try {
            byDocument = decodeFromDocument<Sample>(text);
        } catch (const DecodeError&) {
        }
        try {
            Sample byReader = decodeFromReader<Sample>(text);
            ASSERT_TRUE(byDocument.has_value()) << text;
            EXPECT_EQ(byReader, *byDocument) << text;
        } catch (const DecodeError&) {
            EXPECT_FALSE(byDocument.has_value()) << text;
        }
    }
    EXPECT_EQ(decodeFromReader<Sample>(withMember("label", R"("\u00e9\ud83d\ude00\n\/")")).label,
              "\u00e9\U0001F600\n/");
    EXPECT_EQ(decodeFromReader<Sample>(withMember("extra", R"({"b":[1],"a":null})")).extra,
              RawValue{R"({"a":null,"b":[1]})"});
}

TEST(JsonReader, LeavesAMemberNamedTwiceToTheDocument) {
    // The reader alone fails on the 1, whereas decode() still gives b, because there the last name
    // counts. A refusal by the reader is therefore not the final word on a text with a repeated
    // key.
    constexpr std::string_view firstInvalid = R"({"name":1,"name":"b"})";
    EXPECT_THROW(decodeFromReader<Inner>(firstInvalid), DecodeError);
    EXPECT_EQ(decode<Inner>(firstInvalid).name, "b");
    // Now the last value is the wrong one, and the earlier a does not rescue it.
    EXPECT_THROW(decode<Inner>(R"({"name":"a","name":1})"), DecodeError);
    const auto map = decode<std::map<std::string, int>>(R"({"k":"x","k":2,"j":1})");
    EXPECT_EQ(map, (std::map<std::string, int>{{"j", 1}, {"k", 2}}));
}

}  // namespace
}  // namespace corvane::json
