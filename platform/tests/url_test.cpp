/*
 * Checks the URL functions on plain values: text goes through parse into components and back
 * through text(), and tables of cases drive query encoding, percent decoding and the splitting of
 * query items. What parse, text(), percentDecoded and queryItems refuse comes back as an empty
 * optional, so refusals are compared with std::nullopt. The tests share no state and need no
 * order.
 */
#include "corvane/platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::url {
namespace {

TEST(Url, ParsesComponentsAndFormsTheSameText) {
    // Delimiters come back here where they have lost their meaning: "/" and "?" inside the query,
    // and again inside the fragment. The "%20" stays escaped in the path because parsing splits
    // the text and decodes nothing.
    auto full = parse("https://user:pw@example.com:8443/a/b%20c?q=1&r=/?#frag/?");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->scheme, "https");
    ASSERT_TRUE(full->authority);
    EXPECT_EQ(full->authority->userInfo, "user:pw");
    EXPECT_EQ(full->authority->host, "example.com");
    EXPECT_EQ(full->authority->port, "8443");
    EXPECT_EQ(full->path, "/a/b%20c");
    EXPECT_EQ(full->query, "q=1&r=/?");
    EXPECT_EQ(full->fragment, "frag/?");

    auto bare = parse("corvane://pair");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->query, std::nullopt);
    // A query that is present but empty differs from no query at all; without that difference the
    // trailing "?" would be lost when the text is formed again.
    EXPECT_EQ(parse("corvane://pair?")->query, "");
    EXPECT_EQ(parse("mailto:a@b")->authority, std::nullopt);
    EXPECT_EQ(parse("[::1]"), std::nullopt);
    EXPECT_EQ(parse("../x?y")->scheme, std::nullopt);

    for (const char* text :
         {"https://user:pw@example.com:8443/a/b%20c?q=1#f", "corvane://pair?", "file:///etc/x",
          "urn:isbn:0451450523", "http://[2001:db8::7]:80/", "http://[v7.fe80::a+en1]/",
          "http://192.168.0.1", "//host/only", "relative/path?x", "", "#top", "http://h:"})
        EXPECT_EQ(parse(text).value().text(), text) << text;
}

TEST(Url, RefusesTextOutsideTheSyntax) {
    for (const char* text :
         {"http://exa mple.com/", "http://example.com/%2", "http://example.com/%g0",
          "http://example.com/a%", "http://[::1", "http://[::g]/", "http://[1.2.3.4]/",
          "http://h:80a/", "http://h/a b", "1abc:x", "a:b\"c", "http://h/<>", "http://h#a#b",
          "http://[::1]x/", "http://h/\x7F", "http://\xC3\xA9.com/"})
        EXPECT_EQ(parse(text), std::nullopt) << text;
}

TEST(Url, ComponentsThatFormNoUrl) {
    Components pathLikeAuthority;
    pathLikeAuthority.scheme = "x";
    pathLikeAuthority.path = "//not-a-host";
    EXPECT_EQ(pathLikeAuthority.text(), std::nullopt);

    // With no scheme in front, "a:b/c" would read back as the scheme "a" and the path "b/c".
    Components colonInFirstSegment;
    colonInFirstSegment.path = "a:b/c";
    EXPECT_EQ(colonInFirstSegment.text(), std::nullopt);

    Components relativeAfterHost;
    relativeAfterHost.scheme = "http";
    relativeAfterHost.authority = Authority{std::nullopt, "h", std::nullopt};
    relativeAfterHost.path = "p";
    EXPECT_EQ(relativeAfterHost.text(), std::nullopt);
    relativeAfterHost.path = "/p";
    EXPECT_EQ(relativeAfterHost.text(), "http://h/p");
}

TEST(Url, QueryValuesAreEncodedWhereTheQueryCannotHoldThemLiterally) {
    struct Case {
        std::string_view value;
        std::string_view encoded;
    };
    const Case cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        // Allowed in a query and harmless inside a value.
        {"!$'()*,;:@/?", "!$'()*,;:@/?"},
        // Would split or join query items, or be read as a space.
        {"a&b=c+d", "a%26b%3Dc%2Bd"},
        // Not allowed in a query at all.
        {"#[] %\"<>\\^`{|}", "%23%5B%5D%20%25%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {std::string_view("\x00\x1f\x7f", 3), "%00%1F%7F"},
        {"\xc3\xa9\xff", "%C3%A9%FF"},
        {"fe80::1%eth0", "fe80::1%25eth0"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(percentEncodeQueryValue(c.value), c.encoded) << c.value;
}

TEST(Url, PercentDecodingChecksEveryEscape) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // "%00" has to decode to a string of one NUL character, so the expected value is built by
    // count; a plain "\0" literal would give an empty string.
    const Case cases[] = {
        {"a%20b", "a b"},
        {"%2F%2f", "//"},
        {"%C3%A9", "\xC3\xA9"},
        {"plain", "plain"},
        {"%00", std::string(1, '\0')},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%4g", std::nullopt},
        {"ab%", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(percentDecoded(c.text), c.decoded) << c.text;
}

TEST(Url, QueryItemsSplitAtEachAmpersandAndTheFirstEquals) {
    using Items = std::vector<QueryItem>;
    struct Case {
        std::string_view query;
        std::optional<Items> items;
    };
    const Case cases[] = {
        {"", Items{}},
        {"a=1&b=2", Items{{"a", "1"}, {"b", "2"}}},
        // Only the first "=" splits; an item without one has no value, "a=" an empty one.
        {"a=b=c&flag&e=", Items{{"a", "b=c"}, {"flag", std::nullopt}, {"e", ""}}},
        {"&", Items{{"", std::nullopt}, {"", std::nullopt}}},
        // Escapes decode in names and values; "+" stays a plus sign.
        {"n%61me=a%20b+c%2B", Items{{"name", "a b+c+"}}},
        {"a=%2", std::nullopt},
        {"%zz=1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queryItems(c.query), c.items) << c.query;

    // The encoder's values come back whole, separators included.
    const std::string value = "a&b=c+d %";
    // The value travels as "a%26b%3Dc%2Bd%20%25", which holds no bare "&" or "=", so the one "="
    // after "v" is the only place to split.
    EXPECT_EQ(queryItems("v=" + percentEncodeQueryValue(value)), (Items{{"v", value}}));
}

}  // namespace
}  // namespace corvane::url
