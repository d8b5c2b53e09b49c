// Feeds the same byte streams to the engine, to libvterm and to a real tmux pane of the same
// size, and compares the screens cell by cell (text and attributes) and the cursor.
//
// Deliberate or known differences are listed per case as exceptions with their reason; every
// other field must agree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <vterm.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_reader.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/termloom/unicode.hpp"
#include "screen_snapshot.hpp"

namespace corvane::termloom::differential {
namespace {

// Every grid in the comparison has this size: the engine, libvterm, the tmux windows and the
// parsed captures. The case streams have it built in, since "abcdefghijklmnopqrst" fills exactly
// 20 columns and CSI 8;1H addresses the last row. Changing either number moves the edges that the
// wrap, scroll and insert cases aim at.
constexpr std::int64_t kRows = 8;
constexpr std::int64_t kCols = 20;

// ---- libvterm ---------------------------------------------------------------------------------

CellColor vtermColor(const VTermColor& color, bool foreground) {
    // The default test comes first because libvterm marks a default colour with a flag beside the
    // colour's type. Such a colour would otherwise pass as an ordinary index or RGB value and
    // never equal the engine's default. Foreground and background have separate flags, hence the
    // parameter.
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color))
        return {};
    // An index stays an index and is not resolved through a palette, so SGR 31 compares as index 1
    // whatever RGB value libvterm would draw for it.
    if (VTERM_COLOR_IS_INDEXED(&color)) return CellColor::indexed(color.indexed.idx);
    return CellColor::rgb(color.rgb.red, color.rgb.green, color.rgb.blue);
}

// Each call builds its own libvterm instance, so modes, margins and pen cannot leak from one case
// into the next. The whole stream is written first and the finished grid is read afterwards.
Snapshot vtermSnapshot(std::string_view bytes, std::int64_t rows, std::int64_t cols) {
    VTerm* vt = vterm_new(static_cast<int>(rows), static_cast<int>(cols));
    // libvterm starts with UTF-8 decoding off. Without this call the three bytes of a wide
    // character such as e4 b8 ad would be taken as separate 8-bit characters.
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    // The screen layer has no alternate buffer until it is enabled. It must be there before the
    // input, or the 1049 cases would draw onto the main screen.
    vterm_screen_enable_altscreen(screen, 1);
    // libvterm needs a reset before its first input; the 1 asks for a hard one.
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen);

    Snapshot snapshot(rows, cols);
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            VTermScreenCell in{};
            vterm_screen_get_cell(screen, VTermPos{row, col}, &in);
            SnapshotCell& out = snapshot.cells[row][col];
            // This test has to precede the one for zero: the marker is itself nonzero, and would
            // be appended to the text as a code point.
            if (in.chars[0] == static_cast<std::uint32_t>(-1)) {
                out.text.clear();  // right half of a wide character
            } else if (in.chars[0] != 0) {
                // Only a cell with a character gets here. A cell whose first entry is 0 keeps the
                // single space a SnapshotCell starts with, so an erased cell and a printed space
                // have the same text.
                out.text.clear();
                // A cell holds the base character followed by its combining marks. The list ends
                // at a zero or, when full, at the array's end, so both limits are needed. "e" with
                // U+0301 becomes the bytes 65 cc 81.
                for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && in.chars[i] != 0; ++i)
                    utf8::append(out.text, in.chars[i]);
            }
            // Dim and invisible are not set here and stay false, which is why the libvterm test
            // masks both fields for every case.
            out.bold = in.attrs.bold;
            out.italic = in.attrs.italic;
            // libvterm stores the kind of underline as a number. Any nonzero kind counts, as the
            // snapshot has only a yes or no.
            out.underline = in.attrs.underline != 0;
            out.blink = in.attrs.blink;
            out.inverse = in.attrs.reverse;
            out.strike = in.attrs.strike;
            out.fg = vtermColor(in.fg, true);
            out.bg = vtermColor(in.bg, false);
        }
    }
    // The cursor comes from the state layer, not the screen layer. With a wrap pending libvterm
    // still reports the last column, so no clamping is needed, unlike for the engine and tmux.
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    snapshot.cursorX = cursor.col;
    snapshot.cursorY = cursor.row;
    // This frees the screen and state objects too, so all reading must be done by now. The
    // snapshot holds its own copies.
    vterm_free(vt);
    return snapshot;
}

// ---- tmux -----------------------------------------------------------------------------------

