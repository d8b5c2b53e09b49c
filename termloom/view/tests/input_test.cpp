// Keys, text input and pointer input of the view, as Qt delivers them: key events carry their
// XKB keycodes, clicks count on the manual clock.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>
#include <filesystem>
#include <fstream>

#include "corvane/platform/process.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/view/pointer_input.hpp"
#include "corvane/termloom/view/terminal_input.hpp"
#include "corvane/termloom/view/terminal_links.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

using namespace std::chrono_literals;

// The owner: keeps every byte the view sends, the links it asks to open and its bells.
struct InputOwner : TerminalViewDelegate {
    // Grows with each send until take() empties it, so an expectation sees the bytes of all sends
    // since the last take, joined in order.
    std::string sent;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> opened;
    int bells = 0;
    // Sampled inside bell() itself, because afterwards a test could no longer tell whether the
    // flash began before or after the owner was called.
    bool flashRunningAtBell = false;
    TerminalView* view = nullptr;
    void send(TerminalView&, ByteView data) override { sent.append(data.begin(), data.end()); }
    void requestOpenLink(TerminalView&, std::string_view link,
                         const std::map<std::string, std::string>& params) override {
        opened.emplace_back(std::string(link), params);
    }
    void bell(TerminalView& source) override {
        ++bells;
        flashRunningAtBell = source.links().visualBellAnimation() != nullptr;
    }
    // std::exchange returns the bytes and leaves the buffer empty in one step. Tests also call it
    // and drop the result, so that bytes sent during their setup do not count in the next
    // expectation.
    std::string take() { return std::exchange(sent, {}); }
};

// XKB keycodes of the US layout.
constexpr quint32 scanA = 38, scanC = 54, scanO = 32, scanX = 53, scanReturn = 36, scanUp = 111,
                  scanLeft = 113, scanEscape = 9, scanTab = 23, scanBackspace = 22, scanF5 = 71,
                  scanPageUp = 112, scanPageDown = 117, scanHome = 110, scanEnd = 115,
                  scanShiftL = 50, scanKeypad5 = 84, scanKeypad8 = 80;

// A view of 10 × 3 cells of 8 × 17 points.
class ViewInput : public testing::Test {
  protected:
    // The view's scheduler runs on the executor of `gui`, which is driven by the manual clock, and
    // the view is given the same clock. Timed work therefore moves when a test calls advance().
    ViewInput()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()), TerminalOptions{}, nullptr,
               clock) {
        // 80 / 8 gives the 10 columns and 51 / 17 the 3 rows that the tests' coordinates and page
        // sizes rely on.
        view.resize(80, 51);
        // The terminal takes the widget's size with its first resize event.
        QResizeEvent resized(view.size(), {});
        // sendEvent delivers synchronously, so the event may live on the stack and the terminal
        // has its size before the constructor goes on.
        QCoreApplication::sendEvent(&view, &resized);
        owner->view = &view;
        view.setTerminalDelegate(owner);
        // Clicks closer together than this count as one series. Tests that need a fresh single
        // click advance the clock by 401 ms, just past it.
        view.pointer().semanticClickCoalescingDelay = std::chrono::milliseconds(400);
    }
    // Events already posted are delivered before the clock moves, so that timers they start count
    // from the old time. The second delivery runs what the step itself has posted, so results are
    // visible on return.
    void advance(std::chrono::nanoseconds step) {
        QCoreApplication::sendPostedEvents();
        clock.advance(step);
        QCoreApplication::sendPostedEvents();
    }
    // The two zeros are the native virtual key and native modifiers. A test thus describes a key
    // by its Qt key, modifiers, XKB keycode and text alone.
    void key(QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods, quint32 scan,
             const QString& text = {}, bool repeat = false) {
        QKeyEvent event(type, qtKey, mods, scan, 0, 0, text, repeat);
        QCoreApplication::sendEvent(&view, &event);
    }
    void press(int qtKey, Qt::KeyboardModifiers mods, quint32 scan, const QString& text = {},
               bool repeat = false) {
        key(QEvent::KeyPress, qtKey, mods, scan, text, repeat);
    }
    void release(int qtKey, Qt::KeyboardModifiers mods, quint32 scan, const QString& text = {}) {
        key(QEvent::KeyRelease, qtKey, mods, scan, text);
    }
    // The centre of cell (col, screen row).
    static QPointF cell(int col, int row) { return {col * 8 + 4.0, row * 17 + 8.0}; }
    // Qt reports the buttons held after the event, so a release carries none here, while a press
    // or a move carries `button`. A MouseMove sent through this helper is therefore a drag;
    // moveTo() makes a move with no button down.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton,
               Qt::KeyboardModifiers mods = Qt::NoModifier) {
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, at, view.mapToGlobal(at), button, held, mods);
        QCoreApplication::sendEvent(&view, &event);
    }
    void click(QPointF at, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, mods);
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, mods);
    }
    // A hover: neither a causing button nor a held one, which is what separates it from a drag
    // made with mouse().
    void moveTo(QPointF at, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QMouseEvent event(QEvent::MouseMove, at, view.mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                          mods);
        QCoreApplication::sendEvent(&view, &event);
    }
    // Angles are in eighths of a degree, 120 for one notch of a common wheel, and positive y
    // scrolls towards older lines. `pixels` stays null for a wheel and is set for a trackpad. The
    // pointer is over cell (1, 1).
    void wheel(QPoint angle, QPoint pixels = {}) {
        const QPointF at = cell(1, 1);
        QWheelEvent event(at, view.mapToGlobal(at), pixels, angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&view, &event);
    }
    // Fills the normal screen's scroll-back with `lines` numbered lines.
    void fillScrollback(int lines) {
        // Each line ends in CR LF, so the cursor finishes on an empty row below the last one. 20
        // lines make 21 rows; with 3 on the screen, 18 are in the history.
        for (int i = 0; i < lines; ++i)
            view.feed("line " + std::to_string(i) + "\r\n");
    }
    // The buffer row shown at the top of the view: 0 at the top of the history, yBase() at the
    // bottom.
    std::int64_t yDisp() { return view.getTerminal().buffer().yDisp(); }

    // Members are built in this order: the clock has to exist before `gui` and `view`, which are
    // constructed with it, and `gui` before the view that uses its executor.
    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
    std::shared_ptr<InputOwner> owner = std::make_shared<InputOwner>();
};

