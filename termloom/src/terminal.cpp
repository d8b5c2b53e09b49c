/*
 * Runs a terminal's state: bytes enter through feed(), the parser turns them into handler calls,
 * and changes reach the host through a delegate and a range of rows to redraw. Two buffers, normal
 * and alternate, share one attribute table, and buffer_ points at the active one. The constructor
 * and resetToInitialState() both go through setup(), which takes the size from options_, so code
 * that changes the size must keep cols_, rows_ and options_ in step. The delegate is held weakly
 * and may be gone at any call, and callbacks given to buffers and the scheduler reach the terminal
 * through self_.
 */
#include "corvane/termloom/terminal.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "corvane/platform/log.hpp"
#include "corvane/termloom/sixel.hpp"
#include "diagnostics.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

using detail::listText;

namespace {

// The byte is taken as a code point, so 0x9B becomes two bytes of UTF-8 and the log text stays
// well formed.
std::string byteAsCharacter(std::uint8_t byte) {
    std::string text;
    utf8::append(text, static_cast<char32_t>(byte));
    return text;
}

}  // namespace

void TerminalDelegate::setCursorColor(Terminal& source, std::optional<Color> color) {
    source.cursorColor = color;
}

// One mutable object shared by all callers, so a change made through the reference is seen by
// whoever reads the defaults later.
TerminalOptions& TerminalOptions::defaults() {
    static TerminalOptions shared;
    return shared;
}

// Works on a copy and leaves this object alone; a row limit of 0 or less becomes 1.
TerminalOptions TerminalOptions::withClampedParagraphRows() const {
    TerminalOptions copy = *this;
    copy.maximumBidiParagraphRows = std::max<std::int64_t>(copy.maximumBidiParagraphRows, 1);
    return copy;
}

std::string_view tagName(CursorStyle style) {
    // The enum value is the index, so cursorStyleNames has to list the styles in the enum's
    // numeric order.
    return cursorStyleNames[static_cast<std::size_t>(style)].tagName;
}
std::string_view displayName(CursorStyle style) {
    return cursorStyleNames[static_cast<std::size_t>(style)].displayName;
}
// Only an exact match counts, including case; an unknown name gives nullopt.
std::optional<CursorStyle> cursorStyleFromTagName(std::string_view name) {
    for (const auto& entry : cursorStyleNames)
        if (entry.tagName == name) return entry.style;
    return std::nullopt;
}

Terminal::Terminal(std::weak_ptr<TerminalDelegate> delegate, const TerminalOptions& options,
                   std::shared_ptr<TerminalScheduler> scheduler)
    : options_(options),
      delegate_(std::move(delegate)),
      scheduler_(std::move(scheduler)),
      self_(std::make_shared<Terminal*>(this)),
      parser_(nullptr) {
    // Kept apart from the current style so that a reset can return to what the host chose.
    hostCursorStyle_ = options_.cursorStyle;
    installedColors.assign(terminalAppColors.begin(), terminalAppColors.end());
    rebuildAnsiPalette();
    // Must be set before the buffers are built, because both constructors take it.
    currentBidiState = options_.initialBidiState;
    bidiArrowKeySwap = options_.initialBidiArrowKeySwap;

    // The normal buffer comes first, since the alternate one borrows its attribute table. Both
    // start with the size the members hold at this point, and setup(false) below resizes them to
    // the options.
    normalBuffer_ = makeNormalBuffer(nullptr);
    altBuffer_ = std::make_unique<Buffer>(cols_, rows_, tabStopWidth_, std::nullopt,
                                          currentBidiState, normalBuffer_->attributeTable());
    buffer_ = normalBuffer_.get();
    parser_.setTerminal(this);
    configureParser();
    // Only the alternate buffer needs this here, as makeNormalBuffer() installs the hook on the
    // buffer it returns.
    installScrollHook(*altBuffer_);
    normalBuffer_->setupTabStops(-1, tabStopWidth_);
    altBuffer_->setupTabStops(-1, tabStopWidth_);
    setup(false);
}

