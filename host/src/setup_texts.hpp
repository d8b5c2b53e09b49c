// The setup's texts: each looked up by its English text in the host words and the app's table.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "corvane/host/host_words.hpp"
#include "corvane/platform/localization.hpp"

namespace corvane::host {

inline std::string tr(std::string_view english, std::initializer_list<LocalizedValue> values = {}) {
    return hostText(english, values);
}

}  // namespace corvane::host
