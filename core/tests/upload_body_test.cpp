/*
 * Packs small source files into a gzip body with `FileUploadManifest::prepare`, then checks the
 * returned manifest, the bytes on disk and the exception a refused request throws. The fixture
 * keeps sources and output in two separate temporary folders, so listing the output folder shows
 * whether a call left anything behind. System tools judge the packed body, which keeps the check
 * apart from the code that wrote it. The free-space source is shared by the whole process, so the
 * fixture clears it after a test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corvane/core/recording_files.hpp"
#include "corvane/core/upload_records.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/process.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using FailureCase = RecordingFiles::Failure::Case;

const std::string bodyUploadID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

// Runs a system tool; its standard output.
std::string runBodyTool(const std::vector<std::string>& arguments, std::string input = {}) {
    process::RunOptions options;
    // A set search path and UTF-8 locale, so that the text a tool prints or reads does not hang on
    // the settings of whoever runs the tests.
    options.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    options.input = std::move(input);
    const process::RunResult result = process::run(arguments, options);
    // ASSERT_TRUE cannot be used in a function that returns a value. A failing tool is therefore
    // recorded with its error output, and the caller still gets whatever was printed.
    EXPECT_TRUE(result.status.succeeded()) << arguments[0] << ": " << result.errorOutput;
    return result.output;
}

void writeBodySource(const fs::path& path, const std::string& contents) {
    // The temporary stream is closed at the end of the statement, so the contents are written out
    // before the caller hands the path on.
    std::ofstream(path, std::ios::binary) << contents;
}

// Directory iteration has no set order, so both lists are sorted before they are compared. A
// leftover temporary file makes the lists differ just as a missing name does.
bool onlyExpectedEntries(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    return found == expected;
}

class UploadBodyTest : public ::testing::Test {
  protected:
    // The setter is static: a fake source left in place would answer for the tests that run next
    // in this process.
    void TearDown() override { RecordingFiles::setAvailableBytesSource({}); }

    fs::path source(const std::string& name, const std::string& contents) {
        const fs::path path = sources_ / name;
        writeBodySource(path, contents);
        return path;
    }

    testing::TempFolder sources_;
    testing::TempFolder out_;
};

TEST_F(UploadBodyTest, ClipboardBodyHoldsEachFileBackToBackAsSystemToolsSeeIt) {
    std::string large;
    // The letters run from 'a' to 'w' and start again at index 23, so a piece cut at the wrong
    // offset differs unless the shift is a multiple of 23.
    for (int i = 0; i < 600'000; ++i)
        large.push_back(static_cast<char>('a' + i % 23));
    // The upload names differ from the names on disk, which shows that the manifest takes the
    // former. The empty file sits in the middle, where a slip in its length would shift the file
    // after it.
    const std::vector<UploadSource> files = {{"notes.txt", source("one", "hello\n")},
                                             {"empty", source("two", "")},
                                             {"big.bin", source("three", large)}};
    const fs::path destination = out_ / "body.gz";
    const FileUploadManifest manifest =
        FileUploadManifest::prepare(bodyUploadID, "clipboard", files, std::nullopt, destination);

    runBodyTool({"/usr/bin/gzip", "-t", destination.string()});
    EXPECT_EQ(std::to_string(manifest.gzipBytes) + "\n",
              runBodyTool({"/usr/bin/stat", "-c", "%s", destination.string()}));
    // sha256sum prints the digest, then the path; the first 64 characters are the digest in hex.
    EXPECT_EQ(manifest.gzipSHA256,
              runBodyTool({"/usr/bin/sha256sum", destination.string()}).substr(0, 64));

    const std::string unpacked = runBodyTool({"/usr/bin/zcat", destination.string()});
    ASSERT_EQ(manifest.files.size(), 3u);
    // Where the current file starts in the unpacked body. It goes 0, 6, 6 and ends at 600,006, as
    // the empty file adds nothing.
    std::size_t at = 0;
    const std::vector<std::string> contents = {"hello\n", "", large};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(manifest.files[i].name, files[i].name);
        EXPECT_EQ(manifest.files[i].byteCount, static_cast<std::int64_t>(contents[i].size()));
        // `substr` stops at the end of the text, so a body that is too short shows up as a piece
        // that differs.
        const std::string piece =
            unpacked.substr(at, static_cast<std::size_t>(manifest.files[i].byteCount));
        EXPECT_EQ(manifest.files[i].sha256, sha256Hex(asBytes(piece)));
        EXPECT_EQ(piece, contents[i]);
        at += piece.size();
    }
    // Nothing may follow the last file.
    EXPECT_EQ(at, unpacked.size());
    // The loop compares with `sha256Hex`, the project's own function; this written-out digest of
    // the empty file does not depend on it.
    EXPECT_EQ(manifest.files[1].sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    struct stat status {};
    ASSERT_EQ(::stat(destination.c_str(), &status), 0);
    // No permission for group or others: mode 0600 passes, while 0644 leaves 0044 and fails.
    EXPECT_EQ(status.st_mode & 0077, 0u);
    EXPECT_TRUE(onlyExpectedEntries(out_.path(), {"body.gz"}));
}

// Size and digest come from `contents` and the rest is fixed, so two calls with the same text give
// equal descriptors, which the recording test relies on.
RecordingDescriptor bodyDescriptorFor(const std::string& contents) {
    RecordingDescriptor descriptor;
    descriptor.id = bodyUploadID;
    descriptor.createdUnix = 1'700'000'000;
    descriptor.durationSeconds = 4;
    descriptor.byteCount = static_cast<std::int64_t>(contents.size());
    descriptor.sha256 = sha256Hex(asBytes(contents));
    return descriptor;
}

TEST_F(UploadBodyTest, RefusesBrokenRequestsBeforeWritingAnything) {
    const fs::path plain = source("plain", "data");
    const fs::path link = sources_ / "link";
    // The link leads to a file that is accepted by itself, so the refusal comes from the link.
    fs::create_symlink(plain, link);
    const std::string composed = "caf\xC3\xA9";
    // The accented letter is two bytes composed, and decomposed it is "e" plus a two-byte
    // combining mark. If the tool changed nothing, the twins row would merely repeat the same-name
    // row, hence the assertion.
    const std::string decomposed = runBodyTool({"/usr/bin/uconv", "-x", "nfd"}, composed);
    ASSERT_NE(decomposed, composed);
    std::vector<UploadSource> tooMany;
    for (int i = 0; i < 257; ++i)
        tooMany.push_back({"f" + std::to_string(i), plain});
    // Names f0 to f255, which is 256 entries and the largest count accepted; `tooMany` has one
    // more. All share one source file, so the count is what differs.
    std::vector<UploadSource> enough(tooMany.begin(), tooMany.end() - 1);

    struct Case {
        const char* what;
        std::string id;
        std::string kind;
        std::vector<UploadSource> files;
        std::optional<RecordingDescriptor> recording;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"256 files", bodyUploadID, "clipboard", enough, std::nullopt, true},
        {"257 files", bodyUploadID, "clipboard", tooMany, std::nullopt, false},
        {"no files", bodyUploadID, "clipboard", {}, std::nullopt, false},
        {"lower-case id",
         "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
         "clipboard",
         {{"a", plain}},
         std::nullopt,
         false},
        {"kind Clipboard", bodyUploadID, "Clipboard", {{"a", plain}}, std::nullopt, false},
        {"NFC and NFD twins",
         bodyUploadID,
         "clipboard",
         {{composed, plain}, {decomposed, plain}},
         std::nullopt,
         false},
        {"same name twice",
         bodyUploadID,
         "clipboard",
         {{"a", plain}, {"a", plain}},
         std::nullopt,
         false},
        {"invalid name", bodyUploadID, "clipboard", {{"-a", plain}}, std::nullopt, false},
        {"descriptor on a clipboard upload",
         bodyUploadID,
         "clipboard",
         {{"a", plain}},
         bodyDescriptorFor("data"),
         false},
        {"symbolic link source", bodyUploadID, "clipboard", {{"a", link}}, std::nullopt, false},
        {"folder source", bodyUploadID, "clipboard", {{"a", sources_.path()}}, std::nullopt, false},
        {"recording without descriptor",
         bodyUploadID,
         "recording",
         {{"recording.mp4", plain}},
         std::nullopt,
         false},
        {"recording of two files",
         bodyUploadID,
         "recording",
         {{"a", plain}, {"b", plain}},
         bodyDescriptorFor("data"),
         false},
        {"recording of an empty file",
         bodyUploadID,
         "recording",
         {{"recording.mp4", source("empty", "")}},
         bodyDescriptorFor("data"),
         false},
    };
    for (const Case& c : cases) {
        const fs::path destination = out_ / "body.gz";
        try {
            // Returning is right for a valid row, and throwing `Failure` for the others. Another
            // exception type escapes the loop and fails the test.
            FileUploadManifest::prepare(c.id, c.kind, c.files, c.recording, destination);
            EXPECT_TRUE(c.valid) << c.what;
        } catch (const RecordingFiles::Failure& failure) {
            EXPECT_FALSE(c.valid) << c.what;
            EXPECT_EQ(failure.which(), FailureCase::invalid) << c.what;
        }
        if (c.valid) {
            // An existing destination makes `prepare` fail, and later rows expect an empty folder.
            fs::remove(destination);
        } else {
            EXPECT_TRUE(fs::is_empty(out_.path())) << c.what;
        }
    }
}

TEST_F(UploadBodyTest, RecordingBodiesMustMatchTheirDescriptorAndLeaveRoom) {
    const std::string movie = "movie bytes";
    const fs::path file = source("recording.mp4", movie);
    const fs::path destination = out_ / "upload.gz";
    // "other bytes" and "movie bytes" are both 11 bytes long, so the sizes agree and the digest
    // alone gives the mismatch.
    RecordingDescriptor other = bodyDescriptorFor("other bytes");
    try {
        FileUploadManifest::prepare(bodyUploadID, "recording", {{"recording.mp4", file}}, other,
                                    destination);
        ADD_FAILURE() << "a recording of another digest was packed";
    } catch (const RecordingFiles::Failure& failure) {
        EXPECT_EQ(failure.which(), FailureCase::mismatch);
    }
    EXPECT_TRUE(fs::is_empty(out_.path()));

    // The body's 11 source bytes plus 1 GiB, 1,073,741,835 in all. Exactly that much free space is
    // refused as full, and one byte more is enough.
    const auto needed = static_cast<std::int64_t>(movie.size()) + (std::int64_t(1) << 30);
    // The refused amount comes first, so the destination does not exist yet when the second pass
    // writes it.
    for (const std::int64_t available : {needed, needed + 1}) {
        RecordingFiles::setAvailableBytesSource(
            [available](const fs::path&) { return std::optional<std::int64_t>(available); });
        try {
            const FileUploadManifest manifest =
                FileUploadManifest::prepare(bodyUploadID, "recording", {{"recording.mp4", file}},
                                            bodyDescriptorFor(movie), destination);
            EXPECT_EQ(available, needed + 1);
            EXPECT_EQ(manifest.recording, bodyDescriptorFor(movie));
            EXPECT_EQ(manifest.files.at(0).byteCount, static_cast<std::int64_t>(movie.size()));
        } catch (const RecordingFiles::Failure& failure) {
            EXPECT_EQ(available, needed);
            EXPECT_EQ(failure.which(), FailureCase::full);
        }
    }
    EXPECT_TRUE(onlyExpectedEntries(out_.path(), {"upload.gz"}));
}

TEST_F(UploadBodyTest, AnExistingDestinationFailsAfterTheWorkAndStaysUntouched) {
    const fs::path destination = out_ / "body.gz";
    writeBodySource(destination, "keep me");
    // A taken destination is reported as a `FileError`, not as a `Failure` like a broken request,
    // and the old contents must survive.
    EXPECT_THROW(
        FileUploadManifest::prepare(bodyUploadID, "clipboard", {{"a", source("a", "new bytes")}},
                                    std::nullopt, destination),
        files::FileError);
    std::ifstream in(destination, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    EXPECT_TRUE(onlyExpectedEntries(out_.path(), {"body.gz"}));

    std::stop_source stopped;
    stopped.request_stop();
    // Stop is requested before the call and the destination is a free name, so the existing file
    // plays no part in this error.
    EXPECT_THROW(FileUploadManifest::prepare(bodyUploadID, "clipboard", {{"a", source("b", "x")}},
                                             std::nullopt, out_ / "other.gz", stopped.get_token()),
                 std::system_error);
    EXPECT_TRUE(onlyExpectedEntries(out_.path(), {"body.gz"}));
}

}  // namespace
}  // namespace corvane::core
