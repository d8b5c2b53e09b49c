// The general clipboard.
#pragma once

#include <QString>

namespace corvane::host::ui::kit {

// Replaces everything on the clipboard, images and other types included, with `text` as plain
// text only.
void replaceClipboardWithPlainText(const QString& text);

}  // namespace corvane::host::ui::kit
