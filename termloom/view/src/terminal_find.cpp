/*
 * Searches a terminal's text and shows the match as the view's selection, driven by a small bar
 * with a field, buttons and check boxes. The bar does no searching: it turns its signals into
 * callbacks, which ensureFindBar() binds to TerminalFind. Searches from there meet in find(),
 * which hands the current selection to the search service, selects the match and scrolls it into
 * sight and, where it can, clear of the bar. The last term sits in a string shared by all
 * instances, used when the bar is hidden or opens with no selected text to take.
 */
#include "corvane/termloom/view/terminal_find.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/selection.hpp"
#include "corvane/termloom/sentences.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {

namespace {

// The search field: Return finds (backwards with Shift), Escape closes the bar and is taken.
class FindField final : public QLineEdit {
  public:
    explicit FindField(TerminalFindBar& bar) : QLineEdit(&bar), bar_(bar) {}

  protected:
    // Return and Escape are accepted even when no callback is set, so neither travels on to the
    // view behind the bar. Other keys get QLineEdit's normal editing.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            if (bar_.onClose) bar_.onClose();
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            const auto& action = event->modifiers().testFlag(Qt::ShiftModifier)
                                     ? bar_.onFindPrevious
                                     : bar_.onFindNext;
            if (action) action();
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }

  private:
    TerminalFindBar& bar_;
};

// A button with the theme's icon, or its tooltip as its text where the theme has no such icon.
QToolButton* imageButton(QWidget* parent, const char* icon, const char* tip) {
    auto* button = new QToolButton(parent);
    const QIcon image = QIcon::fromTheme(icon);
    if (image.isNull()) {
        button->setText(tip);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    } else {
        button->setIcon(image);
    }
    button->setToolTip(tip);
    // An icon-only button has no text, so assistive tools need the name given here.
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    return button;
}

QCheckBox* toggle(QWidget* parent, const char* title, const char* tip) {
    auto* box = new QCheckBox(title, parent);
    box->setToolTip(tip);
    QFont font = box->font();
    font.setPointSize(11);
    box->setFont(font);
    return box;
}

}  // namespace

TerminalFindBar::TerminalFindBar(QWidget* parent) : QFrame(parent) {
    setObjectName("terminalFindBar");
    setAutoFillBackground(true);
    // The selector names the bar itself, so the rounded border does not spread to its child
    // widgets.
    setStyleSheet("#terminalFindBar { border-radius: 8px; }");
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(6);
    searchField_ = new FindField(*this);
    searchField_->setPlaceholderText(findPlaceholder);
    searchField_->setMinimumWidth(200);
    previousButton_ = imageButton(this, "go-up", findPreviousTip);
    nextButton_ = imageButton(this, "go-down", findNextTip);
    caseSensitiveButton_ = toggle(this, "Aa", caseSensitiveTip);
    regexButton_ = toggle(this, ".*", regexTip);
    wholeWordButton_ = toggle(this, wholeWordTitle, wholeWordTip);
    closeButton_ = imageButton(this, "window-close", closeFindTip);
    for (QWidget* control : std::initializer_list<QWidget*>{
             searchField_, previousButton_, nextButton_, caseSensitiveButton_, regexButton_,
             wholeWordButton_, closeButton_}) {
        layout->addWidget(control);
    }
    // Callbacks are tested when a signal fires, not when it is connected, so they may be set after
    // construction.
    QObject::connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (onSearchChanged) onSearchChanged(text.toStdString());
    });
    QObject::connect(previousButton_, &QToolButton::clicked, this, [this] {
        if (onFindPrevious) onFindPrevious();
    });
    QObject::connect(nextButton_, &QToolButton::clicked, this, [this] {
        if (onFindNext) onFindNext();
    });
    QObject::connect(closeButton_, &QToolButton::clicked, this, [this] {
        if (onClose) onClose();
    });
    for (QCheckBox* box : {caseSensitiveButton_, regexButton_, wholeWordButton_}) {
        QObject::connect(box, &QCheckBox::toggled, this, [this] {
            if (onOptionsChanged) onOptionsChanged(options());
        });
    }
}

