/*
 * Maps the specs' semantic colours and styles to the kit's, and implements the widgets that show
 * those specs. The widgets are built empty and filled by apply(), which in all but the drag source
 * skips a spec equal to the last one. The action button also depends on time: a click performs the
 * action, records the press, relabels, and schedules another relabel for when the feedback ends.
 * The drag source asks its locate function for a path only when a drag begins. The button keeps a
 * reference to the GuiContext, which must outlive it.
 */
#include "setup/setup_row.hpp"

#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include "kit/busy_indicator.hpp"
#include "kit/layout.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui {

namespace {

using kit::TextStyle;

constexpr int markerSide = 24;

}  // namespace

QColor setupColor(SetupColor color, const kit::Theme& theme) {
    switch (color) {
        case SetupColor::primary:
            return theme.label;
        case SetupColor::secondary:
            return theme.secondaryLabel;
        case SetupColor::tertiary:
            return theme.tertiaryLabel;
        case SetupColor::quaternary:
            return theme.quaternaryLabel;
        case SetupColor::accent:
            return theme.accent;
        // The theme has no ring colour of its own here, so the accent is thinned to 0.7.
        case SetupColor::accentRing:
            return kit::withOpacity(theme.accent, 0.7);
        case SetupColor::green:
            return theme.green;
        case SetupColor::orange:
            return theme.orange;
        case SetupColor::red:
            return theme.red;
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler that
    // checks switches can point out a missing colour.
    return theme.label;
}

// Five spec styles map to four kit styles: plain and borderless both become borderless. A value
// outside the enumerators falls back to bordered.
kit::ButtonStyle kitButtonStyle(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::plain:
            return kit::ButtonStyle::borderless;
        case ButtonStyle::bordered:
            return kit::ButtonStyle::bordered;
        case ButtonStyle::borderedProminent:
            return kit::ButtonStyle::borderedProminent;
        case ButtonStyle::borderless:
            return kit::ButtonStyle::borderless;
        case ButtonStyle::link:
            return kit::ButtonStyle::link;
    }
    return kit::ButtonStyle::bordered;
}

SetupMarker::SetupMarker(QWidget* parent) : QWidget(parent) {
    setFixedSize(markerSide, markerSide);
    spinner_ = new kit::BusyIndicator(kit::ControlSize::small, this);
    // No layout manages the spinner, so it is centred by hand: one 16 wide would sit at (24 - 16)
    // / 2 = 4.
    spinner_->move((markerSide - spinner_->width()) / 2, (markerSide - spinner_->height()) / 2);
    spinner_->hide();
}

void SetupMarker::apply(const MarkerKind& kind, const std::string& accessibilityText) {
    // Set before the comparison below, since the spoken text can change while the look stays the
    // same.
    setAccessibleName(kit::toQString(accessibilityText));
    const MarkerLook look = markerLook(kind);
    // applied_ makes the first call go through even if the look equals a default MarkerLook.
    if (applied_ && look == look_) return;
    applied_ = true;
    look_ = look;
    spinner_->setVisible(look.spinner);
    update();
}

void SetupMarker::paintEvent(QPaintEvent*) {
    // The spinner is a child widget that draws itself, so nothing may be painted beneath it.
    if (look_.spinner) return;
    const kit::Theme theme = kit::Theme::from(palette());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (look_.numeral) {
        QPen ring(setupColor(look_.ring, theme));
        // A pen straddles its path, half its width on each side. With 1.25 that is 0.625, so the
        // ellipse below runs from 0.625 to 23.375 and the stroke's outer edge touches 0 and 24
        // without being clipped.
        ring.setWidthF(1.25);
        painter.setPen(ring);
        // Stroked inside the square's bounds.
        painter.drawEllipse(QRectF(0.625, 0.625, markerSide - 1.25, markerSide - 1.25));
        painter.setPen(setupColor(look_.color, theme));
        QFont font = kit::textFont(TextStyle::body, QFont::Medium);
        // Replaces the text style's own size. markerLook() sets no size for numerals, so this is
        // the default in MarkerLook.
        font.setPixelSize(look_.pointSize);
        painter.setFont(font);
        painter.drawText(rect(), Qt::AlignCenter, kit::toQString(*look_.numeral));
    } else if (look_.symbol) {
        const QPixmap pixmap = kit::symbolPixmap(
            *look_.symbol, look_.pointSize, setupColor(look_.color, theme), devicePixelRatioF());
        // Centring has to use logical units: a pixmap of 44 device pixels at ratio 2 counts as 22
        // and is drawn at offset 1.
        const QSize size = pixmap.deviceIndependentSize().toSize();
        painter.drawPixmap((markerSide - size.width()) / 2, (markerSide - size.height()) / 2,
                           pixmap);
    }
}

