/*
 * Shows a terminal engine's screen in a Qt widget and carries data between that engine and the
 * application that owns the view. Output enters through feed, which passes it to the engine and
 * queues a display; updateDisplay takes the engine's range of changed rows and repaints them,
 * through paintEvent or the GPU child widget. Input leaves through send to the weakly held owner,
 * while the engine's callbacks return through EngineDelegate. pendingDisplay_ and
 * cancelPendingDisplay_ merge requests into one refresh, and synchronized output holds displays
 * back until it ends. Scheduled work captures the view, so the destructor cancels it.
 */
#include "corvane/termloom/view/terminal_view.hpp"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPoint>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "corvane/platform/heap.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/image_strips.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/sentences.hpp"
#include "corvane/termloom/view/bidi.hpp"
#include "corvane/termloom/view/drawn_glyphs.hpp"
#include "corvane/termloom/view/glyph_cache.hpp"
#include "corvane/termloom/view/images.hpp"
#include "corvane/termloom/view/metrics.hpp"
#include "corvane/termloom/view/pointer_input.hpp"
#include "corvane/termloom/view/progress_bar.hpp"
#include "corvane/termloom/view/terminal_debug_view.hpp"
#include "corvane/termloom/view/terminal_find.hpp"
#include "corvane/termloom/view/terminal_input.hpp"
#include "corvane/termloom/view/terminal_links.hpp"
#include "metal_view.hpp"

namespace corvane::termloom::view {

void TerminalViewDelegate::bell(TerminalView&) {
    QApplication::beep();
}

namespace {

// Lines the view writes to the log layer (never to standard output).
const log::Logger& viewLog() {
    // Built on the first call, not at program start, so it does not depend on the order in which
    // static objects are initialised.
    static const log::Logger logger("net.halberk.corvane", "terminal-view");
    return logger;
}

}  // namespace

// The engine's delegate, held by the terminal weakly; it answers for the view.
class TerminalView::EngineDelegate final : public TerminalDelegate {
  public:
    // A plain reference is enough: the view makes this object and holds it in delegate_.
    explicit EngineDelegate(TerminalView& view) : view_(view) {}
    void send(Terminal&, ByteView data) override {
        // The owner is held weakly too. Once it is gone the lock fails and the bytes are dropped;
        // the callbacks below treat a missing owner the same way.
        if (auto owner = view_.terminalDelegate_.lock()) owner->send(view_, data);
    }
    void setTerminalTitle(Terminal&, std::string_view title) override {
        if (auto owner = view_.terminalDelegate_.lock()) owner->setTerminalTitle(view_, title);
    }
    void hostCurrentDirectoryUpdated(Terminal& source) override {
        if (auto owner = view_.terminalDelegate_.lock()) {
            owner->hostCurrentDirectoryUpdate(view_, source.hostCurrentDirectoryPath());
        }
    }
    void bell(Terminal&) override {
        // links_ is made after the terminal, so it is null for a bell that comes during
        // construction.
        if (view_.links_) view_.links_->bell();
    }
    // Also called while the terminal is being made, before the pointer input is.
    void mouseModeChanged(Terminal&) override {
        if (view_.pointer_) view_.pointer_->updateTracking();
    }
    void clipboardCopy(Terminal&, ByteView content) override {
        if (auto owner = view_.terminalDelegate_.lock()) owner->clipboardCopy(view_, content);
    }
    std::optional<Bytes> clipboardRead(Terminal&) override {
        if (auto owner = view_.terminalDelegate_.lock()) return owner->clipboardRead(view_);
        // Without an owner there is no clipboard to read, and the engine gets no content, which
        // differs from empty content.
        return std::nullopt;
    }
    void iTermContent(Terminal&, ByteView content) override {
        if (auto owner = view_.terminalDelegate_.lock()) owner->iTermContent(view_, content);
    }
    // The cell in device pixels, for size reports and image placement.
    std::optional<CellPixelSize> cellSizeInPixels(Terminal&) override {
        const double scale = view_.backingScaleFactor();
        // The cell is kept in logical units and may be fractional: 8.5 by 17 at a scale of 2 is
        // reported as 17 by 34.
        return CellPixelSize{std::lround(view_.cellDimension_.width() * scale),
                             std::lround(view_.cellDimension_.height() * scale)};
    }
    void setForegroundColor(Terminal& source, Color color) override {
        // The base class handles the change first. Then the view's own copy is replaced, and
        // colorsChanged follows it so that it works from the new colour.
        TerminalDelegate::setForegroundColor(source, color);
        view_.colors_.nativeForeground = toQColor(color);
        view_.colors_.colorsChanged();
        view_.redrawAllRowsInNewColours();
    }
    void setBackgroundColor(Terminal& source, Color color) override {
        TerminalDelegate::setBackgroundColor(source, color);
        view_.colors_.nativeBackground = toQColor(color);
        view_.colors_.colorsChanged();
        view_.redrawAllRowsInNewColours();
    }
    void colorChanged(Terminal&, std::optional<int> index) override {
        view_.colors_.paletteChanged(index);
        view_.redrawAllRowsInNewColours();
    }
    void synchronizedOutputChanged(Terminal&, bool active) override {
        // The start needs no work, because the display functions test the state themselves. The
        // end has to catch up: requests made meanwhile were turned away by queuePendingDisplay, so
        // a new one is queued here, after the scroll bar is brought up to date.
        if (active) return;
        view_.updateScroller();
        view_.queuePendingDisplay();
        if (auto owner = view_.terminalDelegate_.lock()) {
            owner->scrolled(view_, view_.scrollPosition());
        }
    }
    // Not a plain show: whether the caret may appear also depends on the scroll position and on
    // the GPU renderer, which updateCursorPosition checks. Hiding needs no such test.
    void showCursor(Terminal&) override { view_.updateCursorPosition(); }
    void hideCursor(Terminal&) override { view_.caretView_->hide(); }
    void cursorStyleChanged(Terminal&, CursorStyle style) override {
        view_.caretView_->style = style;
        view_.caretView_->updateCursorStyle();
    }
    void bufferActivated(Terminal&) override { view_.updateScroller(); }
    void sizeChanged(Terminal&) override { view_.followEngineSize(); }
    void scrolled(Terminal&, std::int64_t) override {
        view_.updateScroller();
        if (auto owner = view_.terminalDelegate_.lock()) {
            owner->scrolled(view_, view_.scrollPosition());
        }
    }
    void linefeed(Terminal&) override {
        // Output that moves to a new line drops the selection, under the same condition as in
        // feed. With mouse reporting disallowed the selection stays.
        if (view_.allowMouseReporting && view_.selection_->active()) {
            view_.selection_->selectNone();
        }
    }
    void selectionChanged(Terminal&) override { view_.selectionChanged(); }
    // Returns the bytes to answer the program with, or nothing where no answer is given.
    std::optional<Bytes> windowCommand(Terminal& source,
                                       const WindowManipulationCommand& command) override {
        using Kind = WindowManipulationCommand::Kind;
        switch (command.kind) {
            case Kind::resizeWindowTo:
                // The request is logged and the window keeps its size.
                viewLog().info("Request to resize to {}x{}", command.width, command.height);
                return std::nullopt;
            case Kind::reportTerminalState:
                // The answer ends in 2t for a minimised window and 1t for one that is not.
                return toBytes(source.csi() + (view_.window()->isMinimized() ? "2t" : "1t"));
            case Kind::reportTerminalPosition: {
                // The window's top-left corner in device pixels. A platform that places
                // windows itself (Wayland) tells the window nothing, and it stands at 0, 0.
                const QPoint corner = view_.window()->geometry().topLeft();
                // With the corner at 100, 50 and a scale of 2 the answer is CSI 3;200;100t.
                const double scale = view_.backingScaleFactor();
                return toBytes(source.csi() + "3;" +
                               std::to_string(std::lround(corner.x() * scale)) + ";" +
                               std::to_string(std::lround(corner.y() * scale)) + "t");
            }
            default:
                return std::nullopt;
        }
    }
    void progressReport(Terminal&, const ProgressReport& report) override {
        view_.progressReport(report);
    }
    // Encoded image data (PNG and the other formats Qt reads).
    void createImage(Terminal&, ByteView data, ImageSizeRequest width, ImageSizeRequest height,
                     bool preserveAspectRatio) override {
        view_.insertEncodedImage(data, width, height, preserveAspectRatio);
    }
    void createImageFromBitmap(Terminal& source, ByteView bytes, int width, int height) override {
        // The terminal's bytes themselves, straight alpha: the strips are made from them row by
        // row, with no premultiplied copy of the whole image.
        if (width <= 0 || height <= 0 ||
            bytes.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
            return;
        // QImage refers to these bytes without copying them, so they must stay in place for as
        // long as the image is read. The size test above matches the stride given here: a 10 by 5
        // bitmap needs exactly 200 bytes, 40 to a row.
        const QImage image(bytes.data(), width, height, static_cast<qsizetype>(width) * 4,
                           QImage::Format_RGBA8888);
        if (image.isNull()) return;
        // The number of cells asked for depends on the bitmap's width, the cell, the view's size
        // and the scale, so it is worked out anew for each bitmap.
        const double scale = view_.backingScaleFactor();
        const ImageStripRequests requests = bitmapStripRequests(
            source, width,
            {view_.cellDimension_.width(), view_.cellDimension_.height(),
             static_cast<double>(view_.width()), static_cast<double>(view_.height()), scale});
        view_.insertImage(image, requests.width, requests.height, requests.preserveAspectRatio);
    }

  private:
    TerminalView& view_;
};

namespace {

// The switch has no default, so a compiler can warn when a new kind lacks its text. A value
// outside the enumerators gets the empty text at the end.
const char* metalErrorText(MetalError::Kind kind) {
    switch (kind) {
        case MetalError::Kind::shaderLibraryLoadFailed:
            return shaderLibraryNotLoaded;
        case MetalError::Kind::shaderFunctionMissing:
            return shaderFunctionNotFound;
        case MetalError::Kind::shaderSourceMissing:
            return shaderSourceNotLoaded;
        case MetalError::Kind::shaderCompilationFailed:
            return shaderNotCompiled;
        case MetalError::Kind::pipelineCreationFailed:
            return pipelineNotCreated;
        case MetalError::Kind::deviceUnavailable:
            return noGPUDevice;
        case MetalError::Kind::commandQueueUnavailable:
            return noCommandQueue;
        case MetalError::Kind::atlasUnavailable:
            return noGlyphAtlas;
        case MetalError::Kind::samplerUnavailable:
            return noSamplerState;
    }
    return "";
}

}  // namespace

// The payload follows the fixed text directly, with no separator put between them.
MetalError::MetalError(Kind kind, const std::string& payload)
    : std::runtime_error(metalErrorText(kind) + payload), kind_(kind) {}

// The order of the steps matters. The cell size and the delegate exist before the terminal, which
// may call back while it is being made; the selection needs the terminal; the caret and scroll bar
// come before the helpers, which are each given the whole view.
TerminalView::TerminalView(FontSet fontSet, std::shared_ptr<TerminalScheduler> scheduler,
                           const TerminalOptions& options, QWidget* parent, const Clock& clock)
    : QWidget(parent),
      scheduler_(std::move(scheduler)),
      clock_(clock),
      fontSet_(std::move(fontSet)) {
    // Pictures, their decodes and their textures' pixels come and go in blocks of megabytes:
    // mapped on their own, they go back to the system when the view drops them, where glibc
    // would otherwise raise its limits and keep every freed one resident.
    heap::returnLargeBlocksWhenFreed();
    // Every pixel is painted by paintEvent.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The palette's text and base colours are the starting colours, until a program or the owner
    // sets others.
    const QPalette& systemColors = palette();
    colors_.nativeForeground = systemColors.color(QPalette::Text);
    colors_.nativeBackground = systemColors.color(QPalette::Base);
    cellDimension_ =
        computeFontDimensions(fontSet_.normal->metrics(), lineSpacing_, backingScaleFactor());
    // This shared pointer is what keeps the delegate alive, since the terminal's own hold on it is
    // weak.
    delegate_ = std::make_shared<EngineDelegate>(*this);
    terminal_ = std::make_unique<Terminal>(delegate_, options, scheduler_);
    // The terminal's colours are those the view draws with: its colour queries answer them, a
    // palette it derives follows them, and a program that changed them puts them back.
    terminal_->setForegroundColor(fromQColor(colors_.nativeForeground));
    terminal_->setBackgroundColor(fromQColor(colors_.nativeBackground));
    selection_ = TerminalSelection::create(*terminal_);
    setFocusPolicy(Qt::StrongFocus);
    // The bar's range is fixed and does not count lines: updateScroller maps the scroll position
    // onto these steps. It stays hidden until there is something to scroll.
    scrollBar_ = new QScrollBar(Qt::Vertical, this);
    scrollBar_->setRange(0, scrollBarSteps);
    scrollBar_->hide();
    // actionTriggered comes from slider actions and not from setValue, so updateScroller can move
    // the bar without being called back here.
    QObject::connect(scrollBar_, &QAbstractSlider::actionTriggered, this,
                     [this](int action) { scrollerActivated(action); });
    caretView_ = new CaretView(*this, options.cursorStyle);
    caretView_->resize(cellDimension_.toSize());
    caretView_->updateCursorStyle();
    // The window that has the keyboard changed: an unfocused caret draws hollow.
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, this,
                     [this](QWindow*) { caretView_->updateCursorStyle(); });
    // The signal below reports later changes only, so the state at construction is read once here.
    textBlinkApplicationActive_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this,
                     [this](Qt::ApplicationState state) {
                         textBlinkApplicationActive_ = state == Qt::ApplicationActive;
                         updateTextBlinkLifecycle();
                     });
    setAttribute(Qt::WA_InputMethodEnabled);
    // Until these two are set, the engine's bell and mouse mode callbacks find them null and do
    // nothing.
    links_ = std::make_unique<TerminalLinks>(*this);
    pointer_ = std::make_unique<PointerInput>(*this, clock_);
    input_ = std::make_unique<TerminalInput>(*this);
    find_ = std::make_unique<TerminalFind>(*this);
    // Owned by the widget tree; the view only points at it.
    progressBarView_ = new TerminalProgressBarView(this);
    // The empty deleter lets the view hold a shared pointer to a widget that its parent deletes; a
    // normal deleter would delete it a second time.
    progressBar_ =
        std::shared_ptr<TerminalProgressBar>(progressBarView_, [](TerminalProgressBar*) {});
}

