// The text cursor: a child widget over the terminal view's cursor cell drawing a block,
// underline or bar in the caret colour, a hollow box while the view has no focus, and the
// character under a block cursor in the caret text colour. Blinking styles blink while focused.
#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "corvane/termloom/cell.hpp"
#include "corvane/termloom/terminal_options.hpp"
#include "corvane/termloom/view/colors.hpp"

namespace corvane::termloom::view {

class TerminalView;

class CaretView : public QWidget {
  public:
    static constexpr int blinkMilliseconds = 700;

    CaretView(TerminalView& terminal, CursorStyle style);

    CursorStyle style;
    // Draws as unfocused while the terminal view has no focus.
    bool tracksFocus = true;
    bool focused = false;
    QColor caretColor;
    std::optional<QColor> caretTextColor;

    // The character of the cursor's cell, drawn under a block cursor.
    void setText(const CharData& cell);
    // Restarts or stops the blink after a focus, style or colour change.
    void updateCursorStyle();
    bool blinking() const { return animation_.state() == QAbstractAnimation::Running; }
    const std::u32string& text() const { return text_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    bool drawFocused() const;

    TerminalView& terminal_;
    std::u32string text_;
    int glyphColumnWidth_ = 1;
    std::optional<char32_t> powerlineCodePoint_;
    TextAttributes attributes_;
    double opacity_ = 1;
    QVariantAnimation animation_;
};

}  // namespace corvane::termloom::view
