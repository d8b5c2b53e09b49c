#include "corvane/termloom/view/images.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

#include "corvane/platform/log.hpp"
#include "corvane/qt/gui_executor.hpp"
#include "corvane/termloom/buffer.hpp"
#include "corvane/termloom/executor_scheduler.hpp"
#include "corvane/termloom/image_strips.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

namespace corvane::termloom::view {
namespace {

// A view of 100 × 6 cells of 8 × 17 points.
class Images : public testing::Test {
  protected:
    Images()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()),
               TerminalOptions{.cols = 100, .rows = 6}) {
        view.resize(800, 102);
        view.grab();
        view.feed("\x1b[?25l");
    }

  public:
    static std::string base64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }
    static QByteArray png(int width, int height, QColor color) {
        QImage image(width, height, QImage::Format_ARGB32);
        image.fill(color);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

  protected:
    // OSC 1337 inline file with extra arguments.
    void feedFile(const QByteArray& data, const std::string& arguments = "") {
        view.feed("\x1b]1337;File=inline=1" + arguments + ":" + base64(data) + "\x07");
    }
    std::vector<const ViewImage*> strips(std::int64_t row) {
        std::vector<const ViewImage*> found;
        for (const auto& image : view.getTerminal().buffer().lines()[row].images())
            found.push_back(dynamic_cast<const ViewImage*>(image.get()));
        return found;
    }
    QImage shot() { return view.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
};

TEST_F(Images, AFileIsCutIntoStripsOfOneRowAndTheCursorMovesBelow) {
    feedFile(png(100, 40, Qt::red));
    // 100 × 40 points in cells of 8 × 17: 13 columns, 3 rows.
    for (std::int64_t row = 0; row < 3; ++row) {
        const auto found = strips(row);
        ASSERT_EQ(found.size(), 1u) << row;
        ASSERT_TRUE(found[0]);
        EXPECT_EQ(found[0]->pixelWidth, 100);
        EXPECT_EQ(found[0]->pixelHeight, 17);
        EXPECT_EQ(found[0]->image.size(), QSize(100, 17));
        EXPECT_FALSE(found[0]->kittyIsKitty);
    }
    EXPECT_TRUE(strips(3).empty());
    EXPECT_EQ(view.getTerminal().buffer().y(), 3);
    EXPECT_EQ(view.getTerminal().buffer().x(), 0);
    const QImage image = shot();
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(99, 39), QColor(Qt::red));
    EXPECT_EQ(image.pixelColor(100, 0), view.colors().nativeBackground);
    EXPECT_EQ(image.pixelColor(0, 40), view.colors().nativeBackground) << "below the image";
}

