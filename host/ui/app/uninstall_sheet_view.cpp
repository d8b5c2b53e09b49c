/*
 * Follows the uninstaller's published phase and host and keeps at most one open sheet per watcher
 * in step with them. A watcher, living as a child of the window, answers each publication with a
 * queued update that opens, redraws or closes its sheet. The sheet rebuilds its body from the
 * phase, and its buttons and closing only call the uninstaller. The sheet therefore goes away
 * through the next publication, when the phase turns idle or the flow belongs to another host, and
 * not through the click itself.
 */
#include "app/uninstall_sheet_view.hpp"

#include <algorithm>

#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/busy_indicator.hpp"
#include "kit/buttons.hpp"
#include "kit/layout.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui {
namespace {

using Kind = AppUninstaller::Phase::Kind;

constexpr int sheetSpacing = 18;
constexpr int sheetMargin = 24;
constexpr int headingSpacing = 14;
constexpr int headingIconSide = 44;
constexpr int buttonInset = 10;
// Set by the watcher and looked up by uninstallSheetOf(), which casts whatever it finds. No other
// direct child of a watched window may carry this name.
constexpr const char* flowObjectName = "corvane-uninstall-flow";

const QString progressTitle = QStringLiteral("Uninstalling Corvane");
const QString failureTitle = QStringLiteral("Corvane is still installed");
const QString leftBehindTitle = QStringLiteral("Corvane was moved to the Trash");
const QString trashText = QStringLiteral("Moving Corvane to the Trash…");
const QString stillOnText = QStringLiteral("Remote access is still on.");
const QString offText = QStringLiteral("Remote access is off.");

// Opens and closes the sheet of one window as the flow's phase and host change.
class UninstallFlowWatcher final : public QObject {
  public:
    UninstallFlowWatcher(AppUninstaller& uninstaller, AppUninstaller::Host host, QWidget& window)
        : QObject(&window), uninstaller_(uninstaller), host_(host), window_(window) {
        setObjectName(flowObjectName);
        // Both callbacks ignore the value they are given: the queued update reads phase and host
        // together.
        phaseWatch_ = uninstaller.phase().subscribe([this](const auto&) { scheduleUpdate(); });
        hostWatch_ = uninstaller.host().subscribe([this](const auto&) { scheduleUpdate(); });
        // A flow already under way when the window is attached gets its sheet here, without
        // waiting for a publication.
        update();
    }

    UninstallSheet* sheet() const { return sheet_; }

  private:
    // Published values tell before they store: the sheet reads them once they are stored.
    void scheduleUpdate() {
        // Phase and host published in the same turn of the event loop lead to one update, not two.
        if (scheduled_) return;
        scheduled_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Lowered before update() runs, so a publication made during the update queues
                // another one instead of being lost.
                scheduled_ = false;
                update();
            },
            Qt::QueuedConnection);
    }

    void update() {
        // An empty host equals no host_, so without an asking window nothing is presented,
        // whatever the phase.
        const bool presented =
            uninstaller_.host().value() == host_ && uninstaller_.phase().value().kind != Kind::idle;
        if (presented && !sheet_) {
            sheet_ = new UninstallSheet(uninstaller_, &window_);
            // With this attribute done() also deletes the sheet. sheet_ is a QPointer and turns
            // null by itself once the sheet is gone.
            sheet_->setAttribute(Qt::WA_DeleteOnClose);
            sheet_->open();
        } else if (!presented && sheet_) {
            UninstallSheet* sheet = sheet_;
            // Forgotten before it is closed, so sheet() already answers null to whatever runs
            // while the dialog finishes.
            sheet_ = nullptr;
            sheet->done(QDialog::Accepted);
            return;
        }
        // For a sheet opened just above this returns at once, since its constructor has drawn the
        // same phase.
        if (sheet_) sheet_->render();
    }

    // Held by reference while the watcher lives as long as the window, so the uninstaller must
    // outlive the window.
    AppUninstaller& uninstaller_;
    AppUninstaller::Host host_;
    QWidget& window_;
    QPointer<UninstallSheet> sheet_;
    bool scheduled_ = false;
    Published<AppUninstaller::Phase>::Subscription phaseWatch_;
    Published<std::optional<AppUninstaller::Host>>::Subscription hostWatch_;
};

