/*
 * Takes recordings through LocalRecordingStore over real files in a temporary folder: create, a
 * movie written by the test straight to movieURL, finish, preparedUpload, readChunk, delivered and
 * consumed. The order matters, because finish describes the movie found on disk and the later
 * steps depend on that description. Most tests compare what a call returns with the record.json it
 * leaves, so both memory and disk are covered. The fixture runs the store's coroutines on a test
 * executor with a settable clock and replaces the source of free disk space. Further tests cover
 * refusals, room left, scans that repair or skip folders, and export.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "corvane/core/local_recording_store.hpp"
#include "corvane/core/recording_files.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/test_executor.hpp"
#include "corvane/platform/uuid.hpp"
#include "sha256sum.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using StoreTestCase = RecordingFiles::Failure::Case;
using StoreTestState = LocalRecording::State;

constexpr std::int64_t storeTestCreatedUnix = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
// 4 TiB, far above the reserve of 1 GiB, so free space does not limit a store until a test lowers
// it.
constexpr std::int64_t storeTestFreeBytes = std::int64_t(1) << 42;
constexpr std::int64_t storeTestReserve = std::int64_t(1) << 30;
// 2 GiB, the most that recordings may take up in the fixture's store.
constexpr std::int64_t storeTestCapacity = std::int64_t(1) << 31;
constexpr std::size_t storeTestMovieBytes = 300'000;  // two chunks

std::string storeTestRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void storeTestWrite(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
// permission bits, so results compare directly with values such as 0600.
mode_t storeTestMode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Sorted because directory_iterator promises no order. Dot files and folders are included, so a
// comparison also catches leftovers a test did not expect.
std::vector<std::string> storeTestEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Byte i is seed + (i * 7 % 251), so neighbouring bytes differ and a read from a slightly wrong
// offset shows up. With seed '1', byte 36 is '1' + 252 % 251, which is '2'. Different seeds give
// different movies and so different digests.
std::string storeTestMovie(char seed) {
    std::string movie(storeTestMovieBytes, '\0');
    for (std::size_t i = 0; i < movie.size(); ++i)
        movie[i] = static_cast<char>(seed + i * 7 % 251);
    return movie;
}

std::vector<std::string> storeTestIds(const std::vector<LocalRecording>& records) {
    std::vector<std::string> ids;
    for (const LocalRecording& record : records)
        ids.push_back(record.id);
    return ids;
}

// A store over real files (umask 0, so every mode seen is the store's own) on a test executor
// whose wall clock reads storeTestCreatedUnix until a test moves it.
class LocalRecordingStoreTest : public ::testing::Test {
  protected:
    // The umask belongs to the whole process, so the old value is kept for TearDown. The store is
    // already constructed at this point, but it makes its root folder only during a create, when
    // the umask of 0 is in force.
    void SetUp() override {
        previousUmask_ = ::umask(0);
        setFreeBytes(storeTestFreeBytes);
    }
    // Both settings outlive the fixture object, so without this step they would carry over into
    // later tests in the same process.
    void TearDown() override {
        ::umask(previousUmask_);
        RecordingFiles::setAvailableBytesSource({});
    }

    // The path is ignored and the number is copied into the function, so a second store made by a
    // test sees the same free space as store_.
    void setFreeBytes(std::int64_t bytes) {
        RecordingFiles::setAvailableBytesSource(
            [bytes](const fs::path&) -> std::optional<std::int64_t> { return bytes; });
    }

    // Spawning only queues the coroutine; runReady has to come before get, which would otherwise
    // wait on work that has not been run. get returns the result or rethrows what the coroutine
    // threw, and expectFailure depends on that.
    template <class T>
    T run(asio::awaitable<T> operation) {
        auto result = asio::co_spawn(test_.executor(), std::move(operation), asio::use_future);
        test_.runReady();
        return result.get();
    }

    // An awaitable does not start until it is spawned, so a failure inside the operation arises
    // within the try block although the caller made the awaitable earlier. Only
    // RecordingFiles::Failure is caught: a files::FileError passes through and fails the test,
    // which keeps the two kinds of error apart.
    template <class T>
    void expectFailure(StoreTestCase expected, asio::awaitable<T> operation, const char* what) {
        try {
            run(std::move(operation));
            ADD_FAILURE() << what << ": no failure";
        } catch (const RecordingFiles::Failure& failure) {
            EXPECT_EQ(failure.which(), expected) << what << ": " << failure.what();
        }
    }

    // A finished recording whose movie holds `movie`.
    LocalRecording pending(const std::string& pin, const std::string& movie,
                           const std::string& note = "") {
        // The movie must be written between create and finish, since finish takes the size and
        // digest from the file. The creation time comes from the test clock, so two calls without
        // an advance between them share the same second.
        const LocalRecording created = run(store_.create(pin, "Desk Mac", note));
        storeTestWrite(store_.movieURL(created.id), movie);
        return run(store_.finish(created.id, 12));
    }

    // Reads the record from disk, so a change that was returned but not saved is noticed.
    LocalRecording stored(const std::string& id) {
        return json::decode<LocalRecording>(storeTestRead(root_ / id / "record.json"));
    }

    // Members are initialised in this order: root_ needs work_, and store_ needs both test_ and
    // root_. Moving store_ up would hand it members that are not yet constructed.
    testing::TempFolder work_;
    const fs::path root_ = work_ / "recordings";
    TestExecutor test_{WallTime{std::chrono::seconds{storeTestCreatedUnix}}};
    LocalRecordingStore store_{test_.executor(), root_, storeTestReserve, storeTestCapacity};

  private:
    mode_t previousUmask_ = 0;
};

TEST_F(LocalRecordingStoreTest, CarriesARecordingFromCaptureToDelivery) {
    LocalRecording record = run(store_.create("PIN-A/1", "Desk Mac", "a note"));
    EXPECT_EQ(record.state, StoreTestState::capturing);
    EXPECT_EQ(record.createdUnix, storeTestCreatedUnix);
    const fs::path folder = root_ / record.id;
    EXPECT_EQ(store_.movieURL(record.id), folder / "recording.mp4");
    EXPECT_EQ(storeTestMode(root_), 0700);
    EXPECT_EQ(storeTestMode(folder), 0700);
    EXPECT_EQ(storeTestMode(folder / "record.json"), 0600);
    // The whole text is compared, which fixes the order of the members, the escaping of "/" as
    // "\/" and the absence of fields without a value, such as the descriptor and the receipt.
    EXPECT_EQ(storeTestRead(folder / "record.json"),
              "{\"id\":\"" + record.id +
                  "\",\"hostPin\":\"PIN-A\\/1\",\"hostName\":\"Desk Mac\",\"createdUnix\":"
                  "1700000000,\"note\":\"a note\",\"state\":\"capturing\"}");

    const std::string movie = storeTestMovie('a');
    storeTestWrite(store_.movieURL(record.id), movie);
    record = run(store_.finish(record.id, 12.5));
    EXPECT_EQ(record.state, StoreTestState::pending);
    ASSERT_TRUE(record.descriptor);
    EXPECT_EQ(record.descriptor->byteCount, static_cast<std::int64_t>(movie.size()));
    EXPECT_EQ(record.descriptor->sha256, testing::systemSha256(movie));
    EXPECT_EQ(record.descriptor->durationSeconds, 12.5);
    EXPECT_EQ(record.descriptor->note, "a note");
    EXPECT_EQ(stored(record.id), record);

    // Two digests are in play: the descriptor's covers the movie itself, while the manifest's
    // gzipSHA256 covers the compressed body. Preparing a body saves the manifest but leaves the
    // state at pending.
    const PreparedRecordingUpload upload = run(store_.preparedUpload(record.id));
    EXPECT_EQ(upload.body, folder / "upload.gz");
    EXPECT_EQ(upload.manifest.kind, "recording");
    EXPECT_EQ(upload.manifest.gzipSHA256, testing::systemSha256(storeTestRead(upload.body)));
    EXPECT_EQ(stored(record.id).uploadManifest, upload.manifest);
    EXPECT_EQ(stored(record.id).state, StoreTestState::pending);
    // Reused while the body matches; the body is not written again.
    const auto written = fs::last_write_time(upload.body);
    EXPECT_EQ(run(store_.preparedUpload(record.id)).manifest, upload.manifest);
    EXPECT_EQ(fs::last_write_time(upload.body), written);

    // A chunk holds at most chunkBytes, and the last one is cut at the end of the movie, so the
    // two reads together give back all 300,000 bytes.
    const Bytes first = run(store_.readChunk(record.id, 0));
    EXPECT_EQ(asText(first), movie.substr(0, RecordingPolicy::chunkBytes));
    const Bytes rest = run(store_.readChunk(record.id, RecordingPolicy::chunkBytes));
    EXPECT_EQ(asText(rest), movie.substr(RecordingPolicy::chunkBytes));
    // 299,999 is the last valid offset and yields a single byte. An offset equal to the size is
    // refused instead of returning an empty chunk, so a reader has to stop by byteCount.
    EXPECT_EQ(asText(run(store_.readChunk(record.id, movie.size() - 1))), movie.substr(299'999));
    expectFailure(StoreTestCase::invalid, store_.readChunk(record.id, movie.size()),
                  "offset at end");
    expectFailure(StoreTestCase::invalid, store_.readChunk(record.id, -1), "negative offset");

    // A receipt must carry the descriptor's digest and an absolute movie path. Either fault is a
    // mismatch, and the listing after both attempts shows that the movie and the body are still
    // there, because delivery is what deletes them.
    RecordingReceipt wrong(*record.descriptor, "/x/recording.mp4");
    wrong.sha256 = std::string(64, '0');
    expectFailure(StoreTestCase::mismatch, store_.delivered(record.id, wrong), "another digest");
    expectFailure(StoreTestCase::mismatch,
                  store_.delivered(record.id, RecordingReceipt(*record.descriptor, "x.mp4")),
                  "a relative movie path");
    EXPECT_EQ(storeTestEntries(folder),
              (std::vector<std::string>{"record.json", "recording.mp4", "upload.gz"}));

    const RecordingReceipt receipt(*record.descriptor, "/x/recording.mp4");
    run(store_.delivered(record.id, receipt));
    // Accepting the receipt removes the large files but keeps the record, which now holds the
    // receipt, until consumed removes the folder.
    EXPECT_EQ(storeTestEntries(folder), (std::vector<std::string>{"record.json"}));
    EXPECT_EQ(stored(record.id).state, StoreTestState::ready);
    EXPECT_EQ(stored(record.id).receipt, receipt);
    // A ready record keeps its state.
    run(store_.setState(record.id, StoreTestState::failed, std::string("no")));
    EXPECT_EQ(stored(record.id).state, StoreTestState::ready);
    run(store_.consumed(record.id));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(run(store_.load(false)).empty());
}

TEST_F(LocalRecordingStoreTest, RefusesWhatWouldBreakARecord) {
    // These three are refused before the disk is touched, which is why the root folder still does
    // not exist afterwards.
    expectFailure(StoreTestCase::invalid, store_.create("", "Desk Mac", ""), "an empty pin");
    expectFailure(StoreTestCase::invalid, store_.create("PIN", "", std::string(16'385, 'n')),
                  "a note over 16,384 bytes");
    // The explicit length of 3 is needed: built from the literal alone, the string would end
    // before the NUL and be a valid note "a".
    expectFailure(StoreTestCase::invalid, store_.create("PIN", "", std::string("a\0b", 3)),
                  "a note with NUL");
    EXPECT_FALSE(fs::exists(root_));
    // A record that could not be read back is not written, and its new folder goes again.
    expectFailure(StoreTestCase::invalid, store_.create("PIN", std::string(300'000, 'h'), ""),
                  "a record over the size limit");
    EXPECT_TRUE(storeTestEntries(root_).empty());
    // Exactly 16,384 bytes is allowed, one less than the note refused above. An empty host name is
    // allowed too, unlike an empty pin.
    const LocalRecording capturing = run(store_.create("PIN", "", std::string(16'384, 'n')));
    EXPECT_EQ(capturing.hostName, "");
    // Only one recording may be capturing at a time; the second is reported as full although there
    // is plenty of room.
    expectFailure(StoreTestCase::full, store_.create("PIN", "Desk Mac", ""), "a second capture");

    // A capturing record keeps its note; a failed finish leaves it capturing.
    run(store_.setNote(capturing.id, "changed"));
    // The call succeeds without changing anything, so a caller cannot tell from the lack of an
    // error that the note was saved.
    EXPECT_EQ(stored(capturing.id).note, std::string(16'384, 'n'));
    storeTestWrite(store_.movieURL(capturing.id), "movie");
    // 0 and 903 seconds are refused and 901.5 is accepted further down. The refusals leave the
    // record capturing, which is what lets that later finish succeed.
    expectFailure(StoreTestCase::invalid, store_.finish(capturing.id, 0), "a zero duration");
    expectFailure(StoreTestCase::invalid, store_.finish(capturing.id, 903), "a long duration");
    EXPECT_EQ(stored(capturing.id).state, StoreTestState::capturing);
    expectFailure(StoreTestCase::invalid, store_.preparedUpload(capturing.id), "no descriptor");
    expectFailure(StoreTestCase::invalid, store_.readChunk(capturing.id, 0), "no descriptor");
    // Without a descriptor, delivery counts as a mismatch, while preparing an upload or reading a
    // chunk counts as invalid.
    expectFailure(
        StoreTestCase::mismatch,
        store_.delivered(capturing.id, RecordingReceipt(capturing.id, 5, std::string(64, 'a'),
                                                        "/x/recording.mp4")),
        "no descriptor to match");
    const LocalRecording finished = run(store_.finish(capturing.id, 901.5));
    expectFailure(StoreTestCase::invalid, store_.finish(capturing.id, 12), "finish twice");

    expectFailure(StoreTestCase::invalid, store_.setNote(finished.id, std::string(16'385, 'n')),
                  "a long note");
    run(store_.setNote(finished.id, "edited"));
    EXPECT_EQ(stored(finished.id).note, "edited");
    // The descriptor is fixed at finish, so editing the note later changes only the record's own
    // copy.
    EXPECT_EQ(stored(finished.id).descriptor->note, std::string(16'384, 'n'));

    // The movie changed after it was described.
    storeTestWrite(store_.movieURL(finished.id), "movie!");
    // The movie now has six bytes where the descriptor says five. Writing the original five back
    // makes the recording usable again, as the next call shows.
    expectFailure(StoreTestCase::mismatch, store_.readChunk(finished.id, 0), "a longer movie");
    storeTestWrite(store_.movieURL(finished.id), "movie");
    const PreparedRecordingUpload upload = run(store_.preparedUpload(finished.id));
    // One extra byte breaks the match with the saved manifest. The altered body is refused, not
    // silently built again.
    storeTestWrite(upload.body, storeTestRead(upload.body) + "x");
    expectFailure(StoreTestCase::mismatch, store_.preparedUpload(finished.id), "an altered body");

    expectFailure(StoreTestCase::invalid, store_.consumed(finished.id), "consume a pending record");
    expectFailure(StoreTestCase::invalid, store_.finish("abc", 1), "an id that is no UUID");
    // Ids are valid only in upper case, so one folder cannot be reached under two spellings.
    const std::string lower = "0a1b2c3d-0000-4000-8000-00000000000a";
    expectFailure(StoreTestCase::invalid, store_.discard(lower), "a lower-case id");
    // movieURL is an ordinary function and throws at once, so it needs neither run nor
    // expectFailure.
    EXPECT_THROW(store_.movieURL(lower), RecordingFiles::Failure);
    run(store_.discard(finished.id));
    EXPECT_FALSE(fs::exists(root_ / finished.id));
    // The id is well formed but its folder is gone, so the error comes from the file layer and is
    // not a Failure.
    EXPECT_THROW(run(store_.discard(finished.id)), files::FileError);
}

TEST_F(LocalRecordingStoreTest, MeasuresTheRoomLeftForRecordings) {
    const std::string movie = storeTestMovie('m');
    // A second store over the same root with a capacity of 300,010 bytes. Both stores work from
    // the files on disk, so store_ can later discard what this one created.
    LocalRecordingStore small(test_.executor(), root_, storeTestReserve,
                              static_cast<std::int64_t>(movie.size()) + 10);
    EXPECT_THROW(run(small.remainingBytes()), files::FileError);  // no root yet
    const LocalRecording created = run(small.create("PIN", "Desk Mac", ""));
    // The record itself does not count against the capacity: the full 300,010 bytes are left until
    // a movie exists, then 300,010 - 300,000 = 10.
    EXPECT_EQ(run(small.remainingBytes()), static_cast<std::int64_t>(movie.size()) + 10);
    storeTestWrite(small.movieURL(created.id), movie);
    EXPECT_EQ(run(small.remainingBytes()), 10);
    run(small.finish(created.id, 3));
    // The movie and the body together are over the capacity: never below 0, and no new capture.
    (void)run(small.preparedUpload(created.id));
    EXPECT_EQ(run(small.remainingBytes()), 0);
    expectFailure(StoreTestCase::full, small.create("PIN", "Desk Mac", ""), "over capacity");

    run(store_.discard(created.id));
    // The room left is also bounded by the free space above the reserve. With 5 bytes above it the
    // answer is 5, since the capacity has far more to give; with 5 bytes below it the answer is 0
    // and not -5.
    setFreeBytes(storeTestReserve + 5);
    EXPECT_EQ(run(store_.remainingBytes()), 5);
    setFreeBytes(storeTestReserve - 5);
    EXPECT_EQ(run(store_.remainingBytes()), 0);
    expectFailure(StoreTestCase::full, store_.create("PIN", "Desk Mac", ""), "no free space");

    // A movie that is a link, and a folder named by a UUID in lower case, are refused.
    setFreeBytes(storeTestFreeBytes);
    const std::string id = Uuid::random().text();
    fs::create_directory(root_ / id);
    // A movie reached through a link is refused, so a file outside the store is not measured as a
    // recording.
    fs::create_symlink("/etc/passwd", root_ / id / "recording.mp4");
    expectFailure(StoreTestCase::invalid, store_.remainingBytes(), "a linked movie");
    fs::remove_all(root_ / id);
    std::string lower = Uuid::random().text();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    fs::create_directory(root_ / lower);
    expectFailure(StoreTestCase::invalid, store_.remainingBytes(), "a lower-case folder");
    // create has to measure the folder first, so a root that cannot be measured also blocks new
    // recordings.
    expectFailure(StoreTestCase::invalid, store_.create("PIN", "Desk Mac", ""),
                  "a lower-case folder");
    // Scanning is more lenient than measuring: load passes over the misnamed folder, and the sweep
    // leaves it in place even with no paired hosts.
    EXPECT_TRUE(run(store_.load(true)).empty());
    run(store_.removeUnpairedHosts({}));
    EXPECT_TRUE(fs::exists(root_ / lower));
}

TEST_F(LocalRecordingStoreTest, ScansRecoverInterruptedRecordsAndListNewestFirst) {
    const LocalRecording first = pending("PIN", storeTestMovie('1'));
    const LocalRecording second = pending("PIN", storeTestMovie('2'));
    // The first two recordings share a creation second. Moving the clock here and again below puts
    // the later ones in a known order.
    test_.advance(std::chrono::seconds(1));
    const LocalRecording uploading = pending("PIN", storeTestMovie('3'));
    run(store_.setState(uploading.id, StoreTestState::uploading, std::string("Sending stopped.")));
    test_.advance(std::chrono::seconds(1));
    const LocalRecording capturing = run(store_.create("PIN", "Desk Mac", ""));

    // Equal creation times list the greater id first.
    const std::string earlier = std::max(first.id, second.id);
    const std::string later = std::min(first.id, second.id);
    const std::vector<std::string> order = {capturing.id, uploading.id, earlier, later};
    // load(false) lists records as they stand: a recording still in progress is not taken for an
    // interrupted one.
    std::vector<LocalRecording> listed = run(store_.load(false));
    EXPECT_EQ(storeTestIds(listed), order);
    EXPECT_EQ(listed[0].state, StoreTestState::capturing);
    EXPECT_EQ(listed[1].state, StoreTestState::uploading);

    // load(true) treats unfinished work as cut off. A capture becomes failed with a fixed message,
    // since its movie was not finalised, while an upload goes back to pending and keeps its
    // earlier error. The repair is saved as well as returned.
    listed = run(store_.load(true));
    EXPECT_EQ(storeTestIds(listed), order);
    EXPECT_EQ(listed[0].state, StoreTestState::failed);
    EXPECT_EQ(listed[0].error, "Recording was interrupted before its movie was finalized.");
    EXPECT_EQ(stored(capturing.id), listed[0]);
    EXPECT_EQ(listed[1].state, StoreTestState::pending);
    EXPECT_EQ(listed[1].error, "Sending stopped.");

    // A delivered recording whose movie came back loses it on the next scan; a consumed record
    // that kept its folder is removed.
    run(store_.delivered(first.id, RecordingReceipt(*first.descriptor, "/x/recording.mp4")));
    storeTestWrite(root_ / first.id / "recording.mp4", "again");
    // The consumed state is written by hand because the store's own consumed call removes the
    // folder along with the record.
    LocalRecording consumed = stored(second.id);
    consumed.state = StoreTestState::consumed;
    storeTestWrite(root_ / second.id / "record.json", json::encode(consumed));
    // This cleanup happens with load(false) too, so it does not depend on asking for recovery.
    listed = run(store_.load(false));
    EXPECT_EQ(storeTestIds(listed),
              (std::vector<std::string>{capturing.id, uploading.id, first.id}));
    EXPECT_FALSE(fs::exists(root_ / first.id / "recording.mp4"));
    EXPECT_FALSE(fs::exists(root_ / second.id));
}

TEST_F(LocalRecordingStoreTest, ScansPassOverWhatTheyCannotRead) {
    const LocalRecording kept = pending("PIN", storeTestMovie('k'));
    // Builds a readable record of exactly size bytes. The closing brace is replaced by an empty
    // padding member of 14 characters, and the filler goes in two characters before the end,
    // between its quotes. An encoded record of 400 bytes becomes 413, so a size of 1000 adds 587
    // letters. The size must not be below the unpadded length, or the subtraction wraps around.
    auto recordText = [&](const std::string& id, std::size_t size) {
        LocalRecording record = stored(kept.id);
        record.id = id;
        record.descriptor.reset();
        std::string text = json::encode(record);
        text.pop_back();
        text += ",\"padding\":\"\"}";
        text.insert(text.size() - 2, size - text.size(), 'p');
        return text;
    };
    const std::string largest = Uuid::random().text();
    fs::create_directory(root_ / largest);
    // 262,144 bytes is the largest record that is still read; the next one is a single byte longer
    // and is passed over. This one being listed also shows that an unknown member does no harm.
    storeTestWrite(root_ / largest / "record.json", recordText(largest, 262'144));
    const std::string tooLarge = Uuid::random().text();
    fs::create_directory(root_ / tooLarge);
    storeTestWrite(root_ / tooLarge / "record.json", recordText(tooLarge, 262'145));
    const std::string otherId = Uuid::random().text();
    fs::create_directory(root_ / otherId);
    // The text is valid but names another recording, and a record counts only in the folder that
    // bears its id.
    storeTestWrite(root_ / otherId / "record.json", recordText(kept.id, 1000));
    const std::string unknownState = Uuid::random().text();
    fs::create_directory(root_ / unknownState);
    std::string text = recordText(unknownState, 1000);
    // 9 is the length of "pending" with its quotes. The new word makes the text 1,001 bytes, far
    // below the limit, so the unknown state is the reason it is skipped.
    text.replace(text.find("\"pending\""), 9, "\"archived\"");
    storeTestWrite(root_ / unknownState / "record.json", text);
    const std::string plainFile = Uuid::random().text();
    storeTestWrite(root_ / plainFile, "not a folder");
    const std::string linked = Uuid::random().text();
    // The link leads to a good recording, so following it would be an easy mistake to miss without
    // this case.
    fs::create_directory_symlink(root_ / kept.id, root_ / linked);
    storeTestWrite(root_ / "notes.txt", "other things stay");

    const std::vector<LocalRecording> listed = run(store_.load(true));
    // Compared as a set because both records have the same creation time, and their order then
    // depends on random ids.
    std::set<std::string> ids;
    for (const LocalRecording& record : listed)
        ids.insert(record.id);
    EXPECT_EQ(ids, (std::set<std::string>{kept.id, largest}));
    // symlink_status examines the link itself, so the check holds whatever the link leads to. Even
    // a recovering scan deletes none of these.
    for (const std::string& name : {tooLarge, otherId, unknownState, plainFile, linked})
        EXPECT_TRUE(fs::exists(fs::symlink_status(root_ / name))) << name;
    // discard reads the record before removing anything, so it cannot be used to clear out an
    // unreadable folder; that is left to the sweep below.
    expectFailure(StoreTestCase::invalid, store_.discard(tooLarge), "a record over the limit");
    expectFailure(StoreTestCase::invalid, store_.discard(otherId), "a record of another id");
    expectFailure(StoreTestCase::invalid, store_.discard(linked), "a linked folder");

    // The sweep removes what cannot be read, and recordings of Macs no longer paired.
    run(store_.removeUnpairedHosts({"PI", "OTHER"}));
    // The recordings were made with the pin "PIN" and stay, because the given "PI" is a prefix of
    // it. The linked name goes while the folder it led to remains, and notes.txt stays because its
    // name is not an id.
    std::vector<std::string> left = {kept.id, largest, "notes.txt"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(storeTestEntries(root_), left);
    // An empty text is a prefix of any pin, yet it must not keep everything, so here both
    // recordings are removed.
    run(store_.removeUnpairedHosts({""}));
    EXPECT_EQ(storeTestEntries(root_), (std::vector<std::string>{"notes.txt"}));
}

TEST_F(LocalRecordingStoreTest, ExportsUndeliveredRecordingsOfOneMac) {
    const LocalRecording withMovie = pending("PIN-A", storeTestMovie('e'), "see the / menu");
    const LocalRecording delivered = pending("PIN-A", storeTestMovie('d'));
    run(store_.delivered(delivered.id,
                         RecordingReceipt(*delivered.descriptor, "/x/recording.mp4")));
    // Made under another pin, so its id must not appear in the export of PIN-A.
    const LocalRecording otherHost = pending("PIN-B", storeTestMovie('o'));
    const LocalRecording capturing = run(store_.create("PIN-A", "Desk Mac", ""));

    const fs::path target = work_ / "export" / "deep";
    expectFailure(StoreTestCase::invalid, store_.exportPending("", target), "no fingerprint");
    run(store_.exportPending("PIN-A", target));
    // The expected ids are sorted to match storeTestEntries, since random ids have no fixed order.
    // The delivered recording is absent too.
    EXPECT_EQ(storeTestEntries(target), ([&] {
                  std::vector<std::string> ids = {withMovie.id, capturing.id};
                  std::sort(ids.begin(), ids.end());
                  return ids;
              }()));
    // No movie was written for this one, so the export holds only its description.
    EXPECT_EQ(storeTestEntries(target / capturing.id), (std::vector<std::string>{"Recording.txt"}));
    EXPECT_EQ(storeTestRead(target / withMovie.id / "recording.mp4"), storeTestMovie('e'));
    EXPECT_EQ(storeTestMode(target / withMovie.id / "recording.mp4"), 0600);
    EXPECT_EQ(storeTestRead(target / withMovie.id / "Recording.txt"),
              "Recorded on iPhone: 2023-11-14 22:13:20 +0000\nComputer: Desk Mac\nState: "
              "pending\n\nsee the / menu\n");
    // Export copies: the store keeps its own movie.
    EXPECT_TRUE(fs::exists(store_.movieURL(withMovie.id)));

    // A second export stops at the first movie already there, and replaces nothing.
    storeTestWrite(target / withMovie.id / "recording.mp4", "kept");
    // A different movie is put in the way first, so the final read shows that the refusal came
    // before any byte was overwritten.
    try {
        run(store_.exportPending("PIN-A", target));
        ADD_FAILURE() << "a second export replaced a movie";
    } catch (const files::FileError& error) {
        EXPECT_EQ(error.kind(), files::FileErrorKind::exists) << error.what();
    }
    EXPECT_EQ(storeTestRead(target / withMovie.id / "recording.mp4"), "kept");
    (void)otherHost;
}

}  // namespace
}  // namespace corvane::core
