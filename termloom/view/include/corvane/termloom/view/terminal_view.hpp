// The desktop terminal view: a QWidget that owns a Terminal and draws its screen with QPainter,
// one row of attributed cells at a time, through the view's text stack.
#pragma once

#include <QPointer>
#include <QRect>
#include <QScrollBar>
#include <QSizeF>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/clock.hpp"
#include "corvane/termloom/buffer_line.hpp"
#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/view/caret.hpp"
#include "corvane/termloom/view/colors.hpp"
#include "corvane/termloom/view/metal_buffering_mode.hpp"
#include "corvane/termloom/view/rows.hpp"
#include "corvane/termloom/view/text.hpp"

namespace corvane::termloom {
class TerminalSelection;
}

namespace corvane::termloom::view {

class TerminalView;
class MetalView;
class TerminalInput;
class PointerInput;
class TerminalLinks;
class TerminalFind;
class TerminalProgressBarView;
class TerminalDebugView;
struct ShaperGlyphRun;

// What the view tells its owner, which it holds weakly. Each operation but send has a default.
class TerminalViewDelegate {
  public:
    virtual ~TerminalViewDelegate() = default;
    virtual void sizeChanged(TerminalView&, std::int64_t /*newCols*/, std::int64_t /*newRows*/) {}
    virtual void setTerminalTitle(TerminalView&, std::string_view /*title*/) {}
    virtual void hostCurrentDirectoryUpdate(TerminalView&,
                                            std::optional<std::string> /*directory*/) {}
    // Bytes for the program behind the terminal.
    virtual void send(TerminalView& source, ByteView data) = 0;
    // 0 at the top of the scroll-back, 1 at the bottom.
    virtual void scrolled(TerminalView&, double /*position*/) {}
    // Default: the desktop's handler opens it.
    virtual void requestOpenLink(TerminalView& source, std::string_view link,
                                 const std::map<std::string, std::string>& params);
    // The bell rang and its style includes sound. Default: the system beep.
    virtual void bell(TerminalView& source);
    virtual void clipboardCopy(TerminalView&, ByteView /*content*/) {}
    virtual std::optional<Bytes> clipboardRead(TerminalView&) { return std::nullopt; }
    // An OSC 1337 payload that is not an inline image.
    virtual void iTermContent(TerminalView&, ByteView /*content*/) {}
    // Screen rows startY ... endY changed.
    virtual void rangeChanged(TerminalView&, std::int64_t /*startY*/, std::int64_t /*endY*/) {}
};

// Why the GPU drawing could not be switched on; what() is the text.
class MetalError : public std::runtime_error {
  public:
    enum class Kind {
        shaderLibraryLoadFailed,
        shaderFunctionMissing,
        shaderSourceMissing,
        shaderCompilationFailed,
        pipelineCreationFailed,
        deviceUnavailable,
        commandQueueUnavailable,
        atlasUnavailable,
        samplerUnavailable,
    };
    // `payload` follows the text of the kinds that take one.
    explicit MetalError(Kind kind, const std::string& payload = {});
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// The strip that shows a program's progress report (OSC 9;4).
class TerminalProgressBar {
  public:
    virtual ~TerminalProgressBar() = default;
    virtual void apply(ProgressReportState state, std::optional<std::uint8_t> progress) = 0;
};

class TerminalView : public QWidget {
  public:
    // Coalesced redraws (and the engine's own timers) run on `scheduler`, on the GUI thread (an
    // ExecutorScheduler over the GUI executor). The terminal starts with `options`' size, until
    // the view has a size of its own.
    // `clock` times the window after user input in which output is drawn at once.
    TerminalView(FontSet fontSet, std::shared_ptr<TerminalScheduler> scheduler,
                 const TerminalOptions& options = {}, QWidget* parent = nullptr,
                 const Clock& clock = systemClock());
    ~TerminalView() override;

