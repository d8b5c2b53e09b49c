/*
 * Runs a presentation library on a temporary folder and checks its answers together with the files
 * it leaves there: registry, summaries, snapshots and decks. Operations are coroutines run on an
 * executor with its own thread, while the test thread blocks for each result. Registering or
 * listing can start builds in the background, so tests wait for them with builds() before they
 * count renderer calls or expect drawn results. Fake renderers stand behind the library and can
 * answer at once, wait for each other, or hold drawings until released. Making another library
 * over the same folder plays the part of a restart.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_library.hpp"
#include "corvane/core/sha256_hex.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/thread_pool.hpp"
#include "corvane/platform/unicode.hpp"
#include "sha256sum.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::core::PresentationDeckSummary;
using corvane::core::PresentationDrawingRank;
using corvane::core::PresentationIssue;
using corvane::core::PresentationLibrary;
using corvane::core::PresentationLibraryError;
using corvane::core::PresentationManifest;
using corvane::core::PresentationRendering;
using corvane::core::PresentationRenderResult;
using corvane::core::PresentationTheme;
using corvane::core::SHA256Hex;
using corvane::core::testing::systemSha256;
using corvane::core::testing::TempFolder;

// A file that can't be opened reads as an empty string and not as an error, so a comparison with
// expected text is what reveals a missing file.
std::string libraryText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeLibraryText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the whole text is
    // written before the library looks at the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned libraryMode(const fs::path& path) {
    struct stat status {};
    // lstat reports on a link itself and not on its target. The mask keeps the permission and
    // special bits and drops the file type.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Used to detect a rewrite: a file replaced by renaming another over it gets a different inode
// number, while one left alone keeps its own.
ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// A fake renderer: every drawing and picture becomes the same fixed PDF, except a drawing whose
// source names "problem", which is answered with problems on lines 3 and 0. Counts its calls.
class FixedPdfRenderer : public PresentationRendering {
  public:
    explicit FixedPdfRenderer(fs::path pdf) : pdf_(std::move(pdf)) {}
    asio::awaitable<PresentationRenderResult> renderDrawing(
        std::string source, fs::path, std::map<std::string, std::string>,
        std::optional<corvane::core::PresentationArea> size, PresentationDrawingRank) override {
        // Counts the call before the source is looked at, so a drawing answered with problems
        // counts as well.
        ++drawings;
        lastSize = size;
        if (source.find("problem") != std::string::npos)
            co_return PresentationRenderResult{
                std::nullopt, std::nullopt, {{3, 1, "bad"}, {0, 0, "worse"}}};
        co_return PresentationRenderResult{pdf_, 12, {}};
    }
    asio::awaitable<PresentationRenderResult> renderPicture(fs::path,
                                                            PresentationDrawingRank) override {
        ++pictures;
        co_return PresentationRenderResult{pdf_, std::nullopt, {}};
    }
    // The library compares this text to decide whether kept summaries still hold. The lock is
    // needed because the test thread may replace the string while the library's thread reads it.
    std::string dependencies(const fs::path&) const override {
        std::lock_guard lock(mutex);
        return dependencyText;
    }
    void dependOn(std::string text) {
        std::lock_guard lock(mutex);
        dependencyText = std::move(text);
    }
    // Mutable, so that the const dependencies() can lock it.
    mutable std::mutex mutex;
    std::string dependencyText = "version 1";
    // Atomic because drawings are counted away from the test thread, which reads and resets the
    // counters.
    std::atomic<int> drawings = 0;
    std::atomic<int> pictures = 0;
    std::optional<corvane::core::PresentationArea> lastSize;

  private:
    fs::path pdf_;
};

// A library folder, a folder of decks and an executor running on its own thread.
class LibraryFixture : public ::testing::Test {
  protected:
    // The work guard exists before the thread starts. Without it context.run() would find nothing
    // to do and return, and later operations would never run.
    LibraryFixture() : work(asio::make_work_guard(context)), runner([this] { context.run(); }) {
        writeLibraryText(temp / "fixed.pdf", "%PDF-1.4 fixed");
    }
    ~LibraryFixture() override {
        // The libraries go first, while the executor still runs and can finish what they need.
        // Dropping the guard then lets run() return, and the join has to come before the thread
        // object is destroyed, since destroying a joinable thread ends the program.
        libraries.clear();
        work.reset();
        runner.join();
    }

    PresentationLibrary& library(std::shared_ptr<PresentationRendering> renderer = nullptr) {
        // Each call adds a library over the same folder and keeps the earlier ones alive. The
        // vector holds pointers, so references handed out before stay valid when it grows.
        libraries.push_back(std::make_unique<PresentationLibrary>(
            context.get_executor(), temp / "Library", std::move(renderer), pool));
        return *libraries.back();
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        // Blocks the calling thread until the coroutine ends and rethrows its exception there.
        // Called from the executor's only thread it would wait for itself forever.
        return asio::co_spawn(context, std::move(operation), asio::use_future).get();
    }

    // The sentence of the library error that an operation ends with.
    template <class T>
    std::string refusal(asio::awaitable<T> operation) {
        try {
            // Only library errors are turned into text. Another exception passes through and fails
            // the test, so it can't be mistaken for a refusal.
            run(std::move(operation));
        } catch (const PresentationLibraryError& error) {
            return error.what();
        }
        return "(no library error)";
    }

    std::string deckText(const std::string& body, const std::string& front = "") {
        return "---\ndeck: 1\n" + front + "---\n\n" + body + "\n";
    }

    // Declared first and so destroyed last, after the libraries, thread and pool that may still
    // use the folder.
    TempFolder temp;
    corvane::ElasticThreadPool pool;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread runner;
    std::vector<std::unique_ptr<PresentationLibrary>> libraries;
};

TEST_F(LibraryFixture, CreatesRegistersAndLists) {
    PresentationLibrary& decks = library();
    const fs::path folder = temp / "decks" / "d";
    PresentationDeckSummary created =
        run(decks.create(folder.string(), "A\nB", std::nullopt, "s1", "codex"));
    // The line break in the title "A\nB" has become a space in both places, and the omitted theme
    // is written out as technical.
    EXPECT_EQ(libraryText(folder / "deck.md"),
              "---\ndeck: 1\ntitle: A B\ntheme: technical\naspect: 16:9\n---\n\n"
              "<!-- id: title; layout: title -->\n# A B\n\n::: notes\n"
              "Speaker notes stay on the iPhone.\n:::\n\n");
    // The process's mask can only be read by setting another, so it is set to 0 and put back at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(libraryMode(folder / "assets"), 0777u & ~mask);  // the user's folder, default mode
    EXPECT_EQ(created.title, "A B");
    EXPECT_EQ(created.theme, "technical");
    EXPECT_EQ(created.slides, 1);
    EXPECT_EQ(created.path, (folder / "deck.md").string());
    EXPECT_EQ(created.id.size(), 36u);
    EXPECT_EQ(created.id, corvane::unicode::lowerCased(created.id));

    const std::string registry = libraryText(temp / "Library" / "registry.json");
    EXPECT_EQ(registry, corvane::json::encode(
                            std::vector<PresentationLibrary::Entry>{
                                {created.id, (folder / "deck.md").string(), "s1", "codex"}},
                            corvane::core::libraryEncodeOptions));
    // The registry is compact JSON on one line, with each slash written as \/. Comparing it with a
    // fresh encoding also fixes the field order.
    EXPECT_EQ(registry.find('\n'), std::string::npos);
    EXPECT_NE(registry.find("\\/decks\\/d\\/deck.md"), std::string::npos) << registry;
    // The library's own files and folders are open to their owner alone, unlike the deck's assets
    // folder above.
    EXPECT_EQ(libraryMode(temp / "Library" / "registry.json"), 0600u);
    EXPECT_EQ(libraryMode(temp / "Library"), 0700u);

    // An existing deck file stops the creation, so a second call can't overwrite a deck.
    EXPECT_EQ(
        refusal(decks.create(folder.string(), "again", std::nullopt, std::nullopt, std::nullopt)),
        (folder / "deck.md").string() + " already exists.");
    // A line break in the theme adds no front-matter key.
    run(decks.create((temp / "decks" / "t").string(), "T", "light\ndeck: 2", std::nullopt,
                     std::nullopt));
    EXPECT_NE(libraryText(temp / "decks" / "t" / "deck.md").find("theme: light deck: 2\n"),
              std::string::npos);

    // By folder and by file: one entry, one id; a session without provider claims it.
    EXPECT_EQ(run(decks.registerDeck(folder.string(), std::nullopt, std::nullopt)).id, created.id);
    // Claiming replaces session and provider together: s1 with codex becomes s2 with no provider,
    // so the old provider isn't credited to the new session.
    PresentationDeckSummary claimed =
        run(decks.registerDeck((folder / "deck.md").string(), "s2", std::nullopt));
    EXPECT_EQ(claimed.id, created.id);
    EXPECT_EQ(claimed.sessionID, "s2");
    EXPECT_FALSE(claimed.provider);
    // A provider without a session claims nothing, so s2 stays. The trailing slash still leads to
    // the same entry.
    EXPECT_EQ(run(decks.registerDeck(folder.string() + "/", std::nullopt, "other")).sessionID,
              "s2");
    EXPECT_EQ(run(decks.list()).size(), 2u);
    EXPECT_EQ(run(decks.id(created.id)), created.id);
    EXPECT_EQ(run(decks.id(folder.string())), created.id);
    // An unknown path gives no ID here, where removing or saving an unknown ID is an error.
    EXPECT_EQ(run(decks.id((temp / "nowhere.md").string())), std::nullopt);

    writeLibraryText(temp / "decks" / "plain" / "deck.md", "# no front matter\n");
    writeLibraryText(temp / "decks" / "notes.txt", "x");
    writeLibraryText(temp / "decks" / "Caps.MD", deckText("# C"));
    writeLibraryText(temp / "decks" / "real.md", deckText("# R"));
    fs::create_directories(temp / "decks" / "linked");
    fs::create_symlink(temp / "decks" / "real.md", temp / "decks" / "linked" / "deck.md");
    struct Refused {
        std::string path;
        std::string sentence;
    };
    // The refusals cover a relative path, a wrong extension, a file without the front matter key,
    // a file that doesn't exist and a link. The fourth path has its /../ resolved before it is
    // used, so the sentence names decks/empty.md.
    for (const Refused& c : std::vector<Refused>{
             {"decks/d", "Use an absolute path to a deck folder or its Markdown file."},
             {(temp / "decks" / "notes.txt").string(),
              "Use an absolute path to a deck folder or its Markdown file."},
             {(temp / "decks" / "plain").string(),
              (temp / "decks" / "plain" / "deck.md").string() +
                  " is not a deck: its front matter needs “deck: 1”."},
             {(temp / "decks" / "empty").string() + "/../empty.md",
              (temp / "decks" / "empty.md").string() +
                  " is not a deck: its front matter needs “deck: 1”."},
             {(temp / "decks" / "linked").string(),
              (temp / "decks" / "linked" / "deck.md").string() +
                  " is a symbolic link; the library reads no deck through a link, so register "
                  "the file it points to."}}) {
        EXPECT_EQ(refusal(decks.registerDeck(c.path, std::nullopt, std::nullopt)), c.sentence)
            << c.path;
    }
    // The .MD extension is accepted in capitals. The title stays unset because it comes from the
    // front matter, and the heading "# C" doesn't replace it.
    EXPECT_EQ(
        run(decks.registerDeck((temp / "decks" / "Caps.MD").string(), std::nullopt, std::nullopt))
            .title,
        std::nullopt);

    // A deck longer than the largest text is still a deck, though a multi-byte character
    // straddles the end of what is read; it is listed with one error.
    std::string longer = deckText("# Long");
    // Fills the text to exactly the limit, so the two-byte character added next occupies the first
    // two bytes beyond it. A read of one byte past the limit would cut it in half.
    longer.append(PresentationLibrary::maximumTextBytes - longer.size(), 'x');
    longer += "\xC3\xA9 and more";
    writeLibraryText(temp / "decks" / "long" / "deck.md", longer);
    PresentationDeckSummary tooLong =
        run(decks.registerDeck((temp / "decks" / "long").string(), std::nullopt, std::nullopt));
    EXPECT_EQ(tooLong.errors, 1);
    EXPECT_EQ(tooLong.revision, "");
    // Removed so that three decks remain for the counts below: d, t and Caps.MD.
    run(decks.remove(tooLong.id));

    // A deck whose file is gone stays listed, with one error.
    fs::remove(folder / "deck.md");
    std::vector<PresentationDeckSummary> listed = run(decks.list());
    ASSERT_EQ(listed.size(), 3u);
    // The first registered deck, d, is still listed first. With no text to read, the counts are
    // zero and the optional fields unset, while the entry itself keeps its ID.
    EXPECT_EQ(listed[0].errors, 1);
    EXPECT_EQ(listed[0].warnings, 0);
    EXPECT_EQ(listed[0].slides, 0);
    EXPECT_EQ(listed[0].revision, "");
    EXPECT_FALSE(listed[0].textHash || listed[0].title || listed[0].theme);

    // Another library object reads the same registry.
    EXPECT_EQ(run(library().list()).size(), 3u);
}

TEST_F(LibraryFixture, AnUnreadableRegistryIsKeptBesideTheNewOne) {
    // Valid JSON, but the entry has no file, so it can't be decoded as a registry.
    writeLibraryText(temp / "Library" / "registry.json", R"([{"id":"a"}])");
    PresentationLibrary& decks = library();
    // Listing treats the unreadable registry as empty instead of failing.
    EXPECT_TRUE(run(decks.list()).empty());
    writeLibraryText(temp / "decks" / "d" / "deck.md", deckText("# D"));
    PresentationDeckSummary summary =
        run(decks.registerDeck((temp / "decks" / "d").string(), std::nullopt, std::nullopt));
    // The new registry holds just the new deck; nothing of the unreadable one is merged into it.
    EXPECT_EQ(corvane::json::decode<std::vector<PresentationLibrary::Entry>>(
                  libraryText(temp / "Library" / "registry.json")),
              (std::vector<PresentationLibrary::Entry>{
                  {summary.id, (temp / "decks" / "d" / "deck.md").string(), {}, {}}}));
    std::vector<fs::path> kept;
    for (const auto& item : fs::directory_iterator(temp / "Library")) {
        if (item.path().filename().string().starts_with("registry.json.unreadable-"))
            kept.push_back(item.path());
    }
    // Exactly one copy is kept, byte for byte, so the user can still recover entries from it. It
    // also gets the owner-only mode.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(libraryText(kept[0]), R"([{"id":"a"}])");
    EXPECT_EQ(libraryMode(kept[0]), 0600u);
}

TEST_F(LibraryFixture, ThemesFilesOverrideInPathOrder) {
    PresentationLibrary& decks = library();
    PresentationTheme first = PresentationTheme::light();
    // Both a.json and b.json define a theme named mine, with margins 10 and 20, so the margin
    // tells which file decided.
    first.name = "mine";
    first.margin = 10;
    PresentationTheme second = first;
    second.margin = 20;
    // Keeps the name technical and changes only the gap, so the file replaces the built-in theme
    // of that name.
    PresentationTheme override = PresentationTheme::technical();
    override.gap = 1;
    writeLibraryText(decks.themesFolder() / "a.json", corvane::json::encode(first));
    writeLibraryText(decks.themesFolder() / "b.json", corvane::json::encode(second));
    writeLibraryText(decks.themesFolder() / "c.json", corvane::json::encode(override));
    // In byte order a capital T sorts before a lowercase a, so this margin of 10 must not be the
    // one that remains.
    writeLibraryText(decks.themesFolder() / "T.JSON", corvane::json::encode(first));
    writeLibraryText(decks.themesFolder() / "bad.json", "{");
    std::vector<PresentationTheme> themes = decks.themes();
    // The broken bad.json doesn't stop the others from being read. Two names come from files and
    // light stays built in, listed by name: light, mine, technical.
    ASSERT_EQ(themes.size(), 3u);
    EXPECT_EQ(themes[0], PresentationTheme::light());
    EXPECT_EQ(themes[1], second);
    EXPECT_EQ(themes[2], override);

    writeLibraryText(temp / "decks" / "d" / "deck.md", deckText("# D", "theme: nowhere\n"));
    const std::string id =
        run(decks.registerDeck((temp / "decks" / "d").string(), std::nullopt, std::nullopt)).id;
    // An unknown theme name falls back to the built-in technical theme, not to the overriding one
    // with gap 1 from c.json.
    EXPECT_EQ(run(decks.manifest(id)).theme, PresentationTheme::technical());
    writeLibraryText(temp / "decks" / "d" / "deck.md", deckText("# D", "theme: mine\n"));
    EXPECT_EQ(run(decks.manifest(id)).theme, second);
}

TEST_F(LibraryFixture, SavesOnlyAgainstTheCurrentText) {
    PresentationLibrary& decks = library();
    const fs::path file = temp / "decks" / "d" / "deck.md";
    writeLibraryText(file, deckText("# D"));
    // A mode unlike the library's own 0600, so that the check after saving shows the deck's mode
    // was carried over.
    fs::permissions(file, fs::perms(0644));
    const std::string id = run(decks.registerDeck(file.string(), std::nullopt, std::nullopt)).id;
    PresentationManifest read = run(decks.manifest(id));
    EXPECT_EQ(read.textHash, systemSha256(libraryText(file)));

    const std::string conflict =
        "The deck changed on the computer since this version was read; nothing was saved. Read it "
        "again and redo the change.";
    // The base hash has to match the file's current text. With another hash nothing is written, so
    // an edit made meanwhile on the computer isn't lost.
    EXPECT_EQ(refusal(decks.save(id, std::string(64, '0'), deckText("# X"), std::nullopt)),
              conflict);
    EXPECT_EQ(libraryText(file), deckText("# D"));

    const std::string edited = deckText("# E");
    // The request ID r1 is remembered with this save, which lets a client that missed the answer
    // send the same request again.
    PresentationManifest saved = run(decks.save(id, read.textHash, edited, "r1"));
    EXPECT_EQ(libraryText(file), edited);
    EXPECT_EQ(saved.textHash, SHA256Hex::text(edited));
    EXPECT_EQ(libraryMode(file), 0644u);
    // The same request again, with its now stale base, is answered without a write.
    const ino_t inode = inodeOf(file);
    // The base is the hash from before the first save and no longer matches. The known request ID
    // together with the unchanged file turns a conflict into the earlier answer.
    EXPECT_EQ(run(decks.save(id, read.textHash, edited, "r1")).textHash, saved.textHash);
    EXPECT_EQ(inodeOf(file), inode);
    EXPECT_EQ(refusal(decks.save("unknown", read.textHash, edited, "r1")),
              "No registered presentation has that ID.");

    // Exactly the largest text is saved; one byte more is refused before the file is read.
    std::string largest = deckText("# L");
    largest.append(PresentationLibrary::maximumTextBytes - largest.size(), 'x');
    run(decks.save(id, saved.textHash, largest, std::nullopt));
    EXPECT_EQ(libraryText(file).size(), PresentationLibrary::maximumTextBytes);
    fs::rename(file, temp / "away.md");  // a read would fail: the size is checked first
    // The base "any" matches no file either, so getting the size sentence shows that this check
    // comes before the comparison of hashes.
    EXPECT_EQ(refusal(decks.save(id, "any", largest + "x", std::nullopt)),
              "The deck text is larger than 512 KiB; move long material into data files.");
    fs::rename(temp / "away.md", file);

    // 65 request ids: the oldest is forgotten, the other 64 still replay.
    std::string base = SHA256Hex::text(largest);
    // Each save uses the hash returned by the one before. The ids run from q0 to q64, and with
    // room for 64 the last one pushes out q0, while q1 just stays.
    for (int i = 0; i < 65; ++i)
        base = run(decks.save(id, base, edited, "q" + std::to_string(i))).textHash;
    EXPECT_EQ(refusal(decks.save(id, "stale", edited, "q0")), conflict);
    EXPECT_EQ(run(decks.save(id, "stale", edited, "q1")).textHash, base);
    // After an outside edit the replay no longer applies.
    writeLibraryText(file, deckText("# outside"));
    // The remembered q1 answered a moment ago. Replay also requires that the file still holds the
    // saved text, so an outside edit brings the conflict back.
    EXPECT_EQ(refusal(decks.save(id, "stale", edited, "q1")), conflict);

    // A link in place of the deck file is refused, its target untouched.
    writeLibraryText(temp / "target.md", "target");
    fs::remove(file);
    fs::create_symlink(temp / "target.md", file);
    // The base hash fits the link's target, so a save that followed the link would pass the
    // comparison and overwrite target.md. The refusal therefore has to come from the link itself.
    EXPECT_THROW(run(decks.save(id, SHA256Hex::text("target"), edited, std::nullopt)),
                 std::exception);
    EXPECT_EQ(libraryText(temp / "target.md"), "target");
}

std::string nulJoined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator is added as a character; as a string literal it would end at once and add
        // nothing.
        if (i != 0) out += '\0';
        out += parts[i];
    }
    return out;
}

TEST_F(LibraryFixture, ManifestsAssetsRevisionsAndDrawings) {
    const fs::path folder = temp / "decks" / "d";
    writeLibraryText(temp / "outside.png", "outside");
    writeLibraryText(folder / "assets" / "in.png", "inside");
    // A folder with a picture's name and a link that leads out of the deck folder both have to
    // count as missing assets.
    fs::create_directories(folder / "assets" / "dir.png");
    fs::create_symlink(temp / "outside.png", folder / "assets" / "out.png");
    const std::string text = deckText(
        "![a](assets/in.png) ![b](assets/out.png) ![c](assets/dir.png)\n\n---\n\n"
        "<!-- id: pic -->\n![v](assets/v.svg)\n\n---\n\n<!-- id: two -->\n"
        "```d2\na -> b\n```\n\n```d2\na -> b\n```\n");
    writeLibraryText(folder / "deck.md", text);
    writeLibraryText(folder / "assets" / "v.svg", "<svg/>");

    auto renderer = std::make_shared<FixedPdfRenderer>(temp / "fixed.pdf");
    PresentationLibrary& decks = library(renderer);
    const std::string id = run(decks.registerDeck(folder.string(), std::nullopt, std::nullopt)).id;
    // Registering starts a build in the background. Waiting for it here keeps its drawings out of
    // the counters reset below.
    run(decks.builds());
    // Registered as UTF-8, then given a byte that is none.
    writeLibraryText(folder / "deck.md", text + "\xFF\n");
    renderer->drawings = 0;
    renderer->pictures = 0;
    PresentationManifest manifest = run(decks.manifest(id));

    // The byte 0xFF is not valid UTF-8 and is read as the replacement character, which takes three
    // bytes.
    EXPECT_EQ(manifest.text, text + "\xEF\xBF\xBD\n");
    // The text hash covers the file's raw bytes and not the repaired text, so it can be compared
    // with the file when a save comes in.
    EXPECT_EQ(manifest.textHash, systemSha256(text + "\xFF\n"));
    // Of the four pictures named only in.png and v.svg are listed; the link and the folder are
    // left out.
    ASSERT_EQ(manifest.assets.size(), 2u);
    EXPECT_EQ(manifest.assets[0].path, "assets/in.png");
    EXPECT_EQ(manifest.assets[0].sha256, systemSha256("inside"));
    EXPECT_EQ(manifest.assets[0].size, 6);
    EXPECT_EQ(manifest.assets[1].path, "assets/v.svg");
    EXPECT_EQ(renderer->drawings, 1);  // two equal drawings: one call
    EXPECT_EQ(renderer->pictures, 1);
    ASSERT_TRUE(manifest.rendered);
    ASSERT_EQ(manifest.rendered->size(), 2u);
    EXPECT_EQ(manifest.rendered->at(0).key, "d2:" + systemSha256("a -> b"));
    EXPECT_EQ(manifest.rendered->at(0).smallestText, 12);
    EXPECT_EQ(manifest.rendered->at(1).key, "assets/v.svg");
    EXPECT_EQ(manifest.rendered->at(1).sha256, systemSha256("%PDF-1.4 fixed"));
    // The picture is named twice: the SVG as an asset, its PDF as a rendered output.
    std::vector<std::string> keys;
    // Assets come first, then rendered outputs, and the same key may appear in both parts.
    for (const PresentationManifest::File& file : manifest.files())
        keys.push_back(file.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"assets/in.png", "assets/v.svg",
                                              "d2:" + systemSha256("a -> b"), "assets/v.svg"}));

    // The revision, recomputed from its parts: the base revision, then each output.
    const std::string base = systemSha256(
        nulJoined({"deck", systemSha256(manifest.text), PresentationTheme::technical().hash(),
                   "assets/dir.png=missing", "assets/in.png=" + systemSha256("inside"),
                   "assets/out.png=missing", "assets/v.svg=" + systemSha256("<svg/>")}));
    // The base revision covers the repaired text, the theme and all four references, including the
    // two missing ones. Adding the output digests means a drawing that turns out differently gives
    // a new revision though the deck is the same.
    EXPECT_EQ(manifest.revision,
              systemSha256(nulJoined(
                  {base, "d2:" + systemSha256("a -> b") + "=" + systemSha256("%PDF-1.4 fixed"),
                   "assets/v.svg=" + systemSha256("%PDF-1.4 fixed")})));
    // The drawing's slot offered the content area of its slide.
    ASSERT_TRUE(renderer->lastSize);
    EXPECT_EQ(renderer->lastSize->width, 1728);

    // The snapshot: each stored copy is named by its digest, the picture's name maps to the PDF.
    std::optional<corvane::core::PresentationSnapshot> snapshot = decks.snapshot(manifest.revision);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->text, manifest.text);
    // Four files share three names: v.svg stands for both the picture and its PDF, and the map
    // keeps the PDF, so the display gets the drawn form.
    EXPECT_EQ(snapshot->assets.size(), 3u);
    EXPECT_EQ(fs::path(snapshot->assets.at("assets/v.svg")).filename(),
              systemSha256("%PDF-1.4 fixed"));
    const fs::path store = temp / "Library" / "Snapshots" / "assets";
    for (const auto& item : fs::directory_iterator(store)) {
        // A stored copy is named by the hash of its content, so equal files are stored once and a
        // damaged one can be recognised.
        EXPECT_EQ(systemSha256(libraryText(item.path())), item.path().filename().string());
        EXPECT_EQ(libraryMode(item.path()), 0600u);
    }
    EXPECT_EQ(libraryMode(store), 0700u);
    EXPECT_EQ(libraryMode(temp / "Library" / "Snapshots"), 0700u);
    const fs::path snapshotFile = temp / "Library" / "Snapshots" / (manifest.revision + ".json");
    EXPECT_EQ(libraryMode(snapshotFile), 0600u);
    // Remembered before the next build, which has the same revision and so must leave the snapshot
    // file in place.
    const ino_t inode = inodeOf(snapshotFile);
    EXPECT_EQ(run(decks.manifest(id)).revision, manifest.revision);  // built again: same revision
    EXPECT_EQ(inodeOf(snapshotFile), inode);                         // and no second write

    // A rewrite of the same size under the same modification time is hashed again.
    const fs::file_time_type modified = fs::last_write_time(folder / "assets" / "in.png");
    // "INSIDE" has six bytes like "inside", and the old time is put back afterwards. Size and
    // modification time then look unchanged, so a kept digest that relied on these two alone would
    // be stale.
    writeLibraryText(folder / "assets" / "in.png", "INSIDE");
    fs::last_write_time(folder / "assets" / "in.png", modified);
    EXPECT_EQ(run(decks.manifest(id)).assets[0].sha256, systemSha256("INSIDE"));

    // A revision becomes part of a file name under Snapshots. An empty one, or one with a slash
    // that could lead to another folder, must give no snapshot.
    for (std::string_view revision :
         {std::string_view(""), std::string_view("../x"), std::string_view("a/b")})
        EXPECT_FALSE(decks.snapshot(revision)) << revision;
    // The snapshot's JSON is still there but one stored copy is not. The answer is then no
    // snapshot at all, never one with a picture missing.
    fs::remove(store / systemSha256("inside"));
    EXPECT_FALSE(decks.snapshot(manifest.revision));
}

TEST_F(LibraryFixture, DrawingProblemsAndAMissingRenderer) {
    const fs::path folder = temp / "decks" / "d";
    std::string body;
    for (int line = 5; line < 19; ++line)
        body += "text\n";
    // The drawing's source starts on deck line 20.
    writeLibraryText(folder / "deck.md",
                     deckText(body + "```d2\nproblem\n```\n\n```d2\nx\n```\n\n```d2\nx\n```"));
    auto renderer = std::make_shared<FixedPdfRenderer>(temp / "fixed.pdf");
    PresentationLibrary& drawing = library(renderer);
    const std::string id =
        run(drawing.registerDeck(folder.string(), std::nullopt, std::nullopt)).id;
    std::vector<PresentationIssue> diagrams;
    for (const PresentationIssue& issue : run(drawing.manifest(id)).issues) {
        if (issue.code == "diagram") diagrams.push_back(issue);
    }
    ASSERT_EQ(diagrams.size(), 2u);
    EXPECT_EQ(diagrams[0].message, "D2: bad");
    EXPECT_EQ(diagrams[0].line, 22);
    EXPECT_EQ(diagrams[1].message, "D2: worse");
    EXPECT_EQ(diagrams[1].line, 20);

    // A library without a renderer, over the same registry and so with the same deck ID.
    PresentationLibrary& blind = library();
    std::vector<std::int64_t> lines;
    for (const PresentationIssue& issue : run(blind.manifest(id)).issues) {
        if (issue.code != "diagram-unavailable") continue;
        EXPECT_EQ(issue.message, "This computer cannot draw D2 diagrams.");
        lines.push_back(issue.line.value_or(0));
    }
    // Equal drawings share one rendering, but each still gets its own issue, so the author sees
    // every place concerned.
    EXPECT_EQ(lines, (std::vector<std::int64_t>{20, 24, 28}));
}

TEST_F(LibraryFixture, RemovingMovesAPureDeckFolderToTheTrash) {
    // Copied into a string, because the pointer from getenv may no longer hold the old value after
    // setenv. The variable is redirected so that the trash lies in the temporary folder and not in
    // the user's own.
    const std::optional<std::string> saved =
        std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME"))
                                     : std::nullopt;
    ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    PresentationLibrary& decks = library();
    const fs::path pure = temp / "decks" / "pure";
    const fs::path mixed = temp / "decks" / "mixed";
    const std::string pureID =
        run(decks.create(pure.string(), "P", std::nullopt, std::nullopt, std::nullopt)).id;
    const std::string mixedID =
        run(decks.create(mixed.string(), "M", std::nullopt, std::nullopt, std::nullopt)).id;
    // One file that doesn't belong to the deck is enough to keep the whole folder out of the
    // trash.
    writeLibraryText(mixed / "notes.txt", "mine");

    // The result tells whether the folder was moved. The info file beside the moved folder belongs
    // to the desktop trash layout and is what lets a trash program restore it.
    EXPECT_TRUE(run(decks.remove(pureID, true)));
    EXPECT_FALSE(fs::exists(pure));
    EXPECT_TRUE(fs::exists(temp / "data" / "Trash" / "files" / "pure" / "deck.md"));
    EXPECT_TRUE(fs::exists(temp / "data" / "Trash" / "info" / "pure.trashinfo"));
    // False means that the files stay where they are; the deck is taken off the list all the same.
    EXPECT_FALSE(run(decks.remove(mixedID, true)));
    EXPECT_TRUE(fs::exists(mixed / "deck.md"));
    EXPECT_TRUE(run(decks.list()).empty());
    EXPECT_EQ(refusal(decks.remove(mixedID)), "No registered presentation has that ID.");
    EXPECT_FALSE(PresentationLibrary::isDeckFolder(mixed, mixed / "other.md"));
    // Environment variables belong to the whole process, so the old value, or its absence, is
    // restored for the tests that follow.
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

// A fake renderer whose drawings of "slow" wait until `together` of them are drawn at once (at
// most a minute), and answer a problem when they never are.
class GatheringRenderer : public FixedPdfRenderer {
  public:
    GatheringRenderer(fs::path pdf, int together)
        : FixedPdfRenderer(std::move(pdf)), together_(together) {}
    asio::awaitable<PresentationRenderResult> renderDrawing(
        std::string source, fs::path folder, std::map<std::string, std::string> colors,
        std::optional<corvane::core::PresentationArea> size,
        PresentationDrawingRank rank) override {
        // Other drawings are answered straight away and don't count towards the gathering.
        if (source.find("slow") == std::string::npos)
            co_return co_await FixedPdfRenderer::renderDrawing(source, folder, colors, size, rank);
        // Blocking, as the real renderer's children are, but on a thread of its own.
        auto gathered = std::make_shared<std::promise<bool>>();
        std::future<bool> met = gathered->get_future();
        std::thread([this, gathered] {
            std::unique_lock lock(gatherMutex_);
            // The count only grows. With together_ at 3 the first two callers wait, the third
            // wakes them all, and a later slow drawing passes immediately.
            ++waiting_;
            arrived_.notify_all();
            // The wait gives up the lock while it sleeps, so other drawings can arrive. The
            // promise receives true if the number was reached and false after a minute.
            gathered->set_value(arrived_.wait_for(lock, std::chrono::minutes(1),
                                                  [this] { return waiting_ >= together_; }));
        }).detach();
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        // Polls with a short timer instead of blocking on the future. Blocking would stop the
        // executor's only thread, and the drawings being waited for could never start.
        while (met.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            asio::steady_timer tick(executor, std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
        }
        // A drawing that never met the others returns a problem, which appears as an error in the
        // deck's summary, so a library that draws one deck at a time fails the test instead of
        // hanging.
        if (!met.get())
            co_return PresentationRenderResult{
                std::nullopt, std::nullopt, {{1, 1, "drawn one at a time"}}};
        co_return co_await FixedPdfRenderer::renderDrawing(source, folder, colors, size, rank);
    }

  private:
    int together_;
    std::mutex gatherMutex_;
    std::condition_variable arrived_;
    int waiting_ = 0;
};

// A fake renderer whose drawings wait until the test releases them.
class HeldRenderer : public FixedPdfRenderer {
  public:
    using FixedPdfRenderer::FixedPdfRenderer;
    asio::awaitable<PresentationRenderResult> renderDrawing(
        std::string source, fs::path folder, std::map<std::string, std::string> colors,
        std::optional<corvane::core::PresentationArea> size,
        PresentationDrawingRank rank) override {
        corvane::Gate<bool> held;
        {
            std::lock_guard lock(holding_);
            // Takes the gate in use at the moment of arrival, under the lock. A release opens that
            // gate and may set up another, so each drawing belongs to exactly one round.
            held = held_;
            ++waiting_;
            ranks_.push_back(rank);
            arrived_.notify_all();
        }
        // Waits after the lock is given up; release() needs the same lock and could otherwise
        // never open the gate.
        co_await corvane::awaitGate(held);
        co_return co_await FixedPdfRenderer::renderDrawing(source, folder, colors, size, rank);
    }
    // Lets the drawings waiting now go on, once one is (a build started a moment ago may not
    // have reached its drawing yet); later ones wait again. `forGood` lets every drawing go on
    // at once, now and later.
    void release(bool forGood = false) {
        std::unique_lock lock(holding_);
        if (!forGood) {
            EXPECT_TRUE(arrived_.wait_for(lock, std::chrono::minutes(1), [&] {
                return waiting_ > 0;
            })) << "no drawing came to be released";
        }
        // Everything counted so far is let go by the next line, so the count starts again for the
        // new round.
        waiting_ = 0;
        held_.complete(true);
        // A new gate holds the drawings that come later. With forGood the opened gate stays, and
        // later arrivals pass straight through it.
        if (!forGood) held_ = corvane::Gate<bool>();
    }
    // Whether `count` drawings come to wait at once (within a minute).
    bool heldAtOnce(int count) {
        std::unique_lock lock(holding_);
        return arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return waiting_ >= count; });
    }
    // Whether a drawing waiting now was asked for by a request someone waits for.
    bool anyAwaited() {
        // The ranks of all drawings so far are kept, finished ones too, and each is asked for its
        // present state, which can change after the drawing was requested.
        std::lock_guard lock(holding_);
        return std::any_of(ranks_.begin(), ranks_.end(),
                           [](const PresentationDrawingRank& rank) { return rank.awaited(); });
    }

  private:
    std::mutex holding_;
    std::condition_variable arrived_;
    int waiting_ = 0;                             // drawings waiting on held_
    std::vector<PresentationDrawingRank> ranks_;  // of each drawing asked for
    corvane::Gate<bool> held_;
};

// Lets every drawing of the renderer go on when the test ends, however it ends, so that the
// library's builds end before it is destroyed.
struct ReleasedAtTheEnd {
    HeldRenderer& renderer;
    ~ReleasedAtTheEnd() { renderer.release(true); }
};

TEST_F(LibraryFixture, ListsAndRegistrationsAnswerWhileTheirDrawingsAreHeld) {
    auto renderer = std::make_shared<HeldRenderer>(temp / "fixed.pdf");
    // Declared after the renderer, so it is destroyed before it and also before the fixture shuts
    // down. A test that stops at a failed assertion then leaves no build waiting at a closed gate.
    const ReleasedAtTheEnd released{*renderer};
    PresentationLibrary& decks = library(renderer);
    const fs::path folder = temp / "decks" / "d";
    const std::string text =
        deckText("# D\n\n![p](assets/missing.png)\n\n```d2\nproblem\n```", "title: Held\n");
    writeLibraryText(folder / "deck.md", text);

    // What the text alone says: the missing picture counts, the drawing not yet.
    const PresentationDeckSummary registered =
        run(decks.registerDeck(folder.string(), std::nullopt, std::nullopt));
    EXPECT_EQ(registered.title, "Held");
    EXPECT_EQ(registered.slides, 1);
    EXPECT_EQ(registered.textHash, systemSha256(text));
    // No build has finished, so there is no revision yet; an empty one marks a summary made from
    // the text alone.
    EXPECT_EQ(registered.revision, "");
    EXPECT_EQ(registered.errors, 1);
    EXPECT_EQ(run(decks.list()), std::vector<PresentationDeckSummary>{registered});

    renderer->release();
    run(decks.builds());
    const std::vector<PresentationDeckSummary> drawn = run(decks.list());
    ASSERT_EQ(drawn.size(), 1u);
    // The missing picture gives one error and the problem drawing two, 1 + 2 = 3.
    EXPECT_EQ(drawn[0].errors, 3);  // and the drawing's two problems
    EXPECT_EQ(drawn[0].revision.size(), 64u);

    // A new text is listed with the last summary built until its own is.
    const std::string edited = deckText("# E\n\n```d2\na -> b\n```", "title: Edited\n");
    writeLibraryText(folder / "deck.md", edited);
    // The file already has the new text, but the list prefers the complete older summary to a
    // partial one of the new text, so title and counts don't flicker.
    EXPECT_EQ(run(decks.list()), drawn);
    EXPECT_EQ(run(decks.registerDeck(folder.string(), std::nullopt, std::nullopt)), drawn[0]);
    // The release waits until a drawing has arrived, so it can't run ahead of the build that the
    // last calls started.
    renderer->release();
    run(decks.builds());
    const std::vector<PresentationDeckSummary> redrawn = run(decks.list());
    ASSERT_EQ(redrawn.size(), 1u);
    EXPECT_EQ(redrawn[0].title, "Edited");
    EXPECT_EQ(redrawn[0].textHash, systemSha256(edited));
    EXPECT_EQ(redrawn[0].errors, 0);
}

// A deck's drawings are asked for beside each other, three at once. A manifest that may wait a
// while is answered then with a warning for each drawing still under way, is kept neither as the
// deck's summary nor as a snapshot, and leaves the rest drawing behind the requests; a manifest
// that waits for its drawings is complete.
TEST_F(LibraryFixture, AManifestThatMayWaitAWhileNamesTheDrawingsStillUnderWay) {
    auto held = std::make_shared<HeldRenderer>(temp / "fixed.pdf");
    const ReleasedAtTheEnd heldAtTheEnd{*held};
    PresentationLibrary& slow = library(held);
    const fs::path folder = temp / "decks" / "d";
    std::string text = "# D\n";
    for (const char* source : {"a -> b", "c -> d", "e -> f", "g -> h"})
        text += "\n```d2\n" + std::string(source) + "\n```\n";
    writeLibraryText(folder / "deck.md", deckText(text));
    // Its background build's drawings are held too.
    const std::string deck = run(slow.registerDeck(folder.string(), std::nullopt, std::nullopt)).id;
    // Taken before the manifest is asked for, to show later that an incomplete manifest didn't
    // replace the summary.
    const std::vector<PresentationDeckSummary> before = run(slow.list());
    const PresentationManifest waited = run(slow.manifest(deck, std::chrono::milliseconds(100)));
    // Three of the four drawings reach the renderer; the fourth has to wait for one of them to
    // finish.
    EXPECT_TRUE(held->heldAtOnce(3));
    std::vector<std::int64_t> pending;
    for (const PresentationIssue& issue : waited.issues) {
        if (issue.code != corvane::core::pendingDrawingCode) continue;
        EXPECT_EQ(issue.severity, PresentationIssue::Severity::warning);
        EXPECT_EQ(issue.message, "This diagram is still being drawn; ask again in a moment.");
        pending.push_back(issue.line.value_or(0));
    }
    // The fourth drawing is named too although the renderer hasn't been asked for it yet: pending
    // means not finished, not merely started.
    EXPECT_EQ(pending, (std::vector<std::int64_t>{8, 12, 16, 20}));
    EXPECT_FALSE(waited.rendered);
    // A snapshot is stored under its revision, and one without its drawings would leave the
    // display with gaps.
    EXPECT_FALSE(fs::exists(temp / "Library" / "Snapshots" / (waited.revision + ".json")));
    // Nobody waits for them now: the drawings go on behind the requests.
    EXPECT_FALSE(held->anyAwaited());
    EXPECT_EQ(run(slow.list()), before);

    // Opens the gate for good, because the fourth drawing arrives only after another has finished
    // and would be held again by a new gate.
    held->release(true);
    // Without a time limit the call waits for all four drawings, and this manifest is the one
    // stored as a snapshot.
    const PresentationManifest complete = run(slow.manifest(deck));
    for (const PresentationIssue& issue : complete.issues)
        EXPECT_NE(issue.code, corvane::core::pendingDrawingCode) << issue.message;
    ASSERT_TRUE(complete.rendered);
    EXPECT_EQ(complete.rendered->size(), 4u);
    EXPECT_TRUE(fs::exists(temp / "Library" / "Snapshots" / (complete.revision + ".json")));
}

TEST_F(LibraryFixture, ListsAnswerKeptSummariesUntilWhatTheirBuildReadChanges) {
    auto renderer = std::make_shared<FixedPdfRenderer>(temp / "fixed.pdf");
    PresentationLibrary& decks = library(renderer);
    std::vector<fs::path> folders;
    for (int i = 0; i < 4; ++i) {
        folders.push_back(temp / "decks" / ("d" + std::to_string(i)));
        // Each picture holds nine bytes, which lets a later change swap in other content of the
        // same size.
        writeLibraryText(folders.back() / "assets" / "p.png", "picture " + std::to_string(i));
        writeLibraryText(folders.back() / "deck.md",
                         deckText("# D" + std::to_string(i) + "\n\n![p](assets/p.png)\n\n```d2\n" +
                                  (i == 3 ? "problem" : "a -> b") + "\n```"));
    }
    // Registering draws only the deck registered, after its answer: that says what the text
    // alone says.
    for (const fs::path& folder : folders) {
        const int before = renderer->drawings;
        const PresentationDeckSummary registered =
            run(decks.registerDeck(folder.string(), std::nullopt, std::nullopt));
        EXPECT_EQ(registered.errors, 0) << folder;
        EXPECT_EQ(registered.revision, "") << folder;
        // Without this wait the drawing might not have been counted yet, or might be counted for
        // the next deck.
        run(decks.builds());
        EXPECT_EQ(renderer->drawings - before, 1) << folder;
    }
    renderer->drawings = 0;
    const std::vector<PresentationDeckSummary> first = run(decks.list());
    ASSERT_EQ(first.size(), 4u);
    // A failed drawing is part of what is kept: its two problems are answered from the summary,
    // and the renderer isn't asked again at each list.
    EXPECT_EQ(first[3].errors, 2);  // the failed drawing, answered without drawing it again
    EXPECT_EQ(renderer->drawings, 0);
    EXPECT_EQ(libraryMode(temp / "Library" / "summaries.json"), 0600u);

    // After a restart the stored summaries answer.
    PresentationLibrary& restarted = library(renderer);
    // A new library has nothing in memory, so equal answers without a drawing have to come from
    // summaries.json.
    EXPECT_EQ(run(restarted.list()), first);
    EXPECT_EQ(renderer->drawings, 0);

    // Each change builds again only the decks whose build read what changed.
    struct Change {
        std::string what;
        std::function<void()> make;
        std::vector<int> rebuilt;
        bool revised = true;  // whether the rebuilt decks' revisions change
    };
    // The first four changes touch one deck each. A theme file or the renderer's dependencies may
    // concern any deck, so all four are built again; since the drawn result comes out equal, their
    // revisions stay as they were.
    const std::vector<Change> changes = {
        {"a picture of the same size",
         [&] { writeLibraryText(folders[1] / "assets" / "p.png", "picture X"); },
         {1}},
        {"a picture removed", [&] { fs::remove(folders[2] / "assets" / "p.png"); }, {2}},
        {"a picture put back",
         [&] { writeLibraryText(folders[2] / "assets" / "p.png", "back"); },
         {2}},
        {"the deck text",
         [&] { writeLibraryText(folders[0] / "deck.md", deckText("# New\n\n```d2\nx\n```")); },
         {0}},
        {"a theme file added",
         [&] { writeLibraryText(temp / "Library" / "Themes" / "mine.json", "{}"); },
         {0, 1, 2, 3},
         false},
        {"what the drawings depend on",
         [&] { renderer->dependOn("version 2"); },
         {0, 1, 2, 3},
         false},
    };
    std::vector<PresentationDeckSummary> before = first;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        renderer->drawings = 0;
        // Answered at once with the summaries last built, while the decks are built again.
        EXPECT_EQ(run(restarted.list()), before);
        // The list above has only started the rebuilding. Waiting here makes the count below
        // complete and lets the next list show the new summaries.
        run(restarted.builds());
        // Each deck has one drawing, so the number of drawings equals the number of decks built
        // again.
        EXPECT_EQ(renderer->drawings, int(change.rebuilt.size()));
        const std::vector<PresentationDeckSummary> after = run(restarted.list());
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t deck = 0; deck < after.size(); ++deck) {
            const bool rebuilt = std::find(change.rebuilt.begin(), change.rebuilt.end(),
                                           int(deck)) != change.rebuilt.end();
            if (rebuilt && change.revised) {
                EXPECT_NE(after[deck].revision, before[deck].revision) << deck;
            } else {
                // Compares the whole summary, so a deck that was not built again, or was built
                // with the same outcome, may not differ in any field.
                EXPECT_EQ(after[deck], before[deck]) << deck;
            }
        }
        // Answered from what is kept once more.
        renderer->drawings = 0;
        EXPECT_EQ(run(restarted.list()), after);
        EXPECT_EQ(renderer->drawings, 0);
        // The changes build on each other, so the next one is compared with the state this one
        // leaves.
        before = after;
    }

    // Kept summaries that cannot be read are built again; meanwhile each deck is listed as its
    // text says, its drawing not yet counted.
    writeLibraryText(temp / "Library" / "summaries.json", "[not json");
    renderer->drawings = 0;
    PresentationLibrary& fresh = library(renderer);
    const std::vector<PresentationDeckSummary> textOnly = run(fresh.list());
    ASSERT_EQ(textOnly.size(), before.size());
    for (std::size_t deck = 0; deck < before.size(); ++deck) {
        // Text hash and slide count come from the deck file alone and are right at once; the
        // revision needs a finished build.
        EXPECT_EQ(textOnly[deck].textHash, before[deck].textHash) << deck;
        EXPECT_EQ(textOnly[deck].slides, before[deck].slides) << deck;
        EXPECT_EQ(textOnly[deck].revision, "") << deck;
    }
    // Deck 2 has its picture back and so no error. Deck 3 would have two from its failing drawing,
    // which aren't known until it is drawn again.
    EXPECT_EQ(textOnly[2].errors, 0);
    EXPECT_EQ(textOnly[3].errors, 0);
    run(fresh.builds());
    // The rebuilt summaries equal those from before the file was damaged, so losing it costs one
    // drawing per deck and no information.
    EXPECT_EQ(run(fresh.list()), before);
    EXPECT_EQ(renderer->drawings, 4);
}

TEST_F(LibraryFixture, ListsBuildSlowDecksAtOnce) {
    // Three slow decks that only finish when drawn together, and two fast ones numbered 3 and 4.
    constexpr int slow = 3;
    auto renderer = std::make_shared<GatheringRenderer>(temp / "fixed.pdf", slow);
    // Registered without a renderer, then drawn after one list.
    PresentationLibrary& decks = library();
    for (int i = 0; i < slow + 2; ++i) {
        const fs::path folder = temp / "decks" / ("s" + std::to_string(i));
        writeLibraryText(folder / "deck.md",
                         deckText("```d2\n" + std::string(i < slow ? "slow" : "fast") + "\n```"));
        run(decks.registerDeck(folder.string(), std::nullopt, std::nullopt));
    }
    // Lets the builds without a renderer finish first, so that each deck has a stored summary with
    // one error for the next library to start from.
    run(decks.builds());
    PresentationLibrary& drawing = library(renderer);
    // The slow decks, whose drawings the renderer holds until all are asked for, are listed as
    // they were last built (drawing unavailable); a fast deck may already be built again.
    for (const PresentationDeckSummary& summary : run(drawing.list()))
        if (summary.path.find("/s" + std::to_string(slow + 1)) == std::string::npos &&
            summary.path.find("/s" + std::to_string(slow)) == std::string::npos)
            EXPECT_EQ(summary.errors, 1) << summary.path;
    // Ends only when the slow drawings have met. Were the decks built one after another, the first
    // would wait its full minute and come back with a problem.
    run(drawing.builds());
    const std::vector<PresentationDeckSummary> listed = run(drawing.list());
    ASSERT_EQ(listed.size(), std::size_t(slow + 2));
    for (const PresentationDeckSummary& summary : listed)
        EXPECT_EQ(summary.errors, 0) << summary.path;
}

TEST_F(LibraryFixture, StartingRemovesTheLibrarysLeftoverTemporaries) {
    PresentationLibrary& decks = library();
    const fs::path folder = temp / "decks" / "d";
    const std::string id =
        run(decks.create(folder.string(), "T", std::nullopt, std::nullopt, std::nullopt)).id;
    // Building the manifest writes a snapshot, so the snapshot folders exist and the revision
    // gives a real file name for the temporaries below.
    const std::string revision = run(decks.manifest(id)).revision;
    const fs::path snapshots = temp / "Library" / "Snapshots";
    ASSERT_TRUE(fs::exists(snapshots / (revision + ".json")));
    // One temporary for each kind of file the library writes: deck, registry, summaries, snapshot
    // and stored copy. The names come from the library's own naming function, so the test follows
    // if the pattern changes.
    std::vector<fs::path> leftovers = {
        folder / corvane::files::temporaryNameFor(folder / "deck.md"),
        temp / "Library" / corvane::files::temporaryNameFor(temp / "Library" / "registry.json"),
        temp / "Library" / corvane::files::temporaryNameFor(temp / "Library" / "summaries.json"),
        snapshots / corvane::files::temporaryNameFor(snapshots / (revision + ".json")),
        snapshots / "assets" / corvane::files::temporaryNameFor(snapshots / "assets" / revision),
    };
    // Not the library's: kept.
    const std::vector<fs::path> others = {folder / ".notes.tmp", folder / ".deck.md.tmp",
                                          temp / "Library" / ".registry.json.x.tmp"};
    for (const fs::path& path : leftovers)
        writeLibraryText(path, "half");
    for (const fs::path& path : others)
        writeLibraryText(path, "mine");
    // Constructing the library is enough, and the removal is finished when the constructor
    // returns, since the checks follow without running any operation. The deck's folder can only
    // be known to it from the registry.
    library();
    for (const fs::path& path : leftovers)
        EXPECT_FALSE(fs::exists(path)) << path;
    for (const fs::path& path : others)
        EXPECT_TRUE(fs::exists(path)) << path;
}

TEST(PresentationLibraryRecords, FilesErrorsAndJSON) {
    PresentationManifest manifest;
    manifest.assets = {{"a.png", 1, "x"}, {"b.svg", 2, "y"}};
    // With rendered unset, the files are just the assets.
    EXPECT_EQ(manifest.files().size(), 2u);
    manifest.rendered =
        std::vector<PresentationManifest::Rendered>{{"b.svg", "/p.pdf", 3, "z", {}}};
    std::vector<PresentationManifest::File> files = manifest.files();
    ASSERT_EQ(files.size(), 3u);
    // The rendered output is added after the assets under the same key b.svg, and its path on this
    // computer is not passed on.
    EXPECT_EQ(files[2], (PresentationManifest::File{"b.svg", "z", 3}));

    const std::string text = corvane::json::encode(manifest, corvane::core::libraryEncodeOptions);
    // The library's encoding writes the slash as \/, while the plain encoding used for the entry
    // below leaves it as it is. Decoding gives the same manifest back.
    EXPECT_NE(text.find(R"("file":"\/p.pdf")"), std::string::npos);
    EXPECT_EQ(corvane::json::decode<PresentationManifest>(text), manifest);
    // Unset optional fields are left out of the JSON and not written as null.
    EXPECT_EQ(corvane::json::encode(PresentationLibrary::Entry{"i", "/f", {}, {}}),
              R"({"id":"i","file":"/f"})");
    // The text has no errors field. That count is required, so decoding fails rather than
    // reporting a deck without errors.
    EXPECT_THROW(corvane::json::decode<PresentationDeckSummary>(
                     R"({"id":"i","path":"p","slides":0,"revision":"","warnings":0})"),
                 corvane::json::DecodeError);
    EXPECT_EQ(PresentationLibraryError::notADeck("/a/deck.md").what(),
              std::string("/a/deck.md is not a deck: its front matter needs “deck: 1”."));
    // Equality includes the path and not only the kind of error.
    EXPECT_NE(PresentationLibraryError::notADeck("/a"), PresentationLibraryError::notADeck("/b"));
    EXPECT_EQ(PresentationLibraryError::notFound(), PresentationLibraryError::notFound());
}

}  // namespace
