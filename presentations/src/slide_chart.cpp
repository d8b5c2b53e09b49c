#include "corvane/presentations/slide_chart.hpp"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "corvane/core/decimal_number.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/presentations/sentences.hpp"

namespace corvane::presentations {
namespace {

using core::PresentationChart;

// The y axis from `low` to `high` in round steps of 1, 2 or 5 times a power of ten, about five
// of them, always holding zero.
struct ValueAxis {
    double low = 0;
    double high = 1;
    double step = 0.2;
    int decimals = 1;

    static ValueAxis around(double low, double high) {
        low = std::min(low, 0.0);
        high = std::max(high, 0.0);
        if (high - low <= 0) high = low + 1;
        const double rough = (high - low) / 5;
        const double power = std::pow(10.0, std::floor(std::log10(rough)));
        const double fraction = rough / power;
        const double nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
        ValueAxis axis;
        axis.step = nice * power;
        axis.low = std::floor(low / axis.step + 1e-9) * axis.step;
        axis.high = std::ceil(high / axis.step - 1e-9) * axis.step;
        axis.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(axis.step) + 1e-9)));
        return axis;
    }
    std::vector<double> ticks() const {
        std::vector<double> out;
        const long count = std::lround((high - low) / step);
        for (long i = 0; i <= count; ++i)
            out.push_back(low + static_cast<double>(i) * step);
        return out;
    }
    std::string label(double value) const {
        if (std::abs(value) < step / 2) value = 0;  // no "-0"
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
        return buffer;
    }
};

void setColor(cairo_t* cr, SlideColor color) {
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.opacity);
}

// A series with more marks than this many per pixel column is drawn reduced to what each column
// shows; up to it every mark is drawn by itself.
constexpr std::size_t marksPerColumn = 16;
// Where dots go in strokes of many, the marks whose dots share a stroke: a fixed run of the
// series whether or not dots are left out, so that two dots drawn either way share a stroke
// either way. Enough that the strokes are few; few enough that a path of every dot stays small.
constexpr std::size_t marksPerStroke = 16384;
// Each way, the positions within a pixel a dot painted from a mask is worked out for.
constexpr int stampSteps = 16;

// The columns of cells the target shows the plot in: its device pixels on a bitmap; on a vector
// target (a PDF), which a reader may zoom into, `vectorCells` a point.
struct PixelGrid {
    Rect area;
    std::size_t columns = 1;

    PixelGrid(cairo_t* cr, Rect plot, double vectorCells) : area(plot) {
        const bool bitmap =
            cairo_surface_get_type(cairo_get_target(cr)) == CAIRO_SURFACE_TYPE_IMAGE;
        const double fineness = bitmap ? 1 : vectorCells;
        double dx = plot.size.width, dy = 0;
        cairo_user_to_device_distance(cr, &dx, &dy);
        columns = static_cast<std::size_t>(std::max(1.0, std::ceil(std::hypot(dx, dy) * fineness)));
    }
    static std::size_t cell(double offset, double length, std::size_t count) {
        const double at = std::floor(offset / length * static_cast<double>(count));
        return static_cast<std::size_t>(std::clamp(at, 0.0, static_cast<double>(count - 1)));
    }
    std::size_t column(double x) const { return cell(x - area.origin.x, area.size.width, columns); }
    double columnWidth() const { return area.size.width / static_cast<double>(columns); }
    double columnLeft(std::size_t column) const {
        return area.origin.x + static_cast<double>(column) * columnWidth();
    }
};

// A reduced line: its consecutive points in one pixel column are reduced to the first, the
// highest, the lowest and the last of them, in the order they came; the column shows the same
// stroke.
class ColumnEnvelope {
  public:
    explicit ColumnEnvelope(const PixelGrid& grid) : grid_(grid) {}

    void add(Point point) {
        const std::size_t column = grid_.column(point.x);
        if (count_ == 0 || column != column_) {
            flush();
            column_ = column;
            first_ = high_ = low_ = last_ = {point, 0};
            count_ = 1;
            return;
        }
        const Ordered next{point, count_++};
        if (point.y < high_.point.y) high_ = next;
        if (point.y > low_.point.y) low_ = next;
        last_ = next;
    }
    // The reduced polyline, once every point is in.
    std::vector<Point> points() {
        flush();
        return std::move(points_);
    }

  private:
    struct Ordered {
        Point point;
        std::size_t order = 0;
    };
    void flush() {
        if (count_ == 0) return;
        points_.push_back(first_.point);
        const bool highFirst = high_.order <= low_.order;
        for (const Ordered& extreme : {highFirst ? high_ : low_, highFirst ? low_ : high_}) {
            if (extreme.order != 0 && extreme.order != last_.order)
                points_.push_back(extreme.point);
        }
        if (last_.order != 0) points_.push_back(last_.point);
        count_ = 0;
    }

    const PixelGrid& grid_;
    std::vector<Point> points_;
    std::size_t column_ = 0;
    std::size_t count_ = 0;
    Ordered first_, high_, low_, last_;
};

// What a reduced bar or area series fills: in each pixel column, from the highest to the lowest
// point it reaches there.
class ColumnSpans {
  public:
    explicit ColumnSpans(const PixelGrid& grid) : grid_(grid), spans_(grid.columns) {}

    void add(double x, double y0, double y1) {
        Span& span = spans_[grid_.column(x)];
        if (!span.any) span = {y0, y0, true};
        span.top = std::min({span.top, y0, y1});
        span.bottom = std::max({span.bottom, y0, y1});
    }
    // One rectangle a column, added to the path.
    void trace(cairo_t* cr) const {
        for (std::size_t column = 0; column < spans_.size(); ++column) {
            const Span& span = spans_[column];
            if (span.any)
                cairo_rectangle(cr, grid_.columnLeft(column), span.top, grid_.columnWidth(),
                                span.bottom - span.top);
        }
    }

  private:
    struct Span {
        double top = 0, bottom = 0;
        bool any = false;
    };
    const PixelGrid& grid_;
    std::vector<Span> spans_;
};

// Which dots of a dense point series change a pixel of what the series shows. The series is
// clipped to the whole pixels of its plot, so that no pixel is painted through the clip in part,
// and the plot is divided into cells: squares of whole pixels of the surface drawn into, about
// a quarter of a dot's radius across (on a PDF whole points, so that a viewer's pixels at 72 dpi
// and at every whole multiple of it each fall inside one). A dot covers a cell when the cell
// lies wholly inside it, which paints the cell the series' opaque colour whatever it held. The
// dots are marked in the cells they cover first (the first dot centred in a cell; later ones
// centred there add little and are not marked); the marked cells are then filled as one shape,
// after the dots that are drawn, and a dot is left out when every cell it touches is marked or
// lies beyond the clip: each of those cells ends in that colour either way, its edges
// too, and the dots drawn are those that reach cells not marked, around the edges of what the
// series fills. Cells along a side where a clip from outside the chart may cut them in part
// change with every dot painted over them again: they are never covered. Translucent dots show
// what they are painted over, and a surface turned, slanted or scaled unevenly is not divided
// into cells: then every dot is drawn.
class DotCover {
  public:
    // Where the chart puts a dot's centre in user space: x = category × perCategory + x and
    // y = value × perValue + y.
    struct Axes {
        double perCategory = 1, x = 0, perValue = 1, y = 0;
    };

