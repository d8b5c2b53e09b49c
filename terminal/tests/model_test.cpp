/*
 * Checks the terminal's plain values: size limits, failure sentences, the JSON forms of events and
 * receipts, and provider names. The sentences are compared word for word, so a change of wording
 * must be made here as well. The JSON tests pair accepted text with text that must throw, and the
 * provider test changes display names shared by later calls, then puts them back.
 */
#include "corvane/terminal/model.hpp"

#include <gtest/gtest.h>

namespace corvane::terminal {
namespace {

TEST(TerminalSizeTest, ValidityBounds) {
    struct Case {
        std::int64_t columns, rows;
        bool valid;
    };
    // Both ends of each range are valid: 10 to 500 columns and 2 to 300 rows. Each refused case
    // breaks just one limit, so a failure points to the bound that moved.
    for (auto [columns, rows, valid] :
         {Case{10, 2, true}, Case{500, 300, true}, Case{9, 2, false}, Case{10, 1, false},
          Case{501, 300, false}, Case{10, 301, false}, Case{-1, 2, false}}) {
        // The parentheses around the braced value are needed, because the macro would otherwise
        // take the comma inside the braces as one between its arguments.
        EXPECT_EQ((TerminalSize{columns, rows}.isValid()), valid) << columns << "x" << rows;
    }
}

TEST(TerminalFailureTest, VersionMismatchSentences) {
    struct Case {
        std::optional<std::int64_t> phone, mac;
        std::string sentence;
    };
    // The computer is told to update only when the phone's version is higher or the computer
    // reports none to a phone that has one. Equal versions, such as 8 and 8, and a phone without a
    // version put the update on the iPhone. With both missing, the sentence still names protocol 8
    // for the computer.
    for (const auto& [phone, mac, sentence] : {Case{9, 8,
                                                    "This iPhone uses terminal protocol 9 and the "
                                                    "computer uses protocol 8. Update Corvane "
                                                    "on the computer."},
                                               Case{7, 8,
                                                    "This iPhone uses terminal protocol 7 and the "
                                                    "computer uses protocol 8. Update Corvane "
                                                    "on the iPhone."},
                                               Case{8, 8,
                                                    "This iPhone uses terminal protocol 8 and the "
                                                    "computer uses protocol 8. Update Corvane "
                                                    "on the iPhone."},
                                               Case{std::nullopt, std::nullopt,
                                                    "The iPhone sent no terminal protocol and the "
                                                    "computer uses protocol 8. Update Corvane "
                                                    "on the iPhone."},
                                               Case{std::nullopt, 9,
                                                    "The iPhone sent no terminal protocol and the "
                                                    "computer uses protocol 9. Update Corvane "
                                                    "on the iPhone."},
                                               Case{9, std::nullopt,
                                                    "This iPhone uses terminal protocol 9 and the "
                                                    "computer reports none. Update Corvane on "
                                                    "the computer."}}) {
        TerminalFailure failure = TerminalFailure::versionMismatch(phone, mac);
        EXPECT_EQ(failure.kind(), TerminalFailure::Kind::versionMismatch);
        EXPECT_EQ(failure.errorDescription(), sentence);
        // `what()` gives a C string, so the text is compared here rather than the pointers.
        EXPECT_STREQ(failure.what(), sentence.c_str());
    }
}

TEST(TerminalFailureTest, FixedSentences) {
    EXPECT_EQ(TerminalFailure::busy().errorDescription(),
              "The computer already has 256 running Corvane sessions.");
    // A command failure carries the caller's text unchanged, so an empty text gives an empty
    // description and no default sentence steps in.
    EXPECT_EQ(TerminalFailure::command("").errorDescription(), "");
    EXPECT_EQ(TerminalFailure::command(std::string(TerminalFailure::operationStillCompleting))
                  .errorDescription(),
              "Another terminal operation is still completing.");
    EXPECT_EQ(TerminalFailure::notFound().errorDescription(),
              "The terminal session no longer exists.");
    EXPECT_EQ(
        TerminalFailure::unavailable().errorDescription(),
        "Terminals and Files are off on the computer. Turn them on in Corvane on the computer.");
    EXPECT_EQ(TerminalFailure::storage().kind(), TerminalFailure::Kind::storage);
}

TEST(TerminalEventTest, DecodingRefusesWrongKindsAndValues) {
    // Position and kind are enough: an output event without data decodes, with its optional
    // members left empty.
    auto event = json::decode<TerminalEvent>(R"({"position":1,"kind":"output"})");
    EXPECT_EQ(event, (TerminalEvent{1, TerminalEvent::Kind::output, {}, {}, {}}));

    // In order: an unknown kind, a missing position, an exit code one above the largest signed
    // 32-bit value, data that is not base64, and a size without rows. A bad optional member thus
    // fails the whole event instead of being dropped.
    for (const char* text : {R"({"position":1,"kind":"stdout"})", R"({"kind":"output"})",
                             R"({"position":1,"kind":"exit","exitCode":2147483648})",
                             R"({"position":1,"kind":"output","data":"not base64!"})",
                             R"({"position":1,"kind":"resize","size":{"columns":80}})"}) {
        EXPECT_THROW(json::decode<TerminalEvent>(text), json::DecodeError) << text;
    }
}

TEST(TerminalEventTest, RoundTripWritesOnlyPresentMembers) {
    TerminalEvent resize{7, TerminalEvent::Kind::resize, std::nullopt, TerminalSize{80, 24}, {}};
    std::string text = json::encode(resize);
    // The empty data and exit code leave no key behind, not even a null, and the exact comparison
    // also fixes the order of the keys.
    EXPECT_EQ(text, R"({"position":7,"kind":"resize","size":{"columns":80,"rows":24}})");
    EXPECT_EQ(json::decode<TerminalEvent>(text), resize);

    TerminalReceipt receipt{"r1", TerminalReceipt::State::delivered, std::nullopt};
    EXPECT_EQ(json::encode(receipt), R"({"id":"r1","state":"delivered"})");
    // A state outside the known names is refused, as an unknown event kind is.
    EXPECT_THROW(json::decode<TerminalReceipt>(R"({"id":"r1","state":"done"})"), json::DecodeError);
}

TEST(TerminalProviderTest, RawValuesAndTitles) {
    EXPECT_EQ(json::rawText(TerminalProvider::claude), "claude");
    EXPECT_EQ(json::fromRawText<TerminalProvider>("shell"), TerminalProvider::shell);
    // Raw names match by exact case, and an unknown one gives no value here instead of throwing.
    EXPECT_EQ(json::fromRawText<TerminalProvider>("Shell"), std::nullopt);

    EXPECT_EQ(providerTitle(TerminalProvider::codex), "Codex");
    EXPECT_EQ(providerTitle(TerminalProvider::shell), "Shell");
    // The names given replace the built-in title only for the providers listed, so claude keeps
    // its own.
    setProviderDisplayNames({{TerminalProvider::codex, "Codex CLI"}});
    EXPECT_EQ(providerTitle(TerminalProvider::codex), "Codex CLI");
    EXPECT_EQ(providerTitle(TerminalProvider::claude), "Claude");
    // The display names outlive the call that sets them, so they are cleared here; otherwise later
    // tests in the same process would see "Codex CLI". The checks before this line are EXPECT, not
    // ASSERT, so a failed one does not skip the reset.
    setProviderDisplayNames({});
    EXPECT_EQ(providerTitle(TerminalProvider::codex), "Codex");
}

}  // namespace
}  // namespace corvane::terminal