// Callbacks hold self_ weakly, then test the pointer inside it. Clearing that pointer also stops a
// callback that has already locked self_.
Terminal::~Terminal() {
    *self_ = nullptr;
    if (cancelSynchronizedOutputTimeout_) cancelSynchronizedOutputTimeout_();
}

// Used at construction and again at each reset, so whatever a new normal buffer needs, such as its
// scroll hook, belongs here. A negative scrollback counts as 0.
std::unique_ptr<Buffer> Terminal::makeNormalBuffer(std::shared_ptr<AttributeTable> attributes) {
    auto buffer = std::make_unique<Buffer>(cols_, rows_, tabStopWidth_,
                                           std::max<std::int64_t>(options_.scrollback, 0),
                                           currentBidiState, std::move(attributes));
    installScrollHook(*buffer);
    buffer->fillViewportRows();
    return buffer;
}

void Terminal::installScrollHook(Buffer& buffer) {
    // Captures a weak pointer instead of this, so that a scroll arriving after the terminal is
    // gone does nothing.
    buffer.scroll = [self = std::weak_ptr<Terminal*>(self_)](bool isWrapped) {
        if (auto terminal = self.lock(); terminal && *terminal) (*terminal)->scroll(isWrapped);
    };
}

void Terminal::rebuildAnsiPalette() {
    switch (options_.ansi256PaletteStrategy) {
        case Ansi256PaletteStrategy::xterm:
            defaultAnsiColors_ = generateXtermPalette(installedColors);
            break;
        case Ansi256PaletteStrategy::base16Lab:
        case Ansi256PaletteStrategy::base16LabHarmonious:
            defaultAnsiColors_ = generateBase16LabPalette(
                installedColors, backgroundColor, foregroundColor,
                options_.ansi256PaletteStrategy == Ansi256PaletteStrategy::base16LabHarmonious);
            break;
    }
    // The working palette is overwritten too, so individual colours changed since the last build
    // are lost.
    ansiColors_ = defaultAnsiColors_;
}

// Returns "NAME=value" entries. Variables that are not set in this process are left out instead of
// being passed on empty.
std::vector<std::string> Terminal::getEnvironmentVariables(std::optional<std::string> termName,
                                                           bool trueColor) {
    std::vector<std::string> entries;
    entries.push_back("TERM=" + termName.value_or("xterm-256color"));
    if (trueColor) entries.emplace_back("COLORTERM=truecolor");
    entries.emplace_back("LANG=en_US.UTF-8");
    for (const char* name : {"LOGNAME", "USER", "DISPLAY", "LC_TYPE", "HOME"})
        if (const char* value = std::getenv(name))
            entries.push_back(std::string(name) + "=" + value);
    return entries;
}

// Gives null once the host has released its delegate, so callers test the result. Holding the
// returned pointer keeps the delegate alive during the call.
std::shared_ptr<TerminalDelegate> Terminal::delegate() const {
    return delegate_.lock();
}

void Terminal::log(std::string_view message) {
    if (!silentLog) detail::engineLog().write(log::Level::info, message);
}
void Terminal::logNotice(std::string_view message) {
    log(message);
}

// Without a delegate the reply is dropped.
void Terminal::sendResponse(ByteView reply) {
    if (auto locked = delegate_.lock()) locked->send(*this, reply);
}

void Terminal::setCurrentAttribute(const Attribute& attribute) {
    curAttr_ = attribute;
    penChanged();
}

// Has to follow every change of curAttr_, which is why code should go through
// setCurrentAttribute(). The inactive buffer is told as well, so switching screens needs no
// further update of the pen.
void Terminal::penChanged() {
    penCollections_.reset();
    eraseCollections_.reset();
    normalBuffer_->followPen(curAttr_);
    altBuffer_->followPen(curAttr_);
}

// ---- parser wiring ---------------------------------------------------------------------------

