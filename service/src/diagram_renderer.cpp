// Deck drawings: the diagram program in one child, rsvg-convert in another, results cached.
#include "corvane/service/diagram_renderer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "corvane/platform/blocking.hpp"
#include "corvane/platform/confined_folder.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/service/drawing_svg.hpp"
#include "corvane/service/sentences.hpp"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

using Problem = core::PresentationRenderResult::Problem;

// The D2 package the diagram program drives; a new one draws everything anew.
constexpr std::string_view diagramPackageVersion = "@terrastruct/d2@0.1.33";
// The one font folder named in the fonts.conf that convert writes, so text in a drawing is
// converted with the fonts found here.
constexpr std::string_view dejaVuFolder = "/usr/share/fonts/truetype/dejavu";
// How long a conversion that ended at its time or memory limit is answered from the cache: the
// machine may have been busy, so it is tried again on the first ask after that.
constexpr std::chrono::minutes limitFailureKept{10};
// What rsvg-convert says when an allocation fails under its address-space limit.
constexpr std::string_view memoryFailureMarks[] = {"NoMemory", "NO_MEMORY", "out of memory",
                                                   "memory allocation"};

// The cache entry of a drawing: a drawn one beside its PDF and SVG, or the problems of one that
// could not be drawn.
struct CachedDrawing {
    // Zero stands for no size known: problemsOf and keptDrawing pass on just a value above zero
    // and otherwise leave the result's field unset.
    std::int64_t smallestText = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string engine;
    std::string direction;
    // A filled list is what marks the entry as a failure. keptDrawing then answers with the
    // problems and does not look for a PDF or SVG, so a drawn entry must leave this empty.
    std::vector<DiagramToolReply::Problem> problems;
    // A failure of the conversion at its time or memory limit is drawn again from then on.
    std::optional<std::int64_t> redrawAfterUnix;
    // These names are the format of the entries on disk, which outlive the process; after a
    // rename, entries written earlier no longer match what is read here.
    static constexpr auto jsonFields() {
        using S = CachedDrawing;
        return std::tuple{json::field("smallestText", &S::smallestText, json::omitEmpty),
                          json::field("width", &S::width),
                          json::field("height", &S::height),
                          json::field("engine", &S::engine),
                          json::field("direction", &S::direction),
                          json::field("problems", &S::problems, json::omitEmpty),
                          json::field("redrawAfterUnix", &S::redrawAfterUnix)};
    }
};

// Compares by ending without regard to case: "Icons/Logo.PNG" is lowered to "icons/logo.png" and
// matches, while "notes.txt" does not. A new kind of import or image has to be added here, or
// editing such a file leaves the cache key unchanged and the old drawing is served.
bool isListedFile(const std::string& name) {
    std::string lower = name;
    // std::tolower is undefined for negative values, and bytes of a UTF-8 name can be negative as
    // plain char, hence the cast to unsigned char.
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view extension :
         {".d2", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".avif"}) {
        if (lower.ends_with(extension)) return true;
    }
    return false;
}

// The deck folder's imports and images as name, size, modification time and inode, so that an
// edited import or icon draws anew.
std::string folderListing(const fs::path& folder) {
    std::string listing;
    // No folder gives the same empty listing as a folder without any listed file.
    if (folder.empty()) return listing;
    try {
        files::ConfinedFolder confined(folder);
        confined.walk([&](const std::string& path, const struct stat& status) {
            if (!S_ISREG(status.st_mode) || !isListedFile(path)) return;
            // A path cannot contain a zero byte, so the fields cannot run into one another. A file
            // of 120 bytes changed at second 50, nanosecond 7, with inode 42 gives its path, then
            // 120, 50.7 and 42, and a newline.
            listing += path + '\0' + std::to_string(status.st_size) + '\0' +
                       std::to_string(status.st_mtim.tv_sec) + '.' +
                       std::to_string(status.st_mtim.tv_nsec) + '\0' +
                       std::to_string(status.st_ino) + '\n';
        });
    } catch (const files::FileError&) {
        // What was listed before the error stays in front of this mark, so a folder that could not
        // be read through gets a key of its own and is drawn anew once it can be.
        listing += "unreadable";
    }
    return listing;
}

