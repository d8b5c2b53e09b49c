/*
 * Builds the welcome face's widgets once and then fills them from each new WelcomeSpec. The
 * constructor lays out a centred column and keeps pointers to the parts that vary; apply() sets
 * their text and shows or hides them, and rebuilds only the feature rows, whose number can change.
 * The view decides nothing about setup itself, and button presses go out through the PerformAction
 * given at construction.
 */
#include "setup/welcome_view.hpp"

#include <QLabel>

#include "kit/busy_indicator.hpp"
#include "kit/layout.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui {

namespace {

using kit::TextStyle;

constexpr int welcomeColumnWidth = 460;
constexpr int welcomeMargin = 40;

QLabel* centredText(TextStyle style, QFont::Weight weight, QColor color) {
    QLabel* label = kit::plainLabel({}, style, weight, color);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

}  // namespace

WelcomeView::WelcomeView(qt::GuiContext& gui, PerformAction perform, QWidget* parent)
    : QWidget(parent) {
    const kit::Theme theme = kit::Theme::current();
    auto* outer =
        kit::makeRow(this, 0, {welcomeMargin, welcomeMargin, welcomeMargin, welcomeMargin});
    outer->addStretch(1);
    // Created without a parent; adding it to this widget's layout below makes it a child, so Qt
    // deletes it with the view. The other widgets here are owned the same way.
    column_ = new QWidget;
    column_->setMaximumWidth(welcomeColumnWidth);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    outer->addWidget(column_, 0, Qt::AlignVCenter);
    outer->addStretch(1);
    // The column takes up to its width before the stretches share what is left.
    outer->setStretchFactor(column_, 1000);

    auto* column = kit::makeColumn(column_, 0);
    auto* icon = new QLabel;
    // Rendered for the screen's pixel ratio, while the label stays 128 logical pixels wide and
    // high.
    icon->setPixmap(kit::appIconPixmap(128, devicePixelRatioF()));
    icon->setFixedSize(128, 128);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    title_ = centredText(TextStyle::largeTitle, QFont::DemiBold, QColor());
    column->addWidget(title_);
    column->addSpacing(8);
    subtitle_ = centredText(TextStyle::title3, QFont::Normal, theme.secondaryLabel);
    column->addWidget(subtitle_);

    features_ = new QWidget;
    // The 26 margin belongs to features_ itself, so the gap disappears along with the features
    // when they are hidden.
    auto* features = kit::makeColumn(features_, 10, {0, 26, 0, 0});
    featureRows_ = kit::makeColumn(nullptr, 10);
    features->addLayout(featureRows_);
    footnote_ = centredText(TextStyle::footnote, QFont::Normal, theme.secondaryLabel);
    features->addWidget(footnote_);
    column->addWidget(features_);

    // An empty widget in place of fixed spacing, because apply() changes its height with each
    // spec.
    areaSpace_ = new QWidget;
    column->addWidget(areaSpace_);
    statusRow_ = new QWidget;
    auto* status = kit::makeRow(statusRow_, 8);
    status->addStretch(1);
    spinner_ = new kit::BusyIndicator(kit::ControlSize::small);
    status->addWidget(spinner_);
    statusText_ = kit::plainLabel({}, TextStyle::body, QFont::Normal, theme.secondaryLabel);
    status->addWidget(statusText_);
    status->addStretch(1);
    column->addWidget(statusRow_);
    column->addSpacing(10);
    button_ = new SetupActionButton(gui, std::move(perform));
    column->addWidget(button_, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    caption_ = centredText(TextStyle::caption, QFont::Normal, theme.secondaryLabel);
    caption_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(caption_);
}

void WelcomeView::apply(const WelcomeSpec& spec) {
    // An equal spec returns early, so frequent updates don't destroy and rebuild the feature rows.
    if (applied_ == spec) return;
    applied_ = spec;
    spec_ = spec;
    const kit::Theme theme = kit::Theme::current();
    kit::setPlainText(*title_, kit::toQString(spec.title));
    kit::setPlainText(*subtitle_, kit::toQString(spec.subtitle));

    features_->setVisible(spec.showsTurnedOn);
    // Deleting a row's layout does not delete the widgets in it, as they are children of
    // features_; left alone, they would stay on screen. So each row is emptied first. A row of two
    // features has six entries, two icons, two labels and two stretches; a stretch has no widget,
    // and deleting null does nothing.
    while (QLayoutItem* item = featureRows_->takeAt(0)) {
        if (QLayout* row = item->layout()) {
            while (QLayoutItem* entry = row->takeAt(0)) {
                delete entry->widget();
                delete entry;
            }
        }
        delete item;
    }
    for (const auto& entries : spec.features) {
        auto* row = kit::makeRow(18);
        // Equal stretches at both ends keep the features centred, however many the row holds.
        row->addStretch(1);
        for (const WelcomeSpec::Feature& feature : entries) {
            row->addWidget(new kit::SymbolIcon(
                feature.symbol, kit::pointSize(TextStyle::callout) + 4, theme.accent));
            row->addWidget(kit::plainLabel(kit::toQString(feature.title), TextStyle::callout));
        }
        row->addStretch(1);
        featureRows_->addLayout(row);
    }
    kit::setPlainText(*footnote_, kit::toQString(spec.featuresFootnote));

    areaSpace_->setFixedHeight(spec.spaceAboveArea);
    statusRow_->setVisible(spec.statusText.has_value());
    // The status row also serves the problem area, where the text stands without a spinner.
    spinner_->setVisible(spec.area == WelcomeSpec::Area::starting);
    if (spec.statusText) kit::setPlainText(*statusText_, kit::toQString(*spec.statusText));
    button_->setVisible(spec.button.has_value());
    if (spec.button) button_->apply(*spec.button);
    caption_->setVisible(spec.caption.has_value());
    if (spec.caption) {
        kit::setPlainText(*caption_, kit::toQString(*spec.caption));
        // The colour is set again with each new caption, because the one label shows both the
        // orange move error and the secondary service detail.
        kit::applyTextStyle(*caption_, TextStyle::caption, QFont::Normal,
                            setupColor(spec.captionColor, theme));
    }
}

QAbstractButton* WelcomeView::defaultButton() const {
    // Null when there is no button or it doesn't own Return, so the window must handle having no
    // default button. The answer follows the last applied spec and has to be asked for again after
    // apply().
    return spec_.button && spec_.button->ownsReturn ? button_ : nullptr;
}

}  // namespace corvane::host::ui
