// Checkpoints of a whole terminal: writing, composing from history rows, restoring.
//
// Restore decodes every value and checks every limit into a staged state first (the buffers
// are rebuilt aside, the parser state and the cluster table decoded), so that installing it
// cannot fail: a refused checkpoint leaves the terminal as it was.
#include <climits>
#include <span>

#include "checkpoint_text.hpp"
#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

namespace {

// These size limits include both ends: restoreCheckpoint accepts 2 and 500 columns and refuses 1
// and 501. They are 64-bit so that decoded numbers can be compared before they are narrowed.
constexpr std::int64_t checkpointMinCols = 2;
constexpr std::int64_t checkpointMaxCols = 500;
constexpr std::int64_t checkpointMinRows = 1;
constexpr std::int64_t checkpointMaxRows = 300;
// The two readers treat this limit differently: restoreCheckpoint refuses options with a larger
// scrollback, while composeCheckpoint lowers the limit to it and carries on.
constexpr std::int64_t checkpointMaxScrollback = 50'000;
// Sizes the staged gCharsets array as well as the check on the saved list, so the copy between
// them stays in bounds.
constexpr std::size_t checkpointCharsetSlots = 4;
constexpr std::int64_t checkpointMaxGLevel = 3;
constexpr std::size_t checkpointPaletteEntries = 256;
constexpr std::size_t checkpointInstalledColors = 16;
// Accepted itself as a value of lastCharIndex, because that field holds the next code to hand out
// and not the last one used. Each saved cluster code has to be strictly below lastCharIndex.
constexpr std::int32_t checkpointLastCharIndexMax = GraphemeTable::endCode;
constexpr std::size_t checkpointMaxPutback = Utf8PrintDecoder::maxPending;
// The view of a composed checkpoint never lies this far down a valid buffer.
constexpr std::int64_t composeMaxBaseLine = BufferCheckpoint::maxSavedRows;

using SavedCharset = std::optional<CharSets::CharSet>;

// Widens the bytes so that they are stored as a list of numbers: the pending bytes E2 82 become
// 226, 130. restoreCheckpoint reads the same list and narrows each number back after a range
// check.
std::vector<int> putbackNumbers(ByteView bytes) {
    return std::vector<int>(bytes.begin(), bytes.end());
}

// Writes each cluster as UTF-8 text under its code. restoreCheckpoint reverses this with
// singleGraphemeCluster, so a text that does not come back as exactly one cluster makes the
// checkpoint unreadable.
std::map<std::int32_t, std::string> clusterTexts(const GraphemeTable& table) {
    std::map<std::int32_t, std::string> out;
    for (const auto& [code, cluster] : table.entries()) {
        std::string text;
        for (char32_t c : cluster)
            utf8::append(text, c);
        // The end hint only saves a search when codes arrive in ascending order; a wrong hint
        // still inserts the entry at its proper place.
        out.emplace_hint(out.end(), code, std::move(text));
    }
    return out;
}

// The archive keeps the mode numbers as 64-bit keys. Restoring has to check that each one fits an
// int before it narrows it.
std::map<std::int64_t, bool> savedModesForCheckpoint(const std::map<int, bool>& modes) {
    return std::map<std::int64_t, bool>(modes.begin(), modes.end());
}

// Turns a broken rule into a TerminalCheckpointError. In restoreCheckpoint each call comes before
// applyCheckpoint; a new check belongs there too, since installing must not stop halfway.
void requireCheckpoint(bool condition) {
    if (!condition) throw TerminalCheckpointError();
}

}  // namespace

// ---- writing --------------------------------------------------------------------------------

Bytes Terminal::checkpoint() const {
    // The true asks for the normal buffer from row 0, so the rows above the screen are written as
    // well.
    return captureCheckpoint(true).encode();
}

TerminalCheckpointCapture Terminal::captureCheckpoint() const {
    return captureCheckpoint(true);
}

// Leaves out the normal buffer's rows above yBase. The result has the form composeCheckpoint takes
// as its working state, where history rows are put back in front.
Bytes Terminal::workingStateCheckpoint() const {
    return captureCheckpoint(false).encode();
}

