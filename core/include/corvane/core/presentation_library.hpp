// The deck library: the register of slide decks on this machine that agents and the phone may
// open, edit and present. A deck is a folder anywhere on the machine whose text is one Markdown
// file, normally "deck.md". The library gives each registered deck a stable id, creates decks from
// a template, lists them, replaces a deck's text only against the digest of the text the writer
// last read (with replay protection by request id), removes decks (a pure deck folder optionally
// to the Trash), and offers the themes decks may name.
//
// Every read of a deck builds its manifest: the text and its digest, every file the deck uses
// inside its folder with size and digest, the theme, the issues, the drawings the renderer made,
// and a revision that changes with any of these. Each revision described is kept as a private
// snapshot (its text, theme and content-addressed copies of its files), so it stays showable
// after the deck changes.
//
// A deck's drawings are asked for several at once. Those of a request someone waits for (a manifest
// or a save) come before those of a background build, and a request that says how long it may
// wait for them is answered by then with what is drawn: each drawing still under way is named by
// a warning (pendingDrawingCode), and that manifest is neither kept as the deck's summary nor as
// a snapshot. The drawings go on, in the background, for the next ask.
//
// A list answers at once, from what is known without drawing: each deck's summary from the last
// build of it, which holds while every file that build read is as it was then (size, modification
// and change times, inode; a file missing then is missing still) and the renderer reports the same
// inputs for its drawings. A deck whose build no longer holds is listed with that last summary
// while it is built again in the background, several at once; a deck never built yet with what its
// text alone says. A registration answers the same way. So one slow drawing holds up no answer:
// what it changes arrives with the next list, or at once with the deck's manifest, which is always
// built whole. The summaries are kept in "summaries.json", so a list after a restart builds
// nothing that has not changed.
//
// The library folder holds "registry.json", "summaries.json", "Themes" (theme files, read only)
// and "Snapshots"; what the library writes there is 0600 in folders of exactly 0700. At start
// the library removes what a crash of its own writes left: temporaries of the registry, the
// summaries, the snapshots and the registered decks' files.
#pragma once

#include <sys/types.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/presentation_library_records.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/clock.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/sync.hpp"
#include "corvane/platform/thread_pool.hpp"

namespace corvane::core {

struct PresentationDeck;

// How soon drawings are wanted: by a request someone waits for (awaited), or by a build in the
// background. Copies share one rank, which the library lowers once nobody waits any longer for
// what is left of a build.
class PresentationDrawingRank {
  public:
    explicit PresentationDrawingRank(bool awaited = true)
        : awaited_(std::make_shared<std::atomic<bool>>(awaited)) {}
    bool awaited() const noexcept { return awaited_->load(); }
    void set(bool awaited) const noexcept { awaited_->store(awaited); }

  private:
    std::shared_ptr<std::atomic<bool>> awaited_;
};

// Draws a deck's D2 drawings and converts its SVG pictures to PDF. Neither operation throws: a
// failure is an answer without `pdf`. Several manifest builds may call it at once, and a build
// asks for several of its drawings at once; `rank` tells how soon each is wanted.
class PresentationRendering {
  public:
    virtual ~PresentationRendering() = default;
    // A text that changes whenever something outside the deck's own text, theme and files that
    // its drawings in `folder` depend on changes (files the drawings import, the renderer
    // itself). Blocking; called on the library's pool, from any thread.
    virtual std::string dependencies(const std::filesystem::path& /*folder*/) const { return {}; }
    // `folder` is the deck folder (for files the drawing names), `colors` the theme's diagram
    // colours, `size` the area the drawing's slot offers, when the slide is known.
    virtual asio::awaitable<PresentationRenderResult> renderDrawing(
        std::string source, std::filesystem::path folder, std::map<std::string, std::string> colors,
        std::optional<PresentationArea> size, PresentationDrawingRank rank) = 0;
    virtual asio::awaitable<PresentationRenderResult> renderPicture(
        std::filesystem::path svg, PresentationDrawingRank rank) = 0;
    // From any thread, once the rank of drawings asked for has changed: what waits for the
    // renderer is to be looked at again.
    virtual void ranksChanged() {}
};

class PresentationLibrary : public Actor {
  public:
    using Entry = PresentationLibraryEntry;

