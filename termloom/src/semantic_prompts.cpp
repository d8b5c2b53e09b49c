// Shell integration: OSC 133 prompt, input and output marks, the scan of the user's own bytes
// for a submitted command line, and click-to-move inside the shell's input region.
#include "corvane/termloom/semantic_prompts.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

namespace {

// Gives one field more than there are separators, so the result has at least one entry even for
// empty text; interpretSemanticCSI indexes the first without a check. "a;;b" becomes "a", "" and
// "b". The views point into the caller's text and must not outlive it.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// The input region of the active prompt group as one run of input positions: one entry per
// row, top to bottom. A hard line break between two logical lines counts as one position.
struct SemanticGroupGeometry {
    // The four vectors are parallel, sharing the index that indexOf returns. Take a row of 5 input
    // cells, a wrapped row of 3 and a hard-broken row of 4: rowOffsets are 0, 5, 9, rowLines 0, 0,
    // 1, lineStarts 0, 0, 9, and total is 13.
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> rowOffsets;
    std::vector<std::int64_t> rowLines;
    std::vector<std::int64_t> lineStarts;
    std::int64_t total = 0;
    bool hasInput = false;

    std::optional<std::size_t> indexOf(std::int64_t row) const {
        auto found = std::find(rows.begin(), rows.end(), row);
        if (found == rows.end()) return std::nullopt;
        return static_cast<std::size_t>(found - rows.begin());
    }
};

// offset counts from the start of the group's input, offsetInLine from the start of the logical
// line. The first serves purely horizontal movement, the second movement that goes line by line.
struct SemanticOffset {
    std::int64_t offset = 0;
    std::int64_t line = 0;
    std::int64_t offsetInLine = 0;
};

// Counts the input cells left of the column before, which is itself excluded. Zero-width cells are
// skipped, so a wide character is one position, matching one press of an arrow key. A row outside
// the buffer counts as zero.
std::int64_t semanticInputCellCount(Terminal& terminal, std::int64_t row, std::int64_t before) {
    auto& lines = terminal.buffer().lines();
    if (row < 0 || row >= lines.count()) return 0;
    const BufferLine& line = lines[row];
    const std::int64_t end = std::min({line.count(), terminal.cols(), before});
    std::int64_t count = 0;
    for (std::int64_t col = 0; col < end; ++col) {
        const CharData& cell = line[col];
        if (cell.width != 0 && cell.semanticContent() == SemanticContent::input()) ++count;
    }
    return count;
}

// Walks down from the group's start row for as long as each next row either wraps from the one
// above or is a hard continuation of the group. Without a start row there is no geometry.
std::optional<SemanticGroupGeometry> semanticGroupGeometry(Terminal& terminal) {
    Buffer& buffer = terminal.buffer();
    auto start = buffer.semanticPromptStartRow();
    if (!start) return std::nullopt;
    SemanticGroupGeometry geometry;
    std::int64_t row = *start;
    std::int64_t offset = 0;
    std::int64_t logicalLine = 0;
    std::int64_t lineStart = 0;
    while (true) {
        geometry.rows.push_back(row);
        geometry.rowOffsets.push_back(offset);
        geometry.rowLines.push_back(logicalLine);
        geometry.lineStarts.push_back(lineStart);
        const std::int64_t count = semanticInputCellCount(terminal, row, terminal.cols());
        geometry.total = offset + count;
        if (count > 0) geometry.hasInput = true;
        const std::int64_t next = row + 1;
        if (next >= buffer.lines().count()) break;
        if (buffer.lines()[next].isWrapped()) {
            // A wrapped row carries straight on: it adds no position and stays in the same logical
            // line.
            offset = geometry.total;
        } else if (buffer.rowContinuesActiveGroupHard(next)) {
            // The extra one is the line break itself, which the shell's cursor has to step over.
            // If the rows so far hold 8 positions, the new line starts at 9.
            offset = lineStart = geometry.total + 1;
            ++logicalLine;
        } else {
            break;
        }
        row = next;
    }
    return geometry;
}

// Adds the input cells left of the position to the offset of its row. Prompt cells on the row are
// not counted, so a column within the prompt gives the same offset as the first input cell after
// it. A row outside the group has no offset.
std::optional<SemanticOffset> semanticOffset(Terminal& terminal, const Position& position,
                                             const SemanticGroupGeometry& geometry) {
    auto index = geometry.indexOf(position.row);
    if (!index) return std::nullopt;
    SemanticOffset result;
    result.offset =
        geometry.rowOffsets[*index] + semanticInputCellCount(terminal, position.row, position.col);
    result.line = geometry.rowLines[*index];
    result.offsetInLine = result.offset - geometry.lineStarts[*index];
    return result;
}

// The right half of a wide input character is clicked as its left half.
Position normalizeSemanticClickTarget(Terminal& terminal, Position position) {
    // The row is indexed without a check here; handleSemanticPromptClick has bounded it
    // beforehand.
    const BufferLine& line = terminal.buffer().lines()[position.row];
    if (position.col <= 0 || position.col >= line.count()) return position;
    while (position.col > 0 && line[position.col].width == 0 &&
           line[position.col].semanticContent() == SemanticContent::input())
        --position.col;
    return position;
}

// Appends one key sequence per step, and nothing for a count of zero. The special form wins over
// application cursor mode, which in turn selects the SS3 arrows instead of the CSI ones.
void appendSemanticCursorMovement(const Terminal& terminal, bool special, bool right,
                                  std::int64_t count, std::string& out) {
    std::string_view key;
    if (special)
        key = right ? "\x1b[1u" : "\x1b[1;1u";
    else if (terminal.applicationCursor)
        key = right ? "\x1bOC" : "\x1bOD";
    else
        key = right ? "\x1b[C" : "\x1b[D";
    for (std::int64_t i = 0; i < count; ++i)
        out += key;
}

// There is no special form for up and down, so the caller stays with horizontal movement when
// special keys are in use.
void appendSemanticVerticalMovement(const Terminal& terminal, bool down, std::int64_t count,
                                    std::string& out) {
    std::string_view key;
    if (terminal.applicationCursor)
        key = down ? "\x1bOB" : "\x1bOA";
    else
        key = down ? "\x1b[B" : "\x1b[A";
    for (std::int64_t i = 0; i < count; ++i)
        out += key;
}

bool requiredModifiersHeld(const Terminal& terminal, SemanticPromptClickModifiers modifiers) {
    return terminal.semanticPromptClickBehavior.accepts(modifiers);
}

bool plainSingleClick(const SemanticPromptPointerSnapshot& snapshot) {
    return snapshot.pressWasSemanticEligible && snapshot.clickCount == 1 &&
           !snapshot.selectionWasActive && !snapshot.didDrag;
}

// An SGR mouse press of button 0. The column is turned from zero-based to one-based here, while y
// goes out as given, so the caller settles its base: column 4 with y 2 ends in "0;5;2M".
std::string sgrPress(std::int64_t col, std::int64_t y) {
    return "\x1b[<0;" + std::to_string(col + 1) + ";" + std::to_string(y) + "M";
}

}  // namespace

