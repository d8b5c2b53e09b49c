/*
 * Runs the upload preparation on real files in a temporary folder and checks what it leaves on
 * disk: one folder per upload holding only the compressed body, and nothing new after a refusal.
 * The operations are coroutines on an io_context owned by the test, so the helpers spawn one, run
 * the loop until it ends and pass on its value or failure. Discarding is checked from both sides,
 * by what must go and by what must stay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/clipboard_upload_preparation.hpp"
#include "corvane/core/recording_files.hpp"
#include "spellings.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// Runs one operation of the actor to its end on a fresh event loop.
template <class T>
T runClipboardOperation(asio::io_context& context, asio::awaitable<T> operation) {
    std::exception_ptr failure;
    std::optional<T> result;
    // On an exception the handler still receives a T, but one without meaning, so it is kept only
    // on success. The rethrow below comes before result is read, because result is empty then.
    asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result = std::move(value);
    });
    // A loop that has run out of work counts as stopped, and run() would return at once. Without
    // this call the second operation on the same context would not be executed.
    context.restart();
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

void runClipboardDiscard(asio::io_context& context, ClipboardUploadPreparation& preparation,
                         PreparedClipboardUpload upload) {
    // Stays false both when discard throws and when the handler is not reached, so the check
    // covers either.
    bool done = false;
    asio::co_spawn(context, preparation.discard(std::move(upload)),
                   [&](std::exception_ptr error) { done = !error; });
    context.restart();
    context.run();
    EXPECT_TRUE(done);
}

std::vector<std::string> clipboardFolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    // The iterator throws if the folder does not exist, so a test may list the root only after a
    // first upload has created it.
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

Bytes clipboardBytes(std::string_view text) {
    return toBytes(text);
}

TEST(ClipboardUploadPreparation, StagesEntriesUnderFreshNamesAndLeavesOnlyTheBody) {
    testing::TempFolder work;
    const fs::path root = work / "clipboard";
    asio::io_context context;
    ClipboardUploadPreparation preparation(context.get_executor(), root);
    const PreparedClipboardUpload upload = runClipboardOperation(
        context,
        preparation.prepare(std::vector<ClipboardUploadItem>{{"a.txt", clipboardBytes("one")},
                                                             {"a.txt", clipboardBytes("two")},
                                                             {"a.txt", clipboardBytes("")}}));
    std::vector<std::string> names;
    for (const UploadFile& file : upload.manifest.files)
        names.push_back(file.name);
    // The number is the item's place in the list, not a count of duplicates. The other test shows
    // the difference: in "a", "3-a", "a" the second "a" is given 3, not 2.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "2-a.txt", "3-a.txt"}));
    EXPECT_EQ(upload.manifest.kind, "clipboard");
    EXPECT_EQ(upload.directory, root / upload.manifest.id);
    EXPECT_EQ(upload.body, upload.directory / "upload.gz");
    EXPECT_EQ(clipboardFolderEntries(root), (std::vector<std::string>{upload.manifest.id}));
    EXPECT_EQ(clipboardFolderEntries(upload.directory), (std::vector<std::string>{"upload.gz"}));
    EXPECT_EQ(upload.manifest.gzipSHA256, RecordingFiles::hash(upload.body));

    // Two spellings of one name are one name: the second is numbered, not refused.
    const PreparedClipboardUpload twins = runClipboardOperation(
        context, preparation.prepare(std::vector<ClipboardUploadItem>{
                     {test_spellings::composedE + ".txt", clipboardBytes("composed")},
                     {test_spellings::decomposedE + ".txt", clipboardBytes("decomposed")}}));
    ASSERT_EQ(twins.manifest.files.size(), 2u);
    // Each file keeps the spelling it came with; the two are treated as equal only when looking
    // for a repeated name.
    EXPECT_EQ(twins.manifest.files[0].name, test_spellings::composedE + ".txt");
    EXPECT_EQ(twins.manifest.files[1].name, "2-" + test_spellings::decomposedE + ".txt");
    // Removed here so that the last listing of the root is not left with this folder.
    runClipboardDiscard(context, preparation, twins);

    // Only the upload folder itself, directly inside the root and named by a UUID, is removed.
    PreparedClipboardUpload outside = upload;
    outside.directory = work / upload.manifest.id;
    fs::create_directory(outside.directory);
    PreparedClipboardUpload notAnUpload = upload;
    notAnUpload.directory = root / "keep";
    fs::create_directory(notAnUpload.directory);
    runClipboardDiscard(context, preparation, outside);
    runClipboardDiscard(context, preparation, notAnUpload);
    EXPECT_TRUE(fs::exists(outside.directory));
    EXPECT_TRUE(fs::exists(notAnUpload.directory));
    EXPECT_TRUE(fs::exists(upload.body));
    runClipboardDiscard(context, preparation, upload);
    // Discarding an upload whose folder is already gone must finish without an error.
    runClipboardDiscard(context, preparation, upload);
    EXPECT_EQ(clipboardFolderEntries(root), (std::vector<std::string>{"keep"}));
}

TEST(ClipboardUploadPreparation, TakesSourceFilesOverAndLeavesNothingOnFailure) {
    testing::TempFolder work;
    const fs::path root = work / "clipboard";
    asio::io_context context;
    ClipboardUploadPreparation preparation(context.get_executor(), root);
    const fs::path picture = work / "picture.png";
    std::ofstream(picture, std::ios::binary) << "png bytes";
    // This first upload also creates the root, which expectInvalid needs for its listings. The
    // source file is consumed, and byteCount is the size before compression: "png bytes" has 9
    // bytes.
    const PreparedClipboardUpload upload = runClipboardOperation(
        context, preparation.prepare(std::vector<UploadSource>{{"picture.png", picture}}));
    EXPECT_FALSE(fs::exists(picture));
    EXPECT_EQ(upload.manifest.files.at(0).byteCount, 9);

    // The root already holds the first upload, so the listing is compared with the one taken
    // before the call rather than with an empty folder. An exception of another type is not caught
    // here and fails the test.
    auto expectInvalid = [&](std::vector<UploadSource> sources, const char* what) {
        const auto before = clipboardFolderEntries(root);
        try {
            runClipboardOperation(context, preparation.prepare(std::move(sources)));
            ADD_FAILURE() << what;
        } catch (const RecordingFiles::Failure& failure) {
            EXPECT_EQ(failure.which(), RecordingFiles::Failure::Case::invalid) << what;
        }
        EXPECT_EQ(clipboardFolderEntries(root), before) << what;
    };
    const fs::path plain = work / "plain";
    std::ofstream(plain) << "x";
    const fs::path link = work / "link";
    // The target exists and is a regular file, so the refusal is due to the link itself.
    fs::create_symlink(plain, link);
    expectInvalid({}, "no sources");
    expectInvalid(std::vector<UploadSource>(257, UploadSource{"a", plain}), "257 sources");
    expectInvalid({{"a", link}}, "a symbolic link");
    // "a", "3-a", "a" name the third one "3-a" again, which the body refuses.
    const fs::path second = work / "second";
    const fs::path third = work / "third";
    std::ofstream(second) << "y";
    std::ofstream(third) << "z";
    // Three different existing files are used, so that only the names clash.
    expectInvalid({{"a", plain}, {"3-a", second}, {"a", third}}, "a repeated renamed name");
}

}  // namespace
}  // namespace corvane::core