    // Clips `cr` to the whole pixels of `plot` where the surface is divided into cells; with
    // `leaveOut` false, every dot is drawn all the same.
    DotCover(cairo_t* cr, Rect plot, Axes axes, double radius, SlideColor color, bool leaveOut) {
        cairo_matrix_t matrix;
        cairo_get_matrix(cr, &matrix);
        // User space to the pixels of the surface drawn into (a group's own, inside a group).
        cairo_surface_t* target = cairo_get_group_target(cr);
        double scaleX = 1, scaleY = 1, offsetX = 0, offsetY = 0;
        cairo_surface_get_device_scale(target, &scaleX, &scaleY);
        cairo_surface_get_device_offset(target, &offsetX, &offsetY);
        scaleX_ = matrix.xx * scaleX;
        scaleY_ = matrix.yy * scaleY;
        offsetX_ = matrix.x0 * scaleX + offsetX;
        offsetY_ = matrix.y0 * scaleY + offsetY;
        if (matrix.xy != 0 || matrix.yx != 0 || std::abs(scaleX_) != std::abs(scaleY_) ||
            !(scaleX_ != 0) || !std::isfinite(scaleX_) || !std::isfinite(scaleY_))
            return;
        // The clip's extents so far, which come in whole pixels, and the plot's whole pixels.
        constexpr double slack = 1e-6;
        const auto pixelX = [&](double x) { return x * scaleX_ + offsetX_; };
        const auto pixelY = [&](double y) { return y * scaleY_ + offsetY_; };
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        const double outerLeft = std::floor(std::min(pixelX(x1), pixelX(x2)) + slack);
        const double outerRight = std::ceil(std::max(pixelX(x1), pixelX(x2)) - slack);
        const double outerTop = std::floor(std::min(pixelY(y1), pixelY(y2)) + slack);
        const double outerBottom = std::ceil(std::max(pixelY(y1), pixelY(y2)) - slack);
        const double plotLeft = std::ceil(std::min(pixelX(plot.minX()), pixelX(plot.maxX())));
        const double plotRight = std::floor(std::max(pixelX(plot.minX()), pixelX(plot.maxX())));
        const double plotTop = std::ceil(std::min(pixelY(plot.minY()), pixelY(plot.maxY())));
        const double plotBottom = std::floor(std::max(pixelY(plot.minY()), pixelY(plot.maxY())));
        if (!std::isfinite(outerLeft) || !std::isfinite(outerRight) || !std::isfinite(outerTop) ||
            !std::isfinite(outerBottom) || !std::isfinite(plotLeft) || !std::isfinite(plotRight) ||
            !std::isfinite(plotTop) || !std::isfinite(plotBottom))
            return;
        const auto userX = [&](double x) { return (x - offsetX_) / scaleX_; };
        const auto userY = [&](double y) { return (y - offsetY_) / scaleY_; };
        const double left = std::max(plotLeft, outerLeft), right = std::min(plotRight, outerRight);
        const double top = std::max(plotTop, outerTop), bottom = std::min(plotBottom, outerBottom);
        if (right <= left || bottom <= top) {
            // Nothing of the plot shows.
            cairo_rectangle(cr, 0, 0, 0, 0);
            cairo_clip(cr);
            hidesAll_ = leaveOut;
            return;
        }
        cairo_rectangle(cr, userX(plotLeft), userY(plotTop), userX(plotRight) - userX(plotLeft),
                        userY(plotBottom) - userY(plotTop));
        cairo_clip(cr);
        const double pixels = std::abs(scaleX_) * radius;
        if (std::isfinite(pixels)) {
            pixelSpace_ = PixelSpace{scaleX_, scaleY_, offsetX_, offsetY_, scaleX,
                                     scaleY,  offsetX, offsetY,  pixels};
        }
        if (!leaveOut || color.opacity < 1 || cairo_get_operator(cr) != CAIRO_OPERATOR_OVER ||
            !std::isfinite(pixels))
            return;
        // Cells of whole pixels, a quarter of a dot's radius or so: finer ones cost more and leave
        // out hardly more.
        cellSize_ = std::max({1.0, std::floor(pixels / 4),
                              std::ceil(std::sqrt((right - left) * (bottom - top) /
                                                  static_cast<double>(maximumCells)))});
        columns_ = static_cast<long>(std::ceil((right - left) / cellSize_));
        rows_ = static_cast<long>(std::ceil((bottom - top) / cellSize_));
        // A side where the clip from outside reaches into the plot's cells may cut them, unless
        // the clip is now whole pixels alone, which cut no cell in part.
        bool wholePixels = false;
        if (cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr)) {
            wholePixels = clip->status == CAIRO_STATUS_SUCCESS;
            cairo_rectangle_list_destroy(clip);
        }
        firstColumn_ = !wholePixels && outerLeft >= plotLeft ? 1 : 0;
        lastColumn_ = columns_ - 1 - (!wholePixels && outerRight <= plotRight ? 1 : 0);
        firstRow_ = !wholePixels && outerTop >= plotTop ? 1 : 0;
        lastRow_ = rows_ - 1 - (!wholePixels && outerBottom <= plotBottom ? 1 : 0);
        offsetX_ -= left;
        offsetY_ -= top;
        // A dot's place in cells straight from its category and value, with two products: a
        // million dots are placed twice (marked, then asked about).
        cellAxes_ = {axes.perCategory * scaleX_ / cellSize_,
                     (axes.x * scaleX_ + offsetX_) / cellSize_, axes.perValue * scaleY_ / cellSize_,
                     (axes.y * scaleY_ + offsetY_) / cellSize_};
        // Cairo puts an arc within its tolerance of the circle (in units before the surface's
        // device scale) and the outline it fills within the tolerance of that, and a dot painted
        // from a mask (DotStamps) is moved by up to half a step within its pixel: a margin past
        // these keeps the cells marked inside a dot inside what is painted, and those taken as
        // touched around it.
        const double margin =
            2.5 * cairo_get_tolerance(cr) * std::max({1.0, std::abs(scaleX), std::abs(scaleY)}) +
            std::sqrt(2.0) / (2 * stampSteps);
        makeShapes((pixels + margin) / cellSize_, (pixels - margin) / cellSize_);
        // Lanes from a row's last cells reach past it, past the last row too.
        covered_.assign(static_cast<std::size_t>(columns_ * rows_ + lanes), 0);
        centresMarked_.assign(static_cast<std::size_t>(columns_ * rows_), 0);
        markingShapes_.assign(centresMarked_.size(), 0);
    }

    // User space and the dots' radius in the pixels of the surface drawn into, where the
    // surface is divided into cells (whether or not dots are left out).
    struct PixelSpace {
        double scaleX = 1, scaleY = 1, offsetX = 0, offsetY = 0;
        // The surface's own device scale and offset, from the space of an identity matrix.
        double deviceScaleX = 1, deviceScaleY = 1, deviceOffsetX = 0, deviceOffsetY = 0;
        double radius = 0;
    };
    const std::optional<PixelSpace>& pixelSpace() const { return pixelSpace_; }

    // The cell holding a dot's centre, as marking found it, so that asking about the dot need
    // not place it again; `unplaced` for a dot centred off the cells.
    using Centre = std::uint32_t;
    static constexpr Centre unplaced = std::numeric_limits<Centre>::max();

    // Marks the cells that the dots of the marks cover, then notes what they cover whole, and
    // tells for each dot the cell holding its centre, so that asking about it need not place it
    // again. Only the last dot centred in each cell marks what it covers: every marked cell
    // still lies inside a dot, which is all that leaving a dot out needs, and a dense series has
    // several dots a cell. Those dots mark once every dot is placed, cell by cell along the rows,
    // so that what one covers lies beside what the one before covered.
    std::vector<Centre> mark(const SlideChart::Plot::Mark* begin,
                             const SlideChart::Plot::Mark* end) {
        std::vector<Centre> centres(static_cast<std::size_t>(end - begin), unplaced);
        if (covered_.empty()) return centres;
        for (std::size_t i = 0; i < centres.size(); ++i) {
            const auto located = locate(begin[i].category, begin[i].value);
            if (!located) continue;
            if (located->column < 0 || located->column >= columns_ || located->row < 0 ||
                located->row >= rows_) {
                cover(shaped(*located));  // centred off the cells, but perhaps reaching them
                continue;
            }
            const auto at = static_cast<Centre>(located->row * columns_ + located->column);
            centres[i] = at;
            centresMarked_[at] = 1;
            markingShapes_[at] = static_cast<std::uint8_t>(shaped(*located).shape);
        }
        for (long row = 0; row < rows_; ++row) {
            for (long column = 0; column < columns_; ++column) {
                const auto at = static_cast<std::size_t>(row * columns_ + column);
                if (!centresMarked_[at]) continue;
                const std::size_t shape = markingShapes_[at];
                cover({column, row, shapes_.data() + shape * rowsPerShape_, shape});
            }
        }
        marked();
        return centres;
    }

    // Whether the dot whose centre marking found in this cell is sure to be left out: the
    // answer for most dots of a dense series, read from one byte.
    bool leftOut(Centre centre) const {
        return hidesAll_ || (centre != unplaced && centresMarked_[centre]);
    }

    // Whether the dot of the category and value is drawn: whether it touches a cell no dot
    // covers.
    bool shows(std::size_t category, double value) const {
        if (hidesAll_) return false;
        const auto placed = place(category, value);
        if (!placed) return true;
        if (const LaneSpan rows = inside(*placed); rows.first) {
            if (inWholeBlocks(*placed)) return false;
            const Cell* const centre = covered_.data() + placed->row * columns_ + placed->column;
            Lanes open{}, cells;
            for (const LaneRow* row = rows.first; row != rows.last; ++row) {
                load(centre + row->offset, cells);
                open |= row->touch & ~cells;
            }
            return any(open);
        }
        return !hidden(*placed);
    }

    // Adds the cells some dot covers to the path of `cr`, in user space, a rectangle for each run
    // of them in a row: filled at once, the runs paint each cell once, with no seam between rows.
    void traceCovered(cairo_t* cr) const {
        const auto userX = [&](long column) {
            return (static_cast<double>(column) * cellSize_ - offsetX_) / scaleX_;
        };
        const auto userY = [&](long row) {
            return (static_cast<double>(row) * cellSize_ - offsetY_) / scaleY_;
        };
        for (long row = firstRow_; row <= lastRow_; ++row) {
            const Cell* const cells = covered_.data() + row * columns_;
            for (long column = firstColumn_; column <= lastColumn_;) {
                if (!cells[column]) {
                    ++column;
                    continue;
                }
                long end = column;
                while (end <= lastColumn_ && cells[end])
                    ++end;
                cairo_rectangle(cr, userX(column), userY(row), userX(end) - userX(column),
                                userY(row + 1) - userY(row));
                column = end;
            }
        }
    }
    // Whether any cell is covered: whether there are cells to fill.
    bool leavesOut() const { return !covered_.empty() && !hidesAll_; }

  private:
    // Once every dot is marked: notes the blocks of cells that are covered whole, so that a dot
    // among them is left out without its cells being read.
    void marked() {
        if (covered_.empty()) return;
        blockColumns_ = (columns_ + blockCells - 1) / blockCells;
        const long blockRows = (rows_ + blockCells - 1) / blockCells;
        wholeBlocks_.assign(static_cast<std::size_t>(blockColumns_ * blockRows), 1);
        for (long row = 0; row < rows_; ++row) {
            const Cell* const cells = covered_.data() + row * columns_;
            Cell* const blocks = wholeBlocks_.data() + row / blockCells * blockColumns_;
            for (long column = 0; column < columns_; ++column)
                blocks[column / blockCells] &= cells[column];
        }
        // Then, for each cell a dot is centred in, whether every block that the shapes of dots
        // centred there reach on the cells (cells beyond them show nothing) is whole: the answer
        // for most dots of a dense series, read from one byte.
        std::vector<Cell> whole(static_cast<std::size_t>(blockColumns_));
        for (long row = 0; row < rows_; ++row) {
            // The blocks of each column of blocks that the rows of such a dot reach, all whole.
            std::fill(whole.begin(), whole.end(), Cell{1});
            for (long blockRow = std::max(0L, row + laneReach_.fromRow) / blockCells;
                 blockRow <= std::min(rows_ - 1, row + laneReach_.toRow) / blockCells; ++blockRow) {
                const Cell* const blocks = wholeBlocks_.data() + blockRow * blockColumns_;
                for (long block = 0; block < blockColumns_; ++block)
                    whole[static_cast<std::size_t>(block)] &= blocks[block];
            }
            Cell* const centres = centresMarked_.data() + row * columns_;
            for (long column = 0; column < columns_; ++column) {
                if (!centres[column]) continue;
                Cell hidden = 1;
                for (long block = std::max(0L, column + laneReach_.fromColumn) / blockCells;
                     block <= std::min(columns_ - 1, column + laneReach_.toColumn) / blockCells;
                     ++block)
                    hidden &= whole[static_cast<std::size_t>(block)];
                centres[column] = hidden;
            }
        }
    }

    // Whether a dot covers the cell: 1 or 0.
    using Cell = std::uint8_t;
    // Sixteen cells of a row at once (as wide as the registers every x86-64 processor has).
    using Lanes = Cell __attribute__((vector_size(16)));
    static constexpr long lanes = sizeof(Lanes) / sizeof(Cell);
    // A row of a shape in lanes from its first cell, `offset` cells on from the cell holding the
    // centre: 1 where the dot touches a cell, and 1 where it covers one. A row wider than the
    // lanes is cut into several.
    struct LaneRow {
        long offset = 0;
        Lanes touch{}, cover{};
    };

    // Cells kept at most; a surface with more pixels in the clip gets larger cells.
    static constexpr std::size_t maximumCells = std::size_t{8} << 20;
    // Each way, the positions within a cell a dot's shape is worked out for.
    static constexpr int steps = 16;

    // The cells of one row that a dot touches, and those it covers, as columns from the cell
    // holding its centre; a span is empty when its first column is past its last.
    struct RowSpans {
        long row = 0;
        long touchedFrom = 0, touchedTo = -1;
        long coveredFrom = 0, coveredTo = -1;
    };

    // The rows of cells a dot touches, worked out once for each of steps × steps positions of
    // its centre within a cell: the cells touched by a dot anywhere around the position, and
    // covered by it wherever around the position it is.
    void makeShapes(double touched, double covered) {
        const double within = std::sqrt(2.0) / (2 * steps);
        touched += within;
        covered -= within;
        const long reach = static_cast<long>(std::ceil(touched)) + 1;
        rowsPerShape_ = static_cast<std::size_t>(2 * reach + 1);
        shapes_.clear();
        shapes_.reserve(static_cast<std::size_t>(steps * steps) * rowsPerShape_);
        for (int stepY = 0; stepY < steps; ++stepY) {
            for (int stepX = 0; stepX < steps; ++stepX) {
                const double x = (stepX + 0.5) / steps, y = (stepY + 0.5) / steps;
                for (long row = -reach; row <= reach; ++row) {
                    RowSpans spans{row};
                    // The band's nearest and farthest heights from the centre.
                    const double nearest = std::clamp(0.0, row - y, row + 1 - y);
                    const double farthest = std::max(std::abs(row - y), std::abs(row + 1 - y));
                    if (std::abs(nearest) <= touched) {
                        const double half = std::sqrt(touched * touched - nearest * nearest);
                        spans.touchedFrom = static_cast<long>(std::floor(x - half));
                        spans.touchedTo = static_cast<long>(std::floor(x + half));
                    }
                    if (covered > 0 && farthest <= covered) {
                        const double half = std::sqrt(covered * covered - farthest * farthest);
                        spans.coveredFrom = static_cast<long>(std::ceil(x - half));
                        spans.coveredTo = static_cast<long>(std::floor(x + half)) - 1;
                    }
                    shapes_.push_back(spans);
                }
            }
        }
        makeLanes();
    }

    // The shapes in lanes.
    void makeLanes() {
        laneRows_.clear();
        laneShapes_.clear();
        laneCoverEnds_.clear();
        laneReach_ = {};
        std::vector<LaneRow> touching;
        for (std::size_t shape = 0; shape < shapes_.size() / rowsPerShape_; ++shape) {
            laneShapes_.push_back(laneRows_.size());
            touching.clear();
            for (std::size_t i = 0; i < rowsPerShape_; ++i) {
                const RowSpans& spans = shapes_[shape * rowsPerShape_ + i];
                const bool touches = spans.touchedFrom <= spans.touchedTo;
                const bool covers = spans.coveredFrom <= spans.coveredTo;
                if (!touches && !covers) continue;
                const long from = std::min(touches ? spans.touchedFrom : spans.coveredFrom,
                                           covers ? spans.coveredFrom : spans.touchedFrom);
                const long to = std::max(touches ? spans.touchedTo : spans.coveredTo,
                                         covers ? spans.coveredTo : spans.touchedTo);
                for (long start = from; start <= to; start += lanes) {
                    LaneRow row{spans.row * columns_ + start};
                    for (long lane = 0; lane < lanes; ++lane) {
                        const long column = start + lane;
                        if (column > to) break;
                        const bool covered =
                            covers && column >= spans.coveredFrom && column <= spans.coveredTo;
                        row.cover[lane] = covered ? 1 : 0;
                        const bool touched =
                            column >= spans.touchedFrom && column <= spans.touchedTo;
                        row.touch[lane] = touched ? 1 : 0;
                    }
                    (any(row.cover) ? laneRows_ : touching).push_back(row);
                }
                laneReach_.fromColumn = std::min(laneReach_.fromColumn, from);
                laneReach_.toColumn = std::max(laneReach_.toColumn, to);
                laneReach_.fromRow = std::min(laneReach_.fromRow, spans.row);
                laneReach_.toRow = std::max(laneReach_.toRow, spans.row);
            }
            laneCoverEnds_.push_back(laneRows_.size());
            laneRows_.insert(laneRows_.end(), touching.begin(), touching.end());
        }
        laneShapes_.push_back(laneRows_.size());
    }

    // The cell holding the centre and the shape for where in it the centre is; none when every
    // dot is drawn or the centre is far off.
    struct Placed {
        long column = 0, row = 0;
        const RowSpans* rows = nullptr;
        std::size_t shape = 0;
    };
    std::optional<Placed> place(std::size_t category, double value) const {
        const auto located = locate(category, value);
        if (!located) return std::nullopt;
        return shaped(*located);
    }
    // Where the centre is in cells: the cell holding it, and the centre itself.
    struct Located {
        long column = 0, row = 0;
        double x = 0, y = 0;
    };
    std::optional<Located> locate(std::size_t category, double value) const {
        if (covered_.empty()) return std::nullopt;
        const double x = static_cast<double>(category) * cellAxes_.perCategory + cellAxes_.x;
        const double y = value * cellAxes_.perValue + cellAxes_.y;
        constexpr double far = 1 << 30;
        if (!(std::abs(x) < far) || !(std::abs(y) < far)) return std::nullopt;
        // The floor of a coordinate this near: truncated, one less below a whole number.
        const auto floorOf = [](double coordinate) {
            const auto whole = static_cast<long>(coordinate);
            return static_cast<double>(whole) > coordinate ? whole - 1 : whole;
        };
        return Located{floorOf(x), floorOf(y), x, y};
    }
    Placed shaped(const Located& located) const {
        const auto step = [](double within) {
            return std::clamp(static_cast<int>(within * steps), 0, steps - 1);
        };
        const int stepX = step(located.x - static_cast<double>(located.column));
        const int stepY = step(located.y - static_cast<double>(located.row));
        const auto shape = static_cast<std::size_t>(stepY * steps + stepX);
        return Placed{located.column, located.row, shapes_.data() + shape * rowsPerShape_, shape};
    }

    // The shape's rows in lanes when the dot lies far enough inside the cells that may count as
    // covered that no span of it is cut by a side; none otherwise (the spans are walked then).
    struct LaneSpan {
        const LaneRow* first = nullptr;     // the rows that cover cells from here,
        const LaneRow* covering = nullptr;  // those that only touch them from here,
        const LaneRow* last = nullptr;      // to here
    };
    LaneSpan inside(const Placed& placed) const {
        if (laneShapes_.empty() || placed.column + laneReach_.fromColumn < firstColumn_ ||
            placed.column + laneReach_.toColumn > lastColumn_ ||
            placed.row + laneReach_.fromRow < firstRow_ || placed.row + laneReach_.toRow > lastRow_)
            return {};
        return {laneRows_.data() + laneShapes_[placed.shape],
                laneRows_.data() + laneCoverEnds_[placed.shape],
                laneRows_.data() + laneShapes_[placed.shape + 1]};
    }
    // The cell holding the centre.
    Cell* centreCell(const Placed& placed) {
        return covered_.data() + placed.row * columns_ + placed.column;
    }
    // Marks the cells the placed dot covers.
    void cover(const Placed& placed) {
        if (const LaneSpan rows = inside(placed); rows.first) {
            Cell* const centre = centreCell(placed);
            for (const LaneRow* row = rows.first; row != rows.covering; ++row) {
                Cell* at = centre + row->offset;
                Lanes cells;
                load(at, cells);
                store(at, cells | row->cover);
            }
            return;
        }
        // Near a side, the spans are cut by it.
        for (std::size_t i = 0; i < rowsPerShape_; ++i) {
            const RowSpans& spans = placed.rows[i];
            const long row = placed.row + spans.row;
            if (row < firstRow_ || row > lastRow_) continue;
            const long from = std::max(firstColumn_, placed.column + spans.coveredFrom);
            const long to = std::min(lastColumn_, placed.column + spans.coveredTo);
            Cell* const cells = covered_.data() + row * columns_;
            if (from <= to) std::fill(cells + from, cells + to + 1, Cell{1});
        }
    }

    static void load(const Cell* cells, Lanes& lanes) { std::memcpy(&lanes, cells, sizeof lanes); }
    static void store(Cell* cells, const Lanes& lanes) { std::memcpy(cells, &lanes, sizeof lanes); }
    static bool any(const Lanes& lanes) {
        std::array<std::uint64_t, sizeof(Lanes) / sizeof(std::uint64_t)> words;
        std::memcpy(words.data(), &lanes, sizeof lanes);
        std::uint64_t all = 0;
        for (const std::uint64_t word : words)
            all |= word;
        return all != 0;
    }

    // Whether every cell the dot's shapes may touch lies in a block covered whole, for a dot
    // whose shape lies inside the cells that may count as covered.
    bool inWholeBlocks(const Placed& placed) const {
        if (wholeBlocks_.empty()) return false;
        const long fromRow = (placed.row + laneReach_.fromRow) / blockCells;
        const long toRow = (placed.row + laneReach_.toRow) / blockCells;
        const long fromColumn = (placed.column + laneReach_.fromColumn) / blockCells;
        const long toColumn = (placed.column + laneReach_.toColumn) / blockCells;
        for (long row = fromRow; row <= toRow; ++row)
            for (long column = fromColumn; column <= toColumn; ++column)
                if (!wholeBlocks_[static_cast<std::size_t>(row * blockColumns_ + column)])
                    return false;
        return true;
    }

    // Whether every cell the dot touches is covered; cells beyond the clip show nothing.
    bool hidden(const Placed& placed) const {
        for (std::size_t i = 0; i < rowsPerShape_; ++i) {
            const RowSpans& spans = placed.rows[i];
            const long row = placed.row + spans.row;
            if (row < 0 || row > rows_ - 1) continue;
            const long from = std::max(0L, placed.column + spans.touchedFrom);
            const long to = std::min(columns_ - 1, placed.column + spans.touchedTo);
            const Cell* const cells = covered_.data() + row * columns_;
            for (long column = from; column <= to; ++column)
                if (!cells[column]) return false;
        }
        return true;
    }

    // User space to cells: x × scaleX_ + offsetX_ in pixels, over cellSize_.
    double scaleX_ = 1, scaleY_ = 1, offsetX_ = 0, offsetY_ = 0, cellSize_ = 1;
    Axes cellAxes_;  // a category and a value to cells
    long columns_ = 0, rows_ = 0;
    // The cells that may count as covered: all but those along a side cut by an outer clip.
    long firstColumn_ = 0, lastColumn_ = -1, firstRow_ = 0, lastRow_ = -1;
    bool hidesAll_ = false;  // nothing of the plot shows, and dots are left out
    std::optional<PixelSpace> pixelSpace_;
    std::vector<RowSpans> shapes_;  // steps × steps shapes of rowsPerShape_ rows each
    std::size_t rowsPerShape_ = 0;
    // The shapes' rows in lanes: shape k's are [laneShapes_[k], laneShapes_[k + 1]), those that
    // cover cells first, up to laneCoverEnds_[k]; how far from the centre's cell they reach.
    std::vector<LaneRow> laneRows_;
    std::vector<std::size_t> laneShapes_, laneCoverEnds_;
    struct {
        long fromColumn = 0, toColumn = 0, fromRow = 0, toRow = 0;
    } laneReach_;
    // Whether a dot covers the cell, row by row.
    std::vector<Cell> covered_;
    // While marking, whether a dot is centred in the cell; once marked, whether a dot centred
    // there is sure to be left out.
    std::vector<Cell> centresMarked_;
    // While marking, the shape of the last dot centred in each cell: the one that marks.
    static_assert(steps * steps <= 256);
    std::vector<std::uint8_t> markingShapes_;
    // Whether each block of blockCells × blockCells cells is covered whole, row by row.
    static constexpr long blockCells = 16;
    std::vector<Cell> wholeBlocks_;
    long blockColumns_ = 0;
};