SetupActionButton::SetupActionButton(qt::GuiContext& gui, PerformAction perform, QWidget* parent)
    : kit::StyledButton({}, kit::ButtonStyle::bordered, kit::ControlSize::regular, parent),
      gui_(gui),
      perform_(std::move(perform)) {
    // The button has no spec until the first apply(), and pressed() ignores clicks until then.
    QObject::connect(this, &QPushButton::clicked, this, [this] { pressed(); });
}

SetupActionButton::~SetupActionButton() {
    // The scheduled callback captures this, so it must not outlive the button.
    cancelRelabel();
}

void SetupActionButton::apply(const ActionButtonSpec& spec) {
    // Returning here also leaves a running "Copied" and its timer untouched.
    if (spec == spec_) return;
    spec_ = spec;
    setButtonStyle(kitButtonStyle(spec.style));
    setLabelInset(spec.labelInset);
    setMinimumHeight(spec.large ? 30 : 20);
    // Busy wins over enabled, so a running action can't be raised again by a click.
    setEnabled(spec.enabled && !spec.busy);
    kit::setPlainToolTip(*this, kit::toQString(spec.tooltip));
    // An empty label falls back to the action's title. The copied state is left out, so this name
    // doesn't follow the feedback.
    setAccessibleName(
        kit::toQString(spec.label.empty() ? actionButtonLabel(spec.action, false) : spec.label));
    setIcon(spec.busy ? QIcon(kit::symbolPixmap("progress.indicator", 14,
                                                kit::Theme::from(palette()).secondaryLabel,
                                                devicePixelRatioF()))
                      : QIcon());
    // feedback_ is kept across specs, so a copy button given a new spec while "Copied" shows goes
    // on showing it.
    relabel();
}

bool SetupActionButton::copied() const {
    return feedback_.copied(gui_.clock().monotonicNow());
}

void SetupActionButton::pressed() {
    if (!spec_) return;
    // Copied first, because the callback may lead to a new apply() that replaces spec_.
    const SetupAction action = spec_->action;
    if (perform_) perform_(action);
    if (action.kind != SetupAction::Kind::copyInstallCommand) return;
    // Recorded after the callback returns, so time spent in the action doesn't shorten the
    // feedback.
    feedback_.press(gui_.clock().monotonicNow());
    relabel();
}

// Sets the title for the current moment and schedules itself for the next change, so one press is
// enough to show the feedback and take it back. With 1.5 s of feedback, a press at 10.0 shows
// "Copied" and sets a timer; at 11.5 the label returns and, with no change left, no timer follows.
// It needs spec_ to be set.
void SetupActionButton::relabel() {
    const MonotonicTime now = gui_.clock().monotonicNow();
    // The button's own label, but "Copied" while a copy's feedback shows.
    const bool copied = feedback_.copied(now);
    setTitle(kit::toQString(
        copied || spec_->label.empty() ? actionButtonLabel(spec_->action, copied) : spec_->label));
    // Drops the pending timer first, so at most one runs however often the button is pressed.
    cancelRelabel();
    if (const std::optional<MonotonicTime> next = feedback_.nextChange(now))
        cancelRelabel_ = gui_.scheduleAfter(*next - now, [this] {
            // This timer has fired, so its canceller is spent and must be cleared before relabel()
            // would call it.
            cancelRelabel_ = nullptr;
            relabel();
        });
}

