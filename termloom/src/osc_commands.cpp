// Operating-system commands: palette and dynamic colours with their queries, the announced
// directory and document, the clipboard, notifications, progress reports and the OSC 1337
// family. Everything leaving the terminal goes through the delegate; query answers go through
// sendResponse, framed by OSC ... ST (never BEL).
#include <unistd.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "corvane/platform/url.hpp"
#include "corvane/platform/utf8.hpp"
#include "corvane/termloom/terminal.hpp"
#include "terminal_internal.hpp"

namespace corvane::termloom {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would compare as negative and pass for
// ASCII.
bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The parts are views into the text and live no longer than it does. With keepEmpty, "a;;b" gives
// three parts and an empty text gives one empty part; without it they give two and none.
std::vector<std::string_view> split(std::string_view text, bool keepEmpty) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(';', start);
        const std::string_view part = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) break;
        // After a trailing semicolon start equals the text's size, which find and substr both
        // accept; the last part is then empty.
        start = end + 1;
    }
    return parts;
}

// A decimal integer with an optional sign; values beyond the int range saturate.
std::optional<std::int64_t> parseSigned(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A lone sign is no number.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Saturating at each digit, not once at the end, keeps value * 10 far inside 64 bits
        // however long the digit string is.
        value = std::min<std::int64_t>(value * 10 + (c - '0'), INT_MAX);
    }
    return negative ? -value : value;
}

// Decimal digits only.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    // parseSigned would take a leading sign, so it is turned away here; the digits themselves are
    // checked there.
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    return parseSigned(text);
}

std::string localHostName() {
    // Zero-filled and one byte larger than the length passed on, so the name stays terminated even
    // when it is cut short. On failure the result is empty, and validatedHostPath then accepts no
    // named host but "localhost".
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

// ---- values handed to the owner ------------------------------------------------------------

std::optional<ProgressReport> parseProgressReport(ByteView payload) {
    // Expects "4;state" or "4;state;progress", with further parts ignored. "4;1;50" gives the
    // state numbered 1 with progress 50.
    const std::string_view text = asText(payload);
    if (!isAscii(text)) return std::nullopt;
    const auto parts = split(text, true);
    if (parts.size() < 2 || parts[0] != "4") return std::nullopt;
    // Exactly one digit from 0 to 4, which keeps the cast below within the states the protocol
    // numbers; "04" is refused.
    if (parts[1].size() != 1 || parts[1][0] < '0' || parts[1][0] > '4') return std::nullopt;
    // Built in place in the result: copying a report whose progress is unset reads the unset
    // byte, which g++ warns of.
    std::optional<ProgressReport> result(std::in_place);
    ProgressReport& report = *result;
    report.state = static_cast<ProgressReportState>(parts[1][0] - '0');
    if (parts.size() > 2 && !parts[2].empty()) {
        // Text that is no number voids the whole report, while a number out of range is clamped:
        // 150 becomes 100 and -5 becomes 0.
        const auto value = parseSigned(parts[2]);
        if (!value) return std::nullopt;
        report.progress = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*value, 0, 100));
    } else if (report.state == ProgressReportState::set) {
        // A set report without a number counts as 0; the other states keep progress unset, so the
        // receiver can tell "none given" from 0.
        report.progress = 0;
    }
    // Done last so that a number sent along with a removal is dropped.
    if (report.state == ProgressReportState::remove) report.progress.reset();
    return result;
}

// Reads "50%", "120px" or a bare "10" for cells. What does not parse or lies out of range falls
// back to automatic and is not clamped: "0px", "200" and "auto" all end there.
ImageSizeRequest parseImageDimension(std::optional<std::string_view> value) {
    if (!value) return ImageSizeRequest::automatic();
    std::string_view text = *value;
    auto numberWithin = [](std::string_view digits, std::int64_t high) -> std::optional<int> {
        const auto n = parseSigned(digits);
        if (!n || *n < 1 || *n > high) return std::nullopt;
        return static_cast<int>(*n);
    };
    if (text.ends_with('%')) {
        if (auto n = numberWithin(text.substr(0, text.size() - 1), 100))
            return ImageSizeRequest::percent(*n);
    } else if (text.ends_with("px")) {
        if (auto n = numberWithin(text.substr(0, text.size() - 2), 4095))
            return ImageSizeRequest::pixels(*n);
    } else if (auto n = numberWithin(text, 199)) {
        return ImageSizeRequest::cells(*n);
    }
    return ImageSizeRequest::automatic();
}

