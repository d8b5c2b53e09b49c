#include <gtest/gtest.h>

#include "kitty_fixture.hpp"

namespace corvane::termloom::testing {
namespace {

// Four 60-byte RGBA images' worth of payload: 15 × 1 pixels.
std::string rgba60() {
    return base64Encode(Bytes(60, 7));
}

TEST(KittyCommandsTest, RepliesFollowKeysActionsAndIds) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a=q,i=31,s=1,v=1,f=24;AAAA", reply("Gi=31;OK")},
        {"a=q,i=31,s=1,v=1,f=24,q=1;AAAA", ""},
        {"a=q,i=31,s=1,v=1,f=24,q=2;AAAAAAAA", ""},
        {"a=q,i=31,s=1,v=1,f=24;AAAAAAAA", reply("Gi=31;EINVAL: bad payload")},
        {"a=x,i=2", reply("Gi=2;EINVAL: unsupported action")},
        {"a=Q,i=2", reply("Gi=2;EINVAL: unsupported action")},
        {"a=x,i=0", reply("G;EINVAL: unsupported action")},
        {"a=x,i=-4", reply("G;EINVAL: unsupported action")},
        {"a=x,i=+12", reply("Gi=12;EINVAL: unsupported action")},
        {"a=x,i=4294967296", reply("G;EINVAL: unsupported action")},
        {"a=x,i=1,I=2", reply("Gi=1;EINVAL: unsupported action")},
        {"a=x,I=2", reply("GI=2;EINVAL: unsupported action")},
        {"a=x,i=1,i=5", reply("Gi=5;EINVAL: unsupported action")},
        {"a=t,i=1,I=2;AAAA", reply("Gi=1;EINVAL: i and I are mutually exclusive")},
        {"a=t,t=z,i=3;AAAA", reply("Gi=3;ENOTSUP: unsupported transmission")},
        // A pair with a byte beyond ASCII is dropped, so i stays absent.
        {"a=x,i=\xc3\xa9", reply("G;EINVAL: unsupported action")},
        {"a=p,i=7", reply("Gi=7;ENOENT: image not found")},
        {"a=p,I=7", reply("GI=7;ENOENT: image not found")},
    };
    for (const auto& c : cases) {
        KittyTerminal t;
        EXPECT_EQ(t.command(c.body), c.expected) << c.body;
    }
}

TEST(KittyCommandsTest, ParsingKeepsDefaultsForBadValues) {
    auto [control, payload] = parseKittyGraphicsControl(asBytes("a=d,d=A,x=abc,y=-3,f=,z=+4"));
    EXPECT_EQ(control.action, 'd');
    EXPECT_EQ(control.deleteMode, 'A');
    EXPECT_EQ(control.cropX, 0);
    EXPECT_EQ(control.cropY, -3);
    EXPECT_EQ(control.format, 0);  // an empty value is the absent integer
    EXPECT_EQ(control.zIndex, 4);
    EXPECT_TRUE(payload.empty());
    auto [file, rest] = parseKittyGraphicsControl(asBytes("t=f,m=1;a;b"));
    EXPECT_EQ(file.more, 0);
    EXPECT_EQ(asText(rest), "a;b");
}

TEST(KittyCommandsTest, ChunksJoinIntoOneCommand) {
    KittyTerminal t;
    const std::string png = base64Encode(makePng(2, 2));
    const std::size_t half = png.size() / 2 / 4 * 4;
    EXPECT_EQ(t.command("a=T,f=100,i=9,m=1"), "");
    EXPECT_EQ(t.command("m=1,a=q,q=1;" + png.substr(0, half)), "");
    EXPECT_EQ(t.command("m=0,i=3;" + png.substr(half)), reply("Gi=9;OK"));
    EXPECT_EQ(t.view->encodedImages, 1);
    EXPECT_EQ(t.view->lastEncoded, makePng(2, 2));
    ASSERT_TRUE(t.state().imagesById.contains(9));

    // m=1 with another medium is no chunk: it runs at once.
    EXPECT_EQ(t.command("a=q,t=f,m=1,i=4;"), reply("Gi=4;EINVAL: bad payload"));
    EXPECT_FALSE(t.state().pending);

    // A delete between chunks drops the transfer; the last chunk runs as a command of its own.
    t.command("a=t,i=5,s=1,v=1,f=24,m=1;AA");
    t.command("a=d,d=i,i=77");
    // Its own keys: no id, the default format and no size.
    EXPECT_EQ(t.command("m=0;AA"), reply("G;EINVAL: bad payload"));
    EXPECT_FALSE(t.state().imagesById.contains(5));
}

