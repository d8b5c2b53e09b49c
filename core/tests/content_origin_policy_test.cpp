/*
 * Covers two policies for remote content: which local port an origin may be bound to, and which
 * URL texts are accepted. The registry keeps the current bindings next to a bitmap of every port
 * used so far; removing a binding leaves its bit set, so a port is not passed on to another
 * origin. The tests therefore look at both the mappings and the bitmap after each change. Origins
 * are compared as canonical Unicode text, and prefixes are cut between whole characters.
 */
#include "corvane/core/content_origin_policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvane::core {
namespace {

ContentOriginRegistry::Mappings bindings(
    std::initializer_list<std::pair<std::string, std::int64_t>> list) {
    ContentOriginRegistry::Mappings out;
    for (const auto& [origin, port] : list)
        out.set(origin, port);
    return out;
}

// The bitmap has one bit for each of the 65,536 port numbers, hence 8192 bytes, and a shorter or
// longer one is brought to that size. Ports of existing bindings are marked as used even when the
// given bitmap lacks them.
TEST(ContentOriginRegistry, DropsOutOfRangeBindingsAndRepairsTheBitmap) {
    ContentOriginRegistry registry(bindings({{"A", 0}, {"B", 70000}, {"C", 8080}}), {});
    EXPECT_EQ(registry.mappings(), bindings({{"C", 8080}}));
    EXPECT_EQ(registry.usedPorts().size(), 8192u);
    EXPECT_EQ(registry.usedPorts()[8080 / 8], 1u);  // 8080 is bit 0 of byte 1010
    EXPECT_TRUE(registry.wasUsed(8080));
    EXPECT_FALSE(registry.wasUsed(8081));
    // Numbers that are not valid ports count as used, so a caller looking for a free port passes
    // over them.
    for (std::int64_t port : {0, -1, 65536})
        EXPECT_TRUE(registry.wasUsed(port)) << port;

    Bytes longBitmap(10000, 0);
    // Byte 8191 starts at port 65528, and its bit 7 is 65535, the last port. Byte 9000 lies past
    // the end and is cut off.
    longBitmap[8191] = 0x80;  // port 65535
    longBitmap[9000] = 0xFF;
    ContentOriginRegistry cut({}, longBitmap);
    EXPECT_EQ(cut.usedPorts().size(), 8192u);
    EXPECT_TRUE(cut.wasUsed(65535));
    // A registry rebuilt from its own saved state must be equal to it, or saving and loading would
    // change it.
    EXPECT_EQ(ContentOriginRegistry(cut.mappings(), cut.usedPorts()), cut);
}

// Port 8080 may be assigned again to "A" only while "A" still holds it. Once "A" moves to 9000,
// the old port is refused even to "A", and retiring "A" does the same to 9000.
TEST(ContentOriginRegistry, APortOnceBoundIsNeverHandedToAnyOrigin) {
    ContentOriginRegistry registry({}, {});
    EXPECT_TRUE(registry.canAssign(8080, "A"));
    registry.assign(8080, "A");
    EXPECT_TRUE(registry.canAssign(8080, "A"));
    EXPECT_FALSE(registry.canAssign(8080, "B"));

    registry.assign(9000, "A");
    EXPECT_EQ(registry.mappings(), bindings({{"A", 9000}}));
    EXPECT_TRUE(registry.wasUsed(8080));
    EXPECT_FALSE(registry.canAssign(8080, "A"));

    registry.retire("A");
    EXPECT_TRUE(registry.mappings().empty());
    for (const char* origin : {"A", "B"})
        EXPECT_FALSE(registry.canAssign(9000, origin));

    // Invalid ports and unknown origins must leave both the mappings and the bitmap untouched.
    const ContentOriginRegistry before = registry;
    registry.assign(0, "A");
    registry.assign(65536, "A");
    registry.retire("nobody");
    EXPECT_EQ(registry, before);
    EXPECT_FALSE(registry.canAssign(0, "A"));
}

// Pruning removes the origins that begin with the prefix unless the rest of their name is in the
// retained set. With prefix "P" and rest "x", "Px" stays, "P" and "Py" go, and "Q" is not
// concerned.
TEST(ContentOriginRegistry, RetiresAndPrunesByPrefix) {
    auto make = [] {
        return ContentOriginRegistry(
            bindings({{"P", 1}, {"Px", 2}, {"Py", 3}, {"Q", 4}, {"P\xC3\xA9", 5}}), {});
    };
    struct Case {
        const char* name;
        std::vector<std::string> retained;
        ContentOriginRegistry::Mappings left;
    };
    // In the last row the origin holds "é" as one code point and the retained rest spells it as
    // "e" plus an accent; they match because the set compares canonical forms.
    const Case cases[] = {
        {"keeps the retained rest", {"x"}, bindings({{"Px", 2}, {"Q", 4}})},
        {"the prefix itself has an empty rest",
         {"", "y"},
         bindings({{"P", 1}, {"Py", 3}, {"Q", 4}})},
        {"rests compare canonically", {"e\xCC\x81"}, bindings({{"Q", 4}, {"P\xC3\xA9", 5}})},
    };
    for (const Case& c : cases) {
        ContentOriginRegistry registry = make();
        unicode::CanonicalSet retained;
        for (const auto& rest : c.retained)
            retained.insert(rest);
        registry.pruneOrigins("P", retained);
        EXPECT_EQ(registry.mappings(), c.left) << c.name;
    }

    ContentOriginRegistry registry = make();
    registry.retireOrigins("P");
    EXPECT_EQ(registry.mappings(), bindings({{"Q", 4}}));
    registry.retireOrigins("");
    EXPECT_TRUE(registry.mappings().empty());
    // The bindings are gone but their ports stay used, so even an origin that never had one is
    // refused.
    for (std::int64_t port = 1; port <= 5; ++port)
        EXPECT_FALSE(registry.canAssign(port, "Z"));
}

// Prefixes count characters: "Pe" followed by a combining acute accent begins with "P" and "é",
// not with "Pe".
TEST(ContentOriginRegistry, PrefixesEndBetweenCharacters) {
    // Two spellings of the same text with different bytes. A prefix test on bytes would find "Pe"
    // inside the second one but not in the first.
    const std::string composed = "P\xC3\xA9";
    const std::string decomposed = "Pe\xCC\x81";
    auto make = [&] {
        return ContentOriginRegistry(
            bindings({{"Pe", 1}, {"Pex", 2}, {decomposed + "x", 3}, {composed + "y", 4}}), {});
    };
    unicode::CanonicalSet retainingX;
    retainingX.insert("x");
    struct Case {
        const char* name;
        std::function<void(ContentOriginRegistry&)> change;
        ContentOriginRegistry::Mappings left;
    };
    // Pruning "Pe" removes just that origin, since "Pex" keeps its rest and the accented names do
    // not begin with "Pe". A prefix in one spelling must also find origins stored in the other:
    // retiring the composed form removes the decomposed entry too.
    const Case cases[] = {
        {"prune Pe", [&](auto& registry) { registry.pruneOrigins("Pe", retainingX); },
         bindings({{"Pex", 2}, {decomposed + "x", 3}, {composed + "y", 4}})},
        {"retire Pe", [](auto& registry) { registry.retireOrigins("Pe"); },
         bindings({{decomposed + "x", 3}, {composed + "y", 4}})},
        {"prune the decomposed spelling",
         [&](auto& registry) { registry.pruneOrigins(decomposed, retainingX); },
         bindings({{"Pe", 1}, {"Pex", 2}, {decomposed + "x", 3}})},
        {"retire the composed spelling", [&](auto& registry) { registry.retireOrigins(composed); },
         bindings({{"Pe", 1}, {"Pex", 2}})},
    };
    for (const Case& c : cases) {
        ContentOriginRegistry registry = make();
        c.change(registry);
        EXPECT_EQ(registry.mappings(), c.left) << c.name;
    }
}

// Only the form is checked, so any well-formed scheme passes, while control characters, invisible
// characters and raw non-ASCII text are refused. The fixed part of the long URLs has 20
// characters, so they are 2048 and 2049 long, on either side of the limit.
TEST(RemoteURLPolicy, AcceptsAnySchemeWithAValidRestOnly) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"", false},
        {"https://example.com/" + std::string(2048 - 20, 'a'), true},
        {"https://example.com/" + std::string(2049 - 20, 'a'), false},
        {"https://example.com/a\tb", false},
        {"https://example.com/a\nb", false},
        {"https://example.com/\xE2\x80\x8B", false},  // zero-width space
        {"https://example.com/\xE2\x80\xAE", false},  // right-to-left override
        {"https://example.com/caf\xC3\xA9", false},   // not a URL character
        {"https://example.com/\xFF", false},
        {"example.com/path", false},
        {"//example.com/path", false},
        {"https://example.com:8443/a?b=c#d", true},
        {"mailto:someone@example.com", true},
        {"x-custom+app.v1:anything/at/all", true},
        {"https://[::1]:8080/", true},
        {"https://[::g]/", false},
        {"https://example.com/%zz", false},
        {"1http://example.com", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemoteURLPolicy::validated(c.text).has_value(), c.accepted) << c.text;
    // The text must come back as it was given: the scheme keeps its capitals, and a bare "?" is
    // kept as a query that is present but empty.
    auto url = RemoteURLPolicy::validated("HTTPS://h/p?");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "HTTPS");
    EXPECT_EQ(url->query, "");
    EXPECT_EQ(url->text(), "HTTPS://h/p?");
}

}  // namespace
}  // namespace corvane::core
