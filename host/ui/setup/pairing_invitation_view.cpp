/*
 * Draws the pairing sheet from a spec and an optional image. The view builds both faces once;
 * after that, apply only changes texts, visibility and sizes, and skips the work when the spec
 * equals the last one. Clicks go out through the callbacks, and nothing here changes the spec in
 * answer to one. The dialog wraps the view, passes each spec on to it, then asks it which buttons
 * the keyboard router should use, and turns every close request into a question for its owner.
 */
#include "setup/pairing_invitation_view.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>

#include "kit/busy_indicator.hpp"
#include "kit/buttons.hpp"
#include "kit/countdown_label.hpp"
#include "kit/layout.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui {

namespace {

using kit::TextStyle;

constexpr int sheetWidth = 380;
constexpr int sheetInset = 24;
// Side of the code's square, also used as the panels' height and the spinner's minimum height, so
// these three stay in step when it changes.
constexpr int codeSide = 236;
constexpr int networkPanelWidth = 300;

QLabel* sheetText(TextStyle style, QFont::Weight weight, QColor color) {
    QLabel* label = kit::plainLabel({}, style, weight, color);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

// Shows `text` in `label`, or hides the label when there is none.
void showOptional(QLabel& label, const std::optional<std::string>& text) {
    // A hidden label keeps its old text, which is harmless because it is shown again only together
    // with a new one.
    if (text) kit::setPlainText(label, kit::toQString(*text));
    label.setVisible(text.has_value());
}

}  // namespace

// Copies row by row because QImage pads each scan line to a multiple of four bytes while the
// source rows are packed: with a side of 33, rows start 33 bytes apart in the source but 36 apart
// in the QImage, so one block copy would skew the picture. The source must hold side × side bytes.
QImage pairingQImage(const PairingImage& image) {
    QImage converted(image.side, image.side, QImage::Format_Grayscale8);
    for (int row = 0; row < image.side; ++row)
        std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(row) * image.side,
                    image.side, converted.scanLine(row));
    return converted;
}

PairingCodeWidget::PairingCodeWidget(QWidget* parent) : QWidget(parent) {
    setFixedSize(codeSide, codeSide);
}

// Keeps the source image beside the scaled one so that a repeat can be detected by value. Passing
// the same image twice, then nothing, then the image again makes two conversions: the repeat
// returns early and clearing is not counted.
void PairingCodeWidget::setImage(const std::optional<PairingImage>& image) {
    if (shown_ == image) return;
    shown_ = image;
    // Scaled once, nearest-neighbour, to the whole square: modules stay sharp and the quiet zone
    // reaches every edge.
    image_ =
        image ? pairingQImage(*image).scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation)
              : QImage();
    if (image) ++conversions_;
    update();
}

void PairingCodeWidget::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    // Needs no scaling here, since setImage already scaled to size(), which the constructor fixed.
    painter.drawImage(QPoint(0, 0), image_);
}

// Both faces are created up front and without a parent; adding them to the layout hands them to
// this widget. Until the first apply the invitation face is the one not hidden, with empty texts.
PairingInvitationView::PairingInvitationView(qt::GuiContext& gui, Callbacks callbacks,
                                             QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
    setFixedWidth(sheetWidth);
    // One face shows at a time; the hidden one takes no height.
    auto* layout = kit::makeColumn(this, 0);
    invitationFace_ = buildInvitationFace(gui);
    confirmationFace_ = buildConfirmationFace();
    layout->addWidget(invitationFace_);
    layout->addWidget(confirmationFace_);
    confirmationFace_->hide();
}

