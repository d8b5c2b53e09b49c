/*
 * Exercises the validity rules of a clipboard update and the JSON form of updates and requests.
 * Four small builders make the updates, so that a row of a table varies only the part under test,
 * and each table runs through one loop that prints the failing row. Decoding and validity are
 * checked apart: decoding rejects a malformed shape or bad base64, while `isValid` judges ids,
 * sizes, UTF-8 and file names. A record can therefore decode and still be invalid, and a caller
 * has to ask for both. No case needs a host, a network or the transport library.
 */
#include "corvane/transport-bridge/clipboard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::transport_bridge {
namespace {

using Files = std::vector<RemoteClipboardFile>;

// Leaves the file list absent, which is not the same value as an empty list.
RemoteClipboardUpdate textUpdate(std::string id, std::string text) {
    return {std::move(id), toBytes(text), std::nullopt};
}

// The list is always present here, so `fileUpdate({})` means "a list with no files", never "no
// list". The id is fixed at `clip-1`, and the text defaults to empty because files and text may
// not come together.
RemoteClipboardUpdate fileUpdate(Files files, std::string text = "") {
    return {"clip-1", toBytes(text), std::move(files)};
}

// Gives the file one byte and the update no text, so that the name alone decides whether the
// update is valid.
RemoteClipboardUpdate namedFile(std::string name) {
    return fileUpdate({{std::move(name), toBytes("x")}});
}

// Names the files f0, f1 and so on, without contents, so that only their count can push an update
// over a limit.
Files emptyFiles(std::size_t count) {
    Files files;
    for (std::size_t i = 0; i < count; ++i)
        files.push_back({"f" + std::to_string(i), {}});
    return files;
}

TEST(ClipboardUpdate, IsValidFollowsItsRules) {
    const std::string twoByte = "\xc3\xa9";  // é
    // 33 characters of two bytes make 66 bytes. That is under 64 when counted in characters and
    // over it in bytes, so the case fails only if the limit counts bytes.
    std::string thirtyThreeTwoByte;
    for (int i = 0; i < 33; ++i)
        thirtyThreeTwoByte += twoByte;
    struct Case {
        std::string name;
        RemoteClipboardUpdate update;
        bool valid;
    };
    // Limits are tested on both sides: 64 and 65 bytes for an id, 4194304 and 4194305 for the
    // text, 255 and 256 for a name, eight and nine files. The id with NUL passes its length of 3,
    // as a plain literal would stop at the NUL and become a valid "ab". The U+FEFF name is split
    // into two literals because a following "a" would be read as another digit of the `\xbf`
    // escape.
    const Case cases[] = {
        {"id of 64 bytes", textUpdate(std::string(64, 'i'), "t"), true},
        {"id of 65 bytes", textUpdate(std::string(65, 'i'), "t"), false},
        {"id of 66 bytes in 33 characters", textUpdate(thirtyThreeTwoByte, "t"), false},
        {"empty id", textUpdate("", "t"), false},
        {"id with LF", textUpdate("a\nb", "t"), false},
        {"id with CR", textUpdate("\rab", "t"), false},
        {"id with NUL", textUpdate(std::string("ab\0", 3), "t"), false},
        {"id with a tab", textUpdate("a\tb", "t"), true},
        {"id that is not UTF-8", textUpdate("a\xff", "t"), false},
        {"text of 4194304 bytes", textUpdate("c", std::string(4194304, 'a')), true},
        {"text of 4194305 bytes", textUpdate("c", std::string(4194305, 'a')), false},
        {"empty text, no files", textUpdate("c", ""), false},
        {"text with a lone 0xFF", textUpdate("c", "ok\xff"), false},
        {"text with a surrogate", textUpdate("c", "\xed\xa0\x80"), false},
        {"text with an overlong slash", textUpdate("c", "\xc0\xaf"), false},
        {"text cut inside a character", textUpdate("c", "\xe2\x80"), false},
        {"text with controls", textUpdate("c", "line\nnext\x01"), true},
        {"empty file list and text", fileUpdate({}, "hello"), true},
        {"empty file list, empty text", fileUpdate({}), false},
        {"eight files", fileUpdate(emptyFiles(8)), true},
        {"nine files", fileUpdate(emptyFiles(9)), false},
        {"one file and one text byte", fileUpdate(emptyFiles(1), "t"), false},
        {"files with a bad id", {"", {}, emptyFiles(1)}, false},
        {"name .", namedFile("."), false},
        {"name ..", namedFile(".."), false},
        {"name with /", namedFile("a/b"), false},
        {"name with \\", namedFile("a\\b"), false},
        {"empty name", namedFile(""), false},
        {"name of 255 bytes", namedFile(std::string(255, 'n')), true},
        {"name of 256 bytes", namedFile(std::string(256, 'n')), false},
        {"name with a tab", namedFile("a\tb"), false},
        {"name with DEL", namedFile("a\x7f"), false},
        {"name with U+0085", namedFile("a\xc2\x85"), false},
        {"name with U+200B", namedFile("a\xe2\x80\x8b"), false},
        {"name with U+FEFF",
         namedFile("\xef\xbb\xbf"
                   "a"),
         false},
        {"name with a language tag", namedFile("a\xf3\xa0\x80\x81"), false},
        {"name that is not UTF-8", namedFile("a\xff"), false},
        {"name ...", namedFile("..."), true},
        {"name .profile", namedFile(".profile"), true},
        {"name with a space and non-ASCII", namedFile("r\xc3\xa9sum\xc3\xa9 1.pdf"), true},
        // The later bad name fails the whole update.
        {"second file badly named", fileUpdate({{"ok", {}}, {"a/b", {}}}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.update.isValid(), c.valid) << c.name;
}

// The 20 MiB cap on files belongs to the transport library; the record admits up to 2 GiB.
TEST(ClipboardUpdate, FilesBeyondTheLibrarysCapAreStillValid) {
    // 20971520 bytes are exactly 20 MiB, so the second file's single byte takes the total just
    // past that cap.
    Files files = {{"a.bin", Bytes(20971520)}, {"b.bin", Bytes(1)}};
    EXPECT_TRUE(fileUpdate(std::move(files)).isValid());
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so the constant needs a
    // wider or an unsigned type.
    EXPECT_EQ(RemoteClipboardUpdate::maximumFileBytes, 2147483648);
}

TEST(ClipboardRecords, DecodingIsStrict) {
    struct Case {
        std::string_view text;
        bool decodes;
    };
    // "AQI=" holds the bytes 1 and 2, and most failing rows depart from such a valid row in one
    // way. "AQJ=" has the right length, but J is 001001 and its last two bits belong to no byte;
    // they must be zero, as in I, 001000. The `\n` inside the raw string is a JSON escape, so the
    // decoder sees a real line break after the padding. "_-8=" uses the URL alphabet.
    const Case cases[] = {
        {R"({"id":"c","text":"aGk=","files":[{"name":"a","data":"AQI="}]})", true},
        {R"({"id":"c","text":"","files":[{"name":"a","data":""}]})", true},
        {R"({"id":"c","text":"","files":[{"name":"a","data":"AQI"}]})", false},
        {R"({"id":"c","text":"","files":[{"name":"a","data":"AQJ="}]})", false},
        {R"({"id":"c","text":"","files":[{"name":"a","data":"A QI="}]})", false},
        {R"({"id":"c","text":"","files":[{"name":"a","data":"AQI=\n"}]})", false},
        {R"({"id":"c","text":"","files":[{"name":"a","data":"_-8="}]})", false},
        {R"({"id":"c","text":"","files":[{"name":"a","data":[1,2]}]})", false},
        {R"({"id":"c","text":"","files":[{"name":"a"}]})", false},
        {R"({"id":"c","text":"","files":[{"data":"AQI="}]})", false},
        {R"({"id":"c","text":null})", false},
        {R"({"text":"aGk="})", false},
        {R"({"id":"c","text":"aGk","files":null})", false},
        {R"({"id":"c","text":"aGk=","files":{}})", false},
    };
    for (const Case& c : cases) {
        if (c.decodes) {
            EXPECT_NO_THROW(json::decode<RemoteClipboardUpdate>(c.text)) << c.text;
        } else {
            EXPECT_THROW(json::decode<RemoteClipboardUpdate>(c.text), json::DecodeError) << c.text;
        }
    }
    // "/+8=" uses both characters that differ in the URL alphabet and gives 0xff 0xef. These bytes
    // are not UTF-8, yet they decode, since the text is judged by `isValid` and not here.
    RemoteClipboardUpdate update =
        json::decode<RemoteClipboardUpdate>(R"({"id":"c","text":"/+8=","files":null})");
    EXPECT_EQ(update.text, (Bytes{0xff, 0xef}));
    EXPECT_FALSE(update.files.has_value());
    // A null file list reads as absent and is left out on writing, so the output is shorter than
    // the input.
    EXPECT_EQ(json::encode(update), R"({"id":"c","text":"/+8="})");
}

TEST(ClipboardRecords, AnEmptyFileListStaysApartFromNone) {
    RemoteClipboardUpdate none = textUpdate("c", "hi");
    RemoteClipboardUpdate empty = fileUpdate({}, "hi");
    // Replaces the builder's `clip-1`, so that the file list is the only difference left between
    // the two updates.
    empty.id = "c";
    EXPECT_TRUE(none.isValid() && empty.isValid());
    EXPECT_NE(none, empty);
    EXPECT_EQ(json::encode(empty), R"({"id":"c","text":"aGk=","files":[]})");
    // The empty list has to survive the round trip as a list; reading it back as absent would make
    // the two updates equal.
    EXPECT_EQ(json::decode<RemoteClipboardUpdate>(json::encode(empty)), empty);
}

TEST(ClipboardRecords, RequestsAreReadByActionFirst) {
    // A null update reads as absent, just like a missing key.
    RemoteClipboardRequest fetch =
        json::decode<RemoteClipboardRequest>(R"({"requestID":"r","controllerID":"p",)"
                                             R"("action":"fetch","update":null})");
    EXPECT_EQ(fetch, (RemoteClipboardRequest{"r", "p", RemoteClipboardRequest::Action::fetch,
                                             std::nullopt}));
    // The record does not tie the update to the action, nor check the update.
    RemoteClipboardRequest update = json::decode<RemoteClipboardRequest>(
        R"({"requestID":"r","controllerID":"p","action":"update"})");
    EXPECT_FALSE(update.update.has_value());
    // The nested update has an empty id and no content, so it breaks the validity rules but not
    // the JSON shape. Whoever takes a decoded request must still call `isValid` on its update.
    RemoteClipboardRequest invalid = json::decode<RemoteClipboardRequest>(
        R"({"requestID":"r","controllerID":"p","action":"fetch",)"
        R"("update":{"id":"","text":""}})");
    EXPECT_FALSE(invalid.update->isValid());
    // Action names match by exact case, `controllerID` is required, and bad base64 in the nested
    // update fails the whole request.
    for (std::string_view text : {
             R"({"requestID":"r","controllerID":"p","action":"FETCH"})",
             R"({"requestID":"r","controllerID":"p","action":"Update"})",
             R"({"requestID":"r","action":"fetch"})",
             R"({"requestID":"r","controllerID":"p","action":"update",)"
             R"("update":{"id":"c","text":"%%%%"}})",
         })
        EXPECT_THROW(json::decode<RemoteClipboardRequest>(text), json::DecodeError) << text;
}

}  // namespace
}  // namespace corvane::transport_bridge
