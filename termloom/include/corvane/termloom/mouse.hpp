// How mouse events are reported to the program (the tracking mode and the report encoding) and
// the terminal's conformance level, with their stored forms: an object whose one member names
// the case and holds an empty object.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "corvane/termloom/checkpoint_archive.hpp"

namespace corvane::termloom {

// Defined with the terminal: off, x10, vt200, buttonEventTracking, anyEvent (DECSET 9, 1000,
// 1002, 1003).
enum class MouseMode : std::uint8_t;
// Defined with the terminal: vt100, vt200, vt300, vt400, vt500.
enum class TerminalConformance : std::uint8_t;

// DECSET 1005, 1006, 1015 and 1016 select utf8, sgr, urxvt and sgrPixel; x10 is the start.
enum class MouseProtocolEncoding : std::uint8_t { x10, utf8, sgr, urxvt, sgrPixel };

// Motion without a pressed button is reported: anyEvent only.
bool sendMotionEvent(MouseMode mode);
// Reports carry the modifier keys: vt200, buttonEventTracking and anyEvent.
bool sendsModifiers(MouseMode mode);

template <>
struct CaseNames<MouseMode> {
    static constexpr std::array<std::pair<MouseMode, std::string_view>, 5> values{
        {{MouseMode{0}, "off"},
         {MouseMode{1}, "x10"},
         {MouseMode{2}, "vt200"},
         {MouseMode{3}, "buttonEventTracking"},
         {MouseMode{4}, "anyEvent"}}};
};
template <>
struct CaseNames<MouseProtocolEncoding> {
    using E = MouseProtocolEncoding;
    static constexpr std::array<std::pair<E, std::string_view>, 5> values{
        {{E::x10, "x10"},
         {E::utf8, "utf8"},
         {E::sgr, "sgr"},
         {E::urxvt, "urxvt"},
         {E::sgrPixel, "sgrPixel"}}};
};
template <>
struct CaseNames<TerminalConformance> {
    static constexpr std::array<std::pair<TerminalConformance, std::string_view>, 5> values{
        {{TerminalConformance{0}, "vt100"},
         {TerminalConformance{1}, "vt200"},
         {TerminalConformance{2}, "vt300"},
         {TerminalConformance{3}, "vt400"},
         {TerminalConformance{4}, "vt500"}}};
};

}  // namespace corvane::termloom
