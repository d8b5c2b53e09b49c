/*
 * Checks how capture sources, their catalog, and source previews with their requests are read from
 * and written to JSON. Most tests take a valid text, change or drop one member through a JSON
 * pointer with replaced or removed, and expect decode to throw json::DecodeError. The valid texts
 * are decoded too, since a refusal would otherwise say nothing about the member that was changed.
 * The remaining tests compare encoded texts character by character, compare descriptors by
 * equality and hash, and match the raw texts of the enumerations in both directions.
 */
#include "corvane/transport-bridge/sources.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json_edit.hpp"

namespace corvane::transport_bridge {
namespace {

using json_edit::memberAt;
using json_edit::removed;
using json_edit::replaced;

// Sets the optional members that the tests below remove or null, and gives isForeground the value
// false, which must not be mistaken for an absent one.
constexpr std::string_view catalogText = R"({
  "availability": "ready", "revision": 4,
  "sources": [{"id": "display-1", "kind": "display", "pixelWidth": 3024, "pixelHeight": 1964,
               "pointPixelScale": 2, "owningBundleIdentifier": "", "title": "Built-in Display",
               "isForeground": false, "displayID": "1"}],
  "inputAvailable": true, "clipboardAvailable": false, "eventRevision": 12,
  "audioVersion": 1, "microphoneVersion": 1, "microphoneAvailable": true
})";

// Leaves isForeground and displayID unset, which the exact text and the hash comparisons below
// depend on. The initializer is positional, so its order has to follow the member order of
// RemoteSourceDescriptor.
RemoteSourceDescriptor window() {
    return {"w-1",       RemoteSourceDescriptor::Kind::window,
            800,         600,
            2,           "com.example.editor",
            "Notes",     std::nullopt,
            std::nullopt};
}

// Comparing whole strings also fixes the order of the members and the absence of white space.
TEST(RemoteSourceCatalog, BuiltCatalogWritesOnlyItsThreeRequiredMembers) {
    // The braces fill availability, revision and sources only. The empty list is still written, as
    // [], while the unset optionals leave no key behind.
    RemoteSourceCatalog catalog{RemoteCaptureAvailability::permissionRequired, 3, {}};
    std::string text = json::encode(catalog);
    EXPECT_EQ(text, R"({"availability":"permission-required","revision":3,"sources":[]})");
    EXPECT_EQ(json::decode<RemoteSourceCatalog>(text), catalog);

    catalog.availability = RemoteCaptureAvailability::ready;
    // The window sets neither isForeground nor displayID, so its object ends after the title.
    catalog.sources = {window()};
    catalog.audioVersion = 1;
    EXPECT_EQ(json::encode(catalog),
              R"({"availability":"ready","revision":3,"sources":[{"id":"w-1","kind":"window",)"
              R"("pixelWidth":800,"pixelHeight":600,"pointPixelScale":2,)"
              R"("owningBundleIdentifier":"com.example.editor","title":"Notes"}],)"
              R"("audioVersion":1})");
}

TEST(RemoteSourceCatalog, ReadsEveryMemberAndRefusesBadShapes) {
    RemoteSourceCatalog catalog = json::decode<RemoteSourceCatalog>(catalogText);
    // Has to stop the test on failure, because the next line indexes the first source.
    ASSERT_EQ(catalog.sources.size(), 1u);
    EXPECT_EQ(catalog.sources[0].isForeground, std::optional<bool>(false));
    EXPECT_EQ(catalog.eventRevision, std::optional<std::uint64_t>(12));
    // Compares records rather than texts, because catalogText has spaces and line breaks that the
    // encoder does not write.
    EXPECT_EQ(json::decode<RemoteSourceCatalog>(json::encode(catalog)), catalog);

    struct Case {
        std::string_view pointer;
        std::optional<std::string_view> value;  // no value: the key is removed
    };
    // Each row breaks one member of a catalog that is otherwise valid. 4294967296 is 2^32, one
    // more than 32 unsigned bits can hold. "Ready" differs from the accepted text only in case, 0
    // and 1 do not pass for booleans, and displayID is refused as a number although its text
    // consists of digits.
    const Case refused[] = {
        {"/sources", std::nullopt},
        {"/sources", "null"},
        {"/availability", R"("Ready")"},
        {"/availability", R"("paused")"},
        {"/revision", "-1"},
        {"/eventRevision", "-1"},
        {"/audioVersion", "1.5"},
        {"/microphoneAvailable", "1"},
        {"/sources/0/kind", R"("screen")"},
        {"/sources/0/pixelWidth", "4294967296"},
        {"/sources/0/pixelHeight", "-1"},
        {"/sources/0/pointPixelScale", R"("2")"},
        {"/sources/0/owningBundleIdentifier", std::nullopt},
        {"/sources/0/title", "null"},
        {"/sources/0/isForeground", "0"},
        {"/sources/0/displayID", "1"},
    };
    for (const Case& c : refused) {
        std::string text =
            c.value ? replaced(catalogText, c.pointer, *c.value) : removed(catalogText, c.pointer);
        EXPECT_THROW(json::decode<RemoteSourceCatalog>(text), json::DecodeError) << text;
    }

    // Absent and null optionals read as no value and are left out again; empty sources stay.
    std::string sparse =
        removed(replaced(catalogText, "/sources/0/isForeground", "null"), "/sources/0/displayID");
    // By now the source and the catalog each have one optional that is null and one whose key is
    // gone, so both forms are tried at both levels.
    sparse = replaced(removed(sparse, "/inputAvailable"), "/eventRevision", "null");
    std::string written = json::encode(json::decode<RemoteSourceCatalog>(sparse));
    // memberAt gives "<absent>" for a missing key, which tells it apart from a key written with
    // the value null.
    for (std::string_view pointer :
         {"/sources/0/isForeground", "/sources/0/displayID", "/inputAvailable", "/eventRevision"})
        EXPECT_EQ(memberAt(written, pointer), "<absent>") << pointer;
    // The list is required, as the first refused row shows, so dropping it when empty would
    // produce a text that no longer decodes.
    EXPECT_EQ(memberAt(json::encode(json::decode<RemoteSourceCatalog>(
                           replaced(catalogText, "/sources", "[]"))),
                       "/sources"),
              "[]");
}