TEST_F(ViewInput, ClassicKeysSendTheirSequences) {
    // `modes` is fed to the terminal before the key, `text` is what Qt would put in the key event,
    // and `expected` is the exact byte string for the program.
    struct Case {
        const char* name;
        const char* modes;
        int key;
        Qt::KeyboardModifiers mods;
        quint32 scan;
        const char* text;
        std::string expected;
    };
    // In the sequences with modifiers the parameter is 1 plus a bit sum: Shift 1, Alt 2, Control
    // 4. Control-Left thus has 1 + 4 = 5 and Option-Left 1 + 2 = 3. After CSI > 1 u Escape changes
    // to its CSI u form, but a plain letter still goes out as text.
    const Case cases[] = {
        {"up", "", Qt::Key_Up, Qt::NoModifier, scanUp, "", "\x1b[A"},
        {"up under DECCKM", "\x1b[?1h", Qt::Key_Up, Qt::NoModifier, scanUp, "", "\x1bOA"},
        {"control-c", "", Qt::Key_C, Qt::ControlModifier, scanC, "\x03", "\x03"},
        {"option-x as meta", "", Qt::Key_X, Qt::AltModifier, scanX, "x", "\x1bx"},
        {"super-x", "", Qt::Key_X, Qt::MetaModifier, scanX, "x", ""},
        {"page up under DECCKM", "\x1b[?1h", Qt::Key_PageUp, Qt::NoModifier, scanPageUp, "",
         "\x1b[5~"},
        {"return", "", Qt::Key_Return, Qt::NoModifier, scanReturn, "\r", "\r"},
        {"backspace", "", Qt::Key_Backspace, Qt::NoModifier, scanBackspace, "\b", "\x7f"},
        {"back tab", "", Qt::Key_Backtab, Qt::ShiftModifier, scanTab, "", "\x1b[Z"},
        {"control-left", "", Qt::Key_Left, Qt::ControlModifier, scanLeft, "", "\x1b[1;5D"},
        {"option-left as meta", "", Qt::Key_Left, Qt::AltModifier, scanLeft, "", "\x1b[1;3D"},
        {"typed a", "", Qt::Key_A, Qt::NoModifier, scanA, "a", "a"},
        {"keypad 5", "", Qt::Key_5, Qt::KeypadModifier, scanKeypad5, "5", "5"},
        {"keypad 5 under DECKPAM", "\x1b=", Qt::Key_5, Qt::KeypadModifier, scanKeypad5, "5",
         "\x1bOu"},
        {"escape after CSI > 1 u", "\x1b[>1u", Qt::Key_Escape, Qt::NoModifier, scanEscape, "\x1b",
         "\x1b[27u"},
        {"typed a after CSI > 1 u", "\x1b[>1u", Qt::Key_A, Qt::NoModifier, scanA, "a", "a"},
    };
    for (const Case& c : cases) {
        // Modes such as DECCKM, DECKPAM and the Kitty flags would otherwise carry over from one
        // case to the next.
        view.getTerminal().resetToInitialState();
        view.feed(c.modes);
        owner->take();
        // fromLatin1 maps each byte to one character, so control characters such as \x03 reach the
        // event unchanged.
        press(c.key, c.mods, c.scan, QString::fromLatin1(c.text));
        EXPECT_EQ(owner->take(), c.expected) << c.name;
    }
}

TEST_F(ViewInput, SuperOptionOTogglesOptionAsMeta) {
    // The gesture flips the setting, which starts out on, as the Option-as-meta cases of the
    // classic keys show.
    press(Qt::Key_O, Qt::MetaModifier | Qt::AltModifier, scanO, "o");
    EXPECT_FALSE(view.input().optionAsMetaKey);
    EXPECT_EQ(owner->take(), "");
    // Option is no longer Meta: it types, and Option-F5 takes the classic function-key form.
    press(Qt::Key_X, Qt::AltModifier, scanX, "x");
    EXPECT_EQ(owner->take(), "x");
    // As Meta, Option would add the modifier parameter 3, as it does for Option-Left; with the
    // setting off the sequence has no modifier parameter.
    press(Qt::Key_F5, Qt::AltModifier, scanF5);
    EXPECT_EQ(owner->take(), "\x1b[15~");
    // Under the Kitty protocol the gesture is taken whole.
    view.feed("\x1b[>1u");
    // The same gesture a second time turns the setting on again, which shows that it toggles and
    // does not merely switch off.
    press(Qt::Key_O, Qt::MetaModifier | Qt::AltModifier, scanO, "o");
    EXPECT_TRUE(view.input().optionAsMetaKey);
    EXPECT_EQ(owner->take(), "");
}

