// Push buttons in the app's styles and sizes. Titles show literally ("&" is no mnemonic).
#pragma once

#include <QPushButton>

namespace corvane::host::ui::kit {

enum class ButtonStyle {
    bordered,           // the plain push button
    borderedProminent,  // filled with the accent colour
    borderless,         // no frame
    link,               // accent-coloured text, no frame
};

enum class ControlSize { small, regular, large };

class StyledButton : public QPushButton {
  public:
    StyledButton(const QString& title, ButtonStyle style, ControlSize size,
                 QWidget* parent = nullptr);

    void setTitle(const QString& title);
    // The title as given, before "&" was doubled.
    const QString& title() const noexcept { return title_; }
    void setButtonStyle(ButtonStyle style);
    ButtonStyle buttonStyle() const noexcept { return style_; }
    // Space added left and right of the label, in points.
    void setLabelInset(int inset);

  private:
    void restyle();

    QString title_;
    ButtonStyle style_;
    ControlSize size_;
    int labelInset_ = 0;
};

}  // namespace corvane::host::ui::kit
