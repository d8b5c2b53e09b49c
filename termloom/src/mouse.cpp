#include "corvane/termloom/mouse.hpp"

#include "corvane/termloom/terminal.hpp"

namespace corvane::termloom {

// The stored forms above name the cases by their position; keep them in step with the enums.
static_assert(static_cast<int>(MouseMode::anyEvent) == 4 &&
              static_cast<int>(MouseMode::buttonEventTracking) == 3 &&
              static_cast<int>(MouseMode::vt200) == 2 && static_cast<int>(MouseMode::x10) == 1);
static_assert(static_cast<int>(TerminalConformance::vt500) == 4 &&
              static_cast<int>(TerminalConformance::vt100) == 0);

bool sendMotionEvent(MouseMode mode) {
    return mode == MouseMode::anyEvent;
}

bool sendsModifiers(MouseMode mode) {
    return mode == MouseMode::vt200 || mode == MouseMode::buttonEventTracking ||
           mode == MouseMode::anyEvent;
}

}  // namespace corvane::termloom
