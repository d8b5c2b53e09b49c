// The terminal engine: one emulated terminal with its normal and alternate screens, the byte
// parser, modes, character sets, the current attribute, the palette and the interning of
// grapheme clusters into cell codes. Output bytes of a program go in through feed(); replies
// and events go out through a weakly held TerminalDelegate.
//
// The engine takes no locks and starts no threads; its owner serialises every call. The one
// timer (the automatic end of synchronized output) runs through the injected TerminalScheduler,
// on the owner's executor.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/plist.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/charsets.hpp"
#include "corvane/termloom/color.hpp"
#include "corvane/termloom/control_codes.hpp"
#include "corvane/termloom/decrqss.hpp"
#include "corvane/termloom/escape_sequence_parser.hpp"
#include "corvane/termloom/grapheme_table.hpp"
#include "corvane/termloom/history_row.hpp"
#include "corvane/termloom/keyboard.hpp"
#include "corvane/termloom/kitty_graphics.hpp"
#include "corvane/termloom/links.hpp"
#include "corvane/termloom/mouse.hpp"
#include "corvane/termloom/mouse_reports.hpp"
#include "corvane/termloom/osc_commands.hpp"
#include "corvane/termloom/print_decoder.hpp"
#include "corvane/termloom/rectangles.hpp"
#include "corvane/termloom/terminal_options.hpp"
#include "corvane/termloom/window_operations.hpp"

namespace corvane::termloom {

class Terminal;

// What the engine tells its owner. Every requirement but send() does nothing by default.
class TerminalDelegate {
  public:
    virtual ~TerminalDelegate() = default;
    virtual void showCursor(Terminal&) {}
    virtual void hideCursor(Terminal&) {}
    virtual void setTerminalTitle(Terminal&, std::string_view) {}
    virtual void setTerminalIconTitle(Terminal&, std::string_view) {}
    // A window request (CSI t); the bytes returned, if any, answer a size report.
    virtual std::optional<Bytes> windowCommand(Terminal&, const WindowManipulationCommand&) {
        return std::nullopt;
    }
    virtual void sizeChanged(Terminal&) {}
    // Bytes for the program behind the terminal (replies to its requests).
    virtual void send(Terminal& source, ByteView data) = 0;
    virtual void scrolled(Terminal&, std::int64_t) {}
    virtual void linefeed(Terminal&) {}
    virtual void bufferActivated(Terminal&) {}
    virtual void synchronizedOutputChanged(Terminal&, bool) {}
    virtual void screenWillClear(Terminal&) {}
    virtual void bell(Terminal&) {}
    virtual void selectionChanged(Terminal&) {}
    virtual bool isProcessTrusted(Terminal&) { return true; }
    virtual std::optional<CellPixelSize> cellSizeInPixels(Terminal&) { return std::nullopt; }
    virtual void mouseModeChanged(Terminal&) {}
    virtual void cursorStyleChanged(Terminal&, CursorStyle) {}
    virtual void hostCurrentDirectoryUpdated(Terminal&) {}
    virtual void hostCurrentDocumentUpdated(Terminal&) {}
    // No index: the whole palette changed.
    virtual void colorChanged(Terminal&, std::optional<int>) {}
    // No colour: the view's own choice.
    virtual void setCursorColor(Terminal& source, std::optional<Color> color);
    // The defaults store the colour in the terminal's own member.
    virtual void setForegroundColor(Terminal& source, Color color);
    virtual void setBackgroundColor(Terminal& source, Color color);
    // (foreground, background); by default the terminal's own members.
    virtual std::pair<Color, Color> getColors(Terminal& source);
    virtual void clipboardCopy(Terminal&, ByteView) {}
    // None: nothing to give (refused, or an empty clipboard); the query is answered with no
    // data.
    virtual std::optional<Bytes> clipboardRead(Terminal&) { return std::nullopt; }
    virtual void notify(Terminal&, std::string_view, std::string_view) {}
    virtual void progressReport(Terminal&, const ProgressReport&) {}
    // An OSC 1337 payload that is not an inline image, whole.
    virtual void iTermContent(Terminal&, ByteView) {}
    // A decoded bitmap: width × height × 4 bytes of RGBA, rows from the top, read during the call.
    virtual void createImageFromBitmap(Terminal&, ByteView, int /*width*/, int /*height*/) {}
    virtual void createImage(Terminal&, ByteView, ImageSizeRequest, ImageSizeRequest, bool) {}
};

// Runs deferred tasks for the engine on its owner's executor.
class TerminalScheduler {
  public:
    virtual ~TerminalScheduler() = default;
    // Runs `task` once after `delay` unless the returned cancel function was called first.
    virtual std::function<void()> scheduleAfter(std::chrono::nanoseconds delay,
                                                std::function<void()> task) = 0;
};

// Where a reading view shows the cursor: `row` is an absolute row of the normal buffer.
struct TerminalReadingCursor {
    std::int64_t column = 0;
    std::int64_t row = 0;
    bool visible = true;
    bool operator==(const TerminalReadingCursor&) const = default;
};

// A selection the terminal keeps informed of in-place scrolls.
class SelectionService {
  public:
    virtual ~SelectionService() = default;
    virtual bool active() const = 0;
    virtual void adjustForInPlaceScroll(std::int64_t top, std::int64_t bottom,
                                        std::int64_t lines) = 0;
    // Makes an active selection that touches the rows top ..= bottom (for a one-row selection:
    // also the columns left ..= right) inactive; true when it did.
    virtual bool invalidateIfTouching(std::int64_t top, std::int64_t bottom, std::int64_t left,
                                      std::int64_t right) = 0;
};

// The properties of the bidirectional state that a mode change or a reset applies.
enum class BidiStateProperty : std::uint8_t {
    supportMode,
    autodetectDirection,
    fallbackDirection,
    boxMirroring
};
using BidiStateProperties = std::set<BidiStateProperty>;
inline const BidiStateProperties allBidiStateProperties{
    BidiStateProperty::supportMode, BidiStateProperty::autodetectDirection,
    BidiStateProperty::fallbackDirection, BidiStateProperty::boxMirroring};

enum class MouseMode : std::uint8_t { off, x10, vt200, buttonEventTracking, anyEvent };
// Where the scanner of the user's own typed bytes stands.
enum class SemanticScanState : std::uint8_t { ground, escape, csi, ss3 };
enum class TerminalConformance : std::uint8_t { vt100, vt200, vt300, vt400, vt500 };

// A terminal's checkpoint taken apart from the terminal: every value but the buffers already in
// its JSON text, and the buffers' fields and rows in their captured form (cells packed). Making
// one copies the rows; encoding it writes their JSON and the property list a piece at a time, and
// touches nothing of the terminal.
class TerminalCheckpointCapture {
  public:
    // The length of the checkpoint's bytes; the first call measures the rows' texts.
    std::size_t encodedBytes();
    // The checkpoint's bytes, exactly as Terminal::checkpoint() gives them at the capture, handed
    // to `sink` in pieces, in order: neither the rows' text nor the list is ever held whole.
    void encode(const plist::Sink& sink);
    // The same bytes, whole.
    Bytes encode() &&;
    // The bytes of the captured rows' cells, a lower bound of the encoded size.
    std::size_t cellBytes() const;

