// The pieces the Settings window's tabs are made of: a scrolled form of titled sections, a
// labelled value, a caption, and a switch bound to a model's value.
#pragma once

#include <QCheckBox>
#include <QScrollArea>
#include <QWidget>
#include <functional>

class QLabel;
class QVBoxLayout;

namespace corvane::host::ui {

// A switch that shows only what the model published. Flipping it hands the new value to `set`
// and then puts the switch back, so it moves when the model's value does and the window redraws.
class BoundSwitch : public QCheckBox {
  public:
    BoundSwitch(const QString& title, std::function<void(bool)> set, QWidget* parent = nullptr);

    // Shows the model's value; `disabled` while the model is changing it.
    void bind(bool on, bool disabled);

  private:
    std::function<void(bool)> set_;
    bool shown_ = false;
};

// A row with a title on the left and a value on the right, both plain text.
class LabeledValue : public QWidget {
  public:
    explicit LabeledValue(const QString& title, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setValue(const QString& value);
    QLabel* titleLabel() const noexcept { return title_; }
    QLabel* valueLabel() const noexcept { return value_; }

  private:
    QLabel* title_;
    QLabel* value_;
};

// An explanatory line: plain text in the caption style and the secondary colour, wrapped.
QLabel* captionLabel(const QString& text, QWidget* parent = nullptr);

// Gives `section` a title (none when empty) over a framed box, and the layout of the box's rows.
QVBoxLayout* makeSectionRows(QWidget& section, const QString& title);

// A form of titled sections, top to bottom, that scrolls when the window is too short for it.
class SettingsForm : public QScrollArea {
  public:
    explicit SettingsForm(QWidget* parent = nullptr);

    // Adds a section under `title` (none when empty) and gives the layout of its rows.
    QVBoxLayout* addSection(const QString& title);
    // Adds a widget that is a section of its own.
    void addSectionWidget(QWidget* section);
    // Ends the form: the sections keep to the top.
    void finish();

  private:
    QVBoxLayout* column_;
};

}  // namespace corvane::host::ui
