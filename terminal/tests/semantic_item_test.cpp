/*
 * Pins down which parts of a semantic item count as its content, the digest taken over them, the
 * JSON of items and activity, and which items each detail level shows. The digest tests rest on
 * one rule: id, kind, text, completion and visibility go into the version, while role, action id
 * and summary stay out. A fixed digest anchors the rule, and other tests compare with a hash of
 * JSON written out or encoded separately. The detail tables pass kind, role and previous-version
 * flag straight to includes, without building an item.
 */
#include "corvane/terminal/semantic_item.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/crypto.hpp"

namespace corvane::terminal {
namespace {

using ItemKind = TerminalSemanticItem::Kind;
using ItemRole = TerminalSemanticItem::ActivityRole;

// The content version of {"id":"a","kind":"answer","text":"hi"}, as `sha256sum` gives it.
constexpr const char* plainAnswerVersion =
    "a6aac5efb9a128f795f22524984a76893a16f812127f9f004f9e9b2ee76703f3";

TerminalSemanticItem plainAnswer() {
    return TerminalSemanticItem("a", ItemKind::answer, "hi");
}

// Holds a single range, which the JSON writes as a pair: hiddenRange(2, 0, 1) becomes [[0,1]]
// beside a length of 2.
TerminalNativeVisibility hiddenRange(std::int64_t length, std::int64_t lower, std::int64_t upper) {
    TerminalNativeVisibility visibility;
    visibility.length = length;
    visibility.hidden = {{lower, upper}};
    return visibility;
}

TEST(TerminalSemanticItemTest, AFreshItemHashesExactlyItsThreeFields) {
    const TerminalSemanticItem item = plainAnswer();
    // Fields that were not set are absent from the JSON, and id, kind and text already stand in
    // sorted order, so this text is also exactly what gets hashed.
    EXPECT_EQ(json::encode(item), R"({"id":"a","kind":"answer","text":"hi"})");
    const Bytes version = item.contentVersion();
    EXPECT_EQ(version.size(), TerminalSemanticItem::contentVersionBytes);
    EXPECT_EQ(hexEncode(version), plainAnswerVersion);
}

TEST(TerminalSemanticItemTest, HashesSortedKeysAtEveryLevel) {
    TerminalSemanticItem item = plainAnswer();
    item.completed = false;
    item.visibility = hiddenRange(2, 0, 1);
    item.summary = "said hi";
    // Sorting reaches nested objects too: hidden comes before length here, though an ordinary
    // encode writes length first. The summary set above is missing because it is not hashed.
    const std::string hashed = R"({"completed":false,"id":"a","kind":"answer","text":"hi",)"
                               R"("visibility":{"hidden":[[0,1]],"length":2}})";
    EXPECT_EQ(hexEncode(item.contentVersion()), sha256Hex(asBytes(hashed)));
}

TEST(TerminalSemanticItemTest, RoleActionAndSummaryAreNoPartOfTheContent) {
    const std::vector<std::function<void(TerminalSemanticItem&)>> changes = {
        [](TerminalSemanticItem& item) { item.summary = "Read two files"; },
        [](TerminalSemanticItem& item) { item.actionID = "call_1"; },
        [](TerminalSemanticItem& item) { item.activityRole = ItemRole::result; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        TerminalSemanticItem changed = plainAnswer();
        changes[i](changed);
        // Equality sees role, action id and summary, while hasSameContent and the version ignore
        // them. Two items can thus be unequal and still share a version.
        EXPECT_NE(changed, plainAnswer()) << i;
        EXPECT_TRUE(changed.hasSameContent(plainAnswer())) << i;
        EXPECT_EQ(hexEncode(changed.contentVersion()), plainAnswerVersion) << i;
    }
}

TEST(TerminalSemanticItemTest, EveryContentFieldChangesTheVersion) {
    TerminalSemanticItem hidden = plainAnswer();
    hidden.visibility = hiddenRange(2, 0, 1);
    // Each entry pairs a starting item with one change. The last two start from an item with
    // visibility, since their changes dereference it. Setting completed to false has to change the
    // version as well: an unset completion is not the same content as false.
    const std::vector<std::pair<TerminalSemanticItem, std::function<void(TerminalSemanticItem&)>>>
        changes = {
            {plainAnswer(), [](TerminalSemanticItem& item) { item.completed = false; }},
            {plainAnswer(), [](TerminalSemanticItem& item) { item.completed = true; }},
            {plainAnswer(), [](TerminalSemanticItem& item) { item.text = "hi!"; }},
            {plainAnswer(), [](TerminalSemanticItem& item) { item.id = "b"; }},
            {plainAnswer(), [](TerminalSemanticItem& item) { item.kind = ItemKind::update; }},
            {plainAnswer(),
             [](TerminalSemanticItem& item) { item.visibility = hiddenRange(2, 0, 1); }},
            {hidden, [](TerminalSemanticItem& item) { item.visibility->hidden[0].upper = 2; }},
            {hidden, [](TerminalSemanticItem& item) { item.visibility->length = 3; }},
        };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const TerminalSemanticItem& before = changes[i].first;
        TerminalSemanticItem after = before;
        changes[i].second(after);
        EXPECT_FALSE(after.hasSameContent(before)) << i;
        EXPECT_NE(after.contentVersion(), before.contentVersion()) << i;
    }
}

// The version is the digest of the item's own JSON with sorted keys, role, action id and summary
// left out, whatever its fields hold.
TEST(TerminalSemanticItemTest, TheVersionHashesTheItemsSortedJsonWithoutRoleActionAndSummary) {
    // The texts cover JSON escapes, control characters, characters inside and outside the basic
    // Unicode plane, an empty text and one of more than 300 bytes.
    const std::string texts[] = {"hi", "", "a \"quote\", a \\ and a /\n\t\x01\x1f\x7f",
                                 "caf\u00e9 \u7d22\u5f15 \U0001F680",
                                 std::string(300, 'x') + "\"y"};
    const std::optional<bool> completions[] = {std::nullopt, true, false};
    const std::optional<TerminalNativeVisibility> visibilities[] = {std::nullopt,
                                                                    hiddenRange(9, 1, 4)};
    for (const std::string& text : texts)
        for (const std::optional<bool>& completed : completions)
            for (const std::optional<TerminalNativeVisibility>& visibility : visibilities)
                for (ItemKind kind : {ItemKind::prompt, ItemKind::activity}) {
                    // The id takes the first three bytes of the text, which carries a quote into
                    // the id for the third text. In the fourth the cut falls just before the
                    // accented letter; a cut inside a character would leave invalid UTF-8, which
                    // has no JSON form.
                    TerminalSemanticItem item("id/" + text.substr(0, 3), kind, text);
                    item.completed = completed;
                    item.visibility = visibility;
                    TerminalSemanticItem described = item;
                    described.activityRole = ItemRole::carrier;
                    described.actionID = "call_1";
                    described.summary = "ls";
                    // The expected hash comes from the item without role, action id and summary,
                    // the tested one from the copy that has them.
                    const std::string hashed = json::encode(item, {.sortKeys = true});
                    EXPECT_EQ(hexEncode(described.contentVersion()), sha256Hex(asBytes(hashed)))
                        << hashed;
                }
}

TEST(TerminalSemanticItemTest, AnItemWithoutAJsonFormHasNoVersion) {
    // The byte 0xFF never occurs in valid UTF-8, so encoding fails, and contentVersion passes the
    // exception on instead of returning a digest.
    const TerminalSemanticItem item("a", ItemKind::answer, "\xff");
    EXPECT_THROW(item.contentVersion(), json::EncodeError);
}

TEST(TerminalSemanticItemTest, ReadsAndWritesEveryFieldByName) {
    TerminalSemanticItem item("call-7", ItemKind::activity, "ls -la");
    item.completed = true;
    item.visibility = hiddenRange(6, 2, 3);
    item.activityRole = ItemRole::action;
    item.actionID = "call_7";
    item.summary = "Listed files";
    const std::string text = json::encode(item);
    // The written order differs from the hashed one: completed follows text here but comes first
    // once keys are sorted.
    EXPECT_EQ(text, R"({"id":"call-7","kind":"activity","text":"ls -la","completed":true,)"
                    R"("visibility":{"length":6,"hidden":[[2,3]]},"activityRole":"action",)"
                    R"("actionID":"call_7","summary":"Listed files"})");
    EXPECT_EQ(json::decode<TerminalSemanticItem>(text), item);

    // For the optional fields an explicit null reads the same as a missing key. The refused texts
    // below show that id and text are required and that unknown kind or role names are errors.
    EXPECT_EQ(json::decode<TerminalSemanticItem>(
                  R"({"id":"a","kind":"answer","text":"hi","completed":null,"summary":null})"),
              plainAnswer());
    for (const char* refused : {R"({"id":"a","kind":"tool","text":"hi"})",
                                R"({"id":"a","kind":"answer"})", R"({"kind":"answer","text":"hi"})",
                                R"({"id":"a","kind":"answer","text":"hi","activityRole":"step"})"})
        EXPECT_THROW(json::decode<TerminalSemanticItem>(refused), json::DecodeError) << refused;
}

TEST(TerminalDetailTest, ShowsTheKindsOfEachLevel) {
    const auto levels = json::allCases<TerminalDetail>();
    // An assertion, not an expectation, because the indexing below would run past the end of a
    // shorter list. The order checked next also gives the columns of the table their meaning.
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels[0], TerminalDetail::replies);
    EXPECT_EQ(levels[1], TerminalDetail::conversation);
    EXPECT_EQ(levels[2], TerminalDetail::activity);
    EXPECT_EQ(levels[3], TerminalDetail::all);