// The settings take part in laying out a row, so all rows are marked and not just those whose text
// changed.
void TerminalView::setRowSettings(RowSettings settings) {
    rowSettings_ = std::move(settings);
    terminal_->updateFullScreen();
    queuePendingDisplay();
}

void TerminalView::redrawAllRowsInNewColours() {
    // Every row, so that the GPU renderer builds again the rows it keeps in the old colours.
    terminal_->updateFullScreen();
    // Repaints the widget itself. The rows marked above reach the GPU widget through the next
    // updateDisplay.
    update();
}

// Sets the blink phase directly and redraws everything. A tick that is already scheduled still
// flips the phase when it comes.
void TerminalView::setTextBlinkVisible(bool visible) {
    textBlinkVisible_ = visible;
    terminal_->updateFullScreen();
    queuePendingDisplay();
}

TerminalView::~TerminalView() {
    // The GPU widget releases its GL objects while the view it reads is still whole.
    delete metalView_;
    // Each scheduled callback captures this, so one that ran after the view was gone would use
    // freed memory.
    if (cancelPendingDisplay_) cancelPendingDisplay_();
    if (cancelProgressTimer_) cancelProgressTimer_();
    stopTextBlinking();
}

// Takes the program's output. A selection is dropped first when mouse reporting is allowed, and
// the search is invalidated afterwards, as its results may no longer match the text. The display
// then runs at once or with the next refresh, depending on how recently the user typed.
void TerminalView::feed(std::string_view text) {
    if (allowMouseReporting && selection_->active()) selection_->setActive(false);
    terminal_->feed(text);
    find_->invalidate();
    // Output counts as an echo when it follows the last send within the window. lastUserInput_ is
    // empty until the first send, so output before any input takes the queued path.
    const bool afterInput = !terminal_->synchronizedOutputActive() && lastUserInput_ &&
                            clock_.monotonicNow() - *lastUserInput_ <=
                                std::chrono::nanoseconds(interactiveInputDisplayWindow);
    if (!afterInput) {
        queuePendingDisplay();
        return;
    }
    // Typed text echoes without waiting for the next frame.
    if (cancelPendingDisplay_) cancelPendingDisplay_();
    // The display runs right here, so the scheduled one is cancelled and forgotten.
    // pendingDisplay_ is set so that a request from updateTextBlinkLifecycle returns at once and
    // schedules no second refresh; updateDisplay clears it again.
    cancelPendingDisplay_ = nullptr;
    pendingDisplay_ = true;
    updateTextBlinkLifecycle();
    updateDisplay();
}

void TerminalView::send(ByteView data) {
    // The bytes are copied into the queued call, because the caller's buffer may be gone when it
    // runs. On the GUI thread that call comes through here again and takes the path below.
    if (QThread::currentThread() != thread()) {
        // Queued on the GUI thread in call order; dropped with the view.
        QMetaObject::invokeMethod(
            this, [this, bytes = Bytes(data.begin(), data.end())] { send(ByteView(bytes)); },
            Qt::QueuedConnection);
        return;
    }
    // The time is what lets feed recognise the echo, so it is noted before the data reaches the
    // owner. Sending also brings a caret that was scrolled out of sight back into view.
    lastUserInput_ = clock_.monotonicNow();
    ensureCaretIsVisible();
    // The scan stands first in the condition, so it sees all input whatever the state is. Only an
    // armed state moves on to submitted; the others stay as they are.
    if (terminal_->scanUserInputForSubmission(data) &&
        terminal_->buffer().semanticInput == SemanticInputState::armed) {
        terminal_->buffer().semanticInput = SemanticInputState::submitted;
    }
    if (auto owner = terminalDelegate_.lock()) owner->send(*this, data);
}

