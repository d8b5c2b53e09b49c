/*
 * Creates dividers and box layouts with explicit spacing and margins, so they don't depend on the
 * desktop style's defaults.
 */
#include "kit/layout.hpp"

namespace corvane::host::ui::kit {

QFrame* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    // A plain line is drawn in the foreground role's colour, so it follows the palette.
    line->setForegroundRole(QPalette::Mid);
    return line;
}

QVBoxLayout* makeColumn(QWidget* owner, int spacing, QMargins margins) {
    // Passing the owner installs the layout on it, so the owner must not have a layout yet.
    auto* layout = new QVBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins);
    return layout;
}

QHBoxLayout* makeRow(QWidget* owner, int spacing, QMargins margins) {
    auto* layout = new QHBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins);
    return layout;
}

QHBoxLayout* makeRow(int spacing) {
    // Has no owner: the caller must add it to another layout, which then takes it over.
    auto* layout = new QHBoxLayout;
    layout->setSpacing(spacing);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

}  // namespace corvane::host::ui::kit
