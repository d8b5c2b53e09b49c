// Screens drawn by termloom-replay --png, at 1 and 2 device pixels per point, against the
// committed images of the same fixtures (tests/goldens: FIXTURE.bin, FIXTURE-N.png).
#include <gtest/gtest.h>

#include <unistd.h>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Fixture {
    const char* name;
    int rows, cols;
    bool focused = false;
};

// Pixels of `drawn` that differ from `golden` by more than 8 in any channel.
double differingShare(const QImage& drawn, const QImage& golden) {
    long differing = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb a = drawn.pixel(x, y);
            const QRgb b = golden.pixel(x, y);
            differing += std::abs(qRed(a) - qRed(b)) > 8 || std::abs(qGreen(a) - qGreen(b)) > 8 ||
                         std::abs(qBlue(a) - qBlue(b)) > 8;
        }
    }
    return static_cast<double>(differing) / (static_cast<double>(drawn.width()) * drawn.height());
}

TEST(Goldens, ReplayedScreensEqualTheCommittedImages) {
    const Fixture fixtures[] = {
        {"colours", 4, 48}, {"images", 5, 30}, {"lines", 5, 24}, {"caret-focused", 2, 12, true}};
    const std::string goldens = VIEW_GOLDENS;
    for (const Fixture& fixture : fixtures) {
        for (int scale : {1, 2}) {
            const std::string golden =
                goldens + "/" + fixture.name + "-" + std::to_string(scale) + ".png";
            const std::string drawn = "/tmp/view-golden-" + std::to_string(getpid()) + "-" +
                                      fixture.name + "-" + std::to_string(scale) + ".png";
            const std::string command =
                std::string(TERMLOOM_REPLAY) + " " + std::to_string(fixture.rows) + " " +
                std::to_string(fixture.cols) + " " + goldens + "/" + fixture.name + ".bin --png " +
                drawn + " --scale " + std::to_string(scale) +
                (fixture.focused ? " --focused" : "") + " 2>/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            const QImage made(QString::fromStdString(drawn));
            std::remove(drawn.c_str());
            const QImage expected(QString::fromStdString(golden));
            ASSERT_FALSE(expected.isNull()) << golden;
            ASSERT_EQ(made.size(), expected.size()) << golden;
            // Text may antialias a little differently; everything else lands exactly.
            EXPECT_LE(differingShare(made.convertToFormat(QImage::Format_RGB32),
                                     expected.convertToFormat(QImage::Format_RGB32)),
                      0.005)
                << golden;
        }
    }
}

}  // namespace