void TerminalView::send(std::string_view text) {
    // The length goes along with the pointer, so text with zero bytes in it is sent whole.
    send(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void TerminalView::queuePendingDisplay() {
    // Under synchronized output nothing is scheduled; synchronizedOutputChanged asks again when it
    // ends. A request already waiting covers this one, since the refresh reads the whole changed
    // range when it runs.
    if (terminal_->synchronizedOutputActive() || pendingDisplay_) return;
    pendingDisplay_ = true;
    // A refresh still scheduled (the display ran early) serves this request too.
    if (cancelPendingDisplay_) return;
    // The view cancels the refresh when it goes first.
    cancelPendingDisplay_ = scheduler_->scheduleAfter(refreshDelay, [this] {
        // Cleared first, as this refresh is no longer waiting: left set, it would make later
        // requests return above with nothing scheduled.
        cancelPendingDisplay_ = nullptr;
        updateTextBlinkLifecycle();
        updateDisplay();
    });
}

// Turns the engine's changed rows into a repaint: it moves the caret, tells the owner, widens the
// range to rows that are laid out together, and then updates the widget or the GPU child. Runs
// from the scheduled refresh, and directly from feed and scrollTo.
void TerminalView::updateDisplay() {
    Buffer& buffer = terminal_->buffer();
    const auto range = terminal_->getUpdateRange();
    if (terminal_->synchronizedOutputActive()) {
        // The range is not cleared on this path, so the display after the synchronized output
        // still covers these rows. The flag must go, or the request made at the end of that output
        // would be turned away.
        pendingDisplay_ = false;
        return;
    }
    updateCursorPosition();
    if (debug_) debug_->refresh();
    auto owner = notifyUpdateChanges ? terminalDelegate_.lock() : nullptr;
    // No row changed, though the cursor may have moved: the owner is told of the cursor's line,
    // and no text is repainted.
    if (!range) {
        const std::int64_t cursorLine = buffer.yDisp() + buffer.y();
        if (owner) owner->rangeChanged(*this, cursorLine, cursorLine);
        lastDisplayRect_ = QRect();
        pendingDisplay_ = false;
        return;
    }
    auto [first, last] = *range;
    if (owner) owner->rangeChanged(*this, first, last);
    terminal_->clearUpdateRange();
    // Rows laid out with others of their paragraph redraw with them.
    const std::int64_t count = buffer.lines().count();
    const std::int64_t rows = terminal_->rows();
    // The widening needs a range that lies within the screen. One that reaches past it, as
    // scrollTo marks, is used as it stands.
    if (count > 0 && first >= 0 && last >= first && last < rows) {
        const std::int64_t lo =
            std::max<std::int64_t>(0, std::min(count - 1, buffer.yDisp() + first));
        const std::int64_t hi = std::max(lo, std::min(count - 1, buffer.yDisp() + last));
        const auto [a, b] = TerminalBidi::renderingDependencyRange(
            {lo, hi}, buffer, terminal_->options().maximumBidiParagraphRows);
        first = std::max<std::int64_t>(0, a - buffer.yDisp());
        last = std::min(b - buffer.yDisp(), rows - 1);
    }
    const double rowHeight = cellDimension_.height();
    // Scrolled back from the live screen, the whole view is repainted and the row range is not
    // used for the rectangle.
    if (buffer.yDisp() != buffer.yBase()) {
        lastDisplayRect_ = rect();
    } else {
        // Fractional row heights are rounded outwards. With rows 17.5 high and row 3 changed, the
        // top is 52 (from 52.5) and the bottom 88 (from 87.5, the end of row 4), if row 3 is not
        // the last.
        const int top = static_cast<int>(std::floor(first * rowHeight));
        // A range that reaches the last row repaints to the bottom edge (the part below the
        // last whole row); otherwise one row more, for glyphs that reach below their own row.
        const int bottom =
            last + 1 >= rows ? height() : static_cast<int>(std::ceil((last + 2) * rowHeight));
        lastDisplayRect_ = QRect(0, top, width(), std::max(0, bottom - top));
    }
    // The GPU widget draws whole frames, building the redrawn rows again.
    if (metalView_ != nullptr) {
        const std::int64_t lo = buffer.yDisp() + first, hi = buffer.yDisp() + last;
        metalDirtyRange_ = metalDirtyRange_ ? std::pair{std::min(metalDirtyRange_->first, lo),
                                                        std::max(metalDirtyRange_->second, hi)}
                                            : std::pair{lo, hi};
        metalView_->update();
    } else {
        update(lastDisplayRect_);
    }
    // Assistive tools hear that the text, and with it the selection, may have changed.
    QAccessibleValueChangeEvent valueChanged(this, QVariant());
    QAccessible::updateAccessibility(&valueChanged);
    QAccessibleTextSelectionEvent selectionChanged(this, -1, -1);
    QAccessible::updateAccessibility(&selectionChanged);
    pendingDisplay_ = false;
}

// Hands the renderer the lines to build again and empties the store, so that each range is taken
// once. A changed selection adds its lines here, because it marks none in the engine.
std::optional<std::pair<std::int64_t, std::int64_t>> TerminalView::takeMetalDirtyRange() {
    auto dirty = std::exchange(metalDirtyRange_, std::nullopt);
    std::optional<std::pair<Position, Position>> selection;
    if (selection_->active()) selection = std::pair{selection_->start(), selection_->end()};
    // The same selection as at the last call adds nothing, and the range goes out as it was
    // collected.
    if (selection == metalSelection_) return dirty;
    // No line changes with the selection: its rows before and after are built again.
    for (const auto& ends : {metalSelection_, selection}) {
        if (!ends) continue;
        const auto [lo, hi] = std::minmax(ends->first.row, ends->second.row);
        dirty = dirty ? std::pair{std::min(dirty->first, lo), std::max(dirty->second, hi)}
                      : std::pair{lo, hi};
    }
    metalSelection_ = selection;
    return dirty;
}

void TerminalView::markRowDirty(std::int64_t line) {
    terminal_->updateRange(line - terminal_->buffer().yDisp());
}

// Finds the lines on screen that hold at least one blinking cell, as buffer line numbers in rising
// order. It reads the cells anew on each call, so the answer follows output and scrolling.
std::vector<std::int64_t> TerminalView::visibleBlinkRows() {
    std::vector<std::int64_t> found;
    Buffer& buffer = terminal_->buffer();
    const std::int64_t count = buffer.lines().count();
    if (count == 0) return found;
    const std::int64_t first = std::max<std::int64_t>(buffer.yDisp(), 0);
    // A buffer with fewer lines than the screen has rows ends the search early.
    const std::int64_t end = std::min(first + buffer.rows(), count);
    for (std::int64_t index = first; index < end; ++index) {
        const BufferLine& line = buffer.lines()[index];
        if (line.capacity() == 0) continue;
        for (std::int64_t col = 0; col < buffer.cols(); ++col) {
            // A line shorter than the screen is wide repeats its last cell: with 80 cells and 100
            // columns, columns 80 to 99 read cell 79. The empty line is skipped above because it
            // has no last cell.
            const CharData& cell = line[std::min(col, line.capacity() - 1)];
            if (buffer.attributes()[cell.attributeId].style.contains(CharacterStyle::blink)) {
                // One blinking cell is enough, as rows are redrawn whole.
                found.push_back(index);
                break;
            }
        }
    }
    return found;
}

// Starts or stops the blink timer to suit what is on screen now. It runs before each refreshed
// display, and when the application becomes active or inactive, so the timer does not run with
// nothing to blink.
void TerminalView::updateTextBlinkLifecycle() {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { updateTextBlinkLifecycle(); }, Qt::QueuedConnection);
        return;
    }
    const std::vector<std::int64_t> rows = visibleBlinkRows();
    // Reduce motion has no setting to read here: it counts as off.
    const bool wanted = isVisible() && textBlinkApplicationActive_ && !rows.empty();
    if (wanted) {
        // The stored cancel function doubles as the sign that the timer runs. A running one is
        // left alone, so that frequent output does not restart the phase.
        if (cancelBlinkTick_) return;
        textBlinkVisible_ = true;
        scheduleBlinkTick();
        return;
    }
    if (cancelBlinkTick_) cancelBlinkTick_();
    cancelBlinkTick_ = nullptr;
    // Text that was showing when the blinking stopped needs no redraw. Text caught in its hidden
    // phase must be shown again, or it would stay invisible.
    if (textBlinkVisible_) return;
    textBlinkVisible_ = true;
    for (std::int64_t row : rows)
        markRowDirty(row);
    queuePendingDisplay();
}

