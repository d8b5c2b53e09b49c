// What the sources share of Pango: a theme font as a Pango description.
#pragma once

#include <pango/pango.h>

#include "corvane/presentations/slide_style.hpp"

namespace corvane::presentations {

// A new description of the font's family, weight and absolute size; the caller frees it.
PangoFontDescription* pangoFont(const SlideFont& font);

}  // namespace corvane::presentations
