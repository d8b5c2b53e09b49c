// Points, sizes and rectangles with 64-bit floating-point coordinates, and the usual rectangle
// operations. A rectangle may have a negative width or height; every operation works on its
// standardised form (origin at the minimum corner, non-negative size). Two special rectangles:
// the null rectangle (what two rectangles that do not meet intersect to) and the infinite one.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::geometry {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(Point origin_, Size size_) : origin(origin_), size(size_) {}
    Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

    bool operator==(const Rect&) const = default;

    // Origin at (+inf, +inf) with zero size.
    static Rect null() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return Rect(inf, inf, 0, 0);
    }
    // Covers the whole plane that finite coordinates can name.
    static Rect infinite() {
        constexpr double big = std::numeric_limits<double>::max();
        return Rect(-big / 2, -big / 2, big, big);
    }

    bool isNull() const {
        return origin.x == std::numeric_limits<double>::infinity() ||
               origin.y == std::numeric_limits<double>::infinity();
    }
    bool isInfinite() const { return *this == infinite(); }

    // Same rectangle with its origin at the minimum corner and a non-negative size.
    Rect standardized() const {
        if (isNull()) return *this;
        Rect out = *this;
        if (out.size.width < 0) {
            out.origin.x += out.size.width;
            out.size.width = -out.size.width;
        }
        if (out.size.height < 0) {
            out.origin.y += out.size.height;
            out.size.height = -out.size.height;
        }
        return out;
    }

    double minX() const { return standardized().origin.x; }
    double minY() const { return standardized().origin.y; }
    double maxX() const {
        Rect s = standardized();
        return s.origin.x + s.size.width;
    }
    double maxY() const {
        Rect s = standardized();
        return s.origin.y + s.size.height;
    }
    double midX() const {
        Rect s = standardized();
        return s.origin.x + s.size.width / 2;
    }
    double midY() const {
        Rect s = standardized();
        return s.origin.y + s.size.height / 2;
    }
    double width() const { return std::fabs(size.width); }
    double height() const { return std::fabs(size.height); }

    // Zero (or not-a-number) width or height, or the null rectangle.
    bool isEmpty() const {
        return isNull() || !(std::fabs(size.width) > 0) || !(std::fabs(size.height) > 0);
    }

    // The common part, or the null rectangle when the two do not meet. Rectangles that only
    // touch meet in a rectangle of zero width or height. A not-a-number coordinate meets nothing.
    Rect intersection(const Rect& other) const {
        if (isNull() || other.isNull()) return null();
        Rect a = standardized();
        Rect b = other.standardized();
        double x0 = std::max(a.origin.x, b.origin.x);
        double y0 = std::max(a.origin.y, b.origin.y);
        double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
        double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
        bool anyNaN = std::isnan(a.origin.x) || std::isnan(a.origin.y) ||
                      std::isnan(a.size.width) || std::isnan(a.size.height) ||
                      std::isnan(b.origin.x) || std::isnan(b.origin.y) ||
                      std::isnan(b.size.width) || std::isnan(b.size.height);
        if (anyNaN || !(x0 <= x1) || !(y0 <= y1)) return null();
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }

    // Moved in by dx on the left and right and dy at the top and bottom (negative values grow
    // it); the null rectangle when nothing is left.
    Rect insetBy(double dx, double dy) const {
        if (isNull()) return *this;
        Rect s = standardized();
        Rect out(s.origin.x + dx, s.origin.y + dy, s.size.width - 2 * dx, s.size.height - 2 * dy);
        if (!(out.size.width >= 0) || !(out.size.height >= 0)) return null();
        return out;
    }

    // The minimum edges belong to the rectangle, the maximum edges do not.
    bool contains(Point point) const {
        if (isNull()) return false;
        Rect s = standardized();
        return point.x >= s.origin.x && point.x < s.origin.x + s.size.width &&
               point.y >= s.origin.y && point.y < s.origin.y + s.size.height;
    }
};

}  // namespace corvane::geometry
