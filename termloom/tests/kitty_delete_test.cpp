/*
 * Checks which placement records, buffer slices and stored images remain after Kitty delete
 * commands, screen switches, a checkpoint restore and an erase. Three of the tests start from
 * placed(), a diagonal of one-cell images, and compare what is left with sets of (image id,
 * placement id) pairs. Rows and columns given to at() count from 0, while x and y in a delete
 * command count from 1, so the two differ by one for the same cell.
 */
#include <gtest/gtest.h>

#include <set>

#include "kitty_fixture.hpp"

namespace corvane::termloom::testing {
namespace {

// Images 1 to 10, each 10 × 20 pixels (one cell); image i placed with placement 1 at row i − 1,
// column i − 1, and image 5 also with placement 2 at row 5, column 0 and z-index 3.
KittyTerminal placed() {
    // Twelve rows hold the ten diagonal cells without scrolling. The cell size is set before the
    // first image arrives, as images are cut into slices by it.
    KittyTerminal t(20, 12);
    t.view->cell = CellPixelSize{10, 20};
    for (int i = 1; i <= 10; ++i) {
        t.command("a=t,q=2,f=32,s=10,v=20,i=" + std::to_string(i) + ";" +
                  base64Encode(Bytes(800, 1)));
        t.feed(at(i - 1, i - 1));
        t.command("a=p,q=2,p=1,i=" + std::to_string(i));
    }
    t.feed(at(5, 0));
    t.command("a=p,q=2,p=2,z=3,i=5");
    return t;
}

// Takes the ids from the records, then checks one direction: a slice in the current buffer must
// have a record. A record may lack slices there, as when it belongs to the other screen.
std::set<std::pair<std::uint32_t, std::uint32_t>> keys(KittyTerminal& t) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> found;
    for (const auto& [key, record] : t.state().placementsByKey)
        found.emplace(key.imageId, key.placementId);
    for (const auto& [line, image, placement] : t.slices())
        EXPECT_TRUE(found.contains({image, placement})) << "slice without record";
    return found;
}

std::set<std::pair<std::uint32_t, std::uint32_t>> allBut(
    std::set<std::pair<std::uint32_t, std::uint32_t>> removed) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> all;
    for (std::uint32_t i = 1; i <= 10; ++i)
        if (!removed.contains({i, 1})) all.emplace(i, 1);
    if (!removed.contains({5, 2})) all.emplace(5, 2);
    return all;
}

TEST(KittyDeleteTest, EachModeRemovesItsPlacements) {
    struct Case {
        std::string keys;
        std::string reply;
        std::set<std::pair<std::uint32_t, std::uint32_t>> removed;
    };
    // Image 5's second placement is at x=1, y=6, so d=x and d=y each take it along with an image
    // on the diagonal. The range x=9,y=3 works in reverse order, x=0 counts as missing, and a y
    // too large for 32 bits still reaches image 10. The unknown number I=99 removes nothing and
    // gives no error.
    const std::vector<Case> cases = {
        {"a=d", "", allBut({})},
        {"a=d,d=i,i=5,p=2", "", {{5, 2}}},
        {"a=d,d=i,i=5", "", {{5, 1}, {5, 2}}},
        {"a=d,d=i", "G;EINVAL: missing image id", {}},
        {"a=d,d=n", "G;EINVAL: missing image number", {}},
        {"a=d,d=n,I=99", "", {}},
        {"a=d,d=p,x=0,y=3", "G;EINVAL: missing cell position", {}},
        {"a=d,d=p,x=3,y=3", "", {{3, 1}}},
        {"a=d,d=q,x=1,y=6,z=3", "", {{5, 2}}},
        {"a=d,d=q,x=1,y=6,z=0", "", {}},
        {"a=d,d=x,x=1", "", {{1, 1}, {5, 2}}},
        {"a=d,d=x", "G;EINVAL: missing column", {}},
        {"a=d,d=y,y=6", "", {{6, 1}, {5, 2}}},
        {"a=d,d=y", "G;EINVAL: missing row", {}},
        {"a=d,d=z,z=3", "", {{5, 2}}},
        {"a=d,d=r,x=9,y=3", "", {{3, 1}, {4, 1}, {5, 1}, {5, 2}, {6, 1}, {7, 1}, {8, 1}, {9, 1}}},
        {"a=d,d=r,x=9", "G;EINVAL: missing id range", {}},
        {"a=d,d=r,x=9,y=99999999999", "", {{9, 1}, {10, 1}}},
        {"a=d,d=c", "", {{6, 1}}},
        {"a=d,d=B", "G;EINVAL: unsupported delete", {}},
        {"a=d,d=b", "G;EINVAL: unsupported delete", {}},
    };
    for (const auto& c : cases) {
        KittyTerminal t = placed();
        // Mode c deletes at the cursor, which now stands on image 6.
        t.feed(at(5, 5));
        EXPECT_EQ(t.command(c.keys), c.reply.empty() ? "" : reply(c.reply)) << c.keys;
        auto expected = c.keys == "a=d" ? std::set<std::pair<std::uint32_t, std::uint32_t>>{}
                                        : allBut(c.removed);
        EXPECT_EQ(keys(t), expected) << c.keys;
    }
}