void Terminal::configureParser() {
    // These fallbacks only log, so an unknown sequence leaves the terminal's state as it was.
    // Capturing this is fine here because the parser is a member of the terminal.
    parser_.csiHandlerFallback = [this](std::span<const int> pars, ByteView collect,
                                        std::uint8_t final) {
        log(fmt::format("Termloom: Unknown CSI Code (collect={} code={} pars={})",
                        listText(collect), byteAsCharacter(final), listText(pars)));
    };
    parser_.escHandlerFallback = [this](ByteView collect, std::uint8_t final) {
        log(fmt::format("Termloom: Unknown ESC Code: ESC + {} txt={}", byteAsCharacter(final),
                        listText(collect)));
    };
    parser_.oscHandlerFallback = [this](int code, ByteView) {
        log(fmt::format("Termloom: Unknown OSC code: {}", code));
    };
    parser_.apcHandlerFallback = [this](std::uint8_t first, ByteView) {
        log(fmt::format("Termloom: Unknown APC code: {}", byteAsCharacter(first)));
    };
    // The state goes back to the parser unchanged; this handler only reports it.
    parser_.errorHandler = [this](ParsingState state) {
        log(fmt::format("Termloom: Parsing error, state: position={} code={} state={}",
                        state.position, state.code, static_cast<int>(state.currentState)));
        return state;
    };
}

// A handler already registered for the code is replaced.
void Terminal::registerOscHandler(int code, std::function<void(ByteView)> handler) {
    parser_.oscHandlers[code] = std::move(handler);
}

bool Terminal::namesItselfTmux() const {
    // A prefix test, so "tmux-256color" counts as well as plain "tmux".
    return options_.termName.starts_with("tmux");
}

std::unique_ptr<DcsHandler> Terminal::makeStatusStringHandler() {
    return std::make_unique<DECRQSS>(*this);
}

std::unique_ptr<DcsHandler> Terminal::makeSixelHandler() {
    // In text-only mode there is no handler, so no image data is collected or decoded.
    if (textOnly_) return nullptr;
    return std::make_unique<SixelDcsHandler>(*this);
}

// Cancels the pending timer before starting another, so at most one is outstanding and the full
// delay runs again from the latest call. Without a scheduler, or with the timeout disabled,
// nothing will end the synchronized output by time.
void Terminal::scheduleSynchronizedOutputTimeout() {
    if (cancelSynchronizedOutputTimeout_) {
        cancelSynchronizedOutputTimeout_();
        cancelSynchronizedOutputTimeout_ = nullptr;
    }
    if (!synchronizedOutputTimeoutEnabled || !scheduler_) return;
    cancelSynchronizedOutputTimeout_ = scheduler_->scheduleAfter(
        synchronizedOutputTimeout, [self = std::weak_ptr<Terminal*>(self_)] {
            // The timer may fire after the terminal is gone. If not, the cancel function is
            // cleared first, because this timer has already fired and endSynchronizedOutput()
            // would otherwise try to cancel it.
            auto terminal = self.lock();
            if (!terminal || !*terminal) return;
            (*terminal)->cancelSynchronizedOutputTimeout_ = nullptr;
            (*terminal)->endSynchronizedOutput();
        });
}

void Terminal::endSynchronizedOutput() {
    // Makes repeated calls harmless, so resizing and resetting can call this without checking, and
    // the delegate is told only of a real change.
    if (!synchronizedOutputActive_) return;
    synchronizedOutputActive_ = false;
    if (cancelSynchronizedOutputTimeout_) {
        cancelSynchronizedOutputTimeout_();
        cancelSynchronizedOutputTimeout_ = nullptr;
    }
    // The first and last rows are marked so that the redraw covers everything held back in the
    // meantime.
    updateRange(0);
    updateRange(rows_ - 1);
    if (auto d = delegate()) d->synchronizedOutputChanged(*this, false);
}