    // Per kind, shown at replies, conversation, activity and all: a current item without a role.
    const std::vector<std::pair<ItemKind, std::array<bool, 4>>> table = {
        {ItemKind::prompt, {true, true, true, true}},
        {ItemKind::answer, {true, true, true, true}},
        {ItemKind::interaction, {true, true, true, true}},
        {ItemKind::update, {false, true, true, true}},
        {ItemKind::activity, {false, false, true, true}},
        {ItemKind::unclassified, {true, true, true, true}},
    };
    for (const auto& [kind, shown] : table)
        for (std::size_t level = 0; level < levels.size(); ++level)
            EXPECT_EQ(includes(levels[level], kind, false, std::nullopt), shown[level])
                << json::rawText(kind) << " at " << json::rawText(levels[level]);
}

TEST(TerminalDetailTest, RolesAndEarlierVersionsGoFirst) {
    struct Case {
        TerminalDetail level;
        ItemKind kind;
        bool previousVersion;
        std::optional<ItemRole> role;
        bool shown;
    };
    // Here the kind alone does not decide. An answer that is a previous version is hidden at
    // activity, while an unclassified one still shows at replies. At activity an action is shown
    // but a result is not. A carrier role hides an unclassified item at activity, yet leaves an
    // answer visible at conversation.
    const std::vector<Case> cases = {
        {TerminalDetail::replies, ItemKind::unclassified, true, std::nullopt, true},
        {TerminalDetail::activity, ItemKind::unclassified, false, ItemRole::carrier, false},
        {TerminalDetail::all, ItemKind::unclassified, false, ItemRole::carrier, true},
        {TerminalDetail::activity, ItemKind::activity, false, ItemRole::result, false},
        {TerminalDetail::activity, ItemKind::activity, false, ItemRole::action, true},
        {TerminalDetail::activity, ItemKind::answer, true, std::nullopt, false},
        {TerminalDetail::all, ItemKind::answer, true, std::nullopt, true},
        {TerminalDetail::conversation, ItemKind::prompt, true, std::nullopt, false},
        {TerminalDetail::conversation, ItemKind::answer, false, ItemRole::carrier, true},
    };
    for (const Case& each : cases)
        EXPECT_EQ(includes(each.level, each.kind, each.previousVersion, each.role), each.shown)
            << json::rawText(each.kind) << " at " << json::rawText(each.level);
}

TEST(TerminalDetailTest, IsWrittenAsItsRawTextAndHasATitle) {
    EXPECT_EQ(title(json::decode<TerminalDetail>(R"("all")")), "All output");
    EXPECT_EQ(title(TerminalDetail::replies), "Replies");
    EXPECT_EQ(title(TerminalDetail::conversation), "Conversation");
    EXPECT_EQ(title(TerminalDetail::activity), "Activity");
    EXPECT_EQ(json::encode(TerminalDetail::conversation), R"("conversation")");
    // Raw names are matched with their letter case, so All is refused although all decodes.
    EXPECT_THROW(json::decode<TerminalDetail>(R"("All")"), json::DecodeError);
}

TEST(TerminalNativeActivityTest, WritesItsTimesAsReferenceSeconds) {
    // Half a second is exact in binary, so the time survives encoding and comparison without
    // rounding.
    TerminalNativeActivity activity{true, ReferenceDate{700.5}, std::nullopt};
    EXPECT_EQ(json::encode(activity), R"({"working":true,"at":700.5})");
    EXPECT_EQ(json::decode<TerminalNativeActivity>(R"({"working":true,"at":700.5,)"
                                                   R"("promptStartedAt":null})"),
              activity);

    TerminalNativeActivity started = activity;
    started.promptStartedAt = ReferenceDate{650};
    EXPECT_NE(started, activity);
    EXPECT_EQ(json::decode<TerminalNativeActivity>(json::encode(started)), started);
    EXPECT_EQ(started.promptStartedAt->unixSeconds(), ReferenceDate::referenceUnixSeconds + 650);

    // Both working and at are required. A number does not stand in for a boolean, nor a date
    // string for seconds.
    for (const char* refused : {R"({"at":1})", R"({"working":true})", R"({"working":1,"at":1})",
                                R"({"working":true,"at":"2024-01-01"})"})
        EXPECT_THROW(json::decode<TerminalNativeActivity>(refused), json::DecodeError) << refused;
}

}  // namespace
}  // namespace corvane::terminal