void SetupActionButton::cancelRelabel() {
    // The member is emptied before the canceller runs, so it can't be called twice.
    if (cancelRelabel_) std::exchange(cancelRelabel_, nullptr)();
}

SetupSubitemRow::SetupSubitemRow(qt::GuiContext& gui, PerformAction perform, QWidget* parent)
    : QWidget(parent) {
    const kit::Theme theme = kit::Theme::current();
    auto* row = kit::makeRow(this, 8);
    row->setAlignment(Qt::AlignTop);
    icon_ = new kit::SymbolIcon("questionmark.circle", 14, theme.secondaryLabel);
    // The fixed width makes titles start at the same place whichever symbol is shown.
    icon_->setFixedSize(14, 18);
    row->addWidget(icon_, 0, Qt::AlignTop);
    auto* text = kit::makeColumn(nullptr, 2);
    title_ = kit::plainLabel({}, TextStyle::callout);
    title_->setWordWrap(true);
    text->addWidget(title_);
    detail_ = kit::plainLabel({}, TextStyle::caption, QFont::Normal, theme.secondaryLabel);
    detail_->setWordWrap(true);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->addWidget(detail_);
    row->addLayout(text, 1);
    row->addSpacing(12);
    button_ = new SetupActionButton(gui, std::move(perform));
    row->addWidget(button_, 0, Qt::AlignTop);
}

void SetupSubitemRow::apply(const SubitemRowSpec& spec) {
    // spec_ is a plain value here, so without applied_ a first spec equal to the default would be
    // skipped and the optional parts never hidden.
    if (applied_ && spec == spec_) return;
    applied_ = true;
    spec_ = spec;
    const kit::Theme theme = kit::Theme::current();
    icon_->setSymbol(spec.icon.symbol, setupColor(spec.icon.color, theme));
    icon_->setAccessibleName(kit::toQString(spec.iconAccessibility));
    kit::setPlainText(*title_, kit::toQString(spec.title));
    // A missing detail clears the label as well as hiding it, so no old text stays behind.
    kit::setPlainText(*detail_, kit::toQString(spec.detail.value_or("")));
    detail_->setVisible(spec.detail.has_value());
    button_->setVisible(spec.button.has_value());
    if (spec.button) button_->apply(*spec.button);
}

SetupClientRow::SetupClientRow(QWidget* parent) : QWidget(parent) {
    const kit::Theme theme = kit::Theme::current();
    // The list spans the window: the row keeps the header's side margins.
    auto* row = kit::makeRow(this, 12, {20, 5, 20, 5});
    dot_ = new kit::SymbolIcon("circle", kit::pointSize(TextStyle::caption), theme.tertiaryLabel);
    row->addWidget(dot_);
    auto* text = kit::makeColumn(nullptr, 3);
    title_ = kit::plainLabel({}, TextStyle::body, QFont::Medium);
    text->addWidget(title_);
    detail_ = kit::plainLabel({}, TextStyle::caption, QFont::Normal, theme.secondaryLabel);
    text->addWidget(detail_);
    row->addLayout(text);
    row->addStretch(1);
    connected_ = kit::plainLabel({}, TextStyle::caption, QFont::Normal, theme.green);
    row->addWidget(connected_);
}

void SetupClientRow::apply(const ClientRowSpec& spec) {
    if (applied_ && spec == spec_) return;
    applied_ = true;
    spec_ = spec;
    const kit::Theme theme = kit::Theme::current();
    dot_->setSymbol(spec.dotSymbol, setupColor(spec.dotColor, theme));
    kit::setPlainText(*title_, kit::toQString(spec.title));
    kit::setPlainText(*detail_, kit::toQString(spec.detail.value_or("")));
    detail_->setVisible(spec.detail.has_value());
    kit::setPlainText(*connected_, kit::toQString(spec.connectedText.value_or("")));
    connected_->setVisible(spec.connectedText.has_value());
    // Joins the texts just set into one name for the row, so this has to follow them. Title
    // "Phone", detail "AB12" and a connection give "Phone, AB12, Connected"; absent parts leave no
    // stray comma.
    QString spoken = title_->text();
    if (spec.detail) spoken += QStringLiteral(", ") + detail_->text();
    if (spec.connectedText) spoken += QStringLiteral(", ") + connected_->text();
    setAccessibleName(spoken);
}