TEST_F(Images, APalettedFileKeepsItsColours) {
    QImage paletted(24, 40, QImage::Format_Indexed8);
    paletted.setColorTable({qRgb(200, 30, 90), qRgb(0, 0, 0)});
    paletted.fill(0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    paletted.save(&buffer, "PNG");
    feedFile(bytes);
    const QImage image = shot();
    for (int y : {0, 20, 39})
        EXPECT_EQ(image.pixelColor(10, y), QColor(200, 30, 90)) << y;
}

TEST(ImagesAtScaleTwo, AutoSizesCountTheImagesPixelsAsHalfPoints) {
    ManualClock clock;
    qt::GuiContext gui(clock);
    // DejaVu Sans Mono at 13 points: 7.83 × 15.13, which round to 8 × 16 at scale 2.
    TerminalView view(FontSet::match("DejaVu Sans Mono", 13),
                      std::make_shared<ExecutorScheduler>(gui.get_executor()),
                      TerminalOptions{.cols = 40, .rows = 6});
    view.setBackingScaleFactorOverride(2);
    ASSERT_EQ(view.cellDimension(), QSizeF(8, 16));
    view.resize(320, 96);
    view.grab();
    view.feed("\x1b[2;4H\x1b]1337;File=inline=1:" + Images::base64(Images::png(100, 40, Qt::red)) +
              "\x07");
    // 100 × 40 pixels are 50 × 20 points: 7 columns, 2 rows of strips 50 × 16 points high.
    Buffer& buffer = view.getTerminal().buffer();
    for (std::int64_t row : {1, 2}) {
        const auto& images = buffer.lines()[row].images();
        ASSERT_EQ(images.size(), 1u) << row;
        const auto* strip = dynamic_cast<const ViewImage*>(images[0].get());
        ASSERT_TRUE(strip);
        EXPECT_EQ(strip->col, 3);
        EXPECT_EQ(strip->pixelWidth, 50);
        EXPECT_EQ(strip->pixelHeight, 16);
        EXPECT_EQ(strip->image.size(), QSize(100, 32)) << "in device pixels";
        EXPECT_EQ(strip->image.devicePixelRatio(), 2);
    }
    EXPECT_TRUE(buffer.lines()[3].images().empty());
    EXPECT_EQ(buffer.y(), 3) << "two lines lower";
    EXPECT_EQ(buffer.x(), 3) << "at the start column";
}

TEST_F(Images, SizesComeFromTheRequests) {
    struct Case {
        std::string arguments;
        std::int64_t stripWidth;
        std::int64_t rows;
    };
    const Case cases[] = {
        {";width=50%", 400, 10},  // 400 × 160 kept in proportion: 10 rows of 17
        {";width=5", 40, 1},      // cells
        {";width=20px;height=34px;preserveAspectRatio=0", 20, 2},
        {";height=2", 85, 2},  // 2 rows: 34 points high, width in proportion
    };
    for (const Case& c : cases) {
        view.feed("\x1b[2J\x1b[H");
        view.getTerminal().buffer().lines()[0].clearImages();
        feedFile(png(100, 40, Qt::blue), c.arguments);
        const auto found = strips(view.getTerminal().buffer().yBase());
        ASSERT_FALSE(found.empty()) << c.arguments;
        EXPECT_EQ(found[0]->pixelWidth, c.stripWidth) << c.arguments;
    }
}

TEST_F(Images, ImagesBeyondTheLimitsAreNotInserted) {
    log::CaptureSink capture;
    // Auto sizes: the image's own pixels, beyond what a request can ask for.
    feedFile(png(16385, 1, Qt::green));
    feedFile(png(1, 10000 * 17 + 1, Qt::green));
    EXPECT_TRUE(strips(0).empty());
    EXPECT_EQ(view.getTerminal().buffer().y(), 0) << "the cursor stays";
    ASSERT_EQ(capture.entries().size(), 2u);
    EXPECT_EQ(capture.entries()[0].message, "An image wider than 16384 pixels was not shown.");
    EXPECT_EQ(capture.entries()[1].message, "An image of more than 10000 rows was not shown.");
    feedFile(png(16384, 1, Qt::green));
    EXPECT_EQ(strips(0).size(), 1u) << "at the limit";
}

TEST_F(Images, BitmapsAreStraightRgbaMadePremultiplied) {
    const Bytes half = {255, 0, 0, 128};
    const QImage image = imageFromRgba(half, 1, 1);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888_Premultiplied);
    EXPECT_EQ(image.pixelColor(0, 0).red(), 255);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 128);
    EXPECT_TRUE(imageFromRgba(half, 2, 1).isNull()) << "a byte count short of the size";
}

// A Kitty image of 16 × 17 pixels in one colour, sent as f=32 RGBA, placed with `keys`.
std::string kittyImage(QColor color, int alpha, const std::string& keys) {
    QByteArray rgba;
    for (int i = 0; i < 16 * 17; ++i) {
        rgba.append(static_cast<char>(color.red()));
        rgba.append(static_cast<char>(color.green()));
        rgba.append(static_cast<char>(color.blue()));
        rgba.append(static_cast<char>(alpha));
    }
    return "\x1b_Ga=T,f=32,s=16,v=17," + keys + ";" + rgba.toBase64().toStdString() + "\x1b\\";
}

