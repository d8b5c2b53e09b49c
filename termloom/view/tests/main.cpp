// The view's tests run on Qt's offscreen platform, on the thread of one QApplication, with the
// fonts of tests/fonts.conf.in; the GPU renderer's on headless EGL contexts. The X server test
// runs this program again on a server of its own, with the xcb platform, for the tests of the
// GPU widget.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The pinned fonts, for this program and the programs it runs.
    setenv("FONTCONFIG_FILE", VIEW_TEST_FONTS_CONF, 1);
    const QByteArray display = qgetenv("TERMLOOM_VIEW_TESTS_DISPLAY");
    if (display.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The offscreen platform finds OpenGL through an X display when there is one: without
        // it, the view has no GPU device whatever session the tests run in.
        qunsetenv("DISPLAY");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", display);
    }
    // llvmpipe rasterises on the calling thread: its worker threads, one per core, make
    // LeakSanitizer's exit-time scan crash now and then, and add nothing on two cores.
    if (qgetenv("LP_NUM_THREADS").isEmpty()) qputenv("LP_NUM_THREADS", "0");
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