// As on Linux terminals: on the normal screen Shift with Page Up, Page Down, Home and End moves
// through the history whatever the program's modes; Page Up and Page Down alone always go to the
// program, and so do the Shift forms on the alternate screen, which has no history.
TEST_F(ViewInput, ShiftPageKeysMoveThroughTheHistoryAndBareOnesGoToTheProgram) {
    // The values -99 and 99 in `rowsMoved` are marks, not distances; the loop turns them into
    // absolute rows. Other values are added to the row shown before the key.
    struct Case {
        const char* name;
        const char* modes;
        int key;
        Qt::KeyboardModifiers mods;
        quint32 scan;
        std::string expected;
        // From the middle of the history; -99: to its top, 99: to its bottom, where a key sent
        // to the program brings the view.
        std::int64_t rowsMoved;
    };
    // A page is the view's height, 3 rows. Sequences that reach the program carry the modifiers as
    // 1 plus their bits: 2 for Shift, 6 for Control with Shift.
    const Case cases[] = {
        {"shift-page up", "", Qt::Key_PageUp, Qt::ShiftModifier, scanPageUp, "", -3},
        {"shift-page down", "", Qt::Key_PageDown, Qt::ShiftModifier, scanPageDown, "", 3},
        {"shift-home", "", Qt::Key_Home, Qt::ShiftModifier, scanHome, "", -99},
        {"shift-end", "", Qt::Key_End, Qt::ShiftModifier, scanEnd, "", 99},
        {"shift-page up under DECCKM", "\x1b[?1h", Qt::Key_PageUp, Qt::ShiftModifier, scanPageUp,
         "", -3},
        {"shift-end under DECCKM", "\x1b[?1h", Qt::Key_End, Qt::ShiftModifier, scanEnd, "", 99},
        {"shift-page up after CSI > 1 u", "\x1b[>1u", Qt::Key_PageUp, Qt::ShiftModifier, scanPageUp,
         "", -3},
        {"page up", "", Qt::Key_PageUp, Qt::NoModifier, scanPageUp, "\x1b[5~", 99},
        {"page down", "", Qt::Key_PageDown, Qt::NoModifier, scanPageDown, "\x1b[6~", 99},
        {"page up under DECCKM", "\x1b[?1h", Qt::Key_PageUp, Qt::NoModifier, scanPageUp, "\x1b[5~",
         99},
        {"page up after CSI > 1 u", "\x1b[>1u", Qt::Key_PageUp, Qt::NoModifier, scanPageUp,
         "\x1b[5~", 99},
        {"control-shift-page up", "", Qt::Key_PageUp, Qt::ControlModifier | Qt::ShiftModifier,
         scanPageUp, "\x1b[5;6~", 99},
        {"alternate shift-page up", "\x1b[?1049h", Qt::Key_PageUp, Qt::ShiftModifier, scanPageUp,
         "\x1b[5;2~", 99},
        {"alternate shift-page down", "\x1b[?1049h", Qt::Key_PageDown, Qt::ShiftModifier,
         scanPageDown, "\x1b[6;2~", 99},
        {"alternate shift-home", "\x1b[?1049h", Qt::Key_Home, Qt::ShiftModifier, scanHome,
         "\x1b[1;2H", 99},
        {"alternate shift-end", "\x1b[?1049h", Qt::Key_End, Qt::ShiftModifier, scanEnd, "\x1b[1;2F",
         99},
        {"alternate page up", "\x1b[?1049h", Qt::Key_PageUp, Qt::NoModifier, scanPageUp, "\x1b[5~",
         99},
    };
    for (const Case& c : cases) {
        view.getTerminal().resetToInitialState();
        fillScrollback(20);
        view.scrollTo(1000);  // the bottom, also after a case that scrolled up
        // With 20 lines `bottom` is 18 and `middle` 9, so Shift-Page Up should land on 6 and
        // Shift-Page Down on 12.
        const std::int64_t bottom = yDisp();
        // More than 10 rows of history leave at least 5 above and below the middle, so that a page
        // of 3 rows cannot stop at an end and hide a wrong distance.
        ASSERT_GT(bottom, 10) << c.name;
        const std::int64_t middle = bottom / 2;
        view.scrollTo(middle);
        // Fed after scrolling to the middle, because the alternate-screen cases replace the active
        // buffer here.
        view.feed(c.modes);
        owner->take();
        // Read after the modes, as feeding them may switch to another buffer with its own
        // position.
        const std::int64_t before = yDisp();
        press(c.key, c.mods, c.scan);
        EXPECT_EQ(owner->take(), c.expected) << c.name;
        // yBase() is read after the key and from the buffer active then, so a case on the
        // alternate screen is measured against that screen's own bottom.
        const std::int64_t expectedRow = c.rowsMoved == -99  ? 0
                                         : c.rowsMoved == 99 ? view.getTerminal().buffer().yBase()
                                                             : before + c.rowsMoved;
        EXPECT_EQ(yDisp(), expectedRow) << c.name;
    }
}

TEST_F(ViewInput, KittyEventsReportRepeatsAndReleases) {
    // Flag 2 asks for event types. They follow the modifier parameter after a colon: 2 is a repeat
    // and 3 a release, so `1;1:2A` is Up, no modifiers, repeated.
    view.feed("\x1b[>2u");
    owner->take();
    press(Qt::Key_Up, Qt::NoModifier, scanUp, "", true);
    EXPECT_EQ(owner->take(), "\x1b[1;1:2A");
    release(Qt::Key_Return, Qt::NoModifier, scanReturn, "\r");
    EXPECT_EQ(owner->take(), "") << "no release of Return without all keys";
    release(Qt::Key_Up, Qt::NoModifier, scanUp);
    EXPECT_EQ(owner->take(), "\x1b[1;1:3A");
    // A release that Qt marks as auto-repeat is no release.
    key(QEvent::KeyRelease, Qt::Key_Up, Qt::NoModifier, scanUp, {}, true);
    EXPECT_EQ(owner->take(), "");
}