// Runs one tick, which schedules the next one itself. The rows are looked up at each tick, since
// the text may have moved since the last.
void TerminalView::scheduleBlinkTick() {
    cancelBlinkTick_ = scheduler_->scheduleAfter(blinkInterval, [this] {
        textBlinkVisible_ = !textBlinkVisible_;
        for (std::int64_t row : visibleBlinkRows())
            markRowDirty(row);
        // Replaces the cancel function of the tick that has just run, so that a stop reaches the
        // one now waiting.
        scheduleBlinkTick();
        queuePendingDisplay();
    });
}

// Leaves the text in its visible phase but queues no redraw, unlike the stop in
// updateTextBlinkLifecycle; the destructor relies on that.
void TerminalView::stopTextBlinking() {
    if (cancelBlinkTick_) cancelBlinkTick_();
    cancelBlinkTick_ = nullptr;
    textBlinkVisible_ = true;
}

// The highest first line that still fills the screen: 1000 lines on 24 rows give 976. A buffer
// that fits on the screen gives 0.
std::int64_t TerminalView::maxScroll() const {
    const Buffer& buffer = terminal_->buffer();
    return std::max<std::int64_t>(0, terminal_->buffer().lines().count() - buffer.rows());
}

// The position as a share from 0 at the oldest line to 1 at the bottom. The alternate screen
// reports 0.
double TerminalView::scrollPosition() const {
    if (terminal_->isCurrentBufferAlternate()) return 0;
    const Buffer& buffer = terminal_->buffer();
    if (buffer.yDisp() <= 0) return 0;
    const std::int64_t scrollable = terminal_->buffer().lines().count() - terminal_->rows();
    return buffer.yDisp() < scrollable ? static_cast<double>(buffer.yDisp()) / scrollable : 1;
}

double TerminalView::scrollThumbsize() const {
    if (terminal_->isCurrentBufferAlternate()) return 0;
    const auto count = terminal_->buffer().lines().count();
    // 24 rows of 1000 lines give 0.024; beyond 2400 lines the lower limit of 0.01 applies. A
    // screen taller than its text gives more than 1, which updateScroller takes as a full thumb.
    // An empty buffer must not be divided by.
    return count == 0 ? 1 : std::max(0.01, static_cast<double>(terminal_->buffer().rows()) / count);
}

bool TerminalView::canScroll() const {
    if (terminal_->isCurrentBufferAlternate()) return false;
    const Buffer& buffer = terminal_->buffer();
    return buffer.hasScrollback && buffer.rows() < terminal_->buffer().lines().count();
}

void TerminalView::updateUserScrollingState(std::int64_t row) {
    // At the bottom line the view counts as following the output; at any line above it the user is
    // scrolling. The engine has its own copy of the flag, so both are set together.
    userScrolling_ = row < maxScroll();
    terminal_->userScrolling = userScrolling_;
}

// Brings the bar in line with the view: whether it shows, its place at the right edge, the thumb's
// size and its position. It has to run after changes to the line count, the screen size or yDisp.
void TerminalView::updateScroller() {
    const bool scrollable = canScroll();
    scrollBar_->setVisible(scrollable);
    scrollBar_->setEnabled(scrollable);
    const int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scrollBar_);
    scrollBar_->setGeometry(width() - extent, 0, extent, height());
    // The thumb covers the visible share of the lines.
    const double thumb = scrollThumbsize();
    // Qt draws the thumb as page / (range + page), and this solves that for page. A share of 0.2
    // gives a page of a quarter of the steps, and 0.25 / 1.25 is 0.2 again. A share of 1 or more
    // would divide by zero or turn negative, so it takes the whole range.
    const int page = thumb >= 1
                         ? scrollBarSteps
                         : static_cast<int>(std::lround(scrollBarSteps * thumb / (1 - thumb)));
    // The bar follows the view here, so its signals are held back until the function ends.
    const QSignalBlocker quiet(scrollBar_);
    scrollBar_->setPageStep(std::max(1, page));
    scrollBar_->setValue(static_cast<int>(std::lround(scrollPosition() * scrollBarSteps)));
}

// Carries the user's action on the bar over to the view. Page steps move by the terminal's rows
// and not by the bar's own step, which is why the bar is put right afterwards.
void TerminalView::scrollerActivated(int action) {
    switch (action) {
        case QAbstractSlider::SliderPageStepSub:
            pageUp();
            break;
        case QAbstractSlider::SliderPageStepAdd:
            pageDown();
            break;
        case QAbstractSlider::SliderMove:
            // While the action is being signalled sliderPosition already holds the new place and
            // value does not, so the position is the one to read.
            scroll(static_cast<double>(scrollBar_->sliderPosition()) / scrollBarSteps);
            return;
        case QAbstractSlider::SliderNoAction:
            viewLog().info("Scroller .noPart clicked");
            return;
        case QAbstractSlider::SliderSingleStepSub:
            viewLog().info("Scroller .decrementLine clicked");
            return;
        case QAbstractSlider::SliderSingleStepAdd:
            viewLog().info("Scroller .incrementLine clicked");
            return;
        default:
            viewLog().info("Scroller: New value introduced");
            return;
    }
    // The bar moves itself by its own page step first: put it where the view is.
    QMetaObject::invokeMethod(
        this, [this] { updateScroller(); }, Qt::QueuedConnection);
}

void TerminalView::scroll(double toPosition) {
    const std::int64_t target = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(toPosition * maxScroll()), 0, maxScroll());
    // Even when the view stays put the flag is set again, since the bottom may have moved since it
    // was last worked out.
    if (target == terminal_->buffer().yDisp()) {
        updateUserScrollingState(target);
        return;
    }
    scrollTo(target);
}

// The one place here that moves the view to another line. It marks the screen, displays at once
// without waiting for the refresh, and then tells the owner, the scroll bar and assistive tools,
// which therefore read the new position.
void TerminalView::scrollTo(std::int64_t row) {
    row = std::clamp<std::int64_t>(row, 0, maxScroll());
    // Set before the early return, so that the flag is right even when the line does not change.
    updateUserScrollingState(row);
    Buffer& buffer = terminal_->buffer();
    if (row == buffer.yDisp()) return;
    buffer.setYDisp(row);
    // The two ends together mark the whole screen, as each row now shows another line.
    terminal_->updateRange(0);
    terminal_->updateRange(terminal_->rows());
    updateDisplay();
    if (auto owner = terminalDelegate_.lock()) owner->scrolled(*this, scrollPosition());
    updateScroller();
    QAccessibleValueChangeEvent event(this, scrollPosition());
    QAccessible::updateAccessibility(&event);
    update();
}

void TerminalView::scrollUp(std::int64_t lines) {
    scrollTo(std::max<std::int64_t>(0, terminal_->buffer().yDisp() - lines));
}

void TerminalView::scrollDown(std::int64_t lines) {
    scrollTo(std::max<std::int64_t>(0, std::min(maxScroll(), terminal_->buffer().yDisp() + lines)));
}

void TerminalView::clearScrollback() {
    // The history belongs to the normal buffer, so that one is cleared even while the alternate
    // screen is shown.
    terminal_->normalBuffer().clearScrollback();
    refreshAfterScrollbackChange();
}

// Without a count the buffer is given none, while the terminal's option is stored as 0.
void TerminalView::changeScrollback(std::optional<std::int64_t> lines) {
    terminal_->normalBuffer().changeHistorySize(lines);
    terminal_->setScrollbackOption(lines.value_or(0));
    refreshAfterScrollbackChange();
}

// Lines may have left the history, so the rows on screen can show different text. The first and
// last rows mark the whole screen, and the owner hears the new scroll position before the queued
// display runs.
void TerminalView::refreshAfterScrollbackChange() {
    terminal_->updateRange(0);
    terminal_->updateRange(terminal_->rows() - 1);
    updateScroller();
    if (auto owner = terminalDelegate_.lock()) owner->scrolled(*this, scrollPosition());
    queuePendingDisplay();
}

// Called by the engine whenever its selection changes. No row is marked as changed, so both
// drawings are asked to refresh themselves.
void TerminalView::selectionChanged() {
    // The GPU widget's next frame builds the selection's rows again (takeMetalDirtyRange).
    if (metalView_ != nullptr) metalView_->update();
    update();
}

bool TerminalView::selectionActive() const {
    return selection_->active();
}

std::optional<std::string> TerminalView::getSelection() {
    // No selection gives no value, so callers can tell it from a selection whose text is empty.
    if (!selection_->active()) return std::nullopt;
    return selection_->getSelectedText();
}

void TerminalView::selectAll() {
    selection_->selectAll();
}

void TerminalView::selectNone() {
    // With nothing selected the selection mode is left alone too; otherwise it returns to
    // character along with the clearing.
    if (!selection_->active()) return;
    selection_->selectNone();
    selection_->selectionMode = TerminalSelection::SelectionMode::character;
}

void TerminalView::pageUp() {
    // The alternate screen has no history to page through, so the program gets the Page Up key
    // sequence instead; pageDown sends the Page Down one.
    if (terminal_->isCurrentBufferAlternate()) {
        send(std::string_view("\x1b[5~"));
        return;
    }
    // Moves by a full screen, with no line kept from the page before.
    scrollTo(std::max<std::int64_t>(0, terminal_->buffer().yDisp() - terminal_->rows()));
}

