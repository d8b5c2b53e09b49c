/*
 * Builds a widget tree once and afterwards refreshes it from spec values. The constructor creates
 * the widgets and wires their signals to the callbacks; apply() compares a new spec with the
 * stored one, updates the header, banner and primary row, then hands the clients to
 * applyClients(), which reuses list rows by id. User input leaves through the callbacks, while
 * applyingSelection_ keeps selection changes made by the view itself from being reported as
 * clicks. spec() and contextMenu() dereference the stored spec, so apply() has to run before
 * either.
 */
#include "setup/ready_view.hpp"

#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QStackedWidget>

#include "kit/busy_indicator.hpp"
#include "kit/empty_state_widget.hpp"
#include "kit/layout.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui {

namespace {

using kit::TextStyle;

constexpr int bannerRadius = 12;

// The banner's background: a rounded rectangle in its tint at 0.12.
class BannerBackground : public QWidget {
  public:
    using QWidget::QWidget;
    void setTint(QColor tint) {
        tint_ = tint;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kit::withOpacity(tint_, 0.12));
        painter.drawRoundedRect(rect(), bannerRadius, bannerRadius);
    }

  private:
    QColor tint_;
};

}  // namespace

ReadyView::ReadyView(qt::GuiContext& gui, Callbacks callbacks, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
    const kit::Theme theme = kit::Theme::current();
    auto* column = kit::makeColumn(this, 0);

    // The header's widgets start without a parent. Adding this row to the column gives them to the
    // view, which then deletes them with itself.
    auto* header = kit::makeRow(12);
    header->setContentsMargins(20, 18, 20, 14);
    moodSymbol_ = new kit::SymbolIcon("iphone", 28, theme.accent);
    header->addWidget(moodSymbol_);
    auto* lines = kit::makeColumn(nullptr, 2);
    headline_ = kit::plainLabel({}, TextStyle::title3, QFont::DemiBold);
    headline_->setWordWrap(true);
    lines->addWidget(headline_);
    detail_ = kit::plainLabel({}, TextStyle::body, QFont::Normal, theme.secondaryLabel);
    detail_->setWordWrap(true);
    lines->addWidget(detail_);
    header->addLayout(lines, 1);
    column->addLayout(header);

    // The outer widget carries the margins and the inner one paints the tint. Hiding banner_, the
    // outer one, therefore removes the margins as well and leaves no gap.
    auto* bannerOuter = new QWidget;
    auto* bannerMargins = kit::makeColumn(bannerOuter, 0, {20, 0, 20, 14});
    auto* banner = new BannerBackground;
    banner_ = bannerOuter;
    auto* bannerRow = kit::makeRow(banner, 10, {14, 10, 14, 10});
    bannerSpinner_ = new kit::BusyIndicator(kit::ControlSize::small);
    bannerRow->addWidget(bannerSpinner_);
    bannerSymbol_ = new kit::SymbolIcon("exclamationmark.triangle.fill", 16, theme.orange);
    bannerRow->addWidget(bannerSymbol_);
    bannerText_ = kit::plainLabel({}, TextStyle::body);
    bannerText_->setWordWrap(true);
    bannerRow->addWidget(bannerText_, 1);
    bannerRow->addSpacing(12);
    // Uses the member, since the parameter was already moved from in the initializer list.
    bannerButton_ = new SetupActionButton(gui, callbacks_.perform);
    // The button has to remain a direct child of the BannerBackground: apply() reaches the
    // background through the button's parentWidget() with an unchecked cast.
    bannerRow->addWidget(bannerButton_);
    bannerMargins->addWidget(banner);
    column->addWidget(banner_);

    primaryRow_ = new QWidget;
    auto* primaryRow = kit::makeRow(primaryRow_, 6, {20, 0, 20, 14});
    primary_ = new SetupActionButton(gui, callbacks_.perform);
    primaryRow->addWidget(primary_);
    primaryRow->addStretch(1);
    column->addWidget(primaryRow_);
    column->addWidget(kit::makeDivider());

    clients_ = new QStackedWidget;
    list_ = new QListWidget;
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Makes the list emit customContextMenuRequested rather than handle the request itself.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setFrameShape(QFrame::NoFrame);
    QObject::connect(list_, &QListWidget::customContextMenuRequested, this,
                     [this](const QPoint& at) { openContextMenu(at); });
    // Reports the id stored on the selected item, or nullopt once nothing is selected. The flag
    // filters out the signals that applyClients() causes.
    QObject::connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        if (applyingSelection_ || !callbacks_.select) return;
        const QList<QListWidgetItem*> selected = list_->selectedItems();
        callbacks_.select(
            selected.isEmpty()
                ? std::nullopt
                : std::optional(selected.front()->data(Qt::UserRole).toString().toStdString()));
    });
    auto* remove = new QShortcut(QKeySequence::Delete, list_);
    // Limits Delete to when the list or one of its children has the focus, so the key pressed
    // elsewhere in the window revokes nothing.
    remove->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(remove, &QShortcut::activated, this, [this] {
        if (callbacks_.revokeSelected) callbacks_.revokeSelected();
    });
    clients_->addWidget(list_);
    noIPhones_ = new kit::EmptyStateWidget("iphone", QString());
    clients_->addWidget(noIPhones_);
    unreachable_ = kit::plainLabel({}, TextStyle::body, QFont::Normal, theme.secondaryLabel);
    unreachable_->setAlignment(Qt::AlignCenter);
    unreachable_->setWordWrap(true);
    clients_->addWidget(unreachable_);
    column->addWidget(clients_, 1);
}