    Terminal& getTerminal() { return *terminal_; }
    void setTerminalDelegate(std::weak_ptr<TerminalViewDelegate> delegate) {
        terminalDelegate_ = std::move(delegate);
    }
    // Output of the program: handed to the terminal, drawn at once within
    // interactiveInputDisplayWindow of the last input, else with the next coalesced redraw.
    void feed(std::string_view text);
    static constexpr std::chrono::milliseconds interactiveInputDisplayWindow{150};
    // Input for the program, handed to the owner. From any thread: off the GUI thread the call
    // queues itself there, in order, since it touches the terminal.
    void send(ByteView data);
    void send(std::string_view text);

    const FontSet& fontSet() const { return fontSet_; }
    QSizeF cellDimension() const { return cellDimension_; }
    double lineSpacing() const { return lineSpacing_; }
    void setLineSpacing(double lineSpacing);
    // Device pixels per point: the window's, else the primary screen's, else 1.
    double backingScaleFactor() const;
    // A fixed scale in place of the window's (none gives the window's back), with the cell size
    // following; tests use it to measure at a scale the test program's screen lacks.
    void setBackingScaleFactorOverride(std::optional<double> scale);
    // How many stored Kitty images were decoded for placeholder cells so far, and how many of
    // those pictures the view holds now.
    std::uint64_t placeholderDecodes() const { return placeholderDecodes_; }
    std::size_t placeholderPictureCount() const { return placeholderPictures_.size(); }
    qsizetype placeholderPictureBytes() const;
    ViewColors& colors() { return colors_; }
    ViewColors::Source colorSource() const;
    // Where the baseline of a row sits above the cell's bottom edge.
    double baselineOffset() const;

    TerminalSelection& selection() { return *selection_; }
    bool selectionActive() const;
    // The selected text while a selection is active.
    std::optional<std::string> getSelection();
    void selectAll();
    void selectNone();
    CaretView& caretView() { return *caretView_; }
    // Focused, in the window that has the keyboard (or in none). Hides QWidget::hasFocus for
    // callers that know the view's type; the caret reads it.
    bool hasFocus() const;
    void setHasFocus(bool focused);
    // Places the caret on the cursor's cell (its visual column in a bidi row), shown while the
    // cursor is visible and inside the viewport.
    void updateCursorPosition();
    // Text and background colours as drawn: exchanged under reverse video.
    QColor effectiveNativeForegroundColor() const;
    QColor effectiveNativeBackgroundColor() const;
    // The caret's colour and that of the character under a block caret, the native colours
    // until the owner sets its own.
    QColor effectiveCaretColor() const;
    QColor effectiveCaretTextColor() const;
    void setCaretColor(QColor color);
    void setCaretTextColor(std::optional<QColor> color);
    const std::shared_ptr<FontFace>& fontFor(FaceStyle style) const;

    const RowSettings& rowSettings() const { return rowSettings_; }
    // Stores the settings and redraws the whole screen with them.
    void setRowSettings(RowSettings settings);
    // The blink phase: false draws blinking cells invisible.
    bool textBlinkVisible() const { return textBlinkVisible_; }
    void setTextBlinkVisible(bool visible);

    // The selected columns lo ..< hi of buffer row `row`, drawn over `cols` columns.
    std::optional<ColumnRange> selectedColumnsRange(std::int64_t row, std::int64_t cols) const;
    // The link payload of the cell at a buffer position; the right half of a wide character
    // gives its left half's.
    std::optional<std::string> payloadString(Position at);
    // Marks the rows of both highlights for redrawing.
    void invalidateLinkHighlight(const std::optional<std::vector<LinkMatch::RowRange>>& oldRange,
                                 const std::optional<std::vector<LinkMatch::RowRange>>& newRange);
    // The link a click at a buffer position opens, with its parameters, under the highlight
    // mode: explicit links, and detected ones only while they are highlighted.
    std::optional<std::pair<std::string, std::map<std::string, std::string>>> linkForClick(
        Position at, bool hasCommandModifier);
    // Buffer row `row` (its `line`) as the drawing paths consume it, over `cols` columns.
    ViewLineInfo buildAttributedString(std::int64_t row, const BufferLine& line, std::int64_t cols);