// Wrapping makes a label's height depend on its width, which is why the sheet measures itself
// again in fitHeight().
QLabel* wrappingLabel(const QString& text, kit::TextStyle style, QColor color = QColor()) {
    QLabel* label = kit::plainLabel(text, style, QFont::Normal, color);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Builds what stays for the sheet's whole life: the icon, the heading and the empty body_ column.
// render() writes to heading_ and fills body_, so both must exist before it is called at the end.
UninstallSheet::UninstallSheet(AppUninstaller& uninstaller, QWidget* parent)
    : QDialog(parent), uninstaller_(uninstaller) {
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);
    QVBoxLayout* column = kit::makeColumn(
        this, sheetSpacing, QMargins(sheetMargin, sheetMargin, sheetMargin, sheetMargin));
    QHBoxLayout* headingRow = kit::makeRow(headingSpacing);
    auto* icon = new QLabel(this);
    icon->setPixmap(kit::appIconPixmap(headingIconSide, devicePixelRatioF()));
    icon->setFixedSize(headingIconSide, headingIconSide);
    headingRow->addWidget(icon, 0, Qt::AlignVCenter);
    heading_ = kit::plainLabel({}, kit::TextStyle::title3, QFont::DemiBold);
    heading_->setWordWrap(true);
    headingRow->addWidget(heading_, 1, Qt::AlignVCenter);
    column->addLayout(headingRow);
    body_ = kit::makeColumn(nullptr, sheetSpacing);
    column->addLayout(body_);
    render();
}

// The cast holds because buttons_ is filled by addButton() alone, which makes nothing but
// StyledButtons. The first match wins.
QPushButton* UninstallSheet::button(const QString& title) const {
    for (QPushButton* button : buttons_)
        if (static_cast<kit::StyledButton*>(button)->title() == title) return button;
    return nullptr;
}

// Searches content_ only, so the heading, which sits outside it, is not among the texts.
QStringList UninstallSheet::texts() const {
    QStringList texts;
    if (!content_) return texts;
    for (QLabel* label : content_->findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts << label->text();
    return texts;
}

void UninstallSheet::clear() {
    // The buttons are children of content_: the list is emptied first so that it never holds
    // deleted ones. After a click the watcher redraws from a queued call, when the clicked
    // button's handler has returned, so a button is not deleted under its own handler.
    buttons_.clear();
    delete content_;
    content_ = new QWidget(this);
    body_->addWidget(content_);
}

// Makes and records the button but does not place it: the caller adds it to a row. Its parent is
// content_, so the next clear() deletes it.
QPushButton* UninstallSheet::addButton(const QString& title, std::function<void()> action) {
    auto* button =
        new kit::StyledButton(title, kit::ButtonStyle::bordered, kit::ControlSize::large, content_);
    button->setLabelInset(buttonInset);
    // Push buttons in a QDialog are auto-default, which would let Return press one of them, the
    // confirming one included. Here a button gets Return only through setDefault(), as "Done"
    // does.
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, this,
                     [action = std::move(action)] { action(); });
    buttons_ << button;
    return button;
}

void UninstallSheet::render() {
    const AppUninstaller::Phase phase = uninstaller_.phase().value();
    // drawn_ starts empty and equals no phase, so the first call draws. Whatever is drawn below
    // must take part in the phase's comparison, or a change in it alone would not show.
    if (drawn_ == phase) return;
    drawn_ = phase;
    clear();
    const kit::Theme theme = kit::Theme::current();
    QVBoxLayout* column = kit::makeColumn(content_, sheetSpacing);
    // Adds the row to the column at once, so it must be called after the texts that belong above
    // it. The leading stretch pushes the buttons to the right.
    auto buttonRow = [&] {
        QHBoxLayout* row = kit::makeRow(8);
        row->addStretch(1);
        column->addLayout(row);
        return row;
    };
    // Adds no button: while a step runs and after the last one there is nothing for the owner to
    // choose.
    auto progress = [&](const QString& text) {
        kit::setPlainText(*heading_, progressTitle);
        QHBoxLayout* row = kit::makeRow(10);
        row->addWidget(new kit::BusyIndicator(kit::ControlSize::small, content_));
        row->addWidget(wrappingLabel(text, kit::TextStyle::body, theme.secondaryLabel), 1);
        column->addLayout(row);
    };
    switch (phase.kind) {
        // The watcher closes the sheet in this phase, so this is reached only when render() runs
        // on an idle flow by another way.
        case Kind::idle:
            kit::setPlainText(*heading_, {});
            break;
        case Kind::confirming: {
            kit::setPlainText(*heading_, kit::toQString(AppUninstaller::confirmationTitle));
            column->addWidget(wrappingLabel(kit::toQString(AppUninstaller::confirmationMessage),
                                            kit::TextStyle::body, theme.secondaryLabel));
            QHBoxLayout* row = buttonRow();
            QPushButton* cancel =
                addButton(QStringLiteral("Cancel"), [this] { uninstaller_.cancel(); });
            cancel->setShortcut(QKeySequence(Qt::Key_Escape));
            row->addWidget(cancel);
            auto* confirm = static_cast<kit::StyledButton*>(
                addButton(kit::toQString(AppUninstaller::confirmationButton),
                          [this] { uninstaller_.confirm(); }));
            // addButton() returns the base type, hence the cast. The style marks the button that
            // goes ahead with the uninstall.
            confirm->setButtonStyle(kit::ButtonStyle::borderedProminent);
            row->addWidget(confirm);
            break;
        }
        case Kind::running:
            progress(kit::toQString(AppUninstaller::stepText(phase.step)));
            break;
        case Kind::finished:
            progress(trashText);
            break;
        case Kind::failed: {
            // With the running copy in the Trash the problems name what stays, and Done quits.
            kit::setPlainText(*heading_, phase.failure.appInTrash ? leftBehindTitle : failureTitle);
            // One label per problem, in the order the uninstaller lists them. With an empty list
            // only the line on remote access remains.
            QVBoxLayout* problems = kit::makeColumn(nullptr, 8);
            for (const std::string& problem : phase.failure.problems)
                problems->addWidget(wrappingLabel(kit::toQString(problem), kit::TextStyle::body));
            column->addLayout(problems);
            column->addWidget(
                wrappingLabel(phase.failure.remoteAccessStillOn ? stillOnText : offText,
                              kit::TextStyle::body, theme.secondaryLabel));
            // This system has no list of login items to send the owner to: "Done" only.
            QHBoxLayout* row = buttonRow();
            QPushButton* done =
                addButton(QStringLiteral("Done"), [this] { uninstaller_.dismiss(); });
            // Makes Return press the button although addButton() turned auto-default off.
            done->setDefault(true);
            row->addWidget(done);
            break;
        }
    }
    // Fitted now for the size shown first, and again from the queue. The queued call has the sheet
    // as its context, so it is dropped if the sheet is deleted before.
    fitHeight();
    // New labels take their fonts when polished, which can change how tall they wrap.
    QMetaObject::invokeMethod(
        this, [this] { fitHeight(); }, Qt::QueuedConnection);
}

