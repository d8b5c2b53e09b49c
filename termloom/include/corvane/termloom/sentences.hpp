// Every sentence this library shows a person, in this computer's words: the terminal view's find
// bar and its failures. Record keys, wire values and error codes are not here: the replies to
// the kitty graphics protocol ("ENOENT: image not found", …) are read by the program in the
// terminal, which matches their codes. Sentences that take values are functions
// (termloom/src/sentences.cpp).
#pragma once

#include <string>
#include <string_view>

namespace corvane::termloom {

// The find bar's field, buttons and their tooltips.
inline constexpr const char* findPlaceholder = "Find";
inline constexpr const char* findPreviousTip = "Previous";
inline constexpr const char* findNextTip = "Next";
inline constexpr const char* caseSensitiveTip = "Case Sensitive";
inline constexpr const char* regexTip = "Regex";
inline constexpr const char* wholeWordTitle = "Word";
inline constexpr const char* wholeWordTip = "Whole Word";
inline constexpr const char* closeFindTip = "Close";

// Why the view draws without the GPU; the first five are followed by the driver's detail.
inline constexpr const char* shaderLibraryNotLoaded = "Failed to load Metal library: ";
inline constexpr const char* shaderFunctionNotFound = "Metal library missing required function: ";
inline constexpr const char* shaderSourceNotLoaded = "Failed to load Metal shader source: ";
inline constexpr const char* shaderNotCompiled = "Failed to compile Metal shader source: ";
inline constexpr const char* pipelineNotCreated = "Failed to create Metal pipeline: ";
inline constexpr const char* noGPUDevice = "No Metal device is available.";
inline constexpr const char* noCommandQueue = "Failed to create Metal command queue.";
inline constexpr const char* noGlyphAtlas = "Failed to create the glyph atlas.";
inline constexpr const char* noSamplerState = "Failed to create Metal sampler state.";

// The view's fonts.
inline constexpr const char* fontLibraryNotStarted = "FreeType could not start.";
std::string noFontForFamily(std::string_view family);
std::string fontFileUnreadable(std::string_view file);

}  // namespace corvane::termloom