std::optional<std::string> validatedHostPath(std::string_view announced,
                                             std::string_view localHost) {
    // Bounds the work before decoding; the factor 3 allows for a percent escape taking three bytes
    // for one.
    if (announced.size() > 3 * maximumHostPathBytes) return std::nullopt;
    std::string_view path = announced;
    if (announced.starts_with("file://")) {
        const std::string_view rest = announced.substr(7);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        // A path on another machine means nothing here. The host may be absent, "localhost" or
        // this machine's name, compared exactly; with the local name unknown, other names are
        // refused.
        if (!host.empty() && host != "localhost" && (localHost.empty() || host != localHost))
            return std::nullopt;
        path = rest.substr(slash);
        // A query or fragment names no file.
        if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    }
    if (!path.starts_with('/')) return std::nullopt;
    auto decoded = announced.starts_with("file://") ? url::percentDecoded(path)
                                                    : std::optional<std::string>(path);
    // Size, encoding, control characters and segments are checked on the decoded bytes, since an
    // escape can hide each of them: "%2e%2e" is ".." only after decoding.
    if (!decoded || decoded->size() > maximumHostPathBytes || !utf8::isValid(*decoded))
        return std::nullopt;
    for (char c : *decoded)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    // Starts behind the leading slash. Dot segments are refused, not resolved: "/a/../b" gives
    // nothing, while "/a/" passes with an empty last segment.
    std::size_t start = 1;
    while (start <= decoded->size()) {
        // When no slash follows, find gives npos and the minimum turns it into the end of the
        // path; start then moves past the size and ends the loop.
        const std::size_t end = std::min(decoded->find('/', start), decoded->size());
        const std::string_view segment(decoded->data() + start, end - start);
        if (segment == "." || segment == "..") return std::nullopt;
        start = end + 1;
    }
    return decoded;
}

// ---- delegate defaults ------------------------------------------------------------------------

void TerminalDelegate::setForegroundColor(Terminal& source, Color color) {
    // Writes the field directly. Calling Terminal::setForegroundColor from here would run the
    // setter again from inside its own notification.
    source.foregroundColor = color;
}
void TerminalDelegate::setBackgroundColor(Terminal& source, Color color) {
    source.backgroundColor = color;
}
std::pair<Color, Color> TerminalDelegate::getColors(Terminal& source) {
    // Foreground first: oscSetColors unpacks the pair in this order to answer colour queries.
    return {source.foregroundColor, source.backgroundColor};
}

// ---- colour members ---------------------------------------------------------------------------

void Terminal::setForegroundColor(Color color) {
    foregroundColor = color;
    // A delegate may answer the notification by calling this setter again. The nested call stores
    // its colour and returns here, which stops the recursion; the outer call then goes on with
    // whatever colour is stored.
    if (settingFgColor_) return;
    settingFgColor_ = true;
    if (auto d = delegate()) d->setForegroundColor(*this, foregroundColor);
    settingFgColor_ = false;
    if (options_.ansi256PaletteStrategy != Ansi256PaletteStrategy::xterm) {
        // Runs after the delegate has been told, so a colour it changed in that call is already in
        // place. colorChanged gets no index here, unlike the single-entry changes of OSC 4 and OSC
        // 104.
        rebuildAnsiPalette();
        if (auto d = delegate()) d->colorChanged(*this, std::nullopt);
    }
}