// A hash may collide in general, so the inequalities here pin down what it takes in: whether an
// optional is set as well as the value of an ordinary member.
TEST(RemoteSourceDescriptor, UnsetAndFalseForegroundDifferInEqualityAndHash) {
    RemoteSourceDescriptor unset = window();
    RemoteSourceDescriptor background = unset;
    background.isForeground = false;
    RemoteSourceDescriptor noDisplay = unset;
    // Setting the optional is what counts here: it now holds a string, so it differs from nullopt
    // whatever the text is.
    noDisplay.displayID = "";
    std::hash<RemoteSourceDescriptor> hash;
    EXPECT_NE(unset, background);
    EXPECT_NE(hash(unset), hash(background));
    EXPECT_NE(unset, noDisplay);
    EXPECT_NE(hash(unset), hash(noDisplay));
    // Equal records must hash alike for unordered containers to find them. window() builds a
    // separate object, so the hash cannot depend on identity.
    EXPECT_EQ(hash(unset), hash(window()));
    RemoteSourceDescriptor wider = unset;
    wider.pixelWidth += 1;
    EXPECT_NE(hash(unset), hash(wider));
}

TEST(RemoteSourcePreview, CarriesItsPictureAsStrictBase64) {
    constexpr std::string_view text =
        R"({"sourceID":"display-1","catalogRevision":4,"pixelWidth":1024,"pixelHeight":768,)"
        R"("contentType":"image/heic","payload":"AAECAw=="})";
    RemoteSourcePreview preview = json::decode<RemoteSourcePreview>(text);
    // Four bytes fill one group of three and leave one over, which is why the valid payload ends
    // in two padding signs.
    EXPECT_EQ(preview.payload, (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(json::encode(preview), text);
    // Each payload departs from the strict form in one way: padding left out, a line feed after
    // the end, the "-" of the URL-safe alphabet, and an array in place of a string.
    for (std::string_view payload : {R"("AAECAw")", R"("AAECAw==\n")", R"("AA-CAw==")", "[0]"})
        EXPECT_THROW(json::decode<RemoteSourcePreview>(replaced(text, "/payload", payload)),
                     json::DecodeError)
            << payload;
    EXPECT_THROW(json::decode<RemoteSourcePreview>(removed(text, "/contentType")),
                 json::DecodeError);
}

TEST(RemoteSourcePreviewRequest, RefusesADimensionOutsideItsWidth) {
    constexpr std::string_view text =
        R"({"requestID":"AAAAAAAAAAAAAAAAAAAAAA","sourceID":"display-1","maximumDimension":1024})";
    EXPECT_EQ(json::decode<RemoteSourcePreviewRequest>(text).maximumDimension, 1024u);
    // 4294967296 is the first value that needs a 33rd bit. Cutting it to 32 bits would give 0, so
    // it has to be refused and not shortened.
    for (std::string_view value : {"-1", "4294967296", "64.5", "null"})
        EXPECT_THROW(
            json::decode<RemoteSourcePreviewRequest>(replaced(text, "/maximumDimension", value)),
            json::DecodeError)
            << value;
}

TEST(RemoteSourceEnumerations, RawTextsMatchExactly) {
    using A = RemoteCaptureAvailability;
    using K = RemoteSourceDescriptor::Kind;
    for (auto [availability, text] :
         {std::pair{A::disabled, "disabled"},
          std::pair{A::permissionRequired, "permission-required"}, std::pair{A::ready, "ready"},
          std::pair{A::unavailable, "unavailable"}}) {
        EXPECT_EQ(json::rawText(availability), text);
        EXPECT_EQ(json::fromRawText<A>(text), availability);
    }
    EXPECT_EQ(json::rawText(K::display), "display");
    EXPECT_EQ(json::fromRawText<K>("window"), K::window);
    // Near misses in case and in word separators give no value. fromRawText reports this with an
    // empty optional, whereas the decode of a whole record throws.
    for (std::string_view text : {"Ready", "permissionRequired", "permission_required", ""})
        EXPECT_FALSE(json::fromRawText<A>(text).has_value()) << text;
    EXPECT_FALSE(json::fromRawText<K>("Display").has_value());
}

}  // namespace
}  // namespace corvane::transport_bridge
