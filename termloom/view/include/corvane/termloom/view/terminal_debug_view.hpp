// A developer's overlay for a TerminalView: the cursor and scroll counters in a one-line label,
// and every slot of the line ring in storage order beside the logical line of that index.
// Creating one registers it with its view, whose every display step then updates it.
#pragma once

#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <vector>

namespace corvane::termloom::view {

class TerminalView;

class TerminalDebugView : public QWidget {
  public:
    TerminalDebugView(QWidget* parent, TerminalView& terminalView);

    // Redraws and refreshes the label.
    void refresh();
    QString statusText() const;
    // The text of each drawn row, top to bottom: the slot's storage prefix, markers and
    // contents, then, for logical lines the ring holds, the logical line.
    std::vector<QString> rowTexts() const;
    QLabel& label() { return *dbg_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    TerminalView& terminalView_;
    QFont font_;
    double height_ = 0;
    QLabel* dbg_;
};

}  // namespace corvane::termloom::view