TEST_F(Images, KittyImagesStackByZIndexAroundTheText) {
    // White text on the default background; the image over its two cells.
    view.colors().nativeForeground = Qt::white;
    view.colors().nativeBackground = Qt::black;
    view.colors().colorsChanged();
    view.feed("\x1b[H\x1b[48;5;0m\x1b[38;2;255;255;255m\xe2\x96\x88\xe2\x96\x88\x1b[H");
    view.feed(kittyImage(Qt::blue, 255, "z=-1,C=1"));
    QImage image = shot();
    EXPECT_EQ(image.pixelColor(4, 8), QColor(Qt::white)) << "below the text";
    view.feed("\x1b[2J\x1b[H\x1b[38;2;255;255;255m\xe2\x96\x88\xe2\x96\x88\x1b[H");
    view.feed(kittyImage(Qt::blue, 255, "z=0,C=1"));
    image = shot();
    EXPECT_EQ(image.pixelColor(4, 8), QColor(Qt::blue)) << "above the text";
    // Half transparent over the text: both show.
    view.feed("\x1b[2J\x1b[H\x1b[38;2;255;255;255m\xe2\x96\x88\xe2\x96\x88\x1b[H");
    view.feed(kittyImage(Qt::blue, 128, "z=0,C=1"));
    const QColor mixed = shot().pixelColor(4, 8);
    EXPECT_NEAR(mixed.red(), 127, 2);
    EXPECT_EQ(mixed.blue(), 255);
}

TEST_F(Images, KittyPixelOffsetsMoveTheWholeImageRightAndDown) {
    // Two rows of strips: 16 × 34 pixels, red above blue, 3 pixels right and 5 down. Each strip
    // reaches 5 pixels into the row below its own, over that row's background.
    QByteArray rgba;
    for (int y = 0; y < 34; ++y) {
        for (int x = 0; x < 16; ++x)
            rgba.append(y < 17 ? QByteArray("\xff\x00\x00\xff", 4)
                               : QByteArray("\x00\x00\xff\xff", 4));
    }
    view.feed("\x1b_Ga=T,f=32,s=16,v=34,X=3,Y=5,C=1,q=2;" + rgba.toBase64().toStdString() +
              "\x1b\\");
    ASSERT_EQ(strips(0).size(), 1u);
    ASSERT_EQ(strips(1).size(), 1u);
    EXPECT_EQ(strips(0)[0]->kittyPixelOffsetY, 5);
    const QColor background = view.colors().nativeBackground;
    const auto expected = [&](int y) {
        return y < 5    ? background
               : y < 22 ? QColor(Qt::red)
               : y < 39 ? QColor(Qt::blue)
                        : background;
    };
    const QImage image = shot();
    for (int y = 0; y < 51; ++y) {
        EXPECT_EQ(image.pixelColor(10, y).name().toStdString(), expected(y).name().toStdString())
            << "y " << y;
    }
    EXPECT_EQ(image.pixelColor(2, 10), background);
    EXPECT_EQ(image.pixelColor(18, 30), QColor(Qt::blue)) << "the right edge 3 pixels right";
    EXPECT_EQ(image.pixelColor(19, 30), background);
    // Repainting the row below the image alone still shows the last strip's lower edge.
    // The region's top left corner lands at the image's.
    QImage third(800, 17, QImage::Format_ARGB32);
    third.fill(Qt::green);
    view.render(&third, {}, QRegion(0, 34, 800, 17));
    for (int y = 34; y < 51; ++y) {
        EXPECT_EQ(third.pixelColor(10, y - 34).name().toStdString(),
                  expected(y).name().toStdString())
            << "row 2 alone, y " << y;
    }
}

TEST_F(Images, PlaceholderCellsShowTheirPartOfAVirtualPlacement) {
    // Image 42: 16 × 34 pixels, the top half red, the bottom half blue; a virtual placement of
    // 2 × 2 cells.
    QByteArray rgba;
    for (int y = 0; y < 34; ++y) {
        for (int x = 0; x < 16; ++x)
            rgba.append(y < 17 ? QByteArray("\xff\x00\x00\xff", 4)
                               : QByteArray("\x00\x00\xff\xff", 4));
    }
    view.feed("\x1b_Ga=T,f=32,s=16,v=34,i=42,U=1,c=2,r=2,q=2;" + rgba.toBase64().toStdString() +
              "\x1b\\");
    EXPECT_TRUE(strips(0).empty()) << "a virtual placement attaches no strips";
    // Placeholder cells: image 42 in the foreground colour, rows 0 and 1 by diacritic.
    const std::string placeholder = "\xf4\x8e\xbb\xae";
    view.feed("\x1b[H\x1b[38;5;42m" + placeholder + "\xcc\x85\xcc\x85" + placeholder + "\r\n" +
              placeholder + "\xcc\x8d\xcc\x85" + placeholder + "\x1b[0m");
    const QImage image = shot();
    for (int col = 0; col < 2; ++col) {
        EXPECT_EQ(image.pixelColor(col * 8 + 4, 8), QColor(Qt::red)) << col;
        EXPECT_EQ(image.pixelColor(col * 8 + 4, 17 + 8), QColor(Qt::blue)) << col;
    }
    EXPECT_EQ(image.pixelColor(20, 8), view.colors().nativeBackground);
}