void TerminalView::pageDown() {
    if (terminal_->isCurrentBufferAlternate()) {
        send(std::string_view("\x1b[6~"));
        return;
    }
    scrollDown(terminal_->rows());
}

void TerminalView::progressReport(const ProgressReport& report) {
    // The report is copied into a queued call, because the widgets and timers below belong to the
    // GUI thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, report] { progressReport(report); }, Qt::QueuedConnection);
        return;
    }
    switch (report.state) {
        case ProgressReportState::remove:
            clearProgressReport();
            return;
        case ProgressReportState::set:
            // A report without a value counts as 0 here, and the value is remembered for later
            // reports that carry none.
            lastProgressValue_ = report.progress.value_or(0);
            showProgress(report.state, lastProgressValue_);
            break;
        case ProgressReportState::error:
            // An error without a value keeps the one shown before, or shows none if there was
            // none.
            if (report.progress) lastProgressValue_ = report.progress;
            showProgress(report.state, lastProgressValue_);
            break;
        case ProgressReportState::indeterminate:
            // The remembered value is left untouched, so a later pause or error can still show it.
            showProgress(report.state, std::nullopt);
            break;
        case ProgressReportState::pause:
            // Its own value comes first, then the last one, then 100: after 40 a pause without a
            // value shows 40, while a pause as the first report shows 100.
            lastProgressValue_ = report.progress.value_or(lastProgressValue_.value_or(100));
            showProgress(report.state, lastProgressValue_);
            break;
    }
    // A report not renewed for a while is stale: its program may be gone.
    if (cancelProgressTimer_) cancelProgressTimer_();
    cancelProgressTimer_ = scheduler_->scheduleAfter(staleProgressDelay, [this] {
        // The timer has fired, so its cancel function is dropped before clearProgressReport, which
        // would otherwise call it.
        cancelProgressTimer_ = nullptr;
        clearProgressReport();
    });
}

void TerminalView::showProgress(ProgressReportState state, std::optional<std::uint8_t> progress) {
    if (progressBar_) progressBar_->apply(state, progress);
}

// Serves both a removal report and the timer. Forgetting the last value keeps a later error or
// pause from showing a value of the earlier task.
void TerminalView::clearProgressReport() {
    if (cancelProgressTimer_) cancelProgressTimer_();
    cancelProgressTimer_ = nullptr;
    lastProgressValue_.reset();
    showProgress(ProgressReportState::remove, std::nullopt);
}

void TerminalView::ensureCaretIsVisible() {
    if (terminal_->synchronizedOutputActive()) return;
    const Buffer& buffer = terminal_->buffer();
    const std::int64_t line = buffer.y() + buffer.yBase();
    if (line < buffer.yDisp() || line > buffer.yDisp() + terminal_->rows() - 1) {
        scrollTo(buffer.yBase());
    }
}

// Switches between painting in paintEvent and the GPU child widget. Asking for the mode already in
// use does nothing, so the child is not made twice.
void TerminalView::setUseMetal(bool enabled) {
    if (enabled == useMetalRenderer_) return;
    if (!enabled) {
        removeMetalView();
        useMetalRenderer_ = false;
        return;
    }
    // Runs before anything is changed, so if it throws the view goes on with the drawing it had.
    probeMetalRenderer();
    metalView_ = new MetalView(*this, scheduler_, [this](const std::string& error) {
        disableMetalRendererAfterRebindFailure(error);
    });
    metalView_->setGeometry(rect());
    // The renderer draws the cursor; the scroll bar stays on top.
    metalView_->stackUnder(caretView_);
    caretView_->hide();
    // The new child would cover the scroll bar, so the bar is raised above it again.
    scrollBar_->raise();
    metalView_->show();
    useMetalRenderer_ = true;
    // Its blink stops too, also when the view is not shown yet (no hide event then).
    caretView_->updateCursorStyle();
}

void TerminalView::removeMetalView() {
    if (metalView_ == nullptr) return;
    // Deleted later: the failure arrives from inside the child's own initializeGL.
    metalView_->hide();
    metalView_->deleteLater();
    // Cleared at once, though the widget lives on until the event loop deletes it: paintEvent
    // tests this pointer and takes over the drawing from the next repaint.
    metalView_ = nullptr;
    caretView_->show();
    caretView_->updateCursorStyle();
    update();
}

// Handed to the GPU widget as its failure callback. The view goes on without it, drawing through
// QPainter in paintEvent.
void TerminalView::disableMetalRendererAfterRebindFailure(const std::string& error) {
    viewLog().error("Termloom: Metal renderer rebind failed; falling back to CoreGraphics: {}",
                    error);
    removeMetalView();
    useMetalRenderer_ = false;
}

void TerminalView::setLineSpacing(double lineSpacing) {
    // The spacing enters the cell's height, so the cell and the number of rows are worked out
    // again.
    lineSpacing_ = lineSpacing;
    resetFont();
}

double TerminalView::backingScaleFactor() const {
    // An override comes first, then the widget's own window, then the primary screen, then 1.
    // windowHandle is null for a widget without a native window of its own, and the screen's ratio
    // then serves.
    if (backingScaleOverride_) return *backingScaleOverride_;
    if (const QWindow* window = windowHandle()) return window->devicePixelRatio();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) return screen->devicePixelRatio();
    return 1;
}

void TerminalView::setBackingScaleFactorOverride(std::optional<double> scale) {
    backingScaleOverride_ = scale;
    resetFont();
}

ViewColors::Source TerminalView::colorSource() const {
    return {&terminal_->ansiColors(), terminal_->reverseColors};
}

// The distance from the cell's bottom edge up to the baseline, rounded up to a whole unit: a
// descent of 3.2 and a leading of 0.5 give 4.
double TerminalView::baselineOffset() const {
    const FontMetrics& metrics = fontSet_.normal->metrics();
    return std::ceil(metrics.descent + metrics.leading);
}

// Works out all that hangs on the font, spacing or scale. The cell size comes first, since the
// terminal's columns and rows and the caret's place are computed from it.
void TerminalView::resetFont() {
    colors_.resetCaches();
    cellDimension_ =
        computeFontDimensions(fontSet_.normal->metrics(), lineSpacing_, backingScaleFactor());
    // A view that has no size yet leaves the terminal's own size as it is.
    if (width() > 0 && height() > 0) {
        auto [cols, rows] = terminalSizeFor(width(), height(), cellDimension_, 0);
        // A soft reset would clear a running program's modes and margins: only when the size
        // in cells really changed.
        if (cols != terminal_->cols() || rows != terminal_->rows()) {
            terminal_->resize(cols, rows);
            terminal_->softReset();
        }
    }
    // The caret keeps its place and takes the new cell size.
    updateCursorPosition();
    update();
}

// Fits the terminal to the view's new size and returns whether its columns or rows changed.
bool TerminalView::processSizeChange(QSizeF size) {
    if (size.width() == 0 && size.height() == 0) return false;
    auto [cols, rows] = terminalSizeFor(size.width(), size.height(), cellDimension_, 0);
    // Most steps of a drag change no whole cell; stopping here keeps the selection and spares the
    // program a resize it would not notice.
    if (cols == terminal_->cols() && rows == terminal_->rows()) return false;
    // The selection's ends are positions in the old layout, so it is dropped before the text is
    // laid out anew.
    selection_->setActive(false);
    terminal_->resize(cols, rows);
    if (auto owner = terminalDelegate_.lock()) owner->sizeChanged(*this, cols, rows);
    return true;
}

// The way opposite to processSizeChange: here the engine's size has changed and the window follows
// it.
void TerminalView::followEngineSize() {
    selection_->setActive(false);
    if (auto owner = terminalDelegate_.lock())
        owner->sizeChanged(*this, terminal_->cols(), terminal_->rows());
    const int wanted = static_cast<int>(std::ceil(cellDimension_.width() * terminal_->cols()));
    if (wanted != width()) {
        // The window changes by the difference, so what lies beside the view keeps its width. 132
        // columns of 8.5 need 1122; a view 680 wide in a window of 700 makes the window 1142. The
        // height is not changed.
        QWidget* shown = window();
        shown->resize(shown->width() + wanted - width(), shown->height());
    }
    updateScroller();
    updateCursorPosition();
    update();
}

void TerminalView::resizeEvent(QResizeEvent*) {
    if (metalView_ != nullptr) metalView_->setGeometry(rect());
    // Runs before the scroll bar and caret are placed, as both depend on the new number of rows.
    processSizeChange(QSizeF(size()));
    updateScroller();
    updateCursorPosition();
    find_->layoutFindBar();
    progressBarView_->setGeometry(0, 0, width(), progressBarHeight);
}

