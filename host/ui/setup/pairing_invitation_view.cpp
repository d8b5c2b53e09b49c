#include "setup/pairing_invitation_view.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>

#include "kit/busy_indicator.hpp"
#include "kit/buttons.hpp"
#include "kit/countdown_label.hpp"
#include "kit/empty_state_widget.hpp"
#include "kit/layout.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui {

namespace {

constexpr int sheetWidth = 380;
constexpr int sheetInset = 24;
constexpr int codeSide = 236;

// A fixed-size box holding `content` centred.
QWidget* codeBox(QWidget* content, int width, int height) {
    auto* box = new QWidget;
    box->setFixedSize(width, height);
    auto* layout = makeColumn(box, 0);
    layout->addWidget(content, 0, Qt::AlignCenter);
    return box;
}

QLabel* wrappedLabel(const QString& text, TextStyle style, QFont::Weight weight, QColor color) {
    QLabel* label = plainLabel(text, style, weight, color);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

}  // namespace

PairingCodeState pairingCodeState(const PairingInvitationSpec& spec) {
    if (spec.image) return PairingCodeState::code;
    if (spec.unavailableReason && !spec.isWorking) return PairingCodeState::waitingForNetwork;
    if (spec.expired && !spec.isWorking) return PairingCodeState::expired;
    if (spec.isWorking) return PairingCodeState::working;
    return PairingCodeState::unavailable;
}

QImage pairingQImage(const PairingImage& image) {
    QImage converted(image.side, image.side, QImage::Format_Grayscale8);
    for (int row = 0; row < image.side; ++row)
        std::copy_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(row) * image.side,
                    image.side, converted.scanLine(row));
    return converted;
}

PairingCodeWidget::PairingCodeWidget(QWidget* parent) : QWidget(parent) {
    setFixedSize(codeSide, codeSide);
    setAccessibleName(localizedText("Corvane pairing QR code"));
}

void PairingCodeWidget::setImage(const PairingImage& image) {
    if (shown_ == image) return;
    shown_ = image;
    image_ = pairingQImage(image);
    update();
}

void PairingCodeWidget::paintEvent(QPaintEvent*) {
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawImage(rect(), image_);
}

PairingInvitationView::PairingInvitationView(qt::GuiContext& gui, Callbacks callbacks,
                                             QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
    setFixedWidth(sheetWidth);
    auto* layout = makeColumn(this, 0);
    faces_ = new QStackedWidget(this);
    layout->addWidget(faces_);
    invitationFace_ = buildInvitationFace(gui);
    confirmationFace_ = buildConfirmationFace();
    faces_->addWidget(invitationFace_);
    faces_->addWidget(confirmationFace_);
    apply({});
}