    static constexpr std::chrono::nanoseconds refreshDelay{16'670'000};
    // Schedules one redraw of the terminal's dirty rows refreshDelay from now; calls while one
    // is pending, or while the program holds output back (synchronized output), add nothing.
    void queuePendingDisplay();
    bool pendingDisplay() const { return pendingDisplay_; }
    // Turns the terminal's dirty rows into a widget update and clears them; nothing while the
    // program holds output back. Ends the pending redraw.
    void updateDisplay();
    // The owner hears of every redraw's rows through rangeChanged.
    bool notifyUpdateChanges = false;
    // Output deselects, as the program may take the mouse.
    bool allowMouseReporting = true;

    // ---- blinking text: rows on screen with blinking cells flip every blinkInterval while the
    // view is shown and the application active.
    static constexpr std::chrono::milliseconds blinkInterval{700};
    // Buffer rows on screen holding a blinking cell, ascending.
    std::vector<std::int64_t> visibleBlinkRows();
    // Starts or stops the blink clock to suit the screen; from any thread.
    void updateTextBlinkLifecycle();
    bool textBlinkRunning() const { return static_cast<bool>(cancelBlinkTick_); }

    // ---- scrolling through the scroll-back
    // 0 at the top of the scroll-back, 1 at the bottom; 0 on the alternate screen.
    double scrollPosition() const;
    double scrollThumbsize() const;
    bool canScroll() const;
    bool userScrolling() const { return userScrolling_; }
    // A fraction 0 ... 1 of the scroll-back.
    void scroll(double toPosition);
    // The scroll bar over the right edge (it takes no columns), shown while there is
    // something to scroll; its value runs 0 ... scrollBarSteps.
    static constexpr int scrollBarSteps = 1000;
    QScrollBar& scrollBar() { return *scrollBar_; }
    // Brings the scroll bar in line with the scroll position and thumb size.
    void updateScroller();
    void scrollTo(std::int64_t row);
    void scrollUp(std::int64_t lines);
    void scrollDown(std::int64_t lines);
    // Drops the normal screen's scroll-back and redraws.
    void clearScrollback();
    // Keeps `lines` of scroll-back on the normal screen (none keeps none), the terminal's
    // option following (0 for none), and redraws.
    void changeScrollback(std::optional<std::int64_t> lines);
    // On the alternate screen the keys go to the program.
    void pageUp();
    void pageDown();

    // ---- progress reports: shown on the progress bar, cleared after staleProgressDelay without
    // a new one.
    static constexpr std::chrono::seconds staleProgressDelay{15};
    void setProgressBar(std::shared_ptr<TerminalProgressBar> bar) { progressBar_ = std::move(bar); }
    // The view's own strip along its top edge, the progress bar until the owner sets another.
    TerminalProgressBarView& progressBarView() { return *progressBarView_; }
    static constexpr int progressBarHeight = 2;
    // From any thread: off the GUI thread the report queues itself there.
    void progressReport(const ProgressReport& report);
    std::optional<std::uint8_t> lastProgressValue() const { return lastProgressValue_; }
    // Scrolls to the cursor when it is off screen.
    void ensureCaretIsVisible();

    // Attaches `image` at the cursor in strips of one text row, sized by the two requests, and
    // moves the cursor below it.
    // `imageSize` is the image's own size when `image` holds it shrunk.
    void insertImage(const QImage& image, ImageSizeRequest width, ImageSizeRequest height,
                     bool preserveAspectRatio, std::optional<QSize> imageSize = {});
    // The same for an encoded image (PNG and the other formats Qt reads). A PNG is decoded
    // straight to the size its strips take, whatever its own size.
    void insertEncodedImage(ByteView data, ImageSizeRequest width, ImageSizeRequest height,
                            bool preserveAspectRatio);

    // GPU drawing in a child OpenGL widget. Switching on builds the renderer on a probe context
    // first and throws its MetalError (deviceUnavailable without an OpenGL 3.3 core context);
    // the view then keeps drawing itself.
    void setUseMetal(bool enabled);
    bool isUsingMetalRenderer() const { return useMetalRenderer_; }
    // The area the last updateDisplay asked Qt to repaint (empty when nothing was dirty).
    QRect lastDisplayRect() const { return lastDisplayRect_; }

