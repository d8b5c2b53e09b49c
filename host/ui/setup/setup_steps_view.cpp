/*
 * Draws a SetupStepsSpec with widgets that are built once and then shown, hidden and refilled.
 * SetupStepsView::apply fills the header and footer and hands the rows to applyRows, which matches
 * row widgets to specs by step id; StepRowWidget::applyBody does the same for subitem lines.
 * Clicks travel the other way, through the callbacks: a row does not open or close itself but
 * waits for the next spec. When the current step changes, scheduleReveal waits briefly and reveal
 * then scrolls that row towards the middle of the list.
 */
#include "setup/setup_steps_view.hpp"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QEasingCurve>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

#include "kit/busy_indicator.hpp"
#include "kit/layout.hpp"
#include "kit/symbol_icon.hpp"
#include "kit/text.hpp"

namespace corvane::host::ui {

namespace {

using kit::TextStyle;
using namespace std::chrono_literals;

// Current-step changes that follow each other within this time lead to a single scroll, since each
// one restarts the wait.
constexpr auto revealWait = 30ms;
// The wanted length; reveal passes it through kit::animationLength and jumps without animation if
// that gives zero.
constexpr auto revealScroll = 250ms;
// Used for the fade and for the list's top and bottom margins, so the first and last rows are
// clear of the fade at either end of the scroll range.
constexpr int edgeFadeHeight = 12;
// The 24-point badge plus the header row's spacing of 12, which lines the body up with the title.
constexpr int bodyIndent = 36;

// A row header: the whole rectangle takes the click; its children draw it.
class RowHeaderButton : public QAbstractButton {
  public:
    using QAbstractButton::QAbstractButton;

  protected:
    // QAbstractButton leaves painting to its subclasses, so this has to exist; it stays empty
    // because the child labels and the badge draw themselves.
    void paintEvent(QPaintEvent*) override {}
    // The size comes from the layout inside the button, so the header grows with its labels.
    // Without a layout the size is invalid, which Qt reads as no preference.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }
};

// Speaks a row header as one button whose selected state is the row's being open.
class RowHeaderAccessible : public QAccessibleWidget {
  public:
    explicit RowHeaderAccessible(QWidget* header)
        : QAccessibleWidget(header, QAccessible::Button) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = static_cast<QAbstractButton*>(widget())->isChecked();
        return state;
    }
    // Hides the badge and labels from assistive tools. Their content is spoken through the
    // accessible name that StepRowWidget::apply puts together.
    int childCount() const override { return 0; }
};

// The setup's progress bar, whose spoken value is its text ("3 of 10") rather than a number.
class SetupProgressBar : public QProgressBar {
  public:
    using QProgressBar::QProgressBar;
};

class SetupProgressAccessible : public QAccessibleWidget {
  public:
    explicit SetupProgressAccessible(QWidget* bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
    QString text(QAccessible::Text kind) const override {
        // The format holds the finished text because SetupStepsView::apply stores it there,
        // although the bar itself does not draw it.
        if (kind == QAccessible::Value) return static_cast<QProgressBar*>(widget())->format();
        return QAccessibleWidget::text(kind);
    }
};

// Tells the widgets apart by dynamic_cast and ignores the class name: neither class declares
// Q_OBJECT, so Qt reports the name of the base class. Null leaves the object to Qt's other
// factories.
QAccessibleInterface* stepsAccessible(const QString&, QObject* object) {
    if (auto* header = dynamic_cast<RowHeaderButton*>(object))
        return new RowHeaderAccessible(header);
    if (auto* bar = dynamic_cast<SetupProgressBar*>(object))
        return new SetupProgressAccessible(bar);
    return nullptr;
}

void installStepsAccessibility() {
    // The static makes the registration happen once per process, however many rows and views call
    // this.
    static const bool installed = [] {
        QAccessible::installFactory(stepsAccessible);
        return true;
    }();
    (void)installed;
}

// Fades the list's content out under its top and bottom edges, in the window's colour.
class EdgeFade : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor window = palette().color(QPalette::Window);
        // The window's colour at zero alpha rather than another transparent colour, so just the
        // opacity changes along the gradient.
        QColor clear = window;
        clear.setAlpha(0);
        QLinearGradient top(0, 0, 0, edgeFadeHeight);
        top.setColorAt(0, window);
        top.setColorAt(1, clear);
        painter.fillRect(QRect(0, 0, width(), edgeFadeHeight), top);
        QLinearGradient bottom(0, height() - edgeFadeHeight, 0, height());
        bottom.setColorAt(0, clear);
        bottom.setColorAt(1, window);
        painter.fillRect(QRect(0, height() - edgeFadeHeight, width(), edgeFadeHeight), bottom);
    }
};

