// The two canonically equivalent spellings of "é" that the interaction tests compare.
#pragma once

#include <string>

namespace corvane::core::test_spellings {

inline const std::string composedE = "\xC3\xA9";
inline const std::string decomposedE = "e\xCC\x81";

}  // namespace corvane::core::test_spellings