// Click events take precedence over cursor keys: "cl=line;click_events=1" reports clicks. With
// "click_events=0" the optional is empty and the cursor mode applies.
SemanticPromptClickMode SemanticPromptOptions::clickMode() const {
    if (clickEvents) return SemanticPromptClickMode{*clickEvents};
    if (cursorClick) return SemanticPromptClickMode::cursorKeys(*cursorClick);
    return SemanticPromptClickMode::none();
}

// A known key with an unknown value rejects the whole list, and the caller then ignores the
// command. Unknown keys and fields without an equals sign are skipped, and a repeated key
// overrides the earlier one. "k=s;foo=7;cl=m" gives a secondary prompt with the multiple cursor
// mode.
std::optional<SemanticPromptOptions> parseSemanticPromptOptions(std::string_view fields) {
    // Built in place in the result: copying options whose optionals are unset reads their unset
    // bytes, which g++ warns of.
    std::optional<SemanticPromptOptions> result(std::in_place);
    SemanticPromptOptions& options = *result;
    if (fields.empty()) return result;
    for (std::string_view field : splitKeepingEmpty(fields, ';')) {
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = field.substr(0, equals);
        // The split is at the first equals sign, so later ones belong to the value.
        const std::string_view value = field.substr(equals + 1);
        if (key == "k") {
            if (value == "i")
                options.kind = SemanticPromptKind::initial;
            else if (value == "r")
                options.kind = SemanticPromptKind::right;
            else if (value == "c")
                options.kind = SemanticPromptKind::continuation;
            else if (value == "s")
                options.kind = SemanticPromptKind::secondary;
            else
                return std::nullopt;
        } else if (key == "cl") {
            if (value == "line")
                options.cursorClick = SemanticPromptCursorClickMode::line;
            else if (value == "m")
                options.cursorClick = SemanticPromptCursorClickMode::multiple;
            else if (value == "v")
                options.cursorClick = SemanticPromptCursorClickMode::conservativeVertical;
            else if (value == "w")
                options.cursorClick = SemanticPromptCursorClickMode::smartVertical;
            else
                return std::nullopt;
        } else if (key == "click_events") {
            // Resets rather than stores a value, so that clickMode falls back to a cl setting
            // given before or after it.
            if (value == "0")
                options.clickEvents.reset();
            else if (value == "1")
                options.clickEvents = SemanticPromptClickMode::Case::clickEventsAbsolute;
            else if (value == "2")
                options.clickEvents = SemanticPromptClickMode::Case::clickEventsRelative;
            else
                return std::nullopt;
        } else if (key == "special_key") {
            if (value == "0")
                options.specialKey = false;
            else if (value == "1")
                options.specialKey = true;
            else
                return std::nullopt;
        }
    }
    return result;
}