    // The largest deck text, in bytes, that the library saves or reads.
    static constexpr std::size_t maximumTextBytes = 524288;
    static constexpr std::size_t maximumDataBytes = 16 * 1024 * 1024;
    static constexpr std::size_t maximumThemeBytes = 1024 * 1024;
    // Request ids of saves remembered for replays.
    static constexpr std::size_t rememberedSaves = 64;
    // The names a deck folder may hold for the library to move it to the Trash.
    static const std::array<std::string_view, 5> deckFolderItems;

    // Reads the registry and the kept summaries, and removes the library's leftover temporaries.
    // A missing registry starts empty; one that cannot be read or decoded also starts empty, and
    // its bytes are kept beside it as "registry.json.unreadable-<UTC time>" before the first
    // change writes a new one. Blocking reads run on `pool`, which must outlive the library.
    PresentationLibrary(const asio::any_io_executor& executor, std::filesystem::path folder,
                        std::shared_ptr<PresentationRendering> renderer, ElasticThreadPool& pool);
    // Waits for the builds under way, which end soon once the library is closed and its renderer
    // stopped: destroy it on another thread than its executor's, or once they have ended.
    ~PresentationLibrary();

    // From any thread: operations that end from now on fail (std::runtime_error) rather than
    // answer what a stopping renderer drew, and nothing built from now on is kept.
    void close() noexcept { closed_ = true; }

    const std::filesystem::path& folder() const noexcept { return folder_; }
    std::filesystem::path themesFolder() const { return folder_ / "Themes"; }

    // The folder of each entry's file, in registry order.
    asio::awaitable<std::vector<std::filesystem::path>> deckFolders();
    // One summary per entry, in registry order, without waiting for a build; a deck whose text
    // cannot be read is listed with one error and an empty revision.
    asio::awaitable<std::vector<PresentationDeckSummary>> list();
    // Decks built at once in the background.
    static constexpr std::size_t concurrentBuilds = 8;
    // The bytes of data files that builds hold at once to check them (each build reads its data
    // files one at a time and a row at a time): a build whose largest data file would pass it
    // waits until others are done with theirs, requests before background builds; a build alone
    // always goes.
    static constexpr std::size_t dataBytesAtOnce = 64 * 1024 * 1024;
    // Waits until the builds that lists and registrations started have ended.
    asio::awaitable<void> builds();
    // Registers the deck of `path` (its folder or its Markdown file), or claims it for a session,
    // and answers its summary as a list does.
    asio::awaitable<PresentationDeckSummary> registerDeck(std::string path,
                                                          std::optional<std::string> sessionID,
                                                          std::optional<std::string> provider);
    // Creates "<folder>/deck.md" from the template and registers it.
    asio::awaitable<PresentationDeckSummary> create(std::string folder, std::string title,
                                                    std::optional<std::string> theme,
                                                    std::optional<std::string> sessionID,
                                                    std::optional<std::string> provider);
    // Replaces the deck's text when its file's digest is `base`, or when `requestID` already
    // saved what the file holds; answers the manifest after the save. With `drawingWait`, the
    // manifest's drawings are waited for that long at most (see above).
    asio::awaitable<PresentationManifest> save(
        std::string id, std::string base, std::string text, std::optional<std::string> requestID,
        std::optional<std::chrono::milliseconds> drawingWait = std::nullopt);
    asio::awaitable<PresentationManifest> manifest(
        std::string id, std::optional<std::chrono::milliseconds> drawingWait = std::nullopt);
    // Of a deck's drawings, how many a build asks the renderer for at once.
    static constexpr std::size_t drawingsAtOnce = 3;
    asio::awaitable<void> remove(std::string id);
    // Moves the deck folder to the Trash when it holds nothing but deck items; answers whether it
    // did. The entry goes either way.
    asio::awaitable<bool> remove(std::string id, bool trashingFolder);
    // The id of the deck at that path, or the text itself when it is a registered id.
    asio::awaitable<std::optional<std::string>> id(std::string forPath);
    // The built-in themes, then those of the "Themes" folder in path order; a later theme of the
    // same name replaces an earlier one.
    std::vector<PresentationTheme> themes() const;
    // The stored snapshot of a revision (64 hexadecimal digits), when it and all its copies are
    // there.
    std::optional<PresentationSnapshot> snapshot(std::string_view revision) const;