TEST(KittyCommandsTest, ChunksPaddedEachOnTheirOwnJoin) {
    // Programs split the image first and encode each piece, so every chunk may end in padding.
    KittyTerminal t;
    const Bytes png = makePng(3, 2);
    const std::size_t cut = 7;  // not a multiple of 3: the first chunk ends in "="
    const std::string first = base64Encode(Bytes(png.begin(), png.begin() + cut));
    const std::string rest = base64Encode(Bytes(png.begin() + cut, png.end()));
    ASSERT_EQ(first.back(), '=');
    EXPECT_EQ(t.command("a=T,f=100,i=9,m=1;" + first), "");
    EXPECT_EQ(t.command("m=0;" + rest), reply("Gi=9;OK"));
    EXPECT_EQ(t.view->lastEncoded, png);

    // A chunk may end inside a group of four characters: the next one finishes it.
    const std::string text = base64Encode(png);
    for (std::size_t split = 1; split < 8; ++split) {
        EXPECT_EQ(t.command("a=t,f=100,i=7,m=1;" + text.substr(0, split)), "") << split;
        EXPECT_EQ(t.command("m=0;" + text.substr(split)), reply("Gi=7;OK")) << split;
        EXPECT_EQ(std::get<KittyPngPayload>(t.state().imagesById.at(7).payload).bytes, png)
            << split;
    }
    // A group the last chunk leaves unfinished fails the transfer.
    EXPECT_EQ(t.command("a=t,f=100,i=6,m=1;" + text), "");
    EXPECT_EQ(t.command("m=0;QUI"), reply("Gi=6;EINVAL: bad payload"));

    // Padding still ends only a whole group: data after it within the group is refused.
    EXPECT_EQ(t.command("a=t,i=5,s=1,v=1,f=24;AA=A"), reply("Gi=5;EINVAL: bad payload"));
    EXPECT_FALSE(t.state().imagesById.contains(5));
}

TEST(KittyCommandsTest, OversizedTransferIsDroppedAndAnsweredAtItsEnd) {
    KittyTerminal t;
    t.command("a=t,i=5,f=32,s=1,v=1,m=1;AAAA");
    t.state().pending->textBytes = KittyGraphicsState::maxPayloadText - 2;
    EXPECT_EQ(t.command("m=1;AAAA"), "");
    EXPECT_TRUE(t.state().pending->overflowed);
    EXPECT_TRUE(t.state().pending->data.empty());
    EXPECT_EQ(t.command("m=1;AAAA"), "");
    EXPECT_EQ(t.command("m=0;AAAA"), reply("Gi=5;EINVAL: bad payload"));
    EXPECT_FALSE(t.state().pending);
    EXPECT_TRUE(t.state().imagesById.empty());
}

TEST(KittyCommandsTest, EightBitRepliesUseSingleByteIntroducers) {
    KittyTerminal t;
    t.terminal->cc.send8bit = true;
    EXPECT_EQ(t.command("a=q,i=31,s=1,v=1,f=24;AAAA"), "\x9fGi=31;OK\x9c");
}

TEST(KittyStoreTest, ImageNumbersTakeFreshIds) {
    KittyTerminal t;
    EXPECT_EQ(t.command("a=t,I=13,f=24,s=1,v=1;AAAA"), reply("Gi=1,I=13;OK"));
    EXPECT_EQ(t.command("a=t,I=14,f=24,s=1,v=1;AAAA"), reply("Gi=2,I=14;OK"));
    EXPECT_EQ(t.state().imageNumbers.at(13), 1u);
    EXPECT_EQ(t.command("a=t,f=24,s=1,v=1;AAAA"), "");  // neither i nor I: nothing
    EXPECT_EQ(t.state().imagesById.size(), 2u);
    t.state().nextImageId = 0xFFFF'FFFF;
    t.command("a=t,I=20,f=24,s=1,v=1;AAAA");
    EXPECT_EQ(t.state().nextImageId, 1u);
}