SearchOptions TerminalFindBar::options() const {
    // Filled by position: the order must follow the members of SearchOptions.
    return {caseSensitiveButton_->isChecked(), regexButton_->isChecked(),
            wholeWordButton_->isChecked()};
}

TerminalFind::TerminalFind(TerminalView& view)
    : view_(view), search_(std::make_unique<SearchService>(view.getTerminal())) {}

// Defaulted here, where SearchService is a complete type, as unique_ptr needs in order to delete
// it.
TerminalFind::~TerminalFind() = default;

std::string& TerminalFind::findPasteboard() {
    // One string for the whole process, not one per view: a term searched in one terminal can be
    // repeated in another.
    static std::string shared;
    return shared;
}

bool TerminalFind::findNext(const std::string& term, SearchOptions options, bool scrollToResult) {
    return find(term, options, scrollToResult, true);
}

bool TerminalFind::findPrevious(const std::string& term, SearchOptions options,
                                bool scrollToResult) {
    return find(term, options, scrollToResult, false);
}

bool TerminalFind::find(const std::string& term, SearchOptions options, bool scrollToResult,
                        bool forward) {
    TerminalSelection& selection = view_.selection();
    if (selection.active()) {
        Position a = selection.start();
        Position b = selection.end();
        // The ends may come in reverse; the service gets them in reading order. A start in row 10
        // and an end in row 8 are swapped, and within one row the columns decide.
        if (b.row < a.row || (b.row == a.row && b.col < a.col)) std::swap(a, b);
        search_->lastSelection = SearchSelection{a, b};
    } else {
        // With nothing selected, a selection left from an earlier search must not stay in the
        // service.
        search_->lastSelection.reset();
    }
    const std::optional<SearchResult> match =
        forward ? search_->findNext(term, options) : search_->findPrevious(term, options);
    if (!match) {
        if (selection.active()) view_.selectNone();
        return false;
    }
    const std::int64_t cols = std::max<std::int64_t>(1, view_.getTerminal().cols());
    Position end{match->col, match->row};
    if (match->size > 0) {
        // Counting cells from the buffer's start lets a match wrap over rows. With 80 columns,
        // column 75, row 3 and size 10, linear is 325, so the end is column 5 of row 4. The end is
        // exclusive: a match that fills row 3 to its edge ends at column 0 of row 4. A match of
        // size 0 keeps its end at its start.
        const std::int64_t linear = match->col + match->row * cols + match->size;
        end = {linear % cols, linear / cols};
    }
    selection.setSelection({match->col, match->row}, end);
    if (scrollToResult) {
        scrollToReveal(match->row);
        moveOutFromUnderTheBar({match->col, match->row}, end);
    }
    return true;
}

void TerminalFind::clearSearch() {
    search_->reset();
    if (view_.selection().active()) view_.selectNone();
}

std::pair<std::int64_t, std::int64_t> TerminalFind::searchMatchSummary(const std::string& term,
                                                                       SearchOptions options,
                                                                       std::int64_t limit) {
    const std::vector<SearchResult> all = search_->findAll(term, options, limit);
    // Stays 0 when the last result is not among the matches found under limit. Otherwise it counts
    // from 1: the second of seven gives {2, 7}.
    std::int64_t index = 0;
    if (const auto& last = search_->lastResult()) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].col == last->col && all[i].row == last->row) {
                index = static_cast<std::int64_t>(i) + 1;
                break;
            }
        }
    }
    return {index, static_cast<std::int64_t>(all.size())};
}

void TerminalFind::scrollToReveal(std::int64_t row) {
    Terminal& terminal = view_.getTerminal();
    Buffer& buffer = terminal.buffer();
    const std::int64_t rows = terminal.rows();
    if (rows <= 0 || terminal.isCurrentBufferAlternate()) return;
    if (row >= buffer.yDisp() && row <= buffer.yDisp() + rows - 1) return;
    const std::int64_t maxTop = std::max<std::int64_t>(0, buffer.lines().count() - rows);
    view_.scrollTo(std::min(maxTop, std::max<std::int64_t>(0, row - rows / 2)));
}