QWidget* PairingInvitationView::buildInvitationFace(qt::GuiContext& gui) {
    const kit::Theme theme = kit::Theme::current();
    auto* face = new QWidget;
    auto* column = kit::makeColumn(face, 18, {sheetInset, sheetInset, sheetInset, sheetInset});

    // A layout made without a widget; the labels get their parent when the layout is added to the
    // face's column below.
    auto* heading = kit::makeColumn(nullptr, 6);
    heading_ = sheetText(TextStyle::title2, QFont::DemiBold, QColor());
    heading->addWidget(heading_);
    instructions_ = sheetText(TextStyle::body, QFont::Normal, theme.secondaryLabel);
    heading->addWidget(instructions_);
    column->addLayout(heading);

    // Stacks the code, the panel, the spinner and the change-address button in one column.
    // applyCodeArea shows one of the first three, and the button only beneath the network panel.
    codeArea_ = new QWidget;
    auto* area = kit::makeColumn(codeArea_, 6);
    code_ = new PairingCodeWidget;
    area->addWidget(code_, 0, Qt::AlignHCenter);
    panel_ = new QWidget;
    auto* panel = kit::makeColumn(panel_, 12);
    // Matched by an equal stretch after the button, which keeps the contents centred in the
    // panel's fixed height.
    panel->addStretch(1);
    panelSymbol_ = new kit::SymbolIcon("qrcode", 48, theme.tertiaryLabel);
    panel->addWidget(panelSymbol_, 0, Qt::AlignHCenter);
    panelTitle_ = sheetText(TextStyle::headline, QFont::DemiBold, QColor());
    panel->addWidget(panelTitle_);
    panelDescription_ = sheetText(TextStyle::callout, QFont::Normal, theme.secondaryLabel);
    panel->addWidget(panelDescription_);
    renew_ =
        new kit::StyledButton({}, kit::ButtonStyle::borderedProminent, kit::ControlSize::large);
    // The callback is tested because calling an empty std::function throws. With `this` as context
    // the connection ends with the view, so the lambda cannot outlive the members it reads.
    QObject::connect(renew_, &QPushButton::clicked, this, [this] {
        if (callbacks_.onRenew) callbacks_.onRenew();
    });
    panel->addWidget(renew_, 0, Qt::AlignHCenter);
    panel->addStretch(1);
    area->addWidget(panel_, 0, Qt::AlignHCenter);
    spinner_ = new kit::BusyIndicator(kit::ControlSize::large);
    area->addWidget(spinner_, 0, Qt::AlignHCenter);
    // Added to the area rather than to the panel, so it sits below the panel's fixed square and
    // takes nothing from its height.
    changeAddress_ = new kit::StyledButton({}, kit::ButtonStyle::link, kit::ControlSize::regular);
    QObject::connect(changeAddress_, &QPushButton::clicked, this, [this] {
        if (callbacks_.openSettings) callbacks_.openSettings();
    });
    area->addWidget(changeAddress_, 0, Qt::AlignHCenter);
    column->addWidget(codeArea_);

    // Groups all that belongs to a shown code, so that apply can hide the waiting row, the hint,
    // the countdown and the address with one call.
    codeDetails_ = new QWidget;
    auto* details = kit::makeColumn(codeDetails_, 18);
    waitingRow_ = new QWidget;
    auto* waiting = kit::makeRow(waitingRow_, 6);
    waiting->addStretch(1);
    waiting->addWidget(new kit::SymbolIcon("iphone.radiowaves.left.and.right",
                                           kit::pointSize(TextStyle::subheadline) + 3,
                                           theme.secondaryLabel));
    waiting_ = kit::plainLabel({}, TextStyle::subheadline, QFont::Normal, theme.secondaryLabel);
    waiting->addWidget(waiting_);
    waiting->addStretch(1);
    details->addWidget(waitingRow_);
    afterScanning_ = sheetText(TextStyle::callout, QFont::Normal, theme.secondaryLabel);
    details->addWidget(afterScanning_);
    countdownRow_ = new QWidget;
    auto* countdown = kit::makeRow(countdownRow_, 4);
    countdown->addStretch(1);
    expiresLabel_ = kit::plainLabel({}, TextStyle::caption, QFont::Normal, theme.secondaryLabel);
    countdown->addWidget(expiresLabel_);
    countdown_ = new kit::CountdownLabel(gui);
    kit::applyTextStyle(*countdown_, TextStyle::caption, QFont::Normal, theme.secondaryLabel);
    countdown->addWidget(countdown_);
    countdown->addStretch(1);
    details->addWidget(countdownRow_);
    addressRow_ = new QWidget;
    auto* address = kit::makeRow(addressRow_, 4);
    address->addStretch(1);
    address_ = kit::plainLabel({}, TextStyle::caption, QFont::Normal, theme.secondaryLabel);
    address->addWidget(address_);
    changeLink_ = new kit::StyledButton({}, kit::ButtonStyle::link, kit::ControlSize::small);
    kit::applyTextStyle(*changeLink_, TextStyle::caption);
    // Same callback as the button under the network panel; the owner cannot tell which of the two
    // was clicked.
    QObject::connect(changeLink_, &QPushButton::clicked, this, [this] {
        if (callbacks_.openSettings) callbacks_.openSettings();
    });
    address->addWidget(changeLink_);
    address->addStretch(1);
    details->addWidget(addressRow_);
    column->addWidget(codeDetails_);

    column->addWidget(kit::makeDivider());
    auto* buttons = kit::makeRow(8);
    buttons->addStretch(1);
    cancel_ = new kit::StyledButton({}, kit::ButtonStyle::bordered, kit::ControlSize::regular);
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
        if (callbacks_.onCancel) callbacks_.onCancel();
    });
    buttons->addWidget(cancel_);
    column->addLayout(buttons);
    return face;
}

