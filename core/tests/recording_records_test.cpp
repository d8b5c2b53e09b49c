/*
 * Checks the recording records: which descriptors count as valid, the texts built from them, when
 * a receipt matches, and how the records are read from and written to JSON. The tests start from
 * one valid descriptor and alter copies of it, so a failure points at the altered field. The
 * validity table also carries its values into the transport's own descriptor type and holds both
 * layers to one expected answer. The tests share constants but no mutable state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/core/recording_records.hpp"
#include "corvane/transport/host_channels.hpp"

namespace corvane::core {
namespace {

// Upper case with hyphens is the accepted form; the table below shows the same id refused in lower
// case and without hyphens.
const std::string recordingID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const std::string recordingDigest(64, 'a');

// Baseline that passes validation as it stands. The note is not set and stays empty, which the
// clipboard and JSON tests rely on.
RecordingDescriptor validRecordingDescriptor() {
    RecordingDescriptor descriptor;
    descriptor.id = recordingID;
    descriptor.createdUnix = 1'700'000'000;
    descriptor.durationSeconds = 12;
    descriptor.byteCount = 1000;
    descriptor.sha256 = recordingDigest;
    return descriptor;
}

// The transport's "begin" command carrying the same descriptor.
transport::RecordingCommand beginCommand(const RecordingDescriptor& d) {
    // The two descriptors are separate types, so the values are copied field by field. A field
    // added to the core type has to be added here too, or the transport check would run on its
    // default.
    transport::RecordingDescriptor mirror;
    mirror.id = d.id;
    mirror.createdUnix = d.createdUnix;
    mirror.durationSeconds = d.durationSeconds;
    mirror.byteCount = d.byteCount;
    mirror.sha256 = d.sha256;
    mirror.note = d.note;
    transport::RecordingCommand command;
    command.action = "begin";
    // The command's id is taken from the same descriptor, so a case that alters the id alters both
    // places and a refusal cannot come from the two disagreeing.
    command.id = d.id;
    command.descriptor = mirror;
    return command;
}

TEST(RecordingDescriptor, CoreAndTransportAgreeOnEveryDescriptor) {
    struct Case {
        const char* name;
        // Applied to a fresh valid descriptor, so one case changes one thing.
        std::function<void(RecordingDescriptor&)> change;
        bool valid;
    };
    // The limits are tested on both sides: a duration of 902 passes and the next larger double
    // fails, 2^31 bytes pass and one more fails, second 253,402,300,799 passes and the one after
    // it fails.
    const std::vector<Case> cases = {
        {"as built", [](RecordingDescriptor&) {}, true},
        {"duration 902", [](RecordingDescriptor& d) { d.durationSeconds = 902; }, true},
        {"duration 901.5", [](RecordingDescriptor& d) { d.durationSeconds = 901.5; }, true},
        {"duration just above 902",
         [](RecordingDescriptor& d) { d.durationSeconds = std::nextafter(902.0, INFINITY); },
         false},
        {"duration 0", [](RecordingDescriptor& d) { d.durationSeconds = 0; }, false},
        {"duration negative", [](RecordingDescriptor& d) { d.durationSeconds = -1; }, false},
        {"duration NaN",
         [](RecordingDescriptor& d) {
             // NaN compares false with any number, so a check that merely looks for values too
             // small or too large would let it through.
             d.durationSeconds = std::numeric_limits<double>::quiet_NaN();
         },
         false},
        {"duration infinite", [](RecordingDescriptor& d) { d.durationSeconds = INFINITY; }, false},
        {"created 0", [](RecordingDescriptor& d) { d.createdUnix = 0; }, false},
        {"created 1", [](RecordingDescriptor& d) { d.createdUnix = 1; }, true},
        {"created at the end of 9999",
         [](RecordingDescriptor& d) { d.createdUnix = 253'402'300'799; }, true},
        {"created after 9999", [](RecordingDescriptor& d) { d.createdUnix = 253'402'300'800; },
         false},
        {"size 2^31", [](RecordingDescriptor& d) { d.byteCount = 2'147'483'648; }, true},
        {"size 2^31 + 1", [](RecordingDescriptor& d) { d.byteCount = 2'147'483'649; }, false},
        {"size 0", [](RecordingDescriptor& d) { d.byteCount = 0; }, false},
        {"note of 16,384 bytes", [](RecordingDescriptor& d) { d.note = std::string(16'384, 'n'); },
         true},
        {"note of 16,385 bytes", [](RecordingDescriptor& d) { d.note = std::string(16'385, 'n'); },
         false},
        {"note of 8,193 two-byte characters",
         [](RecordingDescriptor& d) {
             // The note's limit counts bytes, not characters: 8,193 characters of two bytes make
             // 16,386 bytes, over the 16,384 allowed, although the character count is about half
             // of that.
             d.note.clear();
             for (int i = 0; i < 8'193; ++i)
                 d.note += "\xc3\xa9";
         },
         false},
        {"note with NUL", [](RecordingDescriptor& d) { d.note = std::string("a\0b", 3); }, false},
        {"note of broken UTF-8", [](RecordingDescriptor& d) { d.note = "\xc3"; }, false},
        {"lower-case id",
         [](RecordingDescriptor& d) { d.id = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"; }, false},
        {"id without hyphens",
         [](RecordingDescriptor& d) { d.id = "E621E1F8C36C495A93FC0C247A3E6E5F"; }, false},
        {"upper-case digit in digest", [](RecordingDescriptor& d) { d.sha256[10] = 'A'; }, false},
        {"digest of 63", [](RecordingDescriptor& d) { d.sha256.pop_back(); }, false},
        {"digest of 65", [](RecordingDescriptor& d) { d.sha256 += "a"; }, false},
    };
    for (const Case& c : cases) {
        RecordingDescriptor descriptor = validRecordingDescriptor();
        c.change(descriptor);
        // Both layers are compared with the same expected value, so a rule changed in one of them
        // alone fails here under the case's name.
        EXPECT_EQ(descriptor.isValid(), c.valid) << c.name;
        EXPECT_EQ(transport::validRecordingCommand(beginCommand(descriptor)), c.valid) << c.name;
    }
}

// The expected texts follow from the baseline: 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC,
// and a duration of 12 is printed with one decimal as 12.0. The folder name uses hyphens where the
// time has colons.
TEST(RecordingDescriptor, DescribesItselfForFoldersNotesAndTheClipboard) {
    RecordingDescriptor descriptor = validRecordingDescriptor();
    EXPECT_EQ(descriptor.contextMarkdown(),
              "# iPhone screen recording\n\nCaptured: 2023-11-14T22:13:20Z\nDuration: 12.0 "
              "seconds\nMovie: recording.mp4\n");
    EXPECT_EQ(descriptor.folderName(), "2023-11-14_22-13-20_" + recordingID);
    // Without a note the clipboard gets the bare path; the "Recording:" label appears once there
    // is a note to set it apart from.
    EXPECT_EQ(descriptor.clipboardText("/r/recording.mp4"), "/r/recording.mp4");

    // replacingNote returns a changed copy. The last check of this test confirms that the
    // original's note is still empty.
    RecordingDescriptor noted = descriptor.replacingNote("Bug in login");
    noted.durationSeconds = 12.5;
    EXPECT_EQ(noted.contextMarkdown(),
              "# iPhone screen recording\n\nBug in login\n\nCaptured: 2023-11-14T22:13:20Z\n"
              "Duration: 12.5 seconds\nMovie: recording.mp4\n");
    EXPECT_EQ(noted.clipboardText("/r/recording.mp4"),
              "Bug in login\n\nRecording: /r/recording.mp4");
    EXPECT_EQ(descriptor.note, "");
}

TEST(RecordingReceipt, MatchesOnlyItsDescriptorAtAnAbsoluteMoviePath) {
    const RecordingDescriptor descriptor = validRecordingDescriptor();
    struct Case {
        std::string moviePath;
        bool matches;
    };
    // The path must be absolute, end in exactly recording.mp4 and hold no newline or NUL. The NUL
    // case gives its length, 17, because a string built from the bare literal would stop after
    // "/x".
    const std::vector<Case> cases = {
        {"/x/recording.mp4", true},       {"recording.mp4", false},
        {"/x/Recording.mp4", false},      {"/x/recording.mp4\n", false},
        {"/x/recording.mp4.part", false}, {std::string("/x\0/recording.mp4", 17), false},
        {"/x\n/recording.mp4", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecordingReceipt(descriptor, c.moviePath).matches(descriptor), c.matches)
            << c.moviePath;

    const RecordingReceipt receipt(descriptor, "/x/recording.mp4");
    // The receipt stays fixed while one field of the descriptor changes: size, then digest, then
    // id. Resetting the copy in between keeps the earlier change from causing the later mismatch.
    RecordingDescriptor other = descriptor;
    other.byteCount += 1;
    EXPECT_FALSE(receipt.matches(other));
    other = descriptor;
    other.sha256[0] = 'b';
    EXPECT_FALSE(receipt.matches(other));
    other = descriptor;
    other.id = "E621E1F8-C36C-495A-93FC-0C247A3E6E50";
    EXPECT_FALSE(receipt.matches(other));
}

TEST(RecordingRecords, JsonKeepsPresentEmptyMembersAndRefusesUnknownActions) {
    RecordingCommand command;
    command.action = RecordingAction::copy;
    command.id = recordingID;
    // A member that is present but empty differs from an absent one: the empty note and data are
    // written as "", while the unset descriptor and offset are left out of the text.
    command.note = "";
    command.data = Bytes{};
    const std::string text = json::encode(command);
    EXPECT_EQ(text, R"({"action":"copy","id":")" + recordingID + R"(","data":"","note":""})");
    const auto back = json::decode<RecordingCommand>(text);
    EXPECT_EQ(back.note, std::optional<std::string>(""));
    EXPECT_EQ(back.data, std::optional<Bytes>(Bytes{}));
    EXPECT_FALSE(back.descriptor);

    // An explicit null reads the same as a missing key.
    const auto nulls = json::decode<RecordingCommand>(
        R"({"action":"status","id":"x","descriptor":null,"offset":null,"data":null,"note":null})");
    EXPECT_FALSE(nulls.descriptor || nulls.offset || nulls.data || nulls.note);

    // Action names match exactly, letter case included. The core refuses them while decoding; the
    // transport keeps the action as text and refuses it in its validation.
    for (const char* action : {"Begin", "BEGIN", "delete", ""}) {
        const std::string bad = fmt::format(R"({{"action":"{}","id":"x"}})", action);
        EXPECT_FALSE(json::tryDecode<RecordingCommand>(bad)) << action;
        transport::RecordingCommand mirror;
        mirror.action = action;
        mirror.id = recordingID;
        EXPECT_FALSE(transport::validRecordingCommand(mirror)) << action;
    }

    // A descriptor writes and requires every key, the empty note included.
    const std::string descriptorText = json::encode(validRecordingDescriptor());
    EXPECT_NE(descriptorText.find(R"("note":"")"), std::string::npos);
    EXPECT_EQ(json::decode<RecordingDescriptor>(descriptorText), validRecordingDescriptor());
    for (const char* key : {"\"id\"", "\"note\"", "\"durationSeconds\""}) {
        // Renaming the key keeps the JSON well formed, so the refusal is about the missing member
        // and not about broken syntax.
        std::string missing = descriptorText;
        missing.replace(missing.find(key), std::string_view(key).size(), "\"other\"");
        EXPECT_FALSE(json::tryDecode<RecordingDescriptor>(missing)) << key;
    }
    // The six keys are present, but createdUnix has a fraction; decoding yields nothing instead of
    // cutting it to 1.
    EXPECT_FALSE(json::tryDecode<RecordingDescriptor>(
        R"({"id":"x","createdUnix":1.5,"durationSeconds":1,"byteCount":1,"sha256":"","note":""})"));

    RecordingReply reply;
    reply.accepted = false;
    // The empty error is written and the unset receipt is left out, the same rule as for commands.
    reply.error = "";
    EXPECT_EQ(json::encode(reply), R"({"accepted":false,"error":""})");
    EXPECT_EQ(json::decode<RecordingReply>(R"({"accepted":true,"error":null})").error,
              std::nullopt);
}

}  // namespace
}  // namespace corvane::core