  private:
    friend class Terminal;
    std::array<TerminalCheckpointArchive::StreamedValue, 2> bufferValues();

    TerminalCheckpointArchive archive_;
    BufferCheckpointCapture normal_;
    BufferCheckpointCapture alt_;
    std::optional<std::size_t> normalTextBytes_;
    std::optional<std::size_t> altTextBytes_;
};

class Terminal : public ParserTerminal, public StatusReporter {
  public:
    static constexpr std::int64_t minimumCols = 2;
    static constexpr std::int64_t minimumRows = 1;
    static constexpr std::chrono::milliseconds synchronizedOutputTimeout{1000};

    Terminal(std::weak_ptr<TerminalDelegate> delegate, const TerminalOptions& options,
             std::shared_ptr<TerminalScheduler> scheduler = nullptr);
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The environment of a child process started on a pseudo-terminal.
    static std::vector<std::string> getEnvironmentVariables(std::optional<std::string> termName,
                                                            bool trueColor);

    // ---- feeding, resizing, resetting
    void feed(ByteView data);
    void feed(std::string_view text);
    // Columns below 2 become 2, rows below 1 become 1.
    void resize(std::int64_t cols, std::int64_t rows);
    // RIS: the parser and then the terminal back to their initial state; scrollback and size
    // stay, but a width switched to 132 columns goes back to the width before the switch.
    void resetToInitialState();
    void setup(bool isReset);
    void endSynchronizedOutput();
    // Drops the history above the normal screen.
    void clearScrollback();
    // None: no history at all.
    void changeScrollback(std::optional<std::int64_t> lines);
    void setTitle(std::string text);
    void setIconTitle(std::string text);
    // Releases the payload codes this terminal registered that no cell and no open hyperlink
    // uses any more. The owner decides when.
    void garbageCollectPayload();
    std::pair<std::int64_t, std::int64_t> getCursorLocation() const {
        return {buffer_->x(), buffer_->y()};
    }
    std::int64_t getTopVisibleRow() const { return buffer_->yDisp(); }