    // ---- what the GPU renderer reads
    // Where the renderer keeps its records.
    MetalBufferingMode metalBufferingMode = MetalBufferingMode::perRowPersistent;
    // A fixed scale for GPU frames in place of the window's (raised to at least 1).
    std::optional<double> metalScaleFactorOverride;
    // The buffer rows (closed range) the next GPU frame builds again whatever its row cache
    // holds: those the redraws since the last frame asked for, and the rows of the selection
    // that frame drew and of the one now when it changed since. None forces no row.
    std::optional<std::pair<std::int64_t, std::int64_t>> takeMetalDirtyRange();

    // ---- input: keys and text, the pointer, links with the Edit commands and the bell
    TerminalInput& input() { return *input_; }
    PointerInput& pointer() { return *pointer_; }
    TerminalLinks& links() { return *links_; }
    TerminalFind& find() { return *find_; }
    TerminalScheduler& scheduler() { return *scheduler_; }
    // The owner's link handler, with the link's OSC 8 parameters.
    void requestOpenLink(const std::string& link, const std::map<std::string, std::string>& params);
    void ringOwnerBell();
    // The debug overlay every display step refreshes (replacing an earlier one).
    void setDebugView(TerminalDebugView* debug);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // Tab is a key for the program, not a move to the next widget.
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    class EngineDelegate;

    void resetFont();
    // The selection changed: both drawing paths show it in their next frame.
    void selectionChanged();
    // The screen's first and last rows redrawn, the scroller and the owner told.
    void refreshAfterScrollbackChange();
    void markRowDirty(std::int64_t line);
    void scheduleBlinkTick();
    void stopTextBlinking();
    // The GPU renderer could not be built on the child's context: back to drawing with QPainter.
    void disableMetalRendererAfterRebindFailure(const std::string& error);
    void removeMetalView();
    // After a colour change of the program: repaints and marks every row for the next redraw.
    void redrawAllRowsInNewColours();
    void showProgress(ProgressReportState state, std::optional<std::uint8_t> progress);
    void clearProgressReport();
    std::int64_t maxScroll() const;
    void updateUserScrollingState(std::int64_t row);
    void scrollerActivated(int action);
    bool processSizeChange(QSizeF size);
    // The engine changed its width itself (80 or 132 columns): the owner hears of the new size
    // and the window widens or narrows to show every column.
    void followEngineSize();
    // Whether a cell draws with the look of a link.
    bool linkLook(std::int64_t row, std::int64_t column, std::int64_t width,
                  const CharData& cell) const;
    // What one paint reads for Kitty placeholder cells: the virtual placements of the active
    // screen by image.
    struct PlaceholderSources {
        std::map<std::uint32_t, std::vector<KittyPlacementRecord>> placements;
    };
    // Also drops the pictures of images the store no longer holds as they were.
    PlaceholderSources placeholderSources();
    // The stored Kitty image `imageId` as a picture shrunk to fit within `box` (device pixels),
    // the size it is drawn at; decoded once while the store holds it unchanged, and again only
    // for a larger box. Null when it does not decode.
    struct PlaceholderPicture;
    const PlaceholderPicture* kittyPlaceholderPicture(std::uint32_t imageId, QSize box);
    // Sets up the drawing of a row at `top` in the size its line mode gives it.
    void transformForRow(QPainter& painter, BufferLine::RenderLineMode mode, double top) const;
    // The row's drawn symbols, text and placeholder cells.
    void drawRowText(QPainter& painter, const ViewLineInfo& info, BufferLine::RenderLineMode mode,
                     double top, PlaceholderSources& sources);
    void drawPlaceholders(QPainter& painter, const ViewLineInfo& info, double top,
                          PlaceholderSources& sources);
    void drawSegmentBackground(QPainter& painter, const ViewLineSegment& segment, double top);
    void drawSegment(QPainter& painter, const ViewLineSegment& segment, double baseline);
    enum class ImageLayer { belowText, aboveText, others };
    // The strips of one layer attached to the row whose top edge is at `top`.
    void drawImages(QPainter& painter, const std::vector<std::shared_ptr<TerminalImage>>& images,
                    double top, ImageLayer layer);
    // Draws a box-drawing, block-element or powerline code point in its cells; powerline edges
    // snap at `horizontalScale` device pixels per point across.
    void drawCustomGlyph(QPainter& painter, const DrawnGlyphItem& item, double top,
                         const std::vector<BlockElementRect>* rects, double horizontalScale);
    // The glyphs of one face of a run starting `offset` units into the segment's text.
    void drawRun(QPainter& painter, const ViewLineSegment& segment, std::int64_t offset,
                 const ShaperGlyphRun& glyphRun, const QColor& color, double baseline);
    void drawDecorations(QPainter& painter, double left, double right, double baseline,
                         const TextAttributes& attributes);
    void drawStrikethrough(QPainter& painter, double left, double right, double baseline,
                           const TextAttributes& attributes);