// The returned reference points into fontSet_ and is good only while that set is not replaced. A
// style outside the enumerators gets the normal face.
const std::shared_ptr<FontFace>& TerminalView::fontFor(FaceStyle style) const {
    switch (style) {
        case FaceStyle::bold:
            return fontSet_.bold;
        case FaceStyle::italic:
            return fontSet_.italic;
        case FaceStyle::boldItalic:
            return fontSet_.boldItalic;
        case FaceStyle::normal:
            break;
    }
    return fontSet_.normal;
}

// Draws from the engine's buffer and keeps no picture of the screen between calls. Rows are first
// collected and laid out, then drawn row by row, or in layers when images are present.
void TerminalView::paintEvent(QPaintEvent* event) {
    // The GPU widget covers the whole view.
    if (metalView_ != nullptr) return;
    QPainter painter(this);
    const bool reverse = terminal_->reverseColors;
    painter.fillRect(event->rect(), reverse ? colors_.nativeForeground : colors_.nativeBackground);
    const double rowHeight = cellDimension_.height();
    // An area from 52 to 87 with rows 17.5 high touches rows 2 to 4. The limits keep the part
    // below the last whole row from asking for a row that is not there.
    const auto first =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(event->rect().top() / rowHeight));
    const auto last = std::min<std::int64_t>(
        terminal_->rows() - 1, static_cast<std::int64_t>(event->rect().bottom() / rowHeight));
    Buffer& buffer = terminal_->buffer();
    // The screen is drawn in layers, each across every row, so that an image strip moved down by
    // its pixel offset lies over the next row's background and under or over that row's text as
    // its z-index says. The row above the first one repainted lends its strips, which can reach
    // down into it.
    struct PaintedRow {
        std::int64_t screenRow;
        // Points into the buffer, so the list must not outlive this paint or a change to the
        // lines.
        const BufferLine* line;
        std::optional<ViewLineInfo> info;  // none for the row above, which lends strips only
    };
    std::vector<PaintedRow> rows;
    for (std::int64_t row = std::max<std::int64_t>(first - 1, 0); row <= last; ++row) {
        const std::int64_t lineIndex = buffer.yDisp() + row;
        // With fewer lines than rows the rest of the screen keeps the plain background painted
        // above.
        if (lineIndex < 0 || lineIndex >= buffer.lines().count()) continue;
        const BufferLine& line = buffer.lines()[lineIndex];
        PaintedRow painted{row, &line, std::nullopt};
        if (row >= first) painted.info = buildAttributedString(lineIndex, line, terminal_->cols());
        rows.push_back(std::move(painted));
    }
    // One list of picture numbers per screen row. A partial repaint rewrites only the rows it
    // draws, and the others keep theirs, so the lists together still describe the whole screen.
    placeholderImagesByRow_.resize(static_cast<std::size_t>(terminal_->rows()));
    for (const PaintedRow& row : rows) {
        if (!row.info) continue;
        auto& shown = placeholderImagesByRow_[static_cast<std::size_t>(row.screenRow)];
        shown.clear();
        for (const KittyPlaceholderCell& cell : row.info->kittyPlaceholders)
            if (std::find(shown.begin(), shown.end(), cell.imageId) == shown.end())
                shown.push_back(cell.imageId);
    }
    keepShownPlaceholderPictures();
    PlaceholderSources sources = placeholderSources();
    // lenders says whether the row above takes part. That row has no info, so a draw function that
    // reads info must be passed with false. The save and restore around each row undo its scaling
    // and clipping before the next.
    const auto eachRow = [&](bool lenders, const auto& draw) {
        for (const PaintedRow& row : rows) {
            if (!row.info && !lenders) continue;
            const double top = static_cast<double>(row.screenRow) * rowHeight;
            painter.save();
            transformForRow(painter, row.line->renderMode, top);
            draw(row, top);
            painter.restore();
        }
    };
    const auto background = [&](const PaintedRow& row, double top) {
        for (const ViewLineSegment& segment : row.info->segments)
            drawSegmentBackground(painter, segment, top);
    };
    const auto text = [&](const PaintedRow& row, double top) {
        drawRowText(painter, *row.info, row.line->renderMode, top, sources);
    };
    // The row above is tested too: if only it holds an image, the layered drawing is still needed
    // for the part that reaches down.
    const bool images = std::any_of(rows.begin(), rows.end(),
                                    [](const PaintedRow& row) { return row.line->hasImages(); });
    if (!images) {
        // Nothing reaches across a row's edge: each row is drawn whole, in one pass.
        eachRow(false, [&](const PaintedRow& row, double top) {
            background(row, top);
            text(row, top);
        });
        return;
    }
    eachRow(false, background);
    eachRow(true, [&](const PaintedRow& row, double top) {
        drawImages(painter, row.line->images(), top, ImageLayer::belowText);
    });
    eachRow(false, text);
    eachRow(true, [&](const PaintedRow& row, double top) {
        drawImages(painter, row.line->images(), top, ImageLayer::aboveText);
        drawImages(painter, row.line->images(), top, ImageLayer::others);
    });
}

// Changes the painter for one row; the caller must save it before and restore it after.
void TerminalView::transformForRow(QPainter& painter, BufferLine::RenderLineMode mode,
                                   double top) const {
    // Double-width rows draw twice as wide; double-height rows twice as large, clipped to the
    // row, showing the upper half (scaled about the top edge) or the lower (about the bottom).
    const double rowHeight = cellDimension_.height();
    switch (mode) {
        case BufferLine::RenderLineMode::doubleWidth:
            painter.scale(2, 1);
            break;
        case BufferLine::RenderLineMode::doubledTop:
        case BufferLine::RenderLineMode::doubledDown: {
            const bool upper = mode == BufferLine::RenderLineMode::doubledTop;
            const double pivot = upper ? top : top + rowHeight;
            // The clip is set before the scaling, while coordinates still mean the row's real
            // place; set afterwards it would be doubled as well.
            painter.setClipRect(QRectF(0, top, width(), rowHeight), Qt::IntersectClip);
            // Scales about the pivot, which stays where it is. For a row from 100 to 120 the upper
            // half takes 100 to 110 and the lower takes 110 to 120, and each fills the row.
            painter.translate(0, pivot);
            painter.scale(2, 2);
            painter.translate(0, -pivot);
            break;
        }
        case BufferLine::RenderLineMode::single:
            break;
    }
}

// Draws all of a row but its background, which must be there already. The shapes drawn by hand
// come first, then the shaped text, then the placeholder pictures.
void TerminalView::drawRowText(QPainter& painter, const ViewLineInfo& info,
                               BufferLine::RenderLineMode mode, double top,
                               PlaceholderSources& sources) {
    // A row at 0 with a height of 17 and an offset of 4 has its baseline at 13.
    const double baseline = top + cellDimension_.height() - baselineOffset();
    // Rows drawn wider snap powerline edges to half device pixels.
    const double horizontalScale =
        backingScaleFactor() * (mode == BufferLine::RenderLineMode::single ? 1 : 2);
    for (const BoxDrawingRenderItem& item : info.boxDrawings) {
        drawCustomGlyph(painter, item, top, nullptr, horizontalScale);
    }
    for (const BlockElementRenderItem& item : info.blockElements) {
        // Passing the rectangles is what makes drawCustomGlyph draw a block element; the box
        // drawing items pass none.
        drawCustomGlyph(painter, item, top, &item.rects, horizontalScale);
    }
    for (const PowerlineRenderItem& item : info.powerlineGlyphs) {
        drawCustomGlyph(painter, item, top, nullptr, horizontalScale);
    }
    for (const ViewLineSegment& segment : info.segments) {
        drawSegment(painter, segment, baseline);
    }
    if (!info.kittyPlaceholders.empty()) drawPlaceholders(painter, info, top, sources);
}

void TerminalView::drawSegmentBackground(QPainter& painter, const ViewLineSegment& segment,
                                         double top) {
    const double cellWidth = cellDimension_.width();
    for (const AttributedRun& run : segment.runs) {
        // An empty run has no last unit, and the index computed below would fall before its start.
        if (run.length == 0) continue;
        const TextAttributes& attributes = run.attributes.text;
        // Text units are mapped to cells and cells to columns. In a segment at column 10 with
        // cells two columns wide, a run over cells 1 and 2 fills columns 12 up to 16; the added 1
        // takes in the last cell.
        const std::int64_t first =
            segment.column + segment.utf16ToCellOrdinal[run.start] * segment.columnWidth;
        const std::int64_t end =
            segment.column +
            (segment.utf16ToCellOrdinal[run.start + run.length - 1] + 1) * segment.columnWidth;
        // A selected run shows the selection's colour in place of its own background.
        painter.fillRect(
            QRectF(first * cellWidth, top, (end - first) * cellWidth, cellDimension_.height()),
            attributes.selectionBackground.value_or(attributes.background));
    }
}

