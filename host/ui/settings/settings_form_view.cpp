/*
 * Supplies the building blocks of the settings tabs. A form is a scroll area around one column:
 * sections are added to it from top to bottom, rows go into the layout that addSection() returns,
 * and finish() closes the column. BoundSwitch keeps its own copy of the last value given to bind()
 * and returns to it after each flip.
 */
#include "settings/settings_form_view.hpp"

#include <QFrame>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "kit/layout.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"

namespace corvane::host::ui {

BoundSwitch::BoundSwitch(const QString& title, std::function<void(bool)> set, QWidget* parent)
    : QCheckBox(kit::withoutMnemonic(title), parent), set_(std::move(set)) {
    QObject::connect(this, &QCheckBox::toggled, this, [this](bool value) {
        // With shown_ false, a click toggles the box to true, set_(true) runs and the box goes
        // back to false; a later bind(true, ...) moves it. The blocker below stops that step back
        // from calling set_ again.
        set_(value);
        // The model decides: the switch shows the published value until it changes.
        const QSignalBlocker blocker(this);
        setChecked(shown_);
    });
}

void BoundSwitch::bind(bool on, bool disabled) {
    shown_ = on;
    // Without the blocker, showing a new value from the model would emit toggled and send it back
    // through set_.
    const QSignalBlocker blocker(this);
    setChecked(on);
    setEnabled(!disabled);
}

LabeledValue::LabeledValue(const QString& title, QWidget* parent)
    : QWidget(parent),
      title_(kit::plainLabel(title, kit::TextStyle::body)),
      value_(kit::plainLabel({}, kit::TextStyle::body, QFont::Normal,
                             kit::Theme::current().secondaryLabel)) {
    QHBoxLayout* row = kit::makeRow(this, 8);
    title_->setWordWrap(true);
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(title_, 1);
    row->addWidget(value_);
}

void LabeledValue::setTitle(const QString& title) {
    kit::setPlainText(*title_, title);
}

void LabeledValue::setValue(const QString& value) {
    kit::setPlainText(*value_, value);
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    QLabel* label = kit::plainLabel(text, kit::TextStyle::caption, QFont::Normal,
                                    kit::Theme::current().secondaryLabel, parent);
    label->setWordWrap(true);
    return label;
}

SettingsForm::SettingsForm(QWidget* parent) : QScrollArea(parent) {
    auto* content = new QWidget;
    column_ = kit::makeColumn(content, 16, QMargins(20, 16, 20, 16));
    setWidget(content);
    // The content follows the width of the viewport, so long captions wrap; this matters because
    // the horizontal scroll bar is off.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QVBoxLayout* makeSectionRows(QWidget& section, const QString& title) {
    QVBoxLayout* column = kit::makeColumn(&section, 6);
    if (!title.isEmpty())
        column->addWidget(kit::plainLabel(title, kit::TextStyle::headline, QFont::DemiBold));
    auto* box = new QFrame;
    box->setFrameShape(QFrame::StyledPanel);
    column->addWidget(box);
    // The rows belong to the framed box, not to the section's own column, so the title stays
    // outside the frame.
    return kit::makeColumn(box, 8, QMargins(12, 10, 12, 10));
}

QVBoxLayout* SettingsForm::addSection(const QString& title) {
    auto* section = new QWidget;
    column_->addWidget(section);
    return makeSectionRows(*section, title);
}

void SettingsForm::addSectionWidget(QWidget* section) {
    column_->addWidget(section);
}

void SettingsForm::finish() {
    // The stretch takes up spare height. Call this after the last section, since one added later
    // would land below the stretch.
    column_->addStretch(1);
}

}  // namespace corvane::host::ui
