/*
 * Tests how NotificationsPolicy turns a category, a Mac, a project, a session and a time into a
 * level, and how NotificationsExchange carries that policy with its secrets as JSON. The policy
 * tests go from defaults through snooze and overrides to strict reading and exact output. The
 * exchange tests then check which members are written, which faults stop decoding, and that tokens
 * and keys stay out of printed text and errors. The last part builds objects in memory the test
 * owns and searches the raw bytes after release, to see that secrets are wiped.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <new>
#include <sstream>
#include <string>
#include <string_view>

#include "corvane/core/notifications_exchange.hpp"
#include "corvane/core/notifications_policy.hpp"
#include "python.hpp"

namespace corvane::core {
namespace {

using Category = NotificationsCategory;
using Level = NotificationsLevel;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed moment, so no result depends on the real clock. The snooze test uses the same number as
// the second at which the snooze ends.
const WallTime noon{seconds(1800000000)};

// A new policy is off and would answer off for each category, hiding the rule under test.
NotificationsPolicy enabledPolicy() {
    NotificationsPolicy policy;
    policy.enabled = true;
    return policy;
}

TEST(NotificationsPolicy, NewPolicyIsOffUntilEnabledThenUsesTheDefaults) {
    NotificationsPolicy policy;
    for (Category category : allCases<Category>())
        EXPECT_EQ(policy.level(category, "mac", std::nullopt, std::nullopt, noon), Level::off);
    policy.enabled = true;
    const std::pair<Category, Level> defaults[] = {
        {Category::attention, Level::alert},       {Category::finished, Level::quiet},
        {Category::failed, Level::alert},          {Category::message, Level::alert},
        {Category::contentReady, Level::quiet},    {Category::transferFailed, Level::alert},
        {Category::connectionIssue, Level::alert}, {Category::connectionRestored, Level::off},
    };
    // Makes the test fail if a category is added without an expected default in the table above.
    ASSERT_EQ(allCases<Category>().size(), std::size(defaults));
    for (auto [category, level] : defaults) {
        EXPECT_EQ(policy.level(category, "mac", std::nullopt, std::nullopt, noon), level);
        EXPECT_EQ(defaultLevel(category), level);
    }
    EXPECT_EQ(title(Category::attention), "Agent Needs Attention");
    EXPECT_EQ(title(Category::connectionRestored), "Connection Restored");
    EXPECT_EQ(json::rawText(Category::contentReady), "content_ready");
    EXPECT_EQ(json::fromRawText<Category>("agent_failed"), Category::failed);
    // Raw texts are matched with regard to case, so a near miss gives no value instead of a guess.
    EXPECT_EQ(json::fromRawText<Category>("Agent_failed"), std::nullopt);
}

TEST(NotificationsPolicy, SnoozeHoldsUntilItsSecond) {
    NotificationsPolicy policy = enabledPolicy();
    policy.snoozeUntilUnix = 1800000000;
    // Half a second before the end the snooze still holds, so the time must not be rounded up to
    // the next second. At the second itself the normal level is back.
    EXPECT_EQ(
        policy.level(Category::failed, "m", std::nullopt, std::nullopt, noon - milliseconds(500)),
        Level::off);
    EXPECT_EQ(policy.level(Category::failed, "m", std::nullopt, std::nullopt, noon), Level::alert);
}

TEST(NotificationsPolicy, OverridesResolveSessionThenProjectThenMacLastFirst) {
    NotificationsPolicy policy = enabledPolicy();
    // Later entries win within one scope: p1 has alert and then off, so off applies. Scope and
    // category must match exactly: "Session" with a capital and the shortened "agent_fail" have no
    // effect. Were "agent_fail" taken as a prefix, the failed case for s1 would give off instead
    // of quiet.
    policy.overrides = {
        {"session", "s1", "agent_failed", Level::quiet},
        {"mac", "host", "agent_failed", Level::off},
        {"project", "p1", "agent_finished", Level::alert},
        {"project", "p1", "agent_finished", Level::off},
        {"Session", "s1", "agent_attention", Level::off},
        {"session", "s1", "agent_fail", Level::off},
        {"mac", "host", "custom_message", Level::quiet},
    };
    // A category level set to off, so the message case shows that an override for the Mac comes
    // before the policy's own table.
    policy.categories["custom_message"] = Level::off;
    struct Case {
        Category category;
        std::optional<std::string_view> project;
        std::optional<std::string_view> session;
        Level expected;
    };
    // In the first row the session override (quiet) beats the one for the Mac (off); with s2 only
    // the Mac's applies. Finished without a project falls through to its default, quiet, because
    // the p1 overrides need that project to be given.
    const Case cases[] = {
        {Category::failed, std::nullopt, "s1", Level::quiet},
        {Category::failed, std::nullopt, "s2", Level::off},
        {Category::finished, "p1", std::nullopt, Level::off},
        {Category::finished, std::nullopt, std::nullopt, Level::quiet},
        {Category::attention, std::nullopt, "s1", Level::alert},
        {Category::message, std::nullopt, std::nullopt, Level::quiet},
    };
    for (const Case& c : cases)
        EXPECT_EQ(policy.level(c.category, "host", c.project, c.session, noon), c.expected)
            << json::rawText(c.category);
}

TEST(NotificationsPolicy, ReadsStrictlyAndFallsBackToDefaultLevels) {
    const std::string text =
        R"({"version":4,"enabled":true,"snoozeUntilUnix":0,"detailedPreviews":true,)"
        R"("suppressActiveSession":false,"categories":{"agent_attention":"quiet"},)"
        R"("overrides":[{"scope":"mac","id":"h","category":"agent_failed","level":"off"}]})";
    auto policy = json::decode<NotificationsPolicy>(text);
    EXPECT_TRUE(testing::pythonReadsEqual(text, json::encode(policy)));
    // Reading does not fill in the other categories. Their defaults are applied when a level is
    // asked for, as the check for finished shows.
    EXPECT_EQ(policy.categories.size(), 1u);
    EXPECT_EQ(policy.level(Category::attention, "m", std::nullopt, std::nullopt, noon),
              Level::quiet);
    EXPECT_EQ(policy.level(Category::finished, "m", std::nullopt, std::nullopt, noon),
              Level::quiet);
    EXPECT_EQ(policy.level(Category::failed, "m", std::nullopt, std::nullopt, noon), Level::alert);
    // The override names the Mac "h", so the same category gives alert for "m" and off for "h".
    EXPECT_EQ(policy.level(Category::failed, "h", std::nullopt, std::nullopt, noon), Level::off);
    // The text has no previewLevel, so the level is derived from detailedPreviews: true stands for
    // encrypted here, and false gives connection in a later test.
    EXPECT_EQ(policy.effectivePreviewLevel(), NotificationsPreviewLevel::encrypted);

    // Changes the first place where from occurs. If the text is edited and from is no longer
    // found, replace throws out_of_range, so a stale case cannot pass unnoticed.
    auto bad = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    // In turn: no overrides member, an unknown level, a level in the wrong case, an override
    // without its id, a number where a flag belongs, and no version. None of these falls back to a
    // default.
    for (const std::string& broken :
         {bad(R"(,"overrides":[{"scope":"mac","id":"h","category":"agent_failed","level":"off"}])",
              ""),
          bad(R"("agent_attention":"quiet")", R"("agent_attention":"loud")"),
          bad(R"("level":"off")", R"("level":"Off")"), bad(R"("id":"h",)", ""),
          bad(R"("enabled":true)", R"("enabled":1)"), bad(R"("version":4,)", "")})
        EXPECT_THROW(json::decode<NotificationsPolicy>(broken), json::DecodeError) << broken;
    // An explicit null is read like an absent member, which only optional fields allow.
    EXPECT_EQ(
        json::decode<NotificationsPolicy>(
            bad(R"("detailedPreviews":true,)", R"("detailedPreviews":true,"previewLevel":null,)"))
            .previewLevel,
        std::nullopt);
    // A new policy writes out its eight category levels in alphabetical order, while the unset
    // previewLevel is left out.
    EXPECT_EQ(json::encode(NotificationsPolicy{}),
              R"({"version":1,"enabled":false,"snoozeUntilUnix":0,"detailedPreviews":false,)"
              R"("suppressActiveSession":true,"categories":{"agent_attention":"alert",)"
              R"("agent_failed":"alert","agent_finished":"quiet","connection_issue":"alert",)"
              R"("connection_restored":"off","content_ready":"quiet","custom_message":"alert",)"
              R"("transfer_failed":"alert"},"overrides":[]})");
}

TEST(NotificationsPolicy, EffectivePreviewLevelFollowsTheChoice) {
    NotificationsPolicy policy;
    EXPECT_EQ(policy.effectivePreviewLevel(), NotificationsPreviewLevel::connection);
    // Setting the level updates both fields: status turns detailedPreviews on and connection turns
    // it off, so the older-style flag and the chosen level do not contradict each other.
    policy.setEffectivePreviewLevel(NotificationsPreviewLevel::status);
    EXPECT_EQ(policy.previewLevel, NotificationsPreviewLevel::status);
    EXPECT_TRUE(policy.detailedPreviews);
    policy.setEffectivePreviewLevel(NotificationsPreviewLevel::connection);
    EXPECT_EQ(policy.previewLevel, NotificationsPreviewLevel::connection);
    EXPECT_FALSE(policy.detailedPreviews);
    EXPECT_EQ(json::encode(policy).find(R"("previewLevel":"connection")") != std::string::npos,
              true);
}

// A long run of one letter that occurs nowhere else in the messages, so a search for it finds only
// a leak.
const std::string token(40, 't');

NotificationsExchange fullMessage() {
    NotificationsPolicy policy;
    policy.version = 2;
    NotificationsExchange message(
        "pin", policy, NotificationsRelayGrant(SecretText(token), "production", 1900000000, true),
        NotificationsPreviewKey("key-1", SecretBytes(std::string(32, '\x07'))),
        NotificationsPresence("s1", true, 1800000015), {"m1", "m2"}, false, "event-1");
    // Zero is a real value and must be written, unlike a wait that was not set.
    message.waitSeconds = 0;
    message.interactions = InteractionCapabilities("812");
    return message;
}

TEST(NotificationsExchange, WritesOnlyWhatIsPresent) {
    // Only the type and the list of acknowledged ids are written without being set; the list
    // appears even when empty.
    NotificationsExchange bare(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               {}, std::nullopt, std::nullopt);
    EXPECT_EQ(json::encode(bare), R"({"type":"notification-sync","acknowledgedIDs":[]})");
    EXPECT_EQ(std::string(bare.encoded().view()), json::encode(bare));
    bare.waitSeconds = 8;
    bare.test = false;
    EXPECT_EQ(json::encode(bare),
              R"({"type":"notification-sync","acknowledgedIDs":[],"test":false,"waitSeconds":8})");
    // Reading back 0, and not an empty optional, shows that zero and absent stay distinct over a
    // round trip.
    bare.waitSeconds = 0;
    EXPECT_EQ(json::decode<NotificationsExchange>(json::encode(bare)).waitSeconds, 0);

    NotificationsExchange message = fullMessage();
    std::string written(message.encoded().view());
    EXPECT_EQ(written, json::encode(message));
    // The 32 key bytes are written as padded base64: ten groups of three give 40 characters, and
    // the last two bytes give three more and one "=".
    EXPECT_NE(written.find(R"("key":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=")"),
              std::string::npos);
    EXPECT_TRUE(testing::pythonReadsEqual(
        written, json::encode(json::decode<NotificationsExchange>(written))));
    EXPECT_EQ(json::decode<NotificationsExchange>(written), message);

    // The interaction is written ahead of the type, and within it only the two fields that were
    // set appear.
    NotificationsExchange carrying;
    carrying.expectedHostID = "pin";
    carrying.interaction = InteractionRequest{};
    carrying.interaction->id = "i1";
    carrying.interaction->responseID = "r1";
    EXPECT_EQ(json::encode(carrying),
              R"({"interaction":{"id":"i1","responseID":"r1"},"type":"notification-sync",)"
              R"("expectedHostID":"pin","acknowledgedIDs":[]})");
}

TEST(NotificationsExchange, ReadsStrictlyAndKeepsOtherTypes) {
    const std::string grant =
        R"({"token":")" + token + R"(","environment":"sandbox","expiresUnix":5,"authorized":true})";
    const std::string key = R"({"id":"k","key":"AAAAAAAAAAAAAAAAAAAAAA=="})";  // 16 bytes
    const std::string presence = R"({"sessionID":"s","active":false,"expiresUnix":0})";
    // Extra members are appended after the list, so each argument has to begin with a comma.
    auto message = [](const std::string& members) {
        return R"({"type":"notification-sync","acknowledgedIDs":[])" + members + "}";
    };
    // Null reads as absent for optional members and an unknown member is ignored; being strict
    // applies to known members with a wrong or absent value.
    auto read = json::decode<NotificationsExchange>(
        message(R"(,"relayGrant":)" + grant + R"(,"previewKey":)" + key + R"(,"presence":)" +
                presence + R"(,"test":null,"policy":null,"unknown":[1])"));
    ASSERT_TRUE(read.previewKey);
    EXPECT_EQ(read.previewKey->key.size(), 16u);
    EXPECT_EQ(read.relayGrant->token.view(), token);
    EXPECT_FALSE(read.test);

    // Decoding does not insist on the usual type, so a receiver has to check the type itself.
    auto other = json::decode<NotificationsExchange>(R"({"type":"other","acknowledgedIDs":[]})");
    EXPECT_EQ(other.type, "other");

    // Cuts out one member with the comma after it. For the last member the search stops at the
    // closing brace, so the comma before it is removed instead: {"a":1,"b":2} without "b" becomes
    // {"a":1}. It suits only values that contain no comma or brace.
    auto without = [](std::string record, const std::string& member) {
        std::size_t at = record.find(member);
        std::size_t end = record.find_first_of(",}", at);
        if (record[end] == ',') ++end;
        record.erase(at, end - at);
        if (record[at - 1] == ',' && record[at] == '}') record.erase(at - 1, 1);
        return record;
    };
    // Beyond absent members and wrong types, the list has a key that is not base64 and one with a
    // space inside, so the decoder must not skip over white space.
    for (const std::string& broken : {
             std::string(R"({"type":"notification-sync"})"),
             std::string(R"({"acknowledgedIDs":[]})"),
             std::string(R"({"type":"notification-sync","acknowledgedIDs":[1]})"),
             message(R"(,"relayGrant":)" + without(grant, R"("authorized")")),
             message(R"(,"presence":)" + without(presence, R"("active")")),
             message(R"(,"previewKey":{"id":"k","key":"not base64!"})"),
             message(R"(,"previewKey":{"id":"k","key":"AAAA AAA="})"),
             message(R"(,"policy":{"version":1})"),
             message(R"(,"interaction":{"responseID":"r"})"),
             message(R"(,"test":"yes")"),
         })
        EXPECT_THROW(json::decode<NotificationsExchange>(broken), json::DecodeError) << broken;
}

TEST(NotificationsExchange, SecretsStayOutOfTextFormsAndErrors) {
    NotificationsExchange message = fullMessage();
    std::ostringstream shown;
    shown << *message.relayGrant << " " << *message.previewKey << " " << message.relayGrant->token;
    EXPECT_EQ(shown.str(),
              "Push relay grant (redacted) Notification preview key (redacted) (redacted)");
    // GoogleTest prints the raw bytes of a type it has no printer for, so a failed comparison
    // could otherwise put a token in the log.
    EXPECT_EQ(::testing::PrintToString(message.relayGrant->token), "(redacted)");

    // A decoding error names where it failed, never the secret next to it.
    std::string text(message.encoded().view());
    std::string broken = text;
    // 17 is the length of the text being replaced. The fault sits in the same object as the token,
    // where an error quoting its surroundings would expose it.
    broken.replace(broken.find(R"("authorized":true)"), 17, R"("authorized":"yes")");
    try {
        json::decode<NotificationsExchange>(broken);
        FAIL() << "a text flag was read";
    } catch (const json::DecodeError& error) {
        EXPECT_EQ(std::string(error.what()).find(token), std::string::npos);
        EXPECT_EQ(error.path(), "relayGrant.authorized");
    }

    // A moved-from secret is empty; a copy is its own.
    SecretText original(token);
    SecretText copy = original;
    SecretText moved = std::move(original);
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): the state is defined
    EXPECT_EQ(copy, moved);
    // Clearing the copy must leave the other holder untouched, which would fail if the two shared
    // their bytes.
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(moved.view(), token);
}

// Memory for one value of T that the test owns, so that what a released value leaves behind
// can still be read.
template <class T>
class OwnedStorage {
  public:
    // Builds the value in place without destroying an earlier one, so call destroy before using it
    // again. The storage has no destructor that ends the value, so the caller must do that too.
    template <class... Args>
    T& emplace(Args&&... args) {
        return *new (bytes_.data()) T(std::forward<Args>(args)...);
    }
    // Runs only the destructor of T and leaves the bytes as it left them, so any wiping seen
    // afterwards was done by T.
    void destroy() { std::launder(reinterpret_cast<T*>(bytes_.data()))->~T(); }
    // Whether any four consecutive bytes of the secret are still in the memory.
    bool holdsPartOf(std::string_view secret) const {
        const std::string_view memory(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
        // Looking for short pieces also catches a partial wipe. A secret of 10 characters has 7
        // pieces, starting at 0 to 6. One shorter than 4 would have none and would not be found at
        // all.
        for (std::size_t at = 0; at + 4 <= secret.size(); ++at)
            if (memory.find(secret.substr(at, 4)) != std::string_view::npos) return true;
        return false;
    }

  private:
    // Starts as zeros, so a match can only come from a value built here. The alignment is required
    // for constructing T in a byte array.
    alignas(T) std::array<unsigned char, sizeof(T)> bytes_{};
};

// Short secrets sit inside the object itself rather than on the heap, so the memory they
// occupied can be read after they are released.
const std::string shortToken = "tok-9f3a/Q";
// Ten characters, like the token above. If either grew too long to sit inside its object, the
// checks made before release would fail.
const std::string shortKey = "key-51c7#Z";

// The ways a secret can stop being held in its place; the helper below tries each one on a fresh
// object.
enum class SecretRelease { destroyed, cleared, movedFrom, movedOver, copiedOver };

template <class Secret>
void expectZeroedOnEveryRelease(const std::string& secret) {
    for (SecretRelease release :
         {SecretRelease::destroyed, SecretRelease::cleared, SecretRelease::movedFrom,
          SecretRelease::movedOver, SecretRelease::copiedOver}) {
        OwnedStorage<Secret> storage;
        Secret& held = storage.emplace(std::string_view(secret));
        // Without this check a secret stored on the heap would make the later one pass without
        // showing anything.
        ASSERT_TRUE(storage.holdsPartOf(secret)) << "the secret is not kept inside the object";
        // Being const, it selects copy assignment in the last case, while the temporary in the
        // case before it selects move assignment.
        const Secret empty;
        switch (release) {
            case SecretRelease::destroyed:
                storage.destroy();
                break;
            case SecretRelease::cleared:
                held.clear();
                break;
            case SecretRelease::movedFrom: {
                // The new holder lives outside the storage and keeps the secret, so whatever is
                // still found in the storage was left by the move.
                Secret taken(std::move(held));
                EXPECT_EQ(taken.view(), secret);
                break;
            }
            case SecretRelease::movedOver:
                // An empty value needs no room, so the old bytes would remain unless the
                // assignment wipes them.
                held = Secret();
                break;
            case SecretRelease::copiedOver:
                held = empty;
                break;
        }
        EXPECT_FALSE(storage.holdsPartOf(secret)) << static_cast<int>(release);
        // The destroyed case has already ended the object's life, and a second destructor call
        // would be undefined behaviour.
        if (release != SecretRelease::destroyed) storage.destroy();
    }
}

TEST(NotificationsExchange, SecretsAreZeroedWhenReleased) {
    expectZeroedOnEveryRelease<SecretText>(shortToken);
    expectZeroedOnEveryRelease<SecretBytes>(shortKey);

    // Repeats the check one level up: the secrets sit in optional members of a whole message, and
    // destroying the message has to wipe both.
    OwnedStorage<NotificationsExchange> storage;
    NotificationsExchange& message = storage.emplace();
    message.relayGrant.emplace(SecretText(shortToken), "production", 1800000000, true);
    message.previewKey.emplace("k1", SecretBytes(std::string_view(shortKey)));
    // Confirms first that both secrets are inside the message's own memory, for the same reason as
    // in the helper.
    ASSERT_TRUE(storage.holdsPartOf(shortToken));
    ASSERT_TRUE(storage.holdsPartOf(shortKey));
    storage.destroy();
    EXPECT_FALSE(storage.holdsPartOf(shortToken));
    EXPECT_FALSE(storage.holdsPartOf(shortKey));
}

}  // namespace
}  // namespace corvane::core