// Dots of one colour painted onto a surface's pixels from masks of their coverage, worked out
// once for each of steps × steps positions of the centre within a pixel: no path is filled for
// each. The centre moves to the middle of its step, less than a tenth of a pixel, which
// DotCover's cells keep off a dot's edge by. A pixel wholly inside the disc is
// wholly covered, one wholly outside untouched, one the edge crosses covered by the part of
// 16 × 16 points within it that lie inside.
class DotStamps {
  public:
    explicit DotStamps(const DotCover::PixelSpace& space)
        : space_(space), reach_(static_cast<int>(std::ceil(space.radius)) + 1) {}

    // Paints the dot centred at `centre` (in user space) with the source of `cr`, whose matrix
    // is the identity until the stamps are done with.
    void paint(cairo_t* cr, Point centre) {
        const double x = centre.x * space_.scaleX + space_.offsetX;
        const double y = centre.y * space_.scaleY + space_.offsetY;
        constexpr double far = 1 << 30;
        if (!(std::abs(x) < far) || !(std::abs(y) < far)) return;
        const double column = std::floor(x), row = std::floor(y);
        const int stepX = std::clamp(static_cast<int>((x - column) * steps), 0, steps - 1);
        const int stepY = std::clamp(static_cast<int>((y - row) * steps), 0, steps - 1);
        cairo_surface_t* mask = maskAt(stepX, stepY);
        if (!mask) return;
        cairo_mask_surface(cr, mask, (column - reach_ - space_.deviceOffsetX) / space_.deviceScaleX,
                           (row - reach_ - space_.deviceOffsetY) / space_.deviceScaleY);
    }