// A release must be matched to its press by the physical key. In both cases the two events share
// the keycode but differ in the Qt key, and the release has to report the key code that its press
// sent.
TEST_F(ViewInput, KittyReleasesNameTheKeyThePressNamed) {
    // The release's keysym can differ from its press's: X gives a keypad key's release without
    // Num Lock in its state, and a layout can switch while a key is held.
    struct Case {
        const char* name;
        int pressKey;
        int releaseKey;
        Qt::KeyboardModifiers mods;
        quint32 scan;
        QString text;
        const char* pressed;
        const char* released;
    };
    // Keypad 5 goes out as 57404 with an empty modifier field and its text, 53 for `5`. Its
    // release arrives as Key_Clear, yet repeats 57404 with event type 3. Likewise `a` stays 97
    // although the release names another key.
    const Case cases[] = {
        {"keypad 5", Qt::Key_5, Qt::Key_Clear, Qt::KeypadModifier, scanKeypad5, "5",
         "\x1b[57404;;53u", "\x1b[57404;1:3u"},
        {"a, then another layout", Qt::Key_A, 0x444, Qt::NoModifier, scanA, "a", "\x1b[97;;97u",
         "\x1b[97;1:3u"},
    };
    // 31 sets all five protocol flags, 1 + 2 + 4 + 8 + 16, so event types and associated text are
    // both reported. The flags stay set for both cases.
    view.feed("\x1b[>31u");
    owner->take();
    for (const Case& c : cases) {
        press(c.pressKey, c.mods, c.scan, c.text);
        EXPECT_EQ(owner->take(), c.pressed) << c.name;
        release(c.releaseKey, c.mods, c.scan);
        EXPECT_EQ(owner->take(), c.released) << c.name;
    }
}

TEST_F(ViewInput, KittyAllKeysReportModifierKeys) {
    // Flag 8 reports all keys as escape codes, modifier keys among them, but without flag 2 there
    // are no release events.
    view.feed("\x1b[>8u");
    owner->take();
    // The event of a modifier's own press does not yet list that modifier, as on X11. The report
    // still has to count it, hence the 2, which is 1 + Shift.
    press(Qt::Key_Shift, Qt::NoModifier, scanShiftL);
    EXPECT_EQ(owner->take(), "\x1b[57441;2u");
    release(Qt::Key_Shift, Qt::ShiftModifier, scanShiftL);
    EXPECT_EQ(owner->take(), "") << "releases need reportEvents too";
    // Nothing while an input method composes.
    view.input().setMarkedText("k", 1, 0);
    press(Qt::Key_Shift, Qt::NoModifier, scanShiftL);
    EXPECT_EQ(owner->take(), "");
}

TEST_F(ViewInput, MapsKeysToFunctionalKeys) {
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        quint32 scan;
        std::optional<KittyFunctionalKey> expected;
    };
    // The Qt key and the keypad modifier are not enough: Key_Up with KeypadModifier is keypadUp at
    // keycode 80 but the plain arrow at 111, so the keycode decides. The main Return key has no
    // functional key, while the keypad's Enter has one.
    const Case cases[] = {
        {Qt::Key_5, Qt::KeypadModifier, scanKeypad5, KittyFunctionalKey::keypad5},
        {Qt::Key_Up, Qt::KeypadModifier, scanKeypad8, KittyFunctionalKey::keypadUp},
        {Qt::Key_Up, Qt::KeypadModifier, scanUp, KittyFunctionalKey::up},
        {Qt::Key_F13, Qt::NoModifier, 191, KittyFunctionalKey::f13},
        {Qt::Key_Enter, Qt::KeypadModifier, 104, KittyFunctionalKey::keypadEnter},
        {Qt::Key_Return, Qt::NoModifier, scanReturn, std::nullopt},
        {Qt::Key_A, Qt::NoModifier, scanA, std::nullopt},
    };
    for (const Case& c : cases) {
        QKeyEvent event(QEvent::KeyPress, c.key, c.mods, c.scan, 0, 0, {});
        EXPECT_EQ(kittyFunctionalKey(KeyFacts::from(event)), c.expected) << c.key;
    }
    QKeyEvent keypad5(QEvent::KeyPress, Qt::Key_5, Qt::KeypadModifier, scanKeypad5, 0, 0, "5");
    EXPECT_EQ(KeyFacts::from(keypad5).text, U"5");
    // Base layout and modifier keys are looked up by keycode alone, so they do not depend on the
    // layout in use.
    EXPECT_EQ(kittyBaseLayoutKey(scanA), U'a');
    EXPECT_EQ(kittyModifierKey(scanShiftL), KittyFunctionalKey::leftShift);
    // Control keeps the low five bits of the character: `[` is 0x5B, and 0x5B & 0x1F is 27,
    // Escape. A character with no control form gives no bytes.
    EXPECT_EQ(applyControlToEventCharacters(U"["), Bytes{27});
    EXPECT_EQ(applyControlToEventCharacters(U"é"), Bytes{});
}