// ---- queries

std::optional<SemanticContent> Terminal::semanticContent(const Position& at) {
    auto& lines = buffer_->lines();
    if (at.col < 0 || at.col >= cols_ || at.row < 0 || at.row >= lines.count()) return std::nullopt;
    return lines[at.row][at.col].semanticContent();
}

std::vector<SemanticPromptAnchor> Terminal::semanticPromptMarks(std::int64_t row) {
    return buffer_->semanticPromptMarks(row);
}

std::optional<SemanticPromptKind> Terminal::semanticRowKind(std::int64_t row) {
    return buffer_->semanticRowKind(row);
}

std::optional<Position> Terminal::activeSemanticPromptOrigin() {
    return buffer_->activeSemanticPromptOrigin();
}

// Returns a pointer into the buffer's own storage, or null for a row outside it.
BufferLine* Terminal::bufferLine(std::int64_t row) {
    auto& lines = buffer_->lines();
    if (row < 0 || row >= lines.count()) return nullptr;
    return &lines[row];
}

std::optional<std::int64_t> Terminal::semanticRow(const BufferLine& line,
                                                  std::uint64_t recycleGeneration) {
    // A differing generation means the line object has since been put to another use, so its
    // address would no longer identify the line the caller meant.
    if (line.recycleGeneration() != recycleGeneration) return std::nullopt;
    // Lines are matched by address and not by content, so two rows with the same text are told
    // apart.
    return buffer_->findRow(buffer_->semanticPromptStartRowCache,
                            [&](const BufferLine& each) { return &each == &line; });
}

// ---- OSC 133