// The cursor position carries over from the normal screen, and the rows are filled before buffer_
// switches. Without a fill attribute the plain one is used. When the alternate screen is already
// active, nothing happens.
void Terminal::activateAltBuffer(std::optional<Attribute> fillAttribute) {
    if (isCurrentBufferAlternate()) return;
    semanticNoteAlternateScreenSwitch();
    altBuffer_->setX(normalBuffer_->x());
    altBuffer_->setY(normalBuffer_->y());
    altBuffer_->fillViewportRows(fillAttribute.value_or(Attribute::plain()));
    buffer_ = altBuffer_.get();
    clearKittyImages(*altBuffer_, true);
}

void Terminal::activateNormalBuffer(bool clearAlt) {
    if (!isCurrentBufferAlternate()) return;
    semanticNoteAlternateScreenSwitch();
    // The cursor is copied before the alternate buffer may be cleared. With clearAlt false that
    // buffer keeps its contents.
    normalBuffer_->setX(altBuffer_->x());
    normalBuffer_->setY(altBuffer_->y());
    if (clearAlt) {
        clearKittyImages(*altBuffer_, true);
        altBuffer_->clear();
    }
    buffer_ = normalBuffer_.get();
}

void Terminal::resetNormalBuffer() {
    // Must be noted before the old buffer is replaced, since buffer_ may point at it and would be
    // left dangling.
    const bool wasActive = buffer_ == normalBuffer_.get();
    // Taking the alternate buffer's table keeps both screens on one shared set of attributes.
    auto replacement = makeNormalBuffer(altBuffer_->attributeTable());
    replacement->setupTabStops(-1, tabStopWidth_);
    normalBuffer_ = std::move(replacement);
    if (wasActive) buffer_ = normalBuffer_.get();
}

// ---- setup, feed, resize ---------------------------------------------------------------------

void Terminal::setup(bool isReset) {
    // The size comes from options_, so a caller that resets must store the current size there
    // first or the terminal falls back to an older one.
    cols_ = std::max(options_.cols, minimumCols);
    rows_ = std::max(options_.rows, minimumRows);
    if (isReset) {
        // Leave the alternate screen before the normal one is replaced, so that the new normal
        // screen does not take over the alternate screen's cursor.
        activateNormalBuffer(false);
        resetNormalBuffer();
        resetSemanticPromptState(true);
    } else {
        normalBuffer_->resize(cols_, rows_);
        altBuffer_->resize(cols_, rows_);
    }
    cursorHidden = false;
    applicationKeypad = false;
    applicationCursor = false;
    // The host is told, and the screen redrawn, only when the colours really were reversed.
    if (reverseColors) {
        reverseColors = false;
        updateFullScreen();
        if (auto d = delegate()) d->colorChanged(*this, std::nullopt);
    }
    originMode = marginMode = insertMode = false;
    wraparound = true;
    // Each buffer has its own copy of these modes, so setting the terminal's fields alone would
    // leave the two out of step.
    for (Buffer* each : {normalBuffer_.get(), altBuffer_.get()}) {
        each->marginMode = false;
        each->insertMode = false;
        each->wraparound = true;
        each->defaultBidiState = currentBidiState;
    }
    bracketedPasteMode = false;
    alternateScrollMode = true;
    gCharsets = {};
    charset = std::nullopt;
    gLevel = 0;
    gcharset = 0;
    // Goes through the setter so that both buffers follow the new attribute.
    setCurrentAttribute(Attribute::plain());
    keyboardModeNormal = {};
    keyboardModeAlt = {};
    setMouseMode(MouseMode::off);
    mouseShiftCapture = false;
    xtermTitleSetHex = xtermTitleQueryHex = xtermTitleSetUtf = xtermTitleQueryUtf = false;
    // Touches the active buffer only, which during a reset is the newly made normal one.
    resetScrollRegionAndMargins();
    cc.send8bit = false;
    conformance = TerminalConformance::vt500;
    activeHyperlink_.reset();
    cursorBlink = false;
    hostCurrentDirectory.reset();
    lineFeedMode = options_.convertEol;
    tmuxJoinerPending_ = false;
    normalBuffer_->tmuxPane = altBuffer_->tmuxPane = namesItselfTmux();
}