// Shapes each run on its own and draws its glyphs, then its lines over them.
void TerminalView::drawSegment(QPainter& painter, const ViewLineSegment& segment, double baseline) {
    const double cellWidth = cellDimension_.width();
    const std::int64_t width = segment.columnWidth;
    auto columnOf = [&](std::size_t unit) {
        return segment.column + segment.utf16ToCellOrdinal[unit] * width;
    };
    for (const AttributedRun& run : segment.runs) {
        if (run.length == 0) continue;
        const TextAttributes& attributes = run.attributes.text;
        const std::int64_t first = columnOf(run.start);
        const std::int64_t end = columnOf(run.start + run.length - 1) + width;
        // The run's own face, else the styled face with a fallback for each cluster it lacks.
        const std::shared_ptr<FontFace>& face =
            run.attributes.font ? run.attributes.font : fontFor(attributes.face);
        // Only the run's part of the text is shaped, so the glyphs' string indices count from the
        // run's start. drawRun gets that start as its offset to find the cells again.
        if (const auto shaped = shapeText(segment.text.substr(run.start, run.length), face)) {
            for (const ShaperGlyphRun& glyphRun : shaped->glyphRuns)
                drawRun(painter, segment, static_cast<std::int64_t>(run.start), glyphRun,
                        attributes.foreground, baseline);
        }
        // Stands outside the shaping test, so a run whose text could not be shaped still gets its
        // underline and strikethrough.
        drawDecorations(painter, first * cellWidth, end * cellWidth, baseline, attributes);
    }
}

// Chooses the drawing for one item: a powerline shape by its code point, else box lines when no
// rectangles are given, else a block element from its rectangles.
void TerminalView::drawCustomGlyph(QPainter& painter, const DrawnGlyphItem& item, double top,
                                   const std::vector<BlockElementRect>* rects,
                                   double horizontalScale) {
    const QPointF origin(item.column * cellDimension_.width(), top);
    const QSizeF size(item.columnWidth * cellDimension_.width(), cellDimension_.height());
    const double scale = backingScaleFactor();
    const QColor& color = item.foregroundColor;
    if (isPowerlineGlyph(item.codePoint)) {
        // A strip one device pixel wide outside the base edge, aliased, covers the seam the
        // antialiased shape would leave against the cell beside it.
        const double sx = horizontalScale;
        // These two have their base at the cell's left edge, so the strip lies left of it; the
        // other shapes get theirs at the right edge.
        const bool pointsRight = item.codePoint == 0xE0B0 || item.codePoint == 0xE0B4;
        // At a scale of 2, a cell from 8.5 to 17 gets a strip from 8 to 8.5 on the left, or from
        // 17 to 17.5 on the right.
        const double seamX = pointsRight ? std::floor(sx * origin.x()) / sx - 1 / sx
                                         : std::ceil(sx * (origin.x() + size.width())) / sx;
        const double seamTop = std::floor(scale * origin.y()) / scale;
        const double seamBottom = std::ceil(scale * (origin.y() + size.height())) / scale;
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.fillRect(QRectF(seamX, seamTop, 1 / sx, seamBottom - seamTop), color);
        painter.restore();
        drawPowerlineGlyph(painter, item.codePoint, origin, size, scale, color);
        return;
    }
    if (!rects) {
        // The line width in device pixels, at least one: a thickness of 0.4 at a scale of 1 rounds
        // to 0 and would draw nothing.
        const int base = std::max(
            1,
            static_cast<int>(std::lround(fontSet_.normal->metrics().underlineThickness * scale)));
        drawBoxDrawing(painter, item.codePoint, origin, size, scale, color, base);
        return;
    }
    drawBlockElement(painter, *rects, origin, size, scale, color,
                     rowSettings_.antiAliasCustomBlockGlyphs);
}

// Places glyphs on the cell grid and not at the shaper's running positions, so that columns line
// up whatever the font's advances are. Glyphs at natural size are gathered for a single call;
// scaled or clipped ones are drawn one by one.
void TerminalView::drawRun(QPainter& painter, const ViewLineSegment& segment, std::int64_t offset,
                           const ShaperGlyphRun& glyphRun, const QColor& color, double baseline) {
    const FontFace& face = *glyphRun.font;
    const std::int64_t width = segment.columnWidth;
    const double cellWidth = cellDimension_.width();
    // Glyphs at their natural size, drawn in one call.
    std::vector<std::uint32_t> glyphs;
    std::vector<QPointF> positions;
    glyphs.reserve(glyphRun.glyphs.size());
    positions.reserve(glyphRun.glyphs.size());
    // Each glyph starts at its cell's left edge; later glyphs of the same cell keep their shaped
    // distance from its first, so that marks stay on their base.
    std::optional<std::int64_t> previousCell;
    double cellFirstX = 0;
    for (std::size_t i = 0; i < glyphRun.glyphs.size(); ++i) {
        // The shaper's index counts from the run's start, and the offset makes it count from the
        // segment's.
        const std::int64_t cell = segment.cellOrdinal(glyphRun.stringIndices[i] + offset);
        const QPointF shaped = glyphRun.positions[i];
        double shift = 0;
        // The empty value at the start equals no cell, so the first glyph opens one. For a base
        // shaped at 20 and its mark at 23.5, the mark is drawn 3.5 right of where the base starts.
        if (previousCell == cell) {
            shift = shaped.x() - cellFirstX;
        } else {
            previousCell = cell;
            cellFirstX = shaped.x();
        }
        // A glyph in a wide cell is centred in it, and shrunk when it does not fit.
        const GlyphSlotFit fit =
            width >= 2 ? glyphSlotFit(face, glyphRun.glyphs[i], static_cast<int>(width),
                                      cellDimension_, fontSet_.normal->metrics())
                       : GlyphSlotFit{};
        // For a segment at column 4 with cells two columns wide, cell 3 starts at column 10, which
        // is 85 with columns 8.5 wide.
        const double cellLeft = static_cast<double>(segment.column + width * cell) * cellWidth;
        // Centred in a slot of more than two columns (a character drawn whole over its cells), a
        // glyph starts on a whole device pixel, as the GPU drawing starts it.
        double slotX = cellLeft + fit.dx;
        if (width > 2) {
            // Read from the painter, so the doubling of a wide row counts as well as the screen's
            // scale. At 2 device pixels to the unit, 10.3 becomes 10.5.
            const double devicePixels = painter.deviceTransform().m11();
            if (devicePixels > 0) slotX = std::round(slotX * devicePixels) / devicePixels;
        }
        // Shaped heights count upwards from the baseline while the painter's count downwards,
        // hence the subtraction.
        const QPointF origin(slotX + shift, baseline - shaped.y() - fit.dy);
        // A glyph whose ink reaches more than half a cell past its cell's columns (an emoji in a
        // cell too narrow for it) is cut at the cell's edges, so that it covers no other cell's
        // text: measured by its outline, as the GPU drawing measures it.
        const QRectF bounds = face.glyphBounds(glyphRun.glyphs[i]);
        const double cellRight = cellLeft + static_cast<double>(width) * cellWidth;
        // With cells 8 wide and a right edge at 88, ink up to 92 is let through, so the slight
        // overhang of slanted letters is not cut.
        if (origin.x() + fit.scale * bounds.right() > cellRight + cellWidth / 2) {
            painter.save();
            // The clip is four cells high about the baseline: it is meant to cut at the sides and
            // leaves tall glyphs room above and below.
            painter.setClipRect(QRectF(cellLeft, baseline - 2 * cellDimension_.height(),
                                       cellRight - cellLeft, 4 * cellDimension_.height()),
                                Qt::IntersectClip);
            drawShapedGlyphs(painter, face, {glyphRun.glyphs[i]}, {origin}, color, fit.scale);
            painter.restore();
        } else if (fit.scale == 1) {
            glyphs.push_back(glyphRun.glyphs[i]);
            positions.push_back(origin);
        } else {
            drawShapedGlyphs(painter, face, {glyphRun.glyphs[i]}, {origin}, color, fit.scale);
        }
    }
    drawShapedGlyphs(painter, face, glyphs, positions, color);
}

