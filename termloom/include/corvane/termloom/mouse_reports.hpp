// The bytes of mouse reports: the button code with its modifier bits and the report forms of the
// five encodings (X10, UTF-8, SGR, URXVT and SGR with pixel positions).
#pragma once

#include <cstdint>

#include "corvane/platform/bytes.hpp"
#include "corvane/termloom/mouse.hpp"

namespace corvane::termloom {

// Bits of a report's button flags: bits 0-1 and 6 carry the button.
inline constexpr int mouseShiftBit = 4;
inline constexpr int mouseMetaBit = 8;
inline constexpr int mouseControlBit = 16;
inline constexpr int mouseMotionBit = 32;

// The button code: 3 for a release; otherwise 1 → 1, 2 → 2, 3 → 0, 4 → 64, 5 → 65 and any
// other number 0. The modifier bits are added only in the modes that report them.
int encodeMouseButton(MouseMode mode, int button, bool release, bool shift, bool meta,
                      bool control);

// Appends `ch` in the UTF-8 mouse form: 0 to 126 as one byte, 127 and up as two bytes with
// everything above 2047 sent as 2047, and 2047 itself as the single byte 0x00.
void encodeMouseUtf(Bytes& data, std::int64_t ch);

// Where a report points: the zero-based cell and the view's pixel position.
struct MouseReportPosition {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t pixelX = 0;
    std::int64_t pixelY = 0;
};

// One complete report, introduced by ESC [ or by the single byte 0x9B. Negative positions
// count as 0.
Bytes encodeMouseReport(MouseProtocolEncoding protocol, bool send8bit, int buttonFlags,
                        MouseReportPosition position);

}  // namespace corvane::termloom