TEST(KittyStoreTest, PayloadsMustMatchTheirFormat) {
    auto deflated = [](Bytes data, bool truncate) {
        uLongf size = compressBound(data.size());
        Bytes out(size);
        compress(out.data(), &size, data.data(), data.size());
        out.resize(truncate ? size - 3 : size);
        return base64Encode(out);
    };
    struct Case {
        std::string keys;
        std::string payload;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"f=24,s=2,v=1", base64Encode(Bytes(6, 1)), true},
        {"f=24,s=2,v=1", base64Encode(Bytes(5, 1)), false},
        {"f=24,s=2,v=1", base64Encode(Bytes(7, 1)), false},
        {"f=32,s=2,v=1", base64Encode(Bytes(8, 1)), true},
        {"f=24,s=10001,v=1", base64Encode(Bytes(30003, 1)), false},
        {"f=24,s=0,v=1", "", false},
        {"f=33,s=1,v=1", base64Encode(Bytes(4, 1)), false},
        {"f=32,s=2,v=1,o=z", deflated(Bytes(8, 1), false), true},
        {"f=32,s=2,v=1,o=z", deflated(Bytes(8, 1), true), false},
        {"f=32,s=2,v=1,o=x", base64Encode(Bytes(8, 1)), false},
        {"f=100", base64Encode(makePng(3, 2)), true},
        {"f=100", base64Encode(makePng(10001, 1)), false},
        {"f=100", base64Encode(Bytes(40, 1)), false},
        {"f=24,s=1,v=1", "AA=A", false},
    };
    for (const auto& c : cases) {
        KittyTerminal t;
        EXPECT_EQ(t.command("a=t,i=4," + c.keys + ";" + c.payload),
                  reply(c.ok ? "Gi=4;OK" : "Gi=4;EINVAL: bad payload"))
            << c.keys;
    }
}

TEST(KittyStoreTest, BudgetEvictsUnusedImagesFirst) {
    TerminalOptions options;
    options.kittyImageCacheLimitBytes = 100;
    {
        KittyTerminal t(20, 10, options);
        for (int id : {1, 2, 3})
            t.command("a=t,q=2,f=32,s=15,v=1,i=" + std::to_string(id) + ";" + rgba60());
        EXPECT_EQ(t.state().imagesById.size(), 1u);
        EXPECT_TRUE(t.state().imagesById.contains(3));
        EXPECT_EQ(t.state().totalImageBytes, 60);
    }
    {
        // Image 1 is shown; of the two unused ones only the oldest has to go.
        KittyTerminal t(20, 10, options);
        t.command("a=T,q=2,f=32,s=15,v=1,i=1,p=1;" + rgba60());
        t.command("a=t,q=2,f=32,s=10,v=1,i=2;" + base64Encode(Bytes(40, 1)));
        t.command("a=t,q=2,f=32,s=10,v=1,i=3;" + base64Encode(Bytes(40, 1)));
        EXPECT_TRUE(t.state().imagesById.contains(1));
        EXPECT_FALSE(t.state().imagesById.contains(2));
        EXPECT_TRUE(t.state().imagesById.contains(3));
        // Both remaining ones in use, and too big together: the older one goes in the second
        // pass.
        t.command("a=p,q=2,i=3,p=1");
        t.command("a=t,q=2,f=32,s=15,v=1,i=3;" + rgba60());
        EXPECT_FALSE(t.state().imagesById.contains(1));
        EXPECT_TRUE(t.state().imagesById.contains(3));
        EXPECT_EQ(t.state().totalImageBytes, 60);
    }
    {
        // An image larger than the budget still answers OK and is shown.
        options.kittyImageCacheLimitBytes = 50;
        KittyTerminal t(20, 10, options);
        EXPECT_EQ(t.command("a=T,f=32,s=15,v=1,i=8;" + rgba60()), reply("Gi=8;OK"));
        EXPECT_EQ(t.view->bitmaps, 1);
        EXPECT_EQ(t.view->lastBitmap, Bytes(60, 7));
        EXPECT_TRUE(t.state().imagesById.empty());
        EXPECT_EQ(t.state().totalImageBytes, 0);
    }
}