void Terminal::oscSemanticPrompt(ByteView data) {
    // The alternate screen keeps no prompt marks; commands arriving there are ignored.
    if (isCurrentBufferAlternate()) return;
    const std::string text(data.begin(), data.end());
    if (text.empty() || !utf8::isValid(text)) return;
    const std::size_t separator = text.find(';');
    const std::string_view command = std::string_view(text).substr(0, separator);
    // The command is exactly one byte, so "AB;k=i" is dropped and not read as A.
    if (command.size() != 1) return;
    const std::string_view rest = separator == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(text).substr(separator + 1);
    // Options are parsed before the command is looked at, so a bad value drops any command:
    // "C;k=x" does not switch to output either.
    auto options = parseSemanticPromptOptions(rest);
    if (!options) return;

    Buffer& buffer = *buffer_;
    const auto cursorRow = [&] { return buffer.yBase() + buffer.y(); };
    // Starts a new line only if the cursor is away from the left edge, so a prompt following
    // complete output adds no blank row. In margin mode the left margin counts as the edge.
    const auto freshLine = [&] {
        const std::int64_t leftEdge = marginMode ? buffer.marginLeft() : 0;
        if (buffer.x() != leftEdge) {
            cmdCarriageReturn();
            cmdLineFeedBasic();
        }
    };
    const auto installClickSettings = [&] {
        buffer.semanticClickMode = options->clickMode();
        buffer.semanticUsesSpecialCursorKeys = options->specialKey;
    };
    const auto mark = [&](SemanticPromptKind kind) {
        // Continuation prompts leave no mark; only the cells written afterwards carry the kind.
        if (kind == SemanticPromptKind::continuation) return;
        buffer.setSemanticMark(kind, cursorRow(), buffer.x());
        updateRange(buffer.y());
    };
    // The row now begins a group, so a tag saying that it continues one is removed. The line is
    // bumped only when something was in fact removed.
    const auto openGroup = [&] {
        const std::int64_t row = cursorRow();
        buffer.beginSemanticPromptGroup(row);
        if (row >= 0 && row < buffer.lines().count()) {
            BufferLine& line = buffer.lines()[row];
            if (line.semanticHardContinuationGroup) {
                line.semanticHardContinuationGroup.reset();
                line.bump();
            }
        }
        installClickSettings();
    };
    const SemanticPromptKind kind = options->kind;

    switch (command[0]) {
        case 'A':
        case 'N':
            // A right prompt shares the row with text already there, so it returns before the
            // fresh line and leaves content and input state untouched.
            if (kind == SemanticPromptKind::right) {
                mark(kind);
                return;
            }
            freshLine();
            // A continuation prompt belongs to the group already open, so neither the group nor
            // its click settings change.
            if (kind == SemanticPromptKind::continuation) {
                buffer.semanticContent = SemanticContent::prompt(kind);
                buffer.semanticInput = SemanticInputState::prompt;
                return;
            }
            // N opens a group in every case that gets here. A with an initial prompt reuses the
            // current group when the buffer allows it, refreshing just the click settings, so that
            // a redrawn prompt does not split it. The kind left for the last branch is secondary,
            // which opens a group only if none exists.
            if (command[0] == 'N') {
                openGroup();
            } else if (kind == SemanticPromptKind::initial) {
                if (buffer.canReuseSemanticGroup(cursorRow()))
                    installClickSettings();
                else
                    openGroup();
            } else if (!buffer.semanticPromptStartRow()) {
                openGroup();
            }
            mark(kind);
            buffer.semanticContent = SemanticContent::prompt(kind);
            buffer.semanticInput = SemanticInputState::prompt;
            return;
        case 'P':
            // P marks a prompt at the cursor without a fresh line, and it leaves semanticInput as
            // it was.
            if (kind == SemanticPromptKind::initial) {
                if (!buffer.canReuseSemanticGroup(cursorRow()))
                    buffer.beginSemanticPromptGroup(cursorRow());
                installClickSettings();
            }
            mark(kind);
            buffer.semanticContent = SemanticContent::prompt(kind);
            return;
        case 'B':
        case 'I':
            buffer.semanticContent = SemanticContent::input();
            // Armed is the state that the click handlers require and that noteUserInput turns into
            // submitted on Enter.
            buffer.semanticInput = SemanticInputState::armed;
            return;
        case 'C':
        case 'D': {
            buffer.semanticContent = SemanticContent::output();
            // Leaving the armed state here also ends click routing for shells whose Enter was not
            // noticed by the input scan.
            buffer.semanticInput = SemanticInputState::submitted;
            // An Enter echoed inside the command line must not join the output to the input.
            const std::int64_t row = cursorRow();
            if (row >= 0 && row < buffer.lines().count()) {
                BufferLine& line = buffer.lines()[row];
                if (line.semanticHardContinuationGroup) {
                    line.semanticHardContinuationGroup.reset();
                    line.bump();
                }
            }
            return;
        }
        case 'L':
            freshLine();
            return;
        default:
            return;
    }
}

// ---- the user's own bytes

void Terminal::sendUserInput(ByteView data) {
    // The state is updated before the bytes go out, so a delegate that answers at once already
    // meets the new state.
    noteUserInput(data);
    if (auto d = delegate()) d->send(*this, data);
}