QWidget* PairingInvitationView::buildInvitationFace(qt::GuiContext& gui) {
    const Theme theme = Theme::current();
    auto* face = new QWidget;
    auto* column = makeColumn(face, 18, {sheetInset, sheetInset, sheetInset, sheetInset});

    auto* heading = makeColumn(nullptr, 6);
    heading->addWidget(plainLabel(localizedText("Add iPhone"), TextStyle::title2, QFont::DemiBold),
                       0, Qt::AlignHCenter);
    heading->addWidget(wrappedLabel(
        localizedText("On a new iPhone, install Corvane and choose Scan QR Code. On an iPhone that "
                      "already has Corvane, open Settings > Add Computer and scan."),
        TextStyle::body, QFont::Normal, theme.secondaryLabel));
    column->addLayout(heading);

    codeArea_ = new QWidget;
    codeAreaLayout_ = makeColumn(codeArea_, 0);
    code_ = new PairingCodeWidget;
    codePanel_ = codeBox(code_, codeSide, codeSide);
    codeAreaLayout_->addWidget(codePanel_, 0, Qt::AlignHCenter);

    networkPanel_ = new QWidget;
    auto* network = makeColumn(networkPanel_, 6);
    networkState_ =
        new EmptyStateWidget("network", localizedText("Waiting for Network"), QString());
    networkState_->setFixedSize(300, codeSide);
    network->addWidget(networkState_, 0, Qt::AlignHCenter);
    changeAddress_ =
        new StyledButton(localizedText("Change Address…"), ButtonStyle::link, ControlSize::regular);
    QObject::connect(changeAddress_, &QPushButton::clicked, this, [this] {
        if (callbacks_.openSettings) callbacks_.openSettings();
    });
    network->addWidget(changeAddress_, 0, Qt::AlignHCenter);
    codeAreaLayout_->addWidget(networkPanel_, 0, Qt::AlignHCenter);

    expiredPanel_ = new QWidget;
    expiredPanel_->setFixedSize(codeSide, codeSide);
    auto* expired = makeColumn(expiredPanel_, 12);
    expired->addStretch(1);
    expired->addWidget(new SymbolIcon("qrcode", 48, theme.tertiaryLabel), 0, Qt::AlignHCenter);
    expired->addWidget(plainLabel(localizedText("The code expired."), TextStyle::headline), 0,
                       Qt::AlignHCenter);
    renew_ = new StyledButton(localizedText("Renew"), ButtonStyle::borderedProminent,
                              ControlSize::large);
    QObject::connect(renew_, &QPushButton::clicked, this, [this] {
        if (callbacks_.onRenew) callbacks_.onRenew();
    });
    expired->addWidget(renew_, 0, Qt::AlignHCenter);
    expired->addStretch(1);
    codeAreaLayout_->addWidget(expiredPanel_, 0, Qt::AlignHCenter);

    auto* spinner = new BusyIndicator(ControlSize::large);
    spinner->setAccessibleName(localizedText("Creating pairing invitation"));
    workingPanel_ = codeBox(spinner, codeSide, codeSide);
    codeAreaLayout_->addWidget(workingPanel_, 0, Qt::AlignHCenter);

    unavailablePanel_ = new EmptyStateWidget("qrcode", localizedText("Invitation Unavailable"),
                                             localizedText("Close this sheet and try again."));
    unavailablePanel_->setFixedSize(codeSide, codeSide);
    codeAreaLayout_->addWidget(unavailablePanel_, 0, Qt::AlignHCenter);
    column->addWidget(codeArea_);

    codeDetails_ = new QWidget;
    auto* details = makeColumn(codeDetails_, 18);
    auto* waiting = makeRow(6);
    waiting->addStretch(1);
    waiting->addWidget(new SymbolIcon("iphone.radiowaves.left.and.right",
                                      pointSize(TextStyle::subheadline) + 3, theme.secondaryLabel));
    waiting->addWidget(plainLabel(localizedText("Waiting for iPhone"), TextStyle::subheadline,
                                  QFont::Normal, theme.secondaryLabel));
    waiting->addStretch(1);
    details->addLayout(waiting);
    details->addWidget(wrappedLabel(
        localizedText("After scanning, finish adding this Mac on your iPhone and allow Face ID or "
                      "your passcode. If it is already saved, open it and choose Retry. This "
                      "window confirms when the iPhone connects."),
        TextStyle::callout, QFont::Normal, theme.secondaryLabel));
    countdownRow_ = new QWidget;
    auto* countdown = makeRow(countdownRow_, 4);
    countdown->addStretch(1);
    countdown->addWidget(plainLabel(localizedText("Code expires in"), TextStyle::caption,
                                    QFont::Normal, theme.secondaryLabel));
    countdown_ = new CountdownLabel(gui);
    applyTextStyle(*countdown_, TextStyle::caption, QFont::Normal, theme.secondaryLabel);
    countdown->addWidget(countdown_);
    countdown->addStretch(1);
    details->addWidget(countdownRow_);
    addressRow_ = new QWidget;
    auto* address = makeRow(addressRow_, 4);
    address->addStretch(1);
    address_ = plainLabel({}, TextStyle::caption, QFont::Normal, theme.secondaryLabel);
    address->addWidget(address_);
    changeLink_ = new StyledButton(localizedText("Change…"), ButtonStyle::link, ControlSize::small);
    applyTextStyle(*changeLink_, TextStyle::caption);
    QObject::connect(changeLink_, &QPushButton::clicked, this, [this] {
        if (callbacks_.openSettings) callbacks_.openSettings();
    });
    address->addWidget(changeLink_);
    address->addStretch(1);
    details->addWidget(addressRow_);
    column->addWidget(codeDetails_);

    column->addWidget(makeDivider());
    auto* buttons = makeRow(8);
    buttons->addStretch(1);
    cancel_ = new StyledButton(localizedText("Cancel Invitation"), ButtonStyle::bordered,
                               ControlSize::regular);
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
        if (callbacks_.onCancel) callbacks_.onCancel();
    });
    buttons->addWidget(cancel_);
    column->addLayout(buttons);
    return face;
}