    // The deck's Markdown file for a path: the "deck.md" of an existing folder, or a path ending
    // in ".md" in any case; refuses (invalidPath) anything else and relative paths.
    static std::filesystem::path deckFile(std::string_view path);
    // Whether `folder` is the folder of "deck.md" `file` and holds only deck items.
    static bool isDeckFolder(const std::filesystem::path& folder,
                             const std::filesystem::path& file);

    // Creates the folder with its parents (created ones 0700), then makes it exactly 0700
    // through a descriptor that follows no link; another user's folder is refused.
    static void privateDirectory(const std::filesystem::path& folder);
    // Replaces the file atomically with a new one created 0600, in a private folder.
    static void writePrivate(ByteView bytes, const std::filesystem::path& file);

  private:
    struct FileStamp {
        std::int64_t size = 0;
        timespec modified{};
        ino_t inode = 0;
        timespec changed{};
    };
    struct CachedDigest {
        FileStamp stamp;
        std::string sha256;
    };
    struct ResolvedAsset {
        std::string reference;
        std::filesystem::path file;  // links resolved, inside the deck folder
        FileStamp stamp;
    };
    struct Drawn {
        std::vector<PresentationManifest::Rendered> rendered;
        std::vector<PresentationIssue> issues;
        bool complete = true;  // no drawing pending
    };
    struct HashedFile {
        std::string sha256;
        std::int64_t size = 0;
    };
    // One file a build read, by the path it was read by (links followed), and its stamp then;
    // an empty stamp for a file that was missing.
    struct Input {
        std::string path;
        std::string stamp;
        bool operator==(const Input&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("path", &Input::path),
                              json::field("stamp", &Input::stamp)};
        }
    };
    // A deck's summary with what it was built from: the files, and the digest of the renderer's
    // dependencies for its drawings (empty without drawings).
    struct KnownSummary {
        std::vector<Input> inputs;
        std::string drawingInputs;
        PresentationDeckSummary summary;
        bool operator==(const KnownSummary&) const = default;
        static constexpr auto jsonFields() {
            using S = KnownSummary;
            return std::tuple{json::field("inputs", &S::inputs),
                              json::field("drawingInputs", &S::drawingInputs),
                              json::field("summary", &S::summary)};
        }
    };
    // A manifest with the deck it was built from and what the build read.
    struct Described;

    asio::awaitable<std::vector<std::filesystem::path>> deckFoldersOnStrand();
    asio::awaitable<std::vector<PresentationDeckSummary>> listOnStrand();
    asio::awaitable<PresentationDeckSummary> registerOnStrand(std::string path,
                                                              std::optional<std::string> sessionID,
                                                              std::optional<std::string> provider);
    asio::awaitable<PresentationDeckSummary> createOnStrand(std::string folder, std::string title,
                                                            std::optional<std::string> theme,
                                                            std::optional<std::string> sessionID,
                                                            std::optional<std::string> provider);
    asio::awaitable<PresentationManifest> saveOnStrand(
        std::string id, std::string base, std::string text, std::optional<std::string> requestID,
        std::optional<std::chrono::milliseconds> drawingWait);
    asio::awaitable<PresentationManifest> manifestOnStrand(
        std::string id, std::optional<std::chrono::milliseconds> drawingWait);
    asio::awaitable<void> removeOnStrand(std::string id);
    asio::awaitable<bool> removeTrashingOnStrand(std::string id, bool trashingFolder);
    asio::awaitable<std::optional<std::string>> idOnStrand(std::string forPath);
    asio::awaitable<void> buildsOnStrand();