TEST_F(ViewInput, BracketedPasteWrapsTheClipboardAndDropsEndMarkers) {
    struct Case {
        const char* modes;
        QString clipboard;
        std::string expected;
    };
    // Removing an end marker can join its neighbours into a new one. In `a ESC[20 ESC[201~ 1~b`
    // taking out the inner marker leaves ESC[201~, which has to go as well, so that `ab` remains.
    // Without bracketed paste the text goes out unchanged, marker included.
    const Case cases[] = {
        {"\x1b[?2004h", "hi", "\x1b[200~hi\x1b[201~"},
        {"\x1b[?2004h\x1b[>1u", "hi", "\x1b[200~hi\x1b[201~"},
        {"\x1b[?2004h", "", "\x1b[200~\x1b[201~"},
        {"\x1b[?2004h", "a\x1b[201~rm -rf x\r", "\x1b[200~arm -rf x\r\x1b[201~"},
        {"\x1b[?2004h", "a\x1b[20\x1b[201~1~b", "\x1b[200~ab\x1b[201~"},
        {"", "plain\x1b[201~", "plain\x1b[201~"},
    };
    for (const Case& c : cases) {
        view.getTerminal().resetToInitialState();
        view.feed(c.modes);
        owner->take();
        QGuiApplication::clipboard()->setText(c.clipboard);
        view.input().paste();
        EXPECT_EQ(owner->take(), c.expected) << c.clipboard.toStdString();
    }
    // The Edit key pastes too.
    QGuiApplication::clipboard()->setText("k");
    // The event carries the control character \x16, but the program must get the clipboard's text
    // in its place. The last case left bracketed paste off, so no markers surround it.
    press(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, 55, "\x16");
    EXPECT_EQ(owner->take(), "k");
}

TEST_F(ViewInput, PreeditShowsInTheOverlayAndCommitSends) {
    // An input method event with preedit text and no commit string: it changes what is being
    // composed and sends nothing to the program.
    QInputMethodEvent preedit("ka", {});
    QCoreApplication::sendEvent(&view, &preedit);
    ASSERT_NE(view.input().markedTextOverlay(), nullptr);
    EXPECT_EQ(view.input().markedTextOverlay()->text(), "ka");
    EXPECT_TRUE(view.input().kittyIsComposing());
    // A range is a position and a length, here the two characters of `ka`.
    EXPECT_EQ(view.input().markedRange(), (TerminalInput::Range{0, 2}));
    EXPECT_EQ(owner->take(), "");
    // The default event has no preedit text, so this one both ends the composition and commits the
    // final character.
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("か"));
    QCoreApplication::sendEvent(&view, &commit);
    EXPECT_EQ(owner->take(), "か");
    EXPECT_EQ(view.input().markedTextOverlay(), nullptr);
    EXPECT_FALSE(view.input().hasMarkedText());
    // The candidate window goes to the caret.
    EXPECT_EQ(view.input().inputMethodQuery(Qt::ImCursorRectangle).toRect(),
              view.caretView().geometry());
}

TEST_F(ViewInput, KittyTextOfSeveralScalarsIsOneKeyEvent) {
    // 24 is 8 + 16: all keys as escape codes, with their associated text.
    view.feed("\x1b[>24u");
    owner->take();
    view.input().insertText("ab");
    // Text that no single key produced gets key code 0, and its code points 97 and 98 are joined
    // by a colon in the text field.
    EXPECT_EQ(owner->take(), "\x1b[0;;97:98u");
}

TEST_F(ViewInput, SelectedRangeIsTheSelectionElseTheCaret) {
    view.feed("\r\nabc");
    // Positions count cells row by row: the caret is at column 3 of row 1, so 1 × 10 + 3 = 13,
    // with length 0.
    EXPECT_EQ(view.input().selectedRange(), (TerminalInput::Range{13, 0}));
    // The ends are given in reverse on purpose; the range still starts at the smaller position, 1,
    // with length 4 - 1 = 3.
    view.selection().setSelection({4, 0}, {1, 0});
    EXPECT_EQ(view.input().selectedRange(), (TerminalInput::Range{1, 3}));
}

TEST_F(ViewInput, ClicksSelectWordsAndRows) {
    view.feed("foo bar\r\nnext");
    // The manual clock stands still between these clicks, so they count as one series: the second
    // selects the word, the third the row.
    click(cell(5, 0));
    click(cell(5, 0));
    EXPECT_EQ(view.getSelection(), "bar");
    click(cell(5, 0));
    EXPECT_EQ(view.getSelection(), "foo bar");
    // A click after the interval starts over: it ends the selection.
    advance(std::chrono::milliseconds(401));
    click(cell(5, 0));
    EXPECT_FALSE(view.selectionActive());
    // The right button does nothing.
    mouse(QEvent::MouseButtonPress, cell(1, 0), Qt::RightButton);
    mouse(QEvent::MouseButtonRelease, cell(1, 0), Qt::RightButton);
    EXPECT_FALSE(view.selectionActive());
    EXPECT_EQ(owner->take(), "");
}

TEST_F(ViewInput, ShiftClickSelectsWhileTheProgramTakesTheMouse) {
    // Mode 1000 reports presses and releases, and 1006 selects the SGR form, which ends in M for a
    // press and m for a release.
    view.feed("foo bar baz\x1b[?1000h\x1b[?1006h");
    view.selection().setSelection({0, 0}, {2, 0});
    owner->take();
    click(cell(7, 0), Qt::ShiftModifier);
    EXPECT_EQ(owner->take(), "") << "mouseShiftCapture is off";
    // The Shift-click at column 7 moves the end of the selection from 2 to 7. The end is
    // exclusive, so columns 0 to 6 are selected, `foo bar`.
    EXPECT_EQ(view.getSelection(), "foo bar");
    click(cell(6, 0));
    // Reported cells count from 1, so column 6 of row 0 becomes 7;1. Button 0 is the left one.
    EXPECT_EQ(owner->take(), "\x1b[<0;7;1M\x1b[<0;7;1m");
}