void Terminal::noteUserInput(ByteView data) {
    // The scan has to be the first operand: it must see the bytes even when nothing is armed, or
    // its escape and paste state would fall out of step.
    if (scanUserInputForSubmission(data) && buffer_->semanticInput == SemanticInputState::armed)
        buffer_->semanticInput = SemanticInputState::submitted;
}

// Looks for an Enter in any of its encodings. The state lives in members, so a sequence split over
// two calls is still recognised: ESC "[1" followed by "3u" counts as one Enter.
bool Terminal::scanUserInputForSubmission(ByteView data) {
    bool submitted = false;
    for (std::uint8_t byte : data) {
        // A carriage return or line feed ends a sequence in progress. Inside a bracketed paste it
        // is pasted text and does not submit by itself.
        if (byte == 0x0D || byte == 0x0A) {
            semanticScanState = SemanticScanState::ground;
            if (!semanticScanInPaste) submitted = true;
            continue;
        }
        switch (semanticScanState) {
            case SemanticScanState::csi:
                if (byte >= 0x20 && byte <= 0x3F) {
                    // Bytes past 32 are dropped, which bounds the memory a long sequence can take;
                    // the state stays in csi until a final byte arrives.
                    if (semanticScanParams.size() < 32) semanticScanParams.push_back(byte);
                } else if (byte >= 0x40 && byte <= 0x7E) {
                    if (interpretSemanticCSI(byte)) submitted = true;
                    semanticScanState = SemanticScanState::ground;
                } else {
                    // An escape byte starts a new sequence at once, while other bytes outside the
                    // parameter and final ranges abandon this one.
                    semanticScanState =
                        byte == 0x1B ? SemanticScanState::escape : SemanticScanState::ground;
                }
                break;
            case SemanticScanState::ss3:
                semanticScanState = SemanticScanState::ground;
                // ESC O M is the keypad's Enter in application mode. Whatever the byte is, SS3
                // takes just one.
                if (byte == 'M') submitted = true;
                break;
            case SemanticScanState::escape:
                if (byte == 'O') {
                    semanticScanState = SemanticScanState::ss3;
                } else if (byte == '[') {
                    semanticScanState = SemanticScanState::csi;
                    semanticScanParams.clear();
                } else if (byte != 0x1B) {
                    semanticScanState = SemanticScanState::ground;
                }
                break;
            case SemanticScanState::ground:
                if (byte == 0x1B) semanticScanState = SemanticScanState::escape;
                break;
        }
    }
    return submitted;
}

bool Terminal::interpretSemanticCSI(std::uint8_t final) {
    // Parameter bytes are 0x20 to 0x3F: always ASCII text.
    const std::string text(semanticScanParams.begin(), semanticScanParams.end());
    if (final == '~') {
        // 200 and 201 are the bracketed paste markers. The flag outlives the call, so a paste
        // delivered in several chunks is treated as one.
        if (text == "200") semanticScanInPaste = true;
        if (text == "201") semanticScanInPaste = false;
        return false;
    }
    if (final != 'u') return false;
    const auto fields = splitKeepingEmpty(text, ';');
    // In a key report ending in u, 13 is Enter. Only the part before a colon is compared, so
    // alternate key codes do not hide it.
    if (splitKeepingEmpty(fields[0], ':')[0] != "13") return false;
    if (fields.size() > 1) {
        const auto parts = splitKeepingEmpty(fields[1], ':');
        // The second part of the second field is the event type, and 3 is a release: "13;1:3"
        // splits into "1" and "3" and does not submit, while "13" and "13;1:1" do. Without this,
        // one key press could count twice.
        if (parts.size() > 1 && parts[1] == "3") return false;
    }
    return true;
}

// ---- clicks

bool Terminal::mightRouteSemanticPromptClick(SemanticPromptClickModifiers modifiers,
                                             const SemanticPromptPointerSnapshot& snapshot) {
    // An early test that knows no click position. True means the click may be used;
    // handleSemanticPromptClick can still turn it down once it looks at the row and the group.
    if (!plainSingleClick(snapshot) || !requiredModifiersHeld(*this, modifiers)) return false;
    return !isCurrentBufferAlternate() &&
           normalBuffer_->semanticInput == SemanticInputState::armed &&
           normalBuffer_->semanticClickMode != SemanticPromptClickMode::none();
}

