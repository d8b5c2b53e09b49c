/*
 * Exercises the storage helpers for recordings on real files in a temporary folder: private
 * writes, size-limited record reads, folder preparation, hashing, free space and directory
 * syncing. The tests set up files, folders and links with chosen modes, call RecordingFiles, then
 * look at the disk again to see what changed. Two kinds of error are told apart throughout:
 * RecordingFiles::Failure with a case, and files::FileError. The umask and the source of free
 * space are shared by the whole process, so the fixture resets both after a test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/error.hpp>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <system_error>

#include "corvane/core/recording_files.hpp"
#include "corvane/core/recording_records.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/process.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using FilesCase = RecordingFiles::Failure::Case;

// lstat looks at a link itself, not its target. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits.
mode_t recordingFileMode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The temporary stream is closed at the end of its statement, so the contents are written before
// the mode is set. Setting it explicitly gives the exact mode whatever the umask.
void writeRecordingTestFile(const fs::path& path, const std::string& contents, mode_t mode) {
    std::ofstream(path, std::ios::binary) << contents;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

// A file that cannot be opened reads as an empty string.
std::string readRecordingTestFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another type of exception is not caught here and leaves the helper, which GoogleTest reports as
// a failure of the test.
template <class Operation>
void expectRecordingFailure(FilesCase expected, Operation operation) {
    try {
        operation();
        ADD_FAILURE() << "no failure";
    } catch (const RecordingFiles::Failure& failure) {
        EXPECT_EQ(failure.which(), expected) << failure.what();
    }
}

// Real files with umask 0, so every mode seen is the one the code chose.
class RecordingFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { previousUmask_ = ::umask(0); }
    void TearDown() override {
        ::umask(previousUmask_);
        // An empty source brings back the real volume; without this, a fake value would reach
        // later tests.
        RecordingFiles::setAvailableBytesSource({});
    }
    testing::TempFolder folder_;

  private:
    mode_t previousUmask_ = 0;
};

TEST_F(RecordingFilesTest, WriteDataCreatesPrivateFilesAndRefusesFoldersAndLinks) {
    const fs::path fresh = folder_ / "fresh.json";
    RecordingFiles::writeData(asBytes("new"), fresh);
    EXPECT_EQ(recordingFileMode(fresh), 0600);
    EXPECT_EQ(readRecordingTestFile(fresh), "new");

    const fs::path shared = folder_ / "shared.json";
    writeRecordingTestFile(shared, "old", 0644);
    RecordingFiles::writeData(asBytes("replaced"), shared);
    // The old mode 0644 is not carried over to the replaced file.
    EXPECT_EQ(recordingFileMode(shared), 0600);
    EXPECT_EQ(readRecordingTestFile(shared), "replaced");

    const fs::path subfolder = folder_ / "sub";
    fs::create_directory(subfolder);
    expectRecordingFailure(FilesCase::invalid,
                           [&] { RecordingFiles::writeData(asBytes("x"), subfolder); });
    EXPECT_TRUE(fs::is_directory(subfolder));

    const fs::path link = folder_ / "link.json";
    fs::create_symlink(shared, link);
    expectRecordingFailure(FilesCase::invalid,
                           [&] { RecordingFiles::writeData(asBytes("x"), link); });
    EXPECT_TRUE(fs::is_symlink(link));
    // The link was neither followed nor replaced: its target still has the earlier contents.
    EXPECT_EQ(readRecordingTestFile(shared), "replaced");
}

TEST_F(RecordingFilesTest, ReadRefusesRecordFilesOverTheLimitAndRoundTripsRecords) {
    RecordingReceipt receipt;
    receipt.id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    receipt.byteCount = 7;
    receipt.sha256 = std::string(64, 'c');
    receipt.moviePath = "/x/recording.mp4";
    const fs::path record = folder_ / "record.json";
    RecordingFiles::write(receipt, record);
    EXPECT_NE(readRecordingTestFile(record).find(R"(\/x\/recording.mp4)"), std::string::npos);
    EXPECT_EQ(RecordingFiles::read<RecordingReceipt>(record), receipt);

    // A JSON text padded with spaces to exactly the limit still reads; one byte more does not.
    std::string text = json::encode(receipt);
    // The text must be shorter than the limit, or this unsigned subtraction would wrap round to a
    // huge count.
    text.append(RecordingFiles::maximumRecordBytes - text.size(), ' ');
    writeRecordingTestFile(record, text, 0600);
    EXPECT_EQ(RecordingFiles::read<RecordingReceipt>(record), receipt);
    writeRecordingTestFile(record, text + " ", 0600);
    expectRecordingFailure(FilesCase::invalid,
                           [&] { (void)RecordingFiles::read<RecordingReceipt>(record); });
}

TEST_F(RecordingFilesTest, PrepareDirectoryMakesFoldersPrivateAndRefusesLinks) {
    const fs::path open = folder_ / "open";
    fs::create_directory(open);
    fs::permissions(open, static_cast<fs::perms>(0755));
    RecordingFiles::prepareDirectory(open, true);
    RecordingFiles::prepareDirectory(open, false);
    EXPECT_EQ(recordingFileMode(open), 0700);

    const fs::path nested = folder_ / "a" / "b";
    RecordingFiles::prepareDirectory(nested, false);
    // The parent made on the way is private too. With umask 0, a folder created with default
    // permissions would show 0777 instead.
    EXPECT_EQ(recordingFileMode(folder_ / "a"), 0700);
    EXPECT_EQ(recordingFileMode(nested), 0700);

    const fs::path link = folder_ / "link";
    fs::create_directory_symlink(open, link);
    // The target is an acceptable private folder, so the refusal is due to the link alone.
    expectRecordingFailure(FilesCase::invalid,
                           [&] { RecordingFiles::prepareDirectory(link, false); });

    const fs::path plain = folder_ / "plain";
    writeRecordingTestFile(plain, "", 0600);
    EXPECT_THROW(RecordingFiles::prepareDirectory(plain, false), files::FileError);
}

TEST_F(RecordingFilesTest, SizeAndHashReadOnlyRegularFiles) {
    // Three whole chunks: the digest must not depend on where reads end.
    std::string contents;
    // i * 7 alone repeats every 256 bytes. Adding i / 1000 shifts the pattern, so that chunks
    // hashed twice or in the wrong order are likely to change the digest: byte 1000 is 7001 & 0xff
    // = 89, not 88.
    for (std::size_t i = 0; i < 3 * RecordingFiles::hashChunkBytes; ++i)
        contents.push_back(static_cast<char>((i * 7 + i / 1000) & 0xff));
    const fs::path movie = folder_ / "movie";
    writeRecordingTestFile(movie, contents, 0600);
    EXPECT_EQ(RecordingFiles::size(movie), static_cast<std::int64_t>(contents.size()));

    // An outside program gives a second opinion on the digest. Its output starts with 64 hex
    // digits, followed by the file name, which substr cuts off.
    const process::RunResult sum = process::run({"/usr/bin/sha256sum", movie.string()}, {});
    ASSERT_TRUE(sum.status.succeeded());
    EXPECT_EQ(RecordingFiles::hash(movie), sum.output.substr(0, 64));
    EXPECT_EQ(RecordingFiles::hash(movie), sha256Hex(asBytes(contents)));

    const fs::path empty = folder_ / "empty";
    writeRecordingTestFile(empty, "", 0600);
    EXPECT_EQ(RecordingFiles::size(empty), 0);
    // The well-known SHA-256 of no input at all.
    EXPECT_EQ(RecordingFiles::hash(empty),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const fs::path link = folder_ / "link";
    fs::create_symlink(movie, link);
    for (const fs::path& refused : {link, folder_.path()}) {
        expectRecordingFailure(FilesCase::invalid, [&] { (void)RecordingFiles::size(refused); });
        expectRecordingFailure(FilesCase::invalid, [&] { (void)RecordingFiles::hash(refused); });
    }
    // A missing path is a FileError here, while a link or folder is an invalid Failure.
    EXPECT_THROW((void)RecordingFiles::size(folder_ / "missing"), files::FileError);

    std::stop_source stopped;
    // The stop is requested before hashing begins, so the outcome does not depend on timing.
    stopped.request_stop();
    try {
        (void)RecordingFiles::hash(movie, stopped.get_token());
        ADD_FAILURE() << "a stopped hash finished";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::make_error_code(asio::error::operation_aborted));
    }
}

TEST_F(RecordingFilesTest, FreeSpaceComesFromTheVolumeOrTheTestSourceAndUnknownIsFull) {
    // This has to come before a source is set, since it asks the real volume.
    EXPECT_GT(RecordingFiles::availableBytes(folder_.path()), 0);
    EXPECT_THROW((void)RecordingFiles::availableBytes(folder_ / "missing"), files::FileError);
    RecordingFiles::setAvailableBytesSource([](const fs::path&) { return 12345; });
    EXPECT_EQ(RecordingFiles::availableBytes(folder_.path()), 12345);
    RecordingFiles::setAvailableBytesSource(
        [](const fs::path&) { return std::optional<std::int64_t>(); });
    // An unknown amount counts as full, so a caller does not go on writing without knowing the
    // space left.
    expectRecordingFailure(FilesCase::full,
                           [&] { (void)RecordingFiles::availableBytes(folder_.path()); });
}

TEST_F(RecordingFilesTest, SynchronizeDirectoryRefusesLinksAndFiles) {
    RecordingFiles::synchronizeDirectory(folder_.path());
    const fs::path link = folder_ / "link";
    fs::create_directory_symlink(folder_.path(), link);
    const fs::path plain = folder_ / "plain";
    writeRecordingTestFile(plain, "", 0600);
    // The link leads to the very folder accepted above and is still refused. Unlike size(), a
    // missing path gives invalid here, not a FileError.
    for (const fs::path& refused : {link, plain, folder_ / "missing"})
        expectRecordingFailure(FilesCase::invalid,
                               [&] { RecordingFiles::synchronizeDirectory(refused); });
}

}  // namespace
}  // namespace corvane::core