TEST(KittyStoreTest, EvictionTakesTheLeastRecentlyUsedAndTheirNumbers) {
    TerminalOptions options;
    options.kittyImageCacheLimitBytes = 12;
    KittyTerminal t(20, 10, options);
    const std::string pixel = base64Encode(Bytes(4, 9));
    for (int number : {1, 2, 3})
        t.command("a=t,q=2,f=32,s=1,v=1,I=" + std::to_string(number) + ";" + pixel);
    ASSERT_EQ(t.state().imageNumbers.at(1), 1u);
    // Image 1 is put and its placement deleted again: used last, in use by nothing.
    t.command("a=p,q=2,I=1,p=1");
    t.command("a=d,q=2,d=i,i=1,p=1");
    ASSERT_TRUE(t.state().placementsByKey.empty());
    // Every stored image in the order of eviction, which here is that of their last use.
    const auto stored = [&] {
        std::vector<std::uint32_t> ids = t.state().uses->evictionOrder();
        for (std::size_t i = 1; i < ids.size(); ++i)
            EXPECT_LT(t.state().imagesById.at(ids[i - 1]).lastAccessTick,
                      t.state().imagesById.at(ids[i]).lastAccessTick)
                << ids[i];
        EXPECT_EQ(ids.size(), t.state().imagesById.size());
        return ids;
    };
    t.command("a=t,q=2,f=32,s=1,v=1,I=4;" + pixel);
    EXPECT_EQ(stored(), (std::vector<std::uint32_t>{3, 1, 4})) << "the oldest use went";
    EXPECT_FALSE(t.state().imageNumbers.contains(2));
    EXPECT_EQ(t.state().imageNumbers.at(1), 1u);
    // Number 3 named again: the earlier image keeps its bytes but not the number.
    t.command("a=t,q=2,f=32,s=1,v=1,I=3;" + pixel);
    EXPECT_EQ(stored(), (std::vector<std::uint32_t>{1, 4, 5}));
    EXPECT_EQ(t.state().imageNumbers.at(3), 5u);
    t.command("a=t,q=2,f=32,s=2,v=1,i=9;" + base64Encode(Bytes(8, 9)));
    EXPECT_EQ(stored(), (std::vector<std::uint32_t>{5, 9}));
    EXPECT_EQ(t.state().imageNumbers.size(), 1u);
    EXPECT_EQ(t.state().numbersByImage.size(), 1u) << "no numbers kept for evicted images";
}