// A private tmux server (its own socket name) with one detached session of the test size. Each
// replay runs in a new window: the pane switches its terminal to raw mode, cats the bytes and
// then sets the pane title to a sentinel. Bytes reach tmux in order, so once the title shows,
// everything before it has been drawn. The server is killed at the end; should the test die
// first, its panes end by themselves after five minutes.
class TmuxReference {
  public:
    // A tmux that is absent or refuses to start only leaves available_ false, and the test then
    // skips itself. Failing to make the temporary folder throws instead.
    TmuxReference() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string;
        // afterwards the pattern holds the real folder name.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "termloom-diff-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        // The process id and the random folder suffix together keep parallel test runs from
        // reaching each other's server.
        socket_ = "termloom-diff-" + std::to_string(::getpid()) + "-" +
                  std::filesystem::path(pattern).filename().string();
        {
            // The inner scope closes the file, and so flushes it, before tmux is started and reads
            // it.
            std::ofstream config(folder_ / "tmux.conf");
            // The status line would take one of the eight rows from every window. A detached
            // session has no client to take its size from, so default-size gives it to the windows
            // that replayAll adds later.
            config << "set -g status off\nset -g history-limit 0\nset -g default-size " << kCols
                   << "x" << kRows << "\n";
        }
        // The configuration is read only when the server starts, so later commands reach the same
        // server by socket name and need no -f. The sleeping first window keeps the session alive
        // while windows are added to it.
        const auto started =
            tmux({"-f", (folder_ / "tmux.conf").string(), "new-session", "-d", "-s", "diff", "-x",
                  std::to_string(kCols), "-y", std::to_string(kRows), "sleep 300"});
        // An empty result means that running tmux threw; a result with a failed status means that
        // tmux ran and reported an error. Both count as unavailable.
        available_ = started && started->status.succeeded();
    }
    // The server is stopped before the folder goes, because its socket lives in that folder
    // through TMUX_TMPDIR. The folder is removed even if no server ever started, and removal
    // errors are dropped, as a destructor must not throw.
    ~TmuxReference() {
        if (available_) tmux({"kill-server"});
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    bool available() const { return available_; }

    // Replays every stream in its own window, all at once, and returns their screens (none,
    // with a test failure, for a window that was not drawn within 30 seconds).
    std::vector<std::optional<Snapshot>> replayAll(const std::vector<std::string>& streams) {
        // The work goes in three steps: create all windows with one tmux call, poll until their
        // titles show the sentinel, then capture all finished windows with one more call. Window
        // names carry the stream's index, so results return to the caller's order whatever order
        // the windows finish in.
        std::vector<std::string> names;
        std::vector<std::string> start;
        for (const std::string& bytes : streams) {
            // The name is appended to the list only at the end of the loop body, so the list's
            // size is the index of the current stream: the first is case0.
            const std::string name = "case" + std::to_string(names.size());
            // The bytes travel through a file, so escape characters, quotes and line feeds in a
            // stream never meet the shell's quoting rules.
            const std::filesystem::path file = folder_ / (name + ".bin");
            // The unnamed stream object is destroyed at the end of this statement, which writes
            // and closes the file before any window can read it.
            std::ofstream(file, std::ios::binary) << bytes;
            // The file name is made here from safe characters only; nothing outside is pasted
            // into the command.
            const std::string command = "stty raw -echo; cat " + file.string() +
                                        "; printf '\\033]2;done-" + name +
                                        "\\033\\\\'; exec sleep 300";
            // A lone ";" argument separates commands within one tmux call. It goes between
            // commands only, so the first gets none before it.
            if (!start.empty()) start.push_back(";");
            // The window name doubles as its later address, as in "diff:case3". The command ends
            // in a sleep because a window whose command has finished closes, and its screen would
            // be gone before the capture. Raw mode matters as well: the terminal driver would
            // otherwise turn a bare line feed into carriage return and line feed, and change what
            // the scroll cases draw.
            start.insert(start.end(), {"new-window", "-d", "-t", "diff:", "-n", name, command});
            names.push_back(name);
        }
        // Each stream has a slot from the start, empty until its capture is parsed. Early returns
        // therefore still give the caller a list of the full length.
        std::vector<std::optional<Snapshot>> screens(streams.size());
        auto created = tmux(start);
        if (!created || !created->status.succeeded()) {
            ADD_FAILURE() << "tmux new-window failed";
            return screens;
        }

        // Bytes reach tmux in order: a window whose title shows its sentinel is fully drawn.
        std::set<std::string> pending(names.begin(), names.end());
        // At most 1500 polls with 20 ms between them make about 30 seconds of waiting, plus the
        // time the tmux calls take. The first poll does not wait.
        for (int attempt = 0; attempt < 1500 && !pending.empty(); ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto titles = tmux({"list-windows", "-t", "diff", "-F", "#{pane_title}"});
            // A poll that could not run uses up one attempt and is tried again; it does not end
            // the wait.
            if (!titles) continue;
            std::istringstream lines(titles->output);
            for (std::string line; std::getline(lines, line);)
                if (line.starts_with("done-")) pending.erase(line.substr(5));
        }
        // A window that was not drawn is reported and left out below, while the others are still
        // captured and compared.
        for (const std::string& name : pending)
            ADD_FAILURE() << "tmux did not draw " << name;

        // One call reads every drawn window: a marker line with the size and cursor, then
        // the captured rows.
        std::vector<std::string> read;
        for (const std::string& name : names) {
            if (pending.count(name)) continue;
            if (!read.empty()) read.push_back(";");
            // The marker line looks like "=== case3 20 8 5 2", with the cursor counted from zero.
            // For the capture, -p prints to the output, -e keeps the colour and attribute
            // sequences, and -N keeps trailing spaces, whose background would otherwise be lost.
            read.insert(read.end(),
                        {"display-message", "-p", "-t", "diff:" + name,
                         "=== " + name + " #{pane_width} #{pane_height} #{cursor_x} #{cursor_y}",
                         ";", "capture-pane", "-p", "-e", "-N", "-t", "diff:" + name});
        }
        if (read.empty()) return screens;
        auto output = tmux(read);
        if (!output || !output->status.succeeded()) {
            ADD_FAILURE() << "tmux capture-pane failed";
            return screens;
        }
        std::istringstream lines(output->output);
        for (std::string line; std::getline(lines, line);) {
            // The loop below consumes the captured rows right after each marker, so a row whose
            // own text begins with "=== " is not taken for one.
            if (!line.starts_with("=== ")) continue;
            std::size_t index = 0;
            std::int64_t width = 0, height = 0, x = 0, y = 0;
            // All five numbers must be read, and the index must fit the result list before it is
            // used to address it.
            if (std::sscanf(line.c_str(), "=== case%zu %ld %ld %ld %ld", &index, &width, &height,
                            &x, &y) != 5 ||
                index >= screens.size()) {
                ADD_FAILURE() << "unexpected tmux output: " << line;
                continue;
            }
            // A wrong size is reported but does not stop the parsing, which goes on with the
            // expected size.
            EXPECT_EQ(width, kCols);
            EXPECT_EQ(height, kRows);
            std::string capture;
            // The loop takes exactly one screen of lines, or fewer if the output ends early.
            // getline strips the line feed, so it is put back for parseCapture.
            for (std::int64_t row = 0; row < kRows && std::getline(lines, line); ++row)
                capture += line + "\n";
            Snapshot snapshot = parseCapture(capture, kRows, kCols);
            // With a wrap pending tmux reports the cursor one past the last column: 20 becomes 19
            // here. engineSnapshot clamps in the same way, so the two can be compared.
            snapshot.cursorX = std::min(x, kCols - 1);
            snapshot.cursorY = y;
            screens[index] = std::move(snapshot);
        }
        return screens;
    }

  private:
    // Runs one tmux call against the private server. An exception becomes an empty result, but a
    // failed exit status still comes back as a result, so callers that care must check both.
    std::optional<process::RunResult> tmux(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"tmux", "-L", socket_});
        process::RunOptions options;
        options.searchPath = true;
        // The environment is the same for every call. TMUX_TMPDIR decides where the socket is
        // looked for, so a call with another value would not find the server. HOME points into the
        // temporary folder so that the user's own dotfiles do not affect the panes, and LANG
        // selects UTF-8.
        options.environment = {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8",
                               "HOME=" + folder_.string(), "TMUX_TMPDIR=" + folder_.string()};
        // This limits a single tmux call; the wait for drawing has its own limit in replayAll.
        options.timeout = std::chrono::milliseconds(10'000);
        try {
            return process::run(arguments, options);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Holds the configuration, the stream files and the server's socket; the destructor deletes
    // it.
    std::filesystem::path folder_;
    std::string socket_;
    // Set once by the constructor. It also tells the destructor whether there is a server to stop.
    bool available_ = false;
};

// ---- comparison -----------------------------------------------------------------------------

// Fields a reference is not compared on, with the reason.
enum Ignore : unsigned {
    // The other values are single bits, so that a case's flags and a test's flags can be combined
    // with | and tested with &.
    ignoreNothing = 0,
    ignoreDim = 1,     // libvterm keeps no faint attribute
    ignoreCursor = 2,  // the reference places the cursor differently (reason at the case)
    // Style of blank cells, only their background is compared: libvterm erases with the
    // pen's reverse video too, this engine (like xterm and tmux) with the background only.
    ignoreBlankStyle = 4,
    ignoreInvisible = 8,  // libvterm keeps no concealed attribute
};

// Walks the grid by the size of ours, so theirs must be at least as large. Failures are recorded
// without aborting, and the calling test goes on to its next case.
void compare(const Snapshot& ours, const Snapshot& theirs, const std::string& reference,
             const std::string& name, unsigned ignore) {
    for (std::int64_t row = 0; row < ours.rows; ++row) {
        for (std::int64_t col = 0; col < ours.cols; ++col) {
            // These are copies, so masking a field changes neither snapshot.
            SnapshotCell a = ours.cells[row][col];
            SnapshotCell b = theirs.cells[row][col];
            if (ignore & ignoreDim) a.dim = b.dim = false;
            if (ignore & ignoreInvisible) a.invisible = b.invisible = false;
            // Both cells must be blank. If only one side has a character, the full comparison
            // still applies and reports it. A printed space counts as blank too.
            if ((ignore & ignoreBlankStyle) && a.text == " " && b.text == " ") {
                // The values are matched by position: the text, eight flags, the foreground and
                // then the background. A field added to SnapshotCell before the background needs
                // another entry here.
                a = SnapshotCell{" ", {}, {}, {}, {}, {}, {}, {}, {}, {}, a.bg};
                b = SnapshotCell{" ", {}, {}, {}, {}, {}, {}, {}, {}, {}, b.bg};
            }
            if (a == b) continue;
            // The letters before the flags mean b bold, d dim, i italic, u underline, k blink, r
            // inverse, h invisible and s strike. Masked fields print in their masked state, so
            // they look equal on both sides.
            ADD_FAILURE() << name << " vs " << reference << ": row " << row << " col " << col
                          << "\n  ours:   '" << ours.rowText(row) << "' cell '" << a.text << "' fg "
                          << a.fg.describe() << " bg " << a.bg.describe() << " b" << a.bold << " d"
                          << a.dim << " i" << a.italic << " u" << a.underline << " k" << a.blink
                          << " r" << a.inverse << " h" << a.invisible << " s" << a.strike
                          << "\n  theirs: '" << theirs.rowText(row) << "' cell '" << b.text
                          << "' fg " << b.fg.describe() << " bg " << b.bg.describe() << " b"
                          << b.bold << " d" << b.dim << " i" << b.italic << " u" << b.underline
                          << " k" << b.blink << " r" << b.inverse << " h" << b.invisible << " s"
                          << b.strike;
            return;  // the first difference tells; the rest usually follow from it
        }
    }
    // Reached only when all cells agree, so a cursor failure means that the text and attributes
    // matched.
    if (!(ignore & ignoreCursor)) {
        EXPECT_EQ(ours.cursorY, theirs.cursorY) << name << " vs " << reference << ": cursor row";
        EXPECT_EQ(ours.cursorX, theirs.cursorX) << name << " vs " << reference << ": cursor col";
    }
}

// The table fills this by position, so the order of the fields matters: a reason in third place
// skips libvterm, while nullptr followed by a reason skips only tmux. The tests check only whether
// a reason is present; its text is for the reader.
struct Case {
    const char* name;
    std::string bytes;
    // Why a reference is not asked at all for this case (none: it is compared).
    const char* skipVterm = nullptr;
    const char* skipTmux = nullptr;
    // The ignore fields are milder than the skips: the reference is still asked, and only the
    // named aspects are left out of the comparison.
    unsigned ignoreVterm = ignoreNothing;
    unsigned ignoreTmux = ignoreNothing;
};

// Differences of the references from the behaviour this engine keeps on purpose.
constexpr const char* kRepeatClamps =
    "both references stop REP at the end of the row; this engine repeats as printing does, "
    "wrapping onto the next row, as xterm does";
// For 48:2::10:20:30 the slot after the 2 is empty, and the colour is red 10, green 20, blue 30.
// The form without the slot, 48:2:9:8:7, is in the "colours" case, which is compared with libvterm
// as well.
constexpr const char* kVtermColonColour =
    "libvterm 0.1.4 reads 48:2::r:g:b without the colour-space slot; the empty slot is the "
    "colour space of ITU T.416, which this engine skips";
constexpr const char* kTmuxInsertAtEdge =
    "tmux 3.3a garbles the last columns when CSI @ inserts within them (abc..qrst with 2 "
    "inserted at column 18 shows q_sr instead of q__r) and ignores a count that reaches past "
    "the right edge";
constexpr const char* kTmuxInsertedLinesPlain =
    "tmux 3.3a leaves the rows that CSI L inserts with the default background; this engine, "
    "libvterm and xterm fill them with the current background";
constexpr const char* kTmuxWholeRowsPlain =
    "tmux 3.3a's capture-pane shows the whole rows that CSI 1 J clears without their background";
constexpr const char* kVtermMarginsIgnored =
    "libvterm 0.1.4 does not stop CUU and CUD at the scroll margins; this engine, tmux and "
    "xterm do";
// After 20 characters in a 20-column row the cursor waits past the last one. The question is
// whether CSI J then counts that last cell as being at the cursor.
constexpr const char* kVtermEraseAtPendingWrap =
    "libvterm erases the last column for CSI J from the pending-wrap position; this engine and "
    "tmux keep the cursor after the last column, where erasing to the end touches nothing";
constexpr const char* kVtermWideHalves =
    "libvterm 0.1.4 keeps the other half of a wide character that a print replaces one half "
    "of (a stale spacer, or the wide character drawn over the new one); this engine, tmux and "
    "xterm blank it";
constexpr const char* kTmuxWideRightHalf =
    "tmux 3.3a keeps a wide character whose right half a narrow character replaces (it shows "
    "before the new one); this engine and xterm blank its left half, as tmux does for a wide "
    "character printed there";
constexpr const char* kSoftResetKeepsRegion =
    "neither libvterm 0.1.4 nor tmux 3.3a acts on DECSTR (CSI ! p: attributes, origin mode and "
    "scroll region stay); this engine resets them as xterm does";
constexpr const char* kTmuxLinesOutsideRegion =
    "tmux 3.3a inserts and deletes lines against the whole screen when the cursor is outside "
    "the scroll region; this engine, libvterm and xterm do nothing there";
constexpr const char* kTmuxNo1047 = "tmux 3.3a has no separate 1047 and 1048 modes";
constexpr const char* kTmuxLineDrawing =
    "tmux 3.3a's capture-pane shows DEC line-drawing cells as their ASCII letters";
constexpr const char* kTmuxNoCht = "tmux 3.3a ignores CHT (CSI I)";
constexpr const char* kTmuxBackspaceAtWrap =
    "tmux 3.3a moves back from a pending wrap to the last column, not the one before; this "
    "engine, libvterm and xterm go to the column before the last";

// Fills the screen with distinct rows, so that moved rows and cells show where they went.
std::string filled() {
    // Moving home is enough, without clearing, because each cell of the screen is then
    // overwritten.
    std::string out = "\x1b[H";
    for (int row = 0; row < kRows; ++row) {
        // Each row starts three letters after the one above: row 0 at A, row 1 at D, row 7 at V,
        // which passes Z and reaches A in column 5. The starts run from 0 to 21, below 26, so no
        // two of the eight rows are alike.
        for (int col = 0; col < kCols; ++col)
            out += static_cast<char>('A' + (row * 3 + col) % 26);
        // Each row ends with a wrap pending, which the carriage return cancels, so no blank row
        // appears between two rows. After the last row a line feed would scroll the first one
        // away, so the stream ends there with the wrap still pending.
        if (row + 1 < kRows) out += "\r\n";
    }
    return out;
}

const std::vector<Case>& cases() {
    // Built on the first call and kept until the program ends, so pointers to its elements stay
    // valid. Positions in the streams count from one: CSI 3;5H is cells[2][4]. Some literals are
    // cut after \x1b because a following hex digit, as in ESC 7 or ESC D, would be read as part of
    // the escape. A NUL byte inside a literal would end the stream there.
    static const std::vector<Case> all = {
        {"cursor movement",
         "abc\x1b[3;5HX\x1b[2AY\x1b[5CZ\x1b[1BW\x1b[10DV\x1b[GQ\x1b[4dR\x1b[99;99HE\x1b[5;10fF"
         "\x1b[HG\x1b[2;3H\x1b[3`H\x1b[2EI\x1b[FJ\x1b[0AK\x1b[0CL"},
        {"erase in display", filled() + "\x1b[3;5H\x1b[J\x1b[2;8H\x1b[1J"},
        {"erase all and in line",
         filled() + "\x1b[2J" + filled() + "\x1b[2;5H\x1b[K\x1b[3;5H\x1b[1K\x1b[4;5H\x1b[2K"},
        {"insert, delete and erase characters",
         "abcdefghijklmnopqrst\r\n0123456789\x1b[1;4H\x1b[2@XY\x1b[2;3H\x1b[3P\x1b[2;6H\x1b[4X"
         "\x1b[2;9H\x1b[99@"},
        {"insert characters near the right edge",
         "abcdefghijklmnopqrst\x1b[1;18H\x1b[2@\r\nabcdefghijklmnopqrst\x1b[2;1H\x1b[99@", nullptr,
         kTmuxInsertAtEdge},
        {"insert and delete lines", filled() + "\x1b[3;4H\x1b[2L\x1b[6H\x1b[M\x1b[1H\x1b[99M"},
        {"scroll region with line feeds",
         filled() + "\x1b[3;6r\x1b[6;1H\nnew1\nnew2\x1b[3;1H\x1bMtop\x1b[2Sup\x1b[Tdn\x1b[r"},
        {"index, next line and reverse index", filled() + "\x1b[8;3H\x1b"
                                                          "Dx\x1b"
                                                          "Ey\x1b[1;1H\x1bMz"},
        {"origin mode", filled() + "\x1b[3;6r\x1b[?6h\x1b[HA\x1b[99;1HB\x1b[2;2HC\x1b[?6l\x1b[HD"},
        {"tabs and tab stops",
         "a\tb\tc\r\n\x1b[3g\x1b[1;5H\x1bH\x1b[1;12H\x1bH\x1b[2;1H\tX\tY\tZ\r\n\x1b[1;13H\x1bH"
         "\x1b[3;15H\x1b[Z-\x1b[Z+\x1b[0g\x1b[3;1H\t\t!"},
        {"forward tabulation", "\x1b[2I*\r\n\x1b[2I+\x1b[99I#\r\n\x1b[0I-", nullptr, kTmuxNoCht},
        {"wrap and pending wrap",
         "abcdefghijklmnopqrst\r\n01234567890123456789X\x1b[4;1HABCDEFGHIJKLMNOPQRST\r\nnext"
         "\x1b[6;1HABCDEFGHIJKLMNOPQRST\x1b[1C+"},
        {"backspace from a pending wrap", "ABCDEFGHIJKLMNOPQRST\x08Y", nullptr,
         kTmuxBackspaceAtWrap},
        {"wrap off",
         "\x1b[?7labcdefghijklmnopqrstuvwxyz\x1b[?7h\r\n\r\n"
         "ABCDEFGHIJKLMNOPQRSTUV"},
        {"scrolling at the bottom", filled() + "\x1b[8;20H!\r\nend\nmore"},
        {"repeat preceding character", "ab\x1b[5b\r\n\x1b[31m=\x1b[3b\x1b[0m-\x1b[b"},
        {"repeat across the end of the row", "x\x1b[30b", kRepeatClamps, kRepeatClamps},
        {"alternate screen 1049",
         "main text\x1b[2;4H\x1b[?1049halt\x1b[2;2HX\x1b[44m\x1b[2J\x1b[?1049lY"},
        {"alternate screen shows its own content",
         "main\x1b[?1049h\x1b[3;3Hin the alt\x1b[1;1H\x1b[1mbold"},
        {"save and restore cursor",
         "\x1b[3;4H\x1b[1;31m\x1b"
         "7\x1b[H\x1b[0mplain\x1b"
         "8red"},
        {"attributes",
         "\x1b[1mB\x1b[2mD\x1b[3mI\x1b[4mU\x1b[5mK\x1b[7mR\x1b[8mH\x1b[9mS\x1b[0mN"
         "\x1b[1;3;4mx\x1b[22my\x1b[23mz\x1b[24;25;27;28;29mw\x1b[4:3mc\x1b[4:0mn"},
        {"colours",
         "\x1b[31mr\x1b[42mg\x1b[91mR\x1b[102mG\x1b[38;5;200mx\x1b[48;5;17my"
         "\x1b[38;2;1;2;3mz\x1b[39;49md\x1b[37;40mc\x1b[97;107mb\x1b[30;47mk\x1b[mN"
         "\x1b[38:5:100mp\x1b[48:2:9:8:7mq\x1b[0m"},
        {"colour with a colour-space slot", "\x1b[48:2::10:20:30mw\x1b[38:2:0:1:2:3mv\x1b[m",
         kVtermColonColour},
        {"erase with a background colour",
         filled() + "\x1b[2;5H\x1b[44m\x1b[K\x1b[4;1H\x1b[41m\x1b[2X\x1b[7;4H\x1b[43m\x1b[2P"
                    "\x1b[8;4H\x1b[46m\x1b[1K\x1b[m"},
        {"erase above with a background colour", filled() + "\x1b[5;3H\x1b[42m\x1b[1J\x1b[m",
         nullptr, kTmuxWholeRowsPlain},
        {"insert lines with a background colour", filled() + "\x1b[6H\x1b[45m\x1b[2L\x1b[m",
         nullptr, kTmuxInsertedLinesPlain},
        {"insert mode", "abcdef\x1b[1;3H\x1b[4hXY\x1b[4lZ"},
        {"screen alignment pattern", "\x1b[3;4r\x1b#8\x1b[2;2Hq"},
        {"wide characters", "\xe4\xb8\xad\xe6\x96\x87\r\n0123456789012345678\xe4\xb8\xad!"},
        {"combining characters", "e\xcc\x81 a\xcc\x88\xcc\x81 x"},
        {"cursor stops at the scroll margins",
         filled() + "\x1b[3;6r\x1b[5;5H\x1b[9AU\x1b[9BD\x1b[2;5H\x1b[9BE\x1b[7;6H\x1b[9AF"
                    "\x1b[r",
         kVtermMarginsIgnored},
        {"lines inserted and deleted inside a scroll region",
         filled() + "\x1b[2;5r\x1b[3H\x1b[L\x1b[4H\x1b[2M\x1b[5H\x1b[9L\x1b[r"},
        {"lines inserted and deleted outside the scroll region",
         filled() + "\x1b[2;5r\x1b[7H\x1b[L\x1b[1H\x1b[M\x1b[r", nullptr, kTmuxLinesOutsideRegion},
        {"scroll up and down by more than the region",
         filled() + "\x1b[2;7r\x1b[3S\x1b[99T\x1b[r\x1b[H\x1b[2S"},
        {"reverse index at the top of a region", filled() + "\x1b[3;5r\x1b[3;2H\x1bM\x1bM+\x1b[r"},
        {"characters deleted and erased on a full row",
         filled() + "\x1b[1;1H\x1b[99P\x1b[2;15H\x1b[99X\x1b[3;20H\x1b[P"},
        {"erase in display from a pending wrap", filled() + "\x1b[4;1HABCDEFGHIJKLMNOPQRST\x1b[J",
         kVtermEraseAtPendingWrap},
        {"wide character at the last column wraps",
         "0123456789012345678\xe4\xb8\xad\r\n\x1b[2;20H\xe6\x96\x87x"},
        {"wide characters overwritten on their left halves",
         "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[1;1Ha\x1b[1;3Hbcd\r\n"
         "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[2;3H\xc3\xa9",
         kVtermWideHalves},
        {"wide characters overwritten on their right halves",
         "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[1;2Ha\x1b[1;6Hbc\r\n"
         "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[2;4H\xc3\xa9",
         kVtermWideHalves, kTmuxWideRightHalf},
        {"a wide character over the halves of two others",
         "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[1;2H\xe7\x95\x8c\r\n"
         "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\x1b[2;4H\xe7\x95\x8c",
         kVtermWideHalves},
        {"characters deleted and inserted before wide characters",
         "\xe4\xb8\xad\xe6\x96\x87x\x1b[1;1H\x1b[2P\r\n\xe4\xb8\xad\xe6\x96\x87\x1b[2;1H\x1b[@"},
        {"origin mode with cursor save",
         "\x1b[2;5r\x1b[?6h\x1b[2;3H\x1b"
         "7\x1b[?6l\x1b[H\x1b"
         "8X"},
        {"alternate screen 1047 and 1048",
         "main\x1b[2;3H\x1b[?1048h\x1b[?1047halt\x1b[?1047l\x1b[?1048lZ", nullptr, kTmuxNo1047},
        {"alternate screen entered twice",
         "main\x1b[5;5H\x1b[?1049h\x1b[?1049hX\x1b[?1049l\x1b[?1049lW"},
        {"full reset",
         "\x1b[31mred\x1b[3;5r\x1b[?6h\x1b"
         "c"
         "\x1b[8;1Hafter"},
        {"soft reset", "\x1b[31mred\x1b[3;5r\x1b[?6h\x1b[!p\x1b[8;1Hafter\x1b[1;1Hq",
         kSoftResetKeepsRegion, kSoftResetKeepsRegion},
        {"line feed at the bottom of a region below the cursor",
         filled() + "\x1b[2;4r\x1b[8;1H\nX\x1b[4;1H\n\nY\x1b[r"},
        {"attributes kept across wrap and erase",
         "\x1b[1;4;41mabcdefghijklmnopqrstuvwxyz\x1b[0m\r\n\x1b[7m\x1b[2K\x1b[27mx", nullptr,
         nullptr, ignoreBlankStyle},
        {"many parameters to SGR",
         "\x1b[1;2;3;4;5;7;9;31;42mA\x1b[22;23;24;25;27;29;39;49mB\x1b[38;5;1;48;5;2;1mC\x1b[m"},
        {"graphics character set", "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(B ok", nullptr,
         kTmuxLineDrawing},
        {"carriage return, backspace and bell", "abc\rX\x08\x08Y\x07Z\x08\x08\x08\x08W"},
    };
    return all;
}

TEST(DifferentialLibvterm, ScreensAgree) {
    for (const Case& c : cases()) {
        // Adds the case name to failures raised anywhere below, including those from within
        // compare.
        SCOPED_TRACE(c.name);
        if (c.skipVterm) continue;
        // Dim and invisible are masked for every case, on top of the case's own flags, because
        // vtermSnapshot has no source for them.
        compare(engineSnapshot(c.bytes, kRows, kCols), vtermSnapshot(c.bytes, kRows, kCols),
                "libvterm", c.name, c.ignoreVterm | ignoreDim | ignoreInvisible);
    }
}

// Starting a window per case one by one would be slow, so the streams are collected first,
// replayed as one batch and compared afterwards.
TEST(DifferentialTmux, ScreensAgree) {
    TmuxReference tmux;
    // A machine without a working tmux skips this test rather than failing it.
    if (!tmux.available()) GTEST_SKIP() << "tmux could not start a server here";
    std::vector<const Case*> compared;
    std::vector<std::string> streams;
    for (const Case& c : cases()) {
        if (c.skipTmux) continue;
        // The two lists grow together, so entry i of the results belongs to compared[i]. Skipped
        // cases leave no gap, and so the number in a name like case12 counts the replayed streams,
        // not the entries of the table.
        compared.push_back(&c);
        streams.push_back(c.bytes);
    }
    const std::vector<std::optional<Snapshot>> screens = tmux.replayAll(streams);
    for (std::size_t i = 0; i < compared.size(); ++i) {
        const Case& c = *compared[i];
        SCOPED_TRACE(c.name);
        // replayAll has already recorded a failure for a window it could not draw, so there is
        // nothing to compare here.
        if (!screens[i]) continue;
        compare(engineSnapshot(c.bytes, kRows, kCols), *screens[i], "tmux", c.name, c.ignoreTmux);
    }
}

// The capture reader itself: pen changes carry across rows, wide characters take two columns.
TEST(DifferentialTmux, CaptureReaderFollowsPenAndWidths) {
    // Bold and red are set in row 0 and not reset before the line feed, so the wide character in
    // row 1 must be bold as well as underlined. It fills columns 0 and 1, which puts c in column 2
    // and d in column 3.
    const Snapshot snapshot = parseCapture(
        "a\x1b[1;31mb\n\x1b[4m\xe4\xb8\xad\x1b[0mc\x1b[38;5;9;48;2;1;2;3;4:3md\n", 2, 5);
    // Two characters were given for five columns; the rest must be filled with blanks.
    EXPECT_EQ(snapshot.rowText(0), "ab   ");
    // The literal is cut after \xad because the c that follows is a hex digit and would join the
    // escape.
    EXPECT_EQ(snapshot.rowText(1),
              "\xe4\xb8\xad"
              "cd ");
    EXPECT_FALSE(snapshot.cells[0][0].bold);
    EXPECT_TRUE(snapshot.cells[0][1].bold);
    EXPECT_EQ(snapshot.cells[0][1].fg, CellColor::indexed(1));
    EXPECT_TRUE(snapshot.cells[1][0].bold && snapshot.cells[1][0].underline);
    EXPECT_EQ(snapshot.cells[1][1].text, "");
    // Comparing with an otherwise default cell checks at once that SGR 0 cleared bold, underline
    // and the red foreground.
    SnapshotCell plainC;
    plainC.text = "c";
    EXPECT_EQ(snapshot.cells[1][2], plainC);
    EXPECT_EQ(snapshot.cells[1][3].fg, CellColor::indexed(9));
    EXPECT_EQ(snapshot.cells[1][3].bg, CellColor::rgb(1, 2, 3));
    // 4:3 is one parameter with a sub-parameter, a curly underline. A reader that split it into 4
    // and 3 would turn on italic as well, which the next check rules out.
    EXPECT_TRUE(snapshot.cells[1][3].underline);
    EXPECT_FALSE(snapshot.cells[1][3].italic);
}

}  // namespace
}  // namespace corvane::termloom::differential