// Puts the length before each part so that moving a boundary changes the digest: {"ab", "c"} is
// hashed as "2:ab1:c" and {"a", "bc"} as "1:a2:bc". The hex digest serves as the stem of the cache
// file names.
std::string cacheKey(const std::vector<std::string>& parts) {
    Sha256 digest;
    for (const std::string& part : parts) {
        std::string framed = std::to_string(part.size()) + ':' + part;
        digest.update(asBytes(framed));
    }
    return hexEncode(digest.finish());
}

// A file that cannot be opened gives nullopt, which keptDrawing takes as a miss; an empty file
// gives an empty string instead.
std::optional<std::string> readWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Carries over the problems and the smallest text size but no PDF: drawAnew gets that from the
// conversion, and a validation has none.
core::PresentationRenderResult problemsOf(const DiagramToolReply& reply) {
    core::PresentationRenderResult result;
    if (reply.smallestText > 0) result.smallestText = reply.smallestText;
    for (const auto& problem : reply.problems)
        result.problems.push_back({problem.line, problem.column, problem.message});
    return result;
}

// Wraps a failure of the run itself in the form of a tool reply, so that callers handle it like
// problems found in the source. Line and column 0 mean that it belongs to no place in the source.
DiagramTool::Outcome toolFailure(std::string_view sentence, DiagramTool::Kept kept) {
    DiagramTool::Outcome outcome;
    outcome.reply.problems.push_back({0, 0, std::string(sentence)});
    outcome.kept = kept;
    return outcome;
}

core::PresentationRenderResult failedResult(std::string message) {
    core::PresentationRenderResult failed;
    failed.problems.push_back({0, 0, std::move(message)});
    return failed;
}

}  // namespace

DiagramTool::DiagramTool(fs::path program, std::chrono::milliseconds limit)
    : program_(std::move(program)), limit_(limit) {}

// Runs the diagram program once, with the request as JSON on its input and the reply as JSON on
// its output. Failures of the process and undecodable replies come back as an Outcome with one
// problem; its kept value tells the caller whether the failure may be cached, for a while or
// lastingly.
DiagramTool::Outcome DiagramTool::run(const DiagramToolRequest& request,
                                      const Context& stop) const {
    process::RunOptions options;
    options.input = json::encode(request);
    options.timeout = limit_;
    options.stop = stop;
    options.maxOutputBytes = outputLimit;
    options.errorOutput = process::Stream::null;
    // Nobody waits for the drawing once the service is gone, whatever ended it.
    options.endsWithParent = true;
    process::RunResult result;
    try {
        result = process::run({program_.string()}, options);
    } catch (const process::ProcessError&) {
        // A program that could not be started says nothing about the drawing, so the next ask
        // tries again.
        return toolFailure(startSentence, Kept::no);
    }
    // Why the run ended is looked at before its exit status. A child ended by a stop or by the
    // time limit can also report a failed status, and taking that first would cache the failure as
    // a lasting one.
    if (result.stopped) return toolFailure(stoppedSentence, Kept::no);
    // The limit may have been passed only because the machine was busy.
    if (result.timedOut) return toolFailure(timeSentence, Kept::forAWhile);
    // The key covers the request and the program, so the same key would meet the same output limit
    // again; the failure is kept until one of them changes.
    if (result.outputTruncated) return toolFailure(outputSentence, Kept::lasting);
    if (!result.status.succeeded()) return toolFailure(failedSentence, Kept::lasting);
    try {
        return {json::decode<DiagramToolReply>(result.output), Kept::lasting};
    } catch (const json::DecodeError&) {
        return toolFailure(failedSentence, Kept::lasting);
    }
}