  private:
    static constexpr int steps = stampSteps;
    struct Destroy {
        void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
    };
    using Surface = std::unique_ptr<cairo_surface_t, Destroy>;

    cairo_surface_t* maskAt(int stepX, int stepY) {
        if (masks_.empty()) masks_.resize(static_cast<std::size_t>(steps * steps));
        Surface& mask = masks_[static_cast<std::size_t>(stepY * steps + stepX)];
        if (!mask) mask = makeMask((stepX + 0.5) / steps, (stepY + 0.5) / steps);
        return mask.get();
    }

    // The coverage of the disc centred (x, y) into the middle pixel.
    Surface makeMask(double x, double y) const {
        const int size = 2 * reach_ + 1;
        Surface mask(cairo_image_surface_create(CAIRO_FORMAT_A8, size, size));
        if (cairo_surface_status(mask.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
        cairo_surface_flush(mask.get());
        unsigned char* data = cairo_image_surface_get_data(mask.get());
        const int stride = cairo_image_surface_get_stride(mask.get());
        const double cx = reach_ + x, cy = reach_ + y, r = space_.radius;
        constexpr int samples = 16;
        for (int row = 0; row < size; ++row) {
            for (int column = 0; column < size; ++column) {
                const double nearX = std::clamp(cx, double(column), column + 1.0) - cx;
                const double nearY = std::clamp(cy, double(row), row + 1.0) - cy;
                const double farX = std::max(std::abs(column - cx), std::abs(column + 1 - cx));
                const double farY = std::max(std::abs(row - cy), std::abs(row + 1 - cy));
                unsigned char coverage = 0;
                if (farX * farX + farY * farY <= r * r) {
                    coverage = 0xFF;
                } else if (nearX * nearX + nearY * nearY < r * r) {
                    int inside = 0;
                    for (int i = 0; i < samples; ++i) {
                        for (int j = 0; j < samples; ++j) {
                            const double dx = column + (j + 0.5) / samples - cx;
                            const double dy = row + (i + 0.5) / samples - cy;
                            inside += dx * dx + dy * dy <= r * r;
                        }
                    }
                    coverage = static_cast<unsigned char>((inside * 0xFF + samples * samples / 2) /
                                                          (samples * samples));
                }
                data[row * stride + column] = coverage;
            }
        }
        cairo_surface_mark_dirty(mask.get());
        cairo_surface_set_device_scale(mask.get(), space_.deviceScaleX, space_.deviceScaleY);
        return mask;
    }

    DotCover::PixelSpace space_;
    int reach_ = 0;
    std::vector<Surface> masks_;
};

// A laid-out line of text, drawn where the chart puts it; one wider than `widest` ends in an
// ellipsis there.
struct Label {
    SlideNodePtr node;
    Size size;
    Label(const std::string& content, const TextOptions& options,
          double widest = std::numeric_limits<double>::infinity())
        : node(text(StyledText{content, {}}, options)), size(layOut(*node, {})) {
        if (size.width <= widest) return;
        node = boundedText(content, options);
        size = layOut(*node, SlideProposal{widest, size.height});
        size.width = std::min(size.width, widest);
    }
    void draw(cairo_t* cr, Point origin) const {
        node->place(Rect(origin, size));
        node->paint(cr);
    }
};

class ChartDrawer {
  public:
    ChartDrawer(const SlideChart::Plot& plot, PresentationChart::Style style,
                const SlideEnvironment& environment, bool everyDot = false)
        : plot_(plot), style_(style), everyDot_(everyDot) {
        const SlideStyle& slide = environment.style;
        unit_ = slide.unit;
        labelText_.font = slide.font(slide.theme.fonts.caption, 1);
        labelText_.color = SlideStyle::color(slide.theme.colors.text, environment.primary);
        // A name listed twice keeps its first colour.
        const auto colorOf = [&](const std::string& name) {
            const auto first = std::find(plot.series.begin(), plot.series.end(), name);
            return SlideChart::seriesColor(environment,
                                           static_cast<std::size_t>(first - plot.series.begin()));
        };
        for (const std::string& series : plot.series)
            seriesColors_.push_back(colorOf(series));
        for (const std::string& series : plot.shown)
            shownColors_.push_back(colorOf(series));
        // The marks come series by series: each shown series' are one run of them.
        runs_.assign(plot.shown.size() + 1, plot.marks.size());
        for (std::size_t i = plot.marks.size(); i-- > 0;)
            runs_[plot.marks[i].series] = i;
        for (std::size_t k = plot.shown.size(); k-- > 0;)
            runs_[k] = std::min(runs_[k], runs_[k + 1]);
    }

    // Where each part goes in `bounds`.
    struct Frame {
        double gap = 0;
        double lineHeight = 0;
        ValueAxis axis;
        std::vector<Label> tickLabels;
        Rect area;        // the plot
        double band = 0;  // the width of a category
        struct AxisLabel {
            std::size_t category = 0;
            Label label;
            Rect box;
        };
        std::vector<AxisLabel> xLabels;

        double centre(std::size_t category) const {
            return area.origin.x + band * (static_cast<double>(category) + 0.5);
        }
        double y(double value) const {
            return area.origin.y + area.size.height -
                   (value - axis.low) / (axis.high - axis.low) * area.size.height;
        }
        // centre() and y() as products, which may differ from them in the last bits.
        DotCover::Axes axes() const {
            const double perValue = -area.size.height / (axis.high - axis.low);
            return {band, area.origin.x + band * 0.5, perValue,
                    area.origin.y + area.size.height - axis.low * perValue};
        }
    };
    // None when the plot has no room.
    std::optional<Frame> frame(Rect bounds) const {
        Frame frame;
        frame.gap = unit_ * 12;
        frame.lineHeight = Label("0", labelText_).size.height;
        const double legendHeight = plot_.legend() ? frame.lineHeight + frame.gap : 0;
        frame.axis = valueAxis();
        double tickWidth = 0;
        for (const double tick : frame.axis.ticks()) {
            tickWidth = std::max(
                tickWidth,
                frame.tickLabels.emplace_back(frame.axis.label(tick), labelText_).size.width);
        }
        frame.area = Rect(bounds.origin.x, bounds.origin.y + frame.lineHeight / 2,
                          bounds.size.width - tickWidth - frame.gap,
                          bounds.size.height - frame.lineHeight / 2 - frame.lineHeight - frame.gap -
                              legendHeight);
        if (frame.area.size.width <= 0 || frame.area.size.height <= 0) return std::nullopt;
        const std::size_t categories = plot_.categories.size();
        frame.band = categories == 0 ? 0 : frame.area.size.width / categories;
        frame.xLabels = axisLabels(frame);
        return frame;
    }

    void draw(cairo_t* cr, Rect bounds) {
        const std::optional<Frame> laidOut = frame(bounds);
        if (!laidOut) return;
        const Frame& frame = *laidOut;
        const Rect& area = frame.area;
        const auto y = [&](double value) { return frame.y(value); };

        // The y axis: a grid line and a trailing label per tick.
        const std::vector<double> ticks = frame.axis.ticks();
        SlideColor grid = labelText_.color;
        grid.opacity *= 0.3;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            setColor(cr, grid);
            cairo_set_line_width(cr, unit_);
            cairo_move_to(cr, area.origin.x, y(ticks[i]));
            cairo_line_to(cr, area.origin.x + area.size.width, y(ticks[i]));
            cairo_stroke(cr);
            frame.tickLabels[i].draw(cr, {area.origin.x + area.size.width + frame.gap,
                                          y(ticks[i]) - frame.tickLabels[i].size.height / 2});
        }

        for (const auto& label : frame.xLabels)
            label.label.draw(cr, label.box.origin);

        cairo_save(cr);
        cairo_rectangle(cr, area.origin.x, area.origin.y, area.size.width, area.size.height);
        cairo_clip(cr);
        // Four cells a point on a PDF for lines, bars and areas (dots keep a cover of their own).
        const PixelGrid cells(cr, area, 4);
        const auto centre = [&](std::size_t category) { return frame.centre(category); };
        switch (style_) {
            case PresentationChart::Style::bar:
                drawBars(cr, cells, frame.band, centre, y);
                break;
            case PresentationChart::Style::area:
                drawAreas(cr, cells, centre, y);
                break;
            case PresentationChart::Style::line:
            case PresentationChart::Style::point:
                drawLinesOrPoints(cr, cells, frame.axes(), centre, y);
                break;
        }
        cairo_restore(cr);

        if (plot_.legend()) {
            drawLegend(cr,
                       {bounds.origin.x, bounds.origin.y + bounds.size.height - frame.lineHeight},
                       frame.lineHeight);
        }
    }

  private:
    using Mark = SlideChart::Plot::Mark;

    // The x axis labels, anchored at their top under the plot: every stride-th category from the
    // first, at the smallest stride at which each label keeps the gap to the one before. A label
    // stays centred under its category unless that would take it past a side of the plot (kept a
    // sixth of a line inside, where a glyph such as the hook of a J may reach past its box); one
    // pushed back from the right side that then comes too near the one before is left out with
    // all after it, so the rest stay evenly spaced. One wider than the plot ends in an ellipsis.
    // Only the labels tried are laid out: a million categories cost a few dozen.
    std::vector<Frame::AxisLabel> axisLabels(const Frame& frame) const {
        const std::size_t count = plot_.categories.size();
        if (count == 0) return {};
        const Rect& area = frame.area;
        const double inset = std::min(frame.lineHeight / 6, area.size.width / 4);
        const double left = area.origin.x + inset, right = area.origin.x + area.size.width - inset;
        std::unordered_map<std::size_t, Label> measured;
        const auto labelOf = [&](std::size_t category) -> const Label& {
            auto found = measured.find(category);
            if (found == measured.end()) {
                found =
                    measured
                        .try_emplace(category, plot_.categories[category], labelText_, right - left)
                        .first;
            }
            return found->second;
        };
        const auto boxOf = [&](std::size_t category) {
            const Size size = labelOf(category).size;
            const double x =
                std::clamp(frame.centre(category) - size.width / 2, left, right - size.width);
            return Rect(x, area.origin.y + area.size.height + frame.gap / 2, size.width,
                        size.height);
        };
        std::size_t stride = 1;
        std::vector<Frame::AxisLabel> labels{{0, labelOf(0), boxOf(0)}};
        for (std::size_t category = stride; category < count;) {
            const Rect box = boxOf(category);
            const Rect& before = labels.back().box;
            const double free = before.origin.x + before.size.width + frame.gap;
            if (box.origin.x >= free) {
                labels.push_back({category, labelOf(category), box});
                category += stride;
                continue;
            }
            if (box.origin.x + box.size.width >= right) break;  // pushed back from the side
            // Too near: the stride that centres this label clear of the one before, tried again
            // from the first label.
            const double reach = (free + box.size.width / 2 - area.origin.x) / frame.band - 0.5 -
                                 static_cast<double>(labels.back().category);
            stride = std::max(stride + 1, static_cast<std::size_t>(std::ceil(reach)));
            labels.erase(labels.begin() + 1, labels.end());
            category = stride;
        }
        return labels;
    }

    bool stacks() const {
        return style_ == PresentationChart::Style::bar || style_ == PresentationChart::Style::area;
    }
    // The marks of the shown series at `series`.
    std::pair<const Mark*, const Mark*> run(std::size_t series) const {
        const Mark* marks = plot_.marks.data();
        return {marks + runs_[series], marks + runs_[series + 1]};
    }
    // Whether the series has more marks than its pixel columns show one by one.
    bool reduced(std::size_t series, const PixelGrid& cells) const {
        return runs_[series + 1] - runs_[series] > cells.columns * marksPerColumn;
    }

    ValueAxis valueAxis() const {
        double low = 0, high = 0;
        // Stacked marks reach the sum of their category's positive (or negative) values.
        std::vector<double> above(plot_.categories.size()), below(plot_.categories.size());
        for (const auto& mark : plot_.marks) {
            if (stacks()) {
                double& end = mark.value >= 0 ? above[mark.category] : below[mark.category];
                end += mark.value;
                low = std::min(low, end);
                high = std::max(high, end);
            } else {
                low = std::min(low, mark.value);
                high = std::max(high, mark.value);
            }
        }
        return ValueAxis::around(low, high);
    }

    // Each mark from the top of what its category stacked so far, positive and negative apart.
    template <typename Centre, typename Y>
    void drawBars(cairo_t* cr, const PixelGrid& cells, double band, const Centre& centre,
                  const Y& y) const {
        std::vector<double> above(plot_.categories.size()), below(plot_.categories.size());
        const double width = band * 0.6;
        for (std::size_t series = 0; series < plot_.shown.size(); ++series) {
            std::optional<ColumnSpans> spans;
            if (reduced(series, cells)) spans.emplace(cells);
            const auto [begin, end] = run(series);
            for (const Mark* mark = begin; mark != end; ++mark) {
                const std::size_t c = mark->category;
                double& stacked = mark->value >= 0 ? above[c] : below[c];
                const double from = stacked;
                stacked += mark->value;
                if (spans) {
                    spans->add(centre(c), y(from), y(stacked));
                    continue;
                }
                setColor(cr, shownColors_[series]);
                const double top = std::min(y(from), y(stacked));
                cairo_rectangle(cr, centre(c) - width / 2, top, width,
                                std::abs(y(stacked) - y(from)));
                cairo_fill(cr);
            }
            if (!spans) continue;
            spans->trace(cr);
            setColor(cr, shownColors_[series]);
            cairo_fill(cr);
        }
    }

    template <typename Centre, typename Y>
    void drawAreas(cairo_t* cr, const PixelGrid& cells, const Centre& centre, const Y& y) const {
        std::vector<double> above(plot_.categories.size()), below(plot_.categories.size());
        for (std::size_t series = 0; series < plot_.shown.size(); ++series) {
            const auto [begin, end] = run(series);
            if (begin == end) continue;
            std::optional<ColumnSpans> spans;
            if (reduced(series, cells)) spans.emplace(cells);
            // The outline: along the tops, then back along the bases.
            std::vector<Point> tops, bases;
            for (const Mark* mark = begin; mark != end; ++mark) {
                double& stacked = mark->value >= 0 ? above[mark->category] : below[mark->category];
                const double x = centre(mark->category);
                if (spans) {
                    spans->add(x, y(stacked), y(stacked + mark->value));
                } else {
                    bases.push_back({x, y(stacked)});
                    tops.push_back({x, y(stacked + mark->value)});
                }
                stacked += mark->value;
            }
            if (spans) {
                spans->trace(cr);
            } else {
                cairo_move_to(cr, tops.front().x, tops.front().y);
                for (const Point& top : tops)
                    cairo_line_to(cr, top.x, top.y);
                for (auto base = bases.rbegin(); base != bases.rend(); ++base)
                    cairo_line_to(cr, base->x, base->y);
                cairo_close_path(cr);
            }
            setColor(cr, shownColors_[series]);
            cairo_fill(cr);
        }
    }

    // A reduced line goes through each pixel column's extremes; a dense point series leaves out
    // the dots that change no pixel (DotCover).
    template <typename Centre, typename Y>
    void drawLinesOrPoints(cairo_t* cr, const PixelGrid& cells, DotCover::Axes axes,
                           const Centre& centre, const Y& y) const {
        const bool line = style_ == PresentationChart::Style::line;
        const double radius = unit_ * 8;
        for (std::size_t series = 0; series < plot_.shown.size(); ++series) {
            setColor(cr, shownColors_[series]);
            const auto [begin, end] = run(series);
            if (line) {
                std::vector<Point> points;
                if (reduced(series, cells)) {
                    ColumnEnvelope envelope(cells);
                    for (const Mark* mark = begin; mark != end; ++mark)
                        envelope.add({centre(mark->category), y(mark->value)});
                    points = envelope.points();
                } else {
                    for (const Mark* mark = begin; mark != end; ++mark)
                        points.push_back({centre(mark->category), y(mark->value)});
                }
                for (std::size_t i = 0; i < points.size(); ++i) {
                    if (i == 0)
                        cairo_move_to(cr, points[i].x, points[i].y);
                    else
                        cairo_line_to(cr, points[i].x, points[i].y);
                }
                cairo_set_line_width(cr, unit_ * 4);
                cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
                cairo_stroke(cr);
                continue;
            }
            cairo_save(cr);
            cairo_matrix_t user;
            cairo_get_matrix(cr, &user);
            std::optional<DotCover> cover;
            std::vector<DotCover::Centre> centres;  // each dot's, as marking found it
            if (reduced(series, cells)) {
                cover.emplace(cr, cells.area, axes, radius, shownColors_[series], !everyDot_);
                centres = cover->mark(begin, end);
            }
            // On a vector target each fill is an operation of the file, and each arc four curves of
            // it: opaque dots of one colour go in strokes of many, each dot a point closed on
            // itself with a round cap as wide as the dot (a move and a close: the file's shortest
            // circle, half the bytes of a line of no length). A stroke paints once where dots
            // overlap, as dots filled one by one do, but pixels cut by the edges of several take
            // the dots' coverage together.
            const bool together = cover && drawsPages(cr) && shownColors_[series].opacity >= 1 &&
                                  cairo_get_operator(cr) == CAIRO_OPERATOR_OVER;
            if (together) {
                cairo_set_line_width(cr, 2 * radius);
                cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
                cairo_set_dash(cr, nullptr, 0, 0);
            }
            // On pixels, opaque dots are painted from masks of their coverage.
            std::optional<DotStamps> stamps;
            if (cover && !together && cover->pixelSpace() && shownColors_[series].opacity >= 1 &&
                cairo_get_operator(cr) == CAIRO_OPERATOR_OVER && !drawsPages(cr)) {
                stamps.emplace(*cover->pixelSpace());
                cairo_identity_matrix(cr);
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(end - begin); ++i) {
                if (together && i != 0 && i % marksPerStroke == 0) cairo_stroke(cr);
                // The mark itself is read only for a dot its cell does not leave out.
                if (cover && cover->leftOut(centres[i])) continue;
                const Mark* const mark = begin + i;
                if (cover && !cover->shows(mark->category, mark->value)) continue;
                const double x = centre(mark->category), top = y(mark->value);
                if (together) {
                    cairo_move_to(cr, x, top);
                    cairo_close_path(cr);
                    continue;
                }
                if (stamps) {
                    stamps->paint(cr, {x, top});
                    continue;
                }
                cairo_new_sub_path(cr);
                cairo_arc(cr, x, top, radius, 0, 2 * M_PI);
                cairo_fill(cr);
            }
            if (together) cairo_stroke(cr);
            // Then the cells the dots cover, those of the dots left out too.
            if (cover && cover->leavesOut()) {
                cairo_set_matrix(cr, &user);
                cover->traceCovered(cr);
                cairo_fill(cr);
            }
            cairo_restore(cr);
        }
    }

    // A dot of each series' colour and its name, every series of the list, hidden ones too.
    void drawLegend(cairo_t* cr, Point origin, double lineHeight) const {
        double x = origin.x;
        const double radius = lineHeight * 0.25;
        for (std::size_t i = 0; i < plot_.series.size(); ++i) {
            setColor(cr, seriesColors_[i]);
            cairo_new_sub_path(cr);
            cairo_arc(cr, x + radius, origin.y + lineHeight / 2, radius, 0, 2 * M_PI);
            cairo_fill(cr);
            const Label label(plot_.series[i], labelText_);
            label.draw(cr, {x + radius * 2 + unit_ * 8, origin.y});
            x += radius * 2 + unit_ * 8 + label.size.width + unit_ * 24;
        }
    }

    const SlideChart::Plot& plot_;
    PresentationChart::Style style_;
    bool everyDot_ = false;
    double unit_ = 1;
    TextOptions labelText_;
    std::vector<SlideColor> seriesColors_;  // by position in the series list
    std::vector<SlideColor> shownColors_;   // by position among the shown series
    std::vector<std::size_t> runs_;         // where each shown series' marks begin; then the end
};

// The position of the first column of that name.
std::optional<std::size_t> columnIndex(const core::PresentationTableData& table,
                                       std::string_view name) {
    const auto found = std::find(table.columns.begin(), table.columns.end(), name);
    if (found == table.columns.end()) return std::nullopt;
    return static_cast<std::size_t>(found - table.columns.begin());
}

// A row's cell in that column; the empty text for a row too short to hold it.
std::string_view cellOf(const std::vector<std::string>& row, std::size_t column) {
    return column < row.size() ? std::string_view(row[column]) : std::string_view();
}

}  // namespace

