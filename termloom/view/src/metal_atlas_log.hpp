#pragma once

#include "corvane/platform/log.hpp"

namespace corvane::termloom::view {

// The log of the GPU renderer's glyph atlases, shared by the atlases and the frame loop that
// rebuilds a frame after an atlas change.
const log::Logger& atlasLog();

}  // namespace corvane::termloom::view