// Tests the match row by row, since a wrapped match is no single rectangle: the first row runs
// from start.col, the last stops before end.col, and rows between span the full width. The bar is
// a child of the view, so both rectangles share the view's coordinates. An empty stretch is
// skipped, so a match of size 0 is never covered.
bool TerminalFind::barCovers(Position start, Position end) const {
    if (findBar_ == nullptr || findBar_->isHidden()) return false;
    const QRectF bar = findBar_->geometry();
    const QSizeF cell = view_.cellDimension();
    const std::int64_t cols = view_.getTerminal().cols();
    const std::int64_t top = view_.getTerminal().buffer().yDisp();
    for (std::int64_t row = start.row; row <= end.row; ++row) {
        const std::int64_t first = row == start.row ? start.col : 0;
        const std::int64_t past = row == end.row ? end.col : cols;
        if (past <= first) continue;
        const QRectF cells(static_cast<double>(first) * cell.width(),
                           static_cast<double>(row - top) * cell.height(),
                           static_cast<double>(past - first) * cell.width(), cell.height());
        if (cells.intersects(bar)) return true;
    }
    return false;
}

// Aims the row at the middle of the screen rows the bar leaves free. True means only that it
// scrolled: near the buffer's ends the clamp can leave the row under the bar, so the caller asks
// barCovers() again. findBar_ must exist, which a true barCovers() has already shown.
bool TerminalFind::scrollIntoRowsBesideTheBar(std::int64_t row) {
    Terminal& terminal = view_.getTerminal();
    if (terminal.isCurrentBufferAlternate()) return false;
    const double cellHeight = view_.cellDimension().height();
    if (!(cellHeight > 0)) return false;
    const QRect bar = findBar_->geometry();
    const std::int64_t rows = terminal.rows();
    // The screen rows clear of the bar: below it at the top edge, above it at the bottom edge.
    std::int64_t firstFree = 0;
    std::int64_t lastFree = rows - 1;
    if (barAtBottom_) {
        // A partly covered row is not free. With cells 16 high and the bar's top at 340, the floor
        // gives row 21, which the bar cuts, so row 20 is the last free one.
        lastFree = static_cast<std::int64_t>(std::floor(bar.top() / cellHeight)) - 1;
    } else {
        // QRect::bottom() is the last pixel inside, hence the + 1. A bar from 8 with height 36 has
        // bottom 43, and 44 / 16 rounds up to row 3.
        firstFree = static_cast<std::int64_t>(std::ceil((bar.bottom() + 1) / cellHeight));
    }
    if (lastFree < firstFree) return false;
    const std::int64_t maxTop = std::max<std::int64_t>(0, terminal.buffer().lines().count() - rows);
    const std::int64_t middle = firstFree + (lastFree - firstFree) / 2;
    view_.scrollTo(std::clamp<std::int64_t>(row - middle, 0, maxTop));
    return true;
}

void TerminalFind::moveOutFromUnderTheBar(Position start, Position end) {
    if (!barCovers(start, end)) return;
    // Scrolled into the rows clear of the bar as far as the buffer goes; where it cannot go far
    // enough (the buffer's first rows, the alternate screen) the bar moves to the other edge.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (scrollIntoRowsBesideTheBar(start.row) && !barCovers(start, end)) return;
        if (attempt == 0) {
            // The second round scrolls against the bar's new edge. If that fails too, the bar
            // stays where it is now; showFindBar() puts it back at the top.
            barAtBottom_ = !barAtBottom_;
            layoutFindBar();
            if (!barCovers(start, end)) return;
        }
    }
}

bool TerminalFind::scrollToSection(bool forward,
                                   const std::function<bool(const std::string&)>& isStart) {
    Terminal& terminal = view_.getTerminal();
    Buffer& buffer = terminal.buffer();
    const std::int64_t step = forward ? 1 : -1;
    // Starts one line beyond the top visible line, so a heading already at the top is not found
    // again and repeated calls can move on. With no hit the view does not scroll.
    for (std::int64_t line = buffer.yDisp() + step; line >= 0 && line < buffer.lines().count();
         line += step) {
        const BufferLine& row = buffer.lines()[line];
        std::u32string text;
        const std::int64_t end = std::min(row.getTrimmedLength(), row.capacity());
        for (std::int64_t col = 0; col < end; ++col)
            text += terminal.character(row[col].code);
        if (isStart(QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()))
                        .toStdString())) {
            view_.scrollTo(line);
            return true;
        }
    }
    return false;
}

