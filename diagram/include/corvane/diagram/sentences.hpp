// Every sentence this library shows a person or an agent's model, in this computer's words.
// Record keys, wire values and error codes are not here. The diagram program's problems reach
// the deck's author through the slide checks; a refusal of a picture is the end of a sentence
// that begins with the picture's name.
#pragma once

#include <string>
#include <string_view>

namespace corvane::diagram::sentences {

// The request: what the program says when it cannot take one.
inline constexpr std::string_view unreadableRequest =
    "The diagram request could not be read or is larger than 1 MiB.";
inline constexpr std::string_view invalidRequest = "The diagram request is not valid JSON.";

// Drawing: why a diagram was not drawn.
// `quotedName` is the engine's name in quotation marks.
std::string layoutEngineUnavailable(std::string_view quotedName);
std::string layoutTookTooLong(int seconds);
std::string layoutFailed(std::string_view message);
std::string measurerDidNotStart(std::string_view why);
std::string diagramNotDrawn(std::string_view why);
std::string folderUnreadable(std::string_view folder);

// Icons: why an icon a diagram names is not embedded ("The icon " + name + refusal).
inline constexpr std::string_view iconGivenAsDataUrl = "given as a data URL";
inline constexpr std::string_view iconNotImage = " is not an image.";
inline constexpr std::string_view iconIsWebAddress =
    " is a web address; save it in the deck folder and name that file.";
inline constexpr std::string_view iconNotInDeckFolder = " is not a file in the deck folder.";
inline constexpr std::string_view iconTooLarge = " cannot be embedded.";
std::string iconRefused(std::string_view name, std::string_view refusal);

// Pictures: the ends of the sentences that say why a picture is not embedded.
inline constexpr std::string_view pictureTooManyPixels =
    " has more than 64 million pixels; save it smaller.";
inline constexpr std::string_view pictureTooLargeToDecode =
    " takes more memory to decode than a slide allows; save it smaller.";
inline constexpr std::string_view pictureKindUnreadable =
    " is a kind of picture this computer cannot read; save it as PNG, JPEG or GIF.";
inline constexpr std::string_view pictureUnreadable =
    " holds no picture that can be read; save it as PNG, JPEG or GIF.";
// The refusal of an SVG that cannot be read as XML, which nothing could draw either.
inline constexpr std::string_view unreadableSvg = " holds no SVG that can be read.";
inline constexpr std::string_view svgNestedTooDeeply =
    " names SVGs within SVGs too deeply; save it flatter.";
// An SVG whose own picture, given as a data URL or named by `reference`, is refused.
std::string dataUrlPictureRefused(std::string_view refusal);
std::string namedPictureRefused(std::string_view reference, std::string_view refusal);

// SVG pictures drawn for a slide on their own.
inline constexpr std::string_view svgNotInFolder = "The SVG picture is not a file in its folder.";
inline constexpr std::string_view svgTooLarge =
    "The SVG picture is larger than 64 MiB; save it smaller.";
inline constexpr std::string_view svgNotDrawn = "The SVG file could not be drawn.";
std::string svgPictureRefused(std::string_view refusal);

}  // namespace corvane::diagram::sentences