// Holds one of the concurrentChildren places from childPlace until its destruction, whichever way
// the holder leaves. It must not outlive the renderer, nor be destroyed by a thread that holds
// mutex_, because the destructor takes that lock.
class DiagramRenderer::ChildPlace {
  public:
    ChildPlace(DiagramRenderer& renderer, bool background)
        : renderer_(&renderer), background_(background) {}
    // Moving hands over the duty to give the place back: the source is left with a null renderer
    // and its destructor does nothing, so the place is counted down once.
    ChildPlace(ChildPlace&& other) noexcept
        : renderer_(std::exchange(other.renderer_, nullptr)), background_(other.background_) {}
    // Assigning over a held place would lose it without counting it down.
    ChildPlace& operator=(ChildPlace&&) = delete;
    ~ChildPlace() {
        if (renderer_ == nullptr) return;
        {
            // The inner scope ends the lock before the waiters are woken, so they do not wake just
            // to block on the mutex.
            std::lock_guard lock(renderer_->mutex_);
            --renderer_->childrenRunning_;
            if (background_) --renderer_->backgroundRunning_;
        }
        // Every waiter looks: the place goes to an awaited drawing before any other.
        renderer_->placeFreed_.notify_all();
    }

  private:
    DiagramRenderer* renderer_;
    // Fixed when the place is taken. A drawing that becomes awaited later still counts down
    // backgroundRunning_, which matches what childPlace counted up.
    bool background_;
};

DiagramRenderer::DiagramRenderer(fs::path cacheFolder, ElasticThreadPool& pool,
                                 fs::path diagramProgram, const Clock& clock,
                                 std::chrono::milliseconds drawingLimit)
    : cacheFolder_(std::move(cacheFolder)),
      pool_(pool),
      clock_(clock),
      tool_(std::move(diagramProgram), drawingLimit) {}

// One cancellation reaches both kinds of waiting: childPlace gives up waiting for a place, and
// running children get the same context as their stop signal.
void DiagramRenderer::stop() {
    stopping_.cancel();
}

// To be called when the answer of a rank's awaited() may have changed: the waiters in childPlace
// test it in their condition but look again only when woken. The caller must not hold mutex_.
void DiagramRenderer::ranksChanged() {
    // Under the lock, so that a waiter that has just read the old rank is waiting by now.
    std::lock_guard lock(mutex_);
    placeFreed_.notify_all();
}

// Blocks until this drawing may run a child, and returns nullopt once the renderer is stopping.
// The list holds the address of the caller's function, which stays valid because the entry is
// removed before returning.
std::optional<DiagramRenderer::ChildPlace> DiagramRenderer::childPlace(const Awaited& awaited) {
    std::unique_lock lock(mutex_);
    // Listed before the wait, so that background waiters can see an awaited drawing among those
    // waiting and hold back.
    waiting_.push_back(&awaited);
    // An awaited drawing takes any free place; another only one of the places drawings nobody
    // waits for may hold, and only while no awaited drawing waits.
    const auto free = [&] {
        if (childrenRunning_ >= concurrentChildren) return false;
        if (awaited()) return true;
        // Leaves one place that background drawings cannot take. If there were 4 places, a third
        // background drawing would pass with 2 + 1 < 4, and a fourth would be held back because 3
        // + 1 < 4 is false.
        return backgroundRunning_ + 1 < concurrentChildren &&
               std::none_of(waiting_.begin(), waiting_.end(),
                            [](const Awaited* other) { return (*other)(); });
    };
    // The stop token ends the wait even when no place is free, so the outcome has to be tested
    // again below.
    placeFreed_.wait(lock, stopping_.context.stopToken(), free);
    std::erase(waiting_, &awaited);
    // Stopping wins over a free place: no new child is started after stop().
    if (stopping_.context.done() || !free()) return std::nullopt;
    // The rank is read again at the moment of taking, since it may have risen while waiting, and
    // this reading decides which counters go up.
    const bool background = !awaited();
    ++childrenRunning_;
    if (background) ++backgroundRunning_;
    return ChildPlace(*this, background);
}