    // Pictures of stored Kitty images shown by placeholder cells, with the store serial of the
    // image each was decoded from. Those the screen shows stay, and of the others the most
    // recently shown while together they hold at most offScreenPlaceholderBytes.
    struct PlaceholderPicture {
        std::uint64_t storeSerial = 0;
        QImage image;
        QSize imageSize;  // the stored image's, which `image` may be shrunk from
        std::uint64_t lastShownPaint = 0;
    };
    static constexpr qsizetype offScreenPlaceholderBytes = 64 << 20;
    std::map<std::uint32_t, PlaceholderPicture> placeholderPictures_;
    std::uint64_t placeholderDecodes_ = 0;
    // The images each screen row's placeholder cells showed when the row was last painted.
    std::vector<std::vector<std::uint32_t>> placeholderImagesByRow_;
    std::uint64_t placeholderPaints_ = 0;
    // Once a paint, its rows noted: drops the pictures no screen row shows, but for a few.
    void keepShownPlaceholderPictures();

    std::shared_ptr<TerminalScheduler> scheduler_;
    std::weak_ptr<TerminalViewDelegate> terminalDelegate_;
    bool pendingDisplay_ = false;
    RowSettings rowSettings_;
    bool textBlinkVisible_ = true;
    std::function<void()> cancelPendingDisplay_;
    std::function<void()> cancelBlinkTick_;
    bool textBlinkApplicationActive_ = false;
    const Clock& clock_;
    std::optional<MonotonicTime> lastUserInput_;
    bool userScrolling_ = false;
    bool useMetalRenderer_ = false;
    MetalView* metalView_ = nullptr;  // a child widget while GPU drawing is on
    std::optional<std::pair<std::int64_t, std::int64_t>> metalDirtyRange_;
    // The selection's two ends as the last GPU frame drew them; none while none was active.
    std::optional<std::pair<Position, Position>> metalSelection_;
    std::shared_ptr<TerminalProgressBar> progressBar_;
    std::optional<std::uint8_t> lastProgressValue_;
    std::function<void()> cancelProgressTimer_;
    QRect lastDisplayRect_;
    FontSet fontSet_;
    double lineSpacing_ = 1;
    QSizeF cellDimension_;
    ViewColors colors_;
    std::shared_ptr<EngineDelegate> delegate_;
    std::unique_ptr<Terminal> terminal_;
    std::shared_ptr<TerminalSelection> selection_;
    CaretView* caretView_ = nullptr;   // a child widget
    QScrollBar* scrollBar_ = nullptr;  // a child widget
    bool hasFocus_ = false;
    std::optional<double> backingScaleOverride_;
    bool cursorColorIsDefault_ = true;
    bool cursorTextColorIsDefault_ = true;
    std::unique_ptr<TerminalLinks> links_;
    std::unique_ptr<PointerInput> pointer_;
    std::unique_ptr<TerminalInput> input_;
    std::unique_ptr<TerminalFind> find_;
    TerminalProgressBarView* progressBarView_ = nullptr;  // a child widget
    QPointer<TerminalDebugView> debug_;
};

}  // namespace corvane::termloom::view