TEST(KittyDeleteTest, UpperCaseModesFreeTheImagesNothingUses) {
    struct Case {
        std::string keys;
        std::size_t images;
    };
    // Of eleven images, d=I,i=3 leaves 9 because the unplaced image 50 goes along with image 3.
    // The unsupported d=B still frees image 50 and leaves 10.
    for (const auto& c : std::vector<Case>{{"a=d", 11},
                                           {"a=d,d=A", 0},
                                           {"a=d,d=i,i=3", 11},
                                           {"a=d,d=I,i=3", 9},
                                           {"a=d,d=B", 10},
                                           {"a=d,d=b", 11}}) {
        KittyTerminal t = placed();
        // One more image, never placed: only an upper-case delete frees it.
        t.command("a=t,q=2,f=32,s=1,v=1,i=50;AAAAAA==");
        ASSERT_EQ(t.state().imagesById.size(), 11u);
        t.command(c.keys);
        EXPECT_EQ(t.state().imagesById.size(), c.images) << c.keys;
    }
}

TEST(KittyDeleteTest, DeletingAtTheCursorTakesEverySliceOfThePlacement) {
    KittyTerminal t(20, 10);
    t.view->cell = CellPixelSize{10, 20};
    // 60 pixels over 20-pixel cells make three slices, in rows 0 to 2; the cursor is later put on
    // the last one.
    t.command("a=T,q=2,i=1,p=1,f=32,s=10,v=60;" + base64Encode(Bytes(2400, 1)));
    EXPECT_EQ(t.slices().size(), 3u);
    t.feed(at(2, 0));
    t.command("a=d,d=c");
    EXPECT_TRUE(t.slices().empty());
    EXPECT_TRUE(t.state().placementsByKey.empty());
}

TEST(KittyDeleteTest, ScreensAndResetsClearTheirPlacements) {
    KittyTerminal t = placed();
    // A placement scrolled into the history is not visible any more.
    t.feed(at(11, 0) + "\n\n\n");
    t.command("a=d,d=a");
    // Three line feeds on the bottom row pushed rows 0 to 2, with images 1 to 3, into the history.
    EXPECT_EQ(keys(t), (std::set<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {2, 1}, {3, 1}}));

    t.feed("\x1b[?1049h");
    t.command("a=T,q=2,f=32,s=10,v=20,i=30,p=1;" + base64Encode(Bytes(800, 1)));
    EXPECT_TRUE(t.state().placementsByKey.contains({30, 1}));
    // Leaving the alternate screen drops its placement and image 30 with it, while the three
    // records of the normal screen stay.
    t.feed("\x1b[?1049l");
    EXPECT_FALSE(t.state().placementsByKey.contains({30, 1}));
    EXPECT_FALSE(t.state().imagesById.contains(30));
    EXPECT_EQ(keys(t).size(), 3u);
    t.feed("\x1b[?1049h");
    EXPECT_EQ(keys(t).size(), 3u);
    t.feed("\x1b[?1049l");

    const Bytes saved = t.terminal->checkpoint();
    t.terminal->restoreCheckpoint(saved);
    EXPECT_TRUE(t.state().placementsByKey.empty());
    EXPECT_TRUE(t.state().imagesById.empty());
    EXPECT_EQ(t.terminal->normalBuffer().linesWithImagesCount(), 0);

    KittyTerminal erased = placed();
    // Records, slices and the count of lines with images must be cleared together, or they would
    // disagree.
    erased.feed("\x1b[2J");
    EXPECT_TRUE(erased.state().placementsByKey.empty());
    EXPECT_TRUE(erased.slices().empty());
    EXPECT_EQ(erased.terminal->buffer().linesWithImagesCount(), 0);
}

}  // namespace
}  // namespace corvane::termloom::testing