// Everything a drawing depends on beside its request: the diagram program and its package, and
// how its SVG is converted.
std::string DiagramRenderer::version() const {
    // The error code keeps a missing program from throwing here: the error values of size and time
    // go into the text instead, and the key changes once the program is there.
    std::error_code error;
    auto size = fs::file_size(tool_.program(), error);
    auto time = fs::last_write_time(tool_.program(), error).time_since_epoch().count();
    return std::string(diagramPackageVersion) + '\0' + tool_.program().string() + '\0' +
           std::to_string(size) + '\0' + std::to_string(time) + '\0' +
           std::string(drawingSvgVersion());
}

// Joins the version with the folder's listing, the same two inputs that diagramNow puts in its
// keys, so a change in either text also means a different cache key. An empty folder leaves just
// the version.
std::string DiagramRenderer::dependencies(const fs::path& folder) const {
    return version() + '\0' + folderListing(folder);
}

// Turns an SVG into PDF bytes with rsvg-convert. Without a PDF, the kept value tells whether the
// failure is to be forgotten, kept for a while or kept lastingly; the caller does the caching and
// must hold a child place.
DiagramRenderer::Converted DiagramRenderer::convert(const std::vector<std::string>& arguments,
                                                    std::optional<std::string> input) {
    const fs::path fontsConf = cacheFolder_ / "fonts.conf";
    // Written once per cache folder and then reused; an existing file is left as it is. The atomic
    // write keeps a conversion running at the same time from reading half a file.
    if (!fs::exists(fontsConf)) {
        files::writeFileAtomically(fontsConf, "<?xml version=\"1.0\"?>\n<fontconfig><dir>" +
                                                  std::string(dejaVuFolder) + "</dir><cachedir>" +
                                                  (cacheFolder_ / "fontconfig").string() +
                                                  "</cachedir></fontconfig>\n");
    }
    process::RunOptions options;
    // The fixed SOURCE_DATE_EPOCH keeps the current time out of the PDF's creation date, so
    // converting the same SVG again does not differ by the time of day.
    options.environment = {"SOURCE_DATE_EPOCH=0", "FONTCONFIG_FILE=" + fontsConf.string(),
                           "LANG=C.UTF-8"};
    options.input = std::move(input);
    options.timeout = conversionTimeout;
    options.stop = stopping_.context;
    options.maxOutputBytes = DiagramTool::outputLimit;
    // Only to tell a failed allocation from a picture that cannot be drawn.
    options.maxErrorOutputBytes = 4096;
    options.addressSpaceLimit = conversionAddressSpace;
    options.endsWithParent = true;
    // At 72 dots per inch one SVG pixel becomes one PDF point, so a drawing 800 pixels wide gives
    // a page 800 points wide.
    std::vector<std::string> command = {"/usr/bin/rsvg-convert", "--format=pdf", "--dpi-x=72",
                                        "--dpi-y=72"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    try {
        process::RunResult result = process::run(command, options);
        if (result.stopped) return {std::nullopt, Kept::no};
        // An allocation that fails under the limit ends it with a message, or, outside librsvg's
        // own checks, by a signal.
        const bool memory =
            result.status.signal != 0 ||
            std::any_of(std::begin(memoryFailureMarks), std::end(memoryFailureMarks),
                        [&](std::string_view mark) {
                            return result.errorOutput.find(mark) != std::string::npos;
                        });
        // The memory marks count just for a run that failed; a successful run with such words in
        // its messages still goes on to the checks below.
        if (result.timedOut || (!result.status.succeeded() && memory))
            return {std::nullopt, Kept::forAWhile};
        // A successful exit is not enough: empty or other output fails the test for the PDF header
        // and is kept as a lasting failure, not written to the cache as a PDF.
        if (result.outputTruncated || !result.status.succeeded() ||
            !result.output.starts_with("%PDF"))
            return {std::nullopt, Kept::lasting};
        return {std::move(result.output), Kept::lasting};
    } catch (const process::ProcessError&) {
        return {std::nullopt, Kept::no};
    }
}

// Draws for a deck, where just the PDF and the problems matter: the SVG path, size, engine and
// direction that diagramNow also finds are dropped.
core::PresentationRenderResult DiagramRenderer::drawingNow(
    const std::string& source, const fs::path& folder,
    const std::map<std::string, std::string>& colors,
    const std::optional<core::PresentationArea>& size, const core::PresentationDrawingRank& rank) {
    return diagramNow(source, folder, colors, size, false, rank).result;
}

// Lets concurrent calls with the same key share one drawing. The first call runs draw on its own
// thread; those that come meanwhile block on its future and get the same result or the same
// exception.
DiagramDrawing DiagramRenderer::drawOnce(
    const std::string& key, const core::PresentationDrawingRank& rank,
    const std::function<DiagramDrawing(const Awaited&)>& draw) {
    std::promise<DiagramDrawing> mine;
    std::shared_future<DiagramDrawing> running;
    std::shared_ptr<std::atomic<bool>> joined;
    {
        std::lock_guard lock(mutex_);
        // Looking up and entering the key happen under one lock, otherwise two calls could both
        // find nothing and both draw. On joining, the first awaited caller wakes the waiters,
        // since the drawing may now take a place it was refused before.
        if (auto found = drawing_.find(key); found != drawing_.end()) {
            running = found->second.drawn;
            // A request that comes to wait for a drawing under way raises it to its rank.
            if (rank.awaited() && !found->second.awaited->exchange(true)) placeFreed_.notify_all();
        } else {
            joined = std::make_shared<std::atomic<bool>>(false);
            drawing_.emplace(key, Underway{mine.get_future().share(), joined});
        }
    }
    // Waits without the lock, because the drawing call needs mutex_ to take its place and to
    // remove its entry.
    if (running.valid()) return running.get();
    // Awaited through the first caller's own rank or through a later caller that joined.
    // childPlace evaluates this repeatedly, so a drawing can rise while it waits.
    const Awaited awaited = [rank, joined] { return rank.awaited() || joined->load(); };
    DiagramDrawing drawn;
    try {
        drawn = draw(awaited);
    } catch (...) {
        {
            // The entry goes on failure too; left behind, it would answer later calls with this
            // old exception.
            std::lock_guard lock(mutex_);
            drawing_.erase(key);
        }
        // Passes the error to the calls already waiting, which would otherwise get a broken
        // promise error in place of the real cause.
        mine.set_exception(std::current_exception());
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // Removed before the value is set: calls that joined hold their own copy of the future,
        // and a call arriving from now on starts afresh and looks in the cache first.
        drawing_.erase(key);
    }
    mine.set_value(drawn);
    return drawn;
}

// Answers from the cache, or gives nullopt when the drawing has to be made. The JSON entry
// decides: if it is missing, does not decode or has run out, it counts as a miss.
std::optional<DiagramDrawing> DiagramRenderer::keptDrawing(const std::string& key) const {
    std::optional<std::string> text = readWhole(cacheFolder_ / (key + ".json"));
    if (!text) return std::nullopt;
    CachedDrawing entry;
    try {
        entry = json::decode<CachedDrawing>(*text);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
    DiagramDrawing drawing;
    if (!entry.problems.empty()) {
        // A failure kept for a while is drawn again once that is over, or when the wall clock
        // went back so far that it would be kept longer.
        if (entry.redrawAfterUnix) {
            const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                         clock_.wallNow().time_since_epoch())
                                         .count();
            // With the 10 minutes of limitFailureKept, a failure at second 1000 has 1600 as its
            // end. At 1300 it is still answered from here, at 1600 it is drawn again; a clock set
            // back to 900 leaves 700 seconds, more than 600, and also draws again.
            if (now >= *entry.redrawAfterUnix ||
                *entry.redrawAfterUnix - now >
                    std::chrono::duration_cast<std::chrono::seconds>(limitFailureKept).count())
                return std::nullopt;
        }
        for (const auto& problem : entry.problems)
            drawing.result.problems.push_back({problem.line, problem.column, problem.message});
        return drawing;
    }
    const fs::path pdf = cacheFolder_ / (key + ".pdf");
    const fs::path svg = cacheFolder_ / (key + ".svg");
    // Either file may have been removed on its own, and an entry without both is drawn again.
    if (!fs::exists(pdf) || !fs::exists(svg)) return std::nullopt;
    drawing.result.pdf = pdf;
    if (entry.smallestText > 0) drawing.result.smallestText = entry.smallestText;
    drawing.svg = svg;
    drawing.width = double(entry.width);
    drawing.height = double(entry.height);
    drawing.engine = entry.engine;
    drawing.direction = entry.direction;
    return drawing;
}

// Writes a failure as a JSON entry without PDF or SVG. The problems must not be empty, because
// keptDrawing would take such an entry for a drawn one.
void DiagramRenderer::keepFailure(const std::string& key, const std::vector<Problem>& problems,
                                  Kept kept) const {
    if (kept == Kept::no) return;
    CachedDrawing entry;
    for (const Problem& problem : problems)
        entry.problems.push_back({problem.line, problem.column, problem.message});
    // Just this case sets an end; a lasting failure has none and stands until something in its key
    // changes.
    if (kept == Kept::forAWhile)
        entry.redrawAfterUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                    (clock_.wallNow() + limitFailureKept).time_since_epoch())
                                    .count();
    files::writeFileAtomically(cacheFolder_ / (key + ".json"), json::encode(entry));
}