// Draws the underline in its style and then the strikethrough, from left to right. The widths come
// from the normal face whatever face the run uses, so the lines keep one thickness along a row.
void TerminalView::drawDecorations(QPainter& painter, double left, double right, double baseline,
                                   const TextAttributes& attributes) {
    const FontMetrics& metrics = fontSet_.normal->metrics();
    const double scale = backingScaleFactor();
    // Whole device pixels, never under half a point.
    const double thickness = std::max(std::round(scale * metrics.underlineThickness) / scale, 0.5);
    const UnderlineStyle style = resolveUnderlineStyle(attributes);
    if (style != UnderlineStyle::none && attributes.underlineColor) {
        // Lies on a whole unit, at least about one below the baseline, so that a font with a tiny
        // underline position does not put the line into its letters.
        const double y = std::round(baseline + std::max(1.0, metrics.underlinePosition));
        const double centre = y + thickness / 2;
        if (style == UnderlineStyle::curly) {
            QPen pen(*attributes.underlineColor, thickness, Qt::SolidLine, Qt::FlatCap);
            painter.setPen(pen);
            // A wave of half-periods two line widths long, antialiased, between the underline
            // position and one line width below it.
            const double half = 2 * thickness;
            QPainterPath wave(QPointF(left, centre));
            bool up = true;
            // Each pass draws half a wave, alternately up and down; the last is shortened to end
            // exactly at the right edge.
            for (double x = left; x < right; x += half, up = !up) {
                const double end = std::min(x + half, right);
                // A quadratic curve rises only halfway to its control point, so that point is put
                // twice as far out as the peak. With a thickness of 1 and the centre at 50, the
                // peak is 49.25 and the control point 48.5.
                const double peak = centre + (up ? -thickness : thickness) * 0.75;
                wave.quadTo(QPointF((x + end) / 2, peak + (peak - centre)), QPointF(end, centre));
            }
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setBrush(Qt::NoBrush);
            // Moved down by the wave's own height above the centre line, so that its crests touch
            // that line and do not rise into the text.
            painter.drawPath(wave.translated(0, thickness * 0.75));
            painter.restore();
            // A wave is drawn whole and skips the cell by cell drawing below, but the
            // strikethrough must still follow.
            return drawStrikethrough(painter, left, right, baseline, attributes);
        }
        // Qt measures dash patterns in line widths.
        QPen pen(*attributes.underlineColor, thickness, Qt::SolidLine, Qt::FlatCap);
        if (style == UnderlineStyle::dotted) {
            // With a thickness of 0.5 the dot is 1, and the pattern of 2 and 4 line widths means 1
            // on and 2 off.
            const double dot = std::max(thickness, 1.0);
            pen.setCapStyle(Qt::RoundCap);
            pen.setDashPattern({dot / thickness, 2 * dot / thickness});
        } else if (style == UnderlineStyle::dashed) {
            // With a thickness of 0.5 this is 4 line widths, a dash of 2 and a gap of the same
            // length.
            const double dash = std::max(2 * thickness, 2.0) / thickness;
            pen.setDashPattern({dash, dash});
        }
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(pen);
        // One line per cell, so that each cell starts its pattern afresh.
        const double cell = std::ceil(cellDimension_.width());
        // Steps by the exact cell width but draws the rounded-up one: a cell 8.4 wide gets a line
        // of 9, so neighbours overlap and leave no gap.
        for (double x = left; x < right; x += cellDimension_.width()) {
            painter.drawLine(QPointF(x, centre), QPointF(x + cell, centre));
            // The centres lie one thickness and one unit apart, which leaves one unit clear
            // between the lines.
            if (style == UnderlineStyle::double_) {
                painter.drawLine(QPointF(x, centre + thickness + 1),
                                 QPointF(x + cell, centre + thickness + 1));
            }
        }
        painter.restore();
    }
    drawStrikethrough(painter, left, right, baseline, attributes);
}

void TerminalView::drawStrikethrough(QPainter& painter, double left, double right, double baseline,
                                     const TextAttributes& attributes) {
    if (!attributes.strikethroughColor) return;
    const FontMetrics& metrics = fontSet_.normal->metrics();
    const double scale = backingScaleFactor();
    // Rounded to whole device pixels: 0.9 at a scale of 2 becomes 1, while 0.2 at a scale of 1
    // would round to 0 and is raised to 0.5.
    const double thickness = std::max(std::round(scale * metrics.underlineThickness) / scale, 0.5);
    // Halfway up the x-height, counting the line's own width.
    const double centre = baseline - (metrics.xHeight + thickness) * 0.5;
    const int style = attributes.strikethroughStyle.value_or(0);
    QPen pen(*attributes.strikethroughColor, thickness, Qt::SolidLine, Qt::FlatCap);
    // Divided by the thickness because Qt counts in line widths; the dash and the gap are 2 units
    // long at any thickness.
    if (style & 0x200) pen.setDashPattern({2 / thickness, 2 / thickness});
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(pen);
    // Both bits must be set, as either alone gives a single line. The dash bit is separate, so
    // 0x209 draws two dashed lines.
    const bool doubled = (style & 0x09) == 0x09;
    const double cell = std::ceil(cellDimension_.width());
    for (double x = left; x < right; x += cellDimension_.width()) {
        painter.drawLine(QPointF(x, centre), QPointF(x + cell, centre));
        if (doubled) {
            painter.drawLine(QPointF(x, centre + thickness + 1),
                             QPointF(x + cell, centre + thickness + 1));
        }
    }
    painter.restore();
}

// Uses the view's own flag and not the widget's focus. The window must also be the active one, but
// a view whose window does not exist yet is judged by the flag alone.
bool TerminalView::hasFocus() const {
    const QWidget* top = window();
    return hasFocus_ && (!top || !top->windowHandle() || top->isActiveWindow());
}

// The caret keeps its own copy of the flag, so both are set before its style is worked out again.
void TerminalView::setHasFocus(bool focused) {
    hasFocus_ = focused;
    caretView_->focused = focused;
    caretView_->updateCursorStyle();
}

void TerminalView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    setHasFocus(true);
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    setHasFocus(false);
}

QColor TerminalView::effectiveNativeForegroundColor() const {
    // Reverse video swaps the two colours at the moment of asking; the stored ones stay as they
    // are.
    return terminal_->reverseColors ? colors_.nativeBackground : colors_.nativeForeground;
}

QColor TerminalView::effectiveNativeBackgroundColor() const {
    return terminal_->reverseColors ? colors_.nativeForeground : colors_.nativeBackground;
}

QColor TerminalView::effectiveCaretColor() const {
    // Until a caret colour is set the caret follows the text colour, through reverse video and
    // changes of colour alike.
    return cursorColorIsDefault_ ? effectiveNativeForegroundColor() : caretView_->caretColor;
}

QColor TerminalView::effectiveCaretTextColor() const {
    if (cursorTextColorIsDefault_) return effectiveNativeBackgroundColor();
    return caretView_->caretTextColor.value_or(effectiveNativeForegroundColor());
}

void TerminalView::setCaretColor(QColor color) {
    caretView_->caretColor = color;
    // From here on the caret keeps this colour and no longer follows the text's.
    cursorColorIsDefault_ = false;
    caretView_->update();
}

void TerminalView::setCaretTextColor(std::optional<QColor> color) {
    caretView_->caretTextColor = color;
    // Passing no colour goes back to the default, where the text under the caret takes the
    // background's colour.
    cursorTextColorIsDefault_ = !color;
    caretView_->update();
}

// Puts the caret over the cursor's cell, or hides it where that cell is not on screen. It must run
// after changes to the cursor, the scroll position or the cell size.
void TerminalView::updateCursorPosition() {
    // During synchronized output the caret keeps its last place; the display queued at the end
    // moves it.
    if (terminal_->synchronizedOutputActive()) return;
    Buffer& buffer = terminal_->buffer();
    // The cursor's row counts from yBase and the view starts at yDisp, so scrolling back moves the
    // caret down the screen and then out of sight.
    const std::int64_t line = buffer.yBase() + buffer.y();
    if (line >= buffer.yDisp() + buffer.rows() || line < buffer.yDisp() ||
        line >= buffer.lines().count()) {
        caretView_->hide();
        return;
    }
    // The GPU renderer draws the cursor itself: the caret widget stays hidden over its drawing.
    caretView_->setVisible(!terminal_->cursorHidden && !useMetalRenderer_);
    const BufferLine& bufferLine = buffer.lines()[line];
    const bool doubleWidth = bufferLine.renderMode != BufferLine::RenderLineMode::single;
    // A cursor past the line's last cell takes that cell, and a line with no cells gives the empty
    // one.
    const CharData& cell = bufferLine.capacity() == 0
                               ? CharData::Null
                               : bufferLine[std::min(buffer.x(), bufferLine.capacity() - 1)];
    // A cell reported with a width of 0 still gets a caret one column wide.
    const std::int64_t widthInColumns = std::max<std::int64_t>(1, cell.width);
    std::int64_t visual = buffer.x();
    // Where the view reorders mixed-direction text, the cursor's column in the text may be drawn
    // elsewhere on the row. Without a layout, or with a column outside it, the caret stays at the
    // text's own column.
    if (rowSettings_.bidiHostPolicy == BidiHostPolicy::respectTerminal) {
        if (auto layout = TerminalBidi::rowLayout(line, buffer, terminal_->cols(), *terminal_);
            layout && visual >= 0 &&
            visual < static_cast<std::int64_t>(layout->logicalToVisualCol.size())) {
            visual = layout->logicalToVisualCol[static_cast<std::size_t>(visual)];
        }
    }
    // On a doubled row column 5 with cells 8 wide starts at 80, and the caret is 16 wide. Its
    // height stays that of one row.
    const double factor = doubleWidth ? 2 : 1;
    const double cellWidth = cellDimension_.width();
    caretView_->setGeometry(QRectF(factor * cellWidth * visual,
                                   (line - buffer.yDisp()) * cellDimension_.height(),
                                   factor * cellWidth * widthInColumns, cellDimension_.height())
                                .toRect());
    caretView_->setText(cell);
}

}  // namespace corvane::termloom::view