void Terminal::setBackgroundColor(Color color) {
    backgroundColor = color;
    // Same guard as in setForegroundColor, with its own flag so that a foreground change from
    // within the delegate still runs in full.
    if (settingBgColor_) return;
    settingBgColor_ = true;
    if (auto d = delegate()) d->setBackgroundColor(*this, backgroundColor);
    settingBgColor_ = false;
    if (options_.ansi256PaletteStrategy != Ansi256PaletteStrategy::xterm) {
        rebuildAnsiPalette();
        if (auto d = delegate()) d->colorChanged(*this, std::nullopt);
    }
}

void Terminal::setCursorColor(std::optional<Color> color) {
    // No value means the cursor has no colour of its own; a query for it is then answered with the
    // foreground.
    cursorColor = color;
    if (settingCursorColor_) return;
    settingCursorColor_ = true;
    if (auto d = delegate()) d->setCursorColor(*this, cursorColor);
    settingCursorColor_ = false;
}

namespace {

std::string oscIntroducer(const Terminal& terminal) {
    // The single byte 0x9D is the 8-bit form of ESC ], chosen by the same setting that selects the
    // 8-bit mouse reports.
    return terminal.cc.send8bit ? "\x9d" : "\x1b]";
}

}  // namespace

// ---- OSC 4, 10-12, 104 ------------------------------------------------------------------------

void Terminal::oscChangeOrQueryColorIndex(ByteView data) {
    // The payload is a run of "index;spec" pairs, handled left to right. A missing semicolon or
    // bad index stops the run, as the pairs after it can no longer be told apart; changes already
    // made stay.
    const std::string_view text = asText(data);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t semicolon = text.find(';', pos);
        if (semicolon == std::string_view::npos) return;
        const auto index = parseDecimal(text.substr(pos, semicolon - pos));
        if (!index || *index > 255) return;
        const std::size_t spec = semicolon + 1;
        if (spec < text.size() && text[spec] == '?') {
            sendResponse(oscIntroducer(*this) + "4;" + std::to_string(*index) + ";" +
                         ansiColors_[static_cast<std::size_t>(*index)].formatAsXcolor() +
                         oscReplyEnd());
            // Steps over "?" and its separator, so "1;?;2;?" yields two answers.
            pos = spec + 1;
            if (pos < text.size() && text[pos] == ';') ++pos;
            continue;
        }
        const std::size_t end = std::min(text.find(';', spec), text.size());
        // A spec that does not parse costs only its own pair; the loop goes on behind it.
        if (auto color = Color::parseColor(data.subspan(spec, end - spec))) {
            ansiColors_[static_cast<std::size_t>(*index)] = *color;
            if (auto d = delegate()) d->colorChanged(*this, static_cast<int>(*index));
        }
        pos = end + 1;
    }
}

void Terminal::oscSetColors(ByteView data, int startAt) {
    // Dropping empty parts is what makes part[0] below valid.
    const auto parts = split(asText(data), false);
    const auto d = delegate();
    // Read once before the loop, so queries are answered with the colours from before this
    // command's own changes.
    const auto [foreground, background] =
        d ? d->getColors(*this) : std::pair{foregroundColor, backgroundColor};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Consecutive specs run on through foreground, background and cursor: with startAt 1, two
        // specs set the background and then the cursor. Specs past the cursor are ignored.
        const std::size_t target = static_cast<std::size_t>(startAt) + i;
        if (target > 2) continue;
        const std::string_view part = parts[i];
        if (part[0] == '?') {
            const Color color = target == 0   ? foreground
                                : target == 1 ? background
                                              : cursorColor.value_or(foreground);
            // 10 + target gives back the OSC number of the colour: 10, 11 or 12.
            sendResponse(oscIntroducer(*this) + std::to_string(10 + target) + ";" +
                         color.formatAsXcolor() + oscReplyEnd());
            continue;
        }
        const auto color = Color::parseColor(asBytes(part));
        // The bad spec still uses up its position, so the next one keeps its target.
        if (!color) continue;
        // The host's colours are kept from before the program's first change, for OSC 110/111.
        if (target == 0 && !configuredForeground_) configuredForeground_ = foregroundColor;
        if (target == 1 && !configuredBackground_) configuredBackground_ = backgroundColor;
        applyDynamicColor(target, *color);
    }
}