DiagramDrawing DiagramRenderer::drawAnew(const std::string& key, const DiagramToolRequest& request,
                                         const Awaited& awaited) {
    DiagramDrawing drawing;
    // Held until this function returns, so it covers the diagram program and the conversion after
    // it: a drawing uses one place and runs its two children in turn.
    std::optional<ChildPlace> place = childPlace(awaited);
    if (!place) {
        drawing.result = failedResult(std::string(DiagramTool::stoppedSentence));
        return drawing;
    }
    const DiagramTool::Outcome outcome = tool_.run(request, stopping_.context);
    drawing.result = problemsOf(outcome.reply);
    // An empty SVG without any problem is a failure as well. It is given a sentence, since an
    // entry without problems would read as a drawn one.
    if (!outcome.reply.problems.empty() || outcome.reply.svg.empty()) {
        if (drawing.result.problems.empty())
            drawing.result.problems.push_back({0, 0, std::string(DiagramTool::failedSentence)});
        // A failure seen while the renderer is stopping may come from the stop itself, so it is
        // not written to the cache.
        if (!stopping_.context.done()) keepFailure(key, drawing.result.problems, outcome.kept);
        return drawing;
    }
    // The drawing's SVG goes in on standard input: with no file of its own it has no base to
    // load anything from.
    const Converted converted = convert({}, svgForConversion(outcome.reply.svg));
    if (!converted.pdf) {
        // Kept::no means that the conversion was stopped or could not be started, so the answer
        // does not blame the drawing.
        drawing.result = failedResult(std::string(
            converted.kept != Kept::no ? conversionFailure : DiagramTool::stoppedSentence));
        keepFailure(key, drawing.result.problems, converted.kept);
        return drawing;
    }
    const DiagramToolReply& reply = outcome.reply;
    const CachedDrawing entry{reply.smallestText, reply.width, reply.height, reply.engine,
                              reply.direction,    {},          std::nullopt};
    files::writeFileAtomically(cacheFolder_ / (key + ".pdf"), *converted.pdf);
    // Keeps the SVG as the diagram program wrote it, not the form that svgForConversion made for
    // rsvg-convert.
    files::writeFileAtomically(cacheFolder_ / (key + ".svg"), reply.svg);
    // Written last, because keptDrawing starts from this entry: if the process ends before it, the
    // files already there are not taken for a finished drawing.
    files::writeFileAtomically(cacheFolder_ / (key + ".json"), json::encode(entry));
    return *keptDrawing(key);
}