    // ---- reading
    std::shared_ptr<TerminalDelegate> delegate() const;
    std::int64_t cols() const { return cols_; }
    std::int64_t rows() const { return rows_; }
    const TerminalOptions& options() const { return options_; }
    // The scroll-back length the options report; the buffers keep their own.
    void setScrollbackOption(std::int64_t lines) { options_.scrollback = lines; }
    Buffer& buffer() { return *buffer_; }
    const Buffer& buffer() const { return *buffer_; }
    Buffer& normalBuffer() { return *normalBuffer_; }
    Buffer& altBuffer() { return *altBuffer_; }
    bool isCurrentBufferAlternate() const { return buffer_ == altBuffer_.get(); }
    EscapeSequenceParser& parser() { return parser_; }
    const Attribute& currentAttribute() const { return curAttr_; }
    void setCurrentAttribute(const Attribute& attribute);
    // A screen row of the active buffer (0 = top of the screen), or none.
    BufferLine* getLine(std::int64_t row);
    // The character shown at a screen position, or none outside the screen.
    std::optional<std::u32string> getCharacter(std::int64_t col, std::int64_t row);
    // The character a cell shows: its scalar or its cluster's text; U+0000 for a cell never
    // written.
    std::u32string getCharacter(const CharData& cell) const;
    // A line of the active buffer by its row counted from the first row ever stored (rows
    // dropped from the scrollback included); none once dropped or past the last row.
    BufferLine* getScrollInvariantLine(std::int64_t row);
    // The visible screen as UTF-8, one right-trimmed text per row.
    std::vector<std::string> screenText();
    const std::vector<Color>& ansiColors() const { return ansiColors_; }
    const std::vector<Color>& defaultAnsiColors() const { return defaultAnsiColors_; }
    const std::optional<std::vector<TerminalHistoryRow>>& readingPresentationRows() const {
        return readingPresentationRows_;
    }
    void setReadingPresentationRows(std::optional<std::vector<TerminalHistoryRow>> rows) {
        readingPresentationRows_ = std::move(rows);
    }

    // ---- checkpoints (every failure is TerminalCheckpointError or a decoder's error)
    // Largest checkpoint that restore and compose read.
    static constexpr std::size_t maxCheckpointBytes = 100'663'296;
    // The whole state as a binary property list, history included.
    Bytes checkpoint() const;
    // What checkpoint() saves, copied out of the terminal: its encode() gives the same bytes on
    // any thread, while the terminal goes on changing.
    TerminalCheckpointCapture captureCheckpoint() const;
    // The same with only the screen rows of the normal buffer.
    Bytes workingStateCheckpoint() const;
    // A full checkpoint made of a working state and saved history rows (oldest first).
    static Bytes composeCheckpoint(ByteView workingState,
                                   const std::vector<TerminalHistoryRow>& history);
    // Puts the terminal into the saved state. Everything is decoded and checked first: on
    // failure the terminal is as it was (its reading rows aside) and the delegate is not called.
    void restoreCheckpoint(ByteView data);

    // ---- history and reading rows (row indexes count from the oldest row of the normal buffer)
    // Rows above the normal screen.
    std::int64_t historyRowCount() const;
    // No range: every history row; a range: exactly normalRows(range), screen rows included.
    std::vector<TerminalHistoryRow> historyRows(std::optional<RowRange> range = std::nullopt) const;
    // History and screen rows of the normal buffer, the range clamped to them.
    std::vector<TerminalHistoryRow> normalRows(std::optional<RowRange> range = std::nullopt) const;
    // Texts and identities of history rows, the range clamped to the history.
    std::vector<std::string> historyTexts(std::optional<RowRange> range = std::nullopt) const;
    std::vector<Bytes> historyIdentities(std::optional<RowRange> range = std::nullopt) const;
    TerminalReadingCursor readingCursor() const;
    // Red, green, blue of the foreground, the background and each palette entry.
    std::vector<std::uint16_t> readingColors() const;
    // Installs `rows` (oldest first) as the normal buffer's content, padded at the top to a
    // screen; rebuilds only rows that differ from the last installation. Returns the number of
    // rows rebuilt. `cursorRow` indexes `rows`; none hides the cursor.
    std::int64_t replaceReadingRows(const std::vector<TerminalHistoryRow>& rows,
                                    std::optional<std::int64_t> cursorRow,
                                    std::optional<std::int64_t> cursorColumn);

    // ---- grapheme interning
    // The cell code of one user-perceived character; none when it cannot be stored.
    std::optional<std::int32_t> code(std::u32string_view character);
    std::u32string character(std::int32_t code) const;
    // The last scalar of character(code), without copying the character.
    char32_t lastScalarOf(std::int32_t code) const;
    const GraphemeTable& graphemes() const { return graphemes_; }