QWidget* PairingInvitationView::buildConfirmationFace() {
    const kit::Theme theme = kit::Theme::current();
    auto* face = new QWidget;
    auto* column = kit::makeColumn(face, 18, {sheetInset, sheetInset, sheetInset, sheetInset});
    column->addWidget(new kit::SymbolIcon("checkmark.circle.fill", 56, theme.green), 0,
                      Qt::AlignHCenter);
    auto* text = kit::makeColumn(nullptr, 6);
    pairedHeading_ = sheetText(TextStyle::title2, QFont::DemiBold, QColor());
    text->addWidget(pairedHeading_);
    pairedMessage_ = sheetText(TextStyle::body, QFont::Normal, theme.secondaryLabel);
    text->addWidget(pairedMessage_);
    column->addLayout(text);
    column->addWidget(kit::makeDivider());
    auto* buttons = kit::makeRow(8);
    buttons->addStretch(1);
    done_ =
        new kit::StyledButton({}, kit::ButtonStyle::borderedProminent, kit::ControlSize::regular);
    // Done reports through the same callback as the cancel button, so the owner has to know from
    // its own state whether it is ending an open invitation or closing after a pairing.
    QObject::connect(done_, &QPushButton::clicked, this, [this] {
        if (callbacks_.onCancel) callbacks_.onCancel();
    });
    buttons->addWidget(done_);
    column->addLayout(buttons);
    return face;
}

// The image is handed over before the spec is compared, because the spec does not contain it: a
// new image with an equal spec would otherwise never be drawn. Any other face or code state passes
// nothing, which also drops the pixels of the previous code.
void PairingInvitationView::apply(const PairingSheetSpec& spec,
                                  const std::optional<PairingImage>& image) {
    code_->setImage(spec.face == PairingSheetSpec::Face::invitation &&
                            spec.code == PairingCodeState::image
                        ? image
                        : std::nullopt);
    // The flag is needed for the first call: spec_ starts as a default spec, so a first spec equal
    // to that would be taken for already drawn.
    if (applied_ && spec == spec_) return;
    applied_ = true;
    // Stored before the faces are switched; defaultButton and escapeButton choose by the face in
    // this copy.
    spec_ = spec;
    if (spec.face == PairingSheetSpec::Face::confirmation) {
        kit::setPlainText(*pairedHeading_, kit::toQString(spec.pairedHeading));
        kit::setPlainText(*pairedMessage_, kit::toQString(spec.pairedMessage));
        done_->setTitle(kit::toQString(spec.doneTitle));
        invitationFace_->hide();
        confirmationFace_->show();
        return;
    }
    kit::setPlainText(*heading_, kit::toQString(spec.heading));
    kit::setPlainText(*instructions_, kit::toQString(spec.instructions));
    applyCodeArea(spec, image);
    codeDetails_->setVisible(spec.code == PairingCodeState::image);
    showOptional(*waiting_, spec.waitingLabel);
    // The row is hidden as well as its label, or the symbol beside it would stay behind alone.
    waitingRow_->setVisible(spec.waitingLabel.has_value());
    showOptional(*afterScanning_, spec.afterScanning);
    showOptional(*expiresLabel_, spec.expiresLabel);
    countdownRow_->setVisible(spec.expiresLabel.has_value());
    // Without a label the deadline is cleared too. Going from a shown code to the expired panel
    // therefore leaves no old deadline in the countdown.
    countdown_->setDeadline(spec.expiresLabel ? spec.expiresAt : std::nullopt);
    showOptional(*address_, spec.addressText);
    addressRow_->setVisible(spec.addressText.has_value());
    changeLink_->setVisible(spec.changeAddress.has_value());
    if (spec.changeAddress) changeLink_->setTitle(kit::toQString(*spec.changeAddress));
    cancel_->setTitle(kit::toQString(spec.cancelTitle));
    cancel_->setEnabled(spec.cancelEnabled);
    // Hides the other face before showing this one, so the two are never visible together and the
    // sheet is not laid out for both heights.
    confirmationFace_->hide();
    invitationFace_->show();
}

