// Searching a TerminalView's buffer: the operations that turn a match into the selection and
// scroll it into view, and the find bar, a small rounded frame at the top right corner (the
// bottom right one while a match stays under the top) with a search field, previous and next
// buttons, three option toggles and a close button.
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <QToolButton>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "corvane/termloom/search.hpp"

namespace corvane::termloom::view {

class TerminalView;

// The bar only reports what the user does.
class TerminalFindBar : public QFrame {
  public:
    explicit TerminalFindBar(QWidget* parent = nullptr);

    std::function<void(const std::string&)> onSearchChanged;
    std::function<void()> onFindNext;
    std::function<void()> onFindPrevious;
    std::function<void()> onClose;
    std::function<void(SearchOptions)> onOptionsChanged;

    QLineEdit& searchField() { return *searchField_; }
    QToolButton& previousButton() { return *previousButton_; }
    QToolButton& nextButton() { return *nextButton_; }
    QToolButton& closeButton() { return *closeButton_; }
    QCheckBox& caseSensitiveButton() { return *caseSensitiveButton_; }
    QCheckBox& regexButton() { return *regexButton_; }
    QCheckBox& wholeWordButton() { return *wholeWordButton_; }
    SearchOptions options() const;

  private:
    QLineEdit* searchField_;
    QToolButton* previousButton_;
    QToolButton* nextButton_;
    QToolButton* closeButton_;
    QCheckBox* caseSensitiveButton_;
    QCheckBox* regexButton_;
    QCheckBox* wholeWordButton_;
};

class TerminalFind {
  public:
    explicit TerminalFind(TerminalView& view);
    ~TerminalFind();

    SearchService& search() { return *search_; }
    // Output changed the buffer: the search's line cache goes.
    void invalidate() { search_->invalidate(); }
    // The match after (before) the selection becomes the selection; true when there was one.
    bool findNext(const std::string& term, SearchOptions options, bool scrollToResult);
    bool findPrevious(const std::string& term, SearchOptions options, bool scrollToResult);
    void clearSearch();
    // The 1-based index of the last match among all (0 when it is not among them) and the total.
    std::pair<std::int64_t, std::int64_t> searchMatchSummary(const std::string& term,
                                                             SearchOptions options,
                                                             std::int64_t limit);
    // Scrolls to the next (previous) line whose text passes the test; false when none does.
    bool scrollToSection(bool forward, const std::function<bool(const std::string&)>& isStart);

    // ---- the find bar
    TerminalFindBar* findBar() const { return findBar_; }
    void showFindBar(bool prefillSelection);
    void hideFindBar();
    // Next or previous with the bar's term, else the find string.
    void performFind(bool next);
    void setFindPasteboardFromSelection();
    void handleFindBarSearchChanged(const std::string& term);
    void handleFindBarOptionsChanged(SearchOptions options);
    // Lays the bar out in the view's top right corner.
    void layoutFindBar();
    const std::string& findBarTerm() const { return findBarTerm_; }

    // The find string shared by every view of the process.
    static std::string& findPasteboard();

  private:
    bool find(const std::string& term, SearchOptions options, bool scrollToResult, bool forward);
    void scrollToReveal(std::int64_t row);
    // Whether the shown bar lies over a cell of the match from `start` up to `end` (exclusive).
    bool barCovers(Position start, Position end) const;
    // Scrolls buffer row `row` to the middle of the screen rows clear of the bar, as far as the
    // buffer scrolls; false when the view cannot scroll or no row is clear.
    bool scrollIntoRowsBesideTheBar(std::int64_t row);
    void moveOutFromUnderTheBar(Position start, Position end);
    void ensureFindBar();

    TerminalView& view_;
    std::unique_ptr<SearchService> search_;
    TerminalFindBar* findBar_ = nullptr;  // a child of the view, made on first use
    // The bar sits at the bottom right corner after a match could not leave the top one.
    bool barAtBottom_ = false;
    std::string findBarTerm_;
    SearchOptions findBarOptions_;
};

}  // namespace corvane::termloom::view