TEST_F(ViewInput, ADragSelectsFromWhereTheButtonWentDown) {
    // X11 compresses motion: a quick drag may bring one motion event only, far from the press.
    struct Case {
        const char* name;
        std::vector<QPointF> motion;
    };
    // Both drags end in the same cell and must select the same text, however few motion events lie
    // between.
    const Case cases[] = {
        {"one motion event", {cell(6, 1)}},
        {"a slow drag", {cell(3, 0), cell(5, 1), cell(6, 1)}},
    };
    view.feed("foo bar\r\nbaz qux");
    for (const Case& c : cases) {
        advance(std::chrono::milliseconds(401));  // no double click
        mouse(QEvent::MouseButtonPress, cell(1, 0));
        for (QPointF at : c.motion)
            mouse(QEvent::MouseMove, at);
        mouse(QEvent::MouseButtonRelease, c.motion.back());
        EXPECT_TRUE(view.selectionActive()) << c.name;
        // The start, column 1 of row 0, is included and the end, column 6 of row 1, is not: row 0
        // gives `oo bar`, row 1 its columns 0 to 5, `baz qu`.
        EXPECT_EQ(view.getSelection(), "oo bar\nbaz qu") << c.name;
    }
}

TEST_F(ViewInput, DraggingAboveTheScreenScrollsByTheDistance) {
    // 60 lines leave 58 rows of history, enough for the 22 rows scrolled below without reaching
    // the top.
    fillScrollback(60);
    const std::int64_t bottom = yDisp();
    mouse(QEvent::MouseButtonPress, cell(2, 1));
    mouse(QEvent::MouseMove, {20, -5});  // one row above: on the screen's top row
    EXPECT_EQ(view.pointer().autoScrollDelta(), -1);
    // Scrolling comes from a timer, not from motion events: each interval applies the current
    // delta once while the pointer rests.
    advance(PointerInput::autoScrollInterval);
    EXPECT_EQ(yDisp(), bottom - 1);
    advance(PointerInput::autoScrollInterval);
    EXPECT_EQ(yDisp(), bottom - 2);
    // 209 points above the screen is more than 12 rows, far enough for the delta to reach its
    // limit. With only 3 rows on the screen the limit is 20.
    mouse(QEvent::MouseMove, {20, -12 * 17 - 5});
    EXPECT_EQ(view.pointer().autoScrollDelta(), -20) << "max(rows, 20)";
    advance(PointerInput::autoScrollInterval);
    // Two steps of one row and one of 20 make 22.
    EXPECT_EQ(yDisp(), bottom - 22);
    mouse(QEvent::MouseButtonRelease, {20, -12 * 17 - 5});
    advance(PointerInput::autoScrollInterval);
    EXPECT_EQ(yDisp(), bottom - 22) << "the release stops it";
    EXPECT_TRUE(view.selectionActive());
}

TEST_F(ViewInput, WheelScrollsTheScrollbackOrSendsCursorKeys) {
    fillScrollback(20);
    const std::int64_t bottom = yDisp();
    // One notch at this sensitivity would come to less than a row, so a scroll that merely rounded
    // down would not move at all.
    view.pointer().setScrollSensitivity(0.3);
    wheel({0, 120});
    EXPECT_EQ(yDisp(), bottom - 1) << "a notch scrolls at least one row";
    // Trackpad pixels add up to rows.
    view.pointer().setScrollSensitivity(1);
    // 10 pixels are less than the 17 of a row, so nothing moves yet; the second event brings the
    // sum to 20, which is one row. The part left over from the first event has to be kept between
    // events.
    wheel({0, 10}, {0, 10});
    EXPECT_EQ(yDisp(), bottom - 1);
    wheel({0, 10}, {0, 10});
    EXPECT_EQ(yDisp(), bottom - 2);
    // Two notches down, 2 × 120, undo the two rows scrolled up so far.
    wheel({0, -240});
    EXPECT_EQ(yDisp(), bottom);
    // The setter raises values that are too small to the minimum, so the wheel cannot be switched
    // off through it.
    view.pointer().setScrollSensitivity(0);
    EXPECT_EQ(view.pointer().scrollSensitivity(), PointerInput::minimumScrollSensitivity);
    // The alternate screen with alternate scroll: cursor keys, one per row.
    view.pointer().setScrollSensitivity(1);
    view.feed("\x1b[?1049h");
    owner->take();
    // Three notches up, 3 × 120, give three rows and so three Up keys.
    wheel({0, 360});
    EXPECT_EQ(owner->take(), "\x1b[A\x1b[A\x1b[A");
    // Resetting mode 1007 turns alternate scroll off, and the wheel then sends no cursor keys on
    // this screen.
    view.feed("\x1b[?1007l");
    wheel({0, 120});
    EXPECT_EQ(owner->take(), "");
}

TEST_F(ViewInput, AnyEventModeReportsMotion) {
    view.feed("\x1b[?1003h\x1b[?1006h");
    EXPECT_TRUE(view.hasMouseTracking());
    owner->take();
    moveTo(cell(3, 2));
    // 35 is 32 for motion plus 3 for no button, and cell (3, 2) becomes 4;3 counted from 1.
    EXPECT_EQ(owner->take(), "\x1b[<35;4;3M");
    view.feed("\x1b[?1003l");
    EXPECT_FALSE(view.hasMouseTracking());
}

