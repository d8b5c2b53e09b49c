/*
 * Places symbol, title and description between two equal stretches, so spare height is split
 * evenly above and below them. Both labels exist from construction on, and the setters only change
 * their text or visibility, so they can be called in either order at any time.
 */
#include "kit/empty_state_widget.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui::kit {

EmptyStateWidget::EmptyStateWidget(const std::string& symbol, const QString& title,
                                   const std::optional<QString>& description, QWidget* parent)
    : QWidget(parent) {
    const Theme theme = Theme::current();
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->addStretch(1);
    symbol_ = new SymbolIcon(symbol, 40, theme.tertiaryLabel, this);
    symbol_->setAccessibleName(QString());
    layout->addWidget(symbol_, 0, Qt::AlignHCenter);
    title_ = plainLabel(title, TextStyle::title3, QFont::DemiBold, QColor(), this);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    layout->addWidget(title_);
    description_ = plainLabel({}, TextStyle::callout, QFont::Normal, theme.secondaryLabel, this);
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    layout->addWidget(description_);
    layout->addStretch(1);
    // Runs last because it writes to description_, which must exist by now.
    setDescription(description);
}

void EmptyStateWidget::setTitle(const QString& title) {
    setPlainText(*title_, title);
}

void EmptyStateWidget::setDescription(const std::optional<QString>& description) {
    setPlainText(*description_, description.value_or(QString()));
    // Only nullopt hides the label; an empty but present string leaves it visible.
    description_->setVisible(description.has_value());
}

QString EmptyStateWidget::title() const {
    return title_->text();
}

QString EmptyStateWidget::description() const {
    // isVisibleTo() ignores whether the panel itself is on screen, so the answer is right even
    // before the window is shown.
    return description_->isVisibleTo(this) ? description_->text() : QString();
}

}  // namespace corvane::host::ui::kit