TEST(KittyStoreTest, ImagesInUseAreEvictedAfterTheUnusedAsPlacementsComeAndGo) {
    // Three one-pixel images under a budget of four; each case works on image 1, and images 2
    // and 3 are sent again afterwards, so that image 1 is the least recently used of all.
    const std::string pixel = ";" + base64Encode(Bytes(4, 9));
    const auto transmit = [&](int id) {
        return apc("a=t,q=2,f=32,s=1,v=1,i=" + std::to_string(id) + pixel);
    };
    std::string overRow;  // 256 placements of image 2 on the cursor's row, the most it keeps
    for (std::size_t i = 0; i < Buffer::maxImagesPerLine; ++i)
        overRow += apc("a=p,q=2,C=1,i=2");
    struct Case {
        const char* name;
        std::string steps;
        std::vector<std::uint32_t> order;  // of eviction
    };
    const std::vector<Case> cases = {
        {"placed by nothing: by age", "", {1, 2, 3}},
        {"a virtual placement", apc("a=p,q=2,U=1,i=1,c=1,r=1"), {2, 3, 1}},
        {"a virtual placement deleted",
         apc("a=p,q=2,U=1,i=1,p=4") + apc("a=d,q=2,d=i,i=1,p=4"),
         {1, 2, 3}},
        {"a placement with an id", apc("a=p,q=2,i=1,p=1"), {2, 3, 1}},
        {"a placement with an id deleted",
         apc("a=p,q=2,i=1,p=1") + apc("a=d,q=2,d=i,i=1,p=1"),
         {1, 2, 3}},
        {"one of two placements deleted",
         apc("a=p,q=2,i=1,p=1") + apc("a=p,q=2,i=1,p=2") + apc("a=d,q=2,d=i,i=1,p=1"),
         {2, 3, 1}},
        {"a placement without an id", apc("a=p,q=2,i=1"), {2, 3, 1}},
        {"a placement without an id deleted on the screen",
         apc("a=p,q=2,i=1") + apc("a=d,q=2,d=a"),
         {1, 2, 3}},
        {"a placement without an id scrolled out of the history",
         apc("a=p,q=2,i=1") + at(9, 0) + std::string(12, '\n'),
         {1, 2, 3}},
        {"a placement without an id pushed off its row",
         apc("a=p,q=2,C=1,i=1") + overRow,
         {1, 3, 2}},
        // Entering frees every image nothing uses; image 1 comes again and is placed there.
        {"a placement on the alternate screen, left with clearing",
         "\x1b[?1049h" + transmit(1) + apc("a=p,q=2,i=1,p=1") + "\x1b[?1049l",
         {2, 3}},
    };
    TerminalOptions options;
    options.kittyImageCacheLimitBytes = 16;
    options.scrollback = 0;
    for (const Case& c : cases) {
        KittyTerminal t(20, 10, options);
        t.view->cell = CellPixelSize{10, 20};
        t.feed(transmit(1) + transmit(2) + transmit(3) + c.steps + transmit(2) + transmit(3));
        EXPECT_EQ(t.state().uses->evictionOrder(), c.order) << c.name;
        // Two more images: the store keeps four, and the first in the order is the one to go.
        t.feed(transmit(8) + transmit(9));
        std::vector<std::uint32_t> kept(c.order.begin() + (c.order.size() == 3 ? 1 : 0),
                                        c.order.end());
        for (std::uint32_t id : kept)
            EXPECT_TRUE(t.state().imagesById.contains(id)) << c.name << ": " << id;
        if (c.order.size() == 3)
            EXPECT_FALSE(t.state().imagesById.contains(c.order.front())) << c.name;
        EXPECT_EQ(t.state().imagesById.size(), 4u) << c.name;
    }
}

// A store full of images in use (each with a virtual placement, shown nowhere): the image being
// stored stays and the oldest in use goes; the images the screen shows, through placeholder
// cells or a placement on its rows, go last.
TEST(KittyStoreTest, TheImageBeingStoredStaysAndThoseOnTheScreenGoLast) {
    const std::string pixel = ";" + base64Encode(Bytes(4, 9));
    const auto placedVirtually = [&](int id) {
        return apc("a=t,q=2,f=32,s=1,v=1,i=" + std::to_string(id) + pixel) +
               apc("a=p,q=2,U=1,i=" + std::to_string(id) + ",c=1,r=1");
    };
    TerminalOptions options;
    options.kittyImageCacheLimitBytes = 16;  // four one-pixel images
    KittyTerminal t(20, 10, options);
    t.view->cell = CellPixelSize{10, 20};
    for (int id = 1; id <= 6; ++id)
        t.feed(placedVirtually(id));
    EXPECT_EQ(t.state().imagesById.size(), 4u);
    EXPECT_TRUE(t.state().imagesById.contains(6)) << "the image just stored";
    // The red one, with a virtual placement made by its transmission, shows in its placeholder
    // cells; image 7 is placed on the screen.
    t.feed(apc("a=T,q=2,U=1,f=32,s=1,v=1,i=20,c=2,r=1;" + base64Encode(Bytes{255, 0, 0, 255})) +
           at(2, 0) + "\x1b[38;5;20m\U0010EEEE\u0305\u0305\U0010EEEE\x1b[0m" + at(5, 0) +
           apc("a=T,q=2,f=32,s=1,v=1,i=7" + pixel));
    ASSERT_TRUE(t.state().imagesById.contains(20));
    ASSERT_TRUE(t.state().imagesById.contains(7));
    // More images in use that nothing shows: each stays as it is stored, the two on the screen
    // stay, and the others in use go.
    for (int id = 8; id <= 14; ++id) {
        t.feed(placedVirtually(id));
        EXPECT_TRUE(t.state().imagesById.contains(static_cast<std::uint32_t>(id))) << id;
        EXPECT_TRUE(t.state().imagesById.contains(20)) << "after " << id;
        EXPECT_TRUE(t.state().imagesById.contains(7)) << "after " << id;
    }
    EXPECT_EQ(t.state().imagesById.size(), 4u);
    // Only when the screen's images are all that is left does one of them go, the oldest.
    t.feed(apc("a=d,q=2,d=I,i=13") + apc("a=d,q=2,d=I,i=14") +
           apc("a=t,q=2,f=32,s=3,v=1,i=30;" + base64Encode(Bytes(12, 9))));
    EXPECT_TRUE(t.state().imagesById.contains(30));
    EXPECT_FALSE(t.state().imagesById.contains(20));
    EXPECT_TRUE(t.state().imagesById.contains(7));
    // An image larger than the whole budget still goes as it is stored.
    t.feed(apc("a=t,q=2,f=32,s=5,v=1,i=31;" + base64Encode(Bytes(20, 9))));
    EXPECT_FALSE(t.state().imagesById.contains(31));
    EXPECT_TRUE(t.state().imagesById.contains(30));
    EXPECT_TRUE(t.state().imagesById.contains(7));
}