void Terminal::resetScrollRegionAndMargins() {
    buffer_->setScrollTop(0);
    // Limits are zero-based and inclusive: 24 rows give 0 to 23, and 80 columns give 0 to 79.
    buffer_->setScrollBottom(rows_ - 1);
    buffer_->setMarginLeft(0);
    buffer_->setMarginRight(cols_ - 1);
}

void Terminal::feed(ByteView data) {
    if (!data.empty()) readingPresentationRows_.reset();
    // Keeps the delegate alive for the whole parse, even if a callback makes the host let go of
    // it, because feedingDelegate_ is a raw pointer.
    const std::shared_ptr<TerminalDelegate> held = delegate_.lock();
    // Restores the previous pointer on every way out, exceptions included, so a feed() started
    // from within another one leaves the outer call's delegate in place.
    struct Feeding {
        TerminalDelegate*& current;
        TerminalDelegate* const outer;
        ~Feeding() { current = outer; }
    } feeding{feedingDelegate_, feedingDelegate_};
    feedingDelegate_ = held.get();
    parser_.parse(data);
}

void Terminal::feed(std::string_view text) {
    feed(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Terminal::resize(std::int64_t newCols, std::int64_t newRows) {
    newCols = std::max(newCols, minimumCols);
    newRows = std::max(newRows, minimumRows);
    // Compared after clamping, so a request below the minimum is no change when the terminal is
    // already at the minimum. Returning here also leaves widthBeforeColumnSwitch_ as it is.
    if (newCols == cols_ && newRows == rows_) return;
    // A width given from outside is the one to keep.
    widthBeforeColumnSwitch_.reset();
    resizeKeepingSwitchedWidth(newCols, newRows);
}

// Does the actual resizing without forgetting the width from before a column switch, which is what
// sets it apart from resize().
void Terminal::resizeKeepingSwitchedWidth(std::int64_t newCols, std::int64_t newRows) {
    newCols = std::max(newCols, minimumCols);
    newRows = std::max(newRows, minimumRows);
    if (newCols == cols_ && newRows == rows_) return;
    readingPresentationRows_.reset();
    endSynchronizedOutput();
    const std::int64_t oldCols = cols_;
    // Resizing can move the cursor's row, so the saved row is kept at the same distance from it.
    // With the cursor at 20 and 18 saved, the distance is -2; if the cursor ends at 10, the saved
    // row becomes 8, held within the new screen.
    const std::int64_t savedDistance = normalBuffer_->savedY - normalBuffer_->y();
    normalBuffer_->resize(newCols, newRows);
    normalBuffer_->savedY =
        std::clamp<std::int64_t>(normalBuffer_->y() + savedDistance, 0, newRows - 1);
    altBuffer_->resize(newCols, newRows);
    // Storing the size in the options as well lets a later setup() keep it.
    cols_ = options_.cols = newCols;
    rows_ = options_.rows = newRows;
    // The old width is passed along, so it must be read before cols_ changes.
    normalBuffer_->setupTabStops(oldCols, 8);
    altBuffer_->setupTabStops(oldCols, 8);
    updateRange(0);
    updateRange(rows_ - 1);
}

void Terminal::resetToInitialState() {
    currentBidiState = options_.initialBidiState;
    normalBuffer_->defaultBidiState = altBuffer_->defaultBidiState = currentBidiState;
    applyCurrentBidiStateAtParagraphStart(allBidiStateProperties);
    updateFullScreen();
    bidiArrowKeySwap = options_.initialBidiArrowKeySwap;
    savedBidiPrivateModes.clear();
    endSynchronizedOutput();
    // Switched to 132 columns, the terminal goes back to its width before the switch.
    const std::optional<std::int64_t> switchedFrom = std::exchange(widthBeforeColumnSwitch_, {});
    if (switchedFrom) resizeKeepingSwitchedWidth(*switchedFrom, rows_);
    // setup(true) reads the size from the options, so the current one is written there first.
    options_.rows = rows_;
    options_.cols = cols_;
    // setup() clears cursorHidden, so the old value is needed to decide whether the host must show
    // the cursor again.
    const bool wasHidden = cursorHidden;
    setup(true);
    clearAllKittyImages();
    // Nothing a program set stays but the permission to switch to 132 columns, as in the
    // reference: not the modes that setup() leaves (a hidden cursor, focus reports, the mouse
    // encoding, reverse wrap, smooth scroll), nor the cursor style, the palette or the colours
    // the host had set.
    if (wasHidden)
        if (auto d = delegate()) d->showCursor(*this);
    reverseWraparound = false;
    sendFocus = false;
    mouseProtocol = MouseProtocolEncoding::x10;
    smoothScroll = false;
    setCursorStyle(hostCursorStyle_);
    resetAllColors();
    oscResetDynamicColor(0);
    oscResetDynamicColor(1);
    // The delegate hears of the cursor colour only if one had been set.
    if (cursorColor) {
        setCursorColor(std::nullopt);
        if (auto d = delegate()) d->setCursorColor(*this, std::nullopt);
    }
    updateRange(0);
    updateRange(rows_ - 1);
    if (auto d = delegate()) {
        d->bufferActivated(*this);
        // Reported only when leaving the switched width, and after everything else is reset, so
        // the host finds the final state.
        if (switchedFrom) d->sizeChanged(*this);
    }
}

// ---- reading ---------------------------------------------------------------------------------

BufferLine* Terminal::getLine(std::int64_t row) {
    if (row < 0 || row >= rows_) return nullptr;
    const std::int64_t absolute = buffer_->yDisp() + row;
    if (absolute >= buffer_->lines().count()) return nullptr;
    return &buffer_->lines()[absolute];
}

std::optional<std::u32string> Terminal::getCharacter(std::int64_t col, std::int64_t row) {
    BufferLine* line = getLine(row);
    // The column is checked against the line's own length, not the terminal's width.
    if (line == nullptr || col < 0 || col >= line->count()) return std::nullopt;
    return character((*line)[col].code);
}

std::u32string Terminal::getCharacter(const CharData& cell) const {
    return character(cell.code);
}

// Rows here also count lines already trimmed from the top, so a number keeps meaning the same line
// as old ones drop out. With 50 trimmed, row 60 is index 10, and row 40 gives null.
BufferLine* Terminal::getScrollInvariantLine(std::int64_t row) {
    const std::int64_t index = row - buffer_->totalLinesTrimmed();
    if (index < 0 || index >= buffer_->lines().count()) return nullptr;
    return &buffer_->lines()[index];
}

std::vector<std::string> Terminal::screenText() {
    std::vector<std::string> text;
    for (std::int64_t row = 0; row < rows_; ++row) {
        BufferLine* line = getLine(row);
        // A missing line still adds an empty entry, so the result has one string for each screen
        // row.
        if (line == nullptr) {
            text.emplace_back();
            continue;
        }
        std::string rowText =
            line->translateToString(true, 0, -1, true, [this](const CharData& cell) {
                // Empty cells become spaces, so that text after a gap keeps its column.
                return cell.code == 0 ? std::u32string(U" ") : character(cell.code);
            });
        // On a row of blanks the search returns npos, and adding 1 wraps it to 0, so the whole
        // string is erased.
        rowText.erase(rowText.find_last_not_of(' ') + 1);
        text.push_back(std::move(rowText));
    }
    return text;
}

// ---- grapheme interning ----------------------------------------------------------------------

std::optional<std::int32_t> Terminal::code(std::u32string_view cluster) {
    // A single scalar below 0x10000 is its own code, and a carriage return with line feed becomes
    // 10. Longer clusters and higher scalars get their code from the grapheme table.
    if (cluster.size() == 1 && cluster[0] < 0x10000) return static_cast<std::int32_t>(cluster[0]);
    if (cluster == U"\r\n") return 10;
    return graphemes_.code(cluster);
}

char32_t Terminal::lastScalarOf(std::int32_t cellCode) const {
    // Codes from 0 to 0x400000 stand for themselves and others are looked up in the table.
    // Surrogates and values from 0x110000 up are not characters, so they read as a space.
    // character() must keep the same split.
    if (cellCode >= 0 && cellCode <= 0x400000) {
        if (cellCode < 0x110000 && (cellCode < 0xD800 || cellCode > 0xDFFF))
            return static_cast<char32_t>(cellCode);
        return U' ';
    }
    return graphemes_.lastScalar(cellCode);
}

std::u32string Terminal::character(std::int32_t cellCode) const {
    if (cellCode >= 0 && cellCode <= 0x400000) {
        if (cellCode < 0x110000 && (cellCode < 0xD800 || cellCode > 0xDFFF))
            return std::u32string(1, static_cast<char32_t>(cellCode));
        return U" ";
    }
    return graphemes_.character(cellCode);
}

// ---- hyperlinks and the shell-integration state ------------------------------------------------

std::optional<TinyAtom> Terminal::makePayload(std::string value) {
    auto atom = TinyAtom::lookup(std::move(value));
    // Remembering the code is what lets garbageCollectPayload() release it later.
    if (atom) payloadCodes_.insert(atom->code);
    return atom;
}

// The target is turned into an atom only when first needed. A failure is stored as Unavailable, so
// later calls return nullopt without another lookup.
std::optional<TinyAtom> Terminal::resolveActiveHyperlink() {
    if (!activeHyperlink_) return std::nullopt;
    if (auto* pending = std::get_if<PendingHyperlink>(&*activeHyperlink_)) {
        if (auto atom = makePayload(pending->target)) {
            activeHyperlink_ = *atom;
        } else {
            activeHyperlink_ = Unavailable{};
        }
    }
    if (auto* atom = std::get_if<TinyAtom>(&*activeHyperlink_)) return *atom;
    return std::nullopt;
}

void Terminal::resetSemanticPromptState(bool clearScreenMarks) {
    for (Buffer* each : {normalBuffer_.get(), altBuffer_.get()}) {
        each->semanticContent = SemanticContent::none();
        each->semanticInput = SemanticInputState::idle;
        each->semanticClickMode = SemanticPromptClickMode::none();
        each->semanticUsesSpecialCursorKeys = false;
        each->semanticPromptStartLine = nullptr;
        // Without clearScreenMarks only the state of each buffer is reset, and the marks on its
        // lines stay.
        if (!clearScreenMarks) continue;
        auto& lines = each->lines();
        for (std::int64_t row = 0; row < each->rows(); ++row) {
            // Covers the rows of the screen from yBase on, so marks in the scrollback above it are
            // kept. A buffer may hold fewer lines than rows, hence the check that follows.
            const std::int64_t index = each->yBase() + row;
            if (index >= lines.count()) break;
            BufferLine& line = lines[index];
            if (!line.semanticMarks().empty() || line.semanticHardContinuationGroup)
                line.destroySemanticState();
        }
    }
    resetUserInputScanner();
}

// Treats input as submitted on both screens, whichever way the switch goes. Content marked as none
// stays so; anything else becomes output.
void Terminal::semanticNoteAlternateScreenSwitch() {
    for (Buffer* each : {normalBuffer_.get(), altBuffer_.get()}) {
        each->semanticInput = SemanticInputState::submitted;
        if (each->semanticContent != SemanticContent::none() &&
            each->semanticContent != SemanticContent::output())
            each->semanticContent = SemanticContent::output();
    }
}

void Terminal::resetUserInputScanner() {
    // The paste flag stays: only the end of a bracketed paste clears it.
    semanticScanState = SemanticScanState::ground;
    semanticScanParams.clear();
}

void Terminal::resetAllColors() {
    // Returns to the palette from rebuildAnsiPalette(); passing no index tells the delegate that
    // the change is not about a single colour.
    ansiColors_ = defaultAnsiColors_;
    if (auto d = delegate()) d->colorChanged(*this, std::nullopt);
}

// Gathers the codes still in use, then releases the remainder of those handed out by
// makePayload(). A code missed while gathering would be released while cells still refer to it.
void Terminal::garbageCollectPayload() {
    if (payloadCodes_.empty()) return;
    std::set<std::uint16_t> inUse;
    // The open link may not have been written to any cell yet, so the buffers alone would not show
    // it.
    if (activeHyperlink_)
        if (auto* atom = std::get_if<TinyAtom>(&*activeHyperlink_)) inUse.insert(atom->code);
    for (Buffer* each : {normalBuffer_.get(), altBuffer_.get()})
        for (std::uint16_t code : each->usedPayloadCodes())
            inUse.insert(code);
    // Collected first, because erasing from payloadCodes_ while looping over it would invalidate
    // the loop's iterator.
    std::vector<std::uint16_t> free;
    for (std::uint16_t code : payloadCodes_)
        if (!inUse.contains(code)) free.push_back(code);
    if (free.empty()) return;
    TinyAtom::release(free);
    for (std::uint16_t code : free)
        payloadCodes_.erase(code);
}

void Terminal::clearScrollback() {
    normalBuffer_->clearScrollback();
    updateRange(0);
    updateRange(rows_ - 1);
}

void Terminal::changeScrollback(std::optional<std::int64_t> lines) {
    normalBuffer_->changeHistorySize(lines);
    // No value is stored as 0, the size that makeNormalBuffer() then uses at the next reset.
    options_.scrollback = lines.value_or(0);
    updateRange(0);
    updateRange(rows_ - 1);
}

void Terminal::setTitle(std::string text) {
    // Stored before the call, so a delegate that reads the title from the terminal sees the new
    // one.
    terminalTitle = std::move(text);
    if (auto d = delegate()) d->setTerminalTitle(*this, terminalTitle);
}

void Terminal::setIconTitle(std::string text) {
    iconTitle = std::move(text);
    if (auto d = delegate()) d->setTerminalIconTitle(*this, iconTitle);
}

// ---- redraw ranges ---------------------------------------------------------------------------

void Terminal::updateFullScreen() {
    refreshStart_ = 0;
    refreshEnd_ = rows_;
    // The same rows counted in buffer lines: with 24 rows and yDisp 100, this range runs from 100
    // to 124.
    scrollInvariantRefreshStart_ = buffer_->yDisp();
    scrollInvariantRefreshEnd_ = buffer_->yDisp() + rows_;
}

void Terminal::refresh(std::int64_t startRow, std::int64_t endRow) {
    updateRange(startRow);
    updateRange(endRow);
}

std::optional<std::pair<std::int64_t, std::int64_t>> Terminal::getScrollInvariantUpdateRange()
    const {
    // These two values are the empty range left by clearUpdateRange(), and nullopt tells the
    // caller that nothing needs redrawing.
    if (scrollInvariantRefreshStart_ == INT64_MAX && scrollInvariantRefreshEnd_ == -1)
        return std::nullopt;
    return std::pair{scrollInvariantRefreshStart_, scrollInvariantRefreshEnd_};
}

std::optional<std::pair<std::int64_t, std::int64_t>> Terminal::getUpdateRange() const {
    if (refreshStart_ == INT64_MAX && refreshEnd_ == -1) return std::nullopt;
    return std::pair{refreshStart_, refreshEnd_};
}

void Terminal::clearUpdateRange() {
    // The start is as high and the end as low as they go, so the first row marked afterwards
    // becomes both ends of the range.
    refreshStart_ = scrollInvariantRefreshStart_ = INT64_MAX;
    refreshEnd_ = scrollInvariantRefreshEnd_ = -1;
}

}  // namespace corvane::termloom
