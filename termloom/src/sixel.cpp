// Sixel decoding: a sizing pass over the sixels, then a drawing pass into the bitmap.
#include "corvane/termloom/sixel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

namespace {

// Arithmetic on numbers taken from the data stops at this ceiling, so a huge repeat count still
// compares as too large instead of wrapping to a negative position.
constexpr std::int64_t saturated = std::numeric_limits<std::int64_t>::max();

// Overflow is taken to be upward, which holds as long as both operands are zero or more; the
// columns, rows and counts passed here are.
std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? saturated : sum;
}

bool isDigit(std::uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

// Digits from `at`, saturating; `at` moves past them.
std::int64_t readNumber(ByteView data, std::size_t& at) {
    std::int64_t value = 0;
    while (at < data.size() && isDigit(data[at])) {
        const int digit = data[at] - '0';
        // The limit is tested before multiplying, because signed overflow is undefined. Once
        // saturated, the value stays there however many digits follow.
        value = value > (saturated - digit) / 10 ? saturated : value * 10 + digit;
        ++at;
    }
    return value;
}

// The numbers of a colour command after the "#" at `at`; `at` moves past what was read.
std::vector<std::int64_t> readParameters(ByteView data, std::size_t& at) {
    std::vector<std::int64_t> parameters;
    std::size_t position = at + 1;
    // For "#1;2;100;0;0" this collects 1, 2, 100, 0 and 0. A semicolon is consumed only together
    // with a digit after it, so in "#5;~" the position stays on the semicolon, which walkRun then
    // skips.
    while (true) {
        std::size_t start = position;
        if (start < data.size() && data[start] == ';') ++start;
        if (start >= data.size() || !isDigit(data[start])) break;
        std::size_t end = start;
        const std::int64_t value = readNumber(data, end);
        // A number that runs to the very end of the data may be incomplete.
        if (end == data.size()) break;
        parameters.push_back(value);
        position = end;
    }
    at = position;
    return parameters;
}

// Percentages outside 0 to 100 are clamped and the result is rounded down, so 50 gives 127.
std::uint32_t percentChannel(double value) {
    const double clamped = std::clamp(value, 0.0, 100.0);
    return static_cast<std::uint32_t>(std::floor(clamped * 255 / 100));
}

// Returns 24 bits without alpha. Sixel hue 0 is blue, while the sector formula starts at red,
// hence the turn by 240: hue 120 becomes 0, and with lightness 50 and saturation 100 the result is
// 0xFF0000.
std::uint32_t hlsToRgb(std::int64_t hue, std::int64_t lum, std::int64_t sat) {
    if (sat == 0) {
        const std::uint32_t grey = percentChannel(static_cast<double>(lum));
        return grey << 16 | grey << 8 | grey;
    }
    const std::int64_t h = (hue + 240) % 360;
    const double l = static_cast<double>(lum);
    // Half the spread between the strongest and weakest channel, in percent. Lightness 50 with
    // saturation 100 gives 50, so max is 100 and min is 0.
    const double c = (1 - std::fabs(2 * l / 100 - 1)) * static_cast<double>(sat) * 0.5;
    const double max = l + c;
    const double min = l - c;
    const double d = max - min;
    const double hd = static_cast<double>(h);
    double r = 0;
    double g = 0;
    double b = 0;
    switch (h / 60) {
        case 0:
            r = max;
            g = min + (hd / 60) * d;
            b = min;
            break;
        case 1:
            r = min + ((120 - hd) / 60) * d;
            g = max;
            b = min;
            break;
        case 2:
            r = min;
            g = max;
            b = min + ((hd - 120) / 60) * d;
            break;
        case 3:
            r = min;
            g = min + ((240 - hd) / 60) * d;
            b = max;
            break;
        case 4:
            r = min + ((hd - 240) / 60) * d;
            g = min;
            b = max;
            break;
        default:
            r = max;
            g = min;
            b = min + ((360 - hd) / 60) * d;
            break;
    }
    // Channels drop to whole percents before scaling, so 33.9 counts as 33 and becomes 84.
    auto channel = [](double v) { return percentChannel(std::trunc(v)); };
    return channel(r) << 16 | channel(g) << 8 | channel(b);
}

// Expects register, colour space and three components, and stores red in the top byte down to an
// opaque alpha in the lowest. With fewer than five numbers, or a space other than 1 (HLS) or 2
// (RGB), the palette is unchanged.
void updatePaletteEntry(std::map<std::int64_t, std::uint32_t>& palette,
                        const std::vector<std::int64_t>& p) {
    if (p.size() < 5) return;
    if (p[1] == 2) {
        palette[p[0]] = percentChannel(static_cast<double>(p[2])) << 24 |
                        percentChannel(static_cast<double>(p[3])) << 16 |
                        percentChannel(static_cast<double>(p[4])) << 8 | 0xFF;
    } else if (p[1] == 1) {
        // Clamping first also keeps a saturated hue from overflowing when hlsToRgb adds 240.
        const std::int64_t hue = std::clamp<std::int64_t>(p[2], 0, 360);
        const std::int64_t lum = std::clamp<std::int64_t>(p[3], 0, 100);
        const std::int64_t sat = std::clamp<std::int64_t>(p[4], 0, 100);
        palette[p[0]] = hlsToRgb(hue, lum, sat) << 8 | 0xFF;
    }
}

// Walks one run of sixel data (up to the next "#"), calling `sixel(value, count)` for every
// sixel character with its repeat count and keeping the column and band in `x` and `y`.
template <class Sixel>
std::size_t walkRun(ByteView data, std::size_t at, std::int64_t& x, std::int64_t& y,
                    std::int64_t& maxX, Sixel&& sixel) {
    // A count applies to the next sixel character only and is local to the run, so a "#" in
    // between discards it.
    std::int64_t repeat = 1;
    while (at < data.size() && data[at] != SixelDcsHandler::poundChar) {
        const std::uint8_t byte = data[at];
        if (byte == '!') {
            std::size_t digits = at + 1;
            if (digits < data.size() && isDigit(data[digits])) {
                repeat = readNumber(data, digits);
                at = digits;
                continue;
            }
        } else if (byte == '$') {
            maxX = std::max(maxX, x);
            x = 0;
        } else if (byte == '-') {
            // A band is six pixels high, one for each bit of a sixel.
            y = addSaturating(y, 6);
            maxX = std::max(maxX, x);
            x = 0;
        } else if (byte >= 0x3F && byte <= 0x7E) {
            // The character minus 0x3F is a six-bit column with the lowest bit on top: "@" sets
            // the top pixel and "~" all six. A count of zero draws nothing and does not advance.
            // The callback runs before x moves, so it sees the first column.
            if (repeat > 0) sixel(byte - 0x3F, repeat);
            x = addSaturating(x, repeat);
            repeat = 1;
        }
        ++at;
    }
    return at;
}

}  // namespace