// A Kitty transmission of `data` under `keys`, in chunks of at most 4,096 characters.
std::string kittyChunks(const QByteArray& data, const std::string& keys) {
    const std::string text = data.toBase64().toStdString();
    std::string stream;
    for (std::size_t at = 0; at < text.size(); at += 4096) {
        stream += "\x1b_G" + std::string(at == 0 ? keys + "," : "");
        stream += at + 4096 >= text.size() ? "m=0;" : "m=1;";
        stream += text.substr(at, 4096) + "\x1b\\";
    }
    return stream;
}

TEST_F(Images, APlaceholderImageIsDecodedOnceWhileTheStoreKeepsItUnchanged) {
    view.feed(kittyChunks(png(64, 64, Qt::red), "a=T,f=100,i=42,U=1,c=2,r=2,q=2"));
    const std::string placeholder = "\xf4\x8e\xbb\xae";
    view.feed("\x1b[H\x1b[38;5;42m" + placeholder + "\xcc\x85\xcc\x85" + placeholder + "\r\n" +
              placeholder + "\xcc\x8d\xcc\x85" + placeholder + "\x1b[0m");
    // 64 × 64 pixels fitted into 2 × 2 cells of 8 × 17: 16 × 16 points from y 9.
    for (int paint = 0; paint < 40; ++paint) {
        ASSERT_EQ(shot().pixelColor(8, 17), QColor(Qt::red)) << paint;
    }
    EXPECT_EQ(view.placeholderDecodes(), 1u) << "one decode across 40 paints";
    // The same id sent again: the new picture shows.
    view.feed(kittyChunks(png(64, 64, Qt::blue), "a=t,f=100,i=42,q=2"));
    EXPECT_EQ(shot().pixelColor(8, 17), QColor(Qt::blue));
    EXPECT_EQ(view.placeholderDecodes(), 2u);
    EXPECT_EQ(view.placeholderPictureCount(), 1u);
    // Deleted with its data: the picture goes too.
    view.feed("\x1b_Ga=d,d=I,i=42,q=2\x1b\\");
    EXPECT_EQ(shot().pixelColor(8, 17), view.colors().nativeBackground);
    EXPECT_EQ(view.placeholderPictureCount(), 0u);
}

// What the view keeps of a picture is the size it is drawn at, also for an image whose whole
// decoded size (5800 × 5800 × 4 bytes) passes Qt's 128 MB: shown through a placeholder cell
// and placed directly over 4 × 2 cells, in cells of 8 × 17.
TEST_F(Images, LargeImagesAreDecodedAndKeptAtTheSizeTheyAreDrawn) {
    QImage image(5800, 5800, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 255));
    QByteArray large;
    QBuffer buffer(&large);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    image = QImage();
    view.feed(kittyChunks(large, "a=T,f=100,i=5,U=1,c=1,r=1,q=2"));
    view.feed("\x1b[1;1H\x1b[38;5;5m\xf4\x8e\xbb\xae\x1b[0m");
    EXPECT_EQ(shot().pixelColor(4, 8), QColor(0, 0, 255)) << "the placeholder's picture";
    EXPECT_LE(view.placeholderPictureBytes(), 8 * 17 * 4);
    view.feed("\x1b[3;1H");
    view.feed(kittyChunks(large, "a=T,f=100,i=6,c=4,r=2,q=2"));
    const auto found = strips(view.getTerminal().buffer().yBase() + 2);
    ASSERT_FALSE(found.empty()) << "the placement's strips";
    EXPECT_LE(found[0]->image.sizeInBytes(), 4 * 8 * 17 * 4);
    EXPECT_EQ(shot().pixelColor(4, 2 * 17 + 8), QColor(0, 0, 255)) << "the placement";
}