// Without a text the label is hidden but keeps its old words, so code that needs the current text
// must read the spec, not the label. A text that is present but empty leaves the label visible.
void showText(QLabel& label, const std::optional<std::string>& text) {
    if (text) kit::setPlainText(label, kit::toQString(*text));
    label.setVisible(text.has_value());
}

QLabel* wrapping(TextStyle style, QFont::Weight weight = QFont::Normal, QColor color = QColor()) {
    QLabel* label = kit::plainLabel({}, style, weight, color);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Creates the widgets for both forms of the body at once, so apply has nothing to build except
// subitem lines and the menu. The row has no content until the first apply.
StepRowWidget::StepRowWidget(qt::GuiContext& gui, const SetupStepsView::Callbacks& callbacks,
                             QWidget* parent)
    : QWidget(parent), gui_(gui), callbacks_(callbacks) {
    const kit::Theme theme = kit::Theme::current();
    // Needed for the highlight: apply changes the palette's Window colour, and a plain child
    // widget does not fill its background with it otherwise.
    setAutoFillBackground(true);
    auto* column = kit::makeColumn(this, 10, {4, 7, 4, 7});

    // Registered before the header exists, so that no default accessible interface can be made for
    // it first.
    installStepsAccessibility();
    auto* header = new RowHeaderButton;
    header_ = header;
    QObject::connect(header, &QAbstractButton::clicked, this, [this] {
        // There is no id to report before the first apply, hence the test of spec_.
        if (spec_ && callbacks_.inspect) callbacks_.inspect(spec_->id);
    });
    auto* headerRow = kit::makeRow(header, 12);
    marker_ = new SetupMarker;
    headerRow->addWidget(marker_, 0, Qt::AlignTop);
    auto* text = kit::makeColumn(nullptr, 0);
    auto* titleLine = kit::makeRow(6);
    title_ = kit::plainLabel({}, TextStyle::body, QFont::Medium);
    // As tall as the badge, which is aligned to the top, so a one-line title is level with it.
    title_->setMinimumHeight(24);
    titleLine->addWidget(title_);
    required_ = kit::plainLabel({}, TextStyle::caption2, QFont::Normal, theme.secondaryLabel);
    titleLine->addWidget(required_);
    titleLine->addSpacing(8);
    // The closed status takes the rest of the line, right-aligned, in at most two lines.
    closedStatus_ = wrapping(TextStyle::subheadline, QFont::Normal, theme.secondaryLabel);
    closedStatus_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Room for two lines and 2 pixels to spare; a longer status is cut off here and can be read in
    // full once the row is open.
    closedStatus_->setMaximumHeight(2 * closedStatus_->fontMetrics().lineSpacing() + 2);
    titleLine->addWidget(closedStatus_, 1);
    text->addLayout(titleLine);
    openStatus_ = wrapping(TextStyle::subheadline, QFont::Normal, theme.secondaryLabel);
    text->addWidget(openStatus_);
    headerRow->addLayout(text, 1);
    column->addWidget(header_);

    body_ = new QWidget;
    auto* body = kit::makeColumn(body_, 10, {bodyIndent, 0, 0, 0});
    explanation_ = wrapping(TextStyle::body);
    body->addWidget(explanation_);

    waitingElsewhere_ = new QWidget;
    auto* waiting = kit::makeColumn(waitingElsewhere_, 10);
    waitingText_ = wrapping(TextStyle::callout);
    waiting->addWidget(waitingText_);
    auto* waitingButtons = kit::makeRow(10);
    choose_ = new SetupActionButton(gui_, callbacks_.perform);
    waitingButtons->addWidget(choose_);
    back_ = new kit::StyledButton({}, kit::ButtonStyle::bordered, kit::ControlSize::regular);
    QObject::connect(back_, &QPushButton::clicked, this, [this] {
        // Inspecting nothing clears the owner's choice, after which currentStep falls back to the
        // run's step, the one this button names.
        if (callbacks_.inspect) callbacks_.inspect(std::nullopt);
    });
    waitingButtons->addWidget(back_);
    waitingButtons->addStretch(1);
    waiting->addLayout(waitingButtons);
    body->addWidget(waitingElsewhere_);

    normal_ = new QWidget;
    auto* normal = kit::makeColumn(normal_, 10);
    detail_ = wrapping(TextStyle::callout);
    // Lets the owner select and copy the text, as with the error below.
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    normal->addWidget(detail_);
    promptRow_ = new QWidget;
    auto* prompt = kit::makeRow(promptRow_, 6);
    prompt->addWidget(new kit::SymbolIcon("info.circle", 12, theme.secondaryLabel), 0,
                      Qt::AlignTop);
    prompt_ = wrapping(TextStyle::callout, QFont::Normal, theme.secondaryLabel);
    prompt->addWidget(prompt_, 1);
    normal->addWidget(promptRow_);
    subitemsLayout_ = kit::makeColumn(nullptr, 6);
    normal->addLayout(subitemsLayout_);
    error_ = wrapping(TextStyle::callout, QFont::Normal, theme.orange);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    normal->addWidget(error_);
    dragSource_ = new PermissionDragSource(callbacks_.locateDragSource);
    normal->addWidget(dragSource_);
    buttonBar_ = new QWidget;
    auto* bar = kit::makeRow(buttonBar_, 10, {0, 2, 0, 0});
    first_ = new SetupActionButton(gui_, callbacks_.perform);
    bar->addWidget(first_);
    second_ = new SetupActionButton(gui_, callbacks_.perform);
    bar->addWidget(second_);
    more_ = new kit::StyledButton({}, kit::ButtonStyle::borderless, kit::ControlSize::regular);
    more_->setIcon(QIcon(kit::symbolPixmap("ellipsis.circle", 18, theme.secondaryLabel)));
    QObject::connect(more_, &QPushButton::clicked, this, [this] {
        // Opened without a nested event loop, so no spec can change under a running menu.
        if (menu_) menu_->popup(more_->mapToGlobal(QPoint(0, more_->height())));
    });
    bar->addWidget(more_);
    bar->addStretch(1);
    normal->addWidget(buttonBar_);
    body->addWidget(normal_);
    column->addWidget(body_);
}

void StepRowWidget::apply(const StepRowSpec& spec) {
    // An equal spec costs nothing. Before the first call spec_ is empty and differs from any spec,
    // so that call goes through.
    if (spec_ == spec) return;
    spec_ = spec;
    const kit::Theme theme = kit::Theme::current();
    QPalette background = palette();
    // A closed row gets a transparent background, which lets the list behind it show.
    background.setColor(QPalette::Window, spec.highlighted ? kit::withOpacity(theme.accent, 0.08)
                                                           : QColor(Qt::transparent));
    setPalette(background);

    marker_->apply(spec.marker, spec.markerAccessibility);
    kit::setPlainText(*title_, kit::toQString(spec.title));
    kit::applyTextStyle(*title_, TextStyle::body, QFont::Medium,
                        spec.titleSecondary ? theme.secondaryLabel : theme.label);
    showText(*required_, spec.required);
    kit::setPlainToolTip(*required_, kit::toQString(spec.requiredTooltip));
    // The open row shows its status under the title and the closed one at the right of the title
    // line, so at most one of the two labels is visible.
    showText(*openStatus_, spec.expanded ? spec.statusLine : std::nullopt);
    showText(*closedStatus_, spec.expanded ? std::nullopt : spec.statusLine);
    // Reads the badge's name and the title label back, so both must have been applied above. The
    // status comes from the spec, because a hidden label can still hold old words.
    QString spoken = marker_->accessibleName() + QStringLiteral(", ") + title_->text();
    if (spec.statusLine) spoken += QStringLiteral(", ") + kit::toQString(*spec.statusLine);
    header_->setAccessibleName(spoken);
    auto* header = static_cast<QAbstractButton*>(header_);
    header->setCheckable(true);
    header->setChecked(spec.expanded);

    // A closed row keeps the widgets and texts of its last body, hidden; applyBody refreshes them
    // when the row opens again.
    body_->setVisible(spec.body.has_value());
    if (spec.body) applyBody(*spec.body);
}

void StepRowWidget::applyBody(const RowBodySpec& body) {
    kit::setPlainText(*explanation_, kit::toQString(body.explanation));
    waitingElsewhere_->setVisible(body.waitingElsewhere.has_value());
    normal_->setVisible(!body.waitingElsewhere);
    if (body.waitingElsewhere) {
        kit::setPlainText(*waitingText_, kit::toQString(body.waitingElsewhere->text));
        choose_->setVisible(body.waitingElsewhere->choose.has_value());
        if (body.waitingElsewhere->choose) choose_->apply(*body.waitingElsewhere->choose);
        back_->setTitle(kit::toQString(body.waitingElsewhere->backTitle));
        // The normal part is hidden here and keeps its old content, which is filled anew before it
        // shows again.
        return;
    }
    showText(*detail_, body.detail);
    promptRow_->setVisible(body.prompt.has_value());
    if (body.prompt) kit::setPlainText(*prompt_, kit::toQString(*body.prompt));

    // Subitem lines by id: a line that stays keeps its button and its feedback.
    std::map<std::string, SetupSubitemRow*> kept;
    for (int index = 0; index < static_cast<int>(body.subitems.size()); ++index) {
        const SubitemRowSpec& line = body.subitems[static_cast<std::size_t>(index)];
        SetupSubitemRow* row = nullptr;
        // Taking a reused line out of subitems_ leaves behind the ones that are gone. With a, b
        // and c on screen and a spec of c, a, the lines c and a move to places 0 and 1 and b is
        // deleted below. Ids have to differ within one spec, as the map holds one widget for each.
        if (auto found = subitems_.find(line.id); found != subitems_.end()) {
            row = found->second;
            subitems_.erase(found);
        } else {
            row = new SetupSubitemRow(gui_, callbacks_.perform);
        }
        // Inserting a widget that is already in the layout moves it. Going upwards, the places
        // below index are final.
        subitemsLayout_->insertWidget(index, row);
        row->apply(line);
        kept.emplace(line.id, row);
    }
    for (auto& [id, row] : subitems_)
        delete row;
    subitems_ = std::move(kept);

    showText(*error_, body.error);
    dragSource_->setVisible(body.dragSource.has_value());
    if (body.dragSource) dragSource_->apply(*body.dragSource);

    buttonBar_->setVisible(body.buttons.has_value());
    if (!body.buttons) return;
    const ButtonBarSpec& buttons = *body.buttons;
    first_->setVisible(buttons.first.has_value());
    if (buttons.first) first_->apply(*buttons.first);
    second_->setVisible(buttons.second.has_value());
    if (buttons.second) second_->apply(*buttons.second);
    more_->setVisible(!buttons.menu.empty());
    kit::setPlainToolTip(*more_, kit::toQString(buttons.menuTooltip));
    more_->setAccessibleName(kit::toQString(buttons.menuTooltip));
    // The menu is rebuilt just when its items differ, so a change elsewhere in the row does not
    // close a menu that is open.
    if (buttons.menu != menuItems_) {
        menuItems_ = buttons.menu;
        delete menu_;
        menu_ = nullptr;
        if (!menuItems_.empty()) {
            menu_ = new QMenu(this);
            for (const MenuItemSpec& item : menuItems_) {
                QAction* action =
                    menu_->addAction(kit::withoutMnemonic(kit::toQString(item.title)));
                action->setObjectName(kit::toQString(item.id));
                action->setEnabled(item.enabled);
                // The action is captured by value, because menuItems_ is replaced with the next
                // list.
                QObject::connect(action, &QAction::triggered, this, [this, chosen = item.action] {
                    if (callbacks_.perform) callbacks_.perform(chosen);
                });
            }
        }
    }
}

// Null for a closed row, for the waiting-elsewhere body and for a first button that does not own
// Return, so a caller can simply ask row after row.
QAbstractButton* StepRowWidget::defaultButton() const {
    if (!spec_ || !spec_->body || !spec_->body->buttons || !spec_->body->buttons->first)
        return nullptr;
    return spec_->body->buttons->first->ownsReturn ? first_ : nullptr;
}

QLabel* StepRowWidget::statusLine() const {
    // isVisibleTo(this) asks whether the label is hidden within the row, so the answer holds even
    // while the window is not on screen. With no status at all the closed label is returned.
    return openStatus_->isVisibleTo(this) ? openStatus_ : closedStatus_;
}

QAbstractButton* StepRowWidget::moreButton() const {
    return more_;
}

SetupStepsView::SetupStepsView(qt::GuiContext& gui, Callbacks callbacks, QWidget* parent)
    : QWidget(parent), gui_(gui), callbacks_(std::move(callbacks)) {
    const kit::Theme theme = kit::Theme::current();
    auto* column = kit::makeColumn(this, 0);

    auto* header = new QWidget;
    auto* headerColumn = kit::makeColumn(header, 10, {20, 16, 20, 14});
    title_ = kit::plainLabel({}, TextStyle::title2, QFont::DemiBold);
    headerColumn->addWidget(title_);
    reconnectingRow_ = new QWidget;
    // A fixed height, so this row's place in the header does not depend on the indicator or the
    // label.
    reconnectingRow_->setFixedHeight(17);
    auto* reconnecting = kit::makeRow(reconnectingRow_, 8);
    reconnecting->addWidget(new kit::BusyIndicator(kit::ControlSize::small));
    reconnectingText_ = kit::plainLabel({}, TextStyle::body, QFont::Normal, theme.secondaryLabel);
    reconnecting->addWidget(reconnectingText_);
    reconnecting->addStretch(1);
    headerColumn->addWidget(reconnectingRow_);
    progressRow_ = new QWidget;
    auto* progressRow = kit::makeRow(progressRow_, 12);
    // Needed here as well as in the rows, since the bar is created before the first row.
    installStepsAccessibility();
    progress_ = new SetupProgressBar;
    // The label beside the bar shows the text instead; the format is still set for
    // SetupProgressAccessible.
    progress_->setTextVisible(false);
    progressRow->addWidget(progress_, 1);
    progressText_ = kit::plainLabel({}, TextStyle::callout, QFont::Normal, theme.secondaryLabel);
    progressRow->addWidget(progressText_);
    headerColumn->addWidget(progressRow_);
    column->addWidget(header);
    column->addWidget(kit::makeDivider());

    list_ = new QScrollArea;
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    // With a resizable host the rows take the viewport's width, so long labels wrap instead of
    // scrolling sideways.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rowsHost_ = new QWidget;
    rowsLayout_ = kit::makeColumn(rowsHost_, 2, {8, edgeFadeHeight, 8, edgeFadeHeight});
    // Stays last because applyRows inserts rows in front of it, and keeps a short list at the top.
    rowsLayout_->addStretch(1);
    list_->setWidget(rowsHost_);
    column->addWidget(list_, 1);
    // A child of the view outside its layout, since it has to lie over the list; placeFade gives
    // it its place.
    fade_ = new EdgeFade(this);
    // Without this the fade would swallow the clicks meant for the rows beneath it.
    fade_->setAttribute(Qt::WA_TransparentForMouseEvents);

    footer_ = new QWidget;
    auto* footerColumn = kit::makeColumn(footer_, 0);
    footerColumn->addWidget(kit::makeDivider());
    auto* footerRow = kit::makeRow(10);
    footerRow->setContentsMargins(20, 12, 20, 12);
    footerRow->addStretch(1);
    secondary_ = new SetupActionButton(gui_, callbacks_.perform);
    footerRow->addWidget(secondary_);
    primary_ = new SetupActionButton(gui_, callbacks_.perform);
    footerRow->addWidget(primary_);
    footerColumn->addLayout(footerRow);
    column->addWidget(footer_);

    scroll_ = new QVariantAnimation(this);
    scroll_->setEasingCurve(QEasingCurve::InOutQuad);
    // The animation has no target property; it moves the list by writing each step to the scroll
    // bar.
    QObject::connect(scroll_, &QVariantAnimation::valueChanged, this, [this](const QVariant& at) {
        list_->verticalScrollBar()->setValue(at.toInt());
    });
}

SetupStepsView::~SetupStepsView() {
    // The waiting callback holds this view's pointer, so it must not run after destruction.
    if (cancelReveal_) std::exchange(cancelReveal_, nullptr)();
}

void SetupStepsView::apply(const SetupStepsSpec& spec) {
    // applied_ lets the first spec through even if it equals the default one held in spec_.
    if (applied_ && spec == spec_) return;
    // Has to be worked out before spec_ is overwritten, as it compares with the previous current
    // step.
    const bool currentChanged = !applied_ || spec.current != spec_.current;
    applied_ = true;
    spec_ = spec;
    kit::setPlainText(*title_, kit::toQString(spec.title));
    reconnectingRow_->setVisible(spec.reconnecting);
    kit::setPlainText(*reconnectingText_, kit::toQString(spec.reconnectingText));
    progressRow_->setVisible(!spec.reconnecting);
    // The range first: a bar ignores a value outside its range.
    progress_->setRange(0, spec.progress.maximum);
    progress_->setValue(spec.progress.value);
    progress_->setFormat(kit::toQString(spec.progress.text));
    progress_->setAccessibleName(kit::toQString(spec.progress.accessibilityName));
    progress_->setAccessibleDescription(kit::toQString(spec.progress.text));
    kit::setPlainText(*progressText_, kit::toQString(spec.progress.text));

    applyRows(spec);

    footer_->setVisible(spec.footer.has_value());
    if (spec.footer) {
        secondary_->setVisible(spec.footer->secondary.has_value());
        if (spec.footer->secondary) secondary_->apply(*spec.footer->secondary);
        primary_->setVisible(spec.footer->primary.has_value());
        if (spec.footer->primary) primary_->apply(*spec.footer->primary);
    }
    // Just a new current step scrolls the list. Other updates leave it where the owner scrolled
    // it.
    if (currentChanged) scheduleReveal();
}

// Reuses row widgets by step id, as applyBody does for subitem lines, so a row that stays keeps
// its subitem widgets and menu. Rows left over in rows_ after the loop have no spec any more and
// are deleted, which also takes them out of the layout. Step ids must be distinct within a spec.
void SetupStepsView::applyRows(const SetupStepsSpec& spec) {
    std::map<SetupStepID, StepRowWidget*> kept;
    for (int index = 0; index < static_cast<int>(spec.rows.size()); ++index) {
        const StepRowSpec& rowSpec = spec.rows[static_cast<std::size_t>(index)];
        StepRowWidget* row = nullptr;
        if (auto found = rows_.find(rowSpec.id); found != rows_.end()) {
            row = found->second;
            rows_.erase(found);
        } else {
            row = new StepRowWidget(gui_, callbacks_);
        }
        rowsLayout_->insertWidget(index, row);
        row->apply(rowSpec);
        kept.emplace(rowSpec.id, row);
    }
    for (auto& [id, row] : rows_)
        delete row;
    rows_ = std::move(kept);
}

// The rows are asked before the footer. The model gives Return to one side or the other, so the
// order of the map does not matter.
QAbstractButton* SetupStepsView::defaultButton() const {
    for (const auto& [id, row] : rows_)
        if (QAbstractButton* button = row->defaultButton()) return button;
    if (spec_.footer && spec_.footer->primary && spec_.footer->primary->ownsReturn) return primary_;
    return nullptr;
}

StepRowWidget* SetupStepsView::row(SetupStepID step) const {
    auto found = rows_.find(step);
    return found == rows_.end() ? nullptr : found->second;
}

void SetupStepsView::scheduleReveal() {
    // Each new current step replaces the reveal still waiting.
    if (cancelReveal_) std::exchange(cancelReveal_, nullptr)();
    // The call returns a function that cancels it, kept so that a later change or the destructor
    // can use it.
    cancelReveal_ = gui_.scheduleAfter(revealWait, [this] {
        // Cleared before the work, since this timer has fired and there is nothing left to cancel.
        cancelReveal_ = nullptr;
        reveal();
    });
}

// Does nothing when no step is current or the current one has no row, as with an inspected step
// that is not in the list.
void SetupStepsView::reveal() {
    if (!spec_.current) return;
    StepRowWidget* target = row(*spec_.current);
    if (!target) return;
    // Rows may have just changed size; running the pending layout now makes y() and height() below
    // match the new content.
    rowsHost_->layout()->activate();
    const int centre = target->y() + target->height() / 2;
    QScrollBar* bar = list_->verticalScrollBar();
    // With a row centred at 500 and a viewport 400 high the goal is 300. A centre at 100 gives
    // -100, which is raised to the bar's minimum, so rows near the ends are shown without being
    // centred.
    const int goal =
        std::clamp(centre - list_->viewport()->height() / 2, bar->minimum(), bar->maximum());
    ++reveals_;
    // Stopped before either path below, or an earlier scroll would go on writing its own values to
    // the bar.
    scroll_->stop();
    const auto length = kit::animationLength(revealScroll);
    if (length.count() == 0) {
        bar->setValue(goal);
        return;
    }
    // Starting at the bar's present value lets a scroll that was cut short go on from where it
    // stopped.
    scroll_->setStartValue(bar->value());
    scroll_->setEndValue(goal);
    scroll_->setDuration(static_cast<int>(length.count()));
    scroll_->start();
}

void SetupStepsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeFade();
}

void SetupStepsView::placeFade() {
    // List and fade share the view as parent, so the list's geometry fits without conversion.
    fade_->setGeometry(list_->geometry());
    // Siblings paint in stacking order, so the fade has to be on top to cover the edges.
    fade_->raise();
}

}  // namespace corvane::host::ui