// Both passes parse the data in the same way, so the size found by the first fits what the second
// draws. Data without a "#" gives a bitmap of 0 by 0, while a side above maxSide gives nullopt.
std::optional<SixelBitmap> decodeSixel(ByteView data, std::span<const Color> defaultColors) {
    std::size_t start = 0;
    while (start < data.size() && data[start] != SixelDcsHandler::poundChar)
        ++start;

    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t maxX = 0;
    std::int64_t maxY = 0;
    for (std::size_t at = start; at < data.size();) {
        if (data[at] == SixelDcsHandler::poundChar) {
            // A "#" without a usable number ends the decoding, and the drawing pass stops at the
            // same place.
            if (readParameters(data, at).empty()) break;
            continue;
        }
        const std::size_t next = walkRun(data, at, x, y, maxX, [&](int value, std::int64_t) {
            // Only set bits count towards the height: a sixel of value 1 in the band at row 6
            // raises maxY to 7, not 12.
            for (int bit = 0; bit < 6; ++bit)
                if (value & (1 << bit)) maxY = std::max(maxY, addSaturating(y, bit + 1));
        });
        if (next == at) break;
        at = next;
    }
    // The last line may end without "$" or "-", so its width has not been recorded yet.
    maxX = std::max(maxX, x);
    // This has to come before the allocation, since it bounds the product of the sides.
    if (maxX > SixelDcsHandler::maxSide || maxY > SixelDcsHandler::maxSide) return std::nullopt;

    SixelBitmap bitmap{Bytes(static_cast<std::size_t>(maxX * maxY * 4)), maxX, maxY};
    std::map<std::int64_t, std::uint32_t> palette;
    std::int64_t reg = 0;
    x = 0;
    y = 0;
    std::int64_t ignoredMaxX = 0;
    for (std::size_t at = start; at < data.size();) {
        if (data[at] == SixelDcsHandler::poundChar) {
            auto parameters = readParameters(data, at);
            if (parameters.empty()) break;
            // Defining a colour also selects its register for the sixels that follow.
            reg = parameters[0];
            if (parameters.size() > 1) updatePaletteEntry(palette, parameters);
            continue;
        }
        // A register that is neither defined in the data nor covered by the default colours draws
        // with alpha 0. Default components lose their low 8 bits to fit a byte.
        std::uint32_t color = 0;
        if (auto found = palette.find(reg); found != palette.end())
            color = found->second;
        else if (reg >= 0 && reg < static_cast<std::int64_t>(defaultColors.size()))
            color = std::uint32_t{static_cast<std::uint8_t>(defaultColors[reg].red >> 8)} << 24 |
                    std::uint32_t{static_cast<std::uint8_t>(defaultColors[reg].green >> 8)} << 16 |
                    std::uint32_t{static_cast<std::uint8_t>(defaultColors[reg].blue >> 8)} << 8 |
                    0xFF;
        const std::uint8_t rgba[4] = {
            static_cast<std::uint8_t>(color >> 24), static_cast<std::uint8_t>(color >> 16),
            static_cast<std::uint8_t>(color >> 8), static_cast<std::uint8_t>(color)};
        const std::size_t next =
            walkRun(data, at, x, y, ignoredMaxX, [&](int value, std::int64_t count) {
                // x is the first column of the run; columns beyond the bitmap draw nothing.
                const std::int64_t last = std::min(addSaturating(x, count), maxX);
                if (x >= last) return;
                for (int bit = 0; bit < 6; ++bit) {
                    if (!(value & (1 << bit))) continue;
                    const std::int64_t row = addSaturating(y, bit);
                    if (row >= maxY) break;
                    // Pixels lie row by row at four bytes each: in a bitmap 10 wide, row 2 and
                    // column 3 start at byte 92.
                    std::uint8_t* p = bitmap.pixels.data() + (row * maxX + x) * 4;
                    for (std::int64_t column = x; column < last; ++column, p += 4)
                        std::memcpy(p, rgba, 4);
                }
            });
        if (next == at) break;
        at = next;
    }
    return bitmap;
}

void SixelDcsHandler::hook(ByteView, std::span<const int>, std::uint8_t) {
    data_.clear();
    overflowed_ = false;
}

// Data may arrive in several pieces. Once the total would pass maxDataBytes the whole image is
// given up, and later pieces are ignored until the next hook().
void SixelDcsHandler::put(ByteView data) {
    if (overflowed_) return;
    if (data_.size() + data.size() > maxDataBytes) {
        overflowed_ = true;
        // Swapping with an empty buffer gives the memory back, which clear() need not do.
        Bytes().swap(data_);
        return;
    }
    data_.insert(data_.end(), data.begin(), data.end());
}

void SixelDcsHandler::unhook() {
    if (overflowed_) return;
    auto bitmap = decodeSixel(data_, terminal_.defaultAnsiColors());
    // The bitmap has its own pixels, so the raw data can go before the delegate is called.
    Bytes().swap(data_);
    if (!bitmap) return;
    if (auto delegate = terminal_.delegate())
        delegate->createImageFromBitmap(terminal_, bitmap->pixels, static_cast<int>(bitmap->width),
                                        static_cast<int>(bitmap->height));
}

}  // namespace corvane::termloom
