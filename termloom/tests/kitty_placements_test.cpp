#include <gtest/gtest.h>

#include "kitty_fixture.hpp"

namespace corvane::termloom::testing {
namespace {

using Slices = std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>>;

// A 20 × 40 pixel RGBA image: two by two cells of 10 × 20 pixels.
std::string pixels20x40() {
    return "f=32,s=20,v=40;" + base64Encode(Bytes(20 * 40 * 4, 9));
}

TEST(KittyPlacementsTest, PlacingAgainUnderOneKeyReplacesTheFirst) {
    KittyTerminal t;
    t.view->cell = CellPixelSize{10, 20};
    EXPECT_EQ(t.command("a=T,i=1,p=3," + pixels20x40()), reply("Gi=1,p=3;OK"));
    EXPECT_EQ(t.slices(), (Slices{{0, 1, 3}, {1, 1, 3}}));
    EXPECT_EQ(t.cursor(), (std::pair<std::int64_t, std::int64_t>{2, 2}));
    const auto& record = t.state().placementsByKey.at({1, 3});
    EXPECT_EQ(std::tie(record.col, record.row, record.cols, record.rows),
              std::make_tuple(0, 0, 2, 2));
    // Its slices on the alternate screen go as well.
    t.feed("\x1b[?47h");
    t.command("a=p,i=1,p=4");
    t.terminal->altBuffer().attachImage(
        [] {
            auto s = std::make_shared<BareStrip>();
            s->kittyIsKitty = true;
            s->kittyImageId = 1;
            s->kittyPlacementId = 3;
            return s;
        }(),
        5);
    t.feed("\x1b[?47l" + at(5, 5));
    EXPECT_EQ(t.command("a=p,i=1,p=3"), reply("Gi=1,p=3;OK"));
    EXPECT_EQ(t.slices(), (Slices{{5, 1, 3}, {6, 1, 3}}));
    EXPECT_EQ(t.slices(t.terminal->altBuffer()), (Slices{{2, 1, 4}, {3, 1, 4}}));
    EXPECT_EQ(t.state().placementsByKey.at({1, 3}).row, 5);
}

TEST(KittyPlacementsTest, VirtualPlacementsTakeFreshPlacementIds) {
    KittyTerminal t;
    t.view->cell = CellPixelSize{10, 20};
    t.command("a=t,q=2,i=5," + pixels20x40());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(t.command("a=p,U=1,i=5,c=4,r=-2,X=50,Y=3"), reply("Gi=5;OK"));
    for (std::uint32_t p : {1u, 2u, 3u}) {
        const auto& record = t.state().placementsByKey.at({5, p});
        EXPECT_TRUE(record.isVirtual);
        EXPECT_EQ(std::tie(record.cols, record.rows, record.pixelOffsetX, record.pixelOffsetY),
                  std::make_tuple(4, 0, 9, 3));
    }
    EXPECT_TRUE(t.slices().empty());
    EXPECT_EQ(t.cursor(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(t.command("a=p,U=1,i=5,P=5,Q=1"),
              reply("Gi=5;EINVAL: virtual placement cannot refer to parent"));
    // Transmit-and-display with U=1 and no id: nothing stored, recorded or replied.
    EXPECT_EQ(t.command("a=T,U=1," + pixels20x40()), "");
    EXPECT_EQ(t.state().imagesById.size(), 1u);
    EXPECT_EQ(t.state().placementsByKey.size(), 3u);
}

TEST(KittyPlacementsTest, CropsCutTheImageOrFail) {
    KittyTerminal t;
    t.command("a=t,q=2,i=5," + pixels20x40());
    t.command("a=t,q=2,i=6,f=100;" + base64Encode(makePng(4, 2, 0x11223380)));
    EXPECT_EQ(t.command("a=p,i=5,x=21"), reply("Gi=5;EINVAL: bad crop"));
    EXPECT_EQ(t.command("a=p,i=5,x=0,y=0,w=20"), reply("Gi=5;OK"));
    EXPECT_EQ(t.view->lastBitmap.size(), 20u * 40 * 4);
    EXPECT_EQ(t.command("a=p,i=6,x=1,w=2,h=1"), reply("Gi=6;OK"));
    // A cropped PNG becomes straight RGBA.
    EXPECT_EQ(t.view->lastBitmap, (Bytes{0x11, 0x22, 0x33, 0x80, 0x11, 0x22, 0x33, 0x80}));
    t.state().imagesById[7] = KittyGraphicsImage{KittyPngPayload{Bytes(8, 0)}, 8, 99, 99};
    EXPECT_EQ(t.command("a=p,i=7,x=1"), reply("Gi=7;ENOTSUP: cannot crop png"));
}

TEST(KittyPlacementsTest, TheCursorMovesByThePlacementsExtent) {
    struct Case {
        std::optional<CellPixelSize> cell;
        std::string start;
        std::string keys;
        std::pair<std::int64_t, std::int64_t> cursor;
    };
    const std::vector<Case> cases = {
        {CellPixelSize{10, 20}, at(1, 3), "c=10,r=2", {13, 3}},
        {CellPixelSize{10, 20}, at(8, 15), "c=10,r=2", {19, 9}},
        // No cell size: index steps from the origin, scrolling at the bottom.
        {std::nullopt, at(8, 3), "c=10,r=2", {13, 9}},
        {CellPixelSize{10, 20}, at(1, 3), "c=10,r=2,C=1", {3, 1}},
        // 20 × 40 pixels on 10 × 20 cells: 2 × 2, the pixel offset adding a column.
        {CellPixelSize{10, 20}, at(1, 3), "X=5", {6, 3}},
        // A zero side counts as no cell size: the cursor stays where the view left it.
        {CellPixelSize{0, 20}, at(1, 3), "", {5, 3}},
    };
    for (const auto& c : cases) {
        KittyTerminal t;
        t.view->cell = c.cell;
        t.command("a=t,q=2,i=5," + pixels20x40());
        t.feed(c.start);
        t.command("a=p,q=2,i=5," + c.keys);
        EXPECT_EQ(t.cursor(), c.cursor) << c.keys;
    }
    // Scrolling by index steps: the screen moved up one row.
    KittyTerminal t;
    t.command("a=t,q=2,i=5," + pixels20x40());
    t.feed(at(8, 3) + "x");
    t.command("a=p,q=2,i=5,c=10,r=2");
    EXPECT_EQ(t.terminal->screenText()[7], "   x");
}

TEST(KittyPlacementsTest, PngSizeGivesTheCellsWithoutRequests) {
    KittyTerminal t;
    t.view->cell = CellPixelSize{10, 20};
    t.command("a=T,q=2,i=2,p=1,f=100;" + base64Encode(makePng(25, 41)));
    EXPECT_EQ(t.cursor(), (std::pair<std::int64_t, std::int64_t>{3, 3}));
    const auto& record = t.state().placementsByKey.at({2, 1});
    EXPECT_EQ(std::tie(record.cols, record.rows), std::make_tuple(3, 3));
}

TEST(KittyPlacementsTest, ParentChainsResolveAndFailSafely) {
    KittyTerminal t(40, 20);
    t.view->cell = CellPixelSize{10, 20};
    t.command("a=t,q=2,i=1," + pixels20x40());
    t.feed(at(2, 3));
    t.command("a=p,i=1,p=1");
    EXPECT_EQ(t.command("a=p,i=1,p=2,P=1,Q=1,H=2,V=1"), reply("Gi=1,p=2;OK"));
    EXPECT_EQ(t.command("a=p,i=1,p=3,P=1,Q=2,H=2,V=1"), reply("Gi=1,p=3;OK"));
    const auto& c = t.state().placementsByKey.at({1, 3});
    EXPECT_EQ(std::tie(c.col, c.row), std::make_tuple(7, 4));
    // Relative placements leave the cursor where it was.
    EXPECT_EQ(t.cursor(), (std::pair<std::int64_t, std::int64_t>{5, 4}));
    // P alone places at the cursor.
    t.feed(at(10, 0));
    t.command("a=p,q=2,i=1,p=4,P=1");
    EXPECT_EQ(t.state().placementsByKey.at({1, 4}).row, 10);

    // Two placements naming each other.
    auto& records = t.state().placementsByKey;
    KittyPlacementRecord a{.imageId = 9,
                           .placementId = 1,
                           .parentImageId = 9,
                           .parentPlacementId = 2,
                           .isVirtual = true};
    KittyPlacementRecord b{.imageId = 9,
                           .placementId = 2,
                           .parentImageId = 9,
                           .parentPlacementId = 1,
                           .isVirtual = true};
    records[{9, 1}] = a;
    records[{9, 2}] = b;
    EXPECT_EQ(t.command("a=p,i=1,p=5,P=9,Q=1"),
              reply("Gi=1;ENOPARENT: parent placement not found"));
    EXPECT_EQ(t.command("a=p,i=1,p=5,P=8,Q=8"),
              reply("Gi=1;ENOPARENT: parent placement not found"));
    // A parent offset beyond the buffer, and beyond 64 bits.
    EXPECT_EQ(t.command("a=p,i=1,p=5,P=1,Q=1,V=100"), reply("Gi=1;EINVAL: placement out of range"));
    EXPECT_EQ(t.command("a=p,i=1,p=5,P=1,Q=1,V=9223372036854775807"),
              reply("Gi=1;EINVAL: placement out of range"));

    // The parent on the other screen.
    t.feed("\x1b[?47h");
    EXPECT_EQ(t.command("a=p,i=1,p=6,P=1,Q=1"),
              reply("Gi=1;ENOPARENT: parent placement not in current buffer"));
    t.feed("\x1b[?47l");

    // A chain of 100,000 virtual placements resolves without exhausting the stack.
    for (std::uint32_t p = 1; p <= 100'000; ++p) {
        KittyPlacementRecord r{
            .imageId = 20, .placementId = p, .col = 1, .row = 1, .isVirtual = true};
        if (p > 1) {
            r.parentImageId = 20;
            r.parentPlacementId = p - 1;
        }
        records[{20, p}] = r;
    }
    // Too many records for another one, but a placement without a placement id records none.
    t.feed(at(0, 0));
    EXPECT_EQ(t.command("a=p,i=1,P=20,Q=100000,H=1"), reply("Gi=1;OK"));
    const auto& images = t.terminal->buffer().lines()[1].images();
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images.back()->col, 2);
    EXPECT_EQ(images.back()->asKittyPlacement()->kittyPlacementId, std::nullopt);
}

TEST(KittyPlacementsTest, RelativePlacementsFollowTheirParentWhenTheScreenScrolls) {
    KittyTerminal t(20, 10);
    t.view->cell = CellPixelSize{10, 20};
    t.command("a=t,q=2,i=1,f=32,s=10,v=20;" + base64Encode(Bytes(800, 1)));
    // Region rows 2 to 6 (1-based); the parent inside it, the child below it.
    t.feed("\x1b[2;6r" + at(3, 0));
    t.command("a=p,q=2,i=1,p=1");
    t.command("a=p,q=2,i=1,p=2,P=1,Q=1,V=4");
    EXPECT_EQ(t.slices(), (Slices{{3, 1, 1}, {7, 1, 2}}));
    t.feed(at(5, 0) + "\n");
    EXPECT_EQ(t.slices(), (Slices{{2, 1, 1}, {6, 1, 2}}));
    EXPECT_EQ(t.state().placementsByKey.at({1, 1}).row, 2);
    EXPECT_EQ(t.state().placementsByKey.at({1, 2}).row, 6);
}

TEST(KittyPlacementsTest, RecordsFollowTheirRowsIntoAFullScrollback) {
    TerminalOptions options;
    options.scrollback = 2;
    KittyTerminal t(20, 4, options);
    t.view->cell = CellPixelSize{10, 20};
    t.feed("\n\n\n\n\n\n");  // the scrollback is full
    t.command("a=t,q=2,i=1,f=32,s=10,v=20;" + base64Encode(Bytes(800, 1)));
    t.feed(at(0, 0));
    t.command("a=p,q=2,i=1,p=1");
    t.command("a=p,q=2,i=1,p=2,P=1,Q=1,V=1,H=1");
    EXPECT_EQ(t.state().placementsByKey.at({1, 1}).row, 2);
    t.feed(at(3, 0) + "\n");
    EXPECT_EQ(t.state().placementsByKey.at({1, 1}).row, 1);
    EXPECT_EQ(t.state().placementsByKey.at({1, 2}).row, 2);
    // Both rows leave the ring, and their slices with them: the child does not stay behind
    // following where its parent was last seen.
    t.feed("\n\n\n");
    EXPECT_EQ(t.slices(), Slices{});
}

TEST(KittyPlacementsTest, PlacementRecordsAreBounded) {
    KittyTerminal t;
    t.command("a=t,q=2,i=1," + pixels20x40());
    auto& records = t.state().placementsByKey;
    for (std::uint32_t p = 1; p <= KittyGraphicsState::maxPlacements; ++p)
        records[{1, p}] = KittyPlacementRecord{.imageId = 1, .placementId = p, .isVirtual = true};
    EXPECT_EQ(t.command("a=p,i=1,U=1,p=70000"), reply("Gi=1;EINVAL: placement out of range"));
    EXPECT_EQ(t.command("a=p,i=1,p=70000"), reply("Gi=1;EINVAL: placement out of range"));
    // Replacing a recorded key makes no new record.
    EXPECT_EQ(t.command("a=p,i=1,U=1,p=5"), reply("Gi=1,p=5;OK"));
    EXPECT_EQ(t.command("a=p,i=1,p=6"), reply("Gi=1,p=6;OK"));
    EXPECT_EQ(records.size(), KittyGraphicsState::maxPlacements);
}

}  // namespace
}  // namespace corvane::termloom::testing

namespace corvane::termloom::testing {
namespace {

TEST(KittyPlacementsTest, RelativeOriginsBelowTheScreenAreRefused) {
    KittyTerminal t(20, 10);
    t.command("a=t,q=2,i=1,f=32,s=10,v=20;" + base64Encode(Bytes(800, 1)));
    t.feed(std::string(30, '\n') + at(0, 0));
    t.command("a=p,q=2,i=1,p=1");
    // Row 12 of the screen lies inside the buffer's lines, but not on the screen.
    EXPECT_EQ(t.command("a=p,i=1,p=2,P=1,Q=1,V=12"), reply("Gi=1;EINVAL: placement out of range"));
    EXPECT_EQ(t.command("a=p,i=1,p=2,P=1,Q=1,V=9"), reply("Gi=1,p=2;OK"));
    EXPECT_EQ(t.cursor(), (std::pair<std::int64_t, std::int64_t>{1, 1}));
}

}  // namespace
}  // namespace corvane::termloom::testing