TEST_F(ViewInput, ControlOverALinkHighlightsAndPreviewsItAndAClickOpensIt) {
    // OSC 8 opens a link with the parameter id=7 and an empty OSC 8 closes it, so only the four
    // cells of `link` belong to it. The target looks like markup to show that the preview prints
    // it literally.
    view.feed("\x1b]8;id=7;<b>x</b>\x1b\\link\x1b]8;;\x1b\\ plain");
    press(Qt::Key_Control, Qt::NoModifier, 37);
    EXPECT_TRUE(view.links().commandActive());
    // No mouse mode was set by the program here: holding Control is enough to turn tracking on,
    // since finding the link under the pointer needs motion events.
    EXPECT_TRUE(view.hasMouseTracking());
    moveTo(cell(1, 0), Qt::ControlModifier);
    ASSERT_NE(view.links().urlPreview(), nullptr);
    EXPECT_EQ(view.links().urlPreview()->text(), "<b>x</b>");
    // With automatic format detection Qt could render the target as rich text, and the preview
    // would no longer show the address that a click opens.
    EXPECT_EQ(view.links().urlPreview()->textFormat(), Qt::PlainText);
    ASSERT_TRUE(view.rowSettings().linkHighlightRange);
    EXPECT_EQ(view.rowSettings().linkHighlightRange->front().range, (ColumnRange{0, 4}));
    click(cell(1, 0), Qt::ControlModifier);
    ASSERT_EQ(owner->opened.size(), 1u);
    EXPECT_EQ(owner->opened[0].first, "<b>x</b>");
    EXPECT_EQ(owner->opened[0].second.at("id"), "7");
    EXPECT_EQ(owner->take(), "") << "the click went to the link, not the program";
    // The release still lists Control among its modifiers, so the state has to follow the key that
    // went up and not the modifiers of the event.
    release(Qt::Key_Control, Qt::ControlModifier, 37);
    EXPECT_FALSE(view.links().commandActive());
    EXPECT_EQ(view.links().urlPreview(), nullptr);
    EXPECT_FALSE(view.rowSettings().linkHighlightRange);
    // Without Control the click is a plain click.
    click(cell(1, 0));
    EXPECT_EQ(owner->opened.size(), 1u);
}

