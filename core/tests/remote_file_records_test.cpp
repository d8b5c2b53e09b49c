/*
 * Checks how the remote file records turn into JSON and back, how an entry derives facts from its
 * path, and how text survives the trip between file bytes and UTF-8. Two helpers supply raw bytes
 * and a filled-in entry, which tests copy and alter. The tests share no state, so they can run in
 * any order. Table-driven tests attach the case's name or input to each failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/core/remote_file_records.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::core {
namespace {

// Takes ints so that hex literals above 0x7F need no cast at the call; the conversion keeps the
// low eight bits of each value.
Bytes remoteRecordsBytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(std::uint8_t(v));
    return out;
}

RemoteFileEntry remoteRecordsEntry() {
    RemoteFileEntry entry;
    entry.id = "66311:12";
    entry.path = "/home/user/Notes.MD";
    entry.resolvedPath = "/home/user/Notes.MD";
    entry.name = "Notes.MD";
    entry.bytes = 12;
    // The fraction .25 is exact in binary, so the round trip through JSON can be compared for
    // equality.
    entry.modified = 1'700'000'000.25;
    return entry;
}

TEST(RemoteFileRecords, EmptyReplyIsAcceptedAlone) {
    EXPECT_EQ(json::encode(RemoteFileReply()), R"({"accepted":true})");
    // The code is passed before the message, yet the JSON has "error" before "code"; comparing
    // whole strings also fixes the member order.
    const RemoteFileReply refused =
        RemoteFileReply::refusal("invalid", "The file request is invalid.");
    EXPECT_EQ(json::encode(refused),
              R"({"accepted":false,"error":"The file request is invalid.","code":"invalid"})");
}

TEST(RemoteFileRecords, EntryOmitsAbsentDigestAndRequiresModified) {
    const RemoteFileEntry entry = remoteRecordsEntry();
    const std::string text = json::encode(entry);
    // The helper sets neither member, and an absent value must leave out its key instead of
    // writing null.
    EXPECT_EQ(text.find("revision"), std::string::npos);
    EXPECT_EQ(text.find("sha256"), std::string::npos);
    EXPECT_EQ(json::decode<RemoteFileEntry>(text), entry);

    std::string withoutModified = text;
    const std::size_t at = withoutModified.find(",\"modified\"");
    ASSERT_NE(at, std::string::npos);
    // Erases from the comma up to, but not including, the closing brace, so the text stays valid
    // JSON and decoding fails for the missing member.
    withoutModified.erase(at, withoutModified.find('}', at) - at);
    EXPECT_FALSE(json::tryDecode<RemoteFileEntry>(withoutModified)) << withoutModified;
}

TEST(RemoteFileRecords, CommandBuilderAndOptionalMembers) {
    const RemoteFileCommand built(RemoteFileCommand::Action::list, "/tmp");
    EXPECT_EQ(json::encode(built), R"({"action":"list","path":"/tmp"})");
    // Null reads as absent; unknown members are ignored; an unknown action fails.
    const auto read = json::tryDecode<RemoteFileCommand>(
        R"({"action":"download","path":null,"id":"X","extra":1})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, RemoteFileCommand(RemoteFileCommand::Action::download, std::nullopt, "X"));
    EXPECT_FALSE(json::tryDecode<RemoteFileCommand>(R"({"action":"delete"})"));
    // A command without an action is refused too, not given a default.
    EXPECT_FALSE(json::tryDecode<RemoteFileCommand>(R"({"path":"/"})"));

    RemoteFileGrant grant;
    grant.certificate = remoteRecordsBytes({1, 2, 3});
    const std::string grantText = json::encode(grant);
    // Bytes 1, 2, 3 split into the six-bit groups 0, 16, 8, 3, which are A, Q, I, D in Base64,
    // with no padding.
    EXPECT_NE(grantText.find(R"("certificate":"AQID")"), std::string::npos) << grantText;
    EXPECT_EQ(json::decode<RemoteFileGrant>(grantText), grant);
    std::string badCertificate = grantText;
    // '!' is outside the Base64 alphabet; the length stays at four, so only the character can
    // cause the refusal.
    badCertificate.replace(badCertificate.find("AQID"), 4, "A!ID");
    EXPECT_FALSE(json::tryDecode<RemoteFileGrant>(badCertificate));
}

TEST(RemoteFileRecords, EntryNamesMarkdownAndParent) {
    struct Case {
        std::string path;
        bool markdown;
        std::string parent;
    };
    // The extension matches in any letter case, a file called just "md" has none, and the root is
    // its own parent.
    const std::vector<Case> cases = {
        {"/home/user/Notes.MD", true, "/home/user"},
        {"/a/b.markdown", true, "/a"},
        {"/a.mdown", true, "/"},
        {"/a/b.txt", false, "/a"},
        {"/a/md", false, "/a"},
        {"/", false, "/"},
    };
    for (const Case& c : cases) {
        RemoteFileEntry entry = remoteRecordsEntry();
        // Only the path changes while the name stays "Notes.MD", so "/a/b.txt" yields false only
        // if the path decides.
        entry.path = c.path;
        EXPECT_EQ(entry.isMarkdown(), c.markdown) << c.path;
        EXPECT_EQ(entry.parent(), c.parent) << c.path;
    }
}

TEST(RemoteFileRecords, TextDecodesOnlyWhatItWritesBack) {
    struct Case {
        const char* name;
        Bytes data;
        std::optional<RemoteText> expected;
    };
    using E = RemoteText::Encoding;
    // The byte order mark picks the encoding and is left out of the text. The pair D83D DE00 joins
    // into U+1F600, four bytes in UTF-8. Refused are a NUL, half a UTF-16 unit, the unpaired unit
    // D800 and a C3 lacking its second byte. The size limit is inclusive.
    const std::vector<Case> cases = {
        {"utf8 mark", remoteRecordsBytes({0xEF, 0xBB, 0xBF, 0x61}), RemoteText{"a", E::utf8BOM}},
        {"utf16 little", remoteRecordsBytes({0xFF, 0xFE, 0x61, 0x00}), RemoteText{"a", E::utf16LE}},
        {"utf16 big pair", remoteRecordsBytes({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}),
         RemoteText{"\xF0\x9F\x98\x80", E::utf16BE}},
        {"nothing", {}, RemoteText{"", E::utf8}},
        {"NUL", remoteRecordsBytes({0x61, 0x00, 0x62}), std::nullopt},
        {"odd utf16", remoteRecordsBytes({0xFF, 0xFE, 0x61}), std::nullopt},
        {"lone surrogate", remoteRecordsBytes({0xFF, 0xFE, 0x00, 0xD8}), std::nullopt},
        {"invalid utf8", remoteRecordsBytes({0x61, 0xC3}), std::nullopt},
        {"largest", Bytes(std::size_t(RemoteFilePolicy::editableBytes), 'a'),
         RemoteText{std::string(std::size_t(RemoteFilePolicy::editableBytes), 'a'), E::utf8}},
        {"too large", Bytes(std::size_t(RemoteFilePolicy::editableBytes) + 1, 'a'), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<RemoteText> decoded = RemoteText::decode(c.data);
        EXPECT_EQ(decoded, c.expected) << c.name;
        if (decoded) {
            // Encoding must restore the exact bytes, including the mark that the text no longer
            // shows.
            EXPECT_EQ(decoded->data(), c.data) << c.name;
        }
    }
}

TEST(RemoteFileRecords, TextOfIconvUtf16RoundTrips) {
    // Mixes CRLF with a bare LF, so decoding may not normalise line breaks, and the last character
    // needs a surrogate pair.
    const std::string source = "Grüße\r\nzweite Zeile \xF0\x9F\x98\x80\n";
    process::RunOptions options;
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    options.input = source;
    const process::RunResult result =
        process::run({"/usr/bin/iconv", "-f", "UTF-8", "-t", "UTF-16"}, options);
    ASSERT_TRUE(result.status.succeeded()) << result.errorOutput;
    const Bytes bytes(result.output.begin(), result.output.end());
    const std::optional<RemoteText> decoded = RemoteText::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text, source);
    // The name "UTF-16" leaves the byte order to iconv, so either is accepted.
    EXPECT_TRUE(decoded->encoding == RemoteText::Encoding::utf16LE ||
                decoded->encoding == RemoteText::Encoding::utf16BE);
    EXPECT_EQ(decoded->data(), bytes);
    EXPECT_EQ(json::decode<RemoteText>(json::encode(*decoded)), *decoded);
}

TEST(RemoteFileRecords, LineEndingsAndLists) {
    struct Case {
        std::string operation;
        std::string text;
        std::string reference;
        std::string expected;
    };
    // The first break decides the ending: "x\ry\n" gives "\r", and text without a break gives
    // "\n". Replacing treats "\r\n" as one break. Lists keep their breaks, and a trailing break
    // opens another item, so "a\rb\r" ends in an empty "- ".
    const std::vector<Case> cases = {
        {"ending", "x\ry\n", "", "\r"},
        {"ending", "plain", "", "\n"},
        {"ending", "a\r\nb", "", "\r\n"},
        {"ending", "end\r", "", "\r"},
        {"replace", "a\r\nb\rc\n", "ref\r\nx", "a\r\nb\r\nc\r\n"},
        {"replace", "a\r\nb\rc\n", "no break", "a\nb\nc\n"},
        {"replace", "a\nb", "x\ry", "a\rb"},
        {"list", "a\nb", "", "- a\n- b"},
        {"list", "a\r\nb", "", "- a\r\n- b"},
        {"list", "a\rb\r", "", "- a\r- b\r- "},
        {"list", "", "", "- "},
    };
    for (const Case& c : cases) {
        // No case expects an empty string, so a misspelled operation, which matches none of the
        // branches, fails.
        std::string got;
        if (c.operation == "ending") got = RemoteText::lineEnding(c.text);
        if (c.operation == "replace") got = RemoteText::withLineEnding(c.text, c.reference);
        if (c.operation == "list") got = RemoteText::listInsertion(c.text);
        EXPECT_EQ(got, c.expected) << c.operation << " of " << c.text;
    }
}

}  // namespace
}  // namespace corvane::core
