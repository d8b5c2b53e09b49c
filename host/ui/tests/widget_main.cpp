// The widget tests run on Qt's offscreen platform with DejaVu as the only fonts, the Fusion style
// and animations off, on the thread of one QApplication. The X server tests run this program
// again under xvfb-run with CORVANE_UI_TESTS_DISPLAY set, on the xcb platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <cstdlib>

#include "kit/theme.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    setenv("FONTCONFIG_FILE", CORVANE_UI_TEST_FONTS_CONF, 1);
    if (qgetenv("CORVANE_UI_TESTS_DISPLAY").isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("DISPLAY");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 13));
    corvane::host::ui::kit::setAnimationsEnabled(false);
    return RUN_ALL_TESTS();
}