bool Terminal::handleSemanticPromptClick(const Position& at, SemanticPromptClickModifiers modifiers,
                                         const SemanticPromptPointerSnapshot& snapshot) {
    // Only adds the pointer conditions and leaves the decision to the overload below.
    if (!plainSingleClick(snapshot)) return false;
    return handleSemanticPromptClick(at, modifiers);
}

bool Terminal::handleSemanticPromptClick(const Position& at,
                                         SemanticPromptClickModifiers modifiers) {
    if (!requiredModifiersHeld(*this, modifiers) || isCurrentBufferAlternate()) return false;
    Buffer& buffer = *buffer_;
    if (buffer.semanticInput != SemanticInputState::armed) return false;
    // These bounds must be checked before the target is normalised, since that step indexes the
    // line directly.
    if (at.col < 0 || at.col >= cols_ || at.row < 0 || at.row >= buffer.lines().count())
        return false;
    auto geometry = semanticGroupGeometry(*this);
    // The clicked row must belong to the active group, and the group must hold at least one input
    // cell to move over.
    if (!geometry || !geometry->indexOf(at.row) || !geometry->hasInput) return false;

    const SemanticPromptClickMode mode = buffer.semanticClickMode;
    switch (mode.kase) {
        case SemanticPromptClickMode::Case::none:
            return false;
        case SemanticPromptClickMode::Case::clickEventsAbsolute: {
            // Turns the buffer row into a one-based screen row, held within the screen. With yBase
            // at 100, row 104 reports 5, and row 98 above the screen reports 1.
            const std::int64_t y = std::clamp<std::int64_t>(at.row - buffer.yBase() + 1, 1, rows_);
            sendResponse(sgrPress(at.col, y));
            return true;
        }
        case SemanticPromptClickMode::Case::clickEventsRelative: {
            auto origin = buffer.semanticPromptRelativeOrigin(at);
            // Without an origin, or for a row above it, no relative row can be given.
            if (!origin || at.row < origin->row) return false;
            sendResponse(sgrPress(at.col, at.row - origin->row));
            return true;
        }
        case SemanticPromptClickMode::Case::cursorKeys:
            break;
    }

    const Position cursor{buffer.x(), buffer.yBase() + buffer.y()};
    // If the cursor has left the group, there is no common scale on which to measure the distance.
    if (!geometry->indexOf(cursor.row)) return false;
    const Position target = normalizeSemanticClickTarget(*this, at);
    auto from = semanticOffset(*this, cursor, *geometry);
    auto to = semanticOffset(*this, target, *geometry);
    if (!from || !to) return false;
    // This compares logical lines, so positions on two rows of one wrapped line still count as the
    // same line, and the line mode accepts them.
    const bool sameLine = from->line == to->line;
    if (mode.cursorMode == SemanticPromptCursorClickMode::line && !sameLine) return false;
    // Counted in input positions and not in columns: a wide character is one, a wrap costs nothing
    // and a hard break costs one. From offset 11 to offset 3 is -8, sent as eight steps left.
    const std::int64_t delta = to->offset - from->offset;
    if (delta == 0) return false;

    std::string keys;
    const bool special = buffer.semanticUsesSpecialCursorKeys;
    if (sameLine || mode.cursorMode == SemanticPromptCursorClickMode::line ||
        mode.cursorMode == SemanticPromptCursorClickMode::multiple || special) {
        appendSemanticCursorMovement(*this, special, delta > 0, std::abs(delta), keys);
    } else {
        appendSemanticCursorMovement(*this, false, false, from->offsetInLine, keys);
        appendSemanticVerticalMovement(*this, to->line > from->line,
                                       std::abs(to->line - from->line), keys);
        appendSemanticCursorMovement(*this, false, true, to->offsetInLine, keys);
    }
    if (keys.empty()) return false;
    // The keys go straight to the delegate and not through sendUserInput, so the submission scan
    // does not see them.
    if (auto d = delegate())
        d->send(*this, ByteView(reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()));
    return true;
}

}  // namespace corvane::termloom