    // ---- printing and line control
    // `printableAscii`: the caller found every byte of the run in 0x20 to 0x7E already.
    void handlePrint(ByteView run, bool printableAscii) override;
    void handlePrintStateReset() override;
    void cmdLineFeedBasic();
    void cmdBackspace();
    void cmdCarriageReturn();
    void cmdIndex();
    // Whether moving left wraps back onto the rows above: reverse-wrap and auto-wrap both on.
    bool reverseWraps() const;
    // Moves the cursor `count` columns left, wrapping back onto the rows above.
    void moveBackWrapping(std::int64_t count);
    void cmdTab();
    void cmdSaveCursor();
    void cmdRestoreCursor();
    // Scrolls the active buffer's scroll region up one row; the new bottom row is blank.
    void scroll(bool isWrapped);
    // A line feed that moves the bottom row of the screen into a full scrollback and reuses
    // the oldest row, in fewer steps than cmdLineFeedBasic and with the same result. False,
    // with nothing done, when the line feed is any other.
    bool lineFeedRecyclingOldest();
    // The cell a combining character attaches to: (absolute row, column), or none.
    std::optional<std::pair<std::int64_t, std::int64_t>> combiningTarget(Buffer& buffer);
    void restrictCursor(bool clampToLastColumn = true);

    // ---- cursor movement and editing
    // Places the cursor (relative to the scroll region and left margin in origin mode), clamped.
    void setCursor(std::int64_t col, std::int64_t row);
    void cursorForward(std::int64_t count);
    void cursorBackward(std::int64_t count);
    void cmdEraseInDisplay(std::span<const int> parameters);
    void cmdEraseInLine(std::span<const int> parameters);
    void cmdRepeatPrecedingCharacter(std::span<const int> parameters);
    void cmdTabSet();
    // DECALN: fills the screen with "E", resets the scroll region, the margins and origin mode
    // and homes the cursor.
    void cmdScreenAlignmentPattern();
    // Blanks screen row `row` with erase cells.
    void resetBufferLine(std::int64_t row, bool clearImages,
                         std::optional<BidiPresentationState> bidiState);

    // ---- scrolling and margins
    void cmdSetScrollRegion(std::span<const int> parameters, ByteView collect);
    void cmdSetMargins(std::span<const int> parameters, ByteView collect);
    void reverseIndex();
    void cmdScrollUp(std::span<const int> parameters);
    void cmdScrollDown(std::span<const int> parameters);
    void cmdInsertLines(std::span<const int> parameters);
    void cmdDeleteLines(std::span<const int> parameters);

    // ---- modes (SM/RM, DECSET/DECRST, DECRQM, XTSAVE/XTRESTORE, DECSTR, DECSCL)
    void cmdSetMode(std::span<const int> parameters, ByteView collect);
    void cmdResetMode(std::span<const int> parameters, ByteView collect);
    void setMode(int mode, ByteView collect);
    void resetMode(int mode, ByteView collect);
    void cmdSavePrivateModes(std::span<const int> parameters);
    void restoreBidiPrivateModes(std::span<const int> parameters);
    void csiPHandler(std::span<const int> parameters, ByteView collect);
    void cmdDecRqm(std::span<const int> parameters, bool decMode);
    void cmdSetConformanceLevel(std::span<const int> parameters, ByteView collect);
    // DECCOLM: with 80 to 132 column switching allowed, the width becomes `columns`, the screen
    // is cleared, the scroll region, the margins and origin mode are reset and the cursor goes
    // home; the delegate hears of the new size. In a tmux pane the width stays.
    void switchColumns(std::int64_t columns);
    // DECSTR: modes, attributes and character sets back to their defaults; screen contents,
    // titles, tab stops and mouse modes stay.
    void softReset();
    void activateAltBuffer(std::optional<Attribute> fillAttribute);
    void activateNormalBuffer(bool clearAlt);
    void resetNormalBuffer();
    void showCursor();
    void hideCursor();
    void setMouseMode(MouseMode mode);
    bool synchronizedOutputActive() const { return synchronizedOutputActive_; }
    bool synchronizedOutputTimeoutEnabled = true;
    // Applies the current bidirectional state to the paragraph that starts at the cursor.
    void applyCurrentBidiStateAtParagraphStart(const BidiStateProperties& properties);

    // ---- character attributes (SGR)
    void cmdCsiM(std::span<const int> parameters, ByteView collect);
    void cmdCharAttributes(std::span<const int> parameters);
    // After a change of curAttr_: the ids of the pen are interned anew, and both buffers follow
    // it.
    void penChanged();

