// The question whether updates may install automatically: a window-modal alert on the main window
// while the update model asks for it. "Enable Automatic Updates" turns them on; "Not Now", and
// closing the alert any other way, turns them off, so the question does not come back.
#pragma once

#include <QWidget>

#include "corvane/host/host_app_update_model.hpp"
#include "kit/text.hpp"

class QMessageBox;

namespace corvane::host::ui {

inline const QString updateConsentTitle = QStringLiteral("Automatically update Corvane?");
inline const QString updateConsentMessage = kit::hostQString(
    "Corvane can check daily and install updates when no Corvane terminals or iPhones are using "
    "this Mac. You can change this in Settings.");
inline const QString updateConsentEnable = QStringLiteral("Enable Automatic Updates");
inline const QString updateConsentNotNow = QStringLiteral("Not Now");

// Attaches the question to `window` (the main window); made a child of it.
void attachUpdateConsent(HostAppUpdateModel& updates, QWidget& window);
// The question open on `window` now, or null.
QMessageBox* updateConsentOf(QWidget& window);

}  // namespace corvane::host::ui