QWidget* PairingInvitationView::buildConfirmationFace() {
    const Theme theme = Theme::current();
    auto* face = new QWidget;
    auto* column = makeColumn(face, 18, {sheetInset, sheetInset, sheetInset, sheetInset});
    column->addWidget(new SymbolIcon("checkmark.circle.fill", 56, theme.green), 0,
                      Qt::AlignHCenter);
    auto* text = makeColumn(nullptr, 6);
    pairedHeading_ = wrappedLabel({}, TextStyle::title2, QFont::DemiBold, QColor());
    text->addWidget(pairedHeading_);
    text->addWidget(
        wrappedLabel(localizedText("Open Corvane on the iPhone and choose this Mac to connect."),
                     TextStyle::body, QFont::Normal, theme.secondaryLabel));
    column->addLayout(text);
    column->addWidget(makeDivider());
    auto* buttons = makeRow(8);
    buttons->addStretch(1);
    done_ = new StyledButton(localizedText("Done"), ButtonStyle::borderedProminent,
                             ControlSize::regular);
    QObject::connect(done_, &QPushButton::clicked, this, [this] {
        if (callbacks_.onCancel) callbacks_.onCancel();
    });
    buttons->addWidget(done_);
    column->addLayout(buttons);
    return face;
}

void PairingInvitationView::apply(const PairingInvitationSpec& spec) {
    if (applied_ && spec == spec_) return;
    applied_ = true;
    spec_ = spec;
    if (spec.pairedName) {
        setPlainText(*pairedHeading_, localizedText("%@ is paired", {*spec.pairedName}));
        faces_->setCurrentWidget(confirmationFace_);
        return;
    }
    faces_->setCurrentWidget(invitationFace_);
    switch (pairingCodeState(spec)) {
        case PairingCodeState::code:
            code_->setImage(*spec.image);
            showCodePanel(codePanel_);
            break;
        case PairingCodeState::waitingForNetwork:
            networkState_->setDescription(toQString(*spec.unavailableReason));
            changeAddress_->setVisible(spec.canChangeAddress);
            showCodePanel(networkPanel_);
            break;
        case PairingCodeState::expired:
            showCodePanel(expiredPanel_);
            break;
        case PairingCodeState::working:
            showCodePanel(workingPanel_);
            break;
        case PairingCodeState::unavailable:
            showCodePanel(unavailablePanel_);
            break;
    }
    codeDetails_->setVisible(spec.image.has_value());
    countdownRow_->setVisible(spec.image && spec.expiresAt);
    countdown_->setDeadline(spec.image ? spec.expiresAt : std::nullopt);
    addressRow_->setVisible(spec.image && spec.connectionAddress);
    if (spec.connectionAddress)
        setPlainText(*address_,
                     localizedText("Your iPhone connects to %@", {*spec.connectionAddress}));
    changeLink_->setVisible(spec.canChangeAddress);
    cancel_->setEnabled(!spec.isWorking);
}

void PairingInvitationView::showCodePanel(QWidget* panel) {
    // The area takes the size of the panel shown, not of its largest one.
    for (QWidget* each :
         {codePanel_, networkPanel_, expiredPanel_, workingPanel_, unavailablePanel_})
        each->setVisible(each == panel);
    shownPanel_ = panel;
}

QWidget* PairingInvitationView::currentCodeArea() const {
    return faces_->currentWidget() == confirmationFace_ ? nullptr : shownPanel_;
}

StyledButton* PairingInvitationView::defaultButton() const {
    return spec_.pairedName ? done_ : nullptr;
}

StyledButton* PairingInvitationView::escapeButton() const {
    return spec_.pairedName ? done_ : cancel_;
}

PairingSheet::PairingSheet(QWidget& window, qt::GuiContext& gui,
                           PairingInvitationView::Callbacks callbacks,
                           std::function<void()> onDismissed)
    : QDialog(&window), router_(*this), onDismissed_(std::move(onDismissed)) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(localizedText("Add iPhone"));
    auto* layout = makeColumn(this, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new PairingInvitationView(gui, std::move(callbacks), this);
    layout->addWidget(view_);
    apply({});
}

void PairingSheet::apply(const PairingInvitationSpec& spec) {
    view_->apply(spec);
    router_.setDefaultButton(view_->defaultButton());
    router_.setCancelButton(view_->escapeButton());
}

void PairingSheet::reject() {
    // Escape reaches the router first; this is the window manager's close and the like.
    if (!view_->dismissible()) return;
    if (onDismissed_) onDismissed_();
}

void PairingSheet::closeEvent(QCloseEvent* event) {
    event->ignore();
    reject();
}

}  // namespace corvane::host::ui