PermissionDragSource::PermissionDragSource(Locate locate, QWidget* parent)
    : QWidget(parent), locate_(std::move(locate)) {
    const kit::Theme theme = kit::Theme::current();
    auto* row = kit::makeRow(this, 14);
    auto* tile = new QWidget;
    // A plain QWidget paints no background of its own. This flag makes it fill itself with the
    // palette's Window colour set below.
    tile->setAutoFillBackground(true);
    QPalette tilePalette = tile->palette();
    tilePalette.setColor(QPalette::Window, kit::withOpacity(theme.quaternaryLabel, 0.6));
    tile->setPalette(tilePalette);
    auto* column = kit::makeColumn(tile, 4, {12, 10, 12, 10});
    icon_ = new QLabel;
    icon_->setPixmap(kit::appIconPixmap(48, devicePixelRatioF()));
    icon_->setFixedSize(48, 48);
    column->addWidget(icon_, 0, Qt::AlignHCenter);
    name_ = kit::plainLabel({}, TextStyle::caption, QFont::Normal, theme.secondaryLabel);
    column->addWidget(name_, 0, Qt::AlignHCenter);
    row->addWidget(tile, 0, Qt::AlignTop);
    caption_ = kit::plainLabel({}, TextStyle::callout, QFont::Normal, theme.secondaryLabel);
    caption_->setWordWrap(true);
    caption_->setContentsMargins(0, 24, 0, 0);
    row->addWidget(caption_, 1, Qt::AlignTop);
    setCursor(Qt::OpenHandCursor);
}

// Rewrites the texts on each call, without comparing. The spec is stored because dragURL() needs
// its carries value later.
void PermissionDragSource::apply(const DragSourceSpec& spec) {
    spec_ = spec;
    kit::setPlainText(*name_, kit::toQString(spec.name));
    kit::setPlainText(*caption_, kit::toQString(spec.caption));
    icon_->setAccessibleName(name_->text());
    icon_->setAccessibleDescription(kit::toQString(spec.accessibilityHint));
}

// Calls locate_ without testing it, and an empty std::function throws when called, so the
// constructor must be given a real one.
QUrl PermissionDragSource::dragURL() const {
    return QUrl::fromLocalFile(QString::fromStdString(locate_(spec_.carries).string()));
}

void PermissionDragSource::mousePressEvent(QMouseEvent* event) {
    // Only a left press moves the point from which the drag distance is measured.
    if (event->button() == Qt::LeftButton) pressAt_ = event->position().toPoint();
    QWidget::mousePressEvent(event);
}

void PermissionDragSource::mouseMoveEvent(QMouseEvent* event) {
    // In a move event the held buttons are in buttons(). The distance is |dx| + |dy|: with a
    // threshold of 10, a move of 6 and 3 is still a click, and 6 and 4 starts the drag.
    if (!(event->buttons() & Qt::LeftButton) ||
        (event->position().toPoint() - pressAt_).manhattanLength() <
            QApplication::startDragDistance())
        return;
    // The folder is looked up as the drag starts, so a moved app drags where it is now.
    auto* data = new QMimeData;
    data->setUrls({dragURL()});
    auto* drag = new QDrag(this);
    // The drag takes ownership of the mime data, so it isn't deleted here.
    drag->setMimeData(data);
    drag->setPixmap(kit::appIconPixmap(48, devicePixelRatioF()));
    // Blocks until the drop or its cancellation. Move is not offered, so a target is never asked
    // to take the app away from its folder.
    drag->exec(Qt::CopyAction | Qt::LinkAction);
}

}  // namespace corvane::host::ui
