// The panel shown where a list or a picture has nothing to show: a symbol, a title and an
// optional description, centred.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

class QLabel;

namespace corvane::host::ui::kit {

class SymbolIcon;

class EmptyStateWidget : public QWidget {
  public:
    EmptyStateWidget(const std::string& symbol, const QString& title,
                     const std::optional<QString>& description = std::nullopt,
                     QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setDescription(const std::optional<QString>& description);
    QString title() const;
    QString description() const;

  private:
    SymbolIcon* symbol_;
    QLabel* title_;
    QLabel* description_;
};

}  // namespace corvane::host::ui::kit