    // ---- device reports; every reply leaves through sendResponse
    void cmdSendDeviceAttributes(std::span<const int> parameters, ByteView collect);
    void cmdDeviceStatus(std::span<const int> parameters, ByteView collect);
    void cmdXTVERSION(std::span<const int> parameters, ByteView collect);
    static std::string xtVersionIdentity(std::optional<std::string_view> tag,
                                         std::optional<std::string_view> branch,
                                         std::optional<std::string_view> version);
    void sendResponse(std::string_view text);
    // The control introducers of replies, 7-bit or 8-bit by cc.send8bit.
    std::string csi() const { return cc.send8bit ? "\x9b" : "\x1b["; }
    std::string dcs() const { return cc.send8bit ? "\x90" : "\x1bP"; }
    std::string st() const { return cc.send8bit ? "\x9c" : "\x1b\\"; }
    // The end of a reply to an OSC query: BEL when BEL ended the query, else ST.
    std::string oscReplyEnd() const { return parser_.stringEndedByBell() ? "\x07" : st(); }
    void sendFocusReport();
    // CSI Ps ; Ps ; Ps t: window requests for the delegate, size and title reports, title stacks.
    void cmdWindowOptions(std::span<const int> parameters);

    // ---- mouse reports, in mouseProtocol's encoding
    int encodeButton(int button, bool release, bool shift, bool meta, bool control) const;
    void sendEvent(int buttonFlags, std::int64_t x, std::int64_t y);
    void sendEvent(int buttonFlags, std::int64_t x, std::int64_t y, std::int64_t pixelX,
                   std::int64_t pixelY);
    // sendEvent with the motion bit added.
    void sendMotion(int buttonFlags, std::int64_t x, std::int64_t y, std::int64_t pixelX,
                    std::int64_t pixelY);

    // ---- character sets, line rendition, bidirectional presentation, columns
    void setgLevel(std::uint8_t level);
    void setgCharset(std::uint8_t slot, std::optional<CharSets::CharSet> set);
    // The designator's intermediate and final byte.
    void selectCharset(ByteView designator);
    void setLineRenderMode(BufferLine::RenderLineMode mode);
    void cmdSelectPresentationDirection(std::span<const int> parameters);
    void cmdSelectCharacterPath(std::span<const int> parameters);
    void cmdSetCursorStyle(std::span<const int> parameters, ByteView collect);
    void setCursorStyle(CursorStyle style);
    // DECIC with the intermediate "'".
    void csiCloseBrace(std::span<const int> parameters, ByteView collect);
    // DECDC.
    void cmdDeleteColumns(std::span<const int> parameters);
    void columnIndex(bool back);
    void columnScroll(bool back, std::int64_t at);

    // ---- selections (held weakly)
    void registerSelection(std::weak_ptr<SelectionService> selection);
    void selectionsAdjustForInPlaceScroll(std::int64_t top, std::int64_t bottom,
                                          std::int64_t lines);
    void selectionsInvalidateForColumnRestrictedScroll(std::int64_t top, std::int64_t bottom,
                                                       std::int64_t left, std::int64_t right);

    // ---- hyperlinks, payloads, shell-integration state
    std::optional<TinyAtom> makePayload(std::string value);
    std::optional<TinyAtom> resolveActiveHyperlink();
    // OSC 8 (payload after "8;"): ";" closes the open link, anything else opens a new one.
    void oscHyperlink(ByteView data);
    // The link under a position of the active buffer, explicit first; lookups only read.
    std::optional<LinkMatch> linkMatch(const LinkLookupLocation& at, LinkLookupMode mode);
    std::optional<std::string> link(const LinkLookupLocation& at, LinkLookupMode mode);
    void resetSemanticPromptState(bool clearScreenMarks);
    void semanticNoteAlternateScreenSwitch();
    void resetUserInputScanner();
    // Shell integration (OSC 133): cell classes, prompt marks, submission scan, click-to-move.
    // Rows are buffer rows of the active buffer.
    std::optional<SemanticContent> semanticContent(const Position& at);
    std::vector<SemanticPromptAnchor> semanticPromptMarks(std::int64_t row);
    std::optional<SemanticPromptKind> semanticRowKind(std::int64_t row);
    std::optional<Position> activeSemanticPromptOrigin();
    BufferLine* bufferLine(std::int64_t row);
    // Where the buffer now holds `line`; none once the line object carries other content.
    std::optional<std::int64_t> semanticRow(const BufferLine& line,
                                            std::uint64_t recycleGeneration);
    // Bytes the user typed or pasted: scanned for a submitted command line, then sent.
    void sendUserInput(ByteView data);
    // The scan alone: an armed input line of the active buffer becomes submitted when `data`
    // submits it. For owners that write the user's bytes to the program themselves.
    void noteUserInput(ByteView data);
    bool mightRouteSemanticPromptClick(SemanticPromptClickModifiers modifiers,
                                       const SemanticPromptPointerSnapshot& snapshot);
    bool handleSemanticPromptClick(const Position& at, SemanticPromptClickModifiers modifiers,
                                   const SemanticPromptPointerSnapshot& snapshot);
    bool handleSemanticPromptClick(const Position& at, SemanticPromptClickModifiers modifiers);
    void oscSemanticPrompt(ByteView data);
    bool scanUserInputForSubmission(ByteView data);
    bool interpretSemanticCSI(std::uint8_t final);
    void resetAllColors();

