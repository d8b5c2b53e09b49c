// Byte sequences that a front end sends to the program for keys and bracketed paste, and the
// terminal's choice between 7-bit and 8-bit introducers in its replies.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace corvane::termloom {

struct EscapeSequences {
    using Sequence = std::vector<std::uint8_t>;

    static const Sequence cmdNewLine, cmdRet, cmdEsc, cmdDel, cmdDelKey, cmdTab, cmdBackTab,
        cmdPageUp, cmdPageDown, cmdInsert;
    static const Sequence moveUpApp, moveUpNormal, moveDownApp, moveDownNormal, moveRightApp,
        moveRightNormal, moveLeftApp, moveLeftNormal, moveHomeApp, moveHomeNormal, moveEndApp,
        moveEndNormal;
    static const Sequence emacsBack, emacsForward, controlLeft, controlRight;
    // Function keys F1 to F12.
    static const std::array<Sequence, 12> cmdF;
    // A front end may replace these, process-wide, from the thread that drives the terminals.
    static Sequence bracketedPasteStart;
    static Sequence bracketedPasteEnd;
};

// With send8bit, replies start with the single C1 bytes (0x9B, 0x90, 0x9C) instead of ESC forms.
struct CC {
    bool send8bit = false;
};

}  // namespace corvane::termloom
