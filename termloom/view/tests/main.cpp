// The view's tests run on Qt's offscreen platform, on the thread of one QApplication; the GPU
// renderer's on headless EGL contexts.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // llvmpipe rasterises on the calling thread: its worker threads, one per core, make
    // LeakSanitizer's exit-time scan crash now and then, and add nothing on two cores.
    if (qgetenv("LP_NUM_THREADS").isEmpty()) qputenv("LP_NUM_THREADS", "0");
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