// Draws or validates on the calling thread, which may block for the whole time. A drawing is
// looked up by its key first and then goes through drawOnce to drawAnew; a validation goes
// straight to the diagram program and neither reads nor writes the cache.
DiagramDrawing DiagramRenderer::diagramNow(const std::string& source, const fs::path& folder,
                                           const std::map<std::string, std::string>& colors,
                                           const std::optional<core::PresentationArea>& size,
                                           bool validateOnly,
                                           const core::PresentationDrawingRank& rank) {
    DiagramToolRequest request;
    request.source = source;
    request.folder = folder.string();
    request.colors = colors;
    request.validateOnly = validateOnly;
    if (size) request.target = DiagramToolRequest::Size{size->width, size->height};
    DiagramDrawing drawing;
    if (validateOnly) {
        const Awaited awaited = [rank] { return rank.awaited(); };
        std::optional<ChildPlace> place = childPlace(awaited);
        // The place is held while the program runs, so validations count towards the same limit of
        // children as drawings.
        drawing.result = place ? problemsOf(tool_.run(request, stopping_.context).reply)
                               : failedResult(std::string(DiagramTool::stoppedSentence));
        return drawing;
    }
    // Has to come before the drawing, as the PDF, the SVG, the entry and fonts.conf are all
    // written into this folder.
    files::createFolders(cacheFolder_);
    std::string colorText;
    // The map goes through the slots in sorted order, so equal colors give equal text however they
    // were put in.
    for (const auto& [slot, color] : colors)
        colorText += slot + '=' + color + '\n';
    std::string sizeText = size ? std::to_string(size->width) + 'x' + std::to_string(size->height)
                                : std::string("none");
    // The leading word keeps these keys apart from the "picture" ones in the same folder. The
    // listing is part of the key, so an edited import leads to a new key and the old entry is
    // simply not found.
    const std::string key = cacheKey({"drawing", source, folder.string(), colorText, sizeText,
                                      version(), folderListing(folder)});
    // Looks before drawOnce, so that a cached drawing is answered without taking the lock.
    if (std::optional<DiagramDrawing> kept = keptDrawing(key)) return std::move(*kept);
    return drawOnce(key, rank, [&](const Awaited& awaited) {
        // Drawn meanwhile by a call that has just finished.
        if (std::optional<DiagramDrawing> kept = keptDrawing(key)) return std::move(*kept);
        return drawAnew(key, request, awaited);
    });
}