    // The summaries of `entries`, in order, as a list answers them; starts the builds of those
    // whose kept summary no longer holds.
    asio::awaitable<std::vector<PresentationDeckSummary>> summaries(std::vector<Entry> entries);
    // What the deck's text alone says, before any build; throws what reading it throws. Blocking.
    PresentationDeckSummary textSummary(const Entry& entry) const;
    // Builds the entry's manifest in the background, unless that is under way or waiting; at most
    // `concurrentBuilds` run at once.
    void startBuild(const std::string& id);
    void startWaitingBuilds();
    asio::awaitable<void> build(std::string id);
    asio::awaitable<PresentationManifest> buildManifest(
        Entry entry, std::optional<std::chrono::milliseconds> drawingWait);
    // Keeps the build's summary for the entry, while it is registered and the library is open;
    // true when that changed what is kept.
    bool remember(const Entry& entry, const Described& described);
    static PresentationDeckSummary summaryOf(const Entry& entry, const Described& described);
    asio::awaitable<void> storeSummaries();
    void throwIfClosed() const;
    void removeLeftoverTemporaries() const;
    // `rank`: whether a request waits for the build, which then goes before background builds;
    // `drawingWait`: how long it waits for the drawings at most.
    asio::awaitable<Described> describe(Entry entry, PresentationDrawingRank rank,
                                        std::optional<std::chrono::milliseconds> drawingWait);
    // Holds `bytes` of the data budget for a build, once they fit (dataBytesAtOnce).
    asio::awaitable<void> holdData(std::size_t bytes, bool awaited);
    void releaseData(std::size_t bytes);
    // The deck's drawings, drawingsAtOnce at a time; those not drawn by `deadline` are named
    // as pending and go on drawing at a lowered rank.
    asio::awaitable<Drawn> render(const PresentationDeck& deck, const std::filesystem::path& folder,
                                  const PresentationTheme& theme,
                                  const std::map<std::string, std::string>& assets,
                                  PresentationDrawingRank rank,
                                  std::optional<MonotonicTime> deadline);
    // Digests of files through the cache, which only the strand touches; none for a file that
    // cannot be read.
    asio::awaitable<std::vector<std::optional<HashedFile>>> hash(
        std::vector<std::filesystem::path> files);
    asio::awaitable<std::vector<std::optional<HashedFile>>> hashStamped(
        std::vector<std::filesystem::path> files, std::vector<std::optional<FileStamp>> stamps);
    // Keeps the revision's private snapshot, once; every failure is silent.
    static void storeSnapshot(const PresentationManifest& manifest,
                              const std::map<std::string, std::filesystem::path>& resolved,
                              const std::filesystem::path& root,
                              const std::filesystem::path& snapshots);
    void writeRegistry();
    void rememberSave(const std::string& requestID, std::string digest);

    std::filesystem::path folder_;
    std::shared_ptr<PresentationRendering> renderer_;
    ElasticThreadPool& pool_;
    std::vector<Entry> entries_;
    std::map<std::string, CachedDigest> hashes_;
    std::map<std::string, std::string> saves_;   // request id → digest of the text it saved
    std::deque<std::string> saveOrder_;          // the remembered request ids, oldest first
    std::map<std::string, KnownSummary> known_;  // entry id → its last built summary
    // Builds are numbered as they start; entry id → the number of the build its summary is from.
    std::uint64_t describesStarted_ = 0;
    std::map<std::string, std::uint64_t> keptStarts_;
    bool keepUnreadableRegistry_ = false;
    std::atomic<bool> closed_ = false;
    // Background builds, touched on the strand: the ids built or waiting, those waiting in order,
    // how many run, and who waits for all to end.
    std::set<std::string> building_;
    std::deque<std::string> waitingBuilds_;
    std::size_t runningBuilds_ = 0;
    std::vector<Gate<bool>> buildsEnded_;
    // The data budget, touched on the strand: the bytes held, and the builds waiting for theirs,
    // requests first, each in the order it came.
    struct DataWaiter {
        std::size_t bytes = 0;
        bool awaited = false;
        Gate<bool> granted;
    };
    std::size_t dataBytesHeld_ = 0;
    std::deque<DataWaiter> dataWaiting_;
    // The builds started and not yet ended, for the destructor.
    std::mutex unfinishedMutex_;
    std::condition_variable unfinishedEnded_;
    std::size_t unfinished_ = 0;
};

}  // namespace corvane::core