// An equal spec returns at once. The stored spec is still empty on the first call, so the first
// spec is applied whatever it holds.
void ReadyView::apply(const ReadySpec& spec) {
    if (spec_ == spec) return;
    spec_ = spec;
    const kit::Theme theme = kit::Theme::current();
    moodSymbol_->setSymbol(spec.moodSymbol, setupColor(spec.moodColor, theme));
    kit::setPlainText(*headline_, kit::toQString(spec.headline));
    detail_->setVisible(spec.detail.has_value());
    if (spec.detail) kit::setPlainText(*detail_, kit::toQString(*spec.detail));

    banner_->setVisible(spec.banner.has_value());
    // Without a banner its widgets keep their last content, which is harmless because the outer
    // widget is hidden.
    if (spec.banner) {
        const QColor tint = setupColor(spec.banner->tint, theme);
        static_cast<BannerBackground*>(bannerButton_->parentWidget())->setTint(tint);
        // The spinner and the symbol share one place in the row: exactly one of them is meant to
        // show, chosen by the working flag.
        bannerSpinner_->setVisible(spec.banner->working);
        bannerSymbol_->setVisible(!spec.banner->working);
        bannerSymbol_->setSymbol("exclamationmark.triangle.fill", tint);
        kit::setPlainText(*bannerText_, kit::toQString(spec.banner->text));
        bannerButton_->setVisible(spec.banner->button.has_value());
        if (spec.banner->button) bannerButton_->apply(*spec.banner->button);
    }
    primaryRow_->setVisible(spec.primaryRow.has_value());
    if (spec.primaryRow) primary_->apply(*spec.primaryRow);

    switch (spec.clientsArea) {
        case ReadySpec::ClientsArea::list:
            clients_->setCurrentWidget(list_);
            break;
        case ReadySpec::ClientsArea::noIPhones:
            clients_->setCurrentWidget(noIPhones_);
            break;
        case ReadySpec::ClientsArea::unreachable:
            clients_->setCurrentWidget(unreachable_);
            break;
    }
    // Both placeholder pages get the text, whichever page is current, so neither holds an old one
    // when the area switches.
    noIPhones_->setTitle(kit::toQString(spec.emptyText));
    kit::setPlainText(*unreachable_, kit::toQString(spec.emptyText));
    applyClients(spec);
}