void Terminal::applyDynamicColor(std::size_t target, Color color) {
    // Targets count from OSC 10: 0 is the foreground, 1 the background, and others fall to the
    // cursor.
    const auto d = delegate();
    switch (target) {
        case 0:
            setForegroundColor(color);
            if (d) d->setForegroundColor(*this, color);
            break;
        case 1:
            setBackgroundColor(color);
            if (d) d->setBackgroundColor(*this, color);
            break;
        default:
            setCursorColor(color);
            if (d) d->setCursorColor(*this, color);
            break;
    }
}

void Terminal::oscResetDynamicColor(std::size_t target) {
    std::optional<Color>& configured = target == 0 ? configuredForeground_ : configuredBackground_;
    // Nothing to put back while the program changed nothing.
    if (!configured) return;
    const Color color = *configured;
    // The colour is copied out first because this clears the field that the reference names.
    // Clearing lets the next change save the host's colour anew: with white configured, red then
    // blue keeps white saved, and the reset brings white back.
    configured.reset();
    applyDynamicColor(target, color);
}

void Terminal::oscResetColor(ByteView data) {
    if (data.empty()) {
        resetAllColors();
        return;
    }
    const std::string_view text = asText(data);
    if (!isAscii(text)) return;
    for (const std::string_view part : split(text, false)) {
        const std::int64_t index = parseSigned(part).value_or(0);
        // An index outside the palette is skipped and the rest still apply, where OSC 4 would
        // stop.
        if (index < 0 || index > 255) continue;
        const auto slot = static_cast<std::size_t>(index);
        ansiColors_[slot] = defaultAnsiColors_[slot];
        if (auto d = delegate()) d->colorChanged(*this, static_cast<int>(index));
    }
}

// ---- OSC 6, 7 ---------------------------------------------------------------------------------

namespace {

// The payload as text when it is valid UTF-8 (which takes in ASCII).
std::optional<std::string> announcedText(ByteView data) {
    std::string text(asText(data));
    if (!utf8::isValid(text)) return std::nullopt;
    return text;
}

}  // namespace

void Terminal::oscSetCurrentDirectory(ByteView data) {
    const auto d = delegate();
    // Asked before anything is stored, so a refusal leaves the earlier directory in place.
    if (!d || !d->isProcessTrusted(*this)) return;
    auto text = announcedText(data);
    if (!text) return;
    // Kept as announced; host and path are judged later, in hostCurrentDirectoryPath. The field is
    // set before the delegate is told, so it can read the new value.
    hostCurrentDirectory = std::move(text);
    d->hostCurrentDirectoryUpdated(*this);
}

void Terminal::oscSetCurrentDocument(ByteView data) {
    const auto d = delegate();
    if (!d || !d->isProcessTrusted(*this)) return;
    auto text = announcedText(data);
    if (!text) return;
    hostCurrentDocument = std::move(text);
    d->hostCurrentDocumentUpdated(*this);
}

std::optional<std::string> Terminal::hostCurrentDirectoryPath() const {
    if (!hostCurrentDirectory) return std::nullopt;
    // Worked out afresh at each call, so the host name in the URL is compared with the machine's
    // present name.
    return validatedHostPath(*hostCurrentDirectory, localHostName());
}

std::optional<std::string> Terminal::hostCurrentDocumentPath() const {
    if (!hostCurrentDocument) return std::nullopt;
    return validatedHostPath(*hostCurrentDocument, localHostName());
}

// ---- OSC 52, 777, 9, 1337 ---------------------------------------------------------------------

