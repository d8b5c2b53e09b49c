// The selection of one terminal: two positions of its active buffer (not kept in order), an
// active flag, and the ways a pointer makes and extends it: by character, by word or bracketed
// expression, by whole rows; by shift-click, drag or around a pivot. Changes are reported to the
// terminal's delegate as selectionChanged.
//
// Positions are absolute rows of the active buffer unless a function takes (row, col), which is
// a row of the visible screen (yDisp is added).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/unicode.hpp"

namespace corvane::termloom {

class TerminalSelection final : public SelectionService,
                                public std::enable_shared_from_this<TerminalSelection> {
  public:
    enum class SelectionMode : std::uint8_t { character = 0, word = 1, row = 2 };
    struct WordAnchor {
        Position start;
        Position end;
        bool operator==(const WordAnchor&) const = default;
    };

    // Creates the selection and registers it with the terminal, which keeps it weakly.
    static std::shared_ptr<TerminalSelection> create(Terminal& terminal);

    // ---- SelectionService
    bool active() const override { return active_; }
    void adjustForInPlaceScroll(std::int64_t top, std::int64_t bottom, std::int64_t lines) override;
    bool invalidateIfTouching(std::int64_t top, std::int64_t bottom, std::int64_t left,
                              std::int64_t right) override;

    void setActive(bool value);
    bool hasSelectionRange() const { return hasSelectionRange_; }
    const Position& start() const { return start_; }
    void setStart(Position value);
    const Position& end() const { return end_; }
    void setEnd(Position value);
    const std::optional<Position>& pivot() const { return pivot_; }
    void setPivot(std::optional<Position> value) { pivot_ = value; }
    const std::optional<WordAnchor>& wordSelectionAnchor() const { return wordSelectionAnchor_; }
    bool isMultiLine() const { return start_.row != end_.row; }
    bool selectingRows = false;
    SelectionMode selectionMode = SelectionMode::character;

    void startSelection(std::int64_t row, std::int64_t col);
    void startSelection();
    void setSelection(Position start, Position end);
    void setSoftStart(std::int64_t row, std::int64_t col);
    void setSoftStart(Position bufferPosition);
    void shiftExtend(std::int64_t row, std::int64_t col);
    void shiftExtend(Position bufferPosition);
    void pivotExtend(std::int64_t row, std::int64_t col);
    void pivotExtend(Position bufferPosition);
    void dragExtend(std::int64_t row, std::int64_t col);
    void dragExtend(Position bufferPosition);
    void selectAll();
    void select(std::int64_t row);
    void balancedSearchForward(Position from, Buffer& buffer);
    void balancedSearchBackward(Position from, Buffer& buffer);
    Position extendToWordBoundary(Position position, Buffer& buffer, int direction);
    void selectWordOrExpression(Position at, Buffer& buffer);
    void selectNone();
    std::string getSelectedText();
    std::string debugDescription() const;

  private:
    explicit TerminalSelection(Terminal& terminal) : terminal_(terminal) {}

    enum class CharClass : std::uint8_t { none, empty, space, word };
    std::u32string characterAt(Buffer& buffer, Position position);
    CharClass classAt(Buffer& buffer, Position position);
    std::int64_t walkLeft(Buffer& buffer, Position position, CharClass cls);
    std::int64_t walkRight(Buffer& buffer, Position position, CharClass cls);
    void notify();
    void clear();

    Terminal& terminal_;
    bool active_ = false;
    bool hasSelectionRange_ = false;
    Position start_;
    std::optional<Position> pivot_ = Position{};
    std::optional<WordAnchor> wordSelectionAnchor_;
    Position end_;
};

// Geometry a touch interface needs to drag the two ends of a selection. Points have y growing
// downward; row r of a cell grid spans r * height to (r + 1) * height.
enum class SelectionHandle : std::uint8_t { start, end };

namespace SelectionDragGeometry {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0;
    double height = 0;
};
struct Rect {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
};

inline constexpr std::int64_t maximumAutoScrollRows = 4;
inline constexpr double loupeDistance = 40;

// The two positions in order (rows first, then columns).
std::pair<Position, Position> normalized(Position a, Position b);
std::pair<Point, Point> handleCenters(Position start, Position end, Size cell, double knobRadius);
// The handle a touch grabs: one within `radius` (start on a tie), else the nearer one.
SelectionHandle handleToMove(Point touch, Position start, Position end, Size cell,
                             double knobRadius, double radius);
Point clampedPoint(Point point, Rect visible, Size contentSize);
// Rows to scroll per step while a drag is outside the visible area: negative above it.
std::int64_t autoScrollRows(Point touch, Rect visible, double cellHeight);
Point loupeOrigin(Point touch, Size size, Rect bounds);

}  // namespace SelectionDragGeometry

}  // namespace corvane::termloom