// Walks the new clients in order, so that after each step the rows up to index match the spec.
// Entries found in rows_ move to kept, and what is left in rows_ belongs to clients that are gone.
// With rows A, B, C and a new spec C, A: C moves from row 2 to 0, A is already at row 1, and B
// remains and is deleted. Ids must differ within a spec, since the map holds one row for each.
void ReadyView::applyClients(const ReadySpec& spec) {
    applyingSelection_ = true;
    std::map<std::string, std::pair<QListWidgetItem*, SetupClientRow*>> kept;
    for (int index = 0; index < static_cast<int>(spec.clients.size()); ++index) {
        const ReadySpec::Client& client = spec.clients[static_cast<std::size_t>(index)];
        std::pair<QListWidgetItem*, SetupClientRow*> row;
        if (auto found = rows_.find(client.row.id); found != rows_.end()) {
            row = found->second;
            rows_.erase(found);
            // Only a row in the wrong place is taken out. Qt drops an item's widget when the item
            // leaves the list, hence the fresh SetupClientRow; the item itself lives on.
            if (list_->row(row.first) != index) {
                list_->takeItem(list_->row(row.first));
                list_->insertItem(index, row.first);
                row.second = new SetupClientRow;
                list_->setItemWidget(row.first, row.second);
            }
        } else {
            row.first = new QListWidgetItem;
            // The id travels on the item, so the selection and context menu handlers can name the
            // client without searching rows_.
            row.first->setData(Qt::UserRole, kit::toQString(client.row.id));
            list_->insertItem(index, row.first);
            row.second = new SetupClientRow;
            list_->setItemWidget(row.first, row.second);
        }
        row.second->apply(client.row);
        // The list does not size items by their widgets, so the hint is copied, and only after
        // apply() has set the texts it depends on.
        row.first->setSizeHint(row.second->sizeHint());
        row.first->setToolTip(kit::plainToolTip(kit::toQString(client.tooltip)));
        // Comes after the insertion, because an item's selection lives in the list's selection
        // model, and taking an item out loses it.
        row.first->setSelected(client.selected);
        kept.emplace(client.row.id, row);
    }
    // takeItem() passes ownership to the caller, so the item has to be deleted here.
    for (auto& [id, row] : rows_)
        delete list_->takeItem(list_->row(row.first));
    rows_ = std::move(kept);
    // Lowered only now, since removing a selected row above can also emit itemSelectionChanged,
    // synchronously.
    applyingSelection_ = false;
}

// Null for an unknown id. Don't hold the pointer across an apply(): a client that changes place
// gets a new row widget.
SetupClientRow* ReadyView::clientRow(const std::string& id) const {
    auto found = rows_.find(id);
    return found == rows_.end() ? nullptr : found->second.second;
}

// Null for an unknown id. Unlike the row widget, the item survives a change of place and goes only
// when its client does.
QListWidgetItem* ReadyView::clientItem(const std::string& id) const {
    auto found = rows_.find(id);
    return found == rows_.end() ? nullptr : found->second.first;
}

QWidget* ReadyView::clientsArea() const {
    return clients_->currentWidget();
}

// At most one menu exists: each call deletes the previous one, so a returned pointer is good until
// the next call. The title and enabled state are read from the spec at this moment.
QMenu* ReadyView::contextMenu(const std::string& id) {
    delete menu_;
    menu_ = new QMenu(this);
    QAction* revoke = menu_->addAction(kit::withoutMnemonic(kit::toQString(spec_->revokeTitle)));
    revoke->setEnabled(spec_->revokeEnabled);
    // The id is captured by value because the menu outlives this call and the string the reference
    // points to.
    QObject::connect(revoke, &QAction::triggered, this, [this, id] {
        if (callbacks_.revoke) callbacks_.revoke(id);
    });
    return menu_;
}

void ReadyView::openContextMenu(const QPoint& at) {
    // The point is in viewport coordinates, as itemAt() expects. Over the empty part of the list
    // there is no item, and so no menu.
    QListWidgetItem* item = list_->itemAt(at);
    if (!item || !spec_) return;
    // Opened without a nested event loop, so no spec can change under a running menu.
    contextMenu(item->data(Qt::UserRole).toString().toStdString())
        ->popup(list_->viewport()->mapToGlobal(at));
}

}  // namespace corvane::host::ui