void Terminal::oscClipboard(ByteView data) {
    // "c;aGk=" copies "hi", and "c;?" asks for the clipboard.
    const std::string_view text = asText(data);
    const std::size_t semicolon = text.find(';');
    if (semicolon == std::string_view::npos) return;
    std::string targets(text.substr(0, semicolon));
    // The selection names serve only to be echoed in the answer; the delegate is not given them.
    if (targets.empty() || !isAscii(targets)) targets = "c";
    const std::string_view content = text.substr(semicolon + 1);
    const auto d = delegate();
    if (!d) return;
    if (content == "?") {
        // A read that is refused, or finds the clipboard empty, is answered with no data, so
        // that the program does not wait out a time-out of its own.
        const auto bytes = d->clipboardRead(*this);
        sendResponse(oscIntroducer(*this) + "52;" + targets + ";" +
                     (bytes ? base64Encode(*bytes) : std::string()) + oscReplyEnd());
        return;
    }
    // Content that is not valid base64 leaves the clipboard alone.
    if (auto bytes = base64Decode(content)) d->clipboardCopy(*this, *bytes);
}

void Terminal::oscNotification(ByteView data) {
    const std::string_view text = asText(data);
    if (!utf8::isValid(text)) return;
    const auto parts = split(text, true);
    if (parts.size() < 3 || parts[0] != "notify") return;
    // The two added bytes are the semicolons after "notify" and the title. Slicing the text, not
    // taking parts[2], keeps semicolons in the body: in "notify;Hi;a;b" the body starts at 6 + 2 +
    // 2 = 10 and is "a;b".
    const std::size_t bodyStart = parts[0].size() + parts[1].size() + 2;
    if (auto d = delegate()) d->notify(*this, parts[1], text.substr(bodyStart));
}

bool Terminal::oscProgressReport(ByteView data) {
    const auto report = parseProgressReport(data);
    // False tells the caller that the payload is no progress report; a valid one counts as handled
    // even without a delegate.
    if (!report) return false;
    if (auto d = delegate()) d->progressReport(*this, *report);
    return true;
}

namespace {

// "key=value;key=value": a later key replaces an earlier one; reading stops at a segment
// without "=" or one that is not UTF-8.
std::map<std::string, std::string, std::less<>> parseKeyValues(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    for (const std::string_view segment : split(text, true)) {
        const std::size_t equals = segment.find('=');
        if (equals == std::string_view::npos || !utf8::isValid(segment)) break;
        // The first "=" divides, so a value may hold more of them: "a=b=c" stores "b=c" under "a".
        values[std::string(segment.substr(0, equals))] = std::string(segment.substr(equals + 1));
    }
    return values;
}

}  // namespace

void Terminal::osciTerm2(ByteView data) {
    // An inline image looks like "File=inline=1;width=50%:" followed by base64. Other keys, and
    // files not marked inline, go to iTermContent with the payload whole.
    const std::string_view text = asText(data);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = text.substr(0, equals);
    if (!utf8::isValid(key)) return;
    const auto d = delegate();
    if (key != "File") {
        if (d) d->iTermContent(*this, data);
        return;
    }
    // The first colon ends the arguments; without one there is no image data and the command is
    // dropped.
    const std::size_t colon = text.find(':', equals + 1);
    if (colon == std::string_view::npos) return;
    const auto values = parseKeyValues(text.substr(equals + 1, colon - equals - 1));
    // The views returned point into values, which stays alive until createImage has returned.
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
    // An absent key compares unequal to "1" too, so leaving out inline means not inline.
    if (value("inline") != "1") {
        if (d) d->iTermContent(*this, data);
        return;
    }
    const auto image = base64Decode(text.substr(colon + 1));
    if (!image) return;
    // The aspect ratio is kept unless the program says otherwise; a value other than "1" turns
    // that off.
    const auto preserve = value("preserveAspectRatio");
    if (d)
        d->createImage(*this, *image, parseImageDimension(value("width")),
                       parseImageDimension(value("height")), !preserve || *preserve == "1");
}

}  // namespace corvane::termloom