// Pairs each buffer's key with its size and a callback that writes it, so the text of the buffers
// is never held in the archive. The sizes are worked out once and cached, which lets encodedBytes
// and a following encode share them. The callbacks hold this, so they must not outlive the capture
// or be used after it moves.
std::array<TerminalCheckpointArchive::StreamedValue, 2> TerminalCheckpointCapture::bufferValues() {
    if (!normalTextBytes_) normalTextBytes_ = normal_.textBytes();
    if (!altTextBytes_) altTextBytes_ = alt_.textBytes();
    return {
        {{"normal", *normalTextBytes_, [this](const plist::Sink& sink) { normal_.write(sink); }},
         {"alt", *altTextBytes_, [this](const plist::Sink& sink) { alt_.write(sink); }}}};
}

std::size_t TerminalCheckpointCapture::encodedBytes() {
    return archive_.propertyListBytes(bufferValues());
}

void TerminalCheckpointCapture::encode(const plist::Sink& sink) {
    archive_.writePropertyList(sink, bufferValues());
}

// Asks for the exact size first so that the output is allocated once, then appends the pieces in
// the order the sink receives them. It can only be called on an expiring capture, as checkpoint
// does with its temporary.
Bytes TerminalCheckpointCapture::encode() && {
    Bytes out;
    out.reserve(encodedBytes());
    encode([&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    return out;
}

std::size_t TerminalCheckpointCapture::cellBytes() const {
    return normal_.cellBytes + alt_.cellBytes;
}

// Stores each value under a string key that restoreCheckpoint looks up again, so a key or its type
// has to change in both places. A field added later also needs a place in StagedCheckpoint and an
// assignment in applyCheckpoint. The two buffers are captured beside the archive and only join it
// when the capture is encoded.
TerminalCheckpointCapture Terminal::captureCheckpoint(bool includingHistory) const {
    TerminalCheckpointCapture capture;
    TerminalCheckpointArchive& a = capture.archive_;
    a.version = 1;
    a.store("options", options_);
    a.store("cols", cols_);
    a.store("rows", rows_);
    a.store("tabStopWidth", tabStopWidth_);
    a.store("applicationKeypad", applicationKeypad);
    a.store("applicationCursor", applicationCursor);
    a.store("reverseColors", reverseColors);
    a.store("keyboardModeNormal", keyboardModeNormal);
    a.store("keyboardModeAlt", keyboardModeAlt);
    a.store("sendFocus", sendFocus);
    a.store("currentBidiState", currentBidiState);
    a.store("bidiArrowKeySwap", bidiArrowKeySwap);
    a.store("savedBidiPrivateModes", savedModesForCheckpoint(savedBidiPrivateModes));
    a.store("cursorHidden", cursorHidden);
    a.store("originMode", originMode);
    a.store("marginMode", marginMode);
    a.store("insertMode", insertMode);
    a.store("wraparound", wraparound);
    a.store("bracketedPasteMode", bracketedPasteMode);
    a.store("alternateScrollMode", alternateScrollMode);
    a.store("charset", charset);
    // Written as a list, with an empty slot kept as an empty optional, so that the position of
    // each slot survives. Restoring demands the full four entries.
    a.store("gCharsets", std::vector<SavedCharset>(gCharsets.begin(), gCharsets.end()));
    a.store("gcharset", std::int64_t{gcharset});
    a.store("reverseWraparound", reverseWraparound);
    a.store("curAttr", curAttr_);
    // Saving the next free code, and not just the table, keeps numbering going where it stopped,
    // so codes already in the cells are not given to other clusters.
    a.store("lastCharIndex", graphemes_.nextCode());
    a.store("gLevel", gLevel);
    a.store("cursorBlink", cursorBlink);
    a.store("allow80To132", allow80To132);
    a.store("lineFeedMode", lineFeedMode);
    a.store("smoothScroll", smoothScroll);
    a.store("installedColors", installedColors);
    a.store("defaultAnsiColors", defaultAnsiColors_);
    a.store("ansiColors", ansiColors_);
    a.store("hostCurrentDirectory", hostCurrentDirectory);
    a.store("hostCurrentDocument", hostCurrentDocument);
    a.store("mouseProtocol", mouseProtocol);
    a.store("foregroundColor", foregroundColor);
    a.store("backgroundColor", backgroundColor);
    a.store("cursorColor", cursorColor);
    a.store("hostForegroundColor", configuredForeground_);
    a.store("hostBackgroundColor", configuredBackground_);
    a.store("hostCursorStyle", hostCursorStyle_);
    a.store("reportedFocusState", reportedFocusState);
    a.store("mouseMode", mouseMode);
    a.store("mouseShiftCapture", mouseShiftCapture);
    a.store("xtermTitleSetUtf", xtermTitleSetUtf);
    a.store("xtermTitleSetHex", xtermTitleSetHex);
    a.store("xtermTitleQueryUtf", xtermTitleQueryUtf);
    a.store("xtermTitleQueryHex", xtermTitleQueryHex);
    a.store("conformance", conformance);
    a.store("terminalTitle", terminalTitle);
    a.store("iconTitle", iconTitle);
    a.store("terminalTitleStack", terminalTitleStack);
    a.store("terminalIconStack", terminalIconStack);
    a.store("lastBufferCol", lastBufferCol);
    a.store("alternate", isCurrentBufferAlternate());
    // With history the normal buffer is captured from row 0, otherwise from yBase: with yBase at
    // 120, rows 0 to 119 are left out. The alternate buffer is captured from row 0 in both cases.
    capture.normal_ =
        normalBuffer_->captureCheckpoint(includingHistory ? 0 : normalBuffer_->yBase());
    capture.alt_ = altBuffer_->captureCheckpoint(0);
    // The parser state and the undecoded bytes below are saved together, so that output cut in the
    // middle of an escape sequence or a UTF-8 character can continue after a restore.
    a.store("parser", parser_.checkpointState());
    a.store("putback", putbackNumbers(printDecoder_.pending()));
    a.store("characters", clusterTexts(graphemes_));
    a.store("eightBit", cc.send8bit);
    // Only the flag is saved. The timeout that goes with it cannot be, so applyCheckpoint
    // schedules a new one.
    a.store("synchronizedOutputActive", synchronizedOutputActive_);
    return capture;
}

// ---- composing ------------------------------------------------------------------------------

Bytes Terminal::composeCheckpoint(ByteView workingState,
                                  const std::vector<TerminalHistoryRow>& history) {
    // Puts the history rows that fit in front of the normal buffer's saved rows and moves the base
    // line down to match; the terminal itself is not involved. The size is checked before parsing
    // so that oversized input costs no decoding.
    requireCheckpoint(workingState.size() <= maxCheckpointBytes);
    TerminalCheckpointArchive archive = TerminalCheckpointArchive::fromPropertyList(workingState);
    requireCheckpoint(archive.version == 1);
    auto normal = archive.value<BufferCheckpoint>("normal");
    const auto options = archive.value<TerminalOptions>("options");
    const auto baseLine = normal.state.value<std::int64_t>("_yBase");
    // The base line counts the rows that already lie above the screen. Bounding it here keeps the
    // subtraction and addition below far from overflow.
    requireCheckpoint(baseLine >= 0 && baseLine <= composeMaxBaseLine);

    // The scrollback from the options is the fallback. The buffer's own saved value wins when
    // there is one; if it is null, or reading it throws either of the two decoding errors, the
    // fallback stands.
    std::int64_t limit = options.scrollback;
    try {
        if (auto saved = normal.state.value<std::optional<std::int64_t>>("scrollback"))
            limit = *saved;
    } catch (const TerminalCheckpointError&) {
    } catch (const json::DecodeError&) {
    }
    limit = std::min(limit, checkpointMaxScrollback);
    // Rows already above the screen count against the limit. With a limit of 1000 and a base line
    // of 200 there is room for 800, so of 1500 history rows 800 are kept and the new base line is
    // 1000. A limit at or below the base line gives zero, which also keeps a negative number out
    // of the unsigned cast on the next line.
    const std::int64_t room = limit > baseLine ? limit - baseLine : 0;
    const std::size_t kept = std::min(history.size(), static_cast<std::size_t>(room));

    // Takes rows from the end of the history, the ones that adjoin the saved rows, so when room is
    // short the rows at the front are dropped and no gap appears.
    std::span<const TerminalHistoryRow> keptRows(history);
    std::vector<BufferLineCheckpoint> lines = remapReadingRows(keptRows.last(kept), archive);
    lines.reserve(lines.size() + normal.lines.size());
    for (auto& line : normal.lines)
        lines.push_back(std::move(line));
    normal.lines = std::move(lines);
    // Each row put in front pushes the screen down by one, so the base line grows by the same
    // count. Setting _yDisp to the same value makes the composed checkpoint open at the bottom,
    // not scrolled back.
    const std::int64_t newBaseLine = baseLine + static_cast<std::int64_t>(kept);
    normal.state.store("_yBase", newBaseLine);
    normal.state.store("_yDisp", newBaseLine);
    // The edits were made to a decoded copy, so they only reach the output once it is stored under
    // its key again.
    archive.store("normal", normal);
    return std::move(archive).toPropertyList();
}

// ---- restoring ------------------------------------------------------------------------------

struct Terminal::StagedCheckpoint {
    // The defaults in this struct are placeholders until restoreCheckpoint fills them in.
    // applyCheckpoint moves the strings, buffers, parser state and clusters out, so a staged state
    // can be installed only once.
    TerminalOptions options;
    std::int64_t tabStopWidth = 8;
    bool applicationKeypad = false;
    bool applicationCursor = false;
    bool reverseColors = false;
    KeyboardModeState keyboardModeNormal;
    KeyboardModeState keyboardModeAlt;
    bool sendFocus = false;
    BidiPresentationState currentBidiState;
    bool bidiArrowKeySwap = false;
    std::map<int, bool> savedBidiPrivateModes;
    bool cursorHidden = false;
    bool originMode = false;
    bool marginMode = false;
    bool insertMode = false;
    bool wraparound = false;
    bool bracketedPasteMode = false;
    bool alternateScrollMode = false;
    SavedCharset charset;
    std::array<SavedCharset, checkpointCharsetSlots> gCharsets;
    std::int32_t gcharset = 0;
    bool reverseWraparound = false;
    Attribute curAttr;
    std::uint8_t gLevel = 0;
    bool cursorBlink = false;
    bool allow80To132 = false;
    bool lineFeedMode = false;
    bool smoothScroll = false;
    std::vector<Color> installedColors;
    std::vector<Color> defaultAnsiColors;
    std::vector<Color> ansiColors;
    std::optional<std::string> hostCurrentDirectory;
    std::optional<std::string> hostCurrentDocument;
    MouseProtocolEncoding mouseProtocol = MouseProtocolEncoding::x10;
    Color foregroundColor;
    Color backgroundColor;
    std::optional<Color> cursorColor;
    // This and hostBackgroundColor stay empty when the checkpoint lacks their keys, which installs
    // as no configured colour.
    std::optional<Color> hostForegroundColor;
    std::optional<Color> hostBackgroundColor;
    CursorStyle hostCursorStyle = CursorStyle::blinkBlock;
    bool reportedFocusState = false;
    MouseMode mouseMode = MouseMode::off;
    bool mouseShiftCapture = false;
    bool xtermTitleSetUtf = false;
    bool xtermTitleSetHex = false;
    bool xtermTitleQueryUtf = false;
    bool xtermTitleQueryHex = false;
    TerminalConformance conformance = TerminalConformance::vt500;
    std::string terminalTitle;
    std::string iconTitle;
    std::vector<std::string> terminalTitleStack;
    std::vector<std::string> terminalIconStack;
    std::int64_t lastBufferCol = 0;
    // Owned here until installation. If a later step throws, the half-built buffers are destroyed
    // with the staged state and the terminal keeps its own.
    std::unique_ptr<Buffer> normal;
    std::unique_ptr<Buffer> alt;
    bool alternate = false;
    EscapeSequenceParser::SavedState parser;
    Bytes putback;
    GraphemeTable graphemes;
    bool eightBit = false;
    bool synchronizedOutputActive = false;
};

// Fills a local staged state and hands it to applyCheckpoint as the very last step. Anything that
// can throw, such as decoding a new key, has to go before that call. A key added later also needs
// a contains check with a fallback, as hostCursorStyle has, or existing checkpoints would be
// refused.
void Terminal::restoreCheckpoint(ByteView data) {
    readingPresentationRows_.reset();
    requireCheckpoint(data.size() <= maxCheckpointBytes);
    const TerminalCheckpointArchive a = TerminalCheckpointArchive::fromPropertyList(data);
    requireCheckpoint(a.version == 1);

    StagedCheckpoint s;
    s.options = a.value<TerminalOptions>("options");
    // Checked before the buffers are built, because these numbers decide how much they allocate.
    requireCheckpoint(s.options.cols >= checkpointMinCols && s.options.cols <= checkpointMaxCols &&
                      s.options.rows >= checkpointMinRows && s.options.rows <= checkpointMaxRows &&
                      s.options.scrollback >= 0 && s.options.scrollback <= checkpointMaxScrollback);
    const auto cols = a.value<std::int64_t>("cols");
    const auto rows = a.value<std::int64_t>("rows");
    // The size is saved twice, alone and inside the options. Both must agree, because the buffers
    // are built from one and cols_ and rows_ are installed from the other.
    requireCheckpoint(cols == s.options.cols && rows == s.options.rows);
    const auto gCharsets = a.value<std::vector<SavedCharset>>("gCharsets");
    // Must come before the copy, which would otherwise write past the end of the four-element
    // array or leave slots unfilled.
    requireCheckpoint(gCharsets.size() == checkpointCharsetSlots);
    std::copy(gCharsets.begin(), gCharsets.end(), s.gCharsets.begin());
    const auto level = a.value<std::int64_t>("gLevel");
    // Tested at full width before the cast: 256 would become 0 as a uint8_t and pass for a valid
    // level.
    requireCheckpoint(level >= 0 && level <= checkpointMaxGLevel);
    s.gLevel = static_cast<std::uint8_t>(level);
    s.ansiColors = a.value<std::vector<Color>>("ansiColors");
    s.defaultAnsiColors = a.value<std::vector<Color>>("defaultAnsiColors");
    s.installedColors = a.value<std::vector<Color>>("installedColors");
    // Both 256-entry palettes and the 16 installed colours must be complete; a short or long list
    // is refused, not padded or cut.
    requireCheckpoint(s.ansiColors.size() == checkpointPaletteEntries &&
                      s.defaultAnsiColors.size() == checkpointPaletteEntries &&
                      s.installedColors.size() == checkpointInstalledColors);
    const auto lastCharIndex = a.value<std::int32_t>("lastCharIndex");
    requireCheckpoint(lastCharIndex >= GraphemeTable::firstCode &&
                      lastCharIndex <= checkpointLastCharIndexMax);

    // The buffers are rebuilt aside; each must have the terminal's own size.
    const auto normalCheckpoint = a.value<BufferCheckpoint>("normal");
    const auto altCheckpoint = a.value<BufferCheckpoint>("alt");
    // Both buffers are validated before their sizes are read and before Buffer::restoreCheckpoint
    // works from them.
    normalCheckpoint.validate();
    altCheckpoint.validate();
    for (const BufferCheckpoint* saved : {&normalCheckpoint, &altCheckpoint})
        requireCheckpoint(saved->state.value<std::int64_t>("_cols") == cols &&
                          saved->state.value<std::int64_t>("_rows") == rows);

    s.tabStopWidth = a.value<std::int64_t>("tabStopWidth");
    s.applicationKeypad = a.value<bool>("applicationKeypad");
    s.applicationCursor = a.value<bool>("applicationCursor");
    s.reverseColors = a.value<bool>("reverseColors");
    s.keyboardModeNormal = a.value<KeyboardModeState>("keyboardModeNormal");
    s.keyboardModeAlt = a.value<KeyboardModeState>("keyboardModeAlt");
    s.sendFocus = a.value<bool>("sendFocus");
    s.currentBidiState = a.value<BidiPresentationState>("currentBidiState");
    s.bidiArrowKeySwap = a.value<bool>("bidiArrowKeySwap");
    for (const auto& [mode, value] :
         a.value<std::map<std::int64_t, bool>>("savedBidiPrivateModes")) {
        // The key is read as 64 bits and narrowed on the next line, so a number outside int is
        // refused here instead of turning into some other mode.
        requireCheckpoint(mode >= INT_MIN && mode <= INT_MAX);
        s.savedBidiPrivateModes.emplace(static_cast<int>(mode), value);
    }
    s.cursorHidden = a.value<bool>("cursorHidden");
    s.originMode = a.value<bool>("originMode");
    s.marginMode = a.value<bool>("marginMode");
    s.insertMode = a.value<bool>("insertMode");
    s.wraparound = a.value<bool>("wraparound");
    s.bracketedPasteMode = a.value<bool>("bracketedPasteMode");
    s.alternateScrollMode = a.value<bool>("alternateScrollMode");
    s.charset = a.value<SavedCharset>("charset");
    s.gcharset = a.value<std::int32_t>("gcharset");
    s.reverseWraparound = a.value<bool>("reverseWraparound");
    s.curAttr = a.value<Attribute>("curAttr");
    s.cursorBlink = a.value<bool>("cursorBlink");
    s.allow80To132 = a.value<bool>("allow80To132");
    s.lineFeedMode = a.value<bool>("lineFeedMode");
    s.smoothScroll = a.value<bool>("smoothScroll");
    s.hostCurrentDirectory = a.value<std::optional<std::string>>("hostCurrentDirectory");
    s.hostCurrentDocument = a.value<std::optional<std::string>>("hostCurrentDocument");
    s.mouseProtocol = a.value<MouseProtocolEncoding>("mouseProtocol");
    s.foregroundColor = a.value<Color>("foregroundColor");
    s.backgroundColor = a.value<Color>("backgroundColor");
    s.cursorColor = a.value<std::optional<Color>>("cursorColor");
    // Checkpoints written before the host's colours were kept have neither key.
    for (const auto& [key, member] : {std::pair{"hostForegroundColor", &s.hostForegroundColor},
                                      std::pair{"hostBackgroundColor", &s.hostBackgroundColor}})
        if (a.values.contains(key)) *member = a.value<std::optional<Color>>(key);
    // Without the key, the cursor style in the saved options stands in for the host's.
    s.hostCursorStyle = a.values.contains("hostCursorStyle")
                            ? a.value<CursorStyle>("hostCursorStyle")
                            : s.options.cursorStyle;
    s.reportedFocusState = a.value<bool>("reportedFocusState");
    s.mouseMode = a.value<MouseMode>("mouseMode");
    s.mouseShiftCapture = a.value<bool>("mouseShiftCapture");
    s.xtermTitleSetUtf = a.value<bool>("xtermTitleSetUtf");
    s.xtermTitleSetHex = a.value<bool>("xtermTitleSetHex");
    s.xtermTitleQueryUtf = a.value<bool>("xtermTitleQueryUtf");
    s.xtermTitleQueryHex = a.value<bool>("xtermTitleQueryHex");
    s.conformance = a.value<TerminalConformance>("conformance");
    s.terminalTitle = a.value<std::string>("terminalTitle");
    s.iconTitle = a.value<std::string>("iconTitle");
    s.terminalTitleStack = a.value<std::vector<std::string>>("terminalTitleStack");
    s.terminalIconStack = a.value<std::vector<std::string>>("terminalIconStack");
    s.lastBufferCol = a.value<std::int64_t>("lastBufferCol");
    s.alternate = a.value<bool>("alternate");
    // The parser state is a nested archive. It is decoded here, where a failure can still refuse
    // the checkpoint, and only moved into the parser later.
    s.parser = EscapeSequenceParser::decodeCheckpoint(a.value<TerminalCheckpointArchive>("parser"));
    const auto putback = a.value<std::vector<int>>("putback");
    // The list may be no longer than what the decoder can hold as an unfinished character; an
    // empty list is fine and means nothing was pending.
    requireCheckpoint(putback.size() <= checkpointMaxPutback);
    for (int byte : putback) {
        // A number such as 300 would wrap to 44 in the cast below and put a false byte into the
        // stream.
        requireCheckpoint(byte >= 0 && byte <= 255);
        s.putback.push_back(static_cast<std::uint8_t>(byte));
    }

    const auto characters = a.value<std::map<std::int32_t, std::string>>("characters");
    requireCheckpoint(characters.size() <= GraphemeTable::maxEntries);
    std::map<std::int32_t, std::u32string> clusters;
    for (const auto& [code, text] : characters) {
        // A code at or past lastCharIndex would be handed out again for another cluster.
        requireCheckpoint(code >= GraphemeTable::firstCode && code < lastCharIndex);
        // The text has to decode to exactly one grapheme cluster. An empty result refuses the
        // whole checkpoint, since cells may refer to this code.
        auto cluster = singleGraphemeCluster(text);
        requireCheckpoint(cluster.has_value());
        clusters.emplace_hint(clusters.end(), code, std::move(*cluster));
    }
    // lastCharIndex goes in with the entries so that the next new cluster gets that code, even
    // when the highest saved code lies lower.
    s.graphemes = GraphemeTable::fromEntries(std::move(clusters), lastCharIndex);
    s.eightBit = a.value<bool>("eightBit");
    s.synchronizedOutputActive = a.value<bool>("synchronizedOutputActive");

    // Both new buffers are given the attribute table of the terminal's present normal buffer, so
    // this has to run before applyCheckpoint replaces normalBuffer_.
    s.normal = std::make_unique<Buffer>(cols, rows, s.tabStopWidth, std::nullopt,
                                        s.currentBidiState, normalBuffer_->attributeTable());
    s.normal->restoreCheckpoint(normalCheckpoint);
    s.alt = std::make_unique<Buffer>(cols, rows, s.tabStopWidth, std::nullopt, s.currentBidiState,
                                     normalBuffer_->attributeTable());
    s.alt->restoreCheckpoint(altCheckpoint);
    // An alternate screen that holds no rows has not been shown since it was last cleared: it
    // stays without rows, to be filled when it is shown, as it would have been.
    if (altCheckpoint.lines.empty() && !s.alternate) s.alt->lines().setCount(0);

    applyCheckpoint(s);
}

// Installs the staged state without checking anything again, relying on restoreCheckpoint for
// that. The order matters: the old timeout goes first, then setup, the plain fields, the buffers,
// and last what depends on them.
void Terminal::applyCheckpoint(StagedCheckpoint& s) {
    // Nothing below reaches the delegate.
    const std::weak_ptr<TerminalDelegate> kept = delegate_;
    // The delegate is held weakly, so its lifetime is not extended, and is given back on the last
    // line. A new step belongs between the two and must not return early, or the terminal would be
    // left without its delegate.
    delegate_.reset();
    // A timeout still pending belongs to the state being replaced and could otherwise fire into
    // the restored one.
    if (cancelSynchronizedOutputTimeout_) {
        cancelSynchronizedOutputTimeout_();
        cancelSynchronizedOutputTimeout_ = nullptr;
    }
    synchronizedOutputActive_ = false;

    // setup runs with the new options in place but before the other assignments, so that the
    // checkpoint's values have the last word over whatever it sets.
    options_ = s.options;
    setup(true);

    cols_ = s.options.cols;
    rows_ = s.options.rows;
    // The restored width is the one to keep.
    widthBeforeColumnSwitch_.reset();
    tabStopWidth_ = s.tabStopWidth;
    applicationKeypad = s.applicationKeypad;
    applicationCursor = s.applicationCursor;
    reverseColors = s.reverseColors;
    keyboardModeNormal = s.keyboardModeNormal;
    keyboardModeAlt = s.keyboardModeAlt;
    sendFocus = s.sendFocus;
    currentBidiState = s.currentBidiState;
    bidiArrowKeySwap = s.bidiArrowKeySwap;
    savedBidiPrivateModes = s.savedBidiPrivateModes;
    cursorHidden = s.cursorHidden;
    originMode = s.originMode;
    marginMode = s.marginMode;
    insertMode = s.insertMode;
    wraparound = s.wraparound;
    bracketedPasteMode = s.bracketedPasteMode;
    alternateScrollMode = s.alternateScrollMode;
    charset = s.charset;
    gCharsets = s.gCharsets;
    gcharset = s.gcharset;
    reverseWraparound = s.reverseWraparound;
    curAttr_ = s.curAttr;
    // Reset along with curAttr_, so that nothing kept for the previous attribute is used with the
    // restored one.
    penCollections_.reset();
    eraseCollections_.reset();
    gLevel = s.gLevel;
    cursorBlink = s.cursorBlink;
    allow80To132 = s.allow80To132;
    lineFeedMode = s.lineFeedMode;
    smoothScroll = s.smoothScroll;
    installedColors = s.installedColors;
    defaultAnsiColors_ = s.defaultAnsiColors;
    ansiColors_ = s.ansiColors;
    hostCurrentDirectory = s.hostCurrentDirectory;
    hostCurrentDocument = s.hostCurrentDocument;
    mouseProtocol = s.mouseProtocol;
    // The palettes come back as saved, entries a program set included: the saved default
    // palette is the one generated from the saved base, foreground and background colours.
    foregroundColor = s.foregroundColor;
    backgroundColor = s.backgroundColor;
    cursorColor = s.cursorColor;
    configuredForeground_ = s.hostForegroundColor;
    configuredBackground_ = s.hostBackgroundColor;
    hostCursorStyle_ = s.hostCursorStyle;
    reportedFocusState = s.reportedFocusState;
    mouseMode = s.mouseMode;
    mouseShiftCapture = s.mouseShiftCapture;
    xtermTitleSetUtf = s.xtermTitleSetUtf;
    xtermTitleSetHex = s.xtermTitleSetHex;
    xtermTitleQueryUtf = s.xtermTitleQueryUtf;
    xtermTitleQueryHex = s.xtermTitleQueryHex;
    conformance = s.conformance;
    terminalTitle = std::move(s.terminalTitle);
    iconTitle = std::move(s.iconTitle);
    terminalTitleStack = std::move(s.terminalTitleStack);
    terminalIconStack = std::move(s.terminalIconStack);
    lastBufferCol = s.lastBufferCol;

    // From here until buffer_ is set again below, that plain pointer may refer to a buffer that is
    // gone, so nothing in between may use it.
    normalBuffer_ = std::move(s.normal);
    altBuffer_ = std::move(s.alt);
    // The staged buffers were built without the terminal's hook, so each needs it before any
    // output can scroll them.
    installScrollHook(*normalBuffer_);
    installScrollHook(*altBuffer_);
    normalBuffer_->tmuxPane = altBuffer_->tmuxPane = namesItselfTmux();
    // Selects the active screen from the saved flag. The refresh range below reads through buffer_
    // and so has to come later.
    buffer_ = s.alternate ? altBuffer_.get() : normalBuffer_.get();

    parser_.restoreCheckpoint(std::move(s.parser));
    // The next input byte continues the saved character: with E2 82 pending, a following AC
    // completes the euro sign.
    printDecoder_.restorePending(s.putback);
    graphemes_ = std::move(s.graphemes);
    // Cleared when the table is replaced, so that no cluster bound before the restore carries over
    // into the new codes.
    boundCluster_ = {};
    cc.send8bit = s.eightBit;
    synchronizedOutputActive_ = s.synchronizedOutputActive;
    // A restored synchronized output gets a fresh timeout, so that it cannot hold back display
    // indefinitely if the program never ends it. Nothing is scheduled when timeouts are turned
    // off.
    if (synchronizedOutputActive_ && synchronizedOutputTimeoutEnabled)
        scheduleSynchronizedOutputTimeout();

    // Marks the whole screen as changed, rows 0 to 23 for a 24-row terminal. The scroll-invariant
    // range counts buffer lines instead, so it covers the rows above the screen too.
    refreshStart_ = 0;
    refreshEnd_ = rows_ - 1;
    scrollInvariantRefreshStart_ = 0;
    scrollInvariantRefreshEnd_ = buffer_->lines().count() - 1;
    // Placements name rows the checkpoint does not hold.
    clearAllKittyImages();
    // A transfer or placement begun before the restore must not be finished by output that belongs
    // to the restored state.
    kittyGraphicsState.pending.reset();
    kittyPlacementContext.reset();
    delegate_ = kept;
}

}  // namespace corvane::termloom