// Converts an SVG file to a PDF in two steps: the diagram program embeds the files the picture
// names, then rsvg-convert draws the result. It shares drawOnce, the child places and the cache
// folder with the drawings.
core::PresentationRenderResult DiagramRenderer::pictureNow(
    const fs::path& svg, const core::PresentationDrawingRank& rank) {
    files::createFolders(cacheFolder_);
    std::optional<std::string> bytes;
    try {
        const Bytes read = files::readFileBounded(svg, pictureLimit);
        bytes.emplace(read.begin(), read.end());
    } catch (const files::FileError& error) {
        // A picture over the limit gets its own sentence. Neither of these failures is cached, so
        // a file that is replaced or becomes readable is tried on the next ask.
        if (error.kind() == files::FileErrorKind::tooLarge)
            return failedResult(std::string(pictureSizeFailure));
        return failedResult(std::string(pictureFailure));
    }
    // Holds the picture's own bytes, and the listing of its folder because it may name images
    // beside or below it; a change in either gives a new key.
    const std::string key =
        cacheKey({"picture", svg.string(), *bytes, version(), folderListing(svg.parent_path())});
    const DiagramDrawing drawn = drawOnce(key, rank, [&](const Awaited& awaited) {
        DiagramDrawing drawing;
        // For a picture the PDF alone records success, as no JSON entry is written with it. The
        // keptDrawing call further down is therefore there to find kept failures.
        if (fs::exists(cacheFolder_ / (key + ".pdf"))) {
            drawing.result.pdf = cacheFolder_ / (key + ".pdf");
            return drawing;
        }
        if (std::optional<DiagramDrawing> kept = keptDrawing(key)) return std::move(*kept);
        std::optional<ChildPlace> place = childPlace(awaited);
        if (!place) {
            drawing.result = failedResult(std::string(DiagramTool::stoppedSentence));
            return drawing;
        }
        // The diagram program reads the picture and the files beside or below it that it names,
        // and only those, and writes it back with them embedded within the picture budget.
        DiagramToolRequest request;
        // The picture goes by its bare name beside its folder, for /deck/img/a.svg the folder
        // /deck/img and the picture a.svg.
        request.folder = svg.parent_path().string();
        request.picture = svg.filename().string();
        const DiagramTool::Outcome prepared = tool_.run(request, stopping_.context);
        if (!prepared.reply.problems.empty() || prepared.reply.svg.empty()) {
            // Just the first problem's message is passed on, and failedResult sets its position to
            // 0, 0.
            drawing.result = failedResult(prepared.reply.problems.empty()
                                              ? std::string(pictureFailure)
                                              : prepared.reply.problems.front().message);
            if (!stopping_.context.done()) keepFailure(key, drawing.result.problems, prepared.kept);
            return drawing;
        }
        const Converted converted = convert({}, prepared.reply.svg);
        if (!converted.pdf) {
            // The caller gets the same sentence whatever went wrong in the conversion; the kept
            // value alone decides whether the failure is cached.
            drawing.result = failedResult(std::string(pictureFailure));
            keepFailure(key, drawing.result.problems, converted.kept);
            return drawing;
        }
        files::writeFileAtomically(cacheFolder_ / (key + ".pdf"), *converted.pdf);
        drawing.result.pdf = cacheFolder_ / (key + ".pdf");
        return drawing;
    });
    return drawn.result;
}