// Switches the code area to the one part its state calls for. The image parameter has no name
// because apply has already given the image to the code widget; only visibility, labels and sizes
// are left to do here.
void PairingInvitationView::applyCodeArea(const PairingSheetSpec& spec,
                                          const std::optional<PairingImage>&) {
    const kit::Theme theme = kit::Theme::current();
    const PairingCodeState state = spec.code;
    const bool panel = state == PairingCodeState::waitingForNetwork ||
                       state == PairingCodeState::expired || state == PairingCodeState::unavailable;
    code_->setVisible(state == PairingCodeState::image);
    code_->setAccessibleName(kit::toQString(spec.codeAccessibility));
    spinner_->setVisible(state == PairingCodeState::working);
    spinner_->setAccessibleName(kit::toQString(spec.codeAccessibility));
    // The spinner sits in the code's square, so the sheet keeps its height while it works.
    spinner_->setMinimumHeight(state == PairingCodeState::working ? codeSide : 0);
    panel_->setVisible(panel);
    if (panel) {
        // The network panel is wider than the code's square but still fits: 380 minus two insets
        // of 24 leaves 332 for its 300. The height is the same for all three panels.
        panel_->setFixedSize(
            state == PairingCodeState::waitingForNetwork ? networkPanelWidth : codeSide, codeSide);
        panelSymbol_->setSymbol(state == PairingCodeState::waitingForNetwork ? "network" : "qrcode",
                                theme.tertiaryLabel);
        kit::setPlainText(*panelTitle_, kit::toQString(spec.codeTitle));
        showOptional(*panelDescription_, spec.codeDescription);
    }
    // The shared codeButton text goes to one of two widgets by state: to the panel's own button
    // when expired, to the link below it when waiting for the network. In the remaining states
    // both are hidden.
    const bool renews = state == PairingCodeState::expired && spec.codeButton;
    renew_->setVisible(renews);
    if (renews) renew_->setTitle(kit::toQString(*spec.codeButton));
    const bool changes = state == PairingCodeState::waitingForNetwork && spec.codeButton;
    changeAddress_->setVisible(changes);
    if (changes) changeAddress_->setTitle(kit::toQString(*spec.codeButton));
}

// Uses isVisibleTo rather than isVisible so the answer is right before the sheet itself is on
// screen. It also takes hidden parents inside the view into account, so on the confirmation face
// the result is null.
kit::StyledButton* PairingInvitationView::codeButton() const {
    if (renew_->isVisibleTo(this)) return renew_;
    if (changeAddress_->isVisibleTo(this)) return changeAddress_;
    return nullptr;
}

// Null on the invitation face, so Renew is not made the default button even while it shows.
kit::StyledButton* PairingInvitationView::defaultButton() const {
    return spec_.face == PairingSheetSpec::Face::confirmation ? done_ : nullptr;
}

kit::StyledButton* PairingInvitationView::escapeButton() const {
    return spec_.face == PairingSheetSpec::Face::confirmation ? done_ : cancel_;
}

PairingSheet::PairingSheet(QWidget& window, qt::GuiContext& gui,
                           PairingInvitationView::Callbacks callbacks,
                           std::function<void()> onDismissed)
    : QDialog(&window), router_(*this), onDismissed_(std::move(onDismissed)) {
    setWindowModality(Qt::WindowModal);
    auto* layout = kit::makeColumn(this, 0);
    // Ties the dialog to its layout's size hint: it grows and shrinks as faces and rows come and
    // go, and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new PairingInvitationView(gui, std::move(callbacks), this);
    layout->addWidget(view_);
}

// The view must take the spec first, since both button getters answer from the spec it stored;
// asked earlier, they would give the router the buttons of the previous face.
void PairingSheet::apply(const PairingSheetSpec& spec, const std::optional<PairingImage>& image) {
    view_->apply(spec, image);
    setWindowTitle(kit::toQString(spec.heading));
    router_.setDefaultButton(view_->defaultButton());
    router_.setCancelButton(view_->escapeButton());
}

// Does not call QDialog::reject, so the sheet stays open until its owner, told through
// onDismissed_, takes it down.
void PairingSheet::reject() {
    // Escape reaches the router first; this is the window manager's close and the like.
    if (!view_->spec().dismissible) return;
    if (onDismissed_) onDismissed_();
}

// Ignoring the event keeps Qt from closing the window by itself, so a close from the title bar
// obeys the same dismissible rule as any other.
void PairingSheet::closeEvent(QCloseEvent* event) {
    event->ignore();
    reject();
}

}  // namespace corvane::host::ui