TEST(KittyStoreTest, ASliceThatOutlivesItsTerminalLetsGoOfItsUse) {
    std::shared_ptr<TerminalImage> kept;
    {
        KittyTerminal t;
        t.command("a=T,q=2,f=32,s=1,v=1,i=1;" + base64Encode(Bytes(4, 9)));
        kept = t.terminal->buffer().lines()[0].images().at(0);
        EXPECT_TRUE(t.state().uses->inUse(1));
    }
    kept.reset();  // after the terminal and its store: no use of freed memory
}

TEST(KittyStoreTest, RetransmissionKeepsTheByteAccountAndRaisesTheSerial) {
    KittyTerminal t;
    t.command("a=t,i=4,f=32,s=15,v=1;" + rgba60());
    const auto first = t.state().imagesById.at(4).storeSerial;
    t.command("a=t,i=4,f=32,s=1,v=1;" + base64Encode(Bytes(4, 1)));
    EXPECT_EQ(t.state().totalImageBytes, 4);
    EXPECT_GT(t.state().imagesById.at(4).storeSerial, first);
}

}  // namespace
}  // namespace corvane::termloom::testing

namespace corvane::termloom::testing {
namespace {

TEST(KittyStoreTest, StoredImagesAndRowImagesAreBoundedInNumber) {
    KittyTerminal t;
    auto& images = t.state().imagesById;
    for (std::uint32_t id = 1; id <= KittyGraphicsState::maxImages; ++id) {
        const std::uint64_t tick = t.state().nextImageAccessTick++;
        images[id] = KittyGraphicsImage{KittyRgbaPayload{Bytes(4, 0), 1, 1}, 4, tick, 0};
        t.state().uses->stored(id, tick);
    }
    t.state().totalImageBytes = 4 * static_cast<std::int64_t>(KittyGraphicsState::maxImages);
    EXPECT_EQ(t.command("a=t,i=70000,f=32,s=1,v=1;AAAAAA=="), reply("Gi=70000;OK"));
    EXPECT_EQ(images.size(), KittyGraphicsState::maxImages);
    EXPECT_FALSE(images.contains(1));
    EXPECT_TRUE(images.contains(70000));

    Buffer& buffer = t.terminal->buffer();
    std::vector<std::shared_ptr<TerminalImage>> attached;
    for (std::size_t i = 0; i <= Buffer::maxImagesPerLine; ++i) {
        attached.push_back(std::make_shared<TerminalImage>());
        buffer.attachImage(attached.back(), 2);
    }
    const auto& row = buffer.lines()[2].images();
    ASSERT_EQ(row.size(), Buffer::maxImagesPerLine);
    EXPECT_EQ(row.front(), attached[1]);
    EXPECT_EQ(buffer.linesWithImagesCount(), 1);
    const auto generation = buffer.lines()[2].generation();
    EXPECT_EQ(buffer.removeImagesFromLine(2, [](TerminalImage&) { return true; }),
              Buffer::maxImagesPerLine);
    EXPECT_EQ(buffer.lines()[2].generation(), generation + 1);
    EXPECT_EQ(buffer.linesWithImagesCount(), 0);
}

}  // namespace
}  // namespace corvane::termloom::testing