    // ---- rectangular area operations (DECCRA, DECFRA, DECERA, DECSERA, DECRQCRA)
    std::optional<ScreenRectangle> getRectangleFromRequest(std::span<const int> parameters) const;
    void csiCopyRectangularArea(std::span<const int> parameters, ByteView collect);
    void csiX(std::span<const int> parameters, ByteView collect);
    void csiZ(std::span<const int> parameters, ByteView collect);
    void cmdDECERA(std::span<const int> parameters);
    void csiOpenBrace(std::span<const int> parameters, ByteView collect);
    void cmdSelectiveEraseRectangularArea(std::span<const int> parameters);
    void cmdDECRQCRA(std::span<const int> parameters);

    // ---- operating-system commands (payload after "number;")
    void oscChangeOrQueryColorIndex(ByteView data);
    void oscSetColors(ByteView data, int startAt);
    // OSC 110 (target 0) and 111 (target 1): the foreground or background the host had set
    // before the program changed it comes back, told to the delegate as a change is.
    void oscResetDynamicColor(std::size_t target);
    void oscResetColor(ByteView data);
    void oscSetCurrentDirectory(ByteView data);
    void oscSetCurrentDocument(ByteView data);
    void oscClipboard(ByteView data);
    void oscNotification(ByteView data);
    // False when the payload is no progress report.
    bool oscProgressReport(ByteView data);
    void osciTerm2(ByteView data);
    // Colour assignments that tell the delegate and, for foreground and background, rebuild a
    // generated palette.
    void setForegroundColor(Color color);
    void setBackgroundColor(Color color);
    void setCursorColor(std::optional<Color> color);
    // The announced directory and document as local paths, when they pass validatedHostPath.
    std::optional<std::string> hostCurrentDirectoryPath() const;
    std::optional<std::string> hostCurrentDocumentPath() const;

    // ---- redraw ranges (screen rows, and absolute rows that survive scrolling)
    [[gnu::always_inline]] void updateRange(std::int64_t row, bool scrolling = false) {
        if (!scrolling) {
            const std::int64_t line = row + buffer_->yDisp();
            if (line >= 0) {
                scrollInvariantRefreshStart_ = std::min(scrollInvariantRefreshStart_, line);
                scrollInvariantRefreshEnd_ = std::max(scrollInvariantRefreshEnd_, line);
            }
        }
        if (row < 0) return;
        refreshStart_ = std::min(refreshStart_, row);
        refreshEnd_ = std::max(refreshEnd_, row);
    }
    void updateFullScreen();
    void refresh(std::int64_t startRow, std::int64_t endRow);
    std::optional<std::pair<std::int64_t, std::int64_t>> getUpdateRange() const;
    std::optional<std::pair<std::int64_t, std::int64_t>> getScrollInvariantUpdateRange() const;
    void clearUpdateRange();

    // ---- ParserTerminal
    void handleExecute(std::uint8_t code) override;
    void handleCarriageReturnLineFeed() override;
    bool handleCsi(std::uint8_t final, std::span<const int> parameters, ByteView collect) override;
    bool handleEsc(ByteView collect, std::uint8_t final) override;
    bool handleOsc(int code, ByteView data) override;
    void handleKittyGraphics(ByteView data) override;
    std::unique_ptr<DcsHandler> makeStatusStringHandler() override;
    std::unique_ptr<DcsHandler> makeSixelHandler() override;
    bool textOnly() const override { return textOnly_; }
    void setTextOnly(bool value) { textOnly_ = value; }
    bool namesItselfTmux() const override;

    // ---- StatusReporter
    std::int64_t scrollTop() const override { return buffer_->scrollTop(); }
    std::int64_t scrollBottom() const override { return buffer_->scrollBottom(); }
    std::int64_t marginLeft() const override { return buffer_->marginLeft(); }
    std::int64_t marginRight() const override { return buffer_->marginRight(); }
    std::string currentSgr() const override { return curAttr_.toSgr(); }
    int cursorStyleNumber() const override { return static_cast<int>(options_.cursorStyle) + 1; }
    bool send8bit() const override { return cc.send8bit; }
    void sendResponse(ByteView reply) override;
    void logNotice(std::string_view message) override;