void UninstallSheet::fitHeight() {
    // Wrapped texts need the height their lines take at the sheet's fixed width.
    layout()->invalidate();
    // The layout keeps the sizes it worked out for the former content, so it is invalidated and
    // activated before it is asked.
    layout()->activate();
    const int height = hasHeightForWidth() ? heightForWidth(sheetWidth) : sizeHint().height();
    // The larger of the two wins: with 200 for the wrapped texts and a minimum of 230 the sheet
    // becomes 440 by 230.
    resize(sheetWidth, std::max(height, minimumSizeHint().height()));
}

bool UninstallSheet::closable() const {
    const Kind kind = uninstaller_.phase().value().kind;
    return kind != Kind::running && kind != Kind::finished;
}

// Does not hide anything: the uninstaller changes its phase and the watcher then closes the sheet.
// The kind is read once, so a phase changed by cancel() cannot lead into the second branch.
void UninstallSheet::closedByOwner() {
    const Kind kind = uninstaller_.phase().value().kind;
    if (kind == Kind::confirming) uninstaller_.cancel();
    if (kind == Kind::failed) uninstaller_.dismiss();
}

void UninstallSheet::closeEvent(QCloseEvent* event) {
    const Kind kind = uninstaller_.phase().value().kind;
    // Closing that the flow itself asked for (its phase left this window) always goes through,
    // and so does the quit that ends a finished flow: the app closes every window first and
    // gives the quit up should one refuse. Only the owner's own closing is refused.
    if (kind == Kind::idle) return QDialog::closeEvent(event);
    // A spontaneous event comes from the window system, so it is the owner's and falls through to
    // the refusal below.
    if (kind == Kind::finished && !event->spontaneous()) return event->accept();
    if (!closable()) return event->ignore();
    // Ignored although closing is allowed: the sheet stays until the phase has left this window
    // and the watcher calls done().
    event->ignore();
    closedByOwner();
}

// QDialog calls this for Escape. Outside idle the dialog's own reject() is not run, so the sheet
// stays open until the uninstaller's phase changes.
void UninstallSheet::reject() {
    if (uninstaller_.phase().value().kind == Kind::idle) return QDialog::reject();
    if (closable()) closedByOwner();
}

// The window owns the watcher and deletes it. Call this once per window and host, since a second
// watcher would open a second sheet.
void attachUninstallFlow(AppUninstaller& uninstaller, AppUninstaller::Host host, QWidget& window) {
    new UninstallFlowWatcher(uninstaller, host, window);
}

UninstallSheet* uninstallSheetOf(QWidget& window) {
    // The watcher has no meta-object of its own: it is found by its name.
    QObject* watcher = window.findChild<QObject*>(flowObjectName, Qt::FindDirectChildrenOnly);
    return watcher ? static_cast<UninstallFlowWatcher*>(watcher)->sheet() : nullptr;
}

}  // namespace corvane::host::ui