std::optional<SlideChart::Plot> SlideChart::plot() const {
    if (!data) return std::nullopt;
    if (!chart.x && data->columns.empty()) return std::nullopt;
    const std::string labelColumn = chart.x.value_or(data->columns.front());
    // Only a scenario picks rows; without one the table is read where it is.
    std::optional<core::PresentationTableData> picked;
    if (chart.scenario) picked = chart.rows(*data, slideID, values);
    const core::PresentationTableData& rows = picked ? *picked : *data;

    Plot plot;
    // Each row's category, found through a table of the labels seen so far, open-addressed and
    // at most half full: a million distinct labels cost no allocation each. A row's slot is asked
    // for a few rows ahead, so that it is in the cache when the row comes. Categories are counted
    // in 32 bits (a table in memory has far fewer rows), so that a slot is eight bytes: the
    // table, a million rows' worth, is new memory for each drawing.
    std::vector<std::uint32_t> categoryOfRow;
    if (const auto labels = columnIndex(rows, labelColumn)) {
        struct Slot {
            std::uint32_t hash = 0;             // the upper half of the label's
            std::uint32_t categoryPlusOne = 0;  // 0: none yet
        };
        const std::size_t count = rows.rows.size();
        std::vector<Slot> seen(std::bit_ceil(std::max<std::size_t>(16, 2 * count)));
        const std::size_t mask = seen.size() - 1;
        const auto hashOf = [&](std::size_t row) {
            return std::hash<std::string_view>{}(cellOf(rows.rows[row], *labels));
        };
        constexpr std::size_t ahead = 16;
        std::array<std::size_t, ahead> hashes{};
        for (std::size_t row = 0; row < std::min(ahead, count); ++row) {
            hashes[row] = hashOf(row);
            __builtin_prefetch(&seen[hashes[row] & mask]);
        }
        categoryOfRow.reserve(count);
        // Room for as many categories as rows: what distinct labels do not fill is never touched.
        plot.categories.reserve(count);
        for (std::size_t row = 0; row < count; ++row) {
            const std::string_view label = cellOf(rows.rows[row], *labels);
            const std::size_t hash = hashes[row % ahead];
            if (row + ahead < count) {
                hashes[row % ahead] = hashOf(row + ahead);
                __builtin_prefetch(&seen[hashes[row % ahead] & mask]);
            }
            const auto upper = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
            std::size_t at = hash & mask;
            while (
                seen[at].categoryPlusOne != 0 &&
                (seen[at].hash != upper || plot.categories[seen[at].categoryPlusOne - 1] != label))
                at = (at + 1) & mask;
            if (seen[at].categoryPlusOne == 0) {
                plot.categories.emplace_back(label);
                seen[at] = {upper, static_cast<std::uint32_t>(plot.categories.size())};
            }
            categoryOfRow.push_back(seen[at].categoryPlusOne - 1);
        }
    }
    if (!chart.y.empty()) {
        plot.series = chart.y;
    } else {
        for (const std::string& column : rows.columns) {
            if (column == labelColumn || (chart.scenario && column == *chart.scenario)) continue;
            plot.series.push_back(column);
        }
    }
    plot.shown = PresentationChart::visibleSeries(plot.series, slideID, values);
    plot.marks.reserve(categoryOfRow.size() * plot.shown.size());
    for (std::size_t series = 0; series < plot.shown.size(); ++series) {
        const auto cells = columnIndex(rows, plot.shown[series]);
        if (!cells) continue;
        for (std::size_t row = 0; row < categoryOfRow.size(); ++row) {
            const std::string_view cell = cellOf(rows.rows[row], *cells);
            const std::optional<double> value = core::decimalNumber(cell);
            // A number beyond the range of a double (1e400) has no place on an axis.
            if (value && std::isfinite(*value))
                plot.marks.push_back({categoryOfRow[row], series, *value});
        }
    }
    return plot;
}