    void registerOscHandler(int code, std::function<void(ByteView)> handler);
    // ---- Kitty graphics
    // Removes every image of the current and the alternate buffer's rows and every stored
    // image, image number and placement.
    void clearAllKittyImages();
    // Removes the Kitty slices of `buffer` and the placements of that screen, then frees the
    // images nothing uses any more.
    void clearKittyImages(Buffer& buffer, bool isAlternateBuffer);
    // After the current buffer's rows moved: records follow their slices, and placements
    // relative to a parent follow the parent.
    void updateKittyRelativePlacementsForCurrentBuffer();
    KittyGraphicsState kittyGraphicsState;
    // Present only while a Kitty placement hands its image to the delegate.
    std::optional<KittyPlacementContext> kittyPlacementContext;

    // ---- modes and state read by the handlers
    bool applicationKeypad = false;
    bool applicationCursor = false;
    bool reverseColors = false;
    bool cursorHidden = false;
    bool originMode = false;
    bool marginMode = false;
    bool insertMode = false;
    bool wraparound = false;
    bool reverseWraparound = false;
    bool bracketedPasteMode = false;
    bool alternateScrollMode = true;
    bool lineFeedMode = false;
    bool cursorBlink = false;
    bool allow80To132 = false;
    bool mouseShiftCapture = false;
    bool silentLog = true;
    bool userScrolling = false;
    bool smoothScroll = false;
    bool sendFocus = false;
    bool reportedFocusState = true;
    bool xtermTitleSetHex = false;
    bool xtermTitleQueryHex = false;
    bool xtermTitleSetUtf = false;
    bool xtermTitleQueryUtf = false;
    MouseMode mouseMode = MouseMode::off;
    MouseProtocolEncoding mouseProtocol = MouseProtocolEncoding::x10;
    KeyboardModeState keyboardModeNormal;
    KeyboardModeState keyboardModeAlt;
    std::map<int, bool> savedBidiPrivateModes;
    SemanticScanState semanticScanState = SemanticScanState::ground;
    bool semanticScanInPaste = false;
    Bytes semanticScanParams;
    SemanticPromptClickBehavior semanticPromptClickBehavior;
    TerminalConformance conformance = TerminalConformance::vt500;
    CC cc;
    std::optional<CharSets::CharSet> charset;
    std::array<std::optional<CharSets::CharSet>, 4> gCharsets;
    std::uint8_t gLevel = 0;
    std::int32_t gcharset = 0;
    BidiPresentationState currentBidiState;
    bool bidiArrowKeySwap = false;
    std::optional<std::string> hostCurrentDirectory;
    std::optional<std::string> hostCurrentDocument;
    std::string terminalTitle;
    std::string iconTitle;
    std::vector<std::string> terminalTitleStack;
    std::vector<std::string> terminalIconStack;
    std::optional<Color> cursorColor;
    std::vector<Color> installedColors;
    Color foregroundColor = Color::defaultForeground;
    Color backgroundColor = Color::defaultBackground;
    // Column bookkeeping carried in checkpoints.
    std::int64_t lastBufferCol = 0;

  private:
    struct PendingHyperlink {
        std::string target;
    };
    struct Unavailable {};
    using ActiveHyperlink = std::variant<PendingHyperlink, TinyAtom, Unavailable>;

    struct StagedCheckpoint;
    TerminalCheckpointCapture captureCheckpoint(bool includingHistory) const;
    void applyCheckpoint(StagedCheckpoint& staged);
    TerminalHistoryRow historyRow(const BufferLine& line) const;
    std::string rowText(const BufferLine& line) const;
    Bytes lineIdentity(const BufferLine& line) const;
    static std::vector<BufferLineCheckpoint> remapReadingRows(
        std::span<const TerminalHistoryRow> rows, TerminalCheckpointArchive& state);