TEST(DefaultLinkURL, OpensAddressesAndExistingFiles) {
    // The process id in the name keeps test runs at the same time apart. The directory is passed
    // as the home, so `~` leads here and not to the user's files.
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("links-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    { std::ofstream(home / "notes.txt") << "x"; }
    const std::string file = "file://" + (home / "notes.txt").string();
    struct Case {
        const char* link;
        std::optional<std::string> expected;
    };
    // A numeric `:line` or `:line:column` ending is dropped before the file is looked up. `:x` is
    // not numeric, so it gives no link. A path must exist to become a file address, whereas an
    // https address passes through unchanged.
    const Case cases[] = {
        {"~/notes.txt:12:5", file},
        {"~/notes.txt:12", file},
        {"~/notes.txt", file},
        {"~/notes.txt:x", std::nullopt},
        {"~/missing.txt:3", std::nullopt},
        {"https://example.com/a?b=c", "https://example.com/a?b=c"},
        {"-rf", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TerminalLinks::defaultLinkURL(c.link, home), c.expected) << c.link;
    // EXPECT_EQ does not leave the test on a mismatch, so this is reached after failed cases too.
    std::filesystem::remove_all(home);
}

TEST_F(ViewInput, EditCommandsAndTheBell) {
    EXPECT_FALSE(view.links().canCopy());
    QGuiApplication::clipboard()->setText("before");
    // Control-Shift-C with no selection has to leave the clipboard as it was, not replace it with
    // empty text.
    press(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, scanC, "\x03");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before") << "nothing to copy";
    view.feed("copy me");
    press(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, scanA, "\x01");
    EXPECT_TRUE(view.links().canCopy());
    press(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, scanC, "\x03");
    // Select-all covers more than the one written row, so only the beginning of the copied text is
    // checked.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith("copy me"));
    EXPECT_EQ(owner->take(), "");

    view.links().bellStyle = BellStyle::soundAndVisual;
    view.feed("\a");
    EXPECT_EQ(owner->bells, 1);
    EXPECT_FALSE(owner->flashRunningAtBell) << "the sound comes first";
    QVariantAnimation* flash = view.links().visualBellAnimation();
    ASSERT_NE(flash, nullptr);
    // Sets the animation's time directly, without an event loop or waiting; 60 ms in, the flash
    // should be at its peak.
    flash->setCurrentTime(60);
    EXPECT_DOUBLE_EQ(flash->currentValue().toDouble(), TerminalLinks::visualBellPeak);
    view.links().bellStyle = BellStyle::none;
    view.feed("\a");
    EXPECT_EQ(owner->bells, 1);
}

// The primary selection against a real X server and xclip, a client of its own: only in the X
// server run of MetalViewOnXServer (the offscreen platform has no primary selection).
class ViewInputInsideX : public ViewInput {
  protected:
    // A skip in SetUp keeps the test body from running, but TearDown still follows, with `xclip_`
    // unset.
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "runs in the X server run of MetalViewOnXServer";
    }
    void TearDown() override {
        if (xclip_) xclip_->terminate(2s);
    }
    // xclip owns PRIMARY with `text` until another client takes it.
    void ownPrimaryByXclip(const std::string& text) {
        // The previous owner is ended first, so that one xclip at most is held in `xclip_`.
        if (xclip_) xclip_->terminate(2s);
        process::SpawnOptions options;
        options.environment = process::currentEnvironment();
        options.searchPath = true;
        options.input = process::Stream::pipe;
        // -quiet keeps xclip in the foreground. Otherwise it would fork, and the child held here
        // would not be the process that owns the selection.
        xclip_ = process::Child::spawn({"xclip", "-quiet", "-i", "-selection", "primary"}, options);
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(::write(xclip_->input().get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        // Closing the pipe gives xclip its end of input; until then it goes on reading and does
        // not take the selection.
        xclip_->input().reset();
        // Real time, not the manual clock, since xclip is a separate process. Running out of time
        // is not reported here; the checks in the tests show it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString() != text &&
               std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // PRIMARY as xclip reads it, while this process answers the server's request.
    std::string primaryByXclip() {
        const std::filesystem::path read = std::filesystem::temp_directory_path() /
                                           ("view-primary-" + std::to_string(::getpid()) + ".txt");
        process::SpawnOptions options;
        options.environment = process::currentEnvironment();
        options.searchPath = true;
        // Output goes to a file, so nothing has to drain a pipe while the loop below handles
        // events.
        options.output = process::Stream::file;
        options.streamFile = read;
        process::Child reader =
            process::Child::spawn({"xclip", "-o", "-selection", "primary"}, options);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // When the view owns PRIMARY, xclip's request is answered by this process's event loop. A
        // blocking wait would leave both sides waiting for each other.
        while (!reader.tryWait() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::ifstream in(read);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        std::filesystem::remove(read);
        return text;
    }
    // Empty until ownPrimaryByXclip() runs; kept in the fixture because the selection lasts only
    // as long as its owner runs.
    std::optional<process::Child> xclip_;
};

// A finished selection, by a double click, a drag or a Shift-click that extends one, becomes
// PRIMARY, as other programs read it; a click that only ends a selection leaves PRIMARY alone.
TEST_F(ViewInputInsideX, AFinishedSelectionBecomesThePrimarySelection) {
    view.feed("foo bar\r\nbaz qux");
    // A known value from another client comes first, so that a later `bar` can only have come from
    // the view.
    ownPrimaryByXclip("earlier");
    ASSERT_EQ(primaryByXclip(), "earlier");
    advance(std::chrono::milliseconds(401));
    click(cell(5, 0));
    click(cell(5, 0));
    EXPECT_EQ(primaryByXclip(), "bar") << "a double click";
    advance(std::chrono::milliseconds(401));
    click(cell(9, 1));
    EXPECT_FALSE(view.selectionActive());
    EXPECT_EQ(primaryByXclip(), "bar") << "a click that ends the selection";
    mouse(QEvent::MouseButtonPress, cell(1, 0));
    mouse(QEvent::MouseMove, cell(2, 1));
    mouse(QEvent::MouseButtonRelease, cell(2, 1));
    // From column 1 of row 0 up to, but not including, column 2 of row 1.
    EXPECT_EQ(primaryByXclip(), "oo bar\nba") << "a drag";
    advance(std::chrono::milliseconds(401));
    // Shift keeps the drag's start and moves its end from column 2 to column 5, so `ba` grows to
    // `baz q`.
    click(cell(5, 1), Qt::ShiftModifier);
    EXPECT_EQ(primaryByXclip(), "oo bar\nbaz q") << "a Shift-click";
}

// A middle click pastes PRIMARY as the Edit key pastes the clipboard (bracketed when the program
// asks, with no end marker inside); while the program takes the mouse it gets the click, and
// Shift-middle pastes.
TEST_F(ViewInputInsideX, AMiddleClickPastesThePrimarySelectionAsTheEditKeyPastes) {
    const std::string text = "a\x1b[201~rm -rf x\r";
    struct Case {
        const char* name;
        const char* modes;
        Qt::KeyboardModifiers mods;
        std::string expected;
    };
    // Without mode 1006 the program gets the older mouse form, each value plus 32: middle button 1
    // gives `!`, column and row 2 give `"`, and the release, button 3, gives `#`.
    const Case cases[] = {
        {"bracketed paste", "\x1b[?2004h", Qt::NoModifier, "\x1b[200~arm -rf x\r\x1b[201~"},
        {"plain paste", "", Qt::NoModifier, text},
        {"shift-middle", "", Qt::ShiftModifier, text},
        {"the program takes the mouse", "\x1b[?1000h", Qt::NoModifier, "\x1b[M!\"\"\x1b[M#\"\""},
        {"shift-middle while the program takes the mouse", "\x1b[?2004h\x1b[?1000h",
         Qt::ShiftModifier, "\x1b[200~arm -rf x\r\x1b[201~"},
    };
    // Once is enough for all cases: middle clicks read PRIMARY, and setText() below writes the
    // clipboard, which is a separate selection.
    ownPrimaryByXclip(text);
    for (const Case& c : cases) {
        view.getTerminal().resetToInitialState();
        view.feed(c.modes);
        owner->take();
        // Keeps the middle click of one case from joining a series with that of the case before.
        advance(std::chrono::milliseconds(401));
        mouse(QEvent::MouseButtonPress, cell(1, 1), Qt::MiddleButton, c.mods);
        mouse(QEvent::MouseButtonRelease, cell(1, 1), Qt::MiddleButton, c.mods);
        const std::string pasted = owner->take();
        EXPECT_EQ(pasted, c.expected) << c.name;
        // Cases with mouse mode 1000 stop here; in one of them the bytes are a mouse report, to
        // which no paste could compare.
        if (std::string_view(c.modes).find("1000h") != std::string_view::npos) continue;
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        press(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, 55, "\x16");
        EXPECT_EQ(owner->take(), pasted) << c.name << ": as the Edit key's paste";
    }
}

}  // namespace
}  // namespace corvane::termloom::view
