#include "kit/clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace corvane::host::ui::kit {

void replaceClipboardWithPlainText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // QClipboard::setText would also offer the text under other types; only text/plain goes on.
    auto* data = new QMimeData;
    data->setData(QStringLiteral("text/plain"), text.toUtf8());
    clipboard->setMimeData(data);
}

}  // namespace corvane::host::ui::kit