    void configureParser();
    void installScrollHook(Buffer& buffer);
    std::unique_ptr<Buffer> makeNormalBuffer(std::shared_ptr<AttributeTable> attributes);
    void rebuildAnsiPalette();
    // Assigns foreground (0), background (1) or cursor (2) colour as OSC 10, 11 and 12 do.
    void applyDynamicColor(std::size_t target, Color color);
    void printScalar(char32_t scalar);
    // Prints the characters of a run with auto-wrap on and insert mode off: scalars of width 1
    // or 2 and the marks that join them stored in batches, the rest on the per-character path.
    void printNonAsciiRun(ByteView run);
    void insertCell(std::int32_t cellCode, int width);
    // The id of the current attribute, interned once after each change of it (or after a
    // collection of the table, which may hand ids out again).
    AttributeId penAttributeId();
    bool joinOnto(std::int64_t row, std::int64_t col, char32_t scalar);
    // Joins a zero-width joiner and `scalar` after it onto the cell before the cursor, keeping
    // its width, as a tmux pane does with what follows a joiner.
    void joinAfterTmuxJoiner(char32_t scalar);
    bool handleEditingCsi(std::uint8_t final, std::span<const int> parameters, ByteView collect);
    // Every CSI but the few that handleCsi takes first.
    bool handleOtherCsi(std::uint8_t final, std::span<const int> parameters, ByteView collect);
    bool handleScrollingCsi(std::uint8_t final, std::span<const int> parameters, ByteView collect);
    void switchScreen(int mode, bool on);
    // Changes one bidirectional property and applies it (ANSI 8, DEC 2500 and 2501).
    void applyBidiChange(BidiStateProperty property, bool value);
    void beginSynchronizedOutput();
    CharData eraseCell();
    // A space with the erase attribute, or with the blank-column attribute.
    CharData eraseSpace();
    CharData blankColumnCell();
    void markRow(std::int64_t row) { updateRange(row); }
    void scheduleSynchronizedOutputTimeout();
    void log(std::string_view message);
    // The active buffer's scroll region and left and right margins back to the whole screen.
    void resetScrollRegionAndMargins();
    // resize() without forgetting the width before a switch to 132 columns.
    void resizeKeepingSwitchedWidth(std::int64_t cols, std::int64_t rows);

    TerminalOptions options_;
    std::int64_t cols_ = 80;
    std::int64_t rows_ = 25;
    std::int64_t tabStopWidth_ = 8;
    std::weak_ptr<TerminalDelegate> delegate_;
    // The delegate that feed() holds locked while it parses a chunk, so that the notifications
    // of every line need no lock of their own; null outside feed().
    TerminalDelegate* feedingDelegate_ = nullptr;
    // Calls notify(TerminalDelegate&) when there is a delegate.
    template <class Notify>
    void notifyDelegate(Notify&& notify) {
        if (feedingDelegate_ != nullptr && !delegate_.expired()) {
            notify(*feedingDelegate_);
        } else if (auto d = delegate()) {
            notify(*d);
        }
    }
    std::shared_ptr<TerminalScheduler> scheduler_;
    std::shared_ptr<Terminal*> self_;
    EscapeSequenceParser parser_;
    std::unique_ptr<Buffer> normalBuffer_;
    std::unique_ptr<Buffer> altBuffer_;
    Buffer* buffer_ = nullptr;
    Attribute curAttr_ = Attribute::plain();
    AttributeId penId_ = plainAttributeId;
    // The table's collection count when penId_ was interned; none after a change of curAttr_.
    std::optional<std::uint64_t> penCollections_;
    // The same for the erase attribute (the pen's background alone) of scrolls and erases.
    AttributeId eraseId_ = plainAttributeId;
    std::optional<std::uint64_t> eraseCollections_;
    GraphemeTable graphemes_;
    Utf8PrintDecoder printDecoder_;
    bool textOnly_ = false;
    // A zero-width joiner came last in a tmux pane: the next character joins the cell before it.
    bool tmuxJoinerPending_ = false;
    bool synchronizedOutputActive_ = false;
    std::function<void()> cancelSynchronizedOutputTimeout_;
    std::optional<std::vector<TerminalHistoryRow>> readingPresentationRows_;
    std::optional<ActiveHyperlink> activeHyperlink_;
    std::set<std::uint16_t> payloadCodes_;
    std::vector<std::weak_ptr<SelectionService>> selections_;
    // The last cluster code a join was refused for by the cluster byte bound, and its size.
    struct BoundCluster {
        std::int32_t code = -1;
        std::size_t bytes = 0;
    } boundCluster_;
    bool settingFgColor_ = false;
    bool settingBgColor_ = false;
    bool settingCursorColor_ = false;
    // The foreground and background from before the program's first OSC 10 or 11, while it
    // has changed them.
    std::optional<Color> configuredForeground_;
    std::optional<Color> configuredBackground_;
    // The cursor style the owner gave, which a reset brings back after a program changed it.
    CursorStyle hostCursorStyle_ = CursorStyle::blinkBlock;
    std::vector<Color> defaultAnsiColors_;
    std::vector<Color> ansiColors_;
    std::int64_t refreshStart_ = INT64_MAX;
    std::int64_t refreshEnd_ = -1;
    std::int64_t scrollInvariantRefreshStart_ = INT64_MAX;
    std::int64_t scrollInvariantRefreshEnd_ = -1;
    // The width before the first switch to 132 columns (DECCOLM), while switched. Last, away
    // from the fields that printing reads.
    std::optional<std::int64_t> widthBeforeColumnSwitch_;
};

}  // namespace corvane::termloom
