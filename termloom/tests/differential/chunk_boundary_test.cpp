// The same stream fed whole and cut into pieces (one byte at a time, and other sizes that cut
// sequences and characters at every offset) gives the same screen and cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_snapshot.hpp"

namespace corvane::termloom::differential {
namespace {

// The bytes come from plain string literals, so a stream ends at its first NUL; one that contains
// a NUL would need an explicit length.
struct Stream {
    const char* name;
    std::string bytes;
};

const std::vector<Stream>& streams() {
    // Some literals are broken right after a hex escape, as in \x08 before 3HY, because the escape
    // would otherwise take the following hex digit as its own.
    static const std::vector<Stream> all = {
        {"cursor and editing",
         "abcdefghij\x1b[1;4H\x1b[2@XY\x1b[3P\x1b[2;5H\x1b[K\x1b[5;3r\x1b[5H\n\n\x1b[2L\x1b[r"
         "\x1b[10;10H\x1b[1J\x1b[3g\x1bH\t\x1b[2b"},
        {"colours in both separator forms",
         "\x1b[1;3;4;38;5;196;48;2;1;2;3mA\x1b[38:2::10:20:30;48:5:17mB\x1b[58:2:1:2:3m"
         "\x1b[4:3mC\x1b[0mD\x1b[97;101mE\x1b[m"},
        {"multi-byte and wide characters",
         "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80|\xe2\x82\xac\xe6\x96\x87\xe5\xad\x97"
         "0123456789012345678\xe4\xb8\xad"},
        {"clusters across the cut",
         "e\xcc\x81\xcc\x82 \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f"
         "\x91\xa7 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa \xe2\x9c\x8c\xef\xb8\x8f \x31\xef\xb8\x8f"
         "\xe2\x83\xa3"},
        {"malformed UTF-8",
         "a\xc3(b\xe2\x82z\xf0\x9f\x98q\x80\xbf\xff\xfe\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80"
         "end"},
        {"truncated character then an escape", "x\xe4\xb8\x1b[31my\xe2\x1b[0mz"},
        {"strings and their terminators",
         "\x1b]0;title\x07"
         "A\x1b]2;other\x1b\\B\x1b]8;;http://example.test/\x1b\\link\x1b]8;;"
         "\x1b\\C\x1bP$qm\x1b\\D\x1b_Gignored\x1b\\E\x1b^private\x1b\\F\x1bXsos\x1b\\G"},
        {"bytes from 0x80 inside string data",
         "\x1b]~\x93\x93\\x\x07y\x1b]2;\xe2\x80\x9cq\xe2\x80\x9d\x07z\x1b_a\x9c\x9d"
         "b\x1b\\w"},
        {"controls inside sequences",
         "\x1b[2\n;5HX\x1b[1\r;\x08"
         "3HY\x1b[3\x1b[4HZ\x1b[\x18W"},
        {"many parameters and intermediates",
         "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25mX"
         "\x1b[99999999;3HY\x1b[?1049h\x1b[?1049l\x1b[!pZ\x1b[ q\x1b[?25l\x1b[?2026h\x1b[?2026l"},
        {"alternate screen and scroll",
         "main\x1b[?1049halt\x1b[3;1H\x1b[2S\x1b[?1049l\x1b[8;1H\n\n\nend\x1b"
         "7\x1b[H\x1b"
         "8+"},
        {"character sets", "\x1b(0lqk\x1b(B x\x1b)0\x0eq\x0fq"},
        {"repeat and wrap", "ab\x1b[45b\x1b[?7l0123456789012345678901234\x1b[?7h\x1b[4:0mz"},
    };
    return all;
}

// Both snapshots must have the same number of rows, since the loop counts by the first and indexes
// both. The checks do not stop at a mismatch, so one run reports each differing row as well as the
// cursor.
void expectSame(const Snapshot& whole, const Snapshot& pieces, const std::string& what) {
    for (std::int64_t row = 0; row < whole.rows; ++row) {
        EXPECT_EQ(whole.cells[row], pieces.cells[row])
            << what << ": row " << row << "\n  whole:  '" << whole.rowText(row) << "'\n  pieces: '"
            << pieces.rowText(row) << "'";
    }
    // Catches a cut that leaves the cells alike but the cursor elsewhere, for example after a
    // movement with nothing printed behind it.
    EXPECT_EQ(whole.cursorX, pieces.cursorX) << what;
    EXPECT_EQ(whole.cursorY, pieces.cursorY) << what;
}

TEST(ChunkBoundaries, PiecesGiveTheSameScreenAsTheWholeStream) {
    // The screen is small so that short streams reach its edges: ab and a repeat of 45 make 47
    // characters, more than two rows of 20.
    constexpr std::int64_t rows = 8;
    constexpr std::int64_t cols = 20;
    for (const Stream& stream : streams()) {
        // The uncut feed is the reference, so the test states that the results agree, not what the
        // screen should hold.
        const Snapshot whole = engineSnapshot(stream.bytes, rows, cols);
        // Size 1 cuts between all bytes, while the larger sizes keep some neighbours together and
        // move the cuts about. In pieces of 2, a three-byte character is split after its second
        // byte at an even offset and after its first at an odd one.
        for (std::size_t piece : {1, 2, 3, 5, 7}) {
            expectSame(whole, engineSnapshot(stream.bytes, rows, cols, piece),
                       std::string(stream.name) + " in pieces of " + std::to_string(piece));
        }
    }
}

}  // namespace
}  // namespace corvane::termloom::differential