TEST_F(Images, PicturesNoPlaceholderShowsGoButForTheLastFewShown) {
    // 2000 × 2000 pixels placed over 250 × 118 cells of 8 × 17, so drawn whole: 16,000,000
    // bytes a picture, four of which fit the 64 MB kept for pictures off the screen. Image 1
    // stays on row 0; images 2 … 9 take turns on row 2, each showing its top left cell.
    const std::string placeholder = "\xf4\x8e\xbb\xae";
    const auto color = [](int id) { return QColor(20 * id, 255 - 20 * id, 0); };
    const auto place = [&](int id, int row) {
        view.feed("\x1b[" + std::to_string(row + 1) + ";1H\x1b[38;5;" + std::to_string(id) + "m" +
                  placeholder + "\x1b[0m");
        return shot().pixelColor(4, row * 17 + 8);
    };
    const auto send = [&](int id) {
        view.feed(kittyChunks(png(2000, 2000, color(id)),
                              "a=T,f=100,i=" + std::to_string(id) + ",U=1,c=250,r=118,q=2"));
    };
    send(1);
    ASSERT_EQ(place(1, 0), color(1));
    for (int id = 2; id <= 9; ++id) {
        send(id);
        ASSERT_EQ(place(id, 2), color(id)) << id;
        EXPECT_LE(view.placeholderPictureCount(), 6u) << "two shown, four kept, after image " << id;
    }
    // Image 1, shown all along, was never decoded again; 5 … 8 are kept, 2 … 4 went.
    EXPECT_EQ(view.placeholderDecodes(), 9u);
    EXPECT_EQ(view.placeholderPictureCount(), 6u);
    EXPECT_EQ(place(5, 2), color(5));
    EXPECT_EQ(view.placeholderDecodes(), 9u) << "a picture kept off the screen shows again";
    EXPECT_EQ(place(2, 2), color(2));
    EXPECT_EQ(view.placeholderDecodes(), 10u) << "a picture dropped is decoded again";
    EXPECT_EQ(view.placeholderPictureCount(), 6u);
}

