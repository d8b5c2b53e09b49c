/*
 * Checks the rules an upload must pass: file names, manifests of the two kinds, error codes taken
 * from nested failures, and the server's permission to upload. The first three tests are tables
 * run against free functions, and the manifest table starts each case from a valid manifest and
 * changes it, so a refusal points at the changed part. The last test uses a running host instead,
 * and its steps build on one another, so their order matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <string>

#include "channel_test_client.hpp"
#include "corvane/transport/client.hpp"
#include "corvane/transport/file_uploads.hpp"

namespace corvane::transport {
namespace {

using channel_test::ChannelHost;
using test::TestPhone;

// The id is upper-case because the manifest rule refuses the same id in lower case. The two
// digests are 64 lower-case hex digits and differ from each other, so a test can make a file and
// its descriptor disagree.
const std::string uploadRulesID = "0F8E3A52-1B2C-4D5E-8F90-A1B2C3D4E5F6";
const std::string uploadRulesHashA(64, 'a');
const std::string uploadRulesHashB(64, 'b');

// Gives a manifest that is valid for an ordinary file list; callers then break one thing at a
// time. The gzip digest is independent of the file digests.
FileUploadManifest clipboardManifest(std::vector<UploadFile> files, std::int64_t gzipBytes = 10) {
    FileUploadManifest manifest;
    manifest.id = uploadRulesID;
    manifest.kind = "clipboard";
    manifest.files = std::move(files);
    manifest.gzipBytes = gzipBytes;
    manifest.gzipSHA256 = uploadRulesHashA;
    return manifest;
}

// The descriptor repeats the manifest's id and the single file's size and digest, since a
// recording is refused when any of these differ. It starts as a clipboard manifest, so the kind
// has to be replaced.
FileUploadManifest recordingManifest() {
    RecordingDescriptor descriptor;
    descriptor.id = uploadRulesID;
    descriptor.createdUnix = 1700000000;
    descriptor.durationSeconds = 12.5;
    descriptor.byteCount = 5000;
    descriptor.sha256 = uploadRulesHashB;
    FileUploadManifest manifest = clipboardManifest({{"screen.mp4", 5000, uploadRulesHashB}});
    manifest.kind = "recording";
    manifest.recording = descriptor;
    return manifest;
}

TEST(FileUploadRulesTest, NamesFollowTheNameRule) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The length limit is tested on both sides, 255 and 256. Two literals are split before the
    // letter b because b is a hex digit and would otherwise be read as part of the preceding
    // escape.
    const Case cases[] = {
        {"a", true},
        {"Résumé 2.pdf", true},
        {std::string(255, 'n'), true},
        {std::string(256, 'n'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"-x", false},
        {"a/b", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},  // C1 control
        {"a\xe2\x80\x8d"
         "b",
         false},              // zero-width joiner (Cf)
        {"\xc2\xad", false},  // soft hyphen (Cf)
        {"a\xe2\x80\xae"
         "b",
         false},              // right-to-left override (Cf)
        {"\xff\xfe", false},  // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validUploadName(c.name), c.valid) << c.name;
    }
}

TEST(FileUploadRulesTest, ManifestsFollowTheirKindsLimits) {
    // Names run f0, f1 and so on, so a list of 257 is refused for its count and not for a repeated
    // name.
    auto files = [](std::size_t count) {
        std::vector<UploadFile> list;
        for (std::size_t i = 0; i < count; ++i)
            list.push_back({fmt::format("f{}", i), 1, uploadRulesHashA});
        return list;
    };
    // Cases that touch the descriptor through m.recording must set the recording flag, because a
    // clipboard manifest has no descriptor to dereference.
    struct Case {
        const char* name;
        std::function<void(FileUploadManifest&)> change;
        bool valid;
        bool recording = false;
    };
    const Case cases[] = {
        {"clipboard as built", [](FileUploadManifest&) {}, true},
        {"256 files", [&](FileUploadManifest& m) { m.files = files(256); }, true},
        {"257 files", [&](FileUploadManifest& m) { m.files = files(257); }, false},
        {"no files", [](FileUploadManifest& m) { m.files.clear(); }, false},
        {"empty clipboard file", [](FileUploadManifest& m) { m.files[0].byteCount = 0; }, true},
        {"negative size", [](FileUploadManifest& m) { m.files[0].byteCount = -1; }, false},
        {"a and A",
         [](FileUploadManifest& m) {
             // Names that differ only in case count as different files; the next case shows that
             // an exact repeat is refused.
             m.files = {{"a", 1, uploadRulesHashA}, {"A", 1, uploadRulesHashA}};
         },
         true},
        {"a twice",
         [](FileUploadManifest& m) {
             m.files = {{"a", 1, uploadRulesHashA}, {"a", 1, uploadRulesHashA}};
         },
         false},
        {"bad name", [](FileUploadManifest& m) { m.files[0].name = ".."; }, false},
        {"upper-case file digest",
         [](FileUploadManifest& m) { m.files[0].sha256 = std::string(64, 'A'); }, false},
        {"lower-case id",
         [](FileUploadManifest& m) { m.id = "0f8e3a52-1b2c-4d5e-8f90-a1b2c3d4e5f6"; }, false},
        {"upper-case gzip digest",
         [](FileUploadManifest& m) { m.gzipSHA256 = std::string(64, 'A'); }, false},
        {"gzip 0 bytes", [](FileUploadManifest& m) { m.gzipBytes = 0; }, false},
        {"gzip at its limit",
         [](FileUploadManifest& m) {
             // The gzip limit is checked against a file of 1000 bytes: 1049586 is the last
             // accepted size, and the next case adds one byte and is refused.
             m.files[0].byteCount = 1000;
             m.gzipBytes = 1049586;
         },
         true},
        {"gzip above its limit",
         [](FileUploadManifest& m) {
             m.files[0].byteCount = 1000;
             m.gzipBytes = 1049587;
         },
         false},
        {"clipboard of 1 TiB",
         [](FileUploadManifest& m) { m.files[0].byteCount = std::int64_t{1} << 40; }, true},
        {"clipboard above 1 TiB together",
         [](FileUploadManifest& m) {
             // Each file is acceptable by itself, so the refusal comes from the sum, which is one
             // byte above 1 TiB. The shift needs a 64-bit operand, as a plain int cannot hold the
             // result.
             m.files = {{"a", std::int64_t{1} << 40, uploadRulesHashA}, {"b", 1, uploadRulesHashA}};
         },
         false},
        {"clipboard with a recording",
         [](FileUploadManifest& m) { m.recording = recordingManifest().recording; }, false},
        {"other kind", [](FileUploadManifest& m) { m.kind = "photo"; }, false},
        {"recording as built", [](FileUploadManifest&) {}, true, true},
        {"recording of two files",
         [](FileUploadManifest& m) {
             m.files.push_back({"b", 1, uploadRulesHashB});
         },
         false, true},
        {"recording of 0 bytes",
         [](FileUploadManifest& m) {
             // Both sizes change together, so that the case tests the zero size and not a mismatch
             // between file and descriptor.
             m.files[0].byteCount = 0;
             m.recording->byteCount = 0;
         },
         false, true},
        {"recording without descriptor", [](FileUploadManifest& m) { m.recording.reset(); }, false,
         true},
        {"recording digest differs",
         [](FileUploadManifest& m) { m.files[0].sha256 = uploadRulesHashA; }, false, true},
        {"recording size differs", [](FileUploadManifest& m) { m.files[0].byteCount = 4999; },
         false, true},
        {"descriptor of another id",
         [](FileUploadManifest& m) { m.recording->id = "1F8E3A52-1B2C-4D5E-8F90-A1B2C3D4E5F6"; },
         false, true},
        {"recording too long", [](FileUploadManifest& m) { m.recording->durationSeconds = 903; },
         false, true},
        {"recording above 2 GiB",
         [](FileUploadManifest& m) {
             // The chained assignment keeps file and descriptor equal at 2147483649 bytes, one
             // above 2 GiB, which leaves the size limit as the reason for refusal.
             m.files[0].byteCount = m.recording->byteCount = (std::int64_t{2} << 30) + 1;
         },
         false, true},
    };
    for (const auto& c : cases) {
        // A new manifest for each case keeps one case's change from reaching the next.
        FileUploadManifest manifest =
            c.recording ? recordingManifest() : clipboardManifest({{"a.txt", 3, uploadRulesHashA}});
        c.change(manifest);
        EXPECT_EQ(validUploadManifest(manifest), c.valid) << c.name;
    }
}

TEST(FileUploadRulesTest, ErrorCodesAreFoundThroughTheChain) {
    // Wraps a cause in a coded error, which lets the table nest failures to any depth.
    auto coded = [](std::string_view code, std::exception_ptr cause) {
        return std::make_exception_ptr(FileUploadError(code, std::move(cause)));
    };
    auto cancelled = std::make_exception_ptr(ContextEndedError(ContextError::cancelled));
    auto expired = std::make_exception_ptr(ContextEndedError(ContextError::expired));
    auto plain = std::make_exception_ptr(Error("disk failed"));
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string code;
        ContextError end;
    };
    // The code and the context end are looked up separately: a coded error over a cancellation
    // reports io, yet its end is still cancelled. In a join, an expired member before the coded
    // ones does not decide the code, so http wins over both timeout and the later busy. Without
    // any coded member, the cancellation gives the code even though a plain failure stands first.
    const Case cases[] = {
        {"coded", std::make_exception_ptr(FileUploadError(uploadCodeQuota, errUploadStorageFull)),
         "quota", ContextError::none},
        {"coded over a cancellation", coded(uploadCodeIO, cancelled), "io",
         ContextError::cancelled},
        {"bare cancellation", cancelled, "canceled", ContextError::cancelled},
        {"bare deadline", expired, "timeout", ContextError::expired},
        {"plain failure", plain, "io", ContextError::none},
        {"joined: first coded member wins",
         std::make_exception_ptr(JoinedUploadError(
             {expired, coded(uploadCodeHTTP, plain), coded(uploadCodeBusy, plain)})),
         "http", ContextError::expired},
        {"joined without codes", std::make_exception_ptr(JoinedUploadError({plain, cancelled})),
         "canceled", ContextError::cancelled},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileUploadErrorCode(c.failure), c.code) << c.name;
        EXPECT_EQ(uploadFailureContextEnd(c.failure), c.end) << c.name;
    }
    // The sentence is the cause's; joined sentences keep their order.
    EXPECT_STREQ(FileUploadError(uploadCodeIO, plain).what(), "disk failed");
    // An HTTP failure has no cause to quote, so its sentence is made from the status.
    EXPECT_STREQ(FileUploadError::http(503).what(), "upload returned HTTP 503");
    EXPECT_STREQ(
        JoinedUploadError({plain, coded(uploadCodeHTTP, std::make_exception_ptr(Error("second")))})
            .what(),
        "disk failed\nsecond");
}

TEST(FileUploadRulesTest, UploadsNeedAnOpenHostTheKindsSwitchAndAPairedController) {
    // Only phone is paired; stranger stays unpaired and must be refused at every step, even while
    // recordings are on.
    ChannelHost host;
    TestPhone phone;
    TestPhone stranger;
    host.pair(phone);
    Server& server = *host.server;
    struct Step {
        const char* name;
        std::function<void()> change;
        bool clipboard;
        bool recording;
    };
    // The switches keep their state from step to step. After the third step both kinds are
    // allowed, and turning the clipboard off in the fourth must leave recordings allowed.
    const Step steps[] = {
        {"switches off at start", [] {}, false, false},
        {"clipboard on", [&] { server.setClipboardAvailable(true); }, true, false},
        {"recordings on", [&] { server.setRecordingsAvailable(true); }, true, true},
        {"clipboard off", [&] { server.setClipboardAvailable(false); }, false, true},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(server.uploadAllowed(phone.clientID, "clipboard"), step.clipboard) << step.name;
        EXPECT_EQ(server.uploadAllowed(phone.clientID, "recording"), step.recording) << step.name;
        EXPECT_FALSE(server.uploadAllowed(stranger.clientID, "recording")) << step.name;
        EXPECT_FALSE(server.uploadAllowed(phone.clientID, "photo")) << step.name;
    }
    // Recordings are still switched on and the phone is still paired here, so only the closing can
    // explain the refusal.
    server.close();
    EXPECT_FALSE(server.uploadAllowed(phone.clientID, "recording"));
}

}  // namespace
}  // namespace corvane::transport
