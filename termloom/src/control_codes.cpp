/*
 * Defines the byte sequences for keys, cursor movement and bracketed paste. Single control bytes
 * are written out directly, and the rest are built by escThen, which puts ESC in front of the
 * given text. Those are built by a function run at program start, so static objects in other
 * source files must not rely on them during their own initialization.
 */
#include "corvane/termloom/control_codes.hpp"

#include <string_view>

namespace corvane::termloom {

namespace {
constexpr std::uint8_t esc = 0x1B;
// Appends the characters without a terminating zero: "[3~" gives the four bytes 1B 5B 33 7E.
EscapeSequences::Sequence escThen(std::string_view rest) {
    EscapeSequences::Sequence out{esc};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}
}  // namespace

const EscapeSequences::Sequence EscapeSequences::cmdNewLine{0x0A};
const EscapeSequences::Sequence EscapeSequences::cmdRet{0x0D};
const EscapeSequences::Sequence EscapeSequences::cmdEsc{esc};
const EscapeSequences::Sequence EscapeSequences::cmdDel{0x7F};
// Differs from the single byte 0x7F of cmdDel; the two are not interchangeable.
const EscapeSequences::Sequence EscapeSequences::cmdDelKey = escThen("[3~");
const EscapeSequences::Sequence EscapeSequences::cmdTab{0x09};
const EscapeSequences::Sequence EscapeSequences::cmdBackTab = escThen("[Z");
const EscapeSequences::Sequence EscapeSequences::cmdPageUp = escThen("[5~");
const EscapeSequences::Sequence EscapeSequences::cmdPageDown = escThen("[6~");
const EscapeSequences::Sequence EscapeSequences::cmdInsert = escThen("[2~");
// The App forms open with ESC O and the Normal forms with ESC [, while the final letter is the
// same, so a pair must be changed together.
const EscapeSequences::Sequence EscapeSequences::moveUpApp = escThen("OA");
const EscapeSequences::Sequence EscapeSequences::moveUpNormal = escThen("[A");
const EscapeSequences::Sequence EscapeSequences::moveDownApp = escThen("OB");
const EscapeSequences::Sequence EscapeSequences::moveDownNormal = escThen("[B");
const EscapeSequences::Sequence EscapeSequences::moveRightApp = escThen("OC");
const EscapeSequences::Sequence EscapeSequences::moveRightNormal = escThen("[C");
const EscapeSequences::Sequence EscapeSequences::moveLeftApp = escThen("OD");
const EscapeSequences::Sequence EscapeSequences::moveLeftNormal = escThen("[D");
const EscapeSequences::Sequence EscapeSequences::moveHomeApp = escThen("OH");
const EscapeSequences::Sequence EscapeSequences::moveHomeNormal = escThen("[H");
const EscapeSequences::Sequence EscapeSequences::moveEndApp = escThen("OF");
const EscapeSequences::Sequence EscapeSequences::moveEndNormal = escThen("[F");
const EscapeSequences::Sequence EscapeSequences::emacsBack = escThen("b");
const EscapeSequences::Sequence EscapeSequences::emacsForward = escThen("f");
// In xterm's scheme the second parameter is 1 plus the modifier bits, and Ctrl is 4, hence 5.
const EscapeSequences::Sequence EscapeSequences::controlLeft = escThen("[1;5D");
const EscapeSequences::Sequence EscapeSequences::controlRight = escThen("[1;5C");
// Index 0 is F1. The numbers skip 16 and 22, as in xterm, so F6 at index 5 is 17 and F11 at index
// 10 is 23.
const std::array<EscapeSequences::Sequence, 12> EscapeSequences::cmdF = {
    escThen("OP"),   escThen("OQ"),   escThen("OR"),   escThen("OS"),
    escThen("[15~"), escThen("[17~"), escThen("[18~"), escThen("[19~"),
    escThen("[20~"), escThen("[21~"), escThen("[23~"), escThen("[24~")};
// Unlike the constants above, this and the end marker can be modified, and a change is seen by all
// their users.
EscapeSequences::Sequence EscapeSequences::bracketedPasteStart = escThen("[200~");
EscapeSequences::Sequence EscapeSequences::bracketedPasteEnd = escThen("[201~");

}  // namespace corvane::termloom