// Moves the blocking work to the pool, so the coroutine's own thread is not held up while children
// run. The work owns copies of the arguments but uses the renderer through this, which must live
// until the work is done.
asio::awaitable<core::PresentationRenderResult> DiagramRenderer::renderDrawing(
    std::string source, fs::path folder, std::map<std::string, std::string> colors,
    std::optional<core::PresentationArea> size, core::PresentationDrawingRank rank) {
    std::function<core::PresentationRenderResult()> work = [=, this] {
        try {
            // An exception, for instance from a cache folder that cannot be written, becomes a
            // problem in the result, so the caller has one form of failure to handle.
            return drawingNow(source, folder, colors, size, rank);
        } catch (const std::exception& error) {
            return failedResult(diagramNotDrawnBecause(error.what()));
        }
    };
    co_return co_await awaitOnPool(pool_, std::move(work));
}

// Gives the whole drawing with its SVG, size and engine, or with validateOnly just the problems.
// It passes no rank, so the default of diagramNow applies.
asio::awaitable<DiagramDrawing> DiagramRenderer::diagram(std::string source, fs::path folder,
                                                         std::map<std::string, std::string> colors,
                                                         core::PresentationArea target,
                                                         bool validateOnly) {
    std::function<DiagramDrawing()> work = [=, this] {
        try {
            return diagramNow(source, folder, colors, target, validateOnly);
        } catch (const std::exception& error) {
            DiagramDrawing failed;
            failed.result = failedResult(diagramNotDrawnBecause(error.what()));
            return failed;
        }
    };
    co_return co_await awaitOnPool(pool_, std::move(work));
}

// Runs pictureNow on the pool in the way renderDrawing does, but answers an exception with the
// general picture sentence and leaves out its text.
asio::awaitable<core::PresentationRenderResult> DiagramRenderer::renderPicture(
    fs::path svg, core::PresentationDrawingRank rank) {
    std::function<core::PresentationRenderResult()> work = [=, this] {
        try {
            return pictureNow(svg, rank);
        } catch (const std::exception&) {
            return failedResult(std::string(pictureFailure));
        }
    };
    co_return co_await awaitOnPool(pool_, std::move(work));
}

}  // namespace corvane::service