// A view on a window of its own: what the window shows is read from its backing store, which
// only the view's own redraws paint.
class ShownImages : public testing::Test {
  protected:
    ShownImages()
        : gui(clock),
          view(FontSet::match("DejaVu Sans Mono", 14),
               std::make_shared<ExecutorScheduler>(gui.get_executor()),
               TerminalOptions{.cols = 10, .rows = 3}, nullptr, clock) {
        view.resize(80, 51);
        view.show();
        QCoreApplication::processEvents();
    }
    // The view's coalesced redraw runs and asks Qt for an update, which Qt then paints.
    void redraw() {
        QCoreApplication::sendPostedEvents();
        clock.advance(TerminalView::refreshDelay);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QImage shown() {
        return view.screen()
            ->grabWindow(view.winId())
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    }
    ManualClock clock;
    qt::GuiContext gui;
    TerminalView view;
};

TEST_F(ShownImages, PlaceholderChangesReachTheWindowWithoutTextOnTheirRow) {
    // Image 5, red, in a virtual placement of 2 × 2 cells, shown by placeholders in rows 0 and 1.
    const std::string placeholder = "\xf4\x8e\xbb\xae";
    view.feed("\x1b[?25l" +
              kittyChunks(Images::png(64, 64, Qt::red), "a=T,f=100,i=5,U=1,c=2,r=2,q=2") +
              "\x1b[H\x1b[38;5;5m" + placeholder + "\xcc\x85\xcc\x85" + placeholder + "\r\n" +
              placeholder + "\xcc\x8d\xcc\x85" + placeholder + "\x1b[0m");
    redraw();
    // 64 × 64 pixels fitted into 2 × 2 cells of 8 × 17: 16 × 16 points from y 9.
    ASSERT_EQ(shown().pixelColor(8, 17), QColor(Qt::red));
    struct Step {
        const char* name;
        std::string change;
        QColor shown;
    };
    const QColor background = view.colors().nativeBackground;
    const std::vector<Step> steps = {
        {"sent again", kittyChunks(Images::png(64, 64, Qt::blue), "a=t,f=100,i=5,q=2"), Qt::blue},
        {"the virtual placement deleted", "\x1b_Ga=d,d=i,i=5,q=2\x1b\\", background},
        {"placed again", "\x1b_Ga=p,U=1,i=5,c=2,r=2,q=2\x1b\\", Qt::blue},
        {"deleted with its data", "\x1b_Ga=d,d=I,i=5,q=2\x1b\\", background},
    };
    for (const Step& step : steps) {
        view.feed(step.change);
        redraw();
        EXPECT_EQ(shown().pixelColor(8, 17), step.shown) << step.name;
    }
}

// The standard output of a command.
std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

TEST_F(Images, ImagesOfOtherProgramsShowAtTheCursorInTheirColours) {
    // A 32 × 32 PNG in one colour, written by python3's own encoder.
    const std::string path = "/tmp/view-image-" + std::to_string(getpid()) + ".png";
    const std::string script =
        "import zlib,struct,sys\n"
        "w=h=32\n"
        "raw=b''.join(b'\\x00'+bytes((200,30,90))*w for _ in range(h))\n"
        "c=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
        "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',w,"
        "h,8,2,0,0,0))"
        "+c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\n";
    ASSERT_EQ(commandOutput("python3 -c \"" + script + "\" " + path + " && echo ok"), "ok\n");
    const QColor colour(200, 30, 90);
    struct Case {
        const char* name;
        std::string bytes;
    };
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    const Case cases[] = {
        {"chafa", commandOutput("chafa -f kitty --size=1x1 --animate=off " + path)},
        {"img2sixel", commandOutput("img2sixel " + path)},
        {"OSC 1337", "\x1b]1337;File=inline=1:" + base64(data) + "\x07"},
    };
    std::remove(path.c_str());
    for (const Case& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        view.feed("\x1b[2J\x1b[3;5H");
        view.feed(c.bytes);
        const QImage image = shot();
        // The image's first pixel is at the cursor's cell, column 4 of row 2.
        const QColor first = image.pixelColor(4 * 8 + 1, 2 * 17 + 1);
        // Sixel colours are whole percentages of a quantised palette.
        EXPECT_NEAR(first.red(), colour.red(), 10) << c.name;
        EXPECT_NEAR(first.green(), colour.green(), 10) << c.name;
        EXPECT_NEAR(first.blue(), colour.blue(), 10) << c.name;
        EXPECT_NE(image.pixelColor(4 * 8 - 1, 2 * 17 + 1), first) << c.name << ": left of it";
        EXPECT_GT(view.getTerminal().buffer().y(), 2) << c.name << ": the cursor moved down";
    }
}

TEST(ImagePayloads, LinkPayloadsGiveTheUrlAndItsParameters) {
    using Params = std::map<std::string, std::string>;
    struct Case {
        std::string payload;
        std::optional<std::pair<std::string, Params>> expected;
    };
    const Case cases[] = {
        {"k=v;https://example.com", std::pair{"https://example.com", Params{{"k", "v"}}}},
        {";https://example.com", std::pair{"https://example.com", Params{}}},
        {"https://example.com", std::nullopt},
        {"a=b=c:k=v;u", std::pair{"u", Params{{"k", "v"}}}},
        {"k==v;u", std::pair{"u", Params{{"k", "v"}}}},
        {"id=1:id=2;u;rest", std::pair{"u", Params{{"id", "2"}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(urlAndParamsFrom(c.payload), c.expected) << c.payload;
    }
    EXPECT_EQ(kittyAspectFitRect(2, 1, {0, 0, 10, 10}), (ImageStripRect{0, 2.5, 10, 5}));
    EXPECT_EQ(kittyAspectFitRect(0, 1, {1, 2, 10, 10}), (ImageStripRect{1, 2, 10, 10}));
}

}  // namespace
}  // namespace corvane::termloom::view