void TerminalFind::ensureFindBar() {
    if (findBar_ != nullptr) return;
    findBar_ = new TerminalFindBar(&view_);
    // Without an explicit hide, a child made before its view is first shown would appear along
    // with it.
    findBar_->hide();
    findBar_->onSearchChanged = [this](const std::string& term) {
        handleFindBarSearchChanged(term);
    };
    findBar_->onFindNext = [this] { performFind(true); };
    findBar_->onFindPrevious = [this] { performFind(false); };
    findBar_->onClose = [this] { hideFindBar(); };
    findBar_->onOptionsChanged = [this](SearchOptions options) {
        handleFindBarOptionsChanged(options);
    };
}

void TerminalFind::layoutFindBar() {
    if (findBar_ == nullptr) return;
    // Keeps a margin of 8 on both sides. In a view 400 wide with a hint of 480, the width is 384
    // and the left edge 8; a very narrow view gives 0, never a negative width.
    const int width =
        std::max(0, std::min({520, findBar_->sizeHint().width(), view_.width() - 16}));
    const int height = findBar_->sizeHint().height();
    const int top = barAtBottom_ ? std::max(0, view_.height() - 8 - height) : 8;
    findBar_->setGeometry(view_.width() - 8 - width, top, width, height);
}

void TerminalFind::showFindBar(bool prefillSelection) {
    ensureFindBar();
    barAtBottom_ = false;
    layoutFindBar();
    findBar_->show();
    findBar_->raise();
    std::string text;
    if (prefillSelection && view_.selection().active()) {
        text = view_.selection().getSelectedText();
    }
    if (text.empty()) text = findPasteboard();
    if (!text.empty()) {
        // Filled without the change reaching the search twice.
        const QSignalBlocker quiet(findBar_->searchField());
        findBar_->searchField().setText(QString::fromStdString(text));
        // Selected, so that typing replaces it.
        findBar_->searchField().selectAll();
        // Called directly, this also searches when the field already held the same text, for which
        // setText() would signal no change.
        handleFindBarSearchChanged(text);
    }
    findBar_->searchField().setFocus();
}

// Only hides: the selection, the term and the options stay, and the keyboard goes back to the
// terminal.
void TerminalFind::hideFindBar() {
    if (findBar_ != nullptr) findBar_->hide();
    view_.setFocus();
}

void TerminalFind::handleFindBarSearchChanged(const std::string& term) {
    findBarTerm_ = term;
    // Emptying the field drops the match but leaves the shared term, so it can still be offered
    // when the bar opens next.
    if (term.empty()) return clearSearch();
    findPasteboard() = term;
    findNext(term, findBarOptions_, true);
}

void TerminalFind::handleFindBarOptionsChanged(SearchOptions options) {
    // Stored even with no term yet, because the next text change searches with these options.
    findBarOptions_ = options;
    if (!findBarTerm_.empty()) findNext(findBarTerm_, findBarOptions_, true);
}

void TerminalFind::performFind(bool next) {
    // Text in a hidden bar may be older than the shared term, so the field counts only while the
    // bar is open. The check boxes count even when it is hidden; before the bar exists, default
    // options apply.
    const std::string term = findBar_ != nullptr && !findBar_->isHidden()
                                 ? findBar_->searchField().text().toStdString()
                                 : findPasteboard();
    if (term.empty()) return;
    findPasteboard() = term;
    const SearchOptions options = findBar_ != nullptr ? findBar_->options() : SearchOptions{};
    next ? findNext(term, options, true) : findPrevious(term, options, true);
}

void TerminalFind::setFindPasteboardFromSelection() {
    if (!view_.selection().active()) return;
    std::string text = view_.selection().getSelectedText();
    // An active selection without text must not wipe the shared term.
    if (!text.empty()) findPasteboard() = std::move(text);
}

}  // namespace corvane::termloom::view
