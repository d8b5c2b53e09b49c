/*
 * Checks that a presentation's files are downloaded, verified by SHA-256 and kept in a cache
 * folder under their digest. A test builds a manifest with deckWith or by hand, start spawns the
 * preparation on the test executor, and test.runReady() drives it before the future is read. The
 * result maps each manifest key to a cached path, and failures arrive as exceptions from get().
 * The fixture's counters show how often a file was fetched, which is how reuse, retries and
 * refusals without a download are told apart.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "corvane/core/presentation_asset_cache.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/test_executor.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::TestExecutor;
using corvane::core::PresentationAssetCache;
using corvane::core::PresentationManifest;
using corvane::core::PresentationPreparation;
using corvane::core::PresentationPreparationError;
using corvane::core::SHA256Hex;
using Result = std::map<std::string, fs::path>;

// An existing file is overwritten, which lets a test corrupt a file after its digest was taken.
// The temporary stream closes at the end of the statement, so the bytes are in place when the
// function returns.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, so compare the result with a text that is
// not empty.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A cache folder and a stand-in for the Mac: "downloads" copy files from the Mac folder to fresh
// local files, and count how often each path was asked for.
class AssetCacheFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in the buffer itself, so the string must be
        // writable and root can only be set after the call.
        std::string pattern = (fs::temp_directory_path() / "corvane-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        mac = root / "mac";
        // The cache folder is only named here, not created: the cache has to make it, and one test
        // checks the permissions it gets.
        cacheFolder = root / "cache" / "assets";
        fs::create_directories(mac / "deck");
    }
    void TearDown() override { fs::remove_all(root); }

    PresentationPreparation::Download copyingDownload() {
        // The coroutine reaches this through the closure and hostPath by reference, so both must
        // stay alive until the download has been awaited.
        return [this](const std::string& hostPath) -> asio::awaitable<fs::path> {
            // Counted before the copy, so an attempt that throws is counted too.
            ++downloads[hostPath];
            // The number is never reset, not even when a test clears downloads, because copy_file
            // fails when its target already exists.
            fs::path local = root / ("download-" + std::to_string(++downloadCount));
            fs::copy_file(hostPath, local);  // throws when the Mac has no such file
            co_return local;
        };
    }

    std::future<Result> start(PresentationManifest manifest, PresentationAssetCache& cache,
                              PresentationPreparation::Download download) {
        // An exception from the preparation is stored in the future and comes out at get(), which
        // would block if the coroutine had not finished. That is why the tests call
        // test.runReady() first.
        return asio::co_spawn(
            test.executor(),
            PresentationPreparation::prepare(std::move(manifest), cache, std::move(download)),
            asio::use_future);
    }

    // A deck on the Mac with one asset per (path, text) pair.
    PresentationManifest deckWith(const std::vector<std::pair<std::string, std::string>>& files) {
        PresentationManifest manifest;
        manifest.deckFile = (mac / "deck" / "deck.md").string();
        for (const auto& [path, text] : files) {
            writeText(mac / "deck" / path, text);
            PresentationManifest::Asset asset;
            asset.path = path;
            // Size and digest come from the text passed in and not from the file, so changing or
            // removing the file later makes it disagree with the manifest.
            asset.size = static_cast<std::int64_t>(text.size());
            asset.sha256 = SHA256Hex::text(text);
            manifest.assets.push_back(asset);
        }
        return manifest;
    }

    TestExecutor test;
    fs::path root;
    fs::path mac;
    fs::path cacheFolder;
    // Reading a path with [] adds it with a count of 0. That suits a check for no download, but it
    // means the map must be cleared before a test asks whether it is empty.
    std::map<std::string, int> downloads;
    int downloadCount = 0;
};

TEST_F(AssetCacheFixture, PreparesDownloadsVerifiesAndReusesCachedFiles) {
    PresentationAssetCache cache(test.executor(), cacheFolder);
    // Three keys but two distinct contents: a.png and copy.png both hold "alpha" and share one
    // cache file.
    PresentationManifest manifest = deckWith(
        {{"assets/a.png", "alpha"}, {"data/b.csv", "k\n1\n"}, {"assets/copy.png", "alpha"}});
    PresentationManifest::Rendered rendered;
    rendered.key = "data/b.csv";  // a rendered output under an asset's key replaces it
    rendered.file = (mac / "render.png").string();
    writeText(rendered.file, "rendered");
    rendered.sha256 = SHA256Hex::text("rendered");
    manifest.rendered = std::vector{rendered};

    std::future<Result> first = start(manifest, cache, copyingDownload());
    test.runReady();
    // Fails at once if the preparation is still waiting, where get() would hang.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Result result = first.get();
    // Three and not four, since the rendered output takes over the key of data/b.csv.
    EXPECT_EQ(result.size(), 3u);
    EXPECT_EQ(result.at("assets/a.png"), cacheFolder / SHA256Hex::text("alpha"));
    EXPECT_EQ(result.at("data/b.csv"), cacheFolder / SHA256Hex::text("rendered"));
    EXPECT_EQ(readText(result.at("assets/copy.png")), "alpha");
    EXPECT_EQ(downloads[(mac / "deck" / "assets/a.png").string()], 1);
    EXPECT_EQ(downloads[(mac / "deck" / "assets/copy.png").string()], 0);  // same digest, cached
    struct stat folder {};
    ASSERT_EQ(::stat(cacheFolder.c_str(), &folder), 0);
    // The mask drops the file type bits and leaves the permissions: access for the owner alone.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(root / "download-1"));  // moved into the cache

    // Everything cached: nothing is downloaded again.
    downloads.clear();
    std::future<Result> again = start(manifest, cache, copyingDownload());
    test.runReady();
    EXPECT_EQ(again.get(), result);
    EXPECT_TRUE(downloads.empty());

    PresentationManifest empty;
    empty.deckFile = manifest.deckFile;
    std::future<Result> nothing = start(empty, cache, copyingDownload());
    test.runReady();
    // A manifest without files succeeds with an empty map instead of being an error.
    EXPECT_TRUE(nothing.get().empty());
}

TEST_F(AssetCacheFixture, FailedFilesEndAsMissingAfterTwoAttempts) {
    PresentationAssetCache cache(test.executor(), cacheFolder);
    PresentationManifest manifest = deckWith({{"k", "right"}, {"b", "fine"}});
    writeText(mac / "deck" / "k", "corrupted");  // the Mac's file no longer matches its digest

    std::future<Result> corrupt = start(manifest, cache, copyingDownload());
    test.runReady();
    try {
        corrupt.get();
        FAIL() << "prepared a corrupt file";
    } catch (const PresentationPreparationError& error) {
        // The error names the key from the manifest, not the path on the Mac or the local copy.
        EXPECT_EQ(error, PresentationPreparationError::missing({"k"}));
        EXPECT_STREQ(error.what(), "A file could not be prepared: k.");
    }
    EXPECT_EQ(downloads[(mac / "deck" / "k").string()], 2);
    EXPECT_EQ(downloads[(mac / "deck" / "b").string()], 1);  // later items still processed
    EXPECT_FALSE(fs::exists(root / "download-1"));           // the corrupt copy was deleted
    EXPECT_TRUE(fs::exists(cacheFolder / SHA256Hex::text("fine")));

    // Digests outside the cache's form are never downloaded and never become file names.
    PresentationManifest unsafe = deckWith({{"a", "x"}, {"b", "y"}});
    // The file itself is fine here; only the digest is unusable. It must be refused before it is
    // joined to the cache folder, since it would lead out of it.
    unsafe.assets[0].sha256 = "../../escaped";
    // The same digest in capitals would be a second name for one content, so only the lowercase
    // form counts. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    for (char& c : unsafe.assets[1].sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    downloads.clear();
    std::future<Result> refused = start(unsafe, cache, copyingDownload());
    test.runReady();
    try {
        refused.get();
        FAIL() << "prepared files under unusable digests";
    } catch (const PresentationPreparationError& error) {
        // Both keys are collected in manifest order before the error is thrown, and its sentence
        // switches from "A file" to a count.
        EXPECT_EQ(error.keys(), (std::vector<std::string>{"a", "b"}));
        EXPECT_STREQ(error.what(), "2 files could not be prepared: a, b.");
    }
    EXPECT_TRUE(downloads.empty());
    EXPECT_FALSE(cache.url("../../escaped"));
    EXPECT_FALSE(cache.url(unsafe.assets[1].sha256));

    // Downloads that fail outright count the same way.
    PresentationManifest gone = deckWith({{"g", "z"}});
    fs::remove(mac / "deck" / "g");
    std::future<Result> failing = start(gone, cache, copyingDownload());
    test.runReady();
    // The file system error from copy_file doesn't surface; after the second attempt the key is
    // reported like any other failed file.
    EXPECT_THROW(failing.get(), PresentationPreparationError);
    EXPECT_EQ(downloads[(mac / "deck" / "g").string()], 2);
}

TEST_F(AssetCacheFixture, AssetsAreAskedForOnlyAsFilesOfTheDeckFolder) {
    PresentationAssetCache cache(test.executor(), cacheFolder);
    std::vector<std::string> asked;
    // Returns the same content whatever path it is asked for, so a refusal in this test can only
    // come from the path.
    PresentationPreparation::Download recording =
        [&](const std::string& hostPath) -> asio::awaitable<fs::path> {
        asked.push_back(hostPath);
        fs::path local = root / ("download-" + std::to_string(++downloadCount));
        writeText(local, "pic");
        co_return local;
    };
    struct Case {
        std::string deckFile;
        std::string asset;
        std::optional<std::string> asked;  // none: refused without a download
    };
    // An asset path is joined to the folder of the deck file: a deck without a folder leaves it
    // unchanged, and /deck.md gives /a.png with a single slash. Absolute paths, paths with .. and
    // paths with an empty part are refused, as a//b.png, a/ and the empty path show.
    for (const Case& c : std::vector<Case>{{"deck.md", "a.png", "a.png"},
                                           {"/m/d/deck.md", "assets/a.png", "/m/d/assets/a.png"},
                                           {"/deck.md", "a.png", "/a.png"},
                                           {"deck.md", "/etc/passwd", std::nullopt},
                                           {"/m/d/deck.md", "../x.png", std::nullopt},
                                           {"/m/d/deck.md", "a/../../x.png", std::nullopt},
                                           {"/m/d/deck.md", "a//b.png", std::nullopt},
                                           {"/m/d/deck.md", "a/", std::nullopt},
                                           {"/m/d/deck.md", "", std::nullopt}}) {
        asked.clear();
        std::error_code ignored;
        // Every case uses the same digest, so a file cached by an earlier case would be reused and
        // the download never asked for.
        fs::remove_all(cacheFolder, ignored);
        PresentationManifest manifest;
        manifest.deckFile = c.deckFile;
        manifest.assets.push_back({c.asset, 3, SHA256Hex::text("pic")});
        std::future<Result> prepared = start(manifest, cache, recording);
        test.runReady();
        if (c.asked) {
            EXPECT_EQ(prepared.get().at(c.asset), cacheFolder / SHA256Hex::text("pic"));
            EXPECT_EQ(asked, std::vector<std::string>{*c.asked}) << c.deckFile << " " << c.asset;
            continue;
        }
        try {
            prepared.get();
            ADD_FAILURE() << "prepared " << c.asset;
        } catch (const PresentationPreparationError& error) {
            EXPECT_EQ(error, PresentationPreparationError::missing({c.asset}));
        }
        // Refused before any request, so the path never reaches the download.
        EXPECT_TRUE(asked.empty()) << c.asset;
    }
}

TEST_F(AssetCacheFixture, CancellingDuringADownloadEndsCancelled) {
    PresentationAssetCache cache(test.executor(), cacheFolder);
    PresentationManifest manifest = deckWith({{"a", "slow"}, {"b", "never"}});
    int started = 0;
    PresentationPreparation::Download slow = [&](const std::string&) -> asio::awaitable<fs::path> {
        // Counted before the wait, so a second attempt would show even though no download here
        // completes.
        ++started;
        co_await corvane::sleepFor(std::chrono::hours(1));
        co_return root / "unused";
    };
    asio::cancellation_signal signal;
    // The slot ties the signal to the spawned coroutine, and the signal has to outlive it.
    std::future<Result> running =
        asio::co_spawn(test.executor(), PresentationPreparation::prepare(manifest, cache, slow),
                       asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    test.runReady();
    EXPECT_EQ(started, 1);
    signal.emit(asio::cancellation_type::terminal);
    // Emitting only requests the cancellation; the coroutine still needs a run to unwind and fill
    // the future.
    test.runReady();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    try {
        running.get();
        FAIL() << "a cancelled preparation succeeded";
    } catch (const std::system_error& error) {
        // Cancelling surfaces as operation_aborted and not as a list of missing files, so a caller
        // can tell it from a failure.
        EXPECT_EQ(error.code(), asio::error::make_error_code(asio::error::operation_aborted));
    }
    EXPECT_EQ(started, 1);  // no second attempt, no further item
}

TEST_F(AssetCacheFixture, InsertAndRetain) {
    PresentationAssetCache cache(test.executor(), cacheFolder);
    // An asio awaitable does nothing until it is spawned. Each operation is created and finished
    // within one call of run, so temporary paths and digests in the argument are still alive while
    // it works. get() passes on what the operation threw.
    auto run = [&](asio::awaitable<void> operation) {
        std::future<void> done =
            asio::co_spawn(test.executor(), std::move(operation), asio::use_future);
        test.runReady();
        done.get();
    };
    writeText(root / "one", "one");
    run(cache.insert(root / "one", SHA256Hex::text("one")));
    writeText(root / "again", "one");
    run(cache.insert(root / "again", SHA256Hex::text("one")));  // already cached: download dropped
    EXPECT_FALSE(fs::exists(root / "again"));
    writeText(root / "bad", "bad");
    // A mismatch throws, and the file is deleted as well, so insert takes over the source file
    // whether it succeeds or not.
    EXPECT_THROW(run(cache.insert(root / "bad", SHA256Hex::text("other"))),
                 PresentationPreparationError);
    EXPECT_FALSE(fs::exists(root / "bad"));
    EXPECT_EQ(PresentationPreparationError::corrupt().what(),
              std::string("A downloaded file did not match its content hash."));

    writeText(root / "two", "two");
    run(cache.insert(root / "two", SHA256Hex::text("two")));
    writeText(root / "outside", "keep me");
    fs::create_symlink(root / "outside", cacheFolder / "link");
    // At this point the folder holds "one", "two" and the link. Whatever is not named in the set
    // goes, including entries the cache didn't create.
    run(cache.retain({SHA256Hex::text("two")}));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cacheFolder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{SHA256Hex::text("two")}));
    EXPECT_EQ(readText(root / "outside"), "keep me");  // the link went, not its target

    run(cache.retain({}));
    // Keeping nothing empties the folder but leaves it in place; is_empty would throw if it were
    // gone.
    EXPECT_TRUE(fs::is_empty(cacheFolder));
    PresentationAssetCache nowhere(test.executor(), root / "absent");
    // With no folder there is nothing to clean, so retain neither fails nor creates one.
    run(nowhere.retain({}));
    EXPECT_FALSE(fs::exists(root / "absent"));
}

}  // namespace
