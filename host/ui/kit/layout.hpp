// Small layout pieces the windows share.
#pragma once

#include <QBoxLayout>
#include <QFrame>

namespace corvane::host::ui::kit {

// A thin horizontal line across the width.
QFrame* makeDivider(QWidget* parent = nullptr);
// Box layouts with the given spacing and margins (left, top, right, bottom).
QVBoxLayout* makeColumn(QWidget* owner, int spacing, QMargins margins = {});
QHBoxLayout* makeRow(QWidget* owner, int spacing, QMargins margins = {});
QHBoxLayout* makeRow(int spacing);

}  // namespace corvane::host::ui::kit
