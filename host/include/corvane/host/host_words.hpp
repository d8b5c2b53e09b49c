// The words the host app's windows use for this computer and its desktop. The app's texts are
// written as the product's English, which names the computer "this Mac", shows files in
// "Finder" and sends the owner to "System Settings" and "Login Items"; the texts the service
// sends are written so too, and phones and agents read them unchanged. On this system the
// computer is "this computer", files are shown by the file manager (through xdg-open), and there
// are no settings panes or platform dialogs to send anybody to. This one table gives each such
// text as this system's windows show it, so a sentence changes in one place; any other text is
// shown as it is.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "corvane/platform/localization.hpp"

namespace corvane::host {

// `english` as this system's windows say it (itself when the table has no other wording).
std::string_view hostWording(std::string_view english);

// A text of the app's windows: its wording here, looked up in the app's strings, with `values`
// filled into its placeholders.
std::string hostText(std::string_view english, std::initializer_list<LocalizedValue> values = {});

}  // namespace corvane::host
