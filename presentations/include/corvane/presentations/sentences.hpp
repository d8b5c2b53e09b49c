// Every sentence this library shows a person or an agent's model, in this computer's words.
// Record keys, wire values and error codes are not here. Each sentence is the key of its text in
// the table named beside its group: callers show it as localized(table, key, values…), which
// fills in its "%lld" and "%@" placeholders in order.
#pragma once

#include <string_view>

namespace corvane::presentations::sentences {

// The library's own table, and the app's table that the captions on a slide are looked up in.
inline constexpr std::string_view table = "CorvanePresentations";
inline constexpr std::string_view appTable = "Localizable";

// Captions drawn on a slide in place of what it cannot show (looked up in appTable).
inline constexpr std::string_view diagramNotDrawn = "The computer has not drawn this diagram.";
inline constexpr std::string_view blockUnsupported = "Unsupported %@ block";
inline constexpr std::string_view chartDataMissing = "Chart data is missing";
inline constexpr std::string_view tableDataMissing = "Table data is missing";
inline constexpr std::string_view pictureMissing = "Missing %@";

// A chart's or table's source line under it (looked up in table).
inline constexpr std::string_view dataSource = "Source: %@";
inline constexpr std::string_view dataAsOf = "as of %@";

// Slide problems: what drawing a slide tells the deck's author (looked up in table).
inline constexpr std::string_view slideTooTall =
    "The slide is %lld%% taller than the canvas; shorten it or split it.";
inline constexpr std::string_view diagramLabelsTooSmall =
    "A diagram's smallest label is %lld px on the slide (%lld keeps it readable): it is too wide; "
    "lay it out narrower (such as direction: down) or split it.";
inline constexpr std::string_view pictureTooManyPixels =
    "“%@” has more than 64 million pixels; save it smaller.";
inline constexpr std::string_view pictureTooLargeToDecode =
    "“%@” takes more memory to decode than a slide allows; save it smaller.";
inline constexpr std::string_view pictureKindUnreadable =
    "“%@” is a kind of picture this computer cannot read; save it as PNG, JPEG or GIF.";
inline constexpr std::string_view pictureUnreadable =
    "“%@” holds no picture that can be read; save it as PNG, JPEG or GIF.";
inline constexpr std::string_view glyphsMissing =
    "No installed font has %@ of this slide's text, so it shows as boxes; install a font that "
    "covers it.";

}  // namespace corvane::presentations::sentences