std::optional<SlideChart::Layout> SlideChart::layout(const SlideEnvironment& environment,
                                                     Rect bounds) const {
    const std::optional<Plot> shown = plot();
    if (!shown) return std::nullopt;
    const auto frame = ChartDrawer(*shown, chart.style, environment).frame(bounds);
    if (!frame) return std::nullopt;
    Layout layout{frame->area, {}};
    for (const auto& label : frame->xLabels)
        layout.xLabels.push_back({label.category, label.box});
    return layout;
}

SlideColor SlideChart::seriesColor(const SlideEnvironment& environment, std::size_t position) {
    const auto& colors = environment.style.theme.colors;
    static constexpr std::array<const char*, 5> palette{"#F2A33A", "#56C288", "#C678DD", "#E5676F",
                                                        "#3FC1C9"};
    const std::size_t themed = 3;
    if (position < themed) {
        const std::string& name = position == 0   ? colors.accent
                                  : position == 1 ? colors.muted
                                                  : colors.text;
        return SlideStyle::color(name, environment.primary);
    }
    return SlideStyle::color(palette[(position - themed) % palette.size()]);
}

SlideNodePtr SlideChart::node(const SlideEnvironment& environment) const {
    const SlideStyle& style = environment.style;
    TextOptions caption;
    caption.font = style.font(style.theme.fonts.caption, 1);
    caption.color = SlideStyle::color(style.theme.colors.muted, environment.primary);

    std::vector<SlideNodePtr> lines;
    if (chart.title) lines.push_back(text(StyledText{*chart.title, {}}, caption));
    if (std::optional<Plot> shown = plot()) {
        auto drawn = canvas([plot = std::move(*shown), chartStyle = chart.style, environment,
                             every = everyDot](cairo_t* cr, Rect bounds) {
            ChartDrawer(plot, chartStyle, environment, every).draw(cr, bounds);
        });
        FlexibleFrame limits;
        limits.minHeight = style.unit * 360;
        lines.push_back(frame(std::move(drawn), limits));
    } else {
        lines.push_back(text(localized(sentences::appTable, sentences::chartDataMissing), caption));
    }
    return vstack(HorizontalAlignment::leading, style.unit * 12, std::move(lines));
}

}  // namespace corvane::presentations
